// Reading a trip page back in tests: its figures, map markers and route
// lines, the static safety checks, and headless Chromium.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

namespace ferrolt::test::page {

// data-key → data-value of the figures in one part of the page.
std::map<std::string, double> figures(const std::string& html);

// The summary section and each drive section, in page order.
std::string summary_section(const std::string& html);
std::vector<std::string> drive_sections(const std::string& html);

struct Marker {
  std::string kind;     // "brake", "accel", "refuel", "job", "delivery", "fine"
  double x = 0, z = 0;  // mapped back to world metres
};
std::vector<Marker> markers(const std::string& drive_section);

// Route polylines of the map, each mapped back to world metres (x, z).
struct RouteLine {
  std::string band;
  std::vector<std::pair<double, double>> points;
};
std::vector<RouteLine> route_lines(const std::string& drive_section);

// Things that would make the page load or run anything: empty when clean.
std::vector<std::string> unsafe_parts(const std::string& html);

// The distinct RGB colours of a PNG file (8-bit RGB or RGBA, not interlaced).
std::optional<std::map<unsigned, size_t>> png_colours(const std::string& png_bytes);

struct BrowserRun {
  bool available = false;
  int status = -1;
  std::string out, err;
};
// Runs Debian's Chromium headless on the extra arguments with a fresh
// profile; available is false when no chromium is on PATH.
BrowserRun run_chromium(const std::string& profile_dir, const std::vector<std::string>& arguments);

}  // namespace ferrolt::test::page

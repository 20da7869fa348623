/*
 * Reads a trip page back by plain text search instead of an HTML parser, and runs Chromium so
 * tests can see the page drawn. The tag and attribute helpers feed the figures, markers and route
 * lines, so they depend on double-quoted attributes with a space before each name. A caller cuts
 * out a section first and then reads it; markers and route lines go from drawing coordinates to
 * world metres through the frame kept on the map's svg tag. The PNG decoder counts the colours of
 * a screenshot. Calls share no state.
 */
#include "page_check.h"

#include <unistd.h>
#include <zlib.h>

#include <cstdlib>
#include <cstring>
#include <sstream>

#include "support.h"

namespace ferrolt::test::page {

namespace {

// The value of attribute `name` inside the tag text, if present.
std::optional<std::string> attribute(const std::string& tag, const std::string& name) {
  // The leading space keeps a name from matching the tail of a longer one, so "x" is not found in
  // data-origin-x. The value is returned as written, entities undecoded.
  const std::string needle = " " + name + "=\"";
  const size_t at = tag.find(needle);
  if (at == std::string::npos) return std::nullopt;
  const size_t start = at + needle.size();
  const size_t end = tag.find('"', start);
  if (end == std::string::npos) return std::nullopt;
  return tag.substr(start, end - start);
}

// Every opening tag `<name ...>` of the text.
std::vector<std::string> tags(const std::string& html, const std::string& name) {
  std::vector<std::string> found;
  const std::string needle = "<" + name + " ";
  for (size_t at = html.find(needle); at != std::string::npos; at = html.find(needle, at + 1)) {
    const size_t end = html.find('>', at);
    if (end == std::string::npos) break;
    found.push_back(html.substr(at, end - at + 1));
  }
  return found;
}

// Undoes the map's drawing transform. With origin_x 100, scale 0.5 and padding 10, a cx of 60
// gives 100 + (60 - 10) / 0.5 = 200 metres.
struct MapFrame {
  double origin_x = 0, origin_z = 0, scale = 1, padding = 0;
  double world_x(double cx) const { return origin_x + (cx - padding) / scale; }
  double world_z(double cy) const { return origin_z + (cy - padding) / scale; }
};

// Takes the first svg whose class is exactly "map"; one without a class compares unequal and is
// passed over. Such a tag must carry all four data- attributes as numbers.
std::optional<MapFrame> map_frame(const std::string& section) {
  const auto svgs = tags(section, "svg");
  for (const std::string& svg : svgs) {
    if (attribute(svg, "class") != "map") continue;
    MapFrame frame;
    frame.origin_x = std::stod(*attribute(svg, "data-origin-x"));
    frame.origin_z = std::stod(*attribute(svg, "data-origin-z"));
    frame.scale = std::stod(*attribute(svg, "data-scale"));
    frame.padding = std::stod(*attribute(svg, "data-padding"));
    return frame;
  }
  return std::nullopt;
}

}  // namespace

// Spans lacking either attribute are passed over, and a repeated key keeps its last value. Pass
// one section at a time, or figures of different drives overwrite each other.
std::map<std::string, double> figures(const std::string& html) {
  std::map<std::string, double> values;
  for (const std::string& span : tags(html, "span")) {
    const auto key = attribute(span, "data-key");
    const auto value = attribute(span, "data-value");
    if (key && value) values[*key] = std::stod(*value);
  }
  return values;
}

std::string summary_section(const std::string& html) {
  const size_t start = html.find("<section class=\"summary\"");
  if (start == std::string::npos) return "";
  // The closing tag is left out. If it is missing, the length becomes huge and substr stops at the
  // end of the page.
  return html.substr(start, html.find("</section>", start) - start);
}

// The first closing tag ends a section, so this relies on drive sections holding no nested
// section.
std::vector<std::string> drive_sections(const std::string& html) {
  std::vector<std::string> sections;
  const std::string needle = "<section class=\"drive\"";
  for (size_t at = html.find(needle); at != std::string::npos; at = html.find(needle, at + 1)) {
    sections.push_back(html.substr(at, html.find("</section>", at) - at));
  }
  return sections;
}

std::vector<Marker> markers(const std::string& section) {
  std::vector<Marker> found;
  const auto frame = map_frame(section);
  if (!frame) return found;
  for (const std::string& circle : tags(section, "circle")) {
    const std::string css = attribute(circle, "class").value_or("");
    if (css.rfind("mk mk-", 0) != 0) continue;
    Marker marker;
    // Six is the length of "mk mk-". The kind runs to the next space or the end: both "mk
    // mk-brake" and "mk mk-brake big" give "brake".
    marker.kind = css.substr(6, css.find(' ', 6) - 6);
    marker.x = frame->world_x(std::stod(*attribute(circle, "cx")));
    marker.z = frame->world_z(std::stod(*attribute(circle, "cy")));
    found.push_back(marker);
  }
  return found;
}

std::vector<RouteLine> route_lines(const std::string& section) {
  std::vector<RouteLine> lines;
  const auto frame = map_frame(section);
  if (!frame) return lines;
  // Cuts the section off after the map, because polylines of a later chart use other coordinates
  // and must not be read as route.
  const size_t map_end = section.find("</svg>", section.find("<svg class=\"map\""));
  for (const std::string& polyline : tags(section.substr(0, map_end), "polyline")) {
    RouteLine line;
    line.band = attribute(polyline, "class").value_or("");
    std::istringstream points(attribute(polyline, "points").value_or(""));
    std::string pair;
    while (points >> pair) {
      const size_t comma = pair.find(',');
      line.points.emplace_back(frame->world_x(std::stod(pair.substr(0, comma))),
                               frame->world_z(std::stod(pair.substr(comma + 1))));
    }
    lines.push_back(line);
  }
  return lines;
}

std::vector<std::string> unsafe_parts(const std::string& html) {
  std::vector<std::string> problems;
  std::string lower = html;
  // tolower needs a value in the unsigned char range; bytes of UTF-8 text can be negative as plain
  // char.
  for (char& c : lower) c = char(std::tolower(static_cast<unsigned char>(c)));
  for (const char* needle :
       {"<script", "http://", "https://", "src=\"//", "href=\"//", "src='//", "href='//", "url(",
        "@import", "<iframe", "<object", "<embed", "<link", "<img", "javascript:"}) {
    if (lower.find(needle) != std::string::npos) problems.push_back(needle);
  }
  // Event handler attributes inside any tag (escaped text holds no "<").
  for (size_t open = lower.find('<'); open != std::string::npos; open = lower.find('<', open + 1)) {
    const std::string tag = lower.substr(open, lower.find('>', open) - open);
    for (size_t on = tag.find(" on"); on != std::string::npos; on = tag.find(" on", on + 1)) {
      // Letters must follow " on" and run straight into "=": " onclick=" is reported, while " on
      // time" is not. The whole lower-cased tag becomes the message.
      size_t end = on + 3;
      while (end < tag.size() && std::isalpha(static_cast<unsigned char>(tag[end]))) ++end;
      if (end > on + 3 && end < tag.size() && tag[end] == '=') problems.push_back(tag);
    }
  }
  return problems;
}

namespace {

uint32_t big_endian(const unsigned char* bytes) {
  // The casts come before the shifts so that a high first byte does not land in the sign bit of an
  // int. Bytes 0, 0, 1, 2 give 258.
  return uint32_t(bytes[0]) << 24 | uint32_t(bytes[1]) << 16 | uint32_t(bytes[2]) << 8 | bytes[3];
}

// Picks whichever neighbour lies nearest to a + b - c. Ties go to a, then b, as the PNG format
// demands; another order would decode wrong colours. For 10, 20, 15 the target is 15, so c wins.
int paeth(int a, int b, int c) {
  const int p = a + b - c;
  const int pa = std::abs(p - a), pb = std::abs(p - b), pc = std::abs(p - c);
  if (pa <= pb && pa <= pc) return a;
  return pb <= pc ? b : c;
}

}  // namespace

// Keys are 0xRRGGBB and values are pixel counts; alpha is ignored. Chunk checksums are not
// compared.
std::optional<std::map<unsigned, size_t>> png_colours(const std::string& png) {
  const auto* bytes = reinterpret_cast<const unsigned char*>(png.data());
  if (png.size() < 8 || std::memcmp(bytes, "\x89PNG\r\n\x1a\n", 8) != 0) return std::nullopt;
  uint32_t width = 0, height = 0;
  int channels = 0;
  std::string compressed;
  // Twelve bytes frame each chunk: length, type and checksum, four each. The length counts the
  // data alone.
  for (size_t at = 8; at + 12 <= png.size();) {
    const uint32_t length = big_endian(bytes + at);
    const std::string type = png.substr(at + 4, 4);
    if (at + 12 + length > png.size()) return std::nullopt;
    const unsigned char* data = bytes + at + 8;
    if (type == "IHDR") {
      width = big_endian(data);
      height = big_endian(data + 4);
      if (data[8] != 8 || data[12] != 0) return std::nullopt;  // 8-bit, not interlaced
      channels = data[9] == 6 ? 4 : data[9] == 2 ? 3 : 0;
      if (channels == 0) return std::nullopt;
    } else if (type == "IDAT") {
      // The IDAT chunks together form one zlib stream, so they are joined before inflating.
      compressed.append(reinterpret_cast<const char*>(data), length);
    }
    at += 12 + length;
  }
  const size_t stride = size_t(width) * channels;
  // Each row starts with one filter byte, hence stride + 1. An inflated size other than exactly
  // this is refused below.
  std::string raw((stride + 1) * height, '\0');
  uLongf raw_size = raw.size();
  if (uncompress(reinterpret_cast<Bytef*>(raw.data()), &raw_size,
                 reinterpret_cast<const Bytef*>(compressed.data()), compressed.size()) != Z_OK ||
      raw_size != raw.size())
    return std::nullopt;
  // The row above the first counts as zeros, which is why this buffer starts cleared.
  std::vector<unsigned char> previous(stride, 0), row(stride);
  std::map<unsigned, size_t> colours;
  for (uint32_t y = 0; y < height; ++y) {
    const auto* line = reinterpret_cast<const unsigned char*>(raw.data()) + y * (stride + 1);
    const int filter = line[0];
    for (size_t i = 0; i < stride; ++i) {
      // Left means the same channel one pixel back, not the byte before; the first pixel has zero
      // there.
      const int left = i >= size_t(channels) ? row[i - channels] : 0;
      const int up = previous[i];
      const int corner = i >= size_t(channels) ? previous[i - channels] : 0;
      int value = line[1 + i];
      switch (filter) {
        case 1:
          value += left;
          break;
        case 2:
          value += up;
          break;
        case 3:
          value += (left + up) / 2;
          break;
        case 4:
          value += paeth(left, up, corner);
          break;
        default:
          break;
      }
      // Filter sums wrap modulo 256, so 200 + 100 is stored as 44.
      row[i] = static_cast<unsigned char>(value);
    }
    for (size_t x = 0; x < width; ++x) {
      const unsigned char* pixel = row.data() + x * channels;
      ++colours[unsigned(pixel[0]) << 16 | unsigned(pixel[1]) << 8 | pixel[2]];
    }
    // The decoded row becomes the one above for the next pass; the old buffer is then fully
    // overwritten.
    previous.swap(row);
  }
  return colours;
}

BrowserRun run_chromium(const std::string& profile_dir, const std::vector<std::string>& extra) {
  BrowserRun result;
  std::string program;
  const char* path = std::getenv("PATH");
  std::istringstream folders(path ? path : "/usr/bin:/bin");
  for (std::string folder; std::getline(folders, folder, ':');) {
    if (!folder.empty() && ::access((folder + "/chromium").c_str(), X_OK) == 0) {
      program = folder + "/chromium";
      break;
    }
  }
  // Returning here leaves available false and status at -1, which lets a test skip instead of
  // fail.
  if (program.empty()) return result;
  result.available = true;
  std::vector<std::string> arguments = {"--headless",
                                        "--disable-gpu",
                                        "--disable-quic",
                                        "--no-first-run",
                                        "--disable-background-networking",
                                        "--disable-component-update",
                                        "--disable-sync",
                                        "--user-data-dir=" + profile_dir};
  // Chromium refuses to run as root inside its sandbox.
  if (::geteuid() == 0) arguments.push_back("--no-sandbox");
  arguments.insert(arguments.end(), extra.begin(), extra.end());
  // The qualified name is needed because the new variable already hides the function in its own
  // initializer.
  const RunResult run = ferrolt::test::run(program, arguments);
  result.status = run.status;
  result.out = run.out;
  result.err = run.err;
  return result;
}

}  // namespace ferrolt::test::page

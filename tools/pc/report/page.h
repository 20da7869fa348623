// The trip page: one self-contained HTML file with inline CSS and SVG, no
// script and nothing fetched from elsewhere. Every text from the logs is
// escaped on the way in.
#pragma once

#include <array>
#include <string>
#include <string_view>
#include <vector>

#include "report/event_log.h"
#include "report/trip.h"
#include "report/words.h"

namespace ferrolt::report {

// Text made safe for HTML content and quoted attribute values.
std::string html_escape(std::string_view text);

struct Point {
  double x = 0.0, y = 0.0;
};

// Ramer–Douglas–Peucker: the points to keep (first and last always) so that
// no dropped point lies farther than `tolerance` from the kept line.
std::vector<Point> simplify(const std::vector<Point>& points, double tolerance);

std::string render_page(const LogSet& logs);

// One drive's drawings as the page draws them, each a standalone <svg> that
// carries its look in presentation attributes (no inline style, no script),
// or "" when there is nothing to draw. Every event drawn on the map is an
// element with the class "event-marker".
std::string map_svg(const Drive& drive, const Trip& trip);
std::string chart_svg(const Drive& drive, const Trip& trip);

// An event in the player's words, as the page's event table shows it.
EventText describe_event(const Event& event, const std::string& game_id);

}  // namespace ferrolt::report

/*
 * Builds one self-contained HTML page from a LogSet, and single map or chart drawings as SVG.
 * render_page analyses the drives before it writes anything, because the summary with the totals
 * stands ahead of the sections; each section then draws its map, speed chart and event table from
 * one Drive and its Trip. The pieces are tied together by index: trips to drives, a Trip's vectors
 * to the samples, and the event texts to the events. The renderers append to one string, and text
 * from the logs goes through html_escape on its way there. map_svg and chart_svg run the same
 * renderers and then write the looks of the style classes into the drawing as attributes.
 */
#include "report/page.h"

#include <time.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <map>
#include <optional>

#include "report/words.h"

namespace ferrolt::report {

namespace {

// Map and chart sizes in SVG units; the tolerance keeps simplification
// below what a screen shows at the page's width.
constexpr double kWidth = 760.0;
// Limits the drawing with its padding but without the strip for the scale bar, which adds 24
// units; the tallest map is 584 units high.
constexpr double kMapMaxHeight = 560.0;
constexpr double kMapPadding = 16.0;
constexpr double kChartHeight = 220.0;
constexpr double kSimplifyTolerance = 0.3;
// The speed chart's horizontal lines and time ticks, whatever the log holds.
constexpr double kMostGridLines = 12;
// The step between ticks is doubled until the chart's minutes divided by it fit this number. The
// tick at zero comes on top, so up to 25 labels appear.
constexpr double kMostTicks = 24;

// The pattern must take exactly one double. The buffer holds 63 characters and snprintf cuts what
// is longer, here and in fixed.
std::string format(const char* pattern, double value) {
  char buffer[64];
  std::snprintf(buffer, sizeof buffer, pattern, value);
  return buffer;
}

std::string fixed(double value, int decimals) {
  char buffer[64];
  std::snprintf(buffer, sizeof buffer, "%.*f", decimals, value);
  return buffer;
}

// Coordinates with one decimal, trailing ".0" dropped to keep the page small.
void append_coordinate(std::string& out, double value) {
  char buffer[32];
  int length = std::snprintf(buffer, sizeof buffer, "%.1f", value);
  // "12.0" becomes "12" by shortening the length by two; "12.5" stays as it is.
  if (length >= 2 && buffer[length - 1] == '0' && buffer[length - 2] == '.') length -= 2;
  // A small negative value such as -0.04 prints as "-0.0" and has just been cut to "-0"; it is
  // written as "0".
  if (length == 2 && buffer[0] == '-' && buffer[1] == '0') {
    buffer[0] = '0';
    length = 1;
  }
  out.append(buffer, size_t(length));
}

// Whole seconds, within what a 64-bit count holds whatever the figure.
long long whole_seconds(double seconds) {
  return std::llround(std::clamp(seconds, 0.0, 1e15));
}

// Rounds to whole seconds before choosing the form, so 3599.6 s reads "1 h 00 min" and never "59
// min 60 s". 3725 s gives "1 h 02 min".
std::string duration_text(double seconds) {
  const long long total = whole_seconds(seconds);
  char buffer[64];
  if (total >= 3600) {
    std::snprintf(buffer, sizeof buffer, "%lld h %02lld min", total / 3600, total / 60 % 60);
  } else {
    std::snprintf(buffer, sizeof buffer, "%lld min %02lld s", total / 60, total % 60);
  }
  return buffer;
}

// 65 s gives "1:05" and 3725 s gives "1:02:05". The seconds are always the last three characters
// with their colon, which render_chart relies on when it cuts them off.
std::string clock_text(double seconds) {
  const long long total = whole_seconds(seconds);
  char buffer[64];
  if (total >= 3600) {
    std::snprintf(buffer, sizeof buffer, "%lld:%02lld:%02lld", total / 3600, total / 60 % 60,
                  total % 60);
  } else {
    std::snprintf(buffer, sizeof buffer, "%lld:%02lld", total / 60, total % 60);
  }
  return buffer;
}

// Uses the time zone of the machine that makes the page. The milliseconds are dropped, and a time
// that cannot be converted or does not fit the buffer gives an empty text.
std::string local_time_text(int64_t t_ms, const char* pattern) {
  const time_t seconds = time_t(t_ms / 1000);
  struct tm local {};
#ifdef _WIN32
  // localtime_s takes the destination first and returns zero on success, the reverse of
  // localtime_r's argument order.
  if (localtime_s(&local, &seconds) != 0) return "";
#else
  if (localtime_r(&seconds, &local) == nullptr) return "";
#endif
  char buffer[64];
  if (std::strftime(buffer, sizeof buffer, pattern, &local) == 0) return "";
  return buffer;
}

std::string game_name(const Drive& drive) {
  if (!drive.game.empty()) return drive.game;
  if (drive.game_id == "eut2") return "Euro Truck Simulator 2";
  if (drive.game_id == "ats") return "American Truck Simulator";
  return "Unknown game";
}

// A figure with its exact value for readers of the file.
std::string figure(const char* key, double value, const std::string& shown) {
  // The key is written as it stands, so it must be a plain literal without quotes or markup.
  // data-value keeps nine significant digits while the shown text is rounded.
  std::string out = "<span class=\"v\" data-key=\"";
  out += key;
  out += "\" data-value=\"";
  out += format("%.9g", value);
  out += "\">";
  out += html_escape(shown);
  out += "</span>";
  return out;
}

// These names must match both kStyle and presentation_of_class; a band without an entry there
// would lose its colour on the page or in the single drawings.
const char* band_class(SpeedBand band) {
  switch (band) {
    case SpeedBand::no_limit:
      return "b-none";
    case SpeedBand::within:
      return "b-within";
    case SpeedBand::over_5:
      return "b-5";
    case SpeedBand::over_10:
      return "b-10";
    case SpeedBand::beyond:
      return "b-more";
  }
  return "b-none";
}

// A missing member and one of another type both give an empty text, which the callers use to leave
// that part of the sentence out.
std::string text_of(const nlohmann::ordered_json& record, const char* key) {
  const auto found = record.find(key);
  return found != record.end() && found->is_string() ? found->get<std::string>() : std::string();
}

std::optional<double> number_of(const nlohmann::ordered_json& record, const char* key) {
  const auto found = record.find(key);
  if (found == record.end() || !found->is_number()) return std::nullopt;
  const double value = found->get<double>();
  return std::isfinite(value) ? std::optional<double>(value) : std::nullopt;
}

// Gives "key: value" pairs joined by commas, in the order of the log line, since ordered_json
// keeps it. Anything but an object gives an empty text.
std::string attribute_list(const nlohmann::ordered_json& attributes) {
  std::string out;
  if (!attributes.is_object()) return out;
  for (auto it = attributes.begin(); it != attributes.end(); ++it) {
    if (!out.empty()) out += ", ";
    out += it.key();
    out += ": ";
    out += value_text(it.value());
  }
  return out;
}

// Chooses title, details and marker for one event. A null marker means that the event gets no dot
// on the map and stands in the table alone. A missing or non-boolean "active" counts as false, so
// such a job reads "Job ended".
EventText describe_in_words(const Event& event, const std::string& game_id) {
  const nlohmann::ordered_json& record = event.record;
  const auto active_member = record.find("active");
  const bool active =
      active_member != record.end() && active_member->is_boolean() && active_member->get<bool>();
  EventText text;
  if (event.type == "job") {
    if (!active) return {"Job ended", "", nullptr};
    text.title = "Job";
    text.marker = "mk-job";
    // The readable cargo name is preferred and the identifier stands in for it. The mass is
    // divided by 1000 for tonnes, so 22500 is shown as "22.5 t".
    std::string cargo = text_of(record, "cargo");
    if (cargo.empty()) cargo = text_of(record, "cargo_id");
    if (const auto mass = number_of(record, "cargo_mass"))
      cargo += " (" + fixed(*mass / 1000.0, 1) + " t)";
    // Gives "City (Company)", or the city alone when no company is recorded.
    const auto place = [&](const char* city, const char* company) {
      std::string where = text_of(record, city);
      const std::string firm = text_of(record, company);
      if (!firm.empty()) where += " (" + firm + ")";
      return where;
    };
    text.details = cargo + " from " + place("source_city", "source_company") + " to " +
                   place("destination_city", "destination_company");
    if (const auto income = number_of(record, "income"))
      text.details += ", income " + money_text(*income, game_id);
    if (const auto planned = number_of(record, "planned_distance_km"))
      text.details += ", " + fixed(*planned, 0) + " km planned";
    return text;
  }
  if (event.type == "truck" || event.type == "trailer") {
    const std::string name = event.type == "truck" ? "Truck" : "Trailer";
    if (!active) return {name + " removed", "", nullptr};
    std::string details = text_of(record, "brand");
    const std::string model = text_of(record, "name");
    if (!model.empty()) details += (details.empty() ? "" : " ") + model;
    const std::string body = text_of(record, "body_type");
    if (!body.empty()) details += ", " + body;
    return {name, details, nullptr};
  }
  if (event.type == "bus_job") {
    const auto attributes = record.find("attributes");
    return {active ? "Bus job" : "Bus job ended",
            attributes != record.end() ? attribute_list(*attributes) : "", nullptr};
  }
  if (event.type == "harsh") {
    const std::string kind = text_of(record, "kind");
    // Any kind other than "accel" is worded and marked as braking.
    text.title = kind == "accel" ? "Harsh acceleration" : "Harsh braking";
    text.marker = kind == "accel" ? "mk-accel" : "mk-brake";
    if (const auto peak = number_of(record, "peak"))
      text.details = "peak " + fixed(*peak, 2) + " m/s²";
    if (const auto speed = number_of(record, "spd"))
      text.details += ", from " + fixed(*speed * 3.6, 0) + " km/h";
    if (const auto dur = number_of(record, "dur")) text.details += ", " + fixed(*dur, 1) + " s";
    return text;
  }
  if (event.type == "refuel") {
    text.title = "Refuelling";
    text.marker = "mk-refuel";
    if (const auto liters = number_of(record, "liters")) text.details = fixed(*liters, 1) + " l";
    // The levels before and after are shown as a pair or not at all.
    const auto before = number_of(record, "fuel_before"), after = number_of(record, "fuel_after");
    if (before && after)
      text.details += " (" + fixed(*before, 0) + " → " + fixed(*after, 0) + " l)";
    return text;
  }
  if (event.type == "gameplay") return describe_gameplay(record, game_id);
  if (event.type == "paused") return {"Paused", "", nullptr};
  if (event.type == "started") return {"Resumed", "", nullptr};
  // The event kinds that read_event_log keeps are all handled above. A kind added to its list
  // without words here shows its raw type name in the table and gets no marker.
  return {event.type, "", nullptr};
}

struct Bounds {
  double min_x = 0, max_x = 0, min_z = 0, max_z = 0;
  bool any = false;
  void add(double x, double z) {
    // The first point sets all four edges. Starting from the zeros instead would stretch the map
    // to the origin, however far away the drive was.
    if (!any) {
      min_x = max_x = x;
      min_z = max_z = z;
      any = true;
    }
    min_x = std::min(min_x, x);
    max_x = std::max(max_x, x);
    min_z = std::min(min_z, z);
    max_z = std::max(max_z, z);
  }
};

void append_points(std::string& out, const std::vector<Point>& points) {
  for (size_t i = 0; i < points.size(); ++i) {
    if (i > 0) out += ' ';
    append_coordinate(out, points[i].x);
    out += ',';
    append_coordinate(out, points[i].y);
  }
}

void append_polyline(std::string& out, const char* css_class, const std::vector<Point>& points) {
  // One point makes no line, so runs that short leave nothing in the drawing.
  if (points.size() < 2) return;
  out += "<polyline class=\"";
  out += css_class;
  out += "\" points=\"";
  append_points(out, simplify(points, kSimplifyTolerance));
  out += "\"/>\n";
}

// A length of 1, 2 or 5 times a power of ten metres, at most a fifth of the map.
double scale_bar_m(double metres_across) {
  // For 12000 m across, the wanted length is 2400 m and the power of ten 1000 m; 5000 is too long
  // and 2000 fits, so the bar stands for 2 km. The floor of 1 m keeps the logarithm from going
  // below zero.
  const double wanted = std::max(metres_across / 5.0, 1.0);
  double step = std::pow(10.0, std::floor(std::log10(wanted)));
  for (const double factor : {5.0, 2.0, 1.0}) {
    if (step * factor <= wanted) return step * factor;
  }
  // Reached when rounding in log10 or pow puts the power of ten a hair above the wanted length.
  return step;
}

std::string km_text(double metres) {
  return format("%g km", metres / 1000.0);
}

void render_map(std::string& out, const Drive& drive, const Trip& trip,
                const std::vector<EventText>& texts) {
  Bounds bounds;
  for (const Sample& sample : drive.samples) {
    if (sample.x) bounds.add(*sample.x, *sample.z);
  }
  // One entry per event, empty for events without a marker or a known place, so the index still
  // matches drive.events and texts. The places found widen the bounds too, so their dots fall
  // inside the map.
  std::vector<std::optional<std::array<double, 2>>> event_places;
  for (size_t i = 0; i < drive.events.size(); ++i) {
    event_places.push_back(texts[i].marker ? event_position(drive, drive.events[i]) : std::nullopt);
    if (event_places.back()) bounds.add((*event_places.back())[0], (*event_places.back())[1]);
  }
  if (!bounds.any) {
    out += "<p class=\"none\">No positions were recorded on this drive.</p>\n";
    return;
  }
  // At least 200 m across, so a standing truck still gets a sensible map.
  const double span_x = std::max(bounds.max_x - bounds.min_x, 200.0);
  const double span_z = std::max(bounds.max_z - bounds.min_z, 200.0);
  const double inner = kWidth - 2 * kMapPadding;
  // The tighter direction decides. A route of 500 by 4000 m has 728 units of width and 528 of
  // height to fill: 1.456 against 0.132 units per metre, so 0.132 is used for both axes and shapes
  // stay true.
  const double scale = std::min(inner / span_x, (kMapMaxHeight - 2 * kMapPadding) / span_z);
  // The map keeps its full width whatever the route's shape. At 0.132 units per metre it shows
  // about 5515 m across, with the route's middle in the centre.
  const double origin_x = (bounds.min_x + bounds.max_x) / 2 - inner / scale / 2;
  // The height follows the route: its scaled span, the padding on both sides and 24 units below
  // for the scale bar.
  const double height = span_z * scale + 2 * kMapPadding + 24;
  const double origin_z = (bounds.min_z + bounds.max_z) / 2 - (span_z * scale) / scale / 2;
  // z grows downwards on the page, as SVG's y does, so no axis is flipped.
  const auto project = [&](double x, double z) {
    return Point{kMapPadding + (x - origin_x) * scale, kMapPadding + (z - origin_z) * scale};
  };

  // The data attributes hold what is needed to turn a drawn point back into a map position: x =
  // origin-x + (drawn x - padding) / scale, and z likewise.
  out += "<svg class=\"map\" viewBox=\"0 0 " + fixed(kWidth, 0) + " " + fixed(height, 0) +
         "\" role=\"img\" aria-label=\"Route map\" data-origin-x=\"" + format("%.6f", origin_x) +
         "\" data-origin-z=\"" + format("%.6f", origin_z) + "\" data-scale=\"" +
         format("%.9g", scale) + "\" data-padding=\"" + fixed(kMapPadding, 0) + "\">\n";
  out += "<rect class=\"ground\" width=\"100%\" height=\"100%\"/>\n";

  // Runs of one band without a break, each simplified on its own.
  const auto& samples = drive.samples;
  std::vector<Point> run;
  SpeedBand run_band = SpeedBand::no_limit;
  for (size_t i = 0; i < samples.size(); ++i) {
    if (!samples[i].x) continue;
    const Point point = project(*samples[i].x, *samples[i].z);
    const bool broken = trip.breaks_before[i];
    // A run ends at a break or when the band changes. The stretch between two samples takes the
    // band of the later one.
    if (broken || trip.band[i] != run_band) {
      append_polyline(out, band_class(run_band), run);
      // On a change of band the new run starts at the last point of the old one, so the colours
      // meet without a gap. After a break that point is left out and the gap stays open. With no
      // run yet, the point itself stands in.
      const Point last = run.empty() ? point : run.back();
      run.clear();
      if (!broken) run.push_back(last);
      run_band = trip.band[i];
    }
    run.push_back(point);
  }
  append_polyline(out, band_class(run_band), run);

  // The dots come after the route lines because SVG paints in document order and they must lie on
  // top.
  for (size_t i = 0; i < drive.events.size(); ++i) {
    if (!event_places[i]) continue;
    const Point at = project((*event_places[i])[0], (*event_places[i])[1]);
    // The app counts the drawn events by the class "event-marker".
    out += "<circle class=\"mk ";
    // The marker cannot be null here: a place was stored only for events that have one.
    out += texts[i].marker;
    out += " event-marker\" cx=\"" + fixed(at.x, 2) + "\" cy=\"" + fixed(at.y, 2) +
           "\" r=\"6\"><title>" +
           html_escape(texts[i].title + (texts[i].details.empty() ? "" : ": " + texts[i].details)) +
           "</title></circle>\n";
  }

  // The bar is measured against the full width shown, not the route. In the map 5515 m across, a
  // fifth is 1103 m, so the bar is 1000 m long, 132 units, and reads "1 km".
  const double bar_m = scale_bar_m(inner / scale);
  const double bar_px = bar_m * scale;
  const double bar_y = height - 14;
  out += "<g class=\"scale\"><line x1=\"" + fixed(kMapPadding, 1) + "\" y1=\"" + fixed(bar_y, 1) +
         "\" x2=\"" + fixed(kMapPadding + bar_px, 1) + "\" y2=\"" + fixed(bar_y, 1) +
         "\"/><text x=\"" + fixed(kMapPadding + bar_px + 6, 1) + "\" y=\"" + fixed(bar_y + 4, 1) +
         "\">" + km_text(bar_m) + "</text></g>\n";
  out += "</svg>\n";
}

void render_chart(std::string& out, const Drive& drive, const Trip& trip) {
  const auto& samples = drive.samples;
  // The total time is the divisor of the time axis below, so a drive without any duration must not
  // get that far.
  if (samples.size() < 2 || trip.totals.duration_s <= 0) {
    out += "<p class=\"none\">Too few samples for a speed chart.</p>\n";
    return;
  }
  double top_kmh = 0;
  for (const Sample& sample : samples) {
    // Speeds can be negative, so the size of the speed counts, both here and in the speed line.
    if (sample.speed) top_kmh = std::max(top_kmh, std::fabs(*sample.speed) * 3.6);
    if (sample.limit) top_kmh = std::max(top_kmh, *sample.limit * 3.6);
  }
  // Rounds up to the next multiple of 20: a top of 93 km/h gives an axis up to 100. The minimum of
  // 20 keeps the divisor above zero for a truck that never moved.
  const double ceiling = std::max(20.0, std::ceil(top_kmh / 20.0) * 20.0);
  const double left = 44, right = 10, top = 10, bottom = 26;
  const double plot_w = kWidth - left - right, plot_h = kChartHeight - top - bottom;
  const double total = trip.totals.duration_s;
  // Takes seconds of driving and km/h. The height is clamped to the plot, and zero speed lies at
  // its lower edge because SVG's y grows downwards.
  const auto project = [&](double t, double kmh) {
    return Point{left + t / total * plot_w,
                 top + plot_h - std::clamp(kmh / ceiling, 0.0, 1.0) * plot_h};
  };

  out += "<svg class=\"chart\" viewBox=\"0 0 " + fixed(kWidth, 0) + " " + fixed(kChartHeight, 0) +
         "\" role=\"img\" aria-label=\"Speed over simulation time\">\n";
  out += "<rect class=\"plot\" x=\"" + fixed(left, 0) + "\" y=\"" + fixed(top, 0) + "\" width=\"" +
         fixed(plot_w, 0) + "\" height=\"" + fixed(plot_h, 0) + "\"/>\n";
  // Counted lines, never a sum that stops growing: at most kMostGridLines.
  double kmh_step = ceiling > 100 ? 40 : 20;
  while (ceiling / kmh_step > kMostGridLines) kmh_step *= 2;
  // The small addition keeps a quotient that rounding left just below a whole number from losing
  // its last line. A ceiling of 140 with a step of 40 gives 3.5, so lines stand at 0, 40, 80 and
  // 120.
  const int grid_lines = static_cast<int>(std::floor(ceiling / kmh_step + 1e-9));
  for (int line = 0; line <= grid_lines; ++line) {
    const double kmh = line * kmh_step;
    const Point at = project(0, kmh);
    out += "<line class=\"grid\" x1=\"" + fixed(left, 0) + "\" y1=\"" + fixed(at.y, 1) +
           "\" x2=\"" + fixed(left + plot_w, 0) + "\" y2=\"" + fixed(at.y, 1) +
           "\"/><text class=\"axis\" x=\"" + fixed(left - 4, 0) + "\" y=\"" + fixed(at.y + 4, 1) +
           "\" text-anchor=\"end\">" + fixed(kmh, 0) + "</text>\n";
  }
  const double minutes = total / 60.0;
  // A drive of 90 minutes gets a tick every 10. One of 2000 minutes starts with 60, which would
  // make 33 ticks, so the loop below doubles the step to 120 and 16 remain after the one at zero.
  double tick_min = minutes > 300   ? 60
                    : minutes > 120 ? 30
                    : minutes > 40  ? 10
                    : minutes > 10  ? 2
                                    : 1;
  while (minutes / tick_min > kMostTicks) tick_min *= 2;
  const int ticks = static_cast<int>(std::floor(minutes / tick_min + 1e-9));
  for (int tick = 0; tick <= ticks; ++tick) {
    const double m = tick * tick_min;
    const Point at = project(m * 60.0, 0);
    // From an hour on, the label is the clock text without its seconds: 70 minutes give "1:10:00",
    // cut to "1:10". Earlier ticks show plain minutes, even on a chart whose later labels use
    // hours.
    out +=
        "<text class=\"axis\" x=\"" + fixed(at.x, 1) + "\" y=\"" + fixed(kChartHeight - 8, 0) +
        "\" text-anchor=\"middle\">" +
        (m >= 60 ? clock_text(m * 60.0).substr(0, clock_text(m * 60.0).size() - 3) : fixed(m, 0)) +
        "</text>\n";
  }
  out += "<text class=\"axis\" x=\"" + fixed(kWidth - right, 0) + "\" y=\"" + fixed(top + 12, 0) +
         "\" text-anchor=\"end\">km/h over " + (minutes >= 60 ? "h:mm" : "minutes") +
         " of driving</text>\n";

  // The limit holds from one sample to the next: a step line, broken where
  // no limit is known or the route breaks.
  std::vector<Point> steps;
  std::string limit_lines;
  const auto flush_steps = [&] {
    if (steps.size() >= 2) {
      limit_lines += "<polyline class=\"limit\" points=\"";
      append_points(limit_lines, steps);
      limit_lines += "\"/>\n";
    }
    steps.clear();
  };
  // Each pass draws the span from sample i to the next one, so the last sample starts none. A
  // limit of zero counts as unknown and breaks the line.
  for (size_t i = 0; i + 1 < samples.size(); ++i) {
    const double limit = samples[i].limit.value_or(0.0);
    if (limit <= 0.0 || trip.breaks_before[i + 1]) {
      flush_steps();
      continue;
    }
    const Point from = project(trip.time_s[i], limit * 3.6);
    const Point to = project(trip.time_s[i + 1], limit * 3.6);
    // With limits 50, 50, 80 over three spans, the second span replaces the end point of the
    // first, and the third adds a point at the same time but a new height, which draws the upright
    // step. Four points result instead of six. Comparing heights exactly works because equal
    // limits go through the same arithmetic.
    if (steps.empty() || steps.back().y != from.y) {
      steps.push_back(from);
    } else if (steps.size() >= 2 && steps[steps.size() - 2].y == from.y) {
      steps.pop_back();  // the same limit goes on
    }
    steps.push_back(to);
  }
  flush_steps();
  // The limit goes into the drawing before the speed, so the speed line lies on top where they
  // cross.
  out += limit_lines;

  std::vector<Point> line;
  for (size_t i = 0; i < samples.size(); ++i) {
    // A break and a missing speed both end the line. The sample after a break starts the next
    // line, while one without a speed adds no point at all.
    if (trip.breaks_before[i] || !samples[i].speed) {
      append_polyline(out, "speed", line);
      line.clear();
      if (!samples[i].speed) continue;
    }
    line.push_back(project(trip.time_s[i], std::fabs(*samples[i].speed) * 3.6));
  }
  append_polyline(out, "speed", line);
  out += "</svg>\n";
}

// Lists the events in log order with two times: seconds of driving from the trip's time scale, and
// the local clock from the record. A drive without events gets no table, not even its header.
void render_events(std::string& out, const Drive& drive, const Trip& trip,
                   const std::vector<EventText>& texts) {
  if (drive.events.empty()) return;
  out +=
      "<table class=\"events\"><thead><tr><th>Driving time</th><th>Clock</th><th>Event</th>"
      "<th>Details</th></tr></thead><tbody>\n";
  for (size_t i = 0; i < drive.events.size(); ++i) {
    const Event& event = drive.events[i];
    out += "<tr class=\"ev-" + html_escape(event.type) + "\"><td>" +
           clock_text(event_time_s(trip, event)) + "</td><td>" +
           local_time_text(event.t, "%H:%M:%S") + "</td><td>" + html_escape(texts[i].title) +
           "</td><td>" + html_escape(texts[i].details) + "</td></tr>\n";
  }
  out += "</tbody></table>\n";
}

void render_drive(std::string& out, size_t number, const Drive& drive, const Trip& trip) {
  const TripTotals& totals = trip.totals;
  // Worded once and shared by the map and the table, so a dot's title and its row say the same.
  std::vector<EventText> texts;
  for (const Event& event : drive.events)
    texts.push_back(describe_in_words(event, game_id_of(drive)));

  out += "<section class=\"drive\" id=\"drive-" + std::to_string(number) + "\" data-session=\"" +
         html_escape(drive.session) + "\">\n<h2>" + html_escape(game_name(drive)) + " · " +
         html_escape(local_time_text(drive.first_t, "%Y-%m-%d %H:%M")) + "</h2>\n";
  std::string note = drive.source + "/" + drive.file;
  if (!drive.loaded) note += ", records from before the load's start";
  if (!drive.unloaded) note += ", ended without unloading";
  out += "<p class=\"source\">" + html_escape(note) + "</p>\n<dl class=\"figures\">";
  const double hours = totals.duration_s / 3600.0;
  // 120 km in 5400 s is 1.5 hours and gives 80 km/h. A drive without duration gives 0 rather than
  // a division by zero.
  const double average = hours > 0 ? totals.distance_km / hours : 0.0;
  // The value is inserted as finished markup, so callers pass the result of figure, which has
  // escaped the shown text.
  const auto item = [&](const char* label, const std::string& value) {
    out += "<div><dt>";
    out += label;
    out += "</dt><dd>" + value + "</dd></div>";
  };
  item("Duration", figure("duration_s", totals.duration_s, duration_text(totals.duration_s)));
  item("Distance", figure("distance_km", totals.distance_km, fixed(totals.distance_km, 1) + " km"));
  item("Average speed", figure("average_kmh", average, fixed(average, 0) + " km/h"));
  item("Top speed",
       figure("top_kmh", totals.top_speed_ms * 3.6, fixed(totals.top_speed_ms * 3.6, 0) + " km/h"));
  item("Samples", figure("samples", double(totals.samples), std::to_string(totals.samples)));
  out += "</dl>\n";
  render_map(out, drive, trip, texts);
  render_chart(out, drive, trip);
  render_events(out, drive, trip, texts);
  out += "</section>\n";
}

// 30 s of 600 s gives "5.0 %"; without any known time there is no share, and a dash is shown.
std::string share_text(double part, double whole) {
  return whole > 0 ? fixed(part / whole * 100.0, 1) + " %" : "–";
}

void render_summary(std::string& out, const LogSet& logs, const TripTotals& totals) {
  // The time with a known limit is the whole against which the three shares below are measured.
  // Their data-value holds the fraction, such as 0.05, while the text shows the percentage.
  const double known = totals.counters[0];
  // The factor that turns a count into a rate: over 250 km it is 0.4, so 3 brakings give 1.2 per
  // 100 km. With no distance it is 0, and the text falls back to the plain count.
  const double per_100 = totals.distance_km > 0 ? 100.0 / totals.distance_km : 0.0;
  const int harsh = totals.brakings + totals.accelerations;
  out += "<section class=\"summary\"><h2>All drives</h2><dl class=\"figures\">";
  const auto item = [&](const char* label, const std::string& value) {
    out += "<div><dt>";
    out += label;
    out += "</dt><dd>" + value + "</dd></div>";
  };
  item("Drives", figure("drives", double(logs.drives.size()), std::to_string(logs.drives.size())));
  item("Distance", figure("distance_km", totals.distance_km, fixed(totals.distance_km, 1) + " km"));
  item("Driving time", figure("duration_s", totals.duration_s, duration_text(totals.duration_s)));
  item("Time with a known limit", figure("known_limit_s", known, duration_text(known)));
  item("Up to 5 km/h over", figure("over_5_share", known > 0 ? totals.counters[1] / known : 0,
                                   share_text(totals.counters[1], known)));
  item("5 to 10 km/h over", figure("over_10_share", known > 0 ? totals.counters[2] / known : 0,
                                   share_text(totals.counters[2], known)));
  item("More than 10 km/h over", figure("beyond_share", known > 0 ? totals.counters[3] / known : 0,
                                        share_text(totals.counters[3], known)));
  const auto rate = [&](int count) {
    return per_100 > 0 ? fixed(count * per_100, 1) + " per 100 km" : std::to_string(count);
  };
  item("Harsh braking",
       figure("brakings_per_100km", totals.brakings * per_100, rate(totals.brakings)));
  item("Harsh acceleration", figure("accelerations_per_100km", totals.accelerations * per_100,
                                    rate(totals.accelerations)));
  item("Harsh events", figure("harsh_per_100km", harsh * per_100, rate(harsh)));
  item("Fuel bought",
       figure("fuel_bought_l", totals.fuel_bought_l, fixed(totals.fuel_bought_l, 1) + " l"));
  item("Income", figure("income", totals.income, fixed(totals.income, 0)));
  item("Fines, tolls and crossings", figure("paid", totals.paid, fixed(totals.paid, 0)));
  item("Photos received", figure("photos", double(logs.photos), std::to_string(logs.photos)));
  out += "</dl>\n";
  out +=
      "<p class=\"legend\"><span class=\"key b-within\"></span>within the limit "
      "<span class=\"key b-5\"></span>up to 5 km/h over <span class=\"key b-10\"></span>up to "
      "10 km/h over <span class=\"key b-more\"></span>more <span class=\"key b-none\"></span>no "
      "known limit · markers: <span class=\"dot mk-brake\"></span>harsh braking "
      "<span class=\"dot mk-accel\"></span>harsh acceleration <span class=\"dot "
      "mk-refuel\"></span>refuelling <span class=\"dot mk-job\"></span>job start "
      "<span class=\"dot mk-delivery\"></span>delivery <span class=\"dot mk-fine\"></span>fine"
      "</p></section>\n";
}

// The colours and line widths stand a second time in presentation_of_class for the single
// drawings; a change here needs the same change there. Band and marker classes set a background
// beside the stroke or fill because the legend uses them on HTML spans, where the SVG properties
// do nothing.
constexpr const char* kStyle = R"(
body{font-family:system-ui,sans-serif;margin:0 auto;max-width:800px;padding:12px;color:#1d232b;background:#f4f5f2}
h1{font-size:1.5em;margin:.3em 0}h2{font-size:1.2em;margin:.2em 0}
section{background:#fff;border:1px solid #d5d8d0;border-radius:6px;padding:10px 14px;margin:12px 0}
.drive{content-visibility:auto;contain-intrinsic-size:auto 1500px}
.figures{display:flex;flex-wrap:wrap;gap:6px 18px;margin:.4em 0}.figures div{min-width:130px}
dt{font-size:.8em;color:#5b6470}dd{margin:0;font-weight:600}
.source,.none{font-size:.85em;color:#5b6470;margin:.2em 0}
svg{display:block;width:100%;height:auto;margin:8px 0}
.ground{fill:#eef0ea}.plot{fill:#fafbf8;stroke:#c9ccc4}
polyline{fill:none;stroke-linejoin:round;stroke-linecap:round}
.map polyline{stroke-width:3.5}
.b-within{stroke:#2e9d4a;background:#2e9d4a}.b-5{stroke:#e0b400;background:#e0b400}
.b-10{stroke:#ef7d12;background:#ef7d12}.b-more{stroke:#d42a2a;background:#d42a2a}
.b-none{stroke:#7c8591;background:#7c8591}
.mk{stroke:#fff;stroke-width:2}.mk-brake{fill:#c1121f;background:#c1121f}
.mk-accel{fill:#7b2cbf;background:#7b2cbf}.mk-refuel{fill:#0077b6;background:#0077b6}
.mk-job{fill:#ff006e;background:#ff006e}.mk-delivery{fill:#40916c;background:#40916c}
.mk-fine{fill:#000;background:#000}
.scale line{stroke:#1d232b;stroke-width:3}.scale text,.axis{font-size:11px;fill:#1d232b}
.grid{stroke:#e2e4de}.speed{stroke:#1f5fbf;stroke-width:1.6}
.limit{stroke:#d42a2a;stroke-width:1.4;stroke-dasharray:5 3}
.legend{font-size:.85em}.key{display:inline-block;width:18px;height:5px;margin:0 3px 2px 8px}
.dot{display:inline-block;width:10px;height:10px;border-radius:50%;margin:0 3px 0 8px}
table{border-collapse:collapse;width:100%;font-size:.85em}
th,td{text-align:left;padding:3px 6px;border-bottom:1px solid #e2e4de;vertical-align:top}
)";

}  // namespace

// Works byte by byte, which leaves UTF-8 whole: the bytes of longer characters are all above 0x7f
// and match no case. Both kinds of quote are replaced, so the result also fits inside an attribute
// value.
std::string html_escape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (const char c : text) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      case '\'':
        out += "&#39;";
        break;
      // A colon as a reference keeps "http://" and "javascript:" out of the
      // file's bytes even as plain text, so the page reads as free of links.
      case ':':
        out += "&#58;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

// Ramer-Douglas-Peucker with a list of pending ranges instead of recursion, so a long route cannot
// exhaust the call stack. The first and last points are kept, and the kept points stay in their
// order.
std::vector<Point> simplify(const std::vector<Point>& points, double tolerance) {
  if (points.size() < 3) return points;
  std::vector<bool> keep(points.size(), false);
  keep.front() = keep.back() = true;
  std::vector<std::pair<size_t, size_t>> pending{{0, points.size() - 1}};
  while (!pending.empty()) {
    // The range is copied out before pop_back removes it from the list.
    const auto [first, last] = pending.back();
    pending.pop_back();
    const Point a = points[first], b = points[last];
    const double dx = b.x - a.x, dy = b.y - a.y;
    const double length = std::hypot(dx, dy);
    // A range without inner points leaves this at -1, which no tolerance of zero or more lets
    // through, so the splitting stops there.
    double farthest = -1.0;
    size_t index = first;
    for (size_t i = first + 1; i < last; ++i) {
      // The distance to the line through both ends, or to the first end when they coincide, as on
      // a round trip. Between (0,0) and (10,0), the point (5,0.2) lies 0.2 away and is dropped at
      // a tolerance of 0.3; (5,1) is kept.
      const double distance =
          length > 0 ? std::fabs(dy * (points[i].x - a.x) - dx * (points[i].y - a.y)) / length
                     : std::hypot(points[i].x - a.x, points[i].y - a.y);
      if (distance > farthest) {
        farthest = distance;
        index = i;
      }
    }
    if (farthest > tolerance) {
      keep[index] = true;
      // The chosen point lies strictly between the ends, so both new ranges are shorter than the
      // old one and the loop comes to an end.
      pending.emplace_back(first, index);
      pending.emplace_back(index, last);
    }
  }
  std::vector<Point> kept;
  for (size_t i = 0; i < points.size(); ++i) {
    if (keep[i]) kept.push_back(points[i]);
  }
  return kept;
}

// Trips are collected in the order of the drives, since the sections below pair them by index. An
// empty set still gives a full page, with a summary of zeros and a line saying that nothing was
// received.
std::string render_page(const LogSet& logs) {
  std::vector<Trip> trips;
  TripTotals totals;
  for (const Drive& drive : logs.drives) {
    trips.push_back(analyse(drive));
    totals.add(trips.back().totals);
  }
  std::string out;
  // The policy in the head allows inline styles and data: images and nothing else, so a script or
  // an outside file added to the page would not load.
  out +=
      "<!DOCTYPE html>\n<html lang=\"en\"><head><meta charset=\"utf-8\">\n"
      "<meta name=\"viewport\" content=\"width=device-width,initial-scale=1\">\n"
      "<meta http-equiv=\"Content-Security-Policy\" content=\"default-src 'none'; "
      "style-src 'unsafe-inline'; img-src data:\">\n<title>Ferrolt trips</title>\n<style>";
  out += kStyle;
  out += "</style></head><body>\n<h1>Ferrolt trips</h1>\n";
  render_summary(out, logs, totals);
  if (logs.drives.empty()) out += "<p class=\"none\">No drives were received yet.</p>\n";
  for (size_t i = 0; i < logs.drives.size(); ++i)
    render_drive(out, i + 1, logs.drives[i], trips[i]);
  out += "</body></html>\n";
  return out;
}

namespace {

// The look that the page's style sheet gives each class, as SVG presentation
// attributes, for a drawing shown under a policy that allows no inline style.
const std::map<std::string, std::string>& presentation_of_class() {
  // Each look begins with a space because it is placed straight after the closing quote of a class
  // attribute.
  static const std::map<std::string, std::string> table = {
      {"ground", R"( fill="#eef0ea")"},
      {"plot", R"( fill="#fafbf8" stroke="#c9ccc4")"},
      {"b-within",
       R"( fill="none" stroke="#2e9d4a" stroke-width="3.5" stroke-linejoin="round" stroke-linecap="round")"},
      {"b-5",
       R"( fill="none" stroke="#e0b400" stroke-width="3.5" stroke-linejoin="round" stroke-linecap="round")"},
      {"b-10",
       R"( fill="none" stroke="#ef7d12" stroke-width="3.5" stroke-linejoin="round" stroke-linecap="round")"},
      {"b-more",
       R"( fill="none" stroke="#d42a2a" stroke-width="3.5" stroke-linejoin="round" stroke-linecap="round")"},
      {"b-none",
       R"( fill="none" stroke="#7c8591" stroke-width="3.5" stroke-linejoin="round" stroke-linecap="round")"},
      {"mk-brake", R"( fill="#c1121f" stroke="#fff" stroke-width="2")"},
      {"mk-accel", R"( fill="#7b2cbf" stroke="#fff" stroke-width="2")"},
      {"mk-refuel", R"( fill="#0077b6" stroke="#fff" stroke-width="2")"},
      {"mk-job", R"( fill="#ff006e" stroke="#fff" stroke-width="2")"},
      {"mk-delivery", R"( fill="#40916c" stroke="#fff" stroke-width="2")"},
      {"mk-fine", R"( fill="#000" stroke="#fff" stroke-width="2")"},
      {"scale", R"( stroke="#1d232b" stroke-width="3" font-size="11")"},
      {"axis", R"( font-size="11" fill="#1d232b")"},
      {"grid", R"( stroke="#e2e4de")"},
      {"speed", R"( fill="none" stroke="#1f5fbf" stroke-width="1.6")"},
      {"limit", R"( fill="none" stroke="#d42a2a" stroke-width="1.4" stroke-dasharray="5 3")"},
  };
  return table;
}

// After each class="..." the attributes of the last class in it that has a look.
std::string with_presentation_attributes(const std::string& svg) {
  std::string out;
  out.reserve(svg.size() + svg.size() / 2);
  size_t at = 0;
  for (;;) {
    const size_t found = svg.find("class=\"", at);
    if (found == std::string::npos) break;
    // Seven is the length of the text searched for, so this is where the class names begin. Text
    // from the logs cannot match the search, as html_escape has replaced its quotes.
    const size_t open = found + 7;
    const size_t close = svg.find('"', open);
    if (close == std::string::npos) break;
    out.append(svg, at, close + 1 - at);
    std::string look;
    const std::string classes = svg.substr(open, close - open);
    size_t start = 0;
    // Walks the names between spaces and lets a later match replace an earlier one. In "mk
    // mk-brake event-marker" only the middle name has a look, so that one is used. The last step
    // sets start past the end, which stops the loop.
    while (start <= classes.size()) {
      size_t space = classes.find(' ', start);
      if (space == std::string::npos) space = classes.size();
      const auto entry = presentation_of_class().find(classes.substr(start, space - start));
      if (entry != presentation_of_class().end()) look = entry->second;
      start = space + 1;
    }
    out += look;
    at = close + 1;
  }
  // Copies what follows the last class attribute, or the whole drawing when it has none.
  out.append(svg, at, std::string::npos);
  return out;
}

}  // namespace

EventText describe_event(const Event& event, const std::string& game_id) {
  return describe_in_words(event, game_id);
}

std::string map_svg(const Drive& drive, const Trip& trip) {
  std::vector<EventText> texts;
  for (const Event& event : drive.events)
    texts.push_back(describe_in_words(event, game_id_of(drive)));
  std::string out;
  render_map(out, drive, trip, texts);
  // Without positions render_map writes a paragraph of HTML instead of a drawing; callers of this
  // function get an empty string then.
  if (out.rfind("<svg", 0) != 0) return "";
  return with_presentation_attributes(out);
}

std::string chart_svg(const Drive& drive, const Trip& trip) {
  std::string out;
  render_chart(out, drive, trip);
  // As for the map: the note about too few samples is no drawing, so it becomes an empty string.
  if (out.rfind("<svg", 0) != 0) return "";
  return with_presentation_attributes(out);
}

}  // namespace ferrolt::report

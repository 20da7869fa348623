/*
 * Maps request paths to a fixed set of routes, counts answers per route, and turns the counters
 * into text for a scrape. count_request() files an answer under its route and status and puts its
 * duration in a single histogram bucket; render() later adds those buckets up into the cumulative
 * form the format wants. The enum values double as array indexes, for the counters as well as for
 * the name tables. A scrape takes no lock, so its numbers may come from slightly different
 * moments.
 */
#include "admin/metrics.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>

namespace ferrolt::relay {
namespace {

// Indexed by the enum value, so the names must stay in the order of MetricRoute. The array's size
// comes from Count_: a name too many does not compile, but a missing one leaves an empty label.
// The two tables below work the same way.
constexpr std::array<std::string_view, static_cast<std::size_t>(MetricRoute::Count_)> kRouteNames =
    {"deck_pair", "deck_poll", "deck_inbox", "deck_status", "pc_link",      "pc_pieces",
     "pc_piece",  "pc_ack",    "pc_photos",  "pc_status",   "test_control", "other"};
constexpr std::array<std::string_view, static_cast<std::size_t>(Limit::Count_)> kLimitNames = {
    "link_rate", "request_rate",   "connections",    "waiting_bytes", "untrusted_proxy",
    "busy",      "head_too_large", "body_too_large", "malformed",     "deadline",
    "slow"};
constexpr std::array<std::string_view, static_cast<std::size_t>(Purged::Count_)> kPurgedNames = {
    "link_attempts", "acknowledged_pieces", "devices"};

// The bucket bounds as written in "le" labels.
constexpr std::array<std::string_view, Metrics::kBounds.size()> kBoundLabels = {
    "0.001", "0.0025", "0.005", "0.01", "0.025", "0.05", "0.1", "0.25", "0.5", "1", "2.5", "10"};

bool starts_with(std::string_view text, std::string_view prefix) {
  return text.substr(0, prefix.size()) == prefix;
}

// A number in the format's float form, shortest that reads back the same.
std::string number(double value) {
  char buffer[32];
  // Tries more digits until the text parses back to the same double: 0.125 gives 0.1, then 0.12,
  // then stops at 0.125. Seventeen significant digits are enough for any finite double, so the
  // last try is exact.
  for (int precision = 1; precision <= 17; ++precision) {
    std::snprintf(buffer, sizeof buffer, "%.*g", precision, value);
    if (std::strtod(buffer, nullptr) == value) break;
  }
  return buffer;
}

void header(std::string& out, std::string_view name, std::string_view type, std::string_view help) {
  out.append("# HELP ").append(name).append(" ").append(help).append("\n");
  out.append("# TYPE ").append(name).append(" ").append(type).append("\n");
}

}  // namespace

MetricRoute route_of(std::string_view path) {
  if (path == "/v1/deck/pair") return MetricRoute::DeckPair;
  if (path == "/v1/deck/poll") return MetricRoute::DeckPoll;
  if (starts_with(path, "/v1/deck/inbox/")) return MetricRoute::DeckInbox;
  if (path == "/v1/deck/status") return MetricRoute::DeckStatus;
  if (path == "/v1/pc/link") return MetricRoute::PcLink;
  if (path == "/v1/pc/pieces") return MetricRoute::PcPieces;
  if (starts_with(path, "/v1/pc/pieces/")) {
    // 14 is the length of "/v1/pc/pieces/". For "/v1/pc/pieces/7/ack" the rest is "7/ack" and the
    // slash is at 1, which leaves "/ack"; "7" alone is PcPiece, and "7/x" falls to Other.
    const std::string_view rest = path.substr(14);
    const std::size_t slash = rest.find('/');
    if (slash == std::string_view::npos) return MetricRoute::PcPiece;
    if (rest.substr(slash) == "/ack") return MetricRoute::PcAck;
    return MetricRoute::Other;
  }
  if (path == "/v1/pc/photos") return MetricRoute::PcPhotos;
  if (path == "/v1/pc/status") return MetricRoute::PcStatus;
  if (starts_with(path, "/test/")) return MetricRoute::TestControl;
  return MetricRoute::Other;
}

// The route must be a real one: Count_ would index past the table.
std::string_view route_name(MetricRoute route) {
  return kRouteNames[static_cast<std::size_t>(route)];
}

std::string_view limit_name(Limit limit) {
  return kLimitNames[static_cast<std::size_t>(limit)];
}

std::string escape_label_value(std::string_view value) {
  std::string out;
  out.reserve(value.size());
  for (char c : value) {
    // The backslash needs escaping too, or a value holding a backslash and an n would read back as
    // a line feed.
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '"') {
      out += "\\\"";
    } else if (c == '\n') {
      out += "\\n";
    } else {
      out += c;
    }
  }
  return out;
}

void Metrics::count_request(MetricRoute route, int status, std::chrono::nanoseconds duration) {
  const auto r = static_cast<std::size_t>(route);
  // Slot 0 takes statuses outside the range; 100 goes to slot 1, 200 to 101 and 599 to 500, the
  // last of the 501.
  const std::size_t slot =
      status >= 100 && status <= 599 ? static_cast<std::size_t>(status - 100) + 1 : 0;
  add(requests_[r][slot]);
  Histogram& histogram = durations_[r];
  const double seconds = std::chrono::duration<double>(duration).count();
  // Only the first bound that fits is counted: 0.003 s goes into the 0.005 bucket alone. A request
  // over 10 s lands in no bucket and shows up only in the count, and so in +Inf.
  for (std::size_t i = 0; i < kBounds.size(); ++i) {
    if (seconds <= kBounds[i]) {
      add(histogram.buckets[i]);
      break;
    }
  }
  add(histogram.count);
  // A negative duration adds nothing; cast to unsigned it would become a huge sum.
  histogram.sum_ns.fetch_add(static_cast<uint64_t>(std::max<int64_t>(0, duration.count())),
                             std::memory_order_relaxed);
}

std::string Metrics::render(std::optional<int64_t> pieces, std::optional<int64_t> bytes) const {
  const auto load = [](const auto& counter) { return counter.load(std::memory_order_relaxed); };
  std::string out;
  header(out, "ferrolt_relay_requests_total", "counter", "Requests answered, by route and status.");
  for (std::size_t r = 0; r < kRoutes; ++r) {
    for (std::size_t slot = 0; slot < kStatuses; ++slot) {
      const uint64_t n = load(requests_[r][slot]);
      // Of the 12 times 501 possible series, only those that have occurred are written.
      if (n == 0) continue;
      // Undoes the slot arithmetic of count_request(): slot 101 is status 200 again.
      const std::string status = slot == 0 ? "other" : std::to_string(slot - 1 + 100);
      out += "ferrolt_relay_requests_total{route=\"" + escape_label_value(kRouteNames[r]) +
             "\",status=\"" + escape_label_value(status) + "\"} " + std::to_string(n) + "\n";
    }
  }
  header(out, "ferrolt_relay_request_duration_seconds", "histogram",
         "Time from the request head to the answer, by route.");
  for (std::size_t r = 0; r < kRoutes; ++r) {
    const Histogram& histogram = durations_[r];
    const uint64_t count = load(histogram.count);
    if (count == 0) continue;
    const std::string route = escape_label_value(kRouteNames[r]);
    uint64_t cumulative = 0;
    for (std::size_t i = 0; i < kBounds.size(); ++i) {
      // Stored counts of 2, 1 and 0 are written as 2, 3 and 3.
      cumulative += load(histogram.buckets[i]);
      out += "ferrolt_relay_request_duration_seconds_bucket{route=\"" + route + "\",le=\"" +
             std::string(kBoundLabels[i]) + "\"} " + std::to_string(cumulative) + "\n";
    }
    // The buckets are read one by one while requests go on: +Inf is at
    // least their sum, so the series stays cumulative.
    const uint64_t total = std::max(cumulative, count);
    out += "ferrolt_relay_request_duration_seconds_bucket{route=\"" + route + "\",le=\"+Inf\"} " +
           std::to_string(total) + "\n";
    out += "ferrolt_relay_request_duration_seconds_sum{route=\"" + route + "\"} " +
           number(static_cast<double>(load(histogram.sum_ns)) / 1e9) + "\n";
    // Uses the same total as +Inf, because the format requires the two to be equal.
    out += "ferrolt_relay_request_duration_seconds_count{route=\"" + route + "\"} " +
           std::to_string(total) + "\n";
  }
  header(out, "ferrolt_relay_refusals_total", "counter",
         "Requests and connections refused by a limit.");
  // Zeros are written here, unlike for requests, so each limit has its series from the first
  // scrape on.
  for (std::size_t i = 0; i < refusals_.size(); ++i) {
    out += "ferrolt_relay_refusals_total{limit=\"" + escape_label_value(kLimitNames[i]) + "\"} " +
           std::to_string(load(refusals_[i])) + "\n";
  }
  header(out, "ferrolt_relay_store_errors_total", "counter", "Store calls that failed.");
  out += "ferrolt_relay_store_errors_total " + std::to_string(load(store_errors_)) + "\n";
  header(out, "ferrolt_relay_open_connections", "gauge", "Client connections open now.");
  out += "ferrolt_relay_open_connections " + std::to_string(load(open_connections_)) + "\n";
  header(out, "ferrolt_relay_certificate_reloads_total", "counter",
         "Certificate reloads on SIGHUP, by outcome.");
  out += "ferrolt_relay_certificate_reloads_total{outcome=\"accepted\"} " +
         std::to_string(load(reloads_ok_)) + "\n";
  out += "ferrolt_relay_certificate_reloads_total{outcome=\"refused\"} " +
         std::to_string(load(reloads_refused_)) + "\n";
  header(out, "ferrolt_relay_purged_total", "counter", "Records purged for age, by kind.");
  for (std::size_t i = 0; i < purged_.size(); ++i) {
    out += "ferrolt_relay_purged_total{what=\"" + escape_label_value(kPurgedNames[i]) + "\"} " +
           std::to_string(load(purged_[i])) + "\n";
  }
  header(out, "ferrolt_relay_pieces_waiting", "gauge", "Pieces stored and not yet acknowledged.");
  // Without a value the sample is left out, since a 0 would claim that nothing is waiting.
  if (pieces) out += "ferrolt_relay_pieces_waiting " + std::to_string(*pieces) + "\n";
  header(out, "ferrolt_relay_waiting_bytes", "gauge",
         "Bytes of the pieces stored and not yet acknowledged.");
  if (bytes) out += "ferrolt_relay_waiting_bytes " + std::to_string(*bytes) + "\n";
  return out;
}

}  // namespace ferrolt::relay

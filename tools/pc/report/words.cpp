/*
 * Turns gameplay records, amounts and JSON values into display text. describe_gameplay picks a
 * branch by the record's id, adds the attributes it knows to the details in a fixed order, then
 * hands append_unknown the set of keys that are dealt with, and the others follow as they are. A
 * key shown by a branch must also stand in that set, or it appears twice. The game id passed along
 * decides the currency sign, and any id but "ats" gives euros.
 */
#include "report/words.h"

#include <cmath>
#include <cstdio>
#include <map>
#include <set>

namespace ferrolt::report {

namespace {

// The pattern must take exactly one double. Text beyond 63 characters is cut off, not written past
// the buffer.
std::string printed(const char* pattern, double value) {
  char buffer[64];
  std::snprintf(buffer, sizeof buffer, pattern, value);
  return buffer;
}

std::optional<double> number_in(const nlohmann::ordered_json& object, const char* key) {
  const auto found = object.find(key);
  if (found == object.end() || !found->is_number()) return std::nullopt;
  const double value = found->get<double>();
  return std::isfinite(value) ? std::optional<double>(value) : std::nullopt;
}

// A missing key and a value of another type both give an empty string, which the callers treat as
// not reported.
std::string text_in(const nlohmann::ordered_json& object, const char* key) {
  const auto found = object.find(key);
  return found != object.end() && found->is_string() ? found->get<std::string>() : std::string();
}

// Only a JSON true counts; a number such as 1 does not.
bool flag_in(const nlohmann::ordered_json& object, const char* key) {
  const auto found = object.find(key);
  return found != object.end() && found->is_boolean() && found->get<bool>();
}

// Digits of a whole number with a comma between each group of three.
std::string grouped(double whole) {
  // The sign is dropped here, so a caller that needs one puts it in front, as money_text does.
  std::string digits = printed("%.0f", std::fabs(whole));
  // Works from the right so that a new comma does not shift the places still to come: 1234567
  // becomes 1234,567 and then 1,234,567. Stopping at 3 keeps 123456 from getting a leading comma.
  for (size_t at = digits.size(); at > 3; at -= 3) digits.insert(at - 3, ",");
  return digits;
}

// The fine's offence as the title says it; an offence not listed here is
// named in its own words with the underscores as spaces.
std::string fine_title(const std::string& offence) {
  static const std::map<std::string, std::string> titles = {
      {"speeding_camera", "Speed camera fine"},
      {"speeding", "Speeding fine"},
      {"crash", "Fine for a crash"},
      {"red_signal", "Fine for running a red light"},
      {"wrong_way", "Fine for driving the wrong way"},
      {"no_lights", "Fine for driving without lights"},
      {"avoid_sleeping", "Fine for driving without rest"},
      {"avoid_weighing", "Fine for skipping the weigh station"},
      {"avoid_inspection", "Fine for skipping an inspection"},
      {"illegal_trailer", "Fine for an illegal trailer"},
      {"illegal_border_crossing", "Fine for an illegal border crossing"},
      {"hard_shoulder_violation", "Fine for driving on the hard shoulder"},
      {"damaged_vehicle_usage", "Fine for driving a damaged vehicle"},
      {"generic", "Fine"},
  };
  if (offence.empty()) return "Fine";
  if (const auto found = titles.find(offence); found != titles.end()) return found->second;
  std::string words = offence;
  for (char& c : words) {
    // An unlisted "bad_parking" comes out as "Fine for bad parking".
    if (c == '_') c = ' ';
  }
  return "Fine for " + words;
}

// Adds "key: value" for every attribute not in `known`, as the page did
// before it knew any of them.
void append_unknown(std::string& details, const nlohmann::ordered_json& attributes,
                    const std::set<std::string>& known) {
  // ordered_json keeps the order of insertion, so the attributes appear in the order the record
  // holds them.
  for (auto it = attributes.begin(); it != attributes.end(); ++it) {
    if (known.count(it.key()) != 0) continue;
    if (!details.empty()) details += ", ";
    details += it.key() + ": " + value_text(it.value());
  }
}

void append(std::string& details, const std::string& part) {
  // Skipping empty parts lets callers pass on the result of a missing amount without a test and
  // without a stray comma.
  if (part.empty()) return;
  if (!details.empty()) details += ", ";
  details += part;
}

}  // namespace

std::string game_id_of(const Drive& drive) {
  // A recognised id in the drive wins; the source is asked only when that id is something else.
  if (drive.game_id == "eut2" || drive.game_id == "ats") return drive.game_id;
  if (drive.source == "proton-ats") return "ats";
  if (drive.source == "proton-eut2") return "eut2";
  return "";
}

const char* currency_of(const std::string& game_id) {
  return game_id == "ats" ? "USD" : "EUR";
}

std::string money_text(double amount, const std::string& game_id) {
  // Rounded before the sign is chosen, so -0.4 gives "€0" and not "-€0", while -0.5 rounds away
  // from zero to "-€1".
  const double whole = std::round(amount);
  std::string out = whole < 0 ? "-" : "";
  out += game_id == "ats" ? "$" : "€";
  return out + grouped(whole);
}

std::string value_text(const nlohmann::ordered_json& value) {
  if (value.is_string()) return value.get<std::string>();
  if (value.is_boolean()) return value.get<bool>() ? "yes" : "no";
  // Unsigned first: a count above the signed range must not wrap.
  if (value.is_number_unsigned()) return std::to_string(value.get<uint64_t>());
  if (value.is_number_integer()) return std::to_string(value.get<int64_t>());
  // Six significant digits: 0.25 stays "0.25", but 1234567.0 becomes "1.23457e+06".
  if (value.is_number_float()) return printed("%.6g", value.get<double>());
  if (value.is_null()) return "–";
  // Arrays and objects have no text, so append_unknown shows just their key.
  return "";
}

EventText describe_gameplay(const nlohmann::ordered_json& record, const std::string& game_id) {
  // Stands in for missing attributes so that every branch can read them without a test. It is
  // static because the reference below may be bound to it.
  static const nlohmann::ordered_json kNone = nlohmann::ordered_json::object();
  const auto found = record.find("attributes");
  const nlohmann::ordered_json& attributes =
      found != record.end() && found->is_object() ? *found : kNone;
  const std::string id = text_in(record, "id");
  // Gives an empty string when the amount is missing or not a number, which append then leaves
  // out.
  const auto money = [&](const char* key) {
    const auto amount = number_in(attributes, key);
    return amount ? money_text(*amount, game_id) : std::string();
  };
  EventText text;
  std::string& details = text.details;

  if (id == "job.delivered") {
    text.title = "Delivered";
    text.marker = "mk-delivery";
    append(details, money("revenue"));
    if (const auto xp = number_in(attributes, "earned.xp")) append(details, grouped(*xp) + " XP");
    // The damage is a fraction: 0.003 shows as "0.3 %".
    if (const auto damage = number_in(attributes, "cargo.damage"))
      append(details, "cargo damage " + printed("%.1f", *damage * 100.0) + " %");
    if (const auto km = number_in(attributes, "distance.km"))
      append(details, printed("%.0f", *km) + " km");
    // The flags are mentioned only when true; a false one stays hidden because its key is in the
    // known set below.
    if (flag_in(attributes, "auto.park.used")) append(details, "parked automatically");
    if (flag_in(attributes, "auto.load.used")) append(details, "loaded automatically");
    append_unknown(details, attributes,
                   {"revenue", "earned.xp", "cargo.damage", "distance.km", "auto.park.used",
                    "auto.load.used"});
    return text;
  }
  if (id == "player.fined") {
    text.title = fine_title(text_in(attributes, "fine.offence"));
    text.marker = "mk-fine";
    append(details, money("fine.amount"));
    append_unknown(details, attributes, {"fine.offence", "fine.amount"});
    return text;
  }
  if (id == "job.cancelled") {
    text.title = "Job cancelled";
    // Tested first, since a missing amount would otherwise leave the bare word "penalty".
    if (const std::string penalty = money("cancel.penalty"); !penalty.empty())
      append(details, "penalty " + penalty);
    append_unknown(details, attributes, {"cancel.penalty"});
    return text;
  }
  if (id == "player.tollgate.paid") {
    text.title = "Toll";
    append(details, money("pay.amount"));
    append_unknown(details, attributes, {"pay.amount"});
    return text;
  }
  if (id == "player.use.ferry" || id == "player.use.train") {
    text.title = id == "player.use.ferry" ? "Ferry" : "Train";
    const std::string from = text_in(attributes, "source.name");
    const std::string to = text_in(attributes, "target.name");
    if (!from.empty() && !to.empty()) {
      append(details, from + " to " + to);
    } else if (!to.empty()) {
      append(details, "to " + to);
    }
    append(details, money("pay.amount"));
    // The names say where; the ids are the same places for the game.
    std::set<std::string> known = {"pay.amount", "source.id", "target.id"};
    // When neither name is usable text, both keys stay out of the set, so whatever they hold is
    // still listed as "key: value".
    if (!from.empty() || !to.empty()) known.insert({"source.name", "target.name"});
    append_unknown(details, attributes, known);
    return text;
  }
  // An id without a branch of its own becomes the title, and the empty set lists every attribute.
  // The marker stays null, as it does for all but deliveries and fines.
  text.title = id.empty() ? "Gameplay event" : id;
  append_unknown(details, attributes, {});
  return text;
}

}  // namespace ferrolt::report

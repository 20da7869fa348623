// Events in the player's words: what the game reported, as a sentence with
// the money in the game's own currency ("Speed camera fine: €300",
// "Delivered: €18,340, 620 XP, cargo damage 0.3 %"). Attributes that are
// not known here are still shown, as "key: value".
#pragma once

#include <nlohmann/json.hpp>
#include <string>

#include "report/event_log.h"

namespace ferrolt::report {

// What a record means: a title, its details, and the map marker's class.
struct EventText {
  std::string title;
  std::string details;
  const char* marker = nullptr;  // marker class on the map, if any

  // "title: details", or the title alone.
  std::string sentence() const { return details.empty() ? title : title + ": " + details; }
};

// The drive's game: "eut2", "ats", or "" when neither the load nor the
// folder it came from tells.
std::string game_id_of(const Drive& drive);

// "EUR" for Euro Truck Simulator 2 ("eut2"), "USD" for American Truck
// Simulator ("ats"); Euro when the game is not known.
const char* currency_of(const std::string& game_id);

// A whole amount with its sign and thousands separators: "€18,340", "$1,200", "-€5".
std::string money_text(double amount, const std::string& game_id);

// A "gameplay" record ("id" and "attributes") in words.
EventText describe_gameplay(const nlohmann::ordered_json& record, const std::string& game_id);

// A JSON value as the page shows it: strings unquoted, booleans as yes/no.
std::string value_text(const nlohmann::ordered_json& value);

}  // namespace ferrolt::report

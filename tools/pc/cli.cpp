/*
 * Runs the PC tool's command line: one command per run, one result line on standard output, and an
 * exit status. run_command_line() splits the words into an Invocation, checks the number of
 * arguments and the options a command needs, then calls its function, which relies on those
 * checks. The commands share state through the data folder: key and link load or make the key
 * there, link saves the link that photos reads, and unlink removes it. A CommandResult carries
 * either the JSON to print or the failure sentence.
 */
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "common/sys.h"
#include "crypto/crypto.h"
#include "pc/files.h"
#include "pc/link.h"
#include "pc/pc.h"
#include "pc/relay_client.h"
#include "pc/store.h"
#include "report/report.h"

namespace ferrolt::pc {

// Names are looked up with their dashes, as in option("--out"). An option that was not given
// yields nothing, which differs from one given as "".
std::optional<std::string> Invocation::option(const std::string& name) const {
  const auto found = options.find(name);
  if (found == options.end()) return std::nullopt;
  return found->second;
}

namespace {

// Splits the words into the command, its arguments and its options.
std::optional<Invocation> parse_words(const std::vector<std::string>& words) {
  // "link CODE --relay URL" becomes the command "link", the argument "CODE" and the option
  // "--relay" with the value "URL". The word after an option is its value even if it starts with
  // dashes, and an option at the end without a value fails the whole parse. A repeated option
  // keeps its last value. Unknown options are stored, not refused.
  Invocation invocation;
  if (words.empty()) return std::nullopt;
  invocation.command = words[0];
  for (size_t i = 1; i < words.size(); ++i) {
    // The size check leaves a bare "--" as an ordinary argument.
    if (words[i].size() > 2 && words[i].compare(0, 2, "--") == 0) {
      if (i + 1 >= words.size()) return std::nullopt;
      invocation.options[words[i]] = words[i + 1];
      ++i;
    } else {
      invocation.arguments.push_back(words[i]);
    }
  }
  return invocation;
}

}  // namespace

// Adds what the commands with a data folder need: data is not empty on success, while relay and ca
// may be absent and are checked per command.
std::optional<Invocation> parse_arguments(const std::vector<std::string>& words) {
  auto invocation = parse_words(words);
  if (!invocation) return std::nullopt;
  auto data = invocation->option("--data");
  // Windows has a default data folder; elsewhere --data is required.
  if (!data) data = default_data_folder();
  if (!data || data->empty()) return std::nullopt;
  invocation->data = *data;
  invocation->relay = invocation->option("--relay");
  invocation->ca = invocation->option("--ca");
  return invocation;
}

namespace {

// kUsage means the words did not fit the command; kFailure covers a command that ran and failed,
// an unknown command, and output that could not be written.
enum ExitStatus : int { kSuccess = 0, kFailure = 1, kUsage = 2 };

// The relay option must be present, since an empty optional is dereferenced otherwise. Commands
// that come here have needs_relay set in kCommands.
Result<std::unique_ptr<RelayClient>> open_relay(const Invocation& invocation) {
  return RelayClient::open(*invocation.relay, invocation.ca);
}

}  // namespace

CommandResult key_command(const Invocation& invocation) {
  // The folder comes first because the key is kept in it.
  if (Status ready = prepare_data_folder(invocation.data); !ready) return ready.failure();
  auto key = load_or_make_key(invocation.data);
  if (!key) return key.failure();
  return nlohmann::json{{"pc_key", key->public_text}};
}

// The code is parsed before anything is touched, so a mistyped one leaves no folder, no key and no
// network call behind.
CommandResult link_command(const Invocation& invocation) {
  auto code = parse_link_code(invocation.arguments[0]);
  if (!code) return code.failure();
  if (Status ready = prepare_data_folder(invocation.data); !ready) return ready.failure();
  auto key = load_or_make_key(invocation.data);
  if (!key) return key.failure();
  auto relay = open_relay(invocation);
  if (!relay) return relay.failure();

  // The code's secret does not go into the body. It keys the MAC over the lookup and this PC's
  // public key, so someone who knows the secret can tell whether the key was swapped on the way.
  const std::string body = nlohmann::json{
      {"key_mac", crypto::pairing_mac(code->secret, code->lookup, key->public_text)},
      {"lookup", code->lookup},
      {"pc_key",
       key->public_text}}.dump();
  // Not repeated: the relay answers 409 for a code already answered, so a second try after a lost
  // answer could be refused because of the first.
  auto answer = (*relay)->post_json("/v1/pc/link", std::nullopt, body, Repeatable::no);
  if (!answer) return answer.failure();
  if (answer->status == 404) {
    return fail("No Deck is waiting for this code: check it, or start the link again on the Deck.");
  }
  if (answer->status == 409) {
    return fail("Another PC already answered this code. Start the link again on the Deck.");
  }
  if (answer->status != 201) return fail(relay_error_message(*answer));

  const auto reply = nlohmann::json::parse(answer->body, nullptr, false);
  // Checks types before reading, since get() throws on a wrong one. The JSON library stores
  // non-negative integers as unsigned, so a device_id of 9223372036854775808, one above INT64_MAX,
  // is caught here instead of turning negative in get<int64_t>().
  const bool usable = reply.is_object() && reply.contains("device_id") &&
                      reply["device_id"].is_number_integer() &&
                      !(reply["device_id"].is_number_unsigned() &&
                        reply["device_id"].get<uint64_t>() > static_cast<uint64_t>(INT64_MAX)) &&
                      reply.contains("pc_token") && reply["pc_token"].is_string() &&
                      is_token_text(reply["pc_token"].get<std::string>());
  if (!usable)
    return fail("The relay's answer to the link was not understood. Nothing was linked.");
  const Link link{reply["device_id"].get<int64_t>(), reply["pc_token"].get<std::string>()};
  // Saved only after the whole answer was checked, so a broken answer does not overwrite an
  // earlier link.
  if (Status saved = save_link(invocation.data, link); !saved) return saved.failure();
  return nlohmann::json{{"device_id", link.device_id}};
}

CommandResult photos_command(const Invocation& invocation) {
  const std::string& choice = invocation.arguments[0];
  if (choice != "on" && choice != "off") return fail("photos takes on or off.");
  // Two levels: a failed result means the link could not be loaded, an empty optional means there
  // is none. Both have to be checked before pc_token is used.
  auto link = load_link(invocation.data);
  if (!link) return link.failure();
  if (!*link) return fail("This PC is not linked: run link CODE first.");
  auto relay = open_relay(invocation);
  if (!relay) return relay.failure();
  const bool wanted = choice == "on";
  auto answer = (*relay)->put_json("/v1/pc/photos", (*link)->pc_token,
                                   nlohmann::json{{"photos", wanted}}.dump());
  if (!answer) return answer.failure();
  if (answer->status == 401) return fail("The relay no longer knows this PC: link again.");
  if (answer->status != 200) return fail(relay_error_message(*answer));
  const auto reply = nlohmann::json::parse(answer->body, nullptr, false);
  // The answer must repeat the wanted value as a JSON boolean; "on" or the opposite value counts
  // as not understood.
  if (!reply.is_object() || !reply.contains("photos") || reply["photos"] != wanted) {
    return fail("The relay's answer to the photo switch was not understood.");
  }
  return nlohmann::json{{"photos", wanted}};
}

// Works on the data folder alone and opens no relay connection, so it also works offline.
CommandResult unlink_command(const Invocation& invocation) {
  auto link = load_link(invocation.data);
  // A damaged link file is forgotten as well: that is what unlinking is for.
  const bool was_linked = !link || *link;
  if (Status removed = forget_link(invocation.data); !removed) return removed.failure();
  return nlohmann::json{{"unlinked", was_linked}};
}

CommandResult report_page_command(const Invocation& invocation) {
  return report::report_command(invocation.arguments[0], invocation.option("--out"));
}

namespace {

// One row of the command table. The argument count is exact, and run may use arguments[0] and the
// relay option without checking, because run_command_line() has compared both with this row.
struct Command {
  const char* name;
  size_t arguments;
  bool needs_relay;
  CommandResult (*run)(const Invocation&);
};

// Matched exactly and case-sensitively.
constexpr Command kCommands[] = {
    {"key", 0, false, key_command},       {"link", 1, true, link_command},
    {"photos", 1, true, photos_command},  {"receive", 1, true, receive_command},
    {"status", 0, false, status_command}, {"unlink", 0, false, unlink_command},
};

int print(const CommandResult& result, int status) {
  // A result nobody could read counts as a failure: if the write fails, the status is 1 even where
  // the command succeeded.
  if (write_all(STDOUT_FILENO, result_line(result)) != 0) return kFailure;
  return status;
}

}  // namespace

// The first word must be the command, not the program's name. report and setup are handled ahead
// of the table because their rules for options and the data folder differ.
int run_command_line(const std::vector<std::string>& words) {
  // The trip page reads a received folder only: no data folder, no relay.
  if (!words.empty() && words[0] == "report") {
    // parse_words() and not parse_arguments(), which would refuse the command where no data folder
    // is given or known.
    const auto invocation = parse_words(words);
    if (!invocation || invocation->arguments.size() != 1) return print(fail(kUsageText), kUsage);
    const CommandResult result = report_page_command(*invocation);
    return print(result, result.ok() ? kSuccess : kFailure);
  }
  if (!words.empty() && words[0] == "setup") {
    // "--remove" is a switch: it takes no value.
    std::vector<std::string> rest;
    bool remove = false;
    // The switch is taken out before parsing, since parse_words() would treat the next word as its
    // value: in "setup --remove --ca FILE", "--ca" would be swallowed and FILE left as an
    // argument.
    for (const std::string& word : words) {
      if (word == "--remove") {
        remove = true;
      } else {
        rest.push_back(word);
      }
    }
    // When removing, no data folder is asked for, and the data, relay and ca fields stay unfilled;
    // the raw options are still there.
    const auto invocation = remove ? parse_words(rest) : parse_arguments(rest);
    // Removing takes no argument; setting up takes exactly one and needs --relay.
    if (!invocation || invocation->arguments.size() != (remove ? 0u : 1u) ||
        (!remove && !invocation->relay)) {
      return print(fail(kUsageText), kUsage);
    }
    const CommandResult result = setup_command(*invocation, remove);
    return print(result, result.ok() ? kSuccess : kFailure);
  }
  const auto invocation = parse_arguments(words);
  if (!invocation) return print(fail(kUsageText), kUsage);
  for (const Command& command : kCommands) {
    if (invocation->command != command.name) continue;
    if (invocation->arguments.size() != command.arguments ||
        (command.needs_relay && !invocation->relay)) {
      return print(fail(kUsageText), kUsage);
    }
    const CommandResult result = command.run(*invocation);
    return print(result, result.ok() ? kSuccess : kFailure);
  }
  // Reached after parse_arguments(), so without a data folder the usage text comes first. The word
  // may hold bytes that are not valid UTF-8, hence utf8_lossy().
  return print(fail("unknown command " + utf8_lossy(invocation->command)), kFailure);
}

}  // namespace ferrolt::pc

/*
 * Sets up the scheduled receive and tells afterwards how it went. setup_command turns what the
 * user typed into absolute paths, checks the certificate file and the relay, and only then calls
 * install_schedule. record_last_receive leaves one JSON record in the data folder, and
 * status_command reads it back, adding the link and what waits at the relay. The output folder
 * stored in that record is how the status finds the trip page.
 */
#include "pc/setup.h"

#include <filesystem>

#include "common/sys.h"
#include "pc/files.h"
#include "pc/pc.h"
#include "pc/relay_client.h"
#include "pc/store.h"
#include "report/report.h"

namespace ferrolt::pc {

namespace {

using Json = nlohmann::json;

}  // namespace

// Works on the text of the path, so the target need not exist yet: "trips" given in /home/deck
// becomes /home/deck/trips.
Result<std::string> absolute_path(const std::string& path) {
  std::error_code error;
#ifdef _WIN32
  // A narrow path would be read in the ANSI code page.
  const std::filesystem::path absolute =
      std::filesystem::absolute(std::filesystem::path(wide_from_utf8(path)), error);
  if (error) return fail("Cannot tell the full path of " + path + ": " + error.message());
  return utf8_from_wide(absolute.wstring());
#else
  const std::filesystem::path absolute = std::filesystem::absolute(path, error);
  if (error) return fail("Cannot tell the full path of " + path + ": " + error.message());
  return absolute.string();
#endif
}

namespace {

std::string page_of(const std::string& outdir) {
  return join_path(outdir, report::kDefaultPageName);
}

// The type is checked before get, which would throw on a number or a null. A missing member and
// one of another type both give nothing.
std::optional<std::string> text_member(const Json& object, const char* name) {
  const auto found = object.find(name);
  if (found == object.end() || !found->is_string()) return std::nullopt;
  return found->get<std::string>();
}

}  // namespace

// Success and failure write the same file, so a failed receive also replaces the record of an
// earlier good one.
Status record_last_receive(const std::string& data, const std::string& outdir,
                           const Result<Json>& outcome) {
  Json record{{"at_ms", now_ms()}, {"ok", outcome.ok()}};
  // A folder whose full path cannot be told is left out rather than losing the record;
  // status_command then names no page.
  if (auto out = absolute_path(outdir)) record["out"] = *out;
  if (outcome.ok()) {
    const Json& line = outcome.value();
    // Copied only when present, so a reader has to treat each of these as optional.
    for (const char* member : {"applied", "bytes", "game_logs", "photos", "waiting"}) {
      if (line.contains(member)) record[member] = line[member];
    }
    // Only the number is kept: an array of three refused entries is recorded as 3, a line without
    // the member as 0.
    record["refused"] = line.contains("refused") ? line["refused"].size() : 0;
  } else {
    record["error"] = outcome.error();
  }
  return replace_file(data, kLastReceiveFile, record.dump() + "\n");
}

// Removing returns before any argument is read. Installing needs arguments[0] and the relay to be
// set, since both are used here without a test.
CommandResult setup_command(const Invocation& invocation, bool remove) {
  if (remove) return remove_schedule();
  auto outdir = absolute_path(invocation.arguments[0]);
  if (!outdir) return outdir.failure();
  auto data = absolute_path(invocation.data);
  if (!data) return data.failure();
  std::optional<std::string> ca;
  if (invocation.ca) {
    auto absolute = absolute_path(*invocation.ca);
    if (!absolute) return absolute.failure();
    // Checked while the user is there to read the message; otherwise a mistyped path would first
    // show up in a scheduled run.
    auto facts = regular_file_facts(*absolute);
    if (!facts || !*facts) return fail("The file " + *absolute + " does not exist.");
    ca = *absolute;
  }
  // The same check as every receive makes, before anything is written.
  if (auto relay = RelayClient::open(*invocation.relay, ca); !relay) return relay.failure();
  auto program = own_program_path();
  if (!program) return program.failure();

  auto line = install_schedule(ScheduledReceive{*program, *outdir, *data, *invocation.relay, ca});
  if (!line) return line.failure();
  (*line)["page"] = page_of(*outdir);
  return line;
}

// Gathers the local facts first and asks the relay last, so that trouble with its answers cannot
// hide the link, the last receive or the page.
CommandResult status_command(const Invocation& invocation) {
  auto link = load_link(invocation.data);
  if (!link) return link.failure();
  Json line{{"linked", link->has_value()}};
  if (*link) line["device_id"] = (*link)->device_id;

  auto last = read_regular_file(join_path(invocation.data, kLastReceiveFile));
  // Parsing without exceptions turns broken text into a value that is not an object. The next step
  // makes that null, so a damaged record is printed like a missing one.
  Json record = last && *last ? Json::parse(**last, nullptr, false) : Json();
  if (!record.is_object()) record = Json();
  line["last_receive"] = record;
  line["page"] = nullptr;
  if (record.is_object()) {
    if (const auto out = text_member(record, "out")) {
      const std::string page = page_of(*out);
      if (auto facts = regular_file_facts(page); facts && *facts) line["page"] = page;
    }
  }

  // Without a link there is no token to ask the relay with.
  if (!*link) return line;
  if (!invocation.relay) {
    line["relay_error"] = "No relay was named: pass --relay URL to see what waits there.";
    return line;
  }
  // What waits at the relay; a relay that cannot be reached is reported in
  // the line, and the rest still stands.
  const auto unreachable = [&](const std::string& why) {
    // Still a success for the caller: line goes back with the members set so far and the reason
    // added.
    line["relay_error"] = why;
    return line;
  };
  auto relay = RelayClient::open(*invocation.relay, invocation.ca);
  if (!relay) return relay.failure();
  const std::string& token = (*link)->pc_token;
  auto status = (*relay)->get("/v1/pc/status", token);
  if (!status) return unreachable(status.error());
  if (status->status == 401) return unreachable("The relay no longer knows this PC: link again.");
  if (status->status != 200) return unreachable(relay_error_message(*status));
  auto listed = (*relay)->get("/v1/pc/pieces", token);
  if (!listed) return unreachable(listed.error());
  if (listed->status == 401) return unreachable("The relay no longer knows this PC: link again.");
  if (listed->status != 200) return unreachable(relay_error_message(*listed));

  const Json settings = Json::parse(status->body, nullptr, false);
  const Json list = Json::parse(listed->body, nullptr, false);
  if (!settings.is_object() || !list.is_object() || !list.contains("pieces") ||
      !list["pieces"].is_array()) {
    return unreachable("The relay's answer was not understood.");
  }
  // An entry without a usable size still counts as a piece: sizes 100, 200 and "x" give 3 pieces
  // and 300 bytes.
  uint64_t pieces = 0, bytes = 0;
  for (const Json& entry : list["pieces"]) {
    ++pieces;
    const auto size = entry.is_object() ? entry.find("size") : entry.end();
    if (entry.is_object() && size != entry.end() && size->is_number_unsigned()) {
      bytes += size->get<uint64_t>();
    }
  }
  // The relay's own count of waiting bytes when it gives one.
  if (const auto counted = settings.find("waiting_bytes");
      counted != settings.end() && counted->is_number_unsigned()) {
    // Only the bytes are replaced. The pieces stay counted from the list, which is a second
    // answer, so the two figures can differ when something arrives in between.
    bytes = counted->get<uint64_t>();
  }
  Json waiting{{"bytes", bytes}, {"pieces", pieces}};
  if (settings.contains("photos") && settings["photos"].is_boolean()) {
    waiting["photos"] = settings["photos"];
  }
  line["relay"] = waiting;
  return line;
}

}  // namespace ferrolt::pc

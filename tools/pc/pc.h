// ferrolt-pc, the PC side of Ferrolt: it keeps the PC's key pair, links the
// PC to a Deck through the relay, switches photos and receives the Deck's
// pieces into a folder. Every run prints one compact JSON line with "ok" and
// exits 0 (success), 1 (failure) or 2 (usage).
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "common/command.h"

namespace ferrolt::pc {

inline constexpr const char* kUsageText =
    "usage: ferrolt-pc <command> --data DIR --relay URL [--ca FILE]; commands: key, link CODE, "
    "photos on|off, receive OUTDIR, unlink, setup OUTDIR, status (--relay optional); ferrolt-pc "
    "report "
    "OUTDIR [--out FILE]; ferrolt-pc setup --remove; ferrolt-pc app [--data DIR] [--out DIR] "
    "[--relay URL] [--ca FILE] [--no-browser]";

struct Invocation {
  std::string command;
  std::vector<std::string> arguments;          // the words that are not options
  std::map<std::string, std::string> options;  // "--name" -> value
  std::string data;
  std::optional<std::string> relay;
  std::optional<std::string> ca;

  std::optional<std::string> option(const std::string& name) const;
};

// Every "--name" takes the next word as its value; nullopt without --data.
std::optional<Invocation> parse_arguments(const std::vector<std::string>& words);

// The commands. Each returns the members of its line (without "ok").
CommandResult key_command(const Invocation& invocation);
CommandResult link_command(const Invocation& invocation);
CommandResult photos_command(const Invocation& invocation);
// `unlink`: forgets the link to the Deck; the key and the drives stay.
CommandResult unlink_command(const Invocation& invocation);
CommandResult receive_command(const Invocation& invocation);
// `setup OUTDIR`: a receive every 5 minutes, then the trip page; with
// `remove`, that schedule taken away again.
CommandResult setup_command(const Invocation& invocation, bool remove);
// `status`: the link, the last receive, what waits at the relay, the page.
CommandResult status_command(const Invocation& invocation);
// `report OUTDIR [--out FILE]`: the trip page of the received event logs.
CommandResult report_page_command(const Invocation& invocation);

// The whole run: words after the program name, then the exit status.
int run_command_line(const std::vector<std::string>& words);

}  // namespace ferrolt::pc

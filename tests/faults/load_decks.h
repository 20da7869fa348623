// Decks for the load tests: each with its own home (event logs, a Proton
// prefix's log, a game log and a screenshot by turns), data folder and PC,
// linked by the real flow (the Deck's code typed into its PC), and what its
// PC must have received at the end.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "support.h"

namespace ferrolt::test {

// The number in the environment variable, clamped, or `fallback`.
long env_number(const char* name, long fallback, long least, long most);

double seconds_since(std::chrono::steady_clock::time_point start);

// Runs work(i) for every i below `count` on at most `parallel` threads; an
// exception from one is a test failure naming the Deck.
void for_each_index(int count, int parallel, const std::function<void(int)>& work);

// A Deck with its own home, data folder and PC.
struct Deck {
  std::string home, data, plugin_files, pc_data, received;
  // What the PC's output folder must hold at the end, by relative path.
  std::map<std::string, std::string> expected;
  int pieces = 0;
  std::string token;               // the device token, once linked
  std::vector<std::string> syncs;  // what each sync printed, for a failure's message
};

// A few event logs (one above 512 KiB, so that it takes two pieces), a Proton
// prefix's log folder on every third Deck, a game log on every second, a
// small screenshot on every fourth; seeded by `seed` and `index`.
Deck make_deck(const std::string& root, int index, uint64_t seed);

// Another day's event log in the Deck's native log folder, `bytes` long or a
// little more, seeded by `seed`; counted in what its PC must receive.
void add_event_log(Deck& deck, const std::string& file, size_t bytes, uint64_t seed);

// How the received files differ from the expected ones, "" when they do not;
// short, as the files are large.
std::string differences(const std::map<std::string, std::string>& received,
                        const std::map<std::string, std::string>& expected);

// ferrolt-deck-testnet COMMAND for the Deck, against the service at `url`.
RunResult run_deck(const Deck& deck, const std::string& command, const std::string& url);
// ferrolt-pc ARGS with the Deck's PC data folder, against the relay at `url`.
RunResult run_pc(const Deck& deck, std::vector<std::string> args, const std::string& url);

// The real link: the Deck's code typed into its PC, then the Deck polls.
// Fails the test (and sets nothing) when a step fails.
void link_deck(Deck& deck, const std::string& url);

// The Deck's story for a failure's message: link, state and every sync's line.
std::string deck_story(const Deck& deck, int index);

}  // namespace ferrolt::test

// Names in pieces that would reach outside the output folder on Windows or
// Linux (drive letters, "..", separators, streams, device names, trailing
// dots and spaces), put at the relay for the Linux ferrolt-pc: each is
// refused with the member it came in, stays at the relay, and nothing
// appears outside the output and data folders.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <set>

#include "hostile_names.h"
#include "pc_fixture.h"

namespace ferrolt::test {
namespace {

namespace fs = std::filesystem;

std::set<std::string> paths_under(const std::string& folder) {
  std::set<std::string> paths;
  for (const auto& entry : fs::recursive_directory_iterator(folder)) {
    paths.insert(entry.path().string());
  }
  return paths;
}

TEST(ReceiveHostileNames, EachIsRefusedAndNothingIsWrittenOutside) {
  PcFixture pc;
  const DeckLink deck = pc.link();
  std::map<int64_t, HostileCase> by_seq;
  int64_t seq = 1;
  for (const HostileCase& hostile : hostile_cases()) {
    ASSERT_EQ(
        pc.put(deck, seq, seal_text(deck.pc_key, deck.device_id, seq, hostile.content.dump())), 201)
        << hostile.label;
    by_seq.emplace(seq++, hostile);
  }
  const std::set<std::string> before = paths_under(pc.dir.path());

  const nlohmann::json line = pc.receive();
  EXPECT_EQ(line["applied"], 0) << line;
  ASSERT_EQ(line["refused"].size(), by_seq.size()) << line;
  for (const nlohmann::json& entry : line["refused"]) {
    const HostileCase& hostile = by_seq.at(entry["seq"].get<int64_t>());
    EXPECT_EQ(entry["reason"],
              std::string("the piece has a missing or bad \"") + hostile.member + "\"")
        << hostile.label;
  }
  EXPECT_EQ(pc.waiting_seqs().size(), by_seq.size()) << "refused pieces stay at the relay";
  for (const std::string& path : paths_under(pc.dir.path())) {
    if (before.count(path) || path.rfind(pc.out, 0) == 0 || path.rfind(pc.data, 0) == 0) continue;
    ADD_FAILURE() << "written outside the output folder: " << path;
  }
  // Nothing inside either but the folders receive makes for itself.
  for (const auto& [name, bytes] : files_under(pc.out)) ADD_FAILURE() << "received " << name;
}

}  // namespace
}  // namespace ferrolt::test

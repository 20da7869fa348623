// ferrolt-pc status through the built binary: what it knows from the data
// folder (the link, the last receive and the page) and what waits at the
// relay, with the relay reachable and not.
#include <gtest/gtest.h>

#include "pc_fixture.h"

namespace ferrolt::test {
namespace {

// Each test builds its state by running the program itself: link, put pieces at the relay,
// receive, and then ask for status and parse the JSON line it prints. The fixture's data folder
// carries the link and the record of the last receive from one run to the next, so the order of
// the steps in a test decides what status may show. Relay trouble has to appear inside the line
// while the exit status stays 0.
const std::string kFile = "FerroltETS2-20260101.jsonl";

struct StatusTest : testing::Test, PcFixture {
  nlohmann::json status(std::vector<std::string> args = {}) {
    // The subcommand goes in front, so callers pass only the options that follow it.
    args.insert(args.begin(), "status");
    const RunResult result = pc(args);
    // EXPECT, not ASSERT: gtest's fatal assertions return without a value and don't compile in a
    // function that returns JSON.
    EXPECT_EQ(result.status, 0) << result.out << result.err;
    return nlohmann::json::parse(result.out);
  }
  // Without the fixture's --relay.
  RunResult status_alone(const std::vector<std::string>& extra = {}) {
    std::vector<std::string> args = {"status", "--data", data};
    args.insert(args.end(), extra.begin(), extra.end());
    return run(FERROLT_PC_BINARY, args);
  }
};

TEST_F(StatusTest, ShowsWhatWaitsTheLastReceiveAndThePage) {
  const RunResult unlinked = status_alone();
  ASSERT_EQ(unlinked.status, 0) << unlinked.out;
  // The whole object is compared, so a stray member such as relay or relay_error fails here too.
  EXPECT_EQ(nlohmann::json::parse(unlinked.out),
            (nlohmann::json{
                {"last_receive", nullptr}, {"linked", false}, {"ok", true}, {"page", nullptr}}));

  const DeckLink deck = link();
  // Built here rather than inside put, because the relay's byte count is checked against the
  // sealed sizes below.
  const auto first =
      piece::build_piece(deck.pc_key, deck.device_id, 0, log_piece("native", kFile, 0, "a\n"))
          .value();
  // Starts at offset 2, right after the two bytes of "a\n", so both pieces continue one log.
  const auto second =
      piece::build_piece(deck.pc_key, deck.device_id, 1, log_piece("native", kFile, 2, "b\n"))
          .value();
  ASSERT_EQ(put(deck, 0, first), 201);
  ASSERT_EQ(put(deck, 1, second), 201);
  auto line = status();
  EXPECT_EQ(line["linked"], true);
  EXPECT_EQ(line["device_id"], deck.device_id);
  EXPECT_EQ(
      line["relay"],
      (nlohmann::json{{"bytes", first.size() + second.size()}, {"photos", true}, {"pieces", 2}}))
      << line;
  EXPECT_EQ(line["last_receive"], nullptr);
  EXPECT_FALSE(line.contains("relay_error"));

  ASSERT_EQ(receive()["applied"], 2);
  ASSERT_EQ(pc({"report", out}).status, 0);
  line = status();
  EXPECT_EQ(line["relay"]["pieces"], 0) << line;
  // A reference into line, still read after the run without --relay: don't assign line again
  // before that.
  const auto& last = line["last_receive"];
  EXPECT_EQ(last["ok"], true) << line;
  EXPECT_EQ(last["applied"], 2);
  // Counts log text, "a\n" plus "b\n", not the larger sealed pieces the relay counted.
  EXPECT_EQ(last["bytes"], 4);
  EXPECT_EQ(last["refused"], 0);
  EXPECT_EQ(last["out"], out);
  EXPECT_GT(last["at_ms"].get<int64_t>(), 0);
  EXPECT_EQ(line["page"], out + "/report.html");
  EXPECT_EQ(file_mode(data + "/last_receive.json"), 0600u);

  // Without --relay: the rest still stands, and the line says why nothing
  // of the relay is shown.
  const RunResult alone = status_alone();
  ASSERT_EQ(alone.status, 0);
  const auto quiet = nlohmann::json::parse(alone.out);
  EXPECT_EQ(quiet["last_receive"], last);
  EXPECT_NE(quiet["relay_error"].get<std::string>().find("--relay"), std::string::npos);
}

TEST_F(StatusTest, RelayOutOfReachIsAMemberNotAFailure) {
  const DeckLink deck = link();
  ASSERT_EQ(put(deck, 0, log_piece("native", kFile, 0, "a\n")), 201);
  ASSERT_EQ(receive()["applied"], 1);

  // A port nothing listens on: the receive fails and says so in its record;
  // status answers from the data folder.
  std::string closed;
  {
    // Lives only for this block: its URL is kept while the relay behind it ends at the brace.
    TestRelay gone;
    closed = gone.url();
  }
  const std::vector<std::string> elsewhere = {"--relay", closed, "--ca",
                                              std::string(FERROLT_TEST_PKI) + "/ca.pem"};
  std::vector<std::string> receive_args = {"receive", out, "--data", data};
  receive_args.insert(receive_args.end(), elsewhere.begin(), elsewhere.end());
  // Run directly with the same data folder, since pc() would add the fixture's own reachable
  // relay.
  const RunResult failed = run(FERROLT_PC_BINARY, receive_args);
  EXPECT_EQ(failed.status, 1) << failed.out;

  const RunResult result = status_alone(elsewhere);
  ASSERT_EQ(result.status, 0) << result.out << result.err;
  const auto line = nlohmann::json::parse(result.out);
  EXPECT_EQ(line["linked"], true);
  EXPECT_FALSE(line.contains("relay"));
  EXPECT_NE(line["relay_error"].get<std::string>().find("Could not reach the relay"),
            std::string::npos)
      << line;
  // The failed run has replaced the record of the earlier receive that applied one piece.
  EXPECT_EQ(line["last_receive"]["ok"], false);
  EXPECT_NE(line["last_receive"]["error"].get<std::string>().find("Could not reach the relay"),
            std::string::npos)
      << line;

  // A relay that answers, but not as it should.
  ASSERT_EQ(
      relay
          .request("POST", "/test/rules", std::nullopt,
                   nlohmann::json{{"method", "GET"},
                                  {"path", "/v1/pc/status"},
                                  {"times", 1},
                                  {"action", {{"status", 503}, {"body", R"({"message":"busy"})"}}}}
                       .dump())
          .status,
      201);
  // Uses up the single 503 set above; the relay's own message must reach relay_error.
  const auto busy = status();
  EXPECT_NE(busy["relay_error"].get<std::string>().find("busy"), std::string::npos) << busy;
  EXPECT_FALSE(busy.contains("relay"));
}

}  // namespace
}  // namespace ferrolt::test

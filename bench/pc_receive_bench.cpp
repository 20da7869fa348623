// ferrolt-pc receive as a whole process against the relay on loopback TLS:
// a backlog of 512 KiB event-log pieces opened and written, against curl
// fetching the same pieces from the same relay in one process.
#include <benchmark/benchmark.h>

#include <nlohmann/json.hpp>

#include "pc_fixture.h"

namespace ferrolt::test {
namespace {

constexpr int kPieces = 32;

std::string realistic_lines(size_t size) {
  std::string text;
  for (int i = 0; text.size() < size; ++i) {
    text += "{\"t\":" + std::to_string(1767225600000 + i * 5000) +
            ",\"type\":\"sample\",\"game\":\"eut2\",\"x\":" + std::to_string(10234.5 + i * 3.25) +
            ",\"z\":" + std::to_string(-4412.75 + i * 1.5) +
            ",\"speed\":" + std::to_string(21.5 + (i % 17)) + ",\"limit\":25.0,\"cruise\":false}\n";
  }
  return text;
}

struct Backlog {
  PcFixture pc;
  DeckLink deck = pc.link();
  std::string lines = realistic_lines(512 * 1024);
  std::string token =
      nlohmann::json::parse(*read_file(pc.data + "/link.json")).at("pc_token").get<std::string>();
  int64_t next_seq = 0;
  int day = 10;

  // Puts one file's worth of pieces; their numbers.
  std::vector<int64_t> put_pieces() {
    const std::string file = "FerroltETS2-202601" + std::to_string(day++) + ".jsonl";
    std::vector<int64_t> seqs;
    for (int i = 0; i < kPieces; ++i) {
      pc.put(deck, next_seq, log_piece("native", file, i * lines.size(), lines));
      seqs.push_back(next_seq++);
    }
    return seqs;
  }
};

void ReceiveBacklog(benchmark::State& state) {
  Backlog backlog;
  for (auto _ : state) {
    state.PauseTiming();
    backlog.put_pieces();
    state.ResumeTiming();
    const nlohmann::json result = backlog.pc.receive();
    if (result["applied"] != kPieces) state.SkipWithError("not every piece was applied");
  }
  state.SetBytesProcessed(state.iterations() * kPieces * backlog.lines.size());
}

void CurlFetchesTheSamePieces(benchmark::State& state) {
  Backlog backlog;
  const std::vector<int64_t> seqs = backlog.put_pieces();
  std::vector<std::string> args = {"-s",
                                   "-o",
                                   "/dev/null",
                                   "--cacert",
                                   std::string(FERROLT_TEST_PKI) + "/ca.pem",
                                   "-H",
                                   "Authorization: Bearer " + backlog.token};
  for (const int64_t seq : seqs) {
    args.push_back(backlog.pc.relay.url() + "/v1/pc/pieces/" + std::to_string(seq));
  }
  for (auto _ : state) {
    if (run("/usr/bin/curl", args).status != 0) state.SkipWithError("curl failed");
  }
  state.SetBytesProcessed(state.iterations() * kPieces * backlog.lines.size());
}

BENCHMARK(ReceiveBacklog)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);
BENCHMARK(CurlFetchesTheSamePieces)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

}  // namespace
}  // namespace ferrolt::test

BENCHMARK_MAIN();

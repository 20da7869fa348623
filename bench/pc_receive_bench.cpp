// ferrolt-pc receive as a whole process against the relay on loopback TLS:
// a backlog of 512 KiB event-log pieces opened and written, against curl
// fetching the same pieces from the same relay in one process, and against
// ferrolt-pc.exe receiving the same backlog under Wine (a persistent
// wineserver, so that the prefix's start is not counted).
#include <benchmark/benchmark.h>

#include <algorithm>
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

// The same file seen from inside Wine, through its Z: drive.
std::string windows_path(const std::string& path) {
  std::string result = "Z:" + path;
  std::replace(result.begin(), result.end(), '/', '\\');
  return result;
}

void WindowsReceiveBacklogUnderWine(benchmark::State& state) {
  const std::string exe = std::string(FERROLT_WINDOWS_BIN) + "/ferrolt-pc.exe";
  if (std::string(FERROLT_WINE).empty() || std::string(FERROLT_WINDOWS_BIN).empty() ||
      !exists(exe)) {
    state.SkipWithError("Wine or ferrolt-pc.exe is missing");
    return;
  }
  Backlog backlog;
  TempDir prefix_root;
  const std::string prefix = prefix_root / "prefix";
  make_dirs(prefix);
  const EnvChanges env{{"WINEPREFIX", prefix},
                       {"WINEDEBUG", "-all"},
                       {"WINEDLLOVERRIDES", "mscoree,mshtml="},
                       {"DISPLAY", std::nullopt},
                       {"WAYLAND_DISPLAY", std::nullopt},
                       {"WINE_OUT", prefix_root / "out"}};
  // Through a file: the prefix's background processes would hold a pipe.
  const auto receive = [&] {
    run("/bin/sh",
        {"-c", "exec \"$0\" \"$@\" >\"$WINE_OUT\" 2>/dev/null", FERROLT_WINE, windows_path(exe),
         "receive", windows_path(backlog.pc.out), "--data", windows_path(backlog.pc.data),
         "--relay", backlog.pc.relay.url(), "--ca",
         windows_path(std::string(FERROLT_TEST_PKI) + "/ca.pem")},
        env);
    return nlohmann::json::parse(read_file(prefix_root / "out").value_or(""), nullptr, false);
  };
  const std::string wine = FERROLT_WINE;
  const std::string wineserver = wine.substr(0, wine.rfind('/')) + "/wineserver";
  // The prefix is made by the first run, which has nothing to receive; the
  // programs that set it up run on after it, until the server ends.
  receive();
  run(wineserver, {"-w"}, env);
  // Quiet, or the daemon would hold the output pipe open.
  run("/bin/sh", {"-c", "exec \"$0\" -p >/dev/null 2>&1", wineserver}, env);
  receive();
  for (auto _ : state) {
    state.PauseTiming();
    backlog.put_pieces();
    state.ResumeTiming();
    const nlohmann::json result = receive();
    if (!result.is_object() || result["applied"] != kPieces) {
      state.SkipWithError("not every piece was applied");
    }
  }
  run(wineserver, {"-k"}, env);
  state.SetBytesProcessed(state.iterations() * kPieces * backlog.lines.size());
}

BENCHMARK(ReceiveBacklog)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);
BENCHMARK(CurlFetchesTheSamePieces)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);
BENCHMARK(WindowsReceiveBacklogUnderWine)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(5);

}  // namespace
}  // namespace ferrolt::test

BENCHMARK_MAIN();

// The peak resident memory of `ferrolt-pc receive` on an ordinary piece, on
// an inflation bomb (a sealed piece of about a megabyte whose text inflates
// to 1 GiB of "lines") and on a piece of 6 MB holding three million tiny
// values, each a process of its own against the relay on loopback; prints
// one JSON line:
//   pc_bomb_memory [GIB]
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "pc_fixture.h"

namespace ferrolt::test {
namespace {

struct Measured {
  int status = -1;
  long peak_kib = 0;
  std::string out;
};

// Runs the program with its output in a file; wait4 gives this child's
// own peak, not that of every child so far.
Measured measure(const std::vector<std::string>& args, const std::string& out_file) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    if (!std::freopen(out_file.c_str(), "w", stdout)) std::_Exit(127);
    std::vector<char*> argv;
    for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);
    ::execv(argv[0], argv.data());
    std::_Exit(127);
  }
  Measured measured;
  int status = 0;
  struct rusage usage {};
  if (::wait4(pid, &status, 0, &usage) == pid && WIFEXITED(status)) {
    measured.status = WEXITSTATUS(status);
  }
  measured.peak_kib = usage.ru_maxrss;
  measured.out = read_file(out_file).value_or("");
  return measured;
}

std::string realistic_lines(size_t size) {
  std::string text;
  for (int i = 0; text.size() < size; ++i) {
    text += "{\"t\":" + std::to_string(1767225600000 + i * 5000) +
            ",\"type\":\"sample\",\"pos\":[" + std::to_string(10234.5 + i * 3.25) + ",10.00," +
            std::to_string(-4412.75 + i * 1.5) + "],\"spd\":" + std::to_string(21.5 + (i % 17)) +
            ",\"lim\":25.00}\n";
  }
  return text;
}

}  // namespace
}  // namespace ferrolt::test

int main(int argc, char** argv) {
  using namespace ferrolt::test;
  const uint64_t gib = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 1;
  PcFixture pc;
  const DeckLink deck = pc.link();
  const std::vector<std::string> receive = {
      FERROLT_PC_BINARY, "receive", pc.out,
      "--data",          pc.data,   "--relay",
      pc.relay.url(),    "--ca",    std::string(FERROLT_TEST_PKI) + "/ca.pem"};
  const std::string file = "FerroltETS2-20260101.jsonl";
  const std::string lines = realistic_lines(512 * 1024);
  pc.put(deck, 0, log_piece("native", file, 0, lines));
  const Measured ordinary = measure(receive, pc.dir / "ordinary.out");

  const std::string head = R"({"v":1,"source":"native","file":")" + file + R"(","offset":)" +
                           std::to_string(lines.size()) + R"(,"lines":")";
  const std::string tail = R"(\n","game_logs":[]})";
  const std::vector<uint8_t> bomb =
      seal_stream(deck.pc_key, deck.device_id, 1,
                  deflate_repeated(head, "a", (gib << 30) - head.size() - tail.size(), tail));
  pc.put(deck, 1, bomb);
  const Measured bombed = measure(receive, pc.dir / "bomb.out");
  const auto bomb_line = nlohmann::json::parse(bombed.out, nullptr, false);

  // Within the inflated size a Deck makes, but millions of tiny values.
  pc.put(deck, 2,
         seal_stream(deck.pc_key, deck.device_id, 2,
                     deflate_repeated(R"({"v":1,"x":[)", "0,", 3000000, "0]}")));
  const Measured values = measure(receive, pc.dir / "values.out");

  nlohmann::json report{
      {"ordinary_peak_kib", ordinary.peak_kib},
      {"ordinary_status", ordinary.status},
      {"bomb_piece_bytes", bomb.size()},
      {"bomb_text_bytes", gib << 30},
      {"bomb_peak_kib", bombed.peak_kib},
      {"bomb_status", bombed.status},
      {"bomb_more_kib", bombed.peak_kib - ordinary.peak_kib},
      {"bomb_refused", bomb_line.is_object() ? bomb_line["refused"] : nlohmann::json()},
      {"values_peak_kib", values.peak_kib},
      {"values_more_kib", values.peak_kib - ordinary.peak_kib},
      {"values_status", values.status},
      {"values_refused", nlohmann::json::parse(values.out, nullptr, false).value("refused", nlohmann::json())},
  };
  std::printf("%s\n", report.dump().c_str());
  return ordinary.status == 0 && bombed.status == 0 && values.status == 0 ? 0 : 1;
}

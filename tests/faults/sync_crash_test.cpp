// sync killed at every write point in turn (the fault shim; socket writes
// count too), each time from the same start with a freshly linked device on
// one relay; then sync is run again until it is done. What the PC rebuilds
// must be exactly what an undisturbed sync delivers: every log byte once, in
// place, and the photo whole.
#include <cstdio>
#include <cstdlib>
#include <iostream>

#include "sync_fixture.h"

namespace ferrolt::test {
namespace {

class SyncCrash : public SyncTest {
 protected:
  RunResult sync_killed_at(long at, const std::string& mark) const {
    const char* asan = std::getenv("ASAN_OPTIONS");
    return run(FERROLT_DECK_TESTNET_BINARY,
               {"sync", "--data", data, "--plugin-files", plugin_files, "--home", home},
               {{"FERROLT_SERVICE_URL", relay.url()},
                {"LD_PRELOAD", FERROLT_FAULT_SHIM},
                {"FERROLT_FAULT_AT", std::to_string(at)},
                {"FERROLT_FAULT_MODE", "kill"},
                {"FERROLT_FAULT_MARK", mark},
                {"ASAN_OPTIONS", std::string(asan ? asan : "") + ":verify_asan_link_order=0"}});
  }
};

TEST_F(SyncCrash, KilledAtEveryWritePointASyncAgainDeliversEverything) {
  make_dirs(native_logs());
  const std::string first = "{\"t\":1,\"type\":\"paused\"}\n{\"t\":2,\"type\":\"started\"}\n";
  const std::string second(3000, 'x');
  write_file(native_logs() + "/FerroltETS2-20261201.jsonl", first);
  write_file(native_logs() + "/FerroltETS2-20261202.jsonl", second + "\n");
  std::string photo("\x89PNG\r\n\x1a\n", 8);
  photo.append(5000, 'p');
  const std::string photo_path = ets2_screenshots() + "/ets2_20261201_120000_00.png";
  write_file(photo_path, photo);
  set_mtime_ms(photo_path, 1797000000000LL);
  std::remove((data + "/state.json").c_str());
  State start;
  start.photos_since_ms = 0;
  write_state(start);

  const std::map<std::string, std::string> logs{
      {"native/FerroltETS2-20261201.jsonl", first},
      {"native/FerroltETS2-20261202.jsonl", second + "\n"}};
  long at = 1;
  for (;; ++at) {
    SCOPED_TRACE("killed at write point " + std::to_string(at));
    ASSERT_LT(at, 400);
    if (at > 1) {
      link_directly();
      write_state(start);
    }
    const std::string mark = dir / ("struck-" + std::to_string(at));
    const RunResult killed = sync_killed_at(at, mark);
    const bool struck = test::exists(mark);
    for (int again = 0; struck; ++again) {
      ASSERT_LT(again, 10);
      const RunResult result = sync();
      ASSERT_EQ(result.status, 0) << result.out << result.err;
      if (result.out == sync_line(false, 0)) break;
    }
    Rebuilt rebuilt;
    for (const ReceivedPiece& piece : received()) apply(rebuilt, piece);
    EXPECT_EQ(rebuilt.logs, logs);
    EXPECT_EQ(rebuilt.photos,
              (std::map<std::string, std::string>{{"deck-ets2_20261201_120000_00.png", photo}}));
    if (!struck) {
      EXPECT_EQ(killed.status, 0) << killed.out << killed.err;
      break;
    }
  }
  std::cout << "sync had " << at - 1 << " write points\n";
  EXPECT_GT(at, 10);
}

}  // namespace
}  // namespace ferrolt::test

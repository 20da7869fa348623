// Replays one drive file into the built plugin, as a game would drive it:
//   ferrolt-replay-drive DRIVE [LIBRARY]
// The plugin writes its files where it would in the game (XDG_DATA_HOME or
// HOME decide); the exit status is 0 when the whole drive was replayed.
#include <cstdio>
#include <exception>

#include "game_host.h"
#include "replay.h"

int main(int argc, char** argv) {
  using namespace ferrolt::test;
  if (argc < 2 || argc > 3) {
    std::fprintf(stderr, "usage: %s DRIVE [LIBRARY]\n", argv[0]);
    return 2;
  }
  try {
    GameHost host(argc == 3 ? argv[2] : plugin_library_path());
    const scs_result_t result = host.init();
    if (result != SCS_RESULT_ok) {
      std::fprintf(stderr, "init returned %d\n", result);
      return 1;
    }
    replay::DriveReplay drive(host);
    drive.play_file(argv[1]);
    host.shutdown();
    std::printf("replayed %d frames, %.3f s of simulation\n", drive.frames(), drive.time());
    return 0;
  } catch (const std::exception& error) {
    std::fprintf(stderr, "%s\n", error.what());
    return 1;
  }
}

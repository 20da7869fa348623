// Hostile files on the Deck, through the built binary: links planted at the
// temporary names the tool writes, FIFOs, sockets and devices where it reads
// a file, and folders that are link loops or deep trees. Every run must end
// (a watchdog ends a hung one), write nothing through a link, and treat what
// is not a regular file as absent.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "deck_fixture.h"

namespace ferrolt::test {
namespace {

const std::string ets2 = "Euro Truck Simulator 2";
const std::string ets2_prefix = "/steamapps/compatdata/227300/pfx/drive_c/users/steamuser";

// The tool under a watchdog: a run that blocks ends with status 124.
RunResult deck_with_watchdog(const DeckFixture& fixture, const std::string& command) {
  return run("/usr/bin/timeout",
             {"-s", "KILL", "60", FERROLT_DECK_BINARY, command, "--data", fixture.data,
              "--plugin-files", fixture.plugin_files, "--home", fixture.home});
}

nlohmann::json status_of(const DeckFixture& fixture) {
  const RunResult result = deck_with_watchdog(fixture, "status");
  EXPECT_EQ(result.status, 0) << result.out << result.err;
  return nlohmann::json::parse(result.out, nullptr, false);
}

void make_fifo(const std::string& path) {
  make_dirs(path.substr(0, path.rfind('/')));
  ASSERT_EQ(mkfifo(path.c_str(), 0644), 0) << path;
}

void make_link(const std::string& target, const std::string& path) {
  make_dirs(path.substr(0, path.rfind('/')));
  ASSERT_EQ(symlink(target.c_str(), path.c_str()), 0) << path;
}

bool is_regular(const std::string& path) {
  struct stat info;
  return lstat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode);
}

TEST(HostileFiles, LinkAtTheTemporaryPluginNameIsNeverWrittenThrough) {
  DeckFixture fixture;
  fixture.plugin_builds("linux build", "");
  const std::string dir = DeckFixture::install(fixture.steam_root(), ets2, {"linux_x64"});
  const std::string plugins = dir + "/bin/linux_x64/plugins";
  const std::string victim = fixture.dir / "victim";
  write_file(victim, "precious");
  chmod(victim.c_str(), 0600);
  make_link(victim, plugins + "/.FerroltETS2.so.ferrolt-tmp");
  // A dangling link must not create the file it names either.
  const std::string nowhere = fixture.dir / "created-through-link";

  EXPECT_EQ(deck_with_watchdog(fixture, "install").out, "{\"ok\":true,\"written\":1}\n");
  EXPECT_EQ(read_file(victim), "precious");
  EXPECT_EQ(file_mode(victim), 0600u);
  EXPECT_TRUE(is_regular(plugins + "/FerroltETS2.so"));
  EXPECT_EQ(read_file(plugins + "/FerroltETS2.so"), "linux build");
  EXPECT_EQ(file_mode(plugins + "/FerroltETS2.so"), 0755u);
  EXPECT_FALSE(exists(plugins + "/.FerroltETS2.so.ferrolt-tmp"));

  fixture.plugin_builds("linux build v2", "");
  make_link(nowhere, plugins + "/.FerroltETS2.so.ferrolt-tmp");
  EXPECT_EQ(deck_with_watchdog(fixture, "install").out, "{\"ok\":true,\"written\":1}\n");
  EXPECT_FALSE(exists(nowhere));
  EXPECT_EQ(read_file(plugins + "/FerroltETS2.so"), "linux build v2");
}

TEST(HostileFiles, StaleTemporaryPluginIsReplaced) {
  DeckFixture fixture;
  fixture.plugin_builds("linux build", "");
  const std::string dir = DeckFixture::install(fixture.steam_root(), ets2, {"linux_x64"});
  const std::string temporary = dir + "/bin/linux_x64/plugins/.FerroltETS2.so.ferrolt-tmp";
  write_file(temporary, "a much longer half-written plugin from an earlier run");
  chmod(temporary.c_str(), 0666);
  EXPECT_EQ(deck_with_watchdog(fixture, "install").out, "{\"ok\":true,\"written\":1}\n");
  EXPECT_EQ(read_file(dir + "/bin/linux_x64/plugins/FerroltETS2.so"), "linux build");
  EXPECT_EQ(file_mode(dir + "/bin/linux_x64/plugins/FerroltETS2.so"), 0755u);
  EXPECT_FALSE(exists(temporary));
}

TEST(HostileFiles, LinksAtTheTemporaryStateNamesAreNeverWrittenThrough) {
  DeckFixture fixture;
  const std::string victim = fixture.dir / "victim";
  write_file(victim, "precious");
  make_link(victim, fixture.data + "/state.tmp");
  make_link(victim, fixture.data + "/config.tmp");
  const RunResult result = deck_with_watchdog(fixture, "photos-off");
  EXPECT_EQ(result.out, "{\"ok\":true,\"photos_off\":true}\n");
  EXPECT_EQ(read_file(victim), "precious");
  EXPECT_TRUE(is_regular(fixture.data + "/state.json"));
  EXPECT_TRUE(is_regular(fixture.data + "/config.json"));
  EXPECT_EQ(file_mode(fixture.data + "/config.json"), 0600u);
  EXPECT_NE(read_file(fixture.data + "/config.json")->find("\"photos_off\": true"),
            std::string::npos);
}

TEST(HostileFiles, FifoStateFilesAreReadAsMissing) {
  DeckFixture fixture;
  make_fifo(fixture.data + "/state.json");
  make_fifo(fixture.data + "/config.json");
  const RunResult result = deck_with_watchdog(fixture, "photos-on");
  EXPECT_EQ(result.out, "{\"ok\":true,\"photos_off\":false}\n");
  // The saves replace the FIFOs with the records.
  EXPECT_TRUE(is_regular(fixture.data + "/state.json"));
  EXPECT_TRUE(is_regular(fixture.data + "/config.json"));
}

// Where a file is read, a FIFO (which would block an open), /dev/zero (which
// never ends) or a socket counts as no file at all.
TEST(HostileFiles, SpecialFilesWhereFilesAreReadCountAsAbsent) {
  struct Case {
    const char* why;
    std::string (*path)(const DeckFixture&);
  };
  const Case cases[] = {
      {"library list",
       [](const DeckFixture& f) { return f.steam_root() + "/steamapps/libraryfolders.vdf"; }},
      {"installed plugin",
       [](const DeckFixture& f) {
         return f.steam_root() + "/steamapps/common/" + ets2 +
                "/bin/linux_x64/plugins/FerroltETS2.so";
       }},
      {"event log",
       [](const DeckFixture& f) {
         return f.home + "/.local/share/Ferrolt/logs/FerroltETS2-20240501.jsonl";
       }},
      {"screenshot",
       [](const DeckFixture& f) {
         return f.home + "/.local/share/" + ets2 + "/screenshot/ets2_20240501_183022_00.png";
       }},
      {"game log",
       [](const DeckFixture& f) { return f.home + "/.local/share/" + ets2 + "/game.log.txt"; }},
  };
  for (const Case& c : cases) {
    for (const char* kind : {"fifo", "device", "linked fifo"}) {
      SCOPED_TRACE(std::string(c.why) + " as " + kind);
      DeckFixture fixture;
      fixture.plugin_builds("linux build", "");
      DeckFixture::install(fixture.steam_root(), ets2, {"linux_x64"});
      make_dirs(fixture.home + "/.local/share/Ferrolt/logs");
      const std::string path = c.path(fixture);
      if (std::string(kind) == "fifo") {
        make_fifo(path);
      } else if (std::string(kind) == "device") {
        make_link("/dev/zero", path);
      } else {
        make_fifo(fixture.dir / "fifo");
        make_link(fixture.dir / "fifo", path);
      }
      const auto status = status_of(fixture);
      ASSERT_TRUE(status.is_object());
      EXPECT_EQ(status["games_found"], 1);
      EXPECT_EQ(status["plugins"][0]["installed"], false);
      EXPECT_EQ(status["waiting_bytes"], 0);
      EXPECT_EQ(status["photos_waiting"], 0);
      // install reads the installed plugin to compare it and replaces it,
      // unless it is a link, which is left alone.
      const bool linked_plugin =
          std::string(c.why) == "installed plugin" && std::string(kind) != "fifo";
      EXPECT_EQ(deck_with_watchdog(fixture, "install").out,
                linked_plugin ? "{\"ok\":true,\"written\":0}\n" : "{\"ok\":true,\"written\":1}\n");
    }
  }
}

TEST(HostileFiles, SpecialSourcePluginIsMissing) {
  DeckFixture fixture;
  DeckFixture::install(fixture.steam_root(), ets2, {"linux_x64", "win_x64"});
  make_fifo(fixture.plugin_files + "/FerroltETS2.so");
  // A socket, bound at a short path and linked in.
  const std::string socket_path = fixture.dir / "s";
  const int listener = socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  ASSERT_LT(socket_path.size(), sizeof address.sun_path);
  socket_path.copy(address.sun_path, socket_path.size());
  ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  make_link(socket_path, fixture.plugin_files + "/FerroltETS2.dll");

  RunResult result = deck_with_watchdog(fixture, "install");
  EXPECT_EQ(result.out,
            "{\"error\":\"FerroltETS2.so is missing from the Ferrolt plugin.\",\"ok\":false}\n");
  unlink((fixture.plugin_files + "/FerroltETS2.so").c_str());
  fixture.plugin_builds("linux build", "");
  result = deck_with_watchdog(fixture, "install");
  EXPECT_EQ(result.out,
            "{\"error\":\"FerroltETS2.dll is missing from the Ferrolt plugin.\",\"ok\":false}\n");
  close(listener);
}

TEST(HostileFiles, LinkLoopsAndDeepTreesDoNotHoldTheRunUp) {
  DeckFixture fixture;
  DeckFixture::install(fixture.steam_root(), ets2, {"linux_x64"});
  const std::string share = fixture.home + "/.local/share";
  // Folders that are link loops: the native log and screenshot folders, a
  // Proton prefix's log folder, a listed library and a Steam account's folder.
  make_link(share + "/Ferrolt/logs", share + "/Ferrolt/logs");
  make_link(share + "/" + ets2 + "/screenshot-b", share + "/" + ets2 + "/screenshot");
  make_link(share + "/" + ets2 + "/screenshot", share + "/" + ets2 + "/screenshot-b");
  make_link(fixture.steam_root() + ets2_prefix + "/AppData/Local/Ferrolt/logs",
            fixture.steam_root() + ets2_prefix + "/AppData/Local/Ferrolt/logs");
  make_link(fixture.dir / "loop", fixture.dir / "loop");
  fixture.list_libraries({fixture.dir / "loop"});
  make_link(".", fixture.steam_root() + "/userdata/123/760/remote/227300/screenshots");
  // A deep tree inside the Proton build's screenshot folder, and a link back
  // to its top at the bottom.
  std::string deep = fixture.steam_root() + ets2_prefix + "/Documents/" + ets2 + "/screenshot";
  const std::string top = deep;
  for (int level = 0; level < 60; ++level) deep += "/ets2_20240501_183022_00.png.d";
  make_dirs(deep);
  make_link(top, deep + "/up");
  write_file(top + "/ets2_20240501_183022_01.png", "photo");
  set_mtime_ms(top + "/ets2_20240501_183022_01.png", 1000LL * (time(nullptr) - 600));

  const auto status = status_of(fixture);
  ASSERT_TRUE(status.is_object());
  EXPECT_EQ(status["games_found"], 1);
  EXPECT_EQ(status["last_log_ms"], nullptr);
  EXPECT_EQ(status["photos_waiting"], 1);
  EXPECT_EQ(deck_with_watchdog(fixture, "install").status, 1);  // no plugin files yet
}

}  // namespace
}  // namespace ferrolt::test

// The two commands built on discovery: `install` puts the prepared plugin
// builds into every game installation, `status` reports the link, the
// plugins, the games and what still waits to be sent. Neither talks to the
// service.
#pragma once

#include <optional>
#include <string>

#include "common/command.h"
#include "crypto/crypto.h"
#include "state/state.h"

namespace ferrolt {

inline constexpr const char* game_running_message =
    "Close the game first: the plugin is put in place while it is closed.";

// The SHA-256 of the whole file, following symbolic links; nothing when it
// cannot be read.
std::optional<crypto::Digest> file_sha256(const std::string& path);

// Copies FerroltETS2.so and FerroltETS2.dll from paths.plugin_files into the
// plugins folder of each build of each installation, skipping current ones
// and symbolic links. {"written": count}, or the first failure. The caller
// has made sure that no game is running.
CommandResult install_plugins(const Paths& paths);

// The status object. Always succeeds; reads only local files.
nlohmann::json status_report(const Paths& paths, const State& state, bool linked, bool photos_off);

}  // namespace ferrolt

// `ferrolt-pc app`: the PC side as a local web app in the player's own
// browser. It serves on 127.0.0.1 on a free port, opens the browser there
// and runs until the page closes it or the program is stopped. What it
// serves: the page's files (compiled in) and a small JSON API under /api/
// that calls the same functions as the commands.
#pragma once

#include <string>
#include <vector>

namespace ferrolt::app {

// The words after "app"; the exit status.
int run_app(const std::vector<std::string>& words);

}  // namespace ferrolt::app

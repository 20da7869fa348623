// What the app asks of the desktop: the default browser at an address, the
// file manager at a folder, and the folders a player expects by default.
#pragma once

#include <optional>
#include <string>

#include "common/result.h"

namespace ferrolt::app {

// Opens the address in the default browser (ShellExecuteW on Windows,
// xdg-open elsewhere) without waiting for it.
Status open_in_browser(const std::string& url);
// Shows the folder in Explorer or the file manager.
Status show_folder(const std::string& path);

// Documents\Ferrolt on Windows, ~/Ferrolt elsewhere.
std::optional<std::string> default_out_folder();
// %LOCALAPPDATA%\Ferrolt\pc on Windows (as the commands use), else
// $XDG_DATA_HOME/ferrolt/pc or ~/.local/share/ferrolt/pc.
std::optional<std::string> default_app_data_folder();

}  // namespace ferrolt::app

#pragma once

// The per-user folders of the XDG base directory rules, and creating them privately.

#include <string>

namespace ostrelo::platform::userfolders {

// $XDG_CONFIG_HOME, or ~/.config when it is unset or not absolute.
std::string configHome();
// $XDG_DATA_HOME, or ~/.local/share when it is unset or not absolute.
std::string dataHome();

std::string parentFolder(const std::string &path);

// Creates path and its missing parents with mode 0700; false with error set when that fails or
// something other than a folder is in the way.
bool makeFolders(const std::string &path, std::string &error);

}  // namespace ostrelo::platform::userfolders

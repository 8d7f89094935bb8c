#pragma once

#include <filesystem>
#include <stdexcept>
#include <string>
#include <string_view>

namespace ostrelo::admin {

// A failure of the server's own making, worded for the administrator or the viewer's user.
class AdminError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// The server's data folder: $QORVAN_GATE_HOME when set, else "qorvan-gate" in the user's data
// folder ($XDG_DATA_HOME, by default ~/.local/share).
std::filesystem::path dataHome();

// Creates the folder and its missing parents, private to the user (0700), as the platform's
// per-user folders are made; something other than a folder in the way is an AdminError.
void ensurePrivateFolder(const std::filesystem::path &folder);

// Writes a file whole or not at all (temporary file, flush, rename), mode 0600.
void writePrivateFile(const std::filesystem::path &file, std::string_view data);

std::string errnoText(int err);

}  // namespace ostrelo::admin

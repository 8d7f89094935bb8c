#pragma once

// What the server's frame target and its seed recorder share: a small store of the server's
// own kind, made once per process, and one connection served on a socket pair.

#include "admin/daemon/server.h"

#include <filesystem>
#include <functional>
#include <string>

namespace ostrelo::fuzzing {

inline constexpr const char *kFuzzPassword = "fuzz password";

// A data folder with three objects and kFuzzPassword (cheaply hashed), removed at exit.
const std::filesystem::path &fuzzHome();
admin::daemon::ServerOptions fuzzOptions();

// Serves one connection on a socket pair: client gets the other end and runs on a thread of
// its own; the server's end is served on the calling thread until the client's end closes.
void serveOnePair(const std::function<void(int clientFd)> &client);

}  // namespace ostrelo::fuzzing

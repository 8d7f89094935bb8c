#pragma once

#include "automation/classregistry.h"

#include <filesystem>
#include <string>
#include <vector>

namespace ostrelo::admin::daemon {

// The far end of a viewer's ssh connection: joins standard input and output to the socket of
// this machine's administration server, so that the viewer's frames reach it unchanged and the
// server sees this process, running as the ssh account, as its peer. Without --socket this
// machine's registration of the administration class decides (the user's registration over the
// installation's), as it does for a viewer here: the socket of its local server, or, for a class
// served in-process only, its module loaded here and served over the pipe as the ssh account.
// Exit codes (automation/remote.h, bridge::): no registration, no server, no access.
int runBridge(const std::vector<std::string> &args);

// The administration class's registration in these folders, later folders winning; false when
// there is none.
bool findRegistration(const std::vector<std::filesystem::path> &folders, automation::Registration &out);
// The folders a viewer on this machine would read, for the program at exe.
std::vector<std::filesystem::path> bridgeClassFolders(const std::filesystem::path &exe);

// Copies in to the socket and the socket to out until both directions ended; false when one
// failed on the way.
bool pump(int in, int out, int socket);

}  // namespace ostrelo::admin::daemon

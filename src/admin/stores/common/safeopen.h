#pragma once

#include "files/fd.h"

#include <string>
#include <string_view>

#include <sys/stat.h>

namespace ostrelo::admin::stores {

// Opens the folder that holds rel (relative to the folder rootFd), following no symbolic link
// on the way; leaf gets rel's last part. An invalid Fd when a part is missing or not a folder.
Fd openParentBelow(int rootFd, std::string_view rel, std::string &leaf);
// Opens a regular file below rootFd read-only, following no symbolic link; st gets its status.
Fd openFileBelow(int rootFd, std::string_view rel, struct stat &st);
// The identity of a file as a text: device, inode, modification time and size.
std::string fileIdentity(const struct stat &st);

}  // namespace ostrelo::admin::stores

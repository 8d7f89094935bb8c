#pragma once

#include "files/fd.h"

#include <string>

namespace ostrelo::admin {

// How an open beneath a folder went.
enum class BeneathResult { Opened, NotFound, Link, NotRegular, Outside, Failed };

// Opens the file at the relative path rel for reading, beneath the folder open as dir, following
// no symbolic link in any component: with openat2(RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS) where
// the kernel has it, else component by component with O_NOFOLLOW. The descriptor is checked
// after the open: only a regular file is given back (a FIFO or a device is never waited on).
// A path that is absolute or holds ".." is Outside. On Failed, err holds the errno.
BeneathResult openBeneath(int dir, const std::string &rel, Fd &file, int &err);

// For tests: take the component-by-component way even where openat2 works.
void setOpenat2DisabledForTesting(bool disabled);

}  // namespace ostrelo::admin

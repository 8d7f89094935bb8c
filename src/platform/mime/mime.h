#pragma once

#include <string>
#include <string_view>

namespace ostrelo::platform {

// The preferred file name extension of a content type from the desktop's MIME database, with its
// leading period; empty for a type the database does not know or one without a suffix. The type
// is matched as given (no trimming), without regard to letter case; aliases resolve.
std::string extensionForContentType(std::string_view contentType);

// Whether the desktop would run a file of this content type or name as a program instead of
// showing it: executables, shared libraries, scripts the desktop runs, desktop launchers,
// Windows executables and installers, Java archives and their kin.
bool isProgramType(std::string_view contentType);
bool isProgramFile(std::string_view fileName);

}  // namespace ostrelo::platform

#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace ostrelo::platform {

// The preferred file name extension of a content type from the desktop's MIME database, with its
// leading period; empty for a type the database does not know or one without a suffix. The type
// is matched as given (no trimming), without regard to letter case; aliases resolve.
std::string extensionForContentType(std::string_view contentType);

// Whether the desktop would run a file rather than show it: executables, shared libraries,
// scripts, desktop launchers, Windows programs and installers, Java archives, packages and their
// kin. Each judges one thing the desktop goes by:
// - the declared content type (parameters and blanks around it ignored, names the database does
//   not know included);
bool isProgramType(std::string_view contentType);
// - the file's name, through the database's name patterns;
bool isProgramFile(std::string_view fileName);
// - the content's own signature (the database's content match, and the signatures of programs
//   it leaves to the name: "#!" scripts of any interpreter, ELF, Java archives), given the
//   first kProgramSignatureBytes bytes of the file or all of a shorter one.
bool isProgramContent(std::string_view head);
inline constexpr std::size_t kProgramSignatureBytes = 64 * 1024;

// A file is held back when any of the three says it is a program. Documents (JSON, JavaScript,
// HTML, SVG, text, pictures, office files) are not programs, though the database files
// ECMAScript under executables.
bool isProgram(std::string_view contentType, std::string_view fileName, std::string_view head);

}  // namespace ostrelo::platform

#pragma once

namespace ostrelo {

// The project's version, followed by the git description in brackets when it was built from a
// git checkout: "0.1.0 (git 1f3511b-dirty)".
const char *versionText();

}  // namespace ostrelo

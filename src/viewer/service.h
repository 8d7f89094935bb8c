#pragma once

// The objects the viewer borrows besides the administration object (whose names are the protocol
// header's): names only, every call late-bound.

namespace ostrelo::viewer::service {

inline constexpr const char *StreamProgId = "ADODB.Stream";

// ADO's published values.
inline constexpr int adTypeBinary = 1;
inline constexpr int adSaveCreateNotExist = 1;
inline constexpr int adSaveCreateOverWrite = 2;
// SaveToFile's third argument, our stream's own: a file only this user may read (0600, a link
// at the name replaced, never followed). Without it the file is shared as saved files are.
inline constexpr int SavePrivate = 1;

}  // namespace ostrelo::viewer::service

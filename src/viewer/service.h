#pragma once

// How the viewer reaches the server and the objects it borrows: names only, every call late-bound.

namespace ostrelo::viewer::service {

inline constexpr const char *AdminProgId = "Qorvan.QorvanAdmin";
inline constexpr const char *StreamProgId = "ADODB.Stream";

// ViewFlags bits of APIHTTPCacheView.
inline constexpr int ViewRegExpr = 1;
inline constexpr int ViewPrivates = 2;
inline constexpr int ViewEnumAll = 4;
inline constexpr int ViewDetailed = 8;

// ADO's published values.
inline constexpr int adTypeBinary = 1;
inline constexpr int adSaveCreateNotExist = 1;
inline constexpr int adSaveCreateOverWrite = 2;
// SaveToFile's third argument, our stream's own: a file only this user may read (0600, a link
// at the name replaced, never followed). Without it the file is shared as saved files are.
inline constexpr int SavePrivate = 1;

// APIGetAttr: attribute 3 is a proxy user's display name.
inline constexpr int AttrUserDisplayName = 3;

}  // namespace ostrelo::viewer::service

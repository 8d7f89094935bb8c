#pragma once

// How the administration object is found; the viewer includes this header and links nothing of
// the server.
namespace ostrelo::admin {

inline constexpr const char *kAdminProgId = "Qorvan.QorvanAdmin";
inline constexpr const char *kAdminClsid = "{8E2F4C71-3A5D-4B96-9C0E-D41B7A62F35E}";
// The loadable in-process server, in the module folder of the installation.
inline constexpr const char *kAdminModuleName = "qorvan_admin.so";

}  // namespace ostrelo::admin

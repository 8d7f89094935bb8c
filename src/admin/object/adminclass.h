#pragma once

#include "adminprotocol.h"

// How the server's programs and module name the administration object's class. The viewer needs
// only its ProgID, which it takes from the protocol header.
namespace ostrelo::admin {

inline constexpr const char *kAdminProgId = protocol::kAdminProgId.c_str();
inline constexpr const char *kAdminClsid = "{8E2F4C71-3A5D-4B96-9C0E-D41B7A62F35E}";
// The loadable in-process server, in the module folder of the installation.
inline constexpr const char *kAdminModuleName = "qorvan_admin.so";

}  // namespace ostrelo::admin

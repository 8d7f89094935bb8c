#pragma once

#include "admin/object/objectstore.h"


namespace ostrelo::admin::sqlite {

// The server's own store: no keys in server.conf; "config store sqlite" takes no options and
// keeps the other kinds' keys in the file; check counts (and with repair mends) what checkStore
// finds.
extern const StoreKindAdmin kAdmin;

}  // namespace ostrelo::admin::sqlite

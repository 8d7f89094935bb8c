#pragma once

#include "admin/stores/sqlite/store.h"

#include <string>
#include <vector>

namespace ostrelo::admin {

// What a check of the store found. Derived data (the listing blocks, content records that no
// object uses, files that the index does not name) can be made anew or removed; damage to the
// objects themselves (the index's own structure, an object's fields, a missing or cut content
// file) cannot, and is reported as such.
struct StoreCheck {
    std::vector<std::string> findings;  // one line each
    size_t derived = 0;    // faults in derived data
    size_t repaired = 0;   // of those, mended
    size_t objects = 0;    // faults in the objects themselves
};

// Checks the store; with repair, makes the derived data anew where it does not agree.
StoreCheck checkStore(CacheStore &store, bool repair);

}  // namespace ostrelo::admin

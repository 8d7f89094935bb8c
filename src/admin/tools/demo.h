#pragma once

#include "admin/stores/sqlite/store.h"

#include <cstdint>

namespace ostrelo::admin {

struct DemoSummary {
    size_t objects = 0;
    size_t contents = 0;
    size_t users = 0;
};

// Adds count realistic objects in one transaction: about 40 hosts, paths with Cyrillic
// letters, spaces, "+", "%" and query strings, all 13 content categories (the first objects go
// through every kind of content once), a share marked private, a share no longer fresh, ten
// users with display names and one without, and real small contents shared between objects.
// The same seed gives the same objects.
DemoSummary generateDemo(CacheStore &store, size_t count, std::uint64_t seed = 1);

}  // namespace ostrelo::admin

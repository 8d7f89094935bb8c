#pragma once

#include "admin/stores/sqlite/store.h"

#include <chrono>
#include <filesystem>
#include <functional>
#include <istream>

namespace ostrelo::admin {

// An import commits at least every kImportBatchObjects objects and every kImportBatchTime, and
// then leaves the store's write lock free for kImportPause.
constexpr size_t kImportBatchObjects = 2000;
constexpr std::chrono::milliseconds kImportBatchTime{250};
constexpr std::chrono::milliseconds kImportPause{5};

struct ImportSummary {
    size_t objects = 0;
    size_t users = 0;
};

// Adds the objects and users of JSON Lines input, all or nothing (a failure removes what the
// import committed already). An object line has "url",
// "content_type", "body_base64" or "body_file", and optionally "user", "private",
// "cache_time", "last_modified", "expires" (local times "YYYY-MM-DD hh:mm:ss"); a user line
// has "user" and "display_name". A body file is named relative to baseFolder and must lie
// inside it. A bad line fails the whole import with an AdminError naming the line.
ImportSummary importJsonLines(CacheStore &store, std::istream &in, const std::filesystem::path &baseFolder);

// Checks one line as an import does (without opening a body file); an AdminError says what is
// wrong with it.
void checkImportLine(const std::string &line);

// For tests: called once the input has been read and checked, before the store is written.
void setImportHookForTesting(std::function<void()> afterParse);

}  // namespace ostrelo::admin

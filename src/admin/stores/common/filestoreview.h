#pragma once

#include "admin/stores/common/filecacheview.h"
#include "admin/stores/common/filestore.h"

#include <cstdint>
#include <iosfwd>
#include <optional>
#include <string>

namespace ostrelo::admin::stores {

// What the entries of a file cache seen through a FileStore (Squid, Apache) show in a listing
// (FileCacheView).
struct FileStoreRows {
    using Cache = FileStore;
    using Entry = FileStore::Entry;

    static std::uint64_t generation(const FileStore &store) { return store.generation(); }
    static bool usable(const Entry &e) { return e.usable; }
    static bool isPrivate(const Entry &e) { return e.info.isPrivate; }
    static bool fresh(const Entry &e, std::int64_t now) { return e.info.expires != kNoTime && e.info.expires > now; }
    static const std::string &key(const Entry &e) { return e.info.url; }
    static std::int64_t bodySize(const Entry &e) { return e.info.bodySize; }
    static const TypeText &type(const FileStore &, const Entry &e, TypeTexts &texts)
    {
        return texts.named(e.info.contentType);
    }
    static constexpr UrlRules kUrlRules = kStrictUrlRules;
    static std::string filePath(const FileStore &store, const Entry &e) { return store.kind().filePath(e.path); }
    static std::optional<std::int64_t> cacheTime(const Entry &e) { return timeUnless(e.info.date, kNoTime); }
    static std::optional<std::int64_t> lastModified(const Entry &e) { return timeUnless(e.info.lastModified, kNoTime); }

    static void writeStats(FileStore &store, std::ostream &out);               // in filestores.cpp
    static void writeList(FileStore &store, bool detailed, std::ostream &out);  // in filestores.cpp
};

using FileStoreView = FileCacheView<FileStoreRows>;

}  // namespace ostrelo::admin::stores

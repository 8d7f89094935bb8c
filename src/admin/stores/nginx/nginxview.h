#pragma once

#include "admin/stores/common/filecacheview.h"
#include "admin/stores/nginx/nginxcache.h"

#include <cstdint>
#include <iosfwd>
#include <optional>
#include <string>

namespace ostrelo::admin::nginx {

// What an nginx cache's entries show in a listing (stores::FileCacheView). A delete changes
// the cache's layout generation, so it begins a new listing.
struct NginxRows {
    using Cache = NginxCache;
    using Entry = NginxCache::Entry;

    static std::uint64_t generation(const NginxCache &cache) { return cache.layoutGeneration(); }
    static bool usable(const Entry &e) { return !e.dead && e.usable; }
    static bool isPrivate(const Entry &e) { return e.isPrivate; }
    static bool fresh(const Entry &e, std::int64_t now) { return e.validSec > now; }
    static const std::string &key(const Entry &e) { return e.key; }
    static std::int64_t bodySize(const Entry &e) { return e.bodySize(); }
    static const TypeText &type(const NginxCache &cache, const Entry &e, TypeTexts &texts)
    {
        if (const TypeText *known = texts.find(e.type))
            return *known;
        return texts.set(e.type, cache.typeName(e.type));
    }
    static constexpr UrlRules kUrlRules = kKeyUrlRules;
    static std::string filePath(const NginxCache &cache, const Entry &e) { return cache.filePath(e); }
    static std::optional<std::int64_t> cacheTime(const Entry &e) { return e.date; }
    static std::optional<std::int64_t> lastModified(const Entry &e)
    {
        return timeUnless(e.lastModified, NginxCache::kNoTime);
    }

    static void writeStats(NginxCache &cache, std::ostream &out);               // in nginxstore.cpp
    static void writeList(NginxCache &cache, bool detailed, std::ostream &out);  // in nginxkind.cpp
};

using NginxView = stores::FileCacheView<NginxRows>;

}  // namespace ostrelo::admin::nginx

// Feeds arbitrary bytes as nginx cache files through the reader: whatever a cache folder holds,
// parsing never crashes and never claims a body outside the file.

#include "admin/stores/nginx/cachefile.h"

#include <cstdint>
#include <cstdlib>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, size_t size)
{
    using namespace ostrelo::admin::nginx;
    const std::string_view bytes(reinterpret_cast<const char *>(data), size);
    // The whole file, and its first bytes of a longer file (as a listing reads it).
    for (const std::int64_t fileSize : {static_cast<std::int64_t>(size), static_cast<std::int64_t>(size) + 4096}) {
        CacheFileInfo info;
        if (parseCacheFile(bytes, fileSize, info) != FileFault::None)
            continue;
        // An accepted file's regions lie inside it, in order.
        if (info.headerStart > info.bodyStart || info.bodyStart > fileSize)
            std::abort();
        const KeyParts parts = splitKey(info.key);
        if (parts.host.size() + parts.local.size() > info.key.size())
            std::abort();
    }
    FileName name;
    if (parseFileName(bytes, name) && fileNameText(name) != bytes)
        std::abort();
    return 0;
}

// Feeds arbitrary bytes as Squid swap files and swap.state logs through the readers: whatever a
// cache folder holds, reading never crashes and never claims a body outside the file.

#include "admin/stores/squid/swapfile.h"

#include <cstdint>
#include <cstdlib>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, size_t size)
{
    using namespace ostrelo::admin::squid;
    const std::string_view bytes(reinterpret_cast<const char *>(data), size);
    for (const std::int64_t fileSize : {static_cast<std::int64_t>(size), static_cast<std::int64_t>(size) + 4096}) {
        SwapFileInfo info;
        if (parseSwapFile(bytes, fileSize, info) != SwapFault::None)
            continue;
        if (info.metaSize < 5 || info.bodyOffset() > fileSize || info.url.empty())
            std::abort();
    }
    SwapLog log;
    if (replaySwapLog(bytes, log) == LogFault::None) {
        if (log.live.size() > size / static_cast<std::size_t>(log.recordSize))
            std::abort();
        for (const SwapLogRecord &r : log.live)
            if (r.filen < 0 || r.filen > swaplog::kFilenMask || swapFilePath(r.filen, 16, 256).size() != 14)
                std::abort();
    }
    return 0;
}

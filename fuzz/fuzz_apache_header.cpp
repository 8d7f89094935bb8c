// Feeds arbitrary bytes as mod_cache_disk .header files through the reader: whatever a CacheRoot
// holds, reading never crashes and never claims more than the file holds.

#include "admin/stores/apache/headerfile.h"

#include <cstdint>
#include <cstdlib>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, size_t size)
{
    using namespace ostrelo::admin::apache;
    const std::string_view bytes(reinterpret_cast<const char *>(data), size);
    HeaderInfo info;
    const HeaderFault f = parseHeaderFile(bytes, info);
    if (f == HeaderFault::None || f == HeaderFault::NoBody) {
        if (info.headerSize > size)
            std::abort();
        if (!info.isVary && (info.key.empty() || info.key.size() > size))
            std::abort();
        if (info.isVary && info.varyHeaders.empty())
            std::abort();
    }
    return 0;
}

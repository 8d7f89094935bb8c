// Feeds arbitrary bytes as the server's configuration file: a mistake is an error naming its
// line, never a crash, and an accepted configuration writes back as a text that reads the same.

#include "admin/base/datahome.h"
#include "admin/object/serverconfig.h"

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, size_t size)
{
    using namespace ostrelo::admin;
    const std::string_view text(reinterpret_cast<const char *>(data), size);
    ServerConfig config;
    try {
        config = parseServerConfig(text, "server.conf");
    } catch (const AdminError &) {
        return 0;
    }
    const std::string written = formatServerConfig(config);
    try {
        if (formatServerConfig(parseServerConfig(written, "server.conf")) != written)
            std::abort();
    } catch (const AdminError &) {
        std::abort();
    }
    return 0;
}

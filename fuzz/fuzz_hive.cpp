// Feeds arbitrary bytes as a settings hive file through its parser: a damaged or hostile file
// is refused with a format error, never a crash, and whatever it accepts writes back as a text
// that parses to the same hive.

#include "registry/hive.h"
#include "registry/registry.h"

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, size_t size)
{
    using namespace ostrelo::platform;
    const std::string_view text(reinterpret_cast<const char *>(data), size);
    std::string written;
    try {
        written = hive::Hive::parse(text, "fuzz.reg").serialize();
    } catch (const RegistryError &) {
        return 0;
    }
    std::string again;
    try {
        again = hive::Hive::parse(written, "fuzz.reg").serialize();
    } catch (const RegistryError &) {
        std::abort();  // the hive's own text must parse
    }
    if (again != written)
        std::abort();
    return 0;
}

// Feeds arbitrary bytes as a line of an import: the JSON reader and the import's checks refuse
// what they cannot use with an error, never a crash or a read past the line.

#include "admin/base/datahome.h"
#include "admin/tools/importer.h"
#include "admin/tools/jsonline.h"

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, size_t size)
{
    using namespace ostrelo::admin;
    const std::string line(reinterpret_cast<const char *>(data), size);
    try {
        const JsonObject o = parseJsonObject(line);
        for (const auto &[key, value] : o.members())
            if (o.find(key) == nullptr)
                std::abort();
    } catch (const JsonError &) {
    }
    try {
        checkImportLine(line);
    } catch (const AdminError &) {
    }
    return 0;
}

/*
 * Passes the bytes to zlib's size_t variant, starting from CRC 0.
 */
#include "admin/base/crc32.h"

#include <zlib.h>

namespace ostrelo::admin {

std::uint32_t crc32(const std::uint8_t *data, size_t len)
{
    return static_cast<std::uint32_t>(::crc32_z(0, data, len));
}

}  // namespace ostrelo::admin

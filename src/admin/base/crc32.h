#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace ostrelo::admin {

// zlib's CRC-32 (PNG, ZIP, gzip and nginx's cache headers use it), over lengths beyond 32 bits
// and without zlib's header in every file that needs it.
std::uint32_t crc32(const std::uint8_t *data, size_t len);
inline std::uint32_t crc32(std::string_view data)
{
    return crc32(reinterpret_cast<const std::uint8_t *>(data.data()), data.size());
}

}  // namespace ostrelo::admin

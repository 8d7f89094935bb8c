#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace ostrelo::admin {

// CRC-32 as zlib, PNG, ZIP, gzip and nginx's cache headers compute it.
std::uint32_t crc32(const std::uint8_t *data, size_t len);
inline std::uint32_t crc32(std::string_view data)
{
    return crc32(reinterpret_cast<const std::uint8_t *>(data.data()), data.size());
}

}  // namespace ostrelo::admin

/*
 * Computes a reflected CRC-32 a byte at a time from a 256-entry table built on the first call.
 */
#include "admin/base/crc32.h"

#include <array>

namespace ostrelo::admin {

std::uint32_t crc32(const std::uint8_t *data, size_t len)
{
    static const auto table = [] {
        std::array<std::uint32_t, 256> t{};
        for (std::uint32_t i = 0; i < 256; ++i) {
            std::uint32_t c = i;
            for (int k = 0; k < 8; ++k)
                c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
            t[i] = c;
        }
        return t;
    }();
    std::uint32_t c = 0xFFFFFFFFu;
    for (size_t i = 0; i < len; ++i)
        c = table[(c ^ data[i]) & 0xff] ^ (c >> 8);
    // With no input the two inversions cancel, so the result is 0.
    return c ^ 0xFFFFFFFFu;
}

}  // namespace ostrelo::admin

#pragma once

#include <bit>
#include <cstddef>
#include <cstring>
#include <string>
#include <string_view>

namespace ostrelo::fields {

// Fixed-size fields of binary records. The proxies write their cache files in the byte order of
// the machine they run on, which is the order these are read in by default; the server's packed
// listings and the registry's numbers are little-endian on every machine. The caller has checked
// that the bytes are there.

template <typename T>
T byteSwapped(T v)
{
    unsigned char b[sizeof v];
    std::memcpy(b, &v, sizeof v);
    for (std::size_t i = 0; i < sizeof v / 2; ++i) {
        const unsigned char t = b[i];
        b[i] = b[sizeof v - 1 - i];
        b[sizeof v - 1 - i] = t;
    }
    std::memcpy(&v, b, sizeof v);
    return v;
}

template <typename T, std::endian order = std::endian::native>
T load(const void *at)
{
    T v;
    std::memcpy(&v, at, sizeof v);
    if constexpr (order != std::endian::native)
        v = byteSwapped(v);
    return v;
}

template <typename T, std::endian order = std::endian::native>
void store(void *at, T v)
{
    if constexpr (order != std::endian::native)
        v = byteSwapped(v);
    std::memcpy(at, &v, sizeof v);
}

template <typename T, std::endian order = std::endian::native>
T fieldAt(std::string_view bytes, std::size_t offset)
{
    return load<T, order>(bytes.data() + offset);
}

template <typename T, std::endian order = std::endian::native>
void putField(std::string &out, std::size_t offset, T v)
{
    store<T, order>(out.data() + offset, v);
}

template <typename T, std::endian order = std::endian::native>
void appendField(std::string &out, T v)
{
    if constexpr (order != std::endian::native)
        v = byteSwapped(v);
    out.append(reinterpret_cast<const char *>(&v), sizeof v);
}

}  // namespace ostrelo::fields

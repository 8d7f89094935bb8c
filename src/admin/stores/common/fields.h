#pragma once

#include <cstddef>
#include <cstring>
#include <string>
#include <string_view>

namespace ostrelo::admin::stores {

// Fixed-size fields of the caches' binary records, in the machine's own byte order (the order
// the proxy servers write them in). The caller has checked that the bytes are there.
template <typename T>
T fieldAt(std::string_view bytes, std::size_t offset)
{
    T v;
    std::memcpy(&v, bytes.data() + offset, sizeof v);
    return v;
}

template <typename T>
void putField(std::string &out, std::size_t offset, T v)
{
    std::memcpy(out.data() + offset, &v, sizeof v);
}

template <typename T>
void appendField(std::string &out, T v)
{
    out.append(reinterpret_cast<const char *>(&v), sizeof v);
}

}  // namespace ostrelo::admin::stores

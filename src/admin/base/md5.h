#pragma once

#include <array>
#include <memory>
#include <string_view>

class QCryptographicHash;

namespace ostrelo::admin {

// The proxies name their files and keys by MD5: nginx its cache files, Squid its store keys,
// mod_cache_disk its header and data files. Qt's MD5 computes it; its header stays out of ours,
// whose includers have names of their own that Qt's macros would take.
using Md5Digest = std::array<unsigned char, 16>;

// An MD5 over several pieces, as if they were one.
class Md5Hasher final {
public:
    Md5Hasher();
    ~Md5Hasher();
    Md5Hasher(const Md5Hasher &) = delete;
    Md5Hasher &operator=(const Md5Hasher &) = delete;

    void add(std::string_view data);
    void add(const Md5Digest &digest);
    Md5Digest digest() const;

private:
    std::unique_ptr<QCryptographicHash> m_hash;
};

Md5Digest md5(std::string_view data);

}  // namespace ostrelo::admin

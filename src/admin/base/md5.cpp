/*
 * Feeds pieces of bytes into one Qt hash object and copies its result out as 16 raw bytes; the
 * one-call form runs the same steps.
 */
#include "admin/base/md5.h"

#include <QCryptographicHash>

#include <cstring>

namespace ostrelo::admin {

Md5Hasher::Md5Hasher() : m_hash(std::make_unique<QCryptographicHash>(QCryptographicHash::Md5)) {}

Md5Hasher::~Md5Hasher() = default;

void Md5Hasher::add(std::string_view data)
{
    m_hash->addData(QByteArrayView(data.data(), static_cast<qsizetype>(data.size())));
}

void Md5Hasher::add(const Md5Digest &digest)
{
    add(std::string_view(reinterpret_cast<const char *>(digest.data()), digest.size()));
}

Md5Digest Md5Hasher::digest() const
{
    Md5Digest out;
    // The view points into the hasher's own memory, so the bytes are copied out.
    std::memcpy(out.data(), m_hash->resultView().data(), out.size());
    return out;
}

Md5Digest md5(std::string_view data)
{
    Md5Hasher h;
    h.add(data);
    return h.digest();
}

}  // namespace ostrelo::admin

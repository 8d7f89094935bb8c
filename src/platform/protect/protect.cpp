#include "protect/protect.h"

#include "files/fd.h"
#include "files/wholefile.h"
#include "registry/userfolders.h"

#include <sodium.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace ostrelo::platform {
namespace {

constexpr std::uint8_t Version = 1;
constexpr size_t KeyBytes = crypto_aead_xchacha20poly1305_ietf_KEYBYTES;
constexpr size_t NonceBytes = crypto_aead_xchacha20poly1305_ietf_NPUBBYTES;
constexpr size_t TagBytes = crypto_aead_xchacha20poly1305_ietf_ABYTES;
constexpr size_t HeaderBytes = 1 + NonceBytes;

static_assert(KeyBytes == 32 && NonceBytes == 24);

void initialiseSodium()
{
    static const bool ready = sodium_init() >= 0;
    if (!ready)
        throw ProtectError("The cryptography library could not be initialised");
}

// Wiped however the scope is left.
struct SecretKey {
    unsigned char bytes[KeyBytes];
    SecretKey() = default;
    SecretKey(const SecretKey &) = delete;
    SecretKey &operator=(const SecretKey &) = delete;
    ~SecretKey() { sodium_memzero(bytes, sizeof bytes); }
};

std::string failure(const std::string &what, const std::string &path)
{
    return what + " '" + path + "': " + std::strerror(errno);
}

// false when there is no key file yet. The key must be a plain file of ours of the key's size: a
// symbolic link at the name or another user's file is not used. (The folder itself is not
// checked here: it is the user's own data folder.) Our own key with a wider mode is narrowed to
// 0600, as it should have been.
bool readKey(const std::string &path, SecretKey &key)
{
    Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
    if (fd.get() < 0) {
        if (errno == ENOENT)
            return false;
        if (errno == ELOOP)
            throw ProtectError("The protection key '" + path + "' is a symbolic link; it was not used");
        throw ProtectError(failure("Cannot read the protection key", path));
    }
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0)
        throw ProtectError(failure("Cannot read the protection key", path));
    if (!S_ISREG(st.st_mode) || st.st_size != static_cast<off_t>(KeyBytes))
        throw ProtectError("The protection key '" + path + "' is not a key of " + std::to_string(KeyBytes) +
                           " bytes; it was left as it is");
    if (st.st_uid != ::geteuid())
        throw ProtectError("The protection key '" + path + "' belongs to another user; it was not used");
    if ((st.st_mode & 077) != 0 && ::fchmod(fd.get(), 0600) != 0)
        throw ProtectError(failure("Cannot make the protection key private", path));
    size_t got = 0;
    while (got < KeyBytes) {
        const ssize_t n = ::read(fd.get(), key.bytes + got, KeyBytes - got);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            throw ProtectError(failure("Cannot read the protection key", path));
        got += static_cast<size_t>(n);
    }
    return true;
}

// The key appears under its name complete or not at all, and a key that another process made
// first wins: the name is taken exclusively, never replaced. The key is written as an unnamed
// file that gets its name when it is on disk, so a crash leaves no half-written key nor a
// temporary file beside it (where the file system has no unnamed files, the named temporary
// that a crash leaves is removed by the next write into the folder).
void createKey(const std::string &path, SecretKey &key)
{
    const std::string folder = userfolders::parentFolder(path);
    std::string error;
    if (!userfolders::makeFolders(folder, error))
        throw ProtectError(error);
    randombytes_buf(key.bytes, sizeof key.bytes);
    try {
        writeWholeFile(path, FileAccess::Private, IfExists::Refuse, [&](int fd) {
            size_t done = 0;
            while (done < KeyBytes) {
                const ssize_t n = ::write(fd, key.bytes + done, KeyBytes - done);
                if (n < 0 && errno == EINTR)
                    continue;
                if (n <= 0)
                    return false;
                done += static_cast<size_t>(n);
            }
            return true;
        });
    } catch (const WriteFailure &e) {
        // Another process made the key first: that one is used.
        if (readKey(path, key))
            return;
        throw ProtectError("Cannot create the protection key '" + path + "': " + e.what());
    }
}

std::vector<unsigned char> associatedData(std::string_view purpose)
{
    std::vector<unsigned char> ad;
    ad.reserve(1 + purpose.size());
    ad.push_back(Version);
    ad.insert(ad.end(), purpose.begin(), purpose.end());
    return ad;
}

}  // namespace

std::string protectKeyPath()
{
    return userfolders::dataHome() + "/ostrelo/protect.key";
}

std::vector<std::uint8_t> protectData(std::span<const std::uint8_t> plain, std::string_view purpose)
{
    initialiseSodium();
    const std::string path = protectKeyPath();
    SecretKey key;
    if (!readKey(path, key))
        createKey(path, key);

    std::vector<std::uint8_t> sealed(HeaderBytes + plain.size() + TagBytes);
    sealed[0] = Version;
    unsigned char *nonce = sealed.data() + 1;
    randombytes_buf(nonce, NonceBytes);
    const std::vector<unsigned char> ad = associatedData(purpose);
    unsigned long long sealedLength = 0;
    crypto_aead_xchacha20poly1305_ietf_encrypt(sealed.data() + HeaderBytes, &sealedLength, plain.data(), plain.size(),
                                               ad.data(), ad.size(), nullptr, nonce, key.bytes);
    sealed.resize(HeaderBytes + static_cast<size_t>(sealedLength));
    return sealed;
}

std::optional<std::vector<std::uint8_t>> unprotectData(std::span<const std::uint8_t> sealed, std::string_view purpose)
{
    initialiseSodium();
    if (sealed.size() < HeaderBytes + TagBytes || sealed[0] != Version)
        return std::nullopt;
    SecretKey key;
    if (!readKey(protectKeyPath(), key))
        return std::nullopt;

    // Never a null buffer, even for an empty message.
    std::vector<std::uint8_t> plain(std::max<size_t>(sealed.size() - HeaderBytes - TagBytes, 1));
    const std::vector<unsigned char> ad = associatedData(purpose);
    unsigned long long plainLength = 0;
    if (crypto_aead_xchacha20poly1305_ietf_decrypt(plain.data(), &plainLength, nullptr, sealed.data() + HeaderBytes,
                                                   sealed.size() - HeaderBytes, ad.data(), ad.size(),
                                                   sealed.data() + 1, key.bytes) != 0) {
        sodium_memzero(plain.data(), plain.size());
        return std::nullopt;
    }
    plain.resize(static_cast<size_t>(plainLength));
    return plain;
}

void wipe(std::string &secret)
{
    if (!secret.empty())
        sodium_memzero(secret.data(), secret.size());
    secret.clear();
}

void wipe(std::u16string &secret)
{
    if (!secret.empty())
        sodium_memzero(secret.data(), secret.size() * sizeof(char16_t));
    secret.clear();
}

}  // namespace ostrelo::platform

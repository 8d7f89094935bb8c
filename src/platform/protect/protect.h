#pragma once

// Per-user data protection: bytes that only the same user, on the same account, can turn back.
//
// Sealed with XChaCha20-Poly1305 under a random key of the user's, kept in
// $XDG_DATA_HOME/ostrelo/protect.key (~/.local/share when unset; folder 0700, file 0600,
// created on first protection; a key that is a link, not a plain file, or another user's is not
// used, and our own with a wider mode is narrowed to 0600). Layout: version byte 1 | 24-byte nonce | ciphertext and tag.
// The version byte and the purpose are bound in as associated data, so bytes protected for one
// purpose do not unprotect for another.
//
// Neither function puts the data into an error message; the caller owns the plain bytes it
// passes in and gets back, and should wipe them when it is done.

#include <cstdint>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace ostrelo::platform {

// The key cannot be created or read, or the key file is not a key. The file is never replaced
// in that case: what it protected would be lost with it.
class ProtectError final : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

std::vector<std::uint8_t> protectData(std::span<const std::uint8_t> plain, std::string_view purpose);

// nullopt when the bytes were not protected under this user's key for this purpose, or were
// changed since; also when the user has no key yet (none is created here). Throws ProtectError
// for a key file that exists but cannot be used.
std::optional<std::vector<std::uint8_t>> unprotectData(std::span<const std::uint8_t> sealed,
                                                        std::string_view purpose);

// Overwrites a secret's bytes (a password, plain bytes) and empties it, before its memory is
// given back.
void wipe(std::string &secret);
void wipe(std::u16string &secret);

// The key file, from the environment at the time of the call.
std::string protectKeyPath();

}  // namespace ostrelo::platform

#pragma once

#include "protect/protect.h"

#include <filesystem>
#include <string>
#include <string_view>

namespace ostrelo::admin {

// The API password is kept only as an Argon2id hash (libsodium's password hashing) in the data
// folder, mode 0600.
inline constexpr const char *kPasswordHashName = "api-password.hash";
inline constexpr size_t kMinPasswordLength = 8;

// Minimal is for tests, which hash many passwords and need no protection against guessing.
enum class HashCost { Interactive, Minimal };

void storePassword(const std::filesystem::path &home, std::string_view password,
                   HashCost cost = HashCost::Interactive);
bool hasPassword(const std::filesystem::path &home);
// True when the password is the stored one; a missing or unreadable hash is an AdminError.
bool checkPassword(const std::filesystem::path &home, std::string_view password);

// A fresh random password of letters and digits.
std::string generatePassword(size_t length = 24);

using platform::wipe;

}  // namespace ostrelo::admin

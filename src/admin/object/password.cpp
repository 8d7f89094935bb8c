/*
 * Keeps the API password as a one-line Argon2id hash in the data folder and checks candidates
 * against it. The hash string carries its own salt and cost settings, so checkPassword needs
 * nothing but the file and handles either HashCost alike.
 */
#include "admin/object/password.h"

#include "admin/base/datahome.h"

#include <sodium.h>

#include <fstream>
#include <iterator>

namespace ostrelo::admin {
namespace {

void initSodium()
{
    // Calling this again is harmless: sodium_init gives 1 when the library is already set up, and
    // only a negative result is a failure.
    if (sodium_init() < 0)
        throw AdminError("The cryptography library could not be initialised");
}

}  // namespace

void storePassword(const std::filesystem::path &home, std::string_view password, HashCost cost)
{
    initSodium();
    if (password.size() < kMinPasswordLength)
        throw AdminError("The API password must have at least " + std::to_string(kMinPasswordLength) + " characters");
    const bool minimal = cost == HashCost::Minimal;
    char hash[crypto_pwhash_STRBYTES];
    if (crypto_pwhash_str_alg(hash, password.data(), password.size(),
                              minimal ? crypto_pwhash_OPSLIMIT_MIN : crypto_pwhash_OPSLIMIT_INTERACTIVE,
                              minimal ? crypto_pwhash_MEMLIMIT_MIN : crypto_pwhash_MEMLIMIT_INTERACTIVE,
                              crypto_pwhash_ALG_ARGON2ID13) != 0)
        throw AdminError("Hashing the API password failed: not enough memory");
    // The file is touched only once the hash exists, so a password that is too short or a failed
    // hashing leaves the earlier one in force.
    ensurePrivateFolder(home);
    writePrivateFile(home / kPasswordHashName, std::string(hash) + "\n");
}

bool hasPassword(const std::filesystem::path &home)
{
    // With the error code, a folder that cannot be examined counts as no password instead of
    // throwing.
    std::error_code ec;
    return std::filesystem::is_regular_file(home / kPasswordHashName, ec);
}

bool checkPassword(const std::filesystem::path &home, std::string_view password)
{
    initSodium();
    const std::filesystem::path file = home / kPasswordHashName;
    std::ifstream in(file, std::ios::binary);
    if (!in) {
        if (!hasPassword(home))
            throw AdminError("No API password is set in '" + home.string() +
                             "': set one with 'qorvan-admin init' or 'qorvan-admin passwd'");
        throw AdminError("Cannot read the API password hash '" + file.string() + "'");
    }
    std::string hash((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // storePassword ends the line with a newline, which is not part of the hash string.
    while (!hash.empty() && (hash.back() == '\n' || hash.back() == '\r'))
        hash.pop_back();
    // Verification fails alike for a wrong password and a malformed hash, so damage is sorted out
    // first. The size must leave room for the terminating zero that STRBYTES includes.
    if (hash.empty() || hash.size() >= crypto_pwhash_STRBYTES || hash.rfind("$argon2id$", 0) != 0)
        throw AdminError("The API password hash '" + file.string() + "' is damaged");
    return crypto_pwhash_str_verify(hash.c_str(), password.data(), password.size()) == 0;
}

std::string generatePassword(size_t length)
{
    initSodium();
    // I, O, l, 0 and 1 are absent, being easily misread. That leaves 57 characters; sizeof - 1
    // keeps the terminating zero from being drawn.
    static constexpr char kAlphabet[] = "ABCDEFGHJKLMNPQRSTUVWXYZabcdefghijkmnopqrstuvwxyz23456789";
    std::string out(length, '\0');
    for (char &c : out)
        c = kAlphabet[randombytes_uniform(sizeof(kAlphabet) - 1)];
    return out;
}

}  // namespace ostrelo::admin

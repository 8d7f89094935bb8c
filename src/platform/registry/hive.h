#pragma once

// The contents of one hive and its text form; the file handling is in registry.cpp.

#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace ostrelo::platform::hive {

// The registry's own numbers for the value kinds, as hex(N) spells them in the file.
inline constexpr std::uint32_t RegSz = 1;
inline constexpr std::uint32_t RegExpandSz = 2;
inline constexpr std::uint32_t RegBinary = 3;
inline constexpr std::uint32_t RegDword = 4;

inline constexpr std::string_view RootName = "HKEY_CURRENT_USER";

struct Value {
    std::string name;  // "" is the unnamed value, "@" in the file
    std::uint32_t type = RegSz;
    // Text kinds hold the UTF-8 bytes of the text, without a terminating NUL.
    std::vector<std::uint8_t> data;
};

struct Key {
    std::string path;  // below the root, components joined by "\"; "" is the root
    std::vector<Value> values;
};

// The registry compares names without regard to case; this is the form they are compared in.
std::string foldCase(std::string_view name);

// Splits a key path into its components; false when one is empty or holds a character that
// the file could not carry.
bool splitPath(std::string_view path, std::vector<std::string_view> &components);

// Names may hold any character but NUL and line breaks.
bool isValidName(std::string_view name);

class Hive final {
public:
    // Throws HiveFormatError naming fileName and the line.
    static Hive parse(std::string_view text, const std::string &fileName);
    std::string serialize() const;

    const Key *findKey(std::string_view path) const;
    // Creates the key and every missing parent; path must be valid (splitPath).
    Key &ensureKey(std::string_view path);

    static const Value *findValue(const Key &key, std::string_view name);
    // Replaces a value of the same name (keeping its place and the stored spelling) or adds one.
    static void setValue(Key &key, Value value);
    static bool removeValue(Key &key, std::string_view name);

    const std::vector<Key> &keys() const { return m_keys; }

private:
    std::vector<Key> m_keys;
    std::unordered_map<std::string, std::size_t> m_index;  // folded path -> m_keys position
};

}  // namespace ostrelo::platform::hive

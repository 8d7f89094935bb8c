#pragma once

#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace ostrelo::admin {

// One line of JSON Lines input, an object of plain values (text, numbers, true/false, null).
// Nested objects and arrays are refused: no line of ours needs them.
struct JsonValue {
    enum class Kind { Null, Bool, Number, String };
    Kind kind = Kind::Null;
    bool boolean = false;
    std::string text;  // a string's value, or a number as written
};

class JsonObject final {
public:
    const JsonValue *find(std::string_view key) const;
    const std::vector<std::pair<std::string, JsonValue>> &members() const { return m_members; }
    void add(std::string key, JsonValue value);

private:
    std::vector<std::pair<std::string, JsonValue>> m_members;
};

class JsonError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Fails with JsonError saying what is wrong and at which column (from 1).
JsonObject parseJsonObject(std::string_view line);

}  // namespace ostrelo::admin

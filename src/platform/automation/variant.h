#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <variant>
#include <vector>

namespace ostrelo::automation {

class Dispatch;
using DispatchPtr = std::shared_ptr<Dispatch>;
using Bytes = std::vector<std::uint8_t>;

enum class VarType { Empty, Null, Bool, I4, I8, Str, Dispatch, Bytes };

// An automation value. An object reference is counted: the object goes when the last variant
// (or other holder) that refers to it is cleared or replaced. A by-reference variant points at
// the caller's own variable; reads and writes go through to it.
class Variant final {
public:
    Variant() = default;
    Variant(bool b) : m_value(b) {}
    Variant(std::int32_t i) : m_value(i) {}
    Variant(std::int64_t i) : m_value(i) {}
    Variant(std::u16string s) : m_value(std::move(s)) {}
    Variant(const char16_t *s) : m_value(std::u16string(s)) {}
    Variant(DispatchPtr obj) : m_value(std::move(obj)) {}
    Variant(Bytes b) : m_value(std::move(b)) {}

    static Variant null();
    static Variant byRef(Variant &target);

    bool isByRef() const { return m_ref != nullptr; }
    // The variable a by-reference variant points at; the variant itself otherwise.
    Variant &deref();
    const Variant &deref() const;

    VarType type() const;
    bool isEmpty() const { return type() == VarType::Empty; }
    bool isNull() const { return type() == VarType::Null; }
    bool isObject() const { return type() == VarType::Dispatch && object() != nullptr; }

    // Conversions in the automation manner; failures throw TypeMismatchError.
    // Text: empty gives empty text, null fails, numbers and Booleans give their decimal text.
    std::u16string toText() const;
    // The text a text variant holds, without a copy; null for any other kind.
    const std::u16string *textIfText() const;
    std::int32_t toInt32() const;
    std::int64_t toInt64() const;
    bool toBool() const;

    DispatchPtr object() const;
    const Bytes &bytes() const;
    Bytes &bytes();

    // Assigning a value through a by-reference variant writes the target; use assign() for that.
    void assign(Variant value);
    void clear();

private:
    struct NullTag {
        bool operator==(const NullTag &) const = default;
    };
    std::variant<std::monostate, NullTag, bool, std::int32_t, std::int64_t, std::u16string, DispatchPtr, Bytes>
        m_value;
    Variant *m_ref = nullptr;
};

}  // namespace ostrelo::automation

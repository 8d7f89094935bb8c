/*
 * Builds, reads, converts and replaces automation values. Readers go through deref() first, so a
 * by-reference variant behaves as the variable it points at. toInt64() holds the numeric rules,
 * and toInt32() and toBool() only narrow its result. assign() writes through a reference, while
 * clear() acts on the variant itself and leaves the variable it pointed at untouched.
 */
#include "automation/variant.h"

#include "automation/errors.h"
#include "text/utf.h"

#include <charconv>
#include <limits>

namespace ostrelo::automation {

Variant Variant::null()
{
    Variant v;
    v.m_value = NullTag{};
    return v;
}

Variant Variant::byRef(Variant &target)
{
    Variant v;
    // Resolved here because deref() follows a single step: a reference made from a reference
    // points at the final variable. The pointer owns nothing, so that variable must outlive the
    // result.
    v.m_ref = &target.deref();
    return v;
}

Variant &Variant::deref()
{
    return m_ref ? *m_ref : *this;
}

const Variant &Variant::deref() const
{
    return m_ref ? *m_ref : *this;
}

VarType Variant::type() const
{
    const Variant &v = deref();
    // The enumerators of VarType must keep the order of the alternatives in m_value: index 5 is
    // the u16string and so Str.
    return static_cast<VarType>(v.m_value.index());
}

std::u16string Variant::toText() const
{
    const Variant &v = deref();
    switch (v.type()) {
    case VarType::Empty:
        return {};
    case VarType::Str:
        return std::get<std::u16string>(v.m_value);
    case VarType::Bool:
        return std::get<bool>(v.m_value) ? u"True" : u"False";
    case VarType::I4:
        return text::toUtf16(std::to_string(std::get<std::int32_t>(v.m_value)));
    case VarType::I8:
        return text::toUtf16(std::to_string(std::get<std::int64_t>(v.m_value)));
    default:
        throw TypeMismatchError();
    }
}

const std::u16string *Variant::textIfText() const
{
    return std::get_if<std::u16string>(&deref().m_value);
}

std::int64_t Variant::toInt64() const
{
    const Variant &v = deref();
    switch (v.type()) {
    case VarType::Empty:
        return 0;
    case VarType::Bool:
        // True is -1, not 1, so callers should test for nonzero.
        return std::get<bool>(v.m_value) ? -1 : 0;
    case VarType::I4:
        return std::get<std::int32_t>(v.m_value);
    case VarType::I8:
        return std::get<std::int64_t>(v.m_value);
    case VarType::Str: {
        const std::string s = text::toUtf8(std::get<std::u16string>(v.m_value));
        std::int64_t out = 0;
        // The whole text must be a decimal number: "-7" gives -7, while "12 ", "+5" and a number
        // beyond 64 bits all end in TypeMismatchError.
        auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
        if (ec != std::errc() || p != s.data() + s.size() || s.empty())
            throw TypeMismatchError();
        return out;
    }
    default:
        throw TypeMismatchError();
    }
}

std::int32_t Variant::toInt32() const
{
    const std::int64_t v = toInt64();
    if (v < std::numeric_limits<std::int32_t>::min() || v > std::numeric_limits<std::int32_t>::max())
        throw OleError(DispE_Overflow);
    return static_cast<std::int32_t>(v);
}

bool Variant::toBool() const
{
    return toInt64() != 0;
}

DispatchPtr Variant::object() const
{
    const Variant &v = deref();
    if (auto p = std::get_if<DispatchPtr>(&v.m_value))
        return *p;
    return nullptr;
}

const Bytes &Variant::bytes() const
{
    const Variant &v = deref();
    if (auto p = std::get_if<Bytes>(&v.m_value))
        return *p;
    throw TypeMismatchError();
}

Bytes &Variant::bytes()
{
    Variant &v = deref();
    if (auto p = std::get_if<Bytes>(&v.m_value))
        return *p;
    throw TypeMismatchError();
}

void Variant::assign(Variant value)
{
    Variant &target = deref();
    // Keep what is being replaced alive until the new value is in place, so that an object's
    // destructor never sees a half-assigned variable.
    auto incoming = value.isByRef() ? value.deref().m_value : std::move(value.m_value);
    // The new value was taken before this move, so assigning a variable a reference to itself
    // keeps its value.
    auto old = std::move(target.m_value);
    target.m_value = std::move(incoming);
    target.m_ref = nullptr;
}

void Variant::clear()
{
    // Held until the function returns, so an object's destructor that looks back at this variant
    // finds it already empty.
    auto old = std::move(m_value);
    m_value = std::monostate{};
    m_ref = nullptr;
}

}  // namespace ostrelo::automation

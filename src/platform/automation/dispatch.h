#pragma once

#include "automation/hresult.h"
#include "automation/variant.h"

#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace ostrelo::automation {

using DispId = std::int32_t;

enum class InvokeKind { Method, PropertyGet, PropertyPut };

// What an object reports when an invoke fails with DispE_Exception.
struct ExcepInfo {
    HResult code = 0;
    std::optional<std::u16string> description;
};

// The late-bound interface: a name is looked up to an id, and the id is invoked with positional
// arguments (first argument first). By-reference arguments are Variant::byRef of the caller's
// variable; the object writes through them.
class Dispatch {
public:
    virtual ~Dispatch() = default;
    virtual HResult getIdOfName(std::u16string_view name, DispId &id) = 0;
    virtual HResult invoke(DispId id, InvokeKind kind, std::vector<Variant> &args, Variant &result,
                           ExcepInfo &excep) = 0;
};

// Thrown by a member of a DispatchObject to report an automation exception with a description.
class AutomationException : public std::runtime_error {
public:
    explicit AutomationException(const std::string &description, HResult code = E_Fail)
        : std::runtime_error(description), m_code(code) {}
    HResult code() const { return m_code; }

private:
    HResult m_code;
};

// Thrown by a member to fail with a bare code and no description (e.g. DispE_BadParamCount).
class AutomationFailure : public std::runtime_error {
public:
    explicit AutomationFailure(HResult code) : std::runtime_error("automation failure"), m_code(code) {}
    HResult code() const { return m_code; }

private:
    HResult m_code;
};

// A convenient base for objects of our own: members are registered by name (case-insensitive,
// as automation names are) with a handler per invoke kind. A handler that throws
// AutomationException becomes DispE_Exception with its text as the description; OleError and
// AutomationFailure pass their code; any other std::exception becomes E_Fail with its text.
class DispatchObject : public Dispatch {
public:
    using Args = std::vector<Variant>;
    using Handler = std::function<Variant(Args &)>;

    HResult getIdOfName(std::u16string_view name, DispId &id) override;
    HResult invoke(DispId id, InvokeKind kind, std::vector<Variant> &args, Variant &result,
                   ExcepInfo &excep) override;

protected:
    void addMethod(std::string_view name, Handler h);
    void addProperty(std::string_view name, Handler get, Handler put);

    // Argument helpers for handlers: throw DispE_BadParamCount / type mismatch as automation does.
    static void expectArgs(const Args &args, size_t count);

private:
    struct Member {
        std::u16string name;
        Handler method;
        Handler get;
        Handler put;
    };
    std::vector<Member> m_members;
};

}  // namespace ostrelo::automation

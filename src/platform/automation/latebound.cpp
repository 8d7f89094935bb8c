/*
 * Calls members of automation objects by name. An Arg holds its value as a Variant and, when it
 * goes by reference, a pointer to the caller's variable, which must outlive the call. callMethod,
 * getProperty and setProperty hand their arguments to LateBoundCall::run, which looks the name up,
 * invokes the id, copies changed values back and turns a failure code into an exception.
 */
#include "automation/latebound.h"

#include "automation/dispatch.h"
#include "automation/errors.h"
#include "text/utf.h"

#include <deque>

namespace ostrelo::automation {

Arg Arg::text(std::string_view utf8)
{
    Arg a;
    a.m_value = Variant(text::toUtf16(utf8));
    return a;
}

// The object works on the UTF-16 copy in m_value; copyBack converts that into utf8 once the call
// has returned.
Arg Arg::textRef(std::string &utf8)
{
    Arg a;
    a.m_kind = Kind::TextRef;
    a.m_value = Variant(text::toUtf16(utf8));
    a.m_target = &utf8;
    return a;
}

Arg Arg::i4(std::int32_t v)
{
    Arg a;
    a.m_value = Variant(v);
    return a;
}

Arg Arg::i4Ref(std::int32_t &v)
{
    Arg a;
    a.m_kind = Kind::I4Ref;
    a.m_value = Variant(v);
    a.m_target = &v;
    return a;
}

Arg Arg::i8(std::int64_t v)
{
    Arg a;
    a.m_value = Variant(v);
    return a;
}

Arg Arg::i8Ref(std::int64_t &v)
{
    Arg a;
    a.m_kind = Kind::I8Ref;
    a.m_value = Variant(v);
    a.m_target = &v;
    return a;
}

Arg Arg::value(Variant v)
{
    Arg a;
    a.m_value = std::move(v);
    return a;
}

// m_value stays empty: the object gets a reference to v itself, so no copying back is needed.
Arg Arg::ref(Variant &v)
{
    Arg a;
    a.m_kind = Kind::VariantRef;
    a.m_target = &v;
    return a;
}

class LateBoundCall {
public:
    static Variant run(const Variant &object, std::string_view name, InvokeKind kind, std::vector<Arg> &args)
    {
        // The local pointer keeps the target alive even if the call changes the variable it came
        // from.
        DispatchPtr disp = object.object();
        if (!disp)
            throw InvalidVariantOperation();

        DispId id = 0;
        const HResult lookup = disp->getIdOfName(text::toUtf16(name), id);
        if (lookup == DispE_UnknownName)
            throw OleError(lookup, "Method '" + std::string(name) + "' not supported by automation object");
        // Any other failure to look the name up (a server gone, say) says what it is.
        if (failed(lookup))
            throw OleError(lookup);

        // Some of these values refer to elements of args, so args must not be resized until
        // copyBack is done.
        std::vector<Variant> values;
        values.reserve(args.size());
        for (Arg &a : args) {
            if (a.m_kind == Arg::Kind::VariantRef)
                values.push_back(Variant::byRef(*static_cast<Variant *>(a.m_target)));
            else if (a.m_kind == Arg::Kind::Value)
                values.push_back(a.m_value);
            else
                values.push_back(Variant::byRef(a.m_value));
        }

        Variant result;
        ExcepInfo excep;
        const HResult hr = disp->invoke(id, kind, values, result, excep);
        // Runs before the failure test, so values the object wrote before failing still reach the
        // caller's variables.
        copyBack(args);
        if (failed(hr)) {
            // With DispE_Exception the object's own code is thrown, unless that is 0; then
            // DispE_Exception itself is.
            const HResult code = (hr == DispE_Exception && excep.code) ? excep.code : hr;
            // An empty or blank description says nothing: the code's own text does.
            if (hr == DispE_Exception && excep.description) {
                std::string description = trimDescription(text::toUtf8(*excep.description));
                if (!description.empty())
                    throw OleError(code, std::move(description));
            }
            throw OleError(code);
        }
        return result;
    }

private:
    static void copyBack(std::vector<Arg> &args)
    {
        for (Arg &a : args) {
            // The try sits inside the loop so that one argument that does not convert leaves the
            // others to be copied.
            try {
                switch (a.m_kind) {
                case Arg::Kind::TextRef:
                    *static_cast<std::string *>(a.m_target) = text::toUtf8(a.m_value.toText());
                    break;
                case Arg::Kind::I4Ref:
                    *static_cast<std::int32_t *>(a.m_target) = a.m_value.toInt32();
                    break;
                case Arg::Kind::I8Ref:
                    *static_cast<std::int64_t *>(a.m_target) = a.m_value.toInt64();
                    break;
                // Value has no target, and VariantRef was written through directly.
                default:
                    break;
                }
            } catch (const std::exception &) {
                // The callee left a value that does not convert back; the variable keeps its own.
            }
        }
    }
};

Variant callMethod(const Variant &object, std::string_view name, std::vector<Arg> args)
{
    return LateBoundCall::run(object, name, InvokeKind::Method, args);
}

Variant getProperty(const Variant &object, std::string_view name, std::vector<Arg> args)
{
    return LateBoundCall::run(object, name, InvokeKind::PropertyGet, args);
}

void setProperty(const Variant &object, std::string_view name, Arg value)
{
    std::vector<Arg> args;
    args.push_back(std::move(value));
    LateBoundCall::run(object, name, InvokeKind::PropertyPut, args);
}

}  // namespace ostrelo::automation

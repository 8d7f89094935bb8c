#include "automation/latebound.h"

#include "automation/dispatch.h"
#include "automation/errors.h"
#include "automation/rpc.h"
#include "text/utf.h"

#include <deque>
#include <stdexcept>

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
        DispatchPtr disp = object.object();
        if (!disp)
            throw InvalidVariantOperation();
        const DispId id = lookUp(*disp, name);
        std::vector<Variant> values = valuesOf(args);
        Variant result;
        ExcepInfo excep;
        const HResult hr = disp->invoke(id, kind, values, result, excep);
        copyBack(args);
        if (failed(hr))
            throwFailure(hr, excep);
        return result;
    }

    static DispId lookUp(Dispatch &disp, std::string_view name)
    {
        DispId id = 0;
        const HResult lookup = disp.getIdOfName(text::toUtf16(name), id);
        if (lookup == DispE_UnknownName)
            throw OleError(lookup, "Method '" + std::string(name) + "' not supported by automation object");
        // Any other failure to look the name up (a server gone, say) says what it is.
        if (failed(lookup))
            throw OleError(lookup);
        return id;
    }

    // The arguments as the object gets them; by-reference ones point into args, which must
    // stay where they are until the call is done.
    static std::vector<Variant> valuesOf(std::vector<Arg> &args)
    {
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
        return values;
    }

    [[noreturn]] static void throwFailure(HResult hr, const ExcepInfo &excep)
    {
        const HResult code = (hr == DispE_Exception && excep.code) ? excep.code : hr;
        // An empty or blank description says nothing: the code's own text does.
        if (hr == DispE_Exception && excep.description) {
            std::string description = trimDescription(text::toUtf8(*excep.description));
            if (!description.empty())
                throw OleError(code, std::move(description));
        }
        throw OleError(code);
    }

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

struct PendingCall::State {
    Variant object;
    std::string name;
    std::vector<Arg> args;
    std::vector<Variant> values;
    // Set when the request went to another process; otherwise the call is made by take().
    std::shared_ptr<rpc::RemoteDispatch> remote;
    std::uint32_t call = 0;
    std::exception_ptr failure;
};

PendingCall beginMethod(const Variant &object, std::string_view name, std::vector<Arg> args)
{
    PendingCall pending;
    pending.m_state = std::make_unique<PendingCall::State>();
    PendingCall::State &st = *pending.m_state;
    st.object = object;
    st.name = std::string(name);
    st.args = std::move(args);
    auto remote = std::dynamic_pointer_cast<rpc::RemoteDispatch>(object.object());
    if (!remote)
        return pending;
    try {
        const DispId id = LateBoundCall::lookUp(*remote, name);
        st.values = LateBoundCall::valuesOf(st.args);
        st.call = remote->channelRef().begin(remote->id(), id, InvokeKind::Method, st.values);
        st.remote = std::move(remote);
    } catch (...) {
        st.failure = std::current_exception();
    }
    return pending;
}

PendingCall::PendingCall() = default;

PendingCall::~PendingCall()
{
    drop();
}

PendingCall::PendingCall(PendingCall &&other) noexcept = default;

PendingCall &PendingCall::operator=(PendingCall &&other) noexcept
{
    if (this != &other) {
        drop();
        m_state = std::move(other.m_state);
    }
    return *this;
}

void PendingCall::drop()
{
    const std::unique_ptr<State> st = std::move(m_state);
    if (st && st->remote)
        st->remote->channelRef().abandon(st->call);
}

void PendingCall::settle() noexcept
{
    const std::unique_ptr<State> st = std::move(m_state);
    if (!st || !st->remote || st->failure)
        return;
    try {
        // The answer lands in the call's own copies: nothing is written back.
        Variant result;
        ExcepInfo excep;
        (void)st->remote->channelRef().finish(st->call, st->values, result, excep);
    } catch (...) {
    }
}

bool beginsAtOnce(const Variant &object)
{
    return std::dynamic_pointer_cast<rpc::RemoteDispatch>(object.object()) != nullptr;
}

Variant PendingCall::take()
{
    if (!m_state)
        throw std::logic_error("PendingCall::take without a call");
    const std::unique_ptr<State> st = std::move(m_state);
    if (st->failure)
        std::rethrow_exception(st->failure);
    if (!st->remote)
        return LateBoundCall::run(st->object, st->name, InvokeKind::Method, st->args);
    Variant result;
    ExcepInfo excep;
    const HResult hr = st->remote->channelRef().finish(st->call, st->values, result, excep);
    LateBoundCall::copyBack(st->args);
    if (failed(hr))
        LateBoundCall::throwFailure(hr, excep);
    return result;
}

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

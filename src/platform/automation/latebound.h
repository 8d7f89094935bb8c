#pragma once

#include "automation/variant.h"

#include <cstdint>
#include <exception>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace ostrelo::automation {

// One positional argument of a late-bound call. Text is the window's 8-bit (UTF-8) text and goes
// to the object as UTF-16; by-reference arguments point at the caller's own variable and are
// copied back when the call returns.
class Arg final {
public:
    static Arg text(std::string_view utf8);
    static Arg textRef(std::string &utf8);
    static Arg i4(std::int32_t v);
    static Arg i4Ref(std::int32_t &v);
    static Arg i8(std::int64_t v);
    static Arg i8Ref(std::int64_t &v);
    static Arg value(Variant v);
    static Arg ref(Variant &v);

private:
    enum class Kind { Value, TextRef, I4Ref, I8Ref, VariantRef };
    Kind m_kind = Kind::Value;
    Variant m_value;
    void *m_target = nullptr;
    friend class LateBoundCall;
    friend class PendingCall;
};

// A method call whose answer is taken later. An object of another process gets the request at
// once and works on it while the caller does something else (the server builds the next page
// of a listing while the viewer places this one); any other object is called when the answer
// is taken. Nothing fails when the call begins: a failure, the connection's included, is thrown
// by take() as callMethod would throw it, and by-reference arguments are written back then.
// A call not taken (a listing stopped) is dropped: its answer is read and thrown away when it
// comes, and an object of this process is not called at all.
class PendingCall final {
public:
    PendingCall();
    ~PendingCall();
    PendingCall(PendingCall &&other) noexcept;
    PendingCall &operator=(PendingCall &&other) noexcept;
    PendingCall(const PendingCall &) = delete;
    PendingCall &operator=(const PendingCall &) = delete;

    // Begun and neither taken nor dropped.
    bool pending() const { return m_state != nullptr; }
    Variant take();
    void drop();
    // Waits for an answer on its way and throws it away, so that the other end is not left
    // with answers nobody reads (an object of this process is not called); nothing fails.
    void settle() noexcept;

private:
    struct State;
    std::unique_ptr<State> m_state;
    friend PendingCall beginMethod(const Variant &object, std::string_view name, std::vector<Arg> args);
};
PendingCall beginMethod(const Variant &object, std::string_view name, std::vector<Arg> args = {});
// Whether beginMethod sends the call to this object at once (an object of another process),
// rather than making it when the answer is taken.
bool beginsAtOnce(const Variant &object);

// Every call looks the name up immediately before invoking it; nothing is cached. Failures throw
// OleError (or InvalidVariantOperation) with the message the platform would show.
Variant callMethod(const Variant &object, std::string_view name, std::vector<Arg> args = {});
Variant getProperty(const Variant &object, std::string_view name, std::vector<Arg> args = {});
void setProperty(const Variant &object, std::string_view name, Arg value);

}  // namespace ostrelo::automation

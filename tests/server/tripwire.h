/*
 * Learns the watched name's id when the caller looks it up, then counts invocations by that id, so
 * a test can kill a server at a chosen call.
 */
#pragma once

#include "automation/dispatch.h"

#include <functional>
#include <string>

namespace ostrelo::testing {

// Passes every call to another object, and runs a hook before the n-th call of one name.
class Tripwire final : public automation::Dispatch {
public:
    Tripwire(automation::DispatchPtr inner, std::u16string name, int nth, std::function<void()> hook)
        : m_inner(std::move(inner)), m_name(std::move(name)), m_nth(nth), m_hook(std::move(hook))
    {
    }
    automation::HResult getIdOfName(std::u16string_view name, automation::DispId &id) override
    {
        const automation::HResult hr = m_inner->getIdOfName(name, id);
        if (name == m_name)
            m_id = id;
        return hr;
    }
    automation::HResult invoke(automation::DispId id, automation::InvokeKind kind,
                               std::vector<automation::Variant> &args, automation::Variant &result,
                               automation::ExcepInfo &excep) override
    {
        // The count grows only for the watched id and equals m_nth once: with 3, two calls pass,
        // and the hook runs before the third is forwarded, which then meets its effect.
        if (id == m_id && ++m_seen == m_nth && m_hook)
            m_hook();
        return m_inner->invoke(id, kind, args, result, excep);
    }

private:
    automation::DispatchPtr m_inner;
    std::u16string m_name;
    int m_nth;
    std::function<void()> m_hook;
    // Stands until the watched name is looked up; calls under other ids before that are not
    // counted.
    automation::DispId m_id = -100;
    int m_seen = 0;
};

}  // namespace ostrelo::testing

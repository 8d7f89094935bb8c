/*
 * Implements late-bound objects whose members live in one vector, where a member's id is its index
 * plus one. Registration appends to that vector, getIdOfName searches it, and invoke runs the
 * handler that the id and the kind of call select, turning exceptions into result codes. Ids
 * already handed out stay valid because members are appended here and neither removed nor
 * reordered.
 */
#include "automation/dispatch.h"

#include "automation/errors.h"
#include "text/utf.h"

#include <algorithm>

namespace ostrelo::automation {
void DispatchObject::addMethod(std::string_view name, Handler h)
{
    // A name registered twice gets two entries, but the search runs from the front, so the first
    // one answers.
    m_members.push_back({text::toUtf16(name), std::move(h), {}, {}});
}

void DispatchObject::addProperty(std::string_view name, Handler get, Handler put)
{
    m_members.push_back({text::toUtf16(name), {}, std::move(get), std::move(put)});
}

void DispatchObject::expectArgs(const Args &args, size_t count)
{
    if (args.size() != count)
        throw AutomationFailure(DispE_BadParamCount);
}

HResult DispatchObject::getIdOfName(std::u16string_view name, DispId &id)
{
    for (size_t i = 0; i < m_members.size(); ++i) {
        if (text::equalNoCase(m_members[i].name, name)) {
            id = static_cast<DispId>(i + 1);
            return S_Ok;
        }
    }
    id = -1;
    return DispE_UnknownName;
}

HResult DispatchObject::invoke(DispId id, InvokeKind kind, std::vector<Variant> &args, Variant &result,
                               ExcepInfo &excep)
{
    // Ids are one-based: with three members 1 to 3 pass, while 0, 4 and the -1 of a failed lookup
    // are refused.
    if (id < 1 || static_cast<size_t>(id) > m_members.size())
        return DispE_MemberNotFound;
    Member &m = m_members[static_cast<size_t>(id - 1)];
    // h will point into m_members, so a handler must not register members while it runs: growth of
    // the vector would move it.
    Handler *h = nullptr;
    switch (kind) {
    case InvokeKind::Method:
        // A property get may be invoked as a method, as automation clients often do.
        h = m.method ? &m.method : (m.get ? &m.get : nullptr);
        break;
    case InvokeKind::PropertyGet:
        h = m.get ? &m.get : (m.method ? &m.method : nullptr);
        break;
    case InvokeKind::PropertyPut:
        h = m.put ? &m.put : nullptr;
        break;
    }
    if (!h)
        return DispE_MemberNotFound;
    try {
        result.assign((*h)(args));
        return S_Ok;
    } catch (const AutomationException &e) {
        excep.code = e.code();
        excep.description = text::toUtf16(e.what());
        return DispE_Exception;
    } catch (const AutomationFailure &e) {
        return e.code();
    } catch (const OleError &e) {
        // An error of a nested call: carry its message as our description.
        excep.code = e.code();
        excep.description = text::toUtf16(e.what());
        return DispE_Exception;
    } catch (const std::exception &e) {
        // The exception types caught above derive from std::exception too, so this clause has to
        // stay last.
        excep.code = E_Fail;
        excep.description = text::toUtf16(e.what());
        return DispE_Exception;
    }
}

}  // namespace ostrelo::automation

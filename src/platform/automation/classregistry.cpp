#include "automation/classregistry.h"

#include "automation/errors.h"

#include <algorithm>

#include <dlfcn.h>

namespace ostrelo::automation {
namespace {

thread_local int t_initCount = 0;

bool equalNoCase(std::string_view a, std::string_view b)
{
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               auto up = [](char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 32) : c; };
               return up(x) == up(y);
           });
}

}  // namespace

ClassRegistry &ClassRegistry::global()
{
    static ClassRegistry registry;
    return registry;
}

void ClassRegistry::registerClass(std::string progId, std::string clsid, unsigned contexts, ClassFactory factory)
{
    std::lock_guard lock(m_mutex);
    std::erase_if(m_entries, [&](const Entry &e) { return equalNoCase(e.progId, progId); });
    m_entries.push_back({std::move(progId), std::move(clsid), contexts, std::move(factory)});
}

void ClassRegistry::unregisterClass(std::string_view progId)
{
    std::lock_guard lock(m_mutex);
    std::erase_if(m_entries, [&](const Entry &e) { return equalNoCase(e.progId, progId); });
}

bool ClassRegistry::isRegistered(std::string_view progId) const
{
    std::string clsid;
    return succeeded(clsidFromProgId(progId, clsid));
}

HResult ClassRegistry::clsidFromProgId(std::string_view progId, std::string &clsid) const
{
    std::lock_guard lock(m_mutex);
    for (const Entry &e : m_entries) {
        if (equalNoCase(e.progId, progId)) {
            clsid = e.clsid;
            return S_Ok;
        }
    }
    return CoE_ClassString;
}

HResult ClassRegistry::createInstance(const std::string &clsid, unsigned contexts, DispatchPtr &out) const
{
    if (t_initCount <= 0)
        return CoE_NotInitialized;
    ClassFactory factory;
    {
        std::lock_guard lock(m_mutex);
        for (const Entry &e : m_entries) {
            if (e.clsid == clsid && (e.contexts & contexts)) {
                factory = e.factory;
                break;
            }
        }
    }
    if (!factory)
        return RegDbE_ClassNotReg;
    try {
        out = factory();
    } catch (const OleError &e) {
        return e.code();
    } catch (const std::exception &) {
        return CoE_ServerExecFailure;
    }
    return out ? S_Ok : E_NoInterface;
}

ScopedClassRegistration::ScopedClassRegistration(std::string progId, ClassFactory factory, unsigned contexts)
    : m_progId(std::move(progId))
{
    ClassRegistry::global().registerClass(m_progId, "{test:" + m_progId + "}", contexts, std::move(factory));
}

ScopedClassRegistration::~ScopedClassRegistration()
{
    ClassRegistry::global().unregisterClass(m_progId);
}

ClassFactory moduleFactory(std::string modulePath, std::string clsid)
{
    return [modulePath = std::move(modulePath), clsid = std::move(clsid)]() -> DispatchPtr {
        using Entry = HResult (*)(const char *, DispatchPtr *);
        void *handle = dlopen(modulePath.c_str(), RTLD_NOW | RTLD_LOCAL);
        if (!handle)
            throw OleError(E_ModNotFound);
        auto entry = reinterpret_cast<Entry>(dlsym(handle, "ostreloGetClassObject"));
        if (!entry)
            throw OleError(RegDbE_ClassNotReg);
        DispatchPtr out;
        const HResult hr = entry(clsid.c_str(), &out);
        if (failed(hr))
            throw OleError(hr);
        return out;
    };
}

Variant createOleObject(std::string_view progId)
{
    auto fail = [&](HResult hr) {
        return OleError(hr, messageForCode(hr) + ", ProgID: \"" + std::string(progId) + "\"");
    };
    std::string clsid;
    HResult hr = ClassRegistry::global().clsidFromProgId(progId, clsid);
    if (failed(hr))
        throw fail(hr);
    DispatchPtr obj;
    hr = ClassRegistry::global().createInstance(clsid, InprocServer | LocalServer, obj);
    if (failed(hr))
        throw fail(hr);
    return Variant(std::move(obj));
}

HResult coInitialize()
{
    return t_initCount++ == 0 ? S_Ok : S_False;
}

void coUninitialize()
{
    if (t_initCount > 0)
        --t_initCount;
}

int coInitCount()
{
    return t_initCount;
}

}  // namespace ostrelo::automation

#pragma once

#include "automation/hresult.h"
#include "automation/variant.h"

#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace ostrelo::automation {

// Class contexts, as bits: an object may be served in-process or by a local server.
enum ClassContext : unsigned { InprocServer = 1, LocalServer = 4 };

// Creates one object. It may throw OleError (its code is the creation's result) or any other
// exception (the creation then fails with CoE_ServerExecFailure).
using ClassFactory = std::function<DispatchPtr()>;

// Which classes exist and how they are created, by ProgID then class id, in the two steps the
// platform takes. Tests register fakes here.
class ClassRegistry final {
public:
    static ClassRegistry &global();

    void registerClass(std::string progId, std::string clsid, unsigned contexts, ClassFactory factory);
    void unregisterClass(std::string_view progId);
    bool isRegistered(std::string_view progId) const;

    // Fails with CoE_ClassString for an unknown ProgID (case-insensitive, like the registry).
    HResult clsidFromProgId(std::string_view progId, std::string &clsid) const;
    // Fails with RegDbE_ClassNotReg when no entry serves any of the contexts asked for, with
    // CoE_NotInitialized before the thread's first coInitialize.
    HResult createInstance(const std::string &clsid, unsigned contexts, DispatchPtr &out) const;

private:
    struct Entry {
        std::string progId;
        std::string clsid;
        unsigned contexts;
        ClassFactory factory;
    };
    mutable std::mutex m_mutex;
    std::vector<Entry> m_entries;
};

// A factory that serves the class from a loadable module (an in-process server), loaded on first
// use and kept loaded. The module exports
//   extern "C" HResult ostreloGetClassObject(const char *clsid, DispatchPtr *out);
// A module that cannot be loaded fails with E_ModNotFound.
ClassFactory moduleFactory(std::string modulePath, std::string clsid);

// Registers a class for the life of the guard (tests).
class ScopedClassRegistration final {
public:
    ScopedClassRegistration(std::string progId, ClassFactory factory, unsigned contexts = InprocServer);
    ~ScopedClassRegistration();
    ScopedClassRegistration(const ScopedClassRegistration &) = delete;
    ScopedClassRegistration &operator=(const ScopedClassRegistration &) = delete;

private:
    std::string m_progId;
};

// CLSIDFromProgID then CoCreateInstance (in-process and local server), asking for the dispatch
// interface. Failure: OleError with the system text followed by ", ProgID: "<progId>"".
Variant createOleObject(std::string_view progId);

// The per-thread initialisation count (CoInitialize / CoUninitialize).
HResult coInitialize();
void coUninitialize();
int coInitCount();

}  // namespace ostrelo::automation

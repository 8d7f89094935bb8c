#pragma once

#include "automation/hresult.h"
#include "automation/variant.h"

#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace ostrelo::automation {

// Class contexts, as bits: an object may be served in-process, by a local server, or by the
// server of another machine (reached through ssh, see automation/remote.h).
enum ClassContext : unsigned { InprocServer = 1, LocalServer = 4, RemoteServer = 16 };

// Creates one object. It may throw OleError (its code is the creation's result) or any other
// exception (the creation then fails with CoE_ServerExecFailure).
using ClassFactory = std::function<DispatchPtr()>;

// Which classes exist and how they are created, by ProgID then class id, in the two steps the
// platform takes. Tests register fakes here.
class ClassRegistry final {
public:
    static ClassRegistry &global();

    void registerClass(std::string progId, std::string clsid, unsigned contexts, ClassFactory factory);
    // A class served in-process by one factory and by a local server by the other; either may be
    // empty. Creation asked for both contexts prefers the in-process server, as the platform does.
    void registerClass(std::string progId, std::string clsid, ClassFactory inproc, ClassFactory local);
    void unregisterClass(std::string_view progId);
    bool isRegistered(std::string_view progId) const;

    // Fails with CoE_ClassString for an unknown ProgID (case-insensitive, like the registry).
    HResult clsidFromProgId(std::string_view progId, std::string &clsid) const;
    // Fails with RegDbE_ClassNotReg when no entry serves any of the contexts asked for, with
    // CoE_NotInitialized before the thread's first coInitialize. With RemoteServer and a server
    // name, the object is created on that machine, whose registration decides what serves it;
    // the server name is an address as parseServerAddress reads it.
    HResult createInstance(const std::string &clsid, unsigned contexts, DispatchPtr &out,
                           std::string_view serverName = {}) const;

private:
    struct Entry {
        std::string progId;
        std::string clsid;
        ClassFactory inproc;
        ClassFactory local;
    };
    mutable std::mutex m_mutex;
    std::vector<Entry> m_entries;
};

// A factory that serves the class from a loadable module (an in-process server), loaded on first
// use and kept loaded. The module exports
//   extern "C" HResult ostreloGetClassObject(const char *clsid, DispatchPtr *out);
// A module that cannot be loaded fails with E_ModNotFound.
ClassFactory moduleFactory(std::string modulePath, std::string clsid);

// A factory that asks the local server listening on a Unix domain socket for the object.
ClassFactory localServerFactory(std::string socketPath, std::string clsid);

// One class registration as a file states it:
//   [Qorvan.QorvanAdmin]
//   ClassId = {8E2F...}
//   Contexts = LocalServer          (InprocServer, LocalServer or both)
//   Module = ../../../lib/ostrelo/qorvan_admin.so   (relative to the file's folder)
//   Server = ${XDG_RUNTIME_DIR}/qorvan-gate-admin.sock
// Lines starting with "#" or ";" are comments.
struct Registration {
    std::string progId;
    std::string clsid;
    unsigned contexts = 0;
    std::filesystem::path module;
    std::string server;
};

// The registrations of one file's text; a line that cannot be read is a message in errors.
std::vector<Registration> parseRegistrations(std::string_view text, const std::filesystem::path &folder,
                                             std::vector<std::string> &errors);
// "${NAME}" replaced by the environment variable's value; empty when one is not set.
std::string expandEnvironment(std::string_view text);

// The registrations of every "*.class" file in the folders, in the order that loading applies
// them; messages gets the lines that could not be read.
std::vector<Registration> readRegistrationFolders(const std::vector<std::filesystem::path> &folders,
                                                  std::vector<std::string> &messages);

// Registers the classes of every "*.class" file in the folders, in order: a later folder's
// registration of a ProgID replaces an earlier one (the user's folder after the system's).
// Returns the messages for the lines that could not be read.
std::vector<std::string> loadRegistrationFolders(const std::vector<std::filesystem::path> &folders,
                                                 ClassRegistry &registry = ClassRegistry::global());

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
// The same on the machine that serverName names (trimmed; empty: this machine, as above).
// A name that is no address fails with its own message (AddressError) before anything starts;
// a remote failure's message has what the transport said on lines after the ProgID.
Variant createOleObject(std::string_view progId, std::string_view serverName);

// What the last failed creation on this thread said beyond its code (the platform's error
// information), taken once.
std::string takeCreationDetail();

// The per-thread initialisation count (CoInitialize / CoUninitialize).
HResult coInitialize();
void coUninitialize();
int coInitCount();

}  // namespace ostrelo::automation

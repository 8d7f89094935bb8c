#include "automation/classregistry.h"

#include "automation/errors.h"
#include "automation/remote.h"
#include "automation/rpc.h"
#include "text/utf.h"

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <utility>

#include <dlfcn.h>

namespace ostrelo::automation {
namespace {

thread_local int t_initCount = 0;
thread_local std::string t_creationDetail;

}  // namespace

// Built on the first call, which C++ makes thread-safe for a local static.
ClassRegistry &ClassRegistry::global()
{
    static ClassRegistry registry;
    return registry;
}

// Uses one factory for each context named in the bits. The others get an empty function, which
// createInstance passes over.
void ClassRegistry::registerClass(std::string progId, std::string clsid, unsigned contexts, ClassFactory factory)
{
    ClassFactory inproc = (contexts & InprocServer) ? factory : ClassFactory();
    ClassFactory local = (contexts & LocalServer) ? factory : ClassFactory();
    registerClass(std::move(progId), std::move(clsid), std::move(inproc), std::move(local));
}

// The last registration of a ProgID wins, whatever its case. Entries that share only the CLSID
// stay side by side.
void ClassRegistry::registerClass(std::string progId, std::string clsid, ClassFactory inproc, ClassFactory local)
{
    std::lock_guard lock(m_mutex);
    // Removal and insertion share one lock, so no other thread finds the ProgID missing in
    // between. The name is moved from only after the comparison.
    std::erase_if(m_entries, [&](const Entry &e) { return text::equalNoCase(e.progId, progId); });
    m_entries.push_back({std::move(progId), std::move(clsid), std::move(inproc), std::move(local)});
}

void ClassRegistry::unregisterClass(std::string_view progId)
{
    std::lock_guard lock(m_mutex);
    std::erase_if(m_entries, [&](const Entry &e) { return text::equalNoCase(e.progId, progId); });
}

// Tells whether the ProgID is known, not whether an object can be created: an entry without any
// factory counts too.
bool ClassRegistry::isRegistered(std::string_view progId) const
{
    std::string clsid;
    return succeeded(clsidFromProgId(progId, clsid));
}

// Ignores case in the ProgID and leaves clsid untouched when nothing matches.
HResult ClassRegistry::clsidFromProgId(std::string_view progId, std::string &clsid) const
{
    std::lock_guard lock(m_mutex);
    for (const Entry &e : m_entries) {
        if (text::equalNoCase(e.progId, progId)) {
            clsid = e.clsid;
            return S_Ok;
        }
    }
    return CoE_ClassString;
}

HResult ClassRegistry::createInstance(const std::string &clsid, unsigned contexts, DispatchPtr &out,
                                      std::string_view serverName) const
{
    if (t_initCount <= 0)
        return CoE_NotInitialized;
    t_creationDetail.clear();
    if ((contexts & RemoteServer) && !text::trimControlsView(serverName).empty()) {
        try {
            out = remoteActivator()(parseServerAddress(serverName), clsid);
        } catch (const ActivationError &e) {
            t_creationDetail = e.detail();
            return e.code();
        } catch (const OleError &e) {
            return e.code();
        } catch (const std::exception &e) {
            t_creationDetail = e.what();
            return CoE_ServerExecFailure;
        }
        return out ? S_Ok : E_NoInterface;
    }
    ClassFactory factory;
    {
        std::lock_guard lock(m_mutex);
        for (const Entry &e : m_entries) {
            if (e.clsid != clsid)
                continue;
            if ((contexts & InprocServer) && e.inproc)
                factory = e.inproc;
            else if ((contexts & LocalServer) && e.local)
                factory = e.local;
            if (factory)
                break;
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

// Derives the CLSID from the ProgID, so "Demo.App" gets "{test:Demo.App}" and different names do
// not collide. An entry that already has this ProgID is replaced.
ScopedClassRegistration::ScopedClassRegistration(std::string progId, ClassFactory factory, unsigned contexts)
    : m_progId(std::move(progId))
{
    ClassRegistry::global().registerClass(m_progId, "{test:" + m_progId + "}", contexts, std::move(factory));
}

// Removes whatever is registered under the ProgID by now; an entry replaced by the constructor
// does not come back.
ScopedClassRegistration::~ScopedClassRegistration()
{
    ClassRegistry::global().unregisterClass(m_progId);
}

// Loads nothing yet: a missing module shows only when an object is created. The handle stays open
// because the object's code lies in the module.
ClassFactory moduleFactory(std::string modulePath, std::string clsid)
{
    return [modulePath = std::move(modulePath), clsid = std::move(clsid)]() -> DispatchPtr {
        using Entry = HResult (*)(const char *, DispatchPtr *);
        // RTLD_NOW makes unresolved functions fail here rather than in a later call. RTLD_LOCAL
        // keeps the module's symbols apart, so that several modules can export the same entry
        // name.
        void *handle = dlopen(modulePath.c_str(), RTLD_NOW | RTLD_LOCAL);
        if (!handle)
            throw OleError(E_ModNotFound);
        // dlsym checks the name alone, so the module must export a function of exactly this
        // signature.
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

// Connects at each creation, not here. The path is used as given, without expanding "${...}".
ClassFactory localServerFactory(std::string socketPath, std::string clsid)
{
    return [socketPath = std::move(socketPath), clsid = std::move(clsid)]() -> DispatchPtr {
        return connectLocalServer(socketPath, clsid);
    };
}

// An unset or empty variable, or a missing '}', empties the whole result rather than leaving a
// path with a gap. With R set to "/run/x", "${R}/a.sock" becomes "/run/x/a.sock". Values are not
// expanded again, and a '$' without '{' is copied.
std::string expandEnvironment(std::string_view text)
{
    std::string out;
    size_t i = 0;
    while (i < text.size()) {
        if (text.compare(i, 2, "${") == 0) {
            const size_t close = text.find('}', i + 2);
            if (close == std::string_view::npos)
                return {};
            const std::string name(text.substr(i + 2, close - i - 2));
            const char *value = std::getenv(name.c_str());
            if (!value || !*value)
                return {};
            out += value;
            i = close + 1;
        } else {
            out += text[i++];
        }
    }
    return out;
}

// Reports faults in errors and reads on, so one bad line does not cost the other sections.
std::vector<Registration> parseRegistrations(std::string_view text, const std::filesystem::path &folder,
                                             std::vector<std::string> &errors)
{
    const auto trim = text::trimControlsView;
    std::vector<Registration> out;
    int lineNo = 0;
    while (!text.empty()) {
        const size_t nl = text.find('\n');
        std::string_view line = trim(text.substr(0, nl));
        // The last line may lack its newline; npos + 1 would wrap to 0, and the loop would never
        // end.
        text.remove_prefix(nl == std::string_view::npos ? text.size() : nl + 1);
        ++lineNo;
        auto error = [&](const std::string &what) { errors.push_back("line " + std::to_string(lineNo) + ": " + what); };
        if (line.empty() || line.front() == '#' || line.front() == ';')
            continue;
        if (line.front() == '[') {
            if (line.back() != ']' || line.size() < 3) {
                error("a section header must be [ProgID]");
                continue;
            }
            out.push_back({});
            out.back().progId = std::string(trim(line.substr(1, line.size() - 2)));
            continue;
        }
        const size_t eq = line.find('=');
        if (eq == std::string_view::npos) {
            error("expected Name = value");
            continue;
        }
        if (out.empty()) {
            error("a value before the first [ProgID]");
            continue;
        }
        const std::string_view key = trim(line.substr(0, eq));
        const std::string_view value = trim(line.substr(eq + 1));
        Registration &r = out.back();
        if (text::equalNoCase(key, "ClassId")) {
            r.clsid = std::string(value);
        } else if (text::equalNoCase(key, "Contexts")) {
            // Starts afresh, so a second Contexts line replaces the first instead of adding to it.
            r.contexts = 0;
            size_t at = 0;
            // Each separator ends a word, so "InprocServer, LocalServer" yields an empty word
            // between the comma and the space, which is ignored.
            while (at < value.size()) {
                size_t end = value.find_first_of(" ,\t|", at);
                if (end == std::string_view::npos)
                    end = value.size();
                const std::string_view word = value.substr(at, end - at);
                if (text::equalNoCase(word, "InprocServer"))
                    r.contexts |= InprocServer;
                else if (text::equalNoCase(word, "LocalServer"))
                    r.contexts |= LocalServer;
                else if (!word.empty())
                    error("unknown context '" + std::string(word) + "'");
                at = end + 1;
            }
        } else if (text::equalNoCase(key, "Module")) {
            const std::filesystem::path p(std::string{value});
            // A relative path counts from the folder passed in, not from the working directory of
            // the process.
            r.module = p.is_absolute() ? p : (folder / p).lexically_normal();
        } else if (text::equalNoCase(key, "Server")) {
            r.server = std::string(value);
        } else {
            error("unknown name '" + std::string(key) + "'");
        }
    }
    // Checked only at the end, because the lines of a section may come in any order.
    std::erase_if(out, [&](const Registration &r) {
        if (!r.progId.empty() && !r.clsid.empty() && r.contexts != 0)
            return false;
        errors.push_back("the registration of '" + r.progId + "' needs a ClassId and Contexts");
        return true;
    });
    return out;
}

std::vector<Registration> readRegistrationFolders(const std::vector<std::filesystem::path> &folders,
                                                  std::vector<std::string> &messages)
{
    std::vector<Registration> out;
    for (const std::filesystem::path &folder : folders) {
        std::error_code ec;
        std::vector<std::filesystem::path> files;
        for (const auto &entry : std::filesystem::directory_iterator(folder, ec))
            if (entry.path().extension() == ".class")
                files.push_back(entry.path());
        std::sort(files.begin(), files.end());
        for (const std::filesystem::path &file : files) {
            std::ifstream in(file, std::ios::binary);
            std::stringstream text;
            text << in.rdbuf();
            std::vector<std::string> errors;
            for (Registration &r : parseRegistrations(text.str(), folder, errors))
                out.push_back(std::move(r));
            for (const std::string &e : errors)
                messages.push_back(file.string() + ": " + e);
        }
    }
    return out;
}

std::vector<std::string> loadRegistrationFolders(const std::vector<std::filesystem::path> &folders,
                                                 ClassRegistry &registry)
{
    std::vector<std::string> messages;
    for (Registration &r : readRegistrationFolders(folders, messages)) {
        ClassFactory inproc, local;
        if ((r.contexts & InprocServer) && !r.module.empty())
            inproc = moduleFactory(r.module.string(), r.clsid);
        if (r.contexts & LocalServer) {
            // Expanded at each creation: the runtime folder may come later than the viewer.
            local = [server = r.server, clsid = r.clsid]() -> DispatchPtr {
                return connectLocalServer(expandEnvironment(server), clsid);
            };
        }
        registry.registerClass(std::move(r.progId), std::move(r.clsid), std::move(inproc), std::move(local));
    }
    return messages;
}

Variant createOleObject(std::string_view progId)
{
    return createOleObject(progId, {});
}

Variant createOleObject(std::string_view progId, std::string_view serverName)
{
    const std::string_view server = text::trimControlsView(serverName);
    if (!server.empty())
        parseServerAddress(server);
    auto fail = [&](HResult hr) {
        std::string message = messageForCode(hr) + ", ProgID: \"" + std::string(progId) + "\"";
        if (std::string detail = takeCreationDetail(); !detail.empty())
            message += "\n" + detail;
        return OleError(hr, std::move(message));
    };
    std::string clsid;
    HResult hr = ClassRegistry::global().clsidFromProgId(progId, clsid);
    if (failed(hr))
        throw fail(hr);
    DispatchPtr obj;
    hr = ClassRegistry::global().createInstance(clsid, server.empty() ? InprocServer | LocalServer : RemoteServer,
                                                obj, server);
    if (failed(hr))
        throw fail(hr);
    return Variant(std::move(obj));
}

std::string takeCreationDetail()
{
    return std::exchange(t_creationDetail, {});
}

// S_False means that the thread was initialised already. It still raised the count, so it needs
// its own coUninitialize.
HResult coInitialize()
{
    return t_initCount++ == 0 ? S_Ok : S_False;
}

// Surplus calls are ignored: from -1, the next coInitialize would only reach 0, and createInstance
// would still refuse.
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

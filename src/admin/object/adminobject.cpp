#include "admin/object/adminobject.h"

#include "admin/object/adminclass.h"
#include "admin/base/clock.h"
#include "admin/base/datahome.h"
#include "admin/object/contentcoding.h"
#include "admin/object/mask.h"
#include "admin/object/objectstore.h"
#include "adminprotocol.h"
#include "admin/object/serverconfig.h"
#include "admin/object/password.h"
#include "automation/classregistry.h"
#include "automation/errors.h"
#include "text/utf.h"

#include <cerrno>
#include <limits>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace ostrelo::admin {
namespace {

using Args = automation::DispatchObject::Args;
using automation::AutomationException;
using automation::Variant;
using automation::VarType;

// Takes 32- and 64-bit integers and strings; any other variant type is refused before toInt64
// could convert it. The name in what goes into the error text, as in "The start index must be an
// integer".
std::int64_t integerArg(const Variant &arg, const char *what)
{
    const Variant &v = arg.deref();
    switch (v.type()) {
    case VarType::I4:
    case VarType::I8:
    case VarType::Str:
        break;
    default:
        throw AutomationException(std::string("The ") + what + " must be an integer");
    }
    try {
        return v.toInt64();
    } catch (const std::exception &) {
        // Whatever toInt64 raised is replaced by a message that quotes the caller's own text.
        throw AutomationException(std::string("The ") + what + " '" + text::toUtf8(v.toText()) +
                                  "' is not an integer");
    }
}

std::int32_t handleArg(const Variant &arg)
{
    const std::int64_t h = integerArg(arg, "cache object handle");
    // The range is checked before the narrowing cast: 4294967297 would otherwise wrap to 1 and
    // name a different object.
    if (h < 1 || h > std::numeric_limits<std::int32_t>::max())
        throw AutomationException("Unknown cache object handle " + std::to_string(h));
    return static_cast<std::int32_t>(h);
}

// Unlike integerArg this checks no type: whatever toText can render is accepted.
std::string textArg(const Variant &arg)
{
    return text::toUtf8(arg.deref().toText());
}

// Takes the chunk by value so that a caller can move a large buffer in. A failed result becomes an
// exception, with the stream's own description preferred to the general text for the code.
void invokeWrite(const automation::DispatchPtr &stream, automation::DispId write, automation::Bytes chunk,
                 std::int32_t handle)
{
    std::vector<Variant> writeArgs;
    writeArgs.emplace_back(std::move(chunk));
    Variant result;
    automation::ExcepInfo excep;
    const automation::HResult hr = stream->invoke(write, automation::InvokeKind::Method, writeArgs, result, excep);
    if (automation::failed(hr)) {
        const std::string why = excep.description ? text::toUtf8(*excep.description) : automation::messageForCode(hr);
        throw AutomationException("Writing cache object " + std::to_string(handle) + " into the stream failed: " + why);
    }
}

// Hands size bytes from fd's position to the stream's Write, piece by piece: a large object
// never sits in memory twice. With a content encoding the decoders know, the decoded bytes go.
void writeToStream(const automation::DispatchPtr &stream, int fd, std::int64_t size, std::int32_t handle,
                   const std::string &file, std::string_view contentEncoding,
                   const AdminObject::NoteSink &notes)
{
    automation::DispId write = 0;
    if (automation::failed(stream->getIdOfName(u"Write", write)))
        throw AutomationException("The stream object passed to APIHTTPCacheRead has no Write method");
    std::string note;
    DecodingChain decoding(decodersFor(contentEncoding, &note));
    if (!note.empty() && notes)
        notes("cache object " + std::to_string(handle) + ": " + note);
    // Decoded bytes gather here until a whole chunk can be written; the decoders hand them
    // over in small pieces, so this never holds much more than a chunk.
    std::string decoded;
    const DecodedSink handOn = [&](std::string_view piece) {
        decoded.append(piece);
        if (decoded.size() >= AdminObject::kWriteChunk) {
            invokeWrite(stream, write, automation::Bytes(decoded.begin(), decoded.end()), handle);
            decoded.clear();
        }
    };
    const auto decodeFailed = [&](const AdminError &e) {
        return AutomationException("Cache object " + std::to_string(handle) + " (" + std::string(contentEncoding) +
                                   "): " + e.what());
    };
    std::int64_t left = size;
    while (left > 0) {
        automation::Bytes chunk(static_cast<size_t>(std::min<std::int64_t>(left, AdminObject::kWriteChunk)));
        size_t got = 0;
        while (got < chunk.size()) {
            const ssize_t n = ::read(fd, chunk.data() + got, chunk.size() - got);
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0)
                throw AutomationException("The content of cache object " + std::to_string(handle) +
                                          " cannot be read from '" + file +
                                          "': " + (n < 0 ? errnoText(errno) : std::string("it ended early")));
            got += static_cast<size_t>(n);
        }
        left -= static_cast<std::int64_t>(got);
        if (decoding.empty()) {
            invokeWrite(stream, write, std::move(chunk), handle);
            continue;
        }
        try {
            decoding.decode(std::string_view(reinterpret_cast<const char *>(chunk.data()), chunk.size()), handOn);
        } catch (const AdminError &e) {
            throw decodeFailed(e);
        }
    }
    if (!decoding.empty()) {
        try {
            decoding.finish(handOn);
        } catch (const AdminError &e) {
            throw decodeFailed(e);
        }
        if (!decoded.empty())
            invokeWrite(stream, write, automation::Bytes(decoded.begin(), decoded.end()), handle);
    }
}

}  // namespace

// A failed folder lookup does not stop construction. APILogon throws the kept text before it can
// set m_loggedOn, so the other methods stay refused and never use the empty path.
AdminObject::AdminObject()
{
    try {
        m_home = dataHome();
    } catch (const std::exception &e) {
        // Reported by the first call, which is where the viewer shows errors.
        m_homeError = e.what();
    }
    registerMembers();
}

AdminObject::AdminObject(std::filesystem::path home) : m_home(std::move(home))
{
    registerMembers();
}

// Defined here because the unique_ptr members need the complete ObjectStore and ServerConfig,
// which the header only declares.
AdminObject::~AdminObject() = default;

void AdminObject::requireLogon() const
{
    if (!m_loggedOn)
        throw AutomationException("Not logged on: call APILogon first");
}

// The reference is good only until the next call of store(), which may close that store, so each
// method fetches it anew and keeps it no longer than the call.
ObjectStore &AdminObject::store()
{
    // One stat a call: an administrator's change of the configuration counts from the next call,
    // not from the next connection.
    ConfigStamp stamp;
    struct stat st {};
    // Taken before the file is loaded: a change in between leaves an older stamp, and the next
    // call reads again. Without a file the stamp stays at -1 throughout, so a file that appears or
    // vanishes counts as a change.
    if (::stat((m_home / kServerConfigName).c_str(), &st) == 0)
        stamp = {static_cast<std::int64_t>(st.st_dev), static_cast<std::int64_t>(st.st_ino),
                 static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec,
                 static_cast<std::int64_t>(st.st_size)};
    if (m_config && !(stamp == m_configStamp))
        m_config.reset();
    if (!m_config) {
        // If loading throws, m_config stays empty and the next call tries again.
        m_config = std::make_unique<ServerConfig>(loadServerConfig(m_home));
        m_configStamp = stamp;
        // An open store that still fits the new configuration is kept, together with its paging
        // state.
        if (m_store && !m_store->serves(*m_config)) {
            m_paging.forget();
            m_store.reset();
        }
    }
    if (!m_store)
        m_store = openStore(m_home, *m_config);
    return *m_store;
}

void AdminObject::registerMembers()
{
    addMethod(protocol::APILogon.c_str(), [this](Args &args) -> Variant {
        expectArgs(args, 1);
        if (!m_homeError.empty())
            throw AutomationException(m_homeError);
        m_loggedOn = false;
        std::u16string typed = args[0].deref().toText();
        std::string password = text::toUtf8(typed);
        wipe(typed);
        bool ok = false;
        try {
            ok = checkPassword(m_home, password);
        } catch (...) {
            wipe(password);
            throw;
        }
        wipe(password);
        if (!ok)
            throw AutomationException("Wrong API password");
        m_loggedOn = true;
        return {};
    });

    addMethod(protocol::APIHTTPCacheView.c_str(), [this](Args &args) -> Variant {
        requireLogon();
        expectArgs(args, 5);
        const std::string mask = textArg(args[0]);
        const std::int64_t flags = integerArg(args[1], "ViewFlags value");
        if (!args[2].deref().toText().empty())
            throw AutomationException("The third argument of APIHTTPCacheView is reserved and must be empty");
        const std::int64_t start = integerArg(args[3], "start index");
        const std::int64_t end = integerArg(args[4], "end index");
        if (flags < 0 || flags > std::numeric_limits<std::int32_t>::max())
            throw AutomationException("Invalid ViewFlags value " + std::to_string(flags));
        // Whatever the store and the kind of mask: a whole-match mask this long matches no URL
        // worth the search, and a pattern this long costs minutes over a large cache.
        checkMaskLength(mask);
        ObjectStore &objects = store();
        return Variant(m_paging.page(objects, Query{mask, static_cast<std::int32_t>(flags)}, start, end));
    });

    // The stored variant leaves a coded body as it lies in the cache, for a viewer that shows both.
    for (const bool decoded : {true, false}) {
        const char *const name = decoded ? protocol::APIHTTPCacheRead.c_str() : protocol::APIHTTPCacheReadStored.c_str();
        addMethod(name, [this, decoded, name](Args &args) -> Variant {
            requireLogon();
            expectArgs(args, 2);
            const std::int32_t handle = handleArg(args[0]);
            const automation::DispatchPtr stream = args[1].deref().object();
            if (!stream)
                throw AutomationException(std::string(name) +
                                          " needs a stream object (ADODB.Stream) as its second argument");
            auto body = store().openBody(handle);
            if (!body)
                throw AutomationException("Unknown cache object handle " + std::to_string(handle));
            if (::lseek(body->fd.get(), body->offset, SEEK_SET) != body->offset)
                throw AutomationException("The content of cache object " + std::to_string(handle) +
                                          " cannot be read from '" + body->file + "': " + errnoText(errno));
            writeToStream(stream, body->fd.get(), body->size, handle, body->file,
                          decoded ? std::string_view(body->contentEncoding) : std::string_view(), m_notes);
            return {};
        });
    }

    addMethod(protocol::APIHTTPCacheInfo.c_str(), [this](Args &args) -> Variant {
        requireLogon();
        expectArgs(args, 1);
        const std::int32_t handle = handleArg(args[0]);
        const auto object = store().storedObject(handle);
        if (!object)
            throw AutomationException("Unknown cache object handle " + std::to_string(handle));
        return Variant(objectInfoReply(handle, *object, nowSeconds()));
    });

    addMethod(protocol::APIHTTPCacheDelete.c_str(), [this](Args &args) -> Variant {
        requireLogon();
        expectArgs(args, 1);
        const std::int32_t handle = handleArg(args[0]);
        if (!store().remove(handle))
            throw AutomationException("Unknown cache object handle " + std::to_string(handle));
        return {};
    });

    addMethod(protocol::APIGetAttr.c_str(), [this](Args &args) -> Variant {
        requireLogon();
        expectArgs(args, 3);
        const std::int64_t attribute = integerArg(args[0], "attribute number");
        const std::int64_t option = integerArg(args[2], "option number");
        if (attribute != protocol::AttrUserDisplayName || option != protocol::AttrUserDisplayNameOption)
            throw AutomationException("APIGetAttr knows attribute 3 (a user's display name) with option 0 only, not " +
                                      std::to_string(attribute) + " with " + std::to_string(option));
        const std::string user = textArg(args[1]);
        // An object that records no client has no name to show, which is no failure.
        if (user.empty())
            return Variant(std::u16string());
        const auto name = store().displayName(user);
        if (!name)
            throw AutomationException("Unknown proxy user '" + user + "'");
        return Variant(text::toUtf16(*name));
    });
}

// The factory makes a new object per call, so each one has its own logon state and store.
void registerAdminClass()
{
    automation::ClassRegistry::global().registerClass(
        kAdminProgId, kAdminClsid, automation::InprocServer,
        [] { return automation::DispatchPtr(std::make_shared<AdminObject>()); });
}

}  // namespace ostrelo::admin

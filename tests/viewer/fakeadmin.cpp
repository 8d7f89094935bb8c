/*
 * Plays the administration server inside the test process, so that viewer code can log on, list,
 * read and delete cached objects without a network. FakeAdminRegistration puts factories for the
 * ProgID and for remote activation in place. Both make a FakeAdmin, let the test's prepare hook
 * fill it, and keep a weak reference to it. FakeAdmin's constructor binds handlers that answer
 * from its public fields and record what was asked, while creation, logon and release also go to
 * the shared events() log. The registration guard must exist before the code under test asks for
 * the object.
 */
#include "fakeadmin.h"

#include "text/utf.h"

#include <QDir>

namespace ostrelo::testing {

using automation::Arg;
using automation::AutomationException;
using automation::Variant;

// The log lives as long as the process and nothing here empties it, so a test that compares it
// whole has to clear it first.
std::vector<std::string> &events()
{
    static std::vector<std::string> e;
    return e;
}

namespace {
int g_nextId = 1;

// One pass over the input, so the ampersands it adds are not escaped again: a<b&c becomes
// a&lt;b&amp;c. Apostrophes stay as they are because cacheViewXml puts values in double quotes.
std::string escapeXml(const std::string &s)
{
    std::string out;
    for (char c : s) {
        switch (c) {
        case '&': out += "&amp;"; break;
        case '<': out += "&lt;"; break;
        case '>': out += "&gt;"; break;
        case '"': out += "&quot;"; break;
        default: out += c;
        }
    }
    return out;
}
}  // namespace

// The total is passed apart from the objects so that a page can report the whole listing: two
// objects with total 5 give TotalItems="5" over two Object elements. Attribute names are written
// unescaped and must be valid XML names.
std::u16string cacheViewXml(const std::vector<FakeObject> &objects, size_t total)
{
    std::string xml = "<CacheView TotalItems=\"" + std::to_string(total) + "\">";
    for (const FakeObject &o : objects) {
        xml += "<Object";
        for (const auto &[k, v] : o)
            xml += " " + k + "=\"" + escapeXml(v) + "\"";
        xml += "/>";
    }
    xml += "</CacheView>";
    return text::toUtf16(xml);
}

// With tags "TP" and n = 3 the tags run T, P, T, and the last object has Handle 102 and Size 20.
// The tags text must not be empty when n is above zero, because its length is the divisor.
std::vector<FakeObject> makeObjects(int n, const std::string &tags, bool detailed)
{
    std::vector<FakeObject> out;
    for (int i = 0; i < n; ++i) {
        FakeObject o = {{"Handle", std::to_string(100 + i)},
                        {"Path", "/o/" + std::to_string(i)},
                        {"Size", std::to_string(10 * i)},
                        {"ContType", "text/html"},
                        {"ContTypeTags", std::string(1, tags[static_cast<size_t>(i) % tags.size()])}};
        if (detailed) {
            o.push_back({"Host", "h" + std::to_string(i % 3)});
            o.push_back({"LocPath", "/srv/cache/" + std::to_string(i)});
            o.push_back({"User", "u" + std::to_string(i % 2)});
            o.push_back({"CacheTime", "2026-12-01 10:00:00"});
            o.push_back({"LastModif", "2026-11-30 09:00:00"});
        }
        out.push_back(std::move(o));
    }
    return out;
}

FakeAdmin::FakeAdmin() : id(g_nextId++)
{
    events().push_back("create " + std::to_string(id));
    addMethod("APILogon", [this](Args &args) -> Variant {
        expectArgs(args, 1);
        const std::string pass = text::toUtf8(args[0].toText());
        // Runs before the event and the password check, so a logon held here has left no "logon"
        // entry yet, and an exception thrown here leaves loggedOn unchanged.
        if (inLogon)
            inLogon();
        events().push_back("logon " + std::to_string(id) + " " + pass);
        if (pass != password)
            throw AutomationException("Wrong API password.  ");
        loggedOn = true;
        return {};
    });
    addMethod("APIHTTPCacheView", [this](Args &args) -> Variant {
        expectArgs(args, 5);
        if (!args[1].isByRef())
            throw AutomationException("ViewFlags must come by reference");
        // Taken before this call is appended, so the first call is number 0, as the keys of
        // replyOverride expect. A call that an override makes fail is still recorded.
        const int call = static_cast<int>(viewCalls.size());
        const int s = args[3].toInt32();
        const int e = args[4].toInt32();
        viewCalls.emplace_back(s, e);
        viewFlags.push_back(args[1].toInt32());
        if (auto it = replyOverride.find(call); it != replyOverride.end()) {
            if (it->second.empty())
                throw AutomationException("Server is busy");
            return Variant(it->second);
        }
        std::vector<FakeObject> page;
        // The end index is clipped to the list: with 5 objects, 3 to 9 gives objects 3 and 4. A
        // start past the end gives an empty page that still reports 5 in total. The start must not
        // be negative.
        for (int i = s; i <= e && i < static_cast<int>(objects.size()); ++i)
            page.push_back(objects[static_cast<size_t>(i)]);
        return Variant(cacheViewXml(page, objects.size()));
    });
    addMethod("APIGetAttr", [this](Args &args) -> Variant {
        expectArgs(args, 3);
        const std::string user = text::toUtf8(args[1].toText());
        getAttrUsers.push_back(user);
        // The user was recorded above, so getAttrUsers also counts requests that are refused here
        // or for an unknown name.
        if (args[0].toInt32() != 3 || args[2].toInt32() != 0)
            throw AutomationException("Unknown attribute");
        auto it = displayNames.find(user);
        if (it == displayNames.end())
            throw AutomationException("Unknown user " + user);
        return it->second;
    });
    addMethod("APIHTTPCacheRead", [this](Args &args) -> Variant {
        expectArgs(args, 2);
        const std::int64_t h = args[0].toInt64();
        readHandles.push_back(h);
        auto it = contents.find(h);
        if (it == contents.end())
            throw AutomationException("Unknown cache object handle " + std::to_string(h));
        // Written in two pieces, as a server writes large content.
        const std::string &c = it->second;
        // Odd lengths put the extra byte in the second piece: 11 bytes go as 5 and 6. Empty
        // content still makes two Write calls, both with no bytes.
        const size_t half = c.size() / 2;
        automation::callMethod(args[1], "Write",
                               {Arg::value(Variant(automation::Bytes(c.begin(), c.begin() + static_cast<long>(half))))});
        automation::callMethod(args[1], "Write",
                               {Arg::value(Variant(automation::Bytes(c.begin() + static_cast<long>(half), c.end())))});
        return {};
    });
    addMethod("APIHTTPCacheDelete", [this](Args &args) -> Variant {
        expectArgs(args, 1);
        if (!args[0].isByRef() || args[0].type() != automation::VarType::I8)
            throw AutomationException("The handle must come as a 64-bit number by reference");
        if (inDelete)
            inDelete(args[0].toInt64());
        // Only the handle is recorded; objects stays as it was, so a later view still lists the
        // deleted object. An exception from inDelete skips this line.
        deleted.push_back(args[0].toInt64());
        return {};
    });
}

FakeAdmin::~FakeAdmin()
{
    events().push_back("release " + std::to_string(id));
}

FakeAdminRegistration::FakeAdminRegistration()
{
    automation::ClassRegistry::global().registerClass("Qorvan.QorvanAdmin", "{fake-admin}", automation::InprocServer,
                                                      [this]() -> automation::DispatchPtr {
                                                          // The prepare hook is looked up at each creation, so
                                                          // a test may set it after making the guard, as long
                                                          // as it does so before the connect. The lambda
                                                          // captures this, so the guard must stay where it was
                                                          // built.
                                                          auto obj = std::make_shared<FakeAdmin>();
                                                          if (prepare)
                                                              prepare(*obj);
                                                          // Weak, so that the guard does not delay the
                                                          // "release" event; created() goes on counting
                                                          // objects that are gone.
                                                          m_created.push_back(obj);
                                                          return obj;
                                                      });
    // A server address names the machine the fake stands for.
    automation::setRemoteActivator([this](const automation::ServerAddress &address, const std::string &) {
        servers.push_back(address.host);
        auto obj = std::make_shared<FakeAdmin>();
        if (prepare)
            prepare(*obj);
        m_created.push_back(obj);
        return automation::DispatchPtr(obj);
    });
}

FakeAdminRegistration::~FakeAdminRegistration()
{
    automation::ClassRegistry::global().unregisterClass("Qorvan.QorvanAdmin");
    automation::setRemoteActivator({});
}

std::shared_ptr<FakeAdmin> FakeAdminRegistration::last() const
{
    // Null when nothing was made or when the newest object is gone; it does not fall back to an
    // older one that is still alive.
    return m_created.empty() ? nullptr : m_created.back().lock();
}

ScratchHome::ScratchHome()
{
    // These variables hold for the whole process, so the guard has to be made before the code
    // under test looks up its folders.
    qputenv("XDG_CONFIG_HOME", QDir(m_dir.path()).filePath(QStringLiteral("config")).toUtf8());
    qputenv("XDG_DATA_HOME", QDir(m_dir.path()).filePath(QStringLiteral("data")).toUtf8());
    qputenv("OSTRELO_TEST_SCRATCH", "1");
}

}  // namespace ostrelo::testing

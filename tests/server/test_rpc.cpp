// Late-bound calls between two ends of a real socket pair, each end a channel of its own thread:
// every kind of value by value and by reference, objects passed both ways and called back,
// exception descriptions, and the end of the other side.

#include "automation/automation.h"
#include "automation/rpc.h"
#include "text/utf.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <future>
#include <iterator>
#include <thread>

#include <sys/socket.h>
#include <unistd.h>

using namespace ostrelo::automation;

namespace {

// Probe's Kind answers with these names and the tests expect them, so both ends share one
// spelling. A Dispatch value without an object counts as a kind of its own, "nothing".
std::string kindName(const Variant &v)
{
    switch (v.type()) {
    case VarType::Empty: return "empty";
    case VarType::Null: return "null";
    case VarType::Bool: return "bool";
    case VarType::I4: return "i4";
    case VarType::I8: return "i8";
    case VarType::Str: return "str";
    case VarType::Dispatch: return v.object() ? "object" : "nothing";
    case VarType::Bytes: return "bytes";
    }
    return "?";
}

// Types are compared before values, so an I4 of 1 and an I8 of 1 differ. Objects are equal only
// when they are the same pointer.
bool sameValue(const Variant &a, const Variant &b)
{
    if (a.type() != b.type())
        return false;
    switch (a.type()) {
    case VarType::Empty:
    case VarType::Null: return true;
    case VarType::Bool: return a.toBool() == b.toBool();
    case VarType::I4: return a.toInt32() == b.toInt32();
    case VarType::I8: return a.toInt64() == b.toInt64();
    case VarType::Str: return a.toText() == b.toText();
    case VarType::Bytes: return a.bytes() == b.bytes();
    case VarType::Dispatch: return a.object() == b.object();
    }
    return false;
}

// The object of the serving end.
class Probe final : public DispatchObject {
public:
    explicit Probe(std::atomic<int> &released) : m_released(released)
    {
        addMethod("Echo", [](Args &a) -> Variant { return a.at(0).deref(); });
        addMethod("Kind", [](Args &a) -> Variant {
            return Variant(ostrelo::text::toUtf16(kindName(a.at(0).deref()) + (a.at(0).isByRef() ? " by ref" : "")));
        });
        addMethod("Set", [](Args &a) -> Variant {
            a.at(0).assign(a.at(1).deref());
            return {};
        });
        // Calls obj.Add(i) for i = 1..n and returns what obj.Total says then: the calls go back
        // to the caller's end while this call waits there.
        addMethod("Feed", [](Args &a) -> Variant {
            const Variant obj = a.at(0).deref();
            for (int i = 1; i <= a.at(1).toInt32(); ++i)
                callMethod(obj, "Add", {Arg::i4(i)});
            return getProperty(obj, "Total");
        });
        addMethod("Fail", [](Args &a) -> Variant {
            throw AutomationException(ostrelo::text::toUtf8(a.at(0).toText()));
        });
        addMethod("Keep", [this](Args &a) -> Variant {
            m_kept = a.at(0).deref();
            return {};
        });
        addMethod("Drop", [this](Args &) -> Variant {
            m_kept.clear();
            return {};
        });
        // Counts the calls that reached it: which of them the serving end saw, in what order.
        addMethod("Count", [this](Args &) -> Variant { return Variant(++m_count); });
        addMethod("Tid", [](Args &) -> Variant { return Variant(static_cast<std::int32_t>(::gettid())); });
        // Waits until the test opens the gate: a call whose answer takes as long as the test wants.
        addMethod("Block", [this](Args &) -> Variant {
            m_gate.wait();
            return Variant(std::int32_t(1));
        });
        // The connection ends while this call is served: no answer goes back.
        addMethod("Break", [this](Args &) -> Variant {
            m_break();
            return {};
        });
        addMethod("Self", [this](Args &) -> Variant { return Variant(m_self.lock()); });
        addMethod("IsSelf", [this](Args &a) -> Variant { return Variant(a.at(0).deref().object() == m_self.lock()); });
    }
    ~Probe() override { ++m_released; }
    std::weak_ptr<Dispatch> m_self;
    std::function<void()> m_break;
    std::shared_future<void> m_gate;

private:
    std::atomic<int> &m_released;
    Variant m_kept;
    std::int32_t m_count = 0;
};

// The object on the calling end. It counts its own destruction in gone, if given, so a test can
// tell when the last reference, local or remote, was dropped.
class Sum final : public DispatchObject {
public:
    explicit Sum(std::atomic<int> *gone = nullptr) : m_gone(gone)
    {
        addMethod("Add", [this](Args &a) -> Variant {
            m_total += a.at(0).toInt32();
            return {};
        });
        // The null second function leaves Total without a setter.
        addProperty("Total", [this](Args &) -> Variant { return Variant(m_total); }, nullptr);
    }
    ~Sum() override
    {
        if (m_gone)
            ++*m_gone;
    }

private:
    std::int32_t m_total = 0;
    std::atomic<int> *m_gone;
};

// A client channel and a serving thread over a socket pair.
class Pair {
public:
    Pair()
    {
        int fds[2];
        EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
        m_server = std::thread([this, fd = fds[1]] {
            auto ch = std::make_shared<rpc::Channel>(fd, 10000);
            std::string why;
            if (ch->acceptHello(
                    [&](const std::string &clsid, DispatchPtr &out, std::string &) -> HResult {
                        if (clsid != "{probe}")
                            return RegDbE_ClassNotReg;
                        auto p = std::make_shared<Probe>(released);
                        p->m_self = p;
                        p->m_break = [fd] { ::shutdown(fd, SHUT_RDWR); };
                        p->m_gate = gate.get_future().share();
                        out = p;
                        return S_Ok;
                    },
                    why))
                serveResult = ch->serve();
        });
        m_channel = std::make_shared<rpc::Channel>(fds[0], 10000);
        std::uint32_t root = 0;
        std::string refusal;
        if (succeeded(m_channel->hello("{probe}", root, refusal)))
            object = Variant(m_channel->proxy(root));
    }
    ~Pair()
    {
        openGate();
        object.clear();
        m_channel.reset();
        m_server.join();
    }

    void openGate()
    {
        if (!m_gateOpen.exchange(true))
            gate.set_value();
    }

    Variant object;
    std::atomic<int> released{0};
    std::string serveResult;
    std::promise<void> gate;

private:
    std::atomic<bool> m_gateOpen{false};
    std::shared_ptr<rpc::Channel> m_channel;
    std::thread m_server;
};

// The scheduler's state of a thread of this process ('R' running, 'S' sleeping, ...).
char threadState(pid_t tid)
{
    std::ifstream in("/proc/self/task/" + std::to_string(tid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const size_t close = text.rfind(')');
    return close == std::string::npos || close + 2 >= text.size() ? '?' : text[close + 2];
}

// Samples the thread's state a number of times, a millisecond apart: how often it was running.
int timesRunning(pid_t tid, int samples = 100)
{
    int running = 0;
    for (int i = 0; i < samples; ++i) {
        running += threadState(tid) == 'R' ? 1 : 0;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return running;
}

// Gives a thread that is on its way into a wait a moment to get there (at most a second: one
// that never stops running is what the samples after it catch).
void settle(pid_t tid)
{
    for (int i = 0; i < 1000 && threadState(tid) == 'R'; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

std::string failureOf(PendingCall &call)
{
    try {
        call.take();
    } catch (const OleError &e) {
        return e.what();
    }
    return "no failure";
}

std::vector<std::pair<std::string, Variant>> valueTable()
{
    Bytes all;
    for (int i = 0; i < 256; ++i)
        all.push_back(static_cast<std::uint8_t>(i));
    Bytes big(3 << 20);
    for (size_t i = 0; i < big.size(); ++i)
        big[i] = static_cast<std::uint8_t>(i * 7 + (i >> 12));
    std::u16string withNul = u"a";
    withNul += u'\0';
    withNul += u"b";
    return {
        {"empty", Variant()},
        {"null", Variant::null()},
        {"true", Variant(true)},
        {"false", Variant(false)},
        {"i4 min", Variant(std::numeric_limits<std::int32_t>::min())},
        {"i4 -1", Variant(std::int32_t(-1))},
        {"i4 max", Variant(std::numeric_limits<std::int32_t>::max())},
        {"i8 min", Variant(std::numeric_limits<std::int64_t>::min())},
        {"i8 max", Variant(std::numeric_limits<std::int64_t>::max())},
        {"empty text", Variant(u"")},
        {"Cyrillic text", Variant(u"Привет, мир")},
        {"text with a NUL", Variant(withNul)},
        {"long text", Variant(std::u16string(100000, u'ж'))},
        // Long texts of units below 256 travel one byte a unit: ASCII, Latin-1, and ones that
        // have a single wider unit at the very end or among the units narrowed sixteen at a time.
        {"long ASCII text", Variant(std::u16string(5003, u'a'))},
        {"long Latin-1 text", Variant(std::u16string(2049, u'\u00e9') + u"\u00ff\u0001")},
        {"long text, one wide unit last", Variant(std::u16string(4000, u'z') + u"\u0100")},
        {"long text, one wide unit inside", Variant(std::u16string(1500, u'z') + u"\u0101" + std::u16string(1500, u'y'))},
        {"empty bytes", Variant(Bytes{})},
        {"every byte", Variant(all)},
        {"3 MiB", Variant(big)},
        {"no object", Variant(DispatchPtr())},
    };
}

}  // namespace

TEST(RemoteCalls, EveryKindOfValueTravelsByValueAndComesBackByReference)
{
    Pair p;
    // Stops here if the hello failed, since each later call needs the proxy.
    ASSERT_TRUE(p.object.isObject());
    const auto table = valueTable();
    for (const auto &[name, value] : table) {
        SCOPED_TRACE(name);
        // Echo checks the way there and back in one step. Kind, asked next, reports the type as
        // the server saw it, which catches a type that changes going in and changes back coming
        // out.
        const Variant echoed = callMethod(p.object, "Echo", {Arg::value(value)});
        EXPECT_TRUE(sameValue(echoed, value)) << kindName(echoed);
        EXPECT_EQ(ostrelo::text::toUtf8(callMethod(p.object, "Kind", {Arg::value(value)}).toText()), kindName(value));
        // By reference: the server sees a reference and what it leaves arrives in our variable,
        // whatever kind it held before.
        for (const auto &[beforeName, before] : table) {
            // A fresh copy for each pairing. With 20 values in the table this makes 400 Set calls,
            // so every kind is overwritten by every kind, its own included.
            Variant mine = before;
            callMethod(p.object, "Set", {Arg::ref(mine), Arg::value(value)});
            EXPECT_TRUE(sameValue(mine, value)) << "over " << beforeName;
        }
        // The same value as a reference must keep its kind and gain only the " by ref" mark.
        Variant mine = value;
        EXPECT_EQ(ostrelo::text::toUtf8(callMethod(p.object, "Kind", {Arg::ref(mine)}).toText()),
                  kindName(value) + " by ref");
    }
}

// The references here are bound to plain C++ variables instead of Variants, so what the server
// leaves must be converted back to the variable's own type.
TEST(RemoteCalls, TheCallersTypedVariablesAreCopiedBack)
{
    Pair p;
    std::string text = "before";
    std::int32_t i4 = 1;
    std::int64_t i8 = 2;
    callMethod(p.object, "Set", {Arg::textRef(text), Arg::text("после")});
    callMethod(p.object, "Set", {Arg::i4Ref(i4), Arg::i4(-77)});
    // 1 << 40 is 1099511627776; cut to 32 bits it would be 0, so a narrowed value cannot pass.
    callMethod(p.object, "Set", {Arg::i8Ref(i8), Arg::i8(std::int64_t(1) << 40)});
    EXPECT_EQ(text, "после");
    EXPECT_EQ(i4, -77);
    EXPECT_EQ(i8, std::int64_t(1) << 40);
}

TEST(RemoteCalls, ObjectsPassedAlongAreCalledBackAndReleased)
{
    Pair p;
    std::atomic<int> gone{0};
    {
        // The block holds the test's only reference to the Sum. After its end just the server's
        // kept reference can explain gone still being 0.
        Variant sum(DispatchPtr(std::make_shared<Sum>(&gone)));
        // 1 + 2 + ... + 100 = 100 * 101 / 2 = 5050. Each Add is a call from the server into this
        // end while Feed is still waiting for its own reply.
        EXPECT_EQ(callMethod(p.object, "Feed", {Arg::value(sum), Arg::i4(100)}).toInt32(), 5050);
        // Read locally this time: the calls reached this very object and not a copy.
        EXPECT_EQ(getProperty(sum, "Total").toInt32(), 5050);
        // An object the server keeps lives on in this process after we let it go ...
        callMethod(p.object, "Keep", {Arg::value(sum)});
    }
    EXPECT_EQ(gone.load(), 0);
    // ... until the server lets it go too (the release travels on the next message).
    callMethod(p.object, "Drop");
    // The value is of no interest. The round trip gives the release a message to travel with, and
    // once the reply is here the count can be checked without waiting.
    callMethod(p.object, "Echo", {Arg::i4(0)});
    EXPECT_EQ(gone.load(), 1);

    // The server's own object comes back to it as itself, not as a proxy of a proxy.
    const Variant self = callMethod(p.object, "Self");
    // On this end self is a proxy. Passed back, it must turn into the probe's own pointer, because
    // IsSelf compares pointers and any wrapper would give false.
    EXPECT_TRUE(self.isObject());
    EXPECT_TRUE(callMethod(p.object, "IsSelf", {Arg::value(self)}).toBool());
}

TEST(RemoteCalls, DescriptionsArriveUnchangedAndUnknownNamesKeepTheirMessage)
{
    Pair p;
    // Trailing dots, blanks and line ends, text beyond ASCII, and no text at all must each arrive
    // exactly as thrown.
    for (const char *text : {"Wrong API password", "Trailing dots and blanks. \r\n..", "Ошибка: нет объекта 42", ""}) {
        DispatchPtr obj = p.object.object();
        DispId id = 0;
        // Goes through getIdOfName and invoke directly, because the test needs the ExcepInfo
        // itself and not the exception that callMethod throws.
        ASSERT_EQ(obj->getIdOfName(u"Fail", id), S_Ok);
        std::vector<Variant> args{Variant(ostrelo::text::toUtf16(text))};
        Variant result;
        ExcepInfo excep;
        EXPECT_EQ(obj->invoke(id, InvokeKind::Method, args, result, excep), DispE_Exception);
        // Checked apart from the text, since an empty description must arrive as present and
        // empty, not as absent.
        ASSERT_TRUE(excep.description.has_value());
        EXPECT_EQ(ostrelo::text::toUtf8(*excep.description), text);
    }
    try {
        callMethod(p.object, "APILogoff");
        ADD_FAILURE();
    } catch (const OleError &e) {
        EXPECT_STREQ(e.what(), "Method 'APILogoff' not supported by automation object");
    }
}

TEST(RemoteCalls, AnEndThatGoesAwayGivesTheDisconnectedMessage)
{
    int fds[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    auto channel = std::make_shared<rpc::Channel>(fds[0], 10000);
    // The proxy is made without a hello, so nothing has been exchanged when the other end closes.
    const Variant proxy(channel->proxy(1));
    ::close(fds[1]);
    // The first round meets the closed end, the second uses a channel that has already failed.
    // Both must give the same code and text.
    for (int round = 0; round < 2; ++round) {
        try {
            callMethod(proxy, "APILogon", {Arg::text("x")});
            ADD_FAILURE() << "no failure";
        } catch (const OleError &e) {
            EXPECT_EQ(e.code(), RpcE_Disconnected);
            EXPECT_STREQ(e.what(), "The object invoked has disconnected from its clients");
        }
    }
}

TEST(RemoteCalls, AnUnknownClassIsRefusedAtTheHello)
{
    int fds[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    // The serving side refuses whatever it is asked for and never calls serve(), so the thread
    // ends by itself and the join below returns.
    std::thread server([fd = fds[1]] {
        auto ch = std::make_shared<rpc::Channel>(fd, 10000);
        std::string why;
        ch->acceptHello([](const std::string &, DispatchPtr &, std::string &) -> HResult { return RegDbE_ClassNotReg; },
                        why);
    });
    auto channel = std::make_shared<rpc::Channel>(fds[0], 10000);
    std::uint32_t root = 0;
    std::string refusal;
    // The very code returned by the serving side's function must come out of hello on this side.
    EXPECT_EQ(channel->hello("{other}", root, refusal), RegDbE_ClassNotReg);
    server.join();
}

TEST(ClassRegistrations, FilesAreReadAndTheLaterFolderWins)
{
    std::vector<std::string> errors;
    // The first section is complete; the second has an unknown name, a line without "=" and no
    // contexts. Errors are collected and parsing goes on, so one bad section does not cost the
    // good one.
    const auto regs = parseRegistrations("# a comment\n"
                                         "[Qorvan.QorvanAdmin]\n"
                                         "ClassId = {X}\n"
                                         "Contexts = InprocServer LocalServer\n"
                                         "Module = ../lib/m.so\n"
                                         "Server = ${OSTRELO_TEST_RUNTIME}/a.sock\n"
                                         "[Broken]\n"
                                         "ClassId = {Y}\n"
                                         "Colour = blue\n"
                                         "no equals sign\n",
                                         "/opt/x/share", errors);
    ASSERT_EQ(regs.size(), 1u);
    EXPECT_EQ(regs[0].progId, "Qorvan.QorvanAdmin");
    EXPECT_EQ(regs[0].contexts, unsigned(InprocServer | LocalServer));
    // The module path is taken relative to the folder given: /opt/x/share with ../lib/m.so becomes
    // /opt/x/lib/m.so.
    EXPECT_EQ(regs[0].module, std::filesystem::path("/opt/x/lib/m.so"));
    EXPECT_EQ(errors.size(), 3u);  // the unknown name, the line without "=", the registration without contexts
    ::setenv("OSTRELO_TEST_RUNTIME", "/run/user/7", 1);
    // The variable is set only after parsing, so the registration keeps the text as written and it
    // is expanded when asked for.
    EXPECT_EQ(expandEnvironment(regs[0].server), "/run/user/7/a.sock");
    ::unsetenv("OSTRELO_TEST_RUNTIME");
    // With the variable unset the whole result is empty, not "/a.sock", which would be a path
    // nobody meant.
    EXPECT_EQ(expandEnvironment(regs[0].server), "");

    // The user's folder after the system's: its registration replaces the other.
    char pattern[] = "/tmp/ostrelo-classes-XXXXXX";
    // mkdtemp writes the final name into its argument, hence an array and not a literal.
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    const std::filesystem::path root(pattern);
    std::filesystem::create_directories(root / "system");
    std::filesystem::create_directories(root / "user");
    auto write = [](const std::filesystem::path &f, const std::string &text) {
        FILE *out = std::fopen(f.c_str(), "w");
        std::fputs(text.c_str(), out);
        std::fclose(out);
    };
    write(root / "system/a.class", "[Test.Served]\nClassId = {sys}\nContexts = LocalServer\nServer = " +
                                       (root / "none.sock").string() + "\n");
    write(root / "user/a.class", "[Test.Served]\nClassId = {user}\nContexts = LocalServer\nServer = " +
                                     (root / "other.sock").string() + "\n");
    ClassRegistry registry;
    // A folder that does not exist is no error, and the order of the list decides which
    // registration wins.
    EXPECT_TRUE(loadRegistrationFolders({root / "system", root / "user", root / "missing"}, registry).empty());
    std::string clsid;
    // Written in lower case on purpose: the lookup must find "Test.Served" all the same.
    ASSERT_EQ(registry.clsidFromProgId("test.served", clsid), S_Ok);
    EXPECT_EQ(clsid, "{user}");
    // Nothing listens there: the platform's text for a server that is not there.
    coInitialize();
    DispatchPtr out;
    // With both contexts allowed the local server is tried, and its socket does not exist. With
    // only the in-process one, the registration has nothing to offer, so the class counts as not
    // registered.
    EXPECT_EQ(registry.createInstance(clsid, InprocServer | LocalServer, out), RpcS_ServerUnavailable);
    EXPECT_EQ(registry.createInstance(clsid, InprocServer, out), RegDbE_ClassNotReg);
    coUninitialize();
    std::filesystem::remove_all(root);
}

// A call whose answer is taken later, as a listing asks for its next page while it places one.
TEST(BegunCalls, AnswersAreTakenInOrderOrOutOfItEachWithItsOwnValues)
{
    Pair p;
    std::int32_t first = 1, second = 2;
    PendingCall a = beginMethod(p.object, "Set", {Arg::i4Ref(first), Arg::i4(10)});
    PendingCall b = beginMethod(p.object, "Echo", {Arg::text("two")});
    PendingCall c = beginMethod(p.object, "Set", {Arg::i4Ref(second), Arg::i4(20)});
    PendingCall d = beginMethod(p.object, "Count");
    // Nothing is written back before its answer is taken.
    EXPECT_EQ(first, 1);
    EXPECT_TRUE(a.pending() && b.pending());
    a.take();
    EXPECT_FALSE(a.pending());
    EXPECT_EQ(first, 10);
    EXPECT_EQ(second, 2);
    // The later ones out of order: each answer waited for its taker.
    EXPECT_EQ(d.take().toInt32(), 1);
    c.take();
    EXPECT_EQ(second, 20);
    EXPECT_EQ(ostrelo::text::toUtf8(b.take().toText()), "two");
    // A plain call between a begun call and its answer gets its own answer.
    PendingCall e = beginMethod(p.object, "Echo", {Arg::i4(5)});
    EXPECT_EQ(callMethod(p.object, "Count").toInt32(), 2);
    EXPECT_EQ(e.take().toInt32(), 5);
}

TEST(BegunCalls, AFailureIsThrownWhenItsAnswerIsTaken)
{
    Pair p;
    PendingCall failing = beginMethod(p.object, "Fail", {Arg::text("Нет такого объекта.")});
    PendingCall unknown = beginMethod(p.object, "APILogoff");
    PendingCall fine = beginMethod(p.object, "Echo", {Arg::i4(7)});
    // The failures wait for their takers and do not touch the call after them.
    EXPECT_EQ(fine.take().toInt32(), 7);
    EXPECT_EQ(failureOf(failing), "Нет такого объекта");
    EXPECT_EQ(failureOf(unknown), "Method 'APILogoff' not supported by automation object");
    // Nothing to call: the failure comes at the take, with the platform's text.
    PendingCall none = beginMethod(Variant(), "APIHTTPCacheView");
    EXPECT_THROW(none.take(), InvalidVariantOperation);
}

TEST(BegunCalls, ADroppedCallIsServedAndItsAnswerThrownAway)
{
    Pair p;
    // Dropped before its answer came, and after it came while another was awaited.
    PendingCall dropped = beginMethod(p.object, "Count");
    dropped.drop();
    PendingCall kept = beginMethod(p.object, "Count");
    PendingCall droppedLater = beginMethod(p.object, "Count");
    PendingCall last = beginMethod(p.object, "Count");
    EXPECT_EQ(last.take().toInt32(), 4);
    droppedLater.drop();
    EXPECT_EQ(kept.take().toInt32(), 2);
    // The serving end saw every call once, in order; the channel goes on in step.
    EXPECT_EQ(callMethod(p.object, "Count").toInt32(), 5);
    {
        PendingCall forgotten = beginMethod(p.object, "Echo", {Arg::i4(1)});
    }
    EXPECT_EQ(callMethod(p.object, "Echo", {Arg::i4(2)}).toInt32(), 2);
    EXPECT_EQ(callMethod(p.object, "Count").toInt32(), 6);
}

TEST(BegunCalls, RequestsOfTheOtherEndAreServedWhileAnAnswerIsAwaited)
{
    Pair p;
    Variant sum(DispatchPtr(std::make_shared<Sum>()));
    PendingCall feed = beginMethod(p.object, "Feed", {Arg::value(sum), Arg::i4(30)});
    PendingCall echo = beginMethod(p.object, "Echo", {Arg::i4(9)});
    // Waiting for the second serves the first one's calls back here (the other end may answer
    // the second while the first waits for one of them) and keeps the first one's answer.
    EXPECT_EQ(echo.take().toInt32(), 9);
    EXPECT_EQ(feed.take().toInt32(), 465);
    EXPECT_EQ(getProperty(sum, "Total").toInt32(), 465);
}

TEST(BegunCalls, AConnectionBrokenMidwayFailsEveryCallNotAnsweredBefore)
{
    Pair p;
    PendingCall before = beginMethod(p.object, "Echo", {Arg::i4(1)});
    PendingCall breaking = beginMethod(p.object, "Break");
    PendingCall after = beginMethod(p.object, "Echo", {Arg::i4(3)});
    EXPECT_EQ(before.take().toInt32(), 1);
    const std::string disconnected = "The object invoked has disconnected from its clients";
    EXPECT_EQ(failureOf(breaking), disconnected);
    EXPECT_EQ(failureOf(after), disconnected);
    PendingCall later = beginMethod(p.object, "Echo", {Arg::i4(4)});
    EXPECT_EQ(failureOf(later), disconnected);
    EXPECT_THROW(callMethod(p.object, "Count"), OleError);
}

TEST(BegunCalls, AnObjectOfThisProcessIsCalledWhenTheAnswerIsTakenAndNotAtAllWhenDropped)
{
    std::atomic<int> released{0};
    auto probe = std::make_shared<Probe>(released);
    const Variant object{DispatchPtr(probe)};
    PendingCall dropped = beginMethod(object, "Count");
    dropped.drop();
    PendingCall first = beginMethod(object, "Count");
    PendingCall second = beginMethod(object, "Count");
    EXPECT_EQ(second.take().toInt32(), 1);
    EXPECT_EQ(first.take().toInt32(), 2);
    std::int32_t v = 0;
    PendingCall set = beginMethod(object, "Set", {Arg::i4Ref(v), Arg::i4(8)});
    EXPECT_EQ(v, 0);
    set.take();
    EXPECT_EQ(v, 8);
}

// Waits sleep in the system: the serving end between requests, the calling end while its
// answer is being made. A thread that spun would be running (or ready to run, which the state
// shows the same) at nearly every sample; one that sleeps is seen running only when a sample
// falls on its way into the wait, on a loaded machine.
TEST(BegunCalls, WaitingEndsSleepRatherThanSpin)
{
    Pair p;
    const pid_t server = callMethod(p.object, "Tid").toInt32();
    // It sends the answer, then waits for the next request.
    settle(server);
    EXPECT_LT(timesRunning(server), 10);

    std::atomic<pid_t> caller{0};
    std::atomic<bool> answered{false};
    std::thread t([&] {
        caller = static_cast<pid_t>(::gettid());
        PendingCall blocked = beginMethod(p.object, "Block");
        answered = blocked.take().toInt32() == 1;
    });
    while (caller == 0)
        std::this_thread::yield();
    // Its state is read from the moment the thread exists; let it reach its wait first.
    settle(caller);
    EXPECT_LT(timesRunning(caller), 10);
    p.openGate();
    t.join();
    EXPECT_TRUE(answered);
}

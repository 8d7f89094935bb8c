// The local server's gate and logon throttle in process: each limit holds whether a method is
// called by its name or by its dispatch id; logons of one uid run one at a time over all its
// connections and password checks are bounded over all uids; texts are escaped for the log.

#include "adminfixture.h"
#include "admin/daemon/server.h"
#include "admin/object/adminobject.h"
#include "automation/automation.h"
#include "text/utf.h"

#include <gtest/gtest.h>

#include <atomic>
#include <climits>
#include <thread>

using namespace ostrelo;
using namespace ostrelo::automation;
using admin::daemon::LogonThrottle;
using admin::daemon::Peer;
using admin::daemon::ServerOptions;
using admin::testing::TempFolder;
using namespace std::chrono_literals;

namespace {

// Calls name on the gate: by name (looked up through the gate, as a polite client does) or by
// the dispatch id alone, as the object numbers it, without asking the gate for it.
std::string call(const DispatchPtr &gate, const DispatchPtr &numbering, const std::u16string &name,
                 std::vector<Variant> args, bool byId)
{
    DispId id = 0;
    // Both ways must arrive at the same id, so numbering has to be the same kind of object as the
    // one behind the gate. With byId the gate first hears of the call in invoke, so a check made
    // just at the name lookup would show up here as a missing refusal.
    const HResult found = (byId ? numbering : gate)->getIdOfName(name, id);
    if (failed(found))
        return "no id: " + messageForCode(found);
    Variant result;
    ExcepInfo excep;
    const HResult hr = gate->invoke(id, InvokeKind::Method, args, result, excep);
    if (succeeded(hr))
        return "(no failure)";
    // The text of the exception is preferred, since it carries the numbers the cases compare; the
    // general message for the code stands in when there is none.
    return excep.description ? text::toUtf8(*excep.description) : messageForCode(hr);
}

// Arguments of a cache view, in which start and end are both included: 0 to 9 asks for ten
// objects.
std::vector<Variant> view(std::u16string mask, std::int64_t start, std::int64_t end)
{
    return {Variant(std::move(mask)), Variant(std::int32_t{13}), Variant(u""), Variant(start), Variant(end)};
}

// args is a function, so each test builds its own fresh arguments. expected is compared with the
// whole answer, not a part of it.
struct LimitCase {
    const char *name;
    bool logOnFirst;
    std::u16string method;
    std::function<std::vector<Variant>()> args;
    std::string expected;
};

// The store is built once for the suite and shared by its tests, while each test makes its own
// gate, so a logon in one does not carry over to the next.
class GateLimits : public ::testing::TestWithParam<std::tuple<LimitCase, bool>> {
protected:
    static void SetUpTestSuite()
    {
        s_scratch = new TempFolder;
        admin::testing::makeStore(s_scratch->path() / "home", {{"http://a.example/one"}, {"http://a.example/two"}});
    }
    static void TearDownTestSuite()
    {
        delete s_scratch;
        s_scratch = nullptr;
    }
    static TempFolder *s_scratch;
};
TempFolder *GateLimits::s_scratch = nullptr;

TEST_P(GateLimits, HoldByNameAndByDispatchId)
{
    const auto &[c, byId] = GetParam();
    const auto home = s_scratch->path() / "home";
    ServerOptions options;
    options.home = home;
    options.maxMaskLength = 100;
    options.maxPageObjects = 10;
    // Zero delays keep the throttle from adding waits of its own. It and the options are declared
    // before the gate, so they are destroyed after it.
    LogonThrottle throttle(0ms, 0ms);
    const DispatchPtr numbering = std::make_shared<admin::AdminObject>(home);
    const DispatchPtr gate =
        admin::daemon::makeGate(std::make_shared<admin::AdminObject>(home), Peer{1, 4242, 4242, 1}, options, throttle);
    // The logon goes the same way, by name or by id, as the call under test. It must succeed, or
    // the answer below would be about the missing logon instead of the limit.
    if (c.logOnFirst) {
        std::vector<Variant> password;
        password.emplace_back(text::toUtf16(admin::testing::kPassword));
        ASSERT_EQ(call(gate, numbering, u"APILogon", password, byId), "(no failure)");
    }
    EXPECT_EQ(call(gate, numbering, c.method, c.args(), byId), c.expected);
}

// The limits are tested on both sides: a mask of 101 characters is refused and one of 100 passes,
// a page 0 to 10 is 11 objects and 0 to 9 is 10. For the whole range the count is LLONG_MAX -
// (LLONG_MIN + 1) + 1 = 2^64 - 1, the largest an unsigned 64-bit number holds; starting at
// LLONG_MIN itself would make it 2^64, which wraps to 0.
const LimitCase kLimits[] = {
    {"ViewBeforeLogon", false, u"APIHTTPCacheView", [] { return view(u".*", 0, 1); },
     "Not logged on: call APILogon first"},
    {"ReadBeforeLogon", false, u"APIHTTPCacheRead",
     [] { return std::vector<Variant>{Variant(std::int32_t{1}), Variant(DispatchPtr())}; },
     "Not logged on: call APILogon first"},
    {"DeleteBeforeLogon", false, u"APIHTTPCacheDelete", [] { return std::vector<Variant>{Variant(std::int64_t{1})}; },
     "Not logged on: call APILogon first"},
    {"GetAttrBeforeLogon", false, u"APIGetAttr",
     [] { return std::vector<Variant>{Variant(std::int32_t{3}), Variant(u"u"), Variant(std::int32_t{0})}; },
     "Not logged on: call APILogon first"},
    {"MaskTooLong", true, u"APIHTTPCacheView", [] { return view(std::u16string(101, u'a'), 0, 1); },
     "The query mask is 101 characters long; the server takes masks of up to 100 characters"},
    {"PageTooLarge", true, u"APIHTTPCacheView", [] { return view(u".*", 0, 10); },
     "A page of 11 objects was asked for; the server sends at most 10 objects per call"},
    // The distance between the ends overflows a signed 64-bit number.
    {"PageOverTheWholeRange", true, u"APIHTTPCacheView", [] { return view(u".*", LLONG_MIN + 1, LLONG_MAX); },
     "A page of 18446744073709551615 objects was asked for; the server sends at most 10 objects per call"},
    {"PageWithinTheLimits", true, u"APIHTTPCacheView", [] { return view(std::u16string(100, u'.'), 0, 9); },
     "(no failure)"},
};

// Eight cases, each by name and by id, give sixteen tests.
INSTANTIATE_TEST_SUITE_P(EveryLimit, GateLimits, ::testing::Combine(::testing::ValuesIn(kLimits), ::testing::Bool()),
                         [](const auto &info) {
                             // Test names must be unique, so the way of calling is added, as in
                             // MaskTooLongById.
                             return std::string(std::get<0>(info.param).name) +
                                    (std::get<1>(info.param) ? "ById" : "ByName");
                         });

// An administration object whose logon takes a while and notes how many run at once.
class SlowLogon final : public DispatchObject {
public:
    // The counters are references because each connection has its own object while the count runs
    // over all of them; they must outlive the objects.
    SlowLogon(std::atomic<int> &running, std::atomic<int> &most) : m_running(running), m_most(most)
    {
        addMethod("APILogon", [this](Args &) -> Variant {
            const int now = ++m_running;
            int seen = m_most.load();
            // Raises the maximum without a lock. When another thread changes it first, the failed
            // exchange loads the new value into seen: with now 2 and seen 1, a 3 stored meanwhile
            // ends the loop and is kept.
            while (now > seen && !m_most.compare_exchange_weak(seen, now)) {
            }
            // The pause holds the logon open long enough for others to overlap with it if the
            // throttle lets them.
            std::this_thread::sleep_for(30ms);
            // Counted down before the throw, since nothing after it runs and the count would stay
            // too high.
            --m_running;
            throw AutomationException("Wrong API password");
        });
    }

private:
    std::atomic<int> &m_running;
    std::atomic<int> &m_most;
};

// Logons of the connections, all at once: uids[i] is the peer uid of connection i.
int mostAtOnce(const std::vector<uid_t> &uids, size_t maxChecks, std::vector<std::string> &answers)
{
    std::atomic<int> running{0}, most{0};
    ServerOptions options;
    LogonThrottle throttle(0ms, 0ms, maxChecks);
    std::vector<std::thread> threads;
    // Sized before the threads start; each then writes just its own element, so the vector needs
    // no lock.
    answers.assign(uids.size(), {});
    for (size_t i = 0; i < uids.size(); ++i)
        threads.emplace_back([&, i] {
            // A gate per thread stands for a connection of its own, while the one throttle is
            // shared by all, which is what lets it count across connections.
            const DispatchPtr gate = admin::daemon::makeGate(std::make_shared<SlowLogon>(running, most),
                                                             Peer{i + 1, uids[i], uids[i], 1}, options, throttle);
            std::vector<Variant> password{Variant(u"guess")};
            answers[i] = call(gate, gate, u"APILogon", password, false);
        });
    for (std::thread &t : threads)
        t.join();
    return most.load();
}

TEST(LogonThrottle, OneLogonOfAUidRunsAtATimeOverAllItsConnections)
{
    std::vector<std::string> answers;
    // Eight checks are allowed at once, so the bound over all uids cannot be what holds the result
    // at 1; the shared uid is.
    EXPECT_EQ(mostAtOnce(std::vector<uid_t>(8, 1000), 8, answers), 1);
    for (const std::string &a : answers)
        EXPECT_EQ(a, "Wrong API password");
}

TEST(LogonThrottle, PasswordChecksAreBoundedOverAllUids)
{
    std::vector<uid_t> uids;
    for (uid_t u = 0; u < 8; ++u)
        uids.push_back(2000 + u);
    std::vector<std::string> answers;
    // Exactly 2 is expected: more would break the bound, and 1 would mean that different uids wait
    // for each other. The answers show that those in line got their check in the end and were not
    // turned away.
    EXPECT_EQ(mostAtOnce(uids, 2, answers), 2);
    for (const std::string &a : answers)
        EXPECT_EQ(a, "Wrong API password");
}

TEST(LogonThrottle, ALogonWaitsInLineForItsTurnAndGivesUpAfterItsPatience)
{
    LogonThrottle throttle(0ms, 0ms);
    ASSERT_TRUE(throttle.enter(7, 0ms));
    // An enter that gives up holds no turn, so it needs no leave; the single leave(7) below frees
    // the uid.
    EXPECT_FALSE(throttle.enter(7, 20ms));
    EXPECT_TRUE(throttle.enter(8, 0ms));  // another uid has a turn of its own
    std::atomic<bool> entered{false};
    // Whether this thread starts waiting before or after the leave does not matter: the turn is
    // free well within its patience either way.
    std::thread waiting([&] { entered = throttle.enter(7, 60s); });
    throttle.leave(7);
    waiting.join();
    EXPECT_TRUE(entered);
    throttle.leave(7);
    throttle.leave(8);
}

TEST(LogonThrottle, FailuresOfTheUidDoubleItsDelayUpToTheCap)
{
    LogonThrottle throttle(100ms, 500ms);
    std::vector<long> delays;
    for (int i = 0; i < 5; ++i)
        delays.push_back(static_cast<long>(throttle.failed(5).count()));
    // Doubling would make the fourth delay 800, so the cap of 500 applies from there on.
    EXPECT_EQ(delays, (std::vector<long>{100, 200, 400, 500, 500}));
    // The delay belongs to the uid that failed, and a success clears it at once without waiting it
    // out.
    EXPECT_GT(throttle.waitFor(5), 0ms);
    EXPECT_EQ(throttle.waitFor(6), 0ms);
    throttle.succeeded(5);
    EXPECT_EQ(throttle.waitFor(5), 0ms);
}

// in is a std::string with a length, so that a case can hold a zero byte.
struct Escape {
    const char *name;
    std::string in;
    std::string out;
};

class LogText : public ::testing::TestWithParam<Escape> {};

TEST_P(LogText, ControlsAreEscapedAndLongTextsCut)
{
    EXPECT_EQ(admin::daemon::logText(GetParam().in), GetParam().out);
}

// The limit of 200 counts bytes of the escaped text, without the dots. The two-byte letter after
// 199 would reach 201, and so would the four characters of \x0A after 197, so both are dropped
// whole. Bytes that are not valid UTF-8 are escaped one by one, while a valid C1 control is shown
// by its code, so c2 85 becomes \x85.
INSTANTIATE_TEST_SUITE_P(
    Cases, LogText,
    ::testing::Values(
        Escape{"Plain", "Wrong API password", "Wrong API password"},
        Escape{"ForgedLine", "x\nconnection 1 (uid 0, pid 1): logon succeeded",
               "x\\x0Aconnection 1 (uid 0, pid 1): logon succeeded"},
        Escape{"C0AndDel", std::string("a\0b\rc\td\x1b[2J\x7f", 12), "a\\x00b\\x0Dc\\x09d\\x1B[2J\\x7F"},
        Escape{"C1AsItsCode", "a\xc2\x85z\xc2\x9b", "a\\x85z\\x9B"},
        Escape{"StrayBytes", "\x9b\xff\xc3", "\\x9B\\xFF\\xC3"},
        Escape{"OverlongAndSurrogate", "\xc0\xaf\xed\xa0\x80", "\\xC0\\xAF\\xED\\xA0\\x80"},
        Escape{"CyrillicKept", "Пользователь \xe2\x80\x94 ok", "Пользователь \xe2\x80\x94 ok"},
        Escape{"CutAt200", std::string(300, 'a'), std::string(200, 'a') + "..."},
        // Never inside a character or an escape.
        Escape{"CutBeforeACharacter", std::string(199, 'a') + "я", std::string(199, 'a') + "..."},
        Escape{"CutBeforeAnEscape", std::string(197, 'a') + "\n", std::string(197, 'a') + "..."}),
    [](const auto &info) { return std::string(info.param.name); });

}  // namespace

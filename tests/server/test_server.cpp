// The administration object through the real local server process: logon, listing, reads of
// every size, the server's death in a call, bad clients, many clients, limits, slowed guessing,
// and peers outside the group.

#include "adminfixture.h"
#include "nginxfixture.h"
#include "admin/object/adminclass.h"
#include "admin/object/adminobject.h"
#include "automation/automation.h"
#include "automation/rpc.h"
#include "serverprocess.h"
#include "stream/stream.h"
#include "text/utf.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <fstream>
#include <map>
#include <regex>
#include <thread>

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace ostrelo;
using namespace ostrelo::automation;
using admin::testing::FixtureObject;
using admin::testing::TempFolder;
using ostrelo::testing::ServerProcess;

namespace {

constexpr const char *kPassword = admin::testing::kPassword;

// Turns a call into a text that can be compared: the message of the std::exception that f throws,
// or the fixed text "(no failure)" when it returns. Anything thrown that does not derive from
// std::exception passes through to the test.
std::string messageOf(const std::function<void()> &f)
{
    try {
        f();
    } catch (const std::exception &e) {
        return e.what();
    }
    return "(no failure)";
}

// Write calls counted, their bytes kept: what a stream in the viewer receives.
class Collector final : public DispatchObject {
public:
    // onWrite runs first in each Write, before the bytes are recorded. A hook that throws
    // therefore fails the Write and leaves data, writes and largest as they were. When the reader
    // is the server, the hook runs here while the server still waits for this Write's answer,
    // which the tests use to kill the server or to call it again.
    explicit Collector(std::function<void()> onWrite = {}) : m_onWrite(std::move(onWrite))
    {
        addMethod("Write", [this](Args &a) -> Variant {
            if (m_onWrite)
                m_onWrite();
            const Bytes &b = a.at(0).deref().bytes();
            ++writes;
            largest = std::max(largest, b.size());
            data.insert(data.end(), b.begin(), b.end());
            return {};
        });
    }
    Bytes data;
    size_t writes = 0;
    size_t largest = 0;

private:
    std::function<void()> m_onWrite;
};

// Makes n bytes that depend on nothing but n and seed, so a test can compute the expected content
// again instead of keeping it. The unsigned arithmetic wraps by definition, and each byte is the
// top eight bits of the state. With seed 0 the state starts at 1, becomes 1103527590, and the
// first byte is 65, an 'A'.
std::string bodyFor(size_t n, unsigned seed)
{
    std::string s(n, '\0');
    unsigned x = seed * 2654435761u + 1;
    for (char &c : s) {
        x = x * 1103515245u + 12345u;
        c = static_cast<char>(x >> 24);
    }
    return s;
}

// Gives each test its own folder, store and server process. An entry of handles belongs to the
// object at the same place in the list SetUp builds: 0 to 29 are the pages, 30 is the empty
// object, 31 the one of a single byte. The server member is declared last, so it is destroyed
// before the folder it works in.
class LocalServerTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        coInitialize();
        stream::registerStreamClass();
        home = scratch.path() / "home";
        std::vector<FixtureObject> objects;
        // Page i has a body of 100 + i bytes made from seed i, so length and content both tell the
        // pages apart. Tests rely on this: the object behind handles[3] must arrive with 103
        // bytes, the one behind handles[1] with 101.
        for (int i = 0; i < 30; ++i)
            objects.push_back({"http://c" + std::to_string(i) + ".example/page", "text/plain", bodyFor(100 + i, i)});
        objects.push_back({"http://sizes.example/empty", "application/octet-stream", ""});
        objects.push_back({"http://sizes.example/one", "application/octet-stream", "x"});
        handles = admin::testing::makeStore(home, objects);
        server = std::make_unique<ServerProcess>(scratch.path(), home);
        std::string why;
        // A fatal failure in SetUp keeps googletest from running the test body, so no test goes on
        // against a server that did not start. TearDown still runs and balances the coInitialize
        // above.
        ASSERT_TRUE(server->started(why)) << why;
    }
    void TearDown() override { coUninitialize(); }

    // Returns the object of a new connection that has not logged on yet. The connection lasts as
    // long as the returned object is held, so tests end one by letting the Variant go.
    Variant connect() const { return Variant(connectLocalServer(server->socket(), admin::kAdminClsid)); }
    Variant logon() const
    {
        Variant admin = connect();
        callMethod(admin, "APILogon", {Arg::text(kPassword)});
        return admin;
    }
    // Asks for one page of the listing. Both start and end are included: 0 to 20000 counts as
    // 20001 objects. The flags go by reference and so need a variable of their own; being local,
    // it starts at 13 in each call whatever the server writes back.
    static std::u16string page(const Variant &admin, const std::string &mask, std::int32_t start, std::int32_t end)
    {
        std::int32_t flags = 4 | 8 | 1;
        return callMethod(admin, "APIHTTPCacheView",
                          {Arg::text(mask), Arg::i4Ref(flags), Arg::text(""), Arg::i4(start), Arg::i4(end)})
            .toText();
    }
    // The handle is a parameter by value, so what the call leaves in the reference reaches just
    // this copy. The result is everything the collector holds, not this read alone: pass a fresh
    // Collector for each read whose content is compared.
    static Bytes read(const Variant &admin, std::int32_t handle, const std::shared_ptr<Collector> &into)
    {
        Variant stream(DispatchPtr{into});
        callMethod(admin, "APIHTTPCacheRead", {Arg::i4Ref(handle), Arg::ref(stream)});
        return into->data;
    }

    TempFolder scratch;
    std::filesystem::path home;
    std::vector<std::int32_t> handles;
    std::unique_ptr<ServerProcess> server;
};

TEST_F(LocalServerTest, TheLogonIsTheGateAndItsTextsAreTheInProcessOnes)
{
    admin::AdminObject inProcess(home);
    const Variant local(DispatchPtr(std::make_shared<admin::AdminObject>(home)));
    const Variant remote = connect();
    // The calls run in this order on one object of each kind. The first is a failed logon, and the
    // three after it are made without a logon, so each must be refused.
    for (const auto &call : std::vector<std::function<void(const Variant &)>>{
             [](const Variant &o) { callMethod(o, "APILogon", {Arg::text("wrong")}); },
             [](const Variant &o) { page(o, ".*", 0, 1); },
             [](const Variant &o) {
                 std::int64_t h = 1;
                 callMethod(o, "APIHTTPCacheDelete", {Arg::i8Ref(h)});
             },
             [](const Variant &o) { callMethod(o, "APIGetAttr", {Arg::i4(3), Arg::text("x"), Arg::i4(0)}); },
         }) {
        // The expected text is taken from the object in this process rather than written out here,
        // so the two ways of calling are held to each other. The check against "(no failure)" is
        // needed because two calls that both succeed would otherwise compare equal.
        const std::string expected = messageOf([&] { call(local); });
        EXPECT_NE(expected, "(no failure)");
        EXPECT_EQ(messageOf([&] { call(remote); }), expected);
    }
    EXPECT_EQ(messageOf([&] { callMethod(remote, "APILogon", {Arg::text(kPassword)}); }), "(no failure)");
    EXPECT_NE(page(remote, "http://c1\\.example/page", 0, 10).find(u"Handle=\"" + text::toUtf16(std::to_string(handles[1])) + u"\""),
              std::u16string::npos);
    // A failed logon takes the logon away again.
    EXPECT_EQ(messageOf([&] { callMethod(remote, "APILogon", {Arg::text("wrong")}); }), "Wrong API password");
    // The same connection listed a page successfully a few lines above, so this refusal shows that
    // the wrong password took away a logon that was in force.
    EXPECT_EQ(messageOf([&] { page(remote, ".*", 0, 1); }), "Not logged on: call APILogon first");

    const std::string log = server->log();
    EXPECT_NE(log.find("logon succeeded"), std::string::npos) << log;
    EXPECT_NE(log.find("logon failed: Wrong API password"), std::string::npos) << log;
    // The client is this test process itself, so the server must report this process's own uid and
    // pid for the connection.
    EXPECT_NE(log.find("uid " + std::to_string(::getuid()) + ", pid " + std::to_string(::getpid())), std::string::npos)
        << log;
    EXPECT_EQ(log.find(kPassword), std::string::npos);
    // The search minds case. The logged message "Wrong API password" has a capital W and does not
    // match; a match would mean that the password typed by the client had reached the log.
    EXPECT_EQ(log.find("wrong"), std::string::npos);
}

TEST_F(LocalServerTest, ContentOfEverySizeArrivesInChunksIntoTheCallersStream)
{
    const Variant admin = logon();
    EXPECT_TRUE(read(admin, handles[30], std::make_shared<Collector>()).empty());
    EXPECT_EQ(read(admin, handles[31], std::make_shared<Collector>()), Bytes{'x'});

    // 64 MiB: added now, read through the real stream object into a file.
    const std::string big = bodyFor(64u << 20, 99);
    // The object is added while the server is already running, so this read also shows that the
    // server finds objects stored after its start.
    const auto bigHandle = admin::testing::addObjects(home, {{"http://sizes.example/big", "video/mp4", big}})[0];
    ostrelo::testing::giveToServerAccount(scratch.path());
    auto collector = std::make_shared<Collector>();
    const Bytes got = read(admin, bigHandle, collector);
    ASSERT_EQ(got.size(), big.size());
    EXPECT_TRUE(std::memcmp(got.data(), big.data(), big.size()) == 0);
    // The two bounds belong together: 64 MiB is 67108864 bytes, and in pieces of at most 1048576
    // bytes that takes at least 64 writes. One write carrying the whole content would break both.
    EXPECT_GE(collector->writes, 64u);
    EXPECT_LE(collector->largest, size_t(1) << 20);

    // The second read goes into the stream class that SetUp registered, with the type set before
    // Open, and ends in a file. It covers the way a viewer saves an object, where the collector
    // shows just the pieces.
    Variant stream = createOleObject("ADODB.Stream");
    setProperty(stream, "Type", Arg::i4(stream::TypeBinary));
    callMethod(stream, "Open");
    std::int32_t h = bigHandle;
    callMethod(admin, "APIHTTPCacheRead", {Arg::i4Ref(h), Arg::ref(stream)});
    const auto file = scratch.path() / "big.out";
    callMethod(stream, "SaveToFile", {Arg::text(file.string()), Arg::i4(stream::SaveCreateOverWrite)});
    EXPECT_EQ(admin::testing::readFile(file), big);
}

TEST_F(LocalServerTest, AStreamThatFailsAWriteFailsTheReadWithTheInProcessText)
{
    // Nine MiB in pieces of at most one MiB take at least nine writes. That is why a stream told
    // to fail at its first, third or ninth write does reach the failing one.
    const std::string big = bodyFor(9u << 20, 5);
    const auto handle = admin::testing::addObjects(home, {{"http://sizes.example/nine", "video/mp4", big}})[0];
    ostrelo::testing::giveToServerAccount(scratch.path());
    // The stream refuses its third chunk, and then every other.
    auto failingAt = [](size_t n) {
        // The counter is shared because the hook outlives this function and std::function copies
        // what it holds; each copy must count on the same number. With n = 3 the writes numbered 1
        // and 2 pass, and number 3 and those after it throw.
        auto count = std::make_shared<size_t>(0);
        return std::make_shared<Collector>([count, n] {
            if (++*count >= n)
                throw AutomationException("The disk is full.");
        });
    };
    const Variant local(DispatchPtr(std::make_shared<admin::AdminObject>(home)));
    callMethod(local, "APILogon", {Arg::text(kPassword)});
    // This text is checked for its content once. The loop below then compares the remote texts
    // with the local ones, which alone would not show that the stream's own message is part of
    // them.
    const std::string expected = messageOf([&] { read(local, handle, failingAt(3)); });
    EXPECT_NE(expected.find("into the stream failed: The disk is full"), std::string::npos) << expected;
    const Variant remote = logon();
    for (size_t at : {1u, 3u, 9u}) {
        SCOPED_TRACE(at);
        // Each read gets a new failing stream, since the count stays with the stream: one used for
        // the local read would already be past its limit and would fail the remote read at its
        // first write.
        const std::string inProcess = messageOf([&] { read(local, handle, failingAt(at)); });
        EXPECT_EQ(messageOf([&] { read(remote, handle, failingAt(at)); }), inProcess);
    }
    // The connection is in order afterwards.
    EXPECT_EQ(read(remote, handles[3], std::make_shared<Collector>()).size(), 103u);
}

TEST_F(LocalServerTest, AServerKilledInACallGivesTheDisconnectedTextAndANewServerServesAgain)
{
    const std::string disconnected = "The object invoked has disconnected from its clients";
    {
        const Variant admin = logon();
        // The server dies inside the read, while it waits for the answer to its own Write. The
        // client is then deep in a call with nobody left to answer, and must come out with the
        // disconnected text instead of waiting.
        auto killer = std::make_shared<Collector>([&] { server->kill(); });
        EXPECT_EQ(messageOf([&] { read(admin, handles[3], killer); }), disconnected);
        // A second call on the broken connection must fail at once with the same text as the call
        // that met the break.
        EXPECT_EQ(messageOf([&] { page(admin, ".*", 0, 1); }), disconnected);
    }
    // Between the pages of a listing, and inside a call: no hang, the same text.
    server = std::make_unique<ServerProcess>(scratch.path(), home);
    std::string why;
    ASSERT_TRUE(server->started(why)) << why;
    {
        const Variant admin = logon();
        // The first page proves that the connection works before the kill, so the failure of the
        // next page can come from nothing but the server's death.
        EXPECT_FALSE(page(admin, ".*", 0, 10).empty());
        ::kill(server->pid(), SIGKILL);
        EXPECT_EQ(messageOf([&] { page(admin, ".*", 10, 20); }), disconnected);
        server->kill();
        // A new connection finds nobody at the socket, which is a different failure from losing an
        // existing one and has a different text. Callers can tell "not there" from "gone away" by
        // it.
        EXPECT_EQ(messageOf([&] { connect(); }), "The RPC server is unavailable");
    }
    server = std::make_unique<ServerProcess>(scratch.path(), home);
    ASSERT_TRUE(server->started(why)) << why;
    const Variant admin = logon();
    EXPECT_EQ(read(admin, handles[3], std::make_shared<Collector>()).size(), 103u);
}

TEST_F(LocalServerTest, AServerThatStopsAnsweringTimesOut)
{
    ::setenv("OSTRELO_RPC_TIMEOUT_MS", "300", 1);
    // The short limit is in the environment only while this connection is made, and the variable
    // is removed straight after. The later logon in this test therefore runs with the usual limit
    // and is not cut off by the 300 ms.
    const Variant admin = logon();
    ::unsetenv("OSTRELO_RPC_TIMEOUT_MS");
    ::kill(server->pid(), SIGSTOP);
    // A stopped process keeps its sockets open, so no end of connection arrives and only the time
    // limit can finish this call. The message is stored first and compared after SIGCONT, so the
    // server is running again whatever the comparison says.
    const std::string message = messageOf([&] { page(admin, ".*", 0, 10); });
    ::kill(server->pid(), SIGCONT);
    EXPECT_EQ(message, "The object invoked has disconnected from its clients");
    // The server itself goes on serving others.
    EXPECT_FALSE(page(logon(), ".*", 0, 10).empty());
}

TEST_F(LocalServerTest, ARegisteredServerThatIsNotThereFailsWithTheProgId)
{
    // The class has an empty factory for use in this process and one for a local server whose
    // socket nobody made, so creating the object has to take the second way and fail there. The
    // registry belongs to the whole process, hence the unregistering at the end.
    ClassRegistry::global().registerClass("Qorvan.Absent", "{absent}",
                                          ClassFactory(),
                                          localServerFactory((scratch.path() / "nobody-here.sock").string(), "{absent}"));
    EXPECT_EQ(messageOf([] { createOleObject("Qorvan.Absent"); }),
              "The RPC server is unavailable, ProgID: \"Qorvan.Absent\"");
    ClassRegistry::global().unregisterClass("Qorvan.Absent");
}

// Connects without a Channel, so that a test can send bytes no proper client would. The address is
// zeroed, which ends the copied path with a NUL; the path must be shorter than sun_path for that.
// A failed connect is recorded as a test failure, and the descriptor is returned in either case
// for the caller to close.
int rawConnect(const std::string &path)
{
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, path.data(), path.size());
    EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr), 0);
    return fd;
}

// Everything the server sends until it closes, waiting at most five seconds.
std::string drain(int fd)
{
    // The wait of five seconds begins anew with each piece received. A silent server is marked by
    // "(timeout)" at the end of the result, so a caller can tell it from a closed connection,
    // which adds nothing.
    std::string got;
    char buf[4096];
    for (;;) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 5000) <= 0)
            return got + "(timeout)";
        const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0)
            return got;
        got.append(buf, static_cast<size_t>(n));
    }
}

// Builds the opening message by hand: four bytes of length, one of type, four of magic, four for
// the size of the class id, then the id itself. The numbers are copied in this machine's byte
// order, which suits a socket that does not leave the machine.
std::string helloFrame(const std::string &clsid)
{
    std::string hello(4, '\0');
    hello += char(rpc::FrameType::Hello);
    const std::uint32_t magic = rpc::kMagic;
    hello.append(reinterpret_cast<const char *>(&magic), 4);
    const auto n = static_cast<std::uint32_t>(clsid.size());
    hello.append(reinterpret_cast<const char *>(&n), 4);
    hello += clsid;
    // The length leaves out its own four bytes and can be filled in only when the rest is there.
    // For the class id "x" the message has 14 bytes and announces 10.
    const auto total = static_cast<std::uint32_t>(hello.size() - 4);
    std::memcpy(hello.data(), &total, 4);
    return hello;
}

// The result code of the server's answer to a hello, read from a raw connection.
std::string helloAnswer(int fd)
{
    // The fixed start of the answer: four bytes of length, one of type, four of result code. A
    // stream socket may deliver these nine bytes in several pieces, so the loop below reads on
    // until it has them.
    std::uint8_t head[9];
    size_t got = 0;
    while (got < sizeof head) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 5000) <= 0)
            return "no answer";
        const ssize_t n = ::recv(fd, head + got, sizeof head - got, 0);
        if (n <= 0)
            return "closed";
        got += static_cast<size_t>(n);
    }
    if (head[4] != static_cast<std::uint8_t>(rpc::FrameType::HelloReply))
        return "another frame";
    HResult hr = 0;
    std::memcpy(&hr, head + 5, 4);
    std::uint32_t len = 0;
    std::memcpy(&len, head, 4);
    // The rest: the object's id and the text of a refusal.
    std::string rest(len - 5, '\0');
    for (size_t at = 0; at < rest.size();) {
        const ssize_t n = ::recv(fd, rest.data() + at, rest.size() - at, 0);
        if (n <= 0)
            return "cut short";
        at += static_cast<size_t>(n);
    }
    // The short words let a test compare a whole row of answers as one string. Any other code
    // becomes its message, such as "Access is denied".
    return hr == S_Ok ? "ok" : hr == RpcS_ServerTooBusy ? "busy" : messageForCode(hr);
}

TEST_F(LocalServerTest, GarbageAndTruncatedMessagesEndOnlyTheirOwnConnection)
{
    // This connection is opened before the bad clients and used again after them; together with a
    // new logon at the end it shows that neither old nor new clients suffer from them.
    const Variant before = logon();
    {
        const int fd = rawConnect(server->socket());
        // The first four bytes are read as a message length. On a little-endian machine "GET "
        // gives 542393671, far more than the server accepts, so it answers with its complaint
        // about the announced size without looking for a message.
        const std::string garbage = "GET / HTTP/1.1\r\nHost: x\r\n\r\n";
        ::send(fd, garbage.data(), garbage.size(), MSG_NOSIGNAL);
        const std::string answer = drain(fd);
        EXPECT_NE(answer.find("a message announces"), std::string::npos) << answer;
        ::close(fd);
    }
    {
        // A hello that ends early: the server hears the end and goes on.
        const int fd = rawConnect(server->socket());
        // The length promises 100 bytes, but four follow before the sending side is shut. The
        // server is expected to close without a word, so an empty result is right here, while a
        // "(timeout)" would mean that it still waits for the rest.
        const std::uint32_t len = 100;
        ::send(fd, &len, 4, MSG_NOSIGNAL);
        ::send(fd, "\x01QGA", 4, MSG_NOSIGNAL);
        ::shutdown(fd, SHUT_WR);
        EXPECT_EQ(drain(fd), "");
        ::close(fd);
    }
    {
        // A well-framed call of an unknown kind after a proper hello.
        const int fd = rawConnect(server->socket());
        std::string hello(4, '\0');
        hello += char(rpc::FrameType::Hello);
        const std::uint32_t magic = rpc::kMagic;
        hello.append(reinterpret_cast<const char *>(&magic), 4);
        const std::string clsid = admin::kAdminClsid;
        const auto n = static_cast<std::uint32_t>(clsid.size());
        hello.append(reinterpret_cast<const char *>(&n), 4);
        hello += clsid;
        const auto total = static_cast<std::uint32_t>(hello.size() - 4);
        std::memcpy(hello.data(), &total, 4);
        // The size 7 must be given: the text contains zero bytes, and a string built from the
        // pointer alone would end after the first character. The length field says 3, the type
        // byte and two more, so the framing is right and only the content is too short.
        std::string bad("\x03\x00\x00\x00\x05\x01\x02", 7);  // an invoke of two bytes
        // Both messages go out in one send, so the server has to divide them by their lengths. The
        // drained answer begins with the reply to the hello, which is why the complaint is
        // searched for and not compared whole.
        const std::string both = hello + bad;
        ::send(fd, both.data(), both.size(), MSG_NOSIGNAL);
        const std::string answer = drain(fd);
        EXPECT_NE(answer.find("malformed message"), std::string::npos) << answer;
        ::close(fd);
    }
    {
        // A frame larger than any request: refused from its announced length, before any of it
        // is read or held.
        const int fd = rawConnect(server->socket());
        // Only the length is sent, 32 times 1048576 or 33554432, and none of the bytes it
        // announces. An answer can therefore come only from a server that judges the length by
        // itself.
        const std::uint32_t len = 32u << 20;
        ::send(fd, &len, 4, MSG_NOSIGNAL);
        const std::string answer = drain(fd);
        EXPECT_NE(answer.find("a message announces 33554432 bytes"), std::string::npos) << answer;
        ::close(fd);
    }
    EXPECT_FALSE(page(before, ".*", 0, 5).empty());
    EXPECT_FALSE(page(logon(), ".*", 0, 5).empty());
    EXPECT_NE(server->log().find("ended: malformed message"), std::string::npos) << server->log();
}

TEST_F(LocalServerTest, TwentyClientsAtOnceEachGetTheirOwnObjects)
{
    std::vector<std::thread> clients;
    // Sized before the threads start, so each of them writes to its own element and the vector
    // does not move under them. The texts are checked in the main thread once the clients are
    // joined.
    std::vector<std::string> failures(20);
    for (int c = 0; c < 20; ++c) {
        clients.emplace_back([&, c] {
            try {
                coInitialize();
                const Variant admin = logon();
                for (int round = 0; round < 5; ++round) {
                    // The dot after the number is escaped so that the mask of client 1 means c1
                    // followed by a real dot, and c10 to c19 stay out of its page.
                    const std::u16string reply = page(admin, "http://c" + std::to_string(c) + "\\.example/page", 0, 10);
                    const std::u16string mine = u"Handle=\"" + text::toUtf16(std::to_string(handles[c])) + u"\"";
                    // Two conditions in one: this client's handle must be in the reply, and the
                    // first and last "Handle=" must be the same place, which means that the page
                    // lists exactly one object.
                    if (reply.find(mine) == std::u16string::npos || reply.find(u"Handle=\"") != reply.rfind(u"Handle=\""))
                        throw std::runtime_error("the page is not this client's: " + text::toUtf8(reply));
                    const Bytes got = read(admin, handles[c], std::make_shared<Collector>());
                    const std::string expected = bodyFor(100 + c, c);
                    if (std::string(got.begin(), got.end()) != expected)
                        throw std::runtime_error("another object's content");
                }
                coUninitialize();
            } catch (const std::exception &e) {
                failures[c] = e.what();
            }
        });
    }
    for (std::thread &t : clients)
        t.join();
    for (int c = 0; c < 20; ++c)
        EXPECT_EQ(failures[c], "") << "client " << c;
}

TEST_F(LocalServerTest, OneCallAsksForLittleEnough)
{
    const Variant admin = logon();
    EXPECT_EQ(messageOf([&] { page(admin, std::string(5000, 'a'), 0, 1); }),
              "The query mask is 5000 characters long; the server takes masks of up to 4096 characters");
    // Both ends of the range count, so 0 to 20000 is 20001 objects.
    EXPECT_EQ(messageOf([&] { page(admin, ".*", 0, 20000); }),
              "A page of 20001 objects was asked for; the server sends at most 10000 objects per call");
    // Exactly at both limits at once: a mask of 4096 characters and a page of 10000 objects, 0 to
    // 9999. This guards against a limit that is off by one.
    EXPECT_EQ(messageOf([&] { page(admin, std::string(4096, '.'), 0, 9999); }), "(no failure)");
    EXPECT_NE(server->log().find("apihttpcacheview failed: The query mask is 5000"), std::string::npos);
}

TEST_F(LocalServerTest, FailedLogonsWaitLongerUpToACapUntilOneSucceeds)
{
    const Variant admin = connect();
    // Six failures reach past the cap: doubling from 20 gives 20, 40, 80 and 160, and the fifth
    // and sixth, which would be 320 and 640, are held at 200. The good logon after them starts the
    // row again, so the next failure waits 20 and the one on a second connection 40.
    for (int i = 0; i < 6; ++i)
        EXPECT_EQ(messageOf([&] { callMethod(admin, "APILogon", {Arg::text("guess")}); }), "Wrong API password");
    callMethod(admin, "APILogon", {Arg::text(kPassword)});
    EXPECT_EQ(messageOf([&] { callMethod(admin, "APILogon", {Arg::text("guess")}); }), "Wrong API password");
    // Another connection of the same uid shares the record.
    EXPECT_EQ(messageOf([&] { callMethod(connect(), "APILogon", {Arg::text("guess")}); }), "Wrong API password");

    // The waits are read from the server's log instead of being measured, so the test does not
    // depend on how busy the machine is.
    std::vector<int> waits;
    const std::string log = server->log();
    const std::regex re("waits ([0-9]+) ms");
    for (auto it = std::sregex_iterator(log.begin(), log.end(), re); it != std::sregex_iterator(); ++it)
        waits.push_back(std::stoi((*it)[1]));
    // The server was started with a 20 ms base and a 200 ms cap.
    EXPECT_EQ(waits, (std::vector<int>{20, 40, 80, 160, 200, 200, 20, 40})) << log;
}

// Runs f in a child process that has become the account; returns what f printed to the pipe.
std::string asAccount(const std::string &name, uid_t uid, gid_t gid, const std::function<std::string()> &f)
{
    int pipefd[2];
    if (::pipe(pipefd) != 0)
        return "pipe failed";
    // The account is changed in a child because a process that has given up root cannot take it
    // back. Only the text f returns comes out: variables that f changes and expectations that fail
    // inside it stay in the child.
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::close(pipefd[0]);
        std::string out;
        // The order matters: setting the groups needs root, so setuid has to come last. The
        // supplementary groups are set from the account's name, because membership in the test's
        // group is exactly what is being tried.
        if (::initgroups(name.c_str(), gid) != 0 || ::setgid(gid) != 0 || ::setuid(uid) != 0)
            out = "could not become the account";
        else
            out = f();
        (void)::write(pipefd[1], out.data(), out.size());
        ::_exit(0);
    }
    ::close(pipefd[1]);
    // Reads until the child's end of the pipe closes, which works because the parent has closed
    // its own writing end. Waiting for the child comes after that: a child with more output than
    // the pipe holds would otherwise block for good.
    std::string got;
    char buf[512];
    ssize_t n;
    while ((n = ::read(pipefd[0], buf, sizeof buf)) > 0)
        got.append(buf, static_cast<size_t>(n));
    ::close(pipefd[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    return got;
}

bool run(const std::string &command)
{
    return std::system((command + " >/dev/null 2>&1").c_str()) == 0;
}

TEST(LocalServerAccess, APeerOutsideTheGroupIsTurnedAway)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root to make a test user and group (CI runs as root)";
    // Part of the process id in the names keeps test runs that overlap from making the same
    // accounts, and five digits at most keep the names short.
    const std::string tag = std::to_string(::getpid() % 100000);
    const std::string group = "qgtg" + tag, member = "qgtm" + tag, outsider = "qgto" + tag, service = "qgts" + tag;
    ASSERT_TRUE(run("groupadd " + group));
    // The service account is in the group too: it gives its socket to the group.
    ASSERT_TRUE(run("useradd -M -N -g nogroup -G " + group + " " + service));
    ASSERT_TRUE(run("useradd -M -N -g nogroup -G " + group + " " + member));
    ASSERT_TRUE(run("useradd -M -N -g nogroup " + outsider));
    // Runs on each way out of the test from here on, a failed ASSERT included. It is declared
    // before the server, so it is destroyed after it, and the accounts are removed once the
    // ServerProcess object is gone. The users go before the group.
    struct Cleanup {
        std::string m, o, s, g;
        ~Cleanup()
        {
            run("userdel " + s);
            run("userdel " + m);
            run("userdel " + o);
            run("groupdel " + g);
        }
    } cleanup{member, outsider, service, group};

    TempFolder scratch;
    ::chmod(scratch.path().c_str(), 0755);
    const auto home = scratch.path() / "home";
    admin::testing::makeStore(home, {{"http://a.example/"}});
    ServerProcess server(scratch.path(), home, {"--group", group}, service);
    std::string why;
    ASSERT_TRUE(server.started(why)) << why;
    ::chmod(scratch.path().c_str(), 0755);

    // Runs in the child that has become the account. It turns success and failure alike into a
    // text, since a text is what asAccount can carry back.
    auto tryLogon = [&] {
        try {
            coInitialize();
            const Variant admin(connectLocalServer(server.socket(), admin::kAdminClsid));
            callMethod(admin, "APILogon", {Arg::text(kPassword)});
            return std::string("logged on");
        } catch (const std::exception &e) {
            return std::string(e.what());
        }
    };
    const passwd *m = ::getpwnam(member.c_str());
    ASSERT_TRUE(m);
    // The ids are copied before the next lookup, because getpwnam may return the same static
    // record each time and the second call would then overwrite the first answer.
    const uid_t mUid = m->pw_uid;
    const gid_t mGid = m->pw_gid;
    const passwd *o = ::getpwnam(outsider.c_str());
    ASSERT_TRUE(o);
    const uid_t oUid = o->pw_uid;
    const gid_t oGid = o->pw_gid;
    // The socket's mode keeps the outsider out ...
    EXPECT_EQ(asAccount(outsider, oUid, oGid, tryLogon), "Access is denied");
    EXPECT_EQ(asAccount(member, mUid, mGid, tryLogon), "logged on") << server.log();
    // ... and with the socket opened to everyone, the server's own check does.
    ::chmod(server.socket().c_str(), 0666);
    EXPECT_EQ(asAccount(outsider, oUid, oGid, tryLogon), "Access is denied");
    // Turned away before anything is read: the answer, the end, and the socket is gone, so
    // that what the peer sends next fails.
    EXPECT_EQ(asAccount(outsider, oUid, oGid,
                        [&] {
                            // Sends no hello at all and still expects an answer, since the server
                            // is to turn this peer away by its account alone. A recv of 0 is the
                            // orderly end; after that a send must fail with EPIPE, which
                            // MSG_NOSIGNAL reports as an error instead of a signal.
                            const int fd = rawConnect(server.socket());
                            std::string out = helloAnswer(fd);
                            char c;
                            out += ::recv(fd, &c, 1, 0) == 0 ? " end" : " more";
                            out += ::send(fd, "x", 1, MSG_NOSIGNAL) < 0 && errno == EPIPE ? " gone" : " still read";
                            ::close(fd);
                            return out;
                        }),
              "Access is denied end gone");
    const std::string log = server.log();
    EXPECT_NE(log.find("refused: uid " + std::to_string(oUid) + " is not a member of the group " + group),
              std::string::npos)
        << log;
}

TEST(LocalServerStart, AnIdleServerEndsWhenToldAndNotWhileAClientIsConnected)
{
    coInitialize();
    TempFolder scratch;
    const auto home = scratch.path() / "home";
    admin::testing::makeStore(home, {{"http://idle.example/"}});
    ServerProcess server(scratch.path(), home, {"--idle-exit", "1"});
    std::string why;
    ASSERT_TRUE(server.started(why)) << why;
    // Looks for the server's own line about ending, every 20 ms: 2500 gives 125 looks, 10000 gives
    // 500. It returns as soon as the line is there, so the long limit costs time only when the
    // test fails.
    auto exited = [&](int waitMs) {
        for (int i = 0; i < waitMs / 20; ++i) {
            if (server.log().find("no client for 1 s: ending") != std::string::npos)
                return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return false;
    };
    {
        // The client is connected but makes no call for two and a half seconds, well over the one
        // second allowed without a client. When this block ends the object is released, and only
        // then may the idle time begin.
        const Variant admin(connectLocalServer(server.socket(), admin::kAdminClsid));
        EXPECT_FALSE(exited(2500));  // a connected client keeps it
        callMethod(admin, "APILogon", {Arg::text(kPassword)});
    }
    EXPECT_TRUE(exited(10000)) << server.log();
    coUninitialize();
}

TEST(LocalServerStart, RootMustNameTheAccountAndUnknownArgumentsAreRefused)
{
    TempFolder scratch;
    const std::string program = ostrelo::testing::serverProgram();
    // Runs the server through the shell and returns its exit code, or -1 when a signal ended it.
    // Its error output replaces the file err each time, so the file must be read before the next
    // start.
    auto exitCode = [&](const std::string &args) {
        const int status = std::system((program + " " + args + " 2>" + (scratch.path() / "err").string()).c_str());
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    };
    EXPECT_EQ(exitCode("--frobnicate"), 1);
    EXPECT_NE(admin::testing::readFile(scratch.path() / "err").find("Unknown argument '--frobnicate'"),
              std::string::npos);
    if (::geteuid() == 0) {
        EXPECT_EQ(exitCode("--listen " + (scratch.path() / "s.sock").string()), 1);
        EXPECT_NE(admin::testing::readFile(scratch.path() / "err").find("Refusing to serve as root"),
                  std::string::npos);
    }
}

}  // namespace

namespace {

// A socket file at the --listen path: replaced when it is this account's own and nobody
// listens; otherwise the server says what it found and ends, without replacing it.
TEST(LocalServerStart, EachKindOfSocketAlreadyAtTheListenPathHasItsOwnAnswer)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root to leave a socket of another account (CI runs as root)";
    TempFolder scratch;
    const auto home = scratch.path() / "home";
    admin::testing::makeStore(home, {{"http://stale.example/"}});
    ostrelo::testing::giveToServerAccount(home);
    // A folder everyone may write into, with the sticky bit, as /tmp is.
    const auto shared = scratch.path() / "shared";
    std::filesystem::create_directory(shared);
    ::chmod(scratch.path().c_str(), 0755);
    ::chmod(shared.c_str(), 01777);
    // Leaves a socket file with nobody behind it: bind creates the file, and closing the
    // descriptor does not remove it. The file belongs to root, who runs this test, until a test
    // gives it away.
    auto leaveSocket = [&](const std::string &name, mode_t mode) {
        const std::string path = (shared / name).string();
        const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::memcpy(addr.sun_path, path.data(), path.size());
        EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr), 0);
        ::close(fd);  // nobody listens on it any more
        ::chmod(path.c_str(), mode);
        return path;
    };
    const std::string program = ostrelo::testing::serverProgram();
    auto start = [&](const std::string &socket) {
        const std::string err = (scratch.path() / "err").string();
        // The server may well start and serve, so two things end it: the idle limit of one second,
        // and timeout after five if it hangs. Either way the test gets an answer to look at.
        const std::string command = "timeout 5 " + program + " --listen " + socket + " --home " + home.string() +
                                    " --user nobody --idle-exit 1 2>" + err;
        const int status = std::system(command.c_str());
        // The exit code comes first, then a blank and the error output. A check that rfind("1 ",
        // 0) is 0 therefore means that the server ended by itself with code 1, and the text is
        // searched separately.
        return std::to_string(WIFEXITED(status) ? WEXITSTATUS(status) : -1) + " " + admin::testing::readFile(err);
    };
    // Root's, connectable, in the sticky folder: nobody listens, and the server may not remove
    // it (this sent the server into endless recursion).
    std::string answer = start(leaveSocket("open.sock", 0777));
    EXPECT_EQ(answer.rfind("1 ", 0), 0u) << answer;
    EXPECT_NE(answer.find("is a socket of uid 0 that nobody listens on, and this account cannot remove it"),
              std::string::npos)
        << answer;
    // Root's, and closed to others: whether a server listens cannot be told.
    answer = start(leaveSocket("closed.sock", 0755));
    EXPECT_EQ(answer.rfind("1 ", 0), 0u) << answer;
    EXPECT_NE(answer.find("is a socket of uid 0 that this account may not connect to"), std::string::npos) << answer;
    // A refused connect says nothing about a listener, so the server must not claim that there is
    // one.
    EXPECT_EQ(answer.find("Another server listens"), std::string::npos) << answer;
    // The server's own stale socket is replaced, and the server serves on it.
    const std::string own = leaveSocket("own.sock", 0600);
    const passwd *nobody = ::getpwnam("nobody");
    ASSERT_TRUE(nobody);
    // Giving the file to nobody, the account the server is started for, makes it the server's own
    // leftover. The line about having no client for a second shows that the server got as far as
    // serving in its place.
    ASSERT_EQ(::lchown(own.c_str(), nobody->pw_uid, nobody->pw_gid), 0);
    answer = start(own);
    EXPECT_NE(answer.find("no client for 1 s: ending"), std::string::npos) << answer;
    // A socket a server listens on is that server's.
    ServerProcess live(scratch.path(), home);
    std::string why;
    ASSERT_TRUE(live.started(why)) << why;
    answer = start(live.socket());
    EXPECT_NE(answer.find("Another server listens on"), std::string::npos) << answer;
}

// Started by hand as root for another account, the server says what that account needs when it
// cannot make the socket in a folder of root's, or give it to a group it is not a member of.
TEST(LocalServerStart, ASocketTheAccountCannotMakeOrGiveSaysWhatItNeeds)
{
    namespace fs = std::filesystem;
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root to start the server for another account (CI runs as root)";
    TempFolder scratch;
    const auto home = scratch.path() / "home";
    admin::testing::makeStore(home, {{"http://byhand.example/"}});
    ostrelo::testing::giveToServerAccount(home);
    const passwd *nobody = ::getpwnam("nobody");
    ASSERT_TRUE(nobody);
    // Mode 0711: other accounts may pass through the folder to a name they know, but not write
    // into it. Without that passage the server's account would fail on the way to both folders,
    // and the two cases below could not be told apart.
    fs::permissions(scratch.path(), fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
    const fs::path rootsFolder = scratch.path() / "roots";
    fs::create_directory(rootsFolder);
    fs::permissions(rootsFolder, fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
    const fs::path nobodysFolder = scratch.path() / "nobodys";
    fs::create_directory(nobodysFolder);
    // In this folder the account can make the socket, so the start gets one step further than in
    // root's folder and fails on giving the socket to the group root, of which nobody is no
    // member.
    ASSERT_EQ(::chown(nobodysFolder.c_str(), nobody->pw_uid, nobody->pw_gid), 0);
    const std::string program = ostrelo::testing::serverProgram();
    auto start = [&](const fs::path &socket, const std::string &group) {
        const std::string err = (scratch.path() / "err").string();
        const std::string command = "timeout 5 " + program + " --listen " + socket.string() + " --home " +
                                    home.string() + " --user nobody --group " + group + " --idle-exit 1 2>" + err;
        const int status = std::system(command.c_str());
        return std::to_string(WIFEXITED(status) ? WEXITSTATUS(status) : -1) + " " + admin::testing::readFile(err);
    };
    std::string answer = start(rootsFolder / "s.sock", "root");
    EXPECT_EQ(answer.rfind("1 ", 0), 0u) << answer;
    EXPECT_NE(answer.find("must be able to write into the socket's folder"), std::string::npos) << answer;
    EXPECT_NE(answer.find("systemd-socket-activate"), std::string::npos) << answer;
    answer = start(nobodysFolder / "s.sock", "root");
    EXPECT_EQ(answer.rfind("1 ", 0), 0u) << answer;
    EXPECT_NE(answer.find("Cannot give"), std::string::npos) << answer;
    EXPECT_NE(answer.find("must be a member of the group root"), std::string::npos) << answer;
    // The socket had been made before the group could not be set; a failed start must not leave it
    // behind.
    EXPECT_FALSE(fs::exists(nobodysFolder / "s.sock"));
}

TEST(LocalServerNginx, AnNginxCacheIsServedAsTheStoreIs)
{
    coInitialize();
    stream::registerStreamClass();
    TempFolder scratch;
    const auto cache = scratch.path() / "nginx-cache";
    const auto home = scratch.path() / "home";
    admin::testing::writeEntry(cache, {"httpGETexample.com/a.txt", "text/plain", "first body"});
    admin::testing::writeEntry(cache, {"httpGETexample.com/b.html", "text/html", "<p>second</p>"});
    admin::testing::makeNginxHome(home, admin::testing::nginxConfig(cache));
    ServerProcess server(scratch.path(), home);
    std::string why;
    ASSERT_TRUE(server.started(why)) << why;

    const Variant admin(connectLocalServer(server.socket(), admin::kAdminClsid));
    callMethod(admin, "APILogon", {Arg::text(kPassword)});
    const auto listed = admin::testing::listAll(admin, 15);
    ASSERT_EQ(listed.size(), 2u);
    // Collected by path, so the test does not depend on the order in which the listing names the
    // two entries.
    std::map<std::string, std::string> bodies;
    for (const auto &l : listed)
        bodies[l.path] = admin::testing::readObject(admin, std::stoi(l.handle));
    // The path is the entry's cache key as nginx wrote it.
    EXPECT_EQ(bodies["httpGETexample.com/a.txt"], "first body");
    EXPECT_EQ(bodies["httpGETexample.com/b.html"], "<p>second</p>");
    // It does not matter which of the two is first; what counts is that the listing is one shorter
    // after the deletion.
    admin::testing::deleteObject(admin, std::stoll(listed[0].handle));
    EXPECT_EQ(admin::testing::listAll(admin, 15).size(), 1u);
    coUninitialize();
}

}  // namespace

namespace {

// The socket as the service manager hands it over: listening already, as descriptor 3, with
// LISTEN_PID naming the server's own process.
TEST(LocalServerActivation, TheServerTakesTheSocketItIsHanded)
{
    coInitialize();
    TempFolder scratch;
    const auto home = scratch.path() / "home";
    admin::testing::makeStore(home, {{"http://activated.example/", "text/plain", "handed over"}});
    ostrelo::testing::giveToServerAccount(scratch.path());
    const std::string path = (scratch.path() / "activated.sock").string();
    // Made without SOCK_CLOEXEC, so it stays open across the exec in the child. This matters most
    // when it is descriptor 3 already: dup2 onto itself changes nothing and would not clear the
    // flag.
    const int listener = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, path.data(), path.size());
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr *>(&addr), sizeof addr), 0);
    // From here on a client can connect and wait in the queue, even before the server has started.
    // The test therefore needs no wait for the start.
    ASSERT_EQ(::listen(listener, 8), 0);

    const std::string program = ostrelo::testing::serverProgram();
    const std::string log = (scratch.path() / "activated.log").string();
    // In the shell $$ is the shell's own process id, and exec keeps it, so LISTEN_PID names the
    // server. With sh -c the words after the command become $0 and $1, here the program and its
    // home, and need no quoting of their own.
    std::string command = "LISTEN_PID=$$ LISTEN_FDS=1 exec \"$0\" --home \"$1\"";
    std::vector<std::string> args{"/bin/sh", "-c", command, program, home.string()};
    if (::geteuid() == 0) {
        args[2] += " --user nobody";
    }
    // Holds pointers into the strings of args, which must not change after this; that is why
    // --user is added before. The list is ready before the fork and ends with the null pointer
    // execv needs.
    std::vector<char *> argv;
    for (std::string &a : args)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::dup2(listener, 3);
        const int err = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        ::dup2(err, 2);
        ::execv(argv[0], argv.data());
        ::_exit(127);
    }
    ::close(listener);
    std::string answer;
    try {
        const Variant admin(connectLocalServer(path, admin::kAdminClsid));
        callMethod(admin, "APILogon", {Arg::text(kPassword)});
        auto into = std::make_shared<Collector>();
        std::int32_t handle = 1;
        Variant stream(DispatchPtr{into});
        callMethod(admin, "APIHTTPCacheRead", {Arg::i4Ref(handle), Arg::ref(stream)});
        answer.assign(into->data.begin(), into->data.end());
    } catch (const std::exception &e) {
        // A failure becomes the answer instead of leaving the test here, so the server is killed
        // and waited for in either case, and the comparison below shows the message.
        answer = e.what();
    }
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    EXPECT_EQ(answer, "handed over") << admin::testing::readFile(log);
    EXPECT_NE(admin::testing::readFile(log).find("on the socket of the service manager"), std::string::npos);
    coUninitialize();
}

}  // namespace

namespace {

TEST_F(LocalServerTest, CallsNestAtMostSixteenDeepAndTheServerServesOn)
{
    // Each Write of the server into the viewer's stream reads an object again, from inside the
    // Write, on the same connection: one level more on the server's stack each time.
    const Variant admin = logon();
    int level = 1, failedAt = 0;
    std::string failure;
    // Runs inside a Write, so each level is a read that waits while the next is made. The
    // collectors hold copies of this function, but the copies refer to the same level, failedAt
    // and failure. The number 40 ends the descent should no limit stop it, and failedAt keeps
    // later writes from starting again.
    std::function<void()> nest = [&] {
        if (level >= 40 || failedAt)
            return;
        ++level;
        try {
            read(admin, handles[2], std::make_shared<Collector>(nest));
        } catch (const std::exception &e) {
            // The failure is kept and not passed on, so this Write returns normally and the reads
            // around it can finish. The outermost read is level 1, so sixteen may wait inside each
            // other and level 17 is the one refused.
            failedAt = level;
            failure = e.what();
        }
        --level;
    };
    // The outer read must still deliver its 101 bytes whole, although the chain of reads inside
    // its Write ended in a refusal.
    const Bytes outer = read(admin, handles[1], std::make_shared<Collector>(nest));
    EXPECT_EQ(std::string(outer.begin(), outer.end()), bodyFor(101, 1));
    EXPECT_EQ(failedAt, rpc::kMaxNesting + 1);
    EXPECT_EQ(failure, "The call was made inside 16 calls still waiting for their answers; at most 16 calls may nest");
    // The connection and the server go on.
    EXPECT_FALSE(page(admin, ".*", 0, 5).empty());
    EXPECT_FALSE(page(logon(), ".*", 0, 5).empty());
}

// The same through the server's lookup of Write, which it makes before the first Write and
// which is answered at once rather than posted: each level waits in the server for a lookup.
class LookupNesting final : public Dispatch {
public:
    explicit LookupNesting(std::function<void()> onLookup) : m_onLookup(std::move(onLookup)) {}
    // Runs the hook while the server waits for the lookup's answer, then gives id 1 for whatever
    // name was asked. This is why the class implements Dispatch directly: a DispatchObject would
    // look the name up by itself.
    HResult getIdOfName(std::u16string_view, DispId &id) override
    {
        m_onLookup();
        id = 1;
        return S_Ok;
    }
    // Accepts any call and does nothing, so a read into this object succeeds and its lookup is the
    // only place where nesting can happen.
    HResult invoke(DispId, InvokeKind, std::vector<Variant> &, Variant &, ExcepInfo &) override { return S_Ok; }

private:
    std::function<void()> m_onLookup;
};

TEST_F(LocalServerTest, CallsNestedInTheLookupOfWriteStopAtSixteenToo)
{
    const Variant admin = logon();
    int level = 1, failedAt = 0;
    std::string failure;
    std::function<void()> nest = [&] {
        if (level >= 4000 || failedAt)
            return;
        ++level;
        try {
            // Each level passes a new object, so that the server has to look Write up again; the
            // nesting hangs on that lookup.
            Variant inner(DispatchPtr(std::make_shared<LookupNesting>(nest)));
            std::int32_t h = handles[3];
            callMethod(admin, "APIHTTPCacheRead", {Arg::i4Ref(h), Arg::ref(inner)});
        } catch (const std::exception &e) {
            failedAt = level;
            failure = e.what();
        }
        --level;
    };
    Variant stream(DispatchPtr(std::make_shared<LookupNesting>(nest)));
    std::int32_t handle = handles[3];
    // Succeeds because the refusal at level 17 was caught inside the hook there, and each lookup
    // further out still got its id.
    EXPECT_EQ(messageOf([&] { callMethod(admin, "APIHTTPCacheRead", {Arg::i4Ref(handle), Arg::ref(stream)}); }),
              "(no failure)");
    EXPECT_EQ(failedAt, rpc::kMaxNesting + 1);
    EXPECT_EQ(failure, "The call was made inside 16 calls still waiting for their answers; at most 16 calls may nest");
    EXPECT_FALSE(page(admin, ".*", 0, 5).empty());
}

TEST_F(LocalServerTest, ClientTextsCannotForgeLinesOfTheLog)
{
    // Has the look of a genuine line of the server's log. Put after a line break in a client's
    // text, it would stand on a line of its own if the server wrote that text unchanged.
    const std::string forged = "connection 1 (uid 0, pid 1): logon succeeded";
    {
        const int fd = rawConnect(server->socket());
        const std::string hello = helloFrame("x\n" + forged + "\x1b[2J");
        ::send(fd, hello.data(), hello.size(), MSG_NOSIGNAL);
        drain(fd);
        ::close(fd);
    }
    const Variant admin = logon();
    // The open parenthesis makes the mask an invalid regular expression, so the server has a
    // reason to write a message about this call into its log.
    EXPECT_NE(messageOf([&] { page(admin, "(\n" + forged, 0, 5); }), "(no failure)");
    EXPECT_NE(messageOf([&] { callMethod(admin, "APIGetAttr", {Arg::i4(3), Arg::text("\n" + forged), Arg::i4(0)}); }),
              "(no failure)");
    const std::string log = server->log();
    // Each line must begin with the server's own prefix. A line break let through from a client
    // would start one that begins with the forged text. If the last line has no line break, the
    // length computed from npos is huge and substr stops at the end of the log.
    size_t lines = 0, at = 0;
    while (at < log.size()) {
        const size_t end = log.find('\n', at);
        const std::string line = log.substr(at, end - at);
        EXPECT_EQ(line.rfind("qorvan-gate-admind: ", 0), 0u) << line;
        EXPECT_EQ(line.find('\x1b'), std::string::npos) << line;
        ++lines;
        at = end == std::string::npos ? log.size() : end + 1;
    }
    EXPECT_GE(lines, 5u);
    // The line break and the escape character are expected as the visible characters \x0A and
    // \x1B, so the client's text is kept in the log for reading but cannot start a line or steer a
    // terminal.
    EXPECT_NE(log.find("not the class x\\x0A" + forged + "\\x1B[2J"), std::string::npos) << log;
    EXPECT_NE(log.find("apigetattr failed: Unknown proxy user '\\x0A" + forged), std::string::npos) << log;
    EXPECT_NE(log.find("apihttpcacheview failed: Invalid regular expression"), std::string::npos) << log;
}

TEST(LocalServerSlots, AConnectionMustLogOnInTimeAndALoggedOnOneIsClosedWhenIdle)
{
    coInitialize();
    TempFolder scratch;
    const auto home = scratch.path() / "home";
    admin::testing::makeStore(home, {{"http://slots.example/"}});
    ServerProcess server(scratch.path(), home, {"--logon-timeout-ms", "300", "--idle-timeout", "1"});
    std::string why;
    ASSERT_TRUE(server.started(why)) << why;
    // The server writes its line once the connection is closed: a moment after the client sees it.
    auto closures = [&](const std::string &what, size_t expected) {
        size_t n = 0;
        for (int i = 0; i < 100; ++i) {
            const std::string log = server.log();
            n = 0;
            for (size_t at = log.find(what); at != std::string::npos; at = log.find(what, at + 1))
                ++n;
            if (n >= expected)
                break;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return n;
    };
    {
        // A hello and then nothing: the server closes the connection.
        const int fd = rawConnect(server.socket());
        const std::string hello = helloFrame(admin::kAdminClsid);
        ::send(fd, hello.data(), hello.size(), MSG_NOSIGNAL);
        const std::string answer = drain(fd);
        EXPECT_EQ(answer.find("(timeout)"), std::string::npos);
        ::close(fd);
    }
    {
        // A request that comes a byte at a time does not hold the connection open either.
        const int fd = rawConnect(server.socket());
        const std::string hello = helloFrame(admin::kAdminClsid);
        ::send(fd, hello.data(), hello.size(), MSG_NOSIGNAL);
        // The request announces 200 bytes and gets at most 100, one every 50 ms, so it cannot
        // become complete. The limit of 300 ms has to count from the start and not from the last
        // byte, or each byte would extend it. A send that fails shows that the server has closed.
        const std::uint32_t len = 200;
        ::send(fd, &len, 4, MSG_NOSIGNAL);
        bool closed = false;
        for (int i = 0; i < 100 && !closed; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            closed = ::send(fd, "\x05", 1, MSG_NOSIGNAL) < 0;
        }
        EXPECT_TRUE(closed);
        ::close(fd);
    }
    {
        // Nor do requests that follow each other without a pause: lookups, answered at once.
        const int fd = rawConnect(server.socket());
        const std::string hello = helloFrame(admin::kAdminClsid);
        ::send(fd, hello.data(), hello.size(), MSG_NOSIGNAL);
        // Fifty lookups of one name in a single string. Each has a length, type, call number,
        // object, the count of 8 units and "APILogon" in two bytes a character, so it announces 1
        // + 4 + 4 + 4 + 16 = 29 bytes.
        std::string lookups;
        for (std::uint32_t call = 1; call <= 50; ++call) {
            std::string frame(4, '\0');
            frame += char(rpc::FrameType::GetIds);
            const std::uint32_t object = 1, units = 8;
            frame.append(reinterpret_cast<const char *>(&call), 4);
            frame.append(reinterpret_cast<const char *>(&object), 4);
            frame.append(reinterpret_cast<const char *>(&units), 4);
            for (char c : std::string("APILogon"))
                frame += {c, '\0'};
            const auto total = static_cast<std::uint32_t>(frame.size() - 4);
            std::memcpy(frame.data(), &total, 4);
            lookups += frame;
        }
        bool closed = false;
        char sink[65536];
        const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        while (!closed && std::chrono::steady_clock::now() < giveUp) {
            closed = ::send(fd, lookups.data(), lookups.size(), MSG_NOSIGNAL) < 0;
            // Takes the answers off the socket without waiting. Left there, they would fill the
            // buffers and stall the server, and the connection would no longer be one that is kept
            // busy.
            while (::recv(fd, sink, sizeof sink, MSG_DONTWAIT) > 0) {
            }
        }
        EXPECT_TRUE(closed);
        ::close(fd);
    }
    EXPECT_EQ(closures("closed: not logged on within 300 ms", 3), 3u) << server.log();

    // Logged on, a connection that keeps calling stays; one that stops calling goes.
    const Variant admin(connectLocalServer(server.socket(), admin::kAdminClsid));
    callMethod(admin, "APILogon", {Arg::text(kPassword)});
    std::int32_t flags = 1;
    auto view = [&] {
        callMethod(admin, "APIHTTPCacheView", {Arg::text(".*"), Arg::i4Ref(flags), Arg::text(""), Arg::i4(0), Arg::i4(1)});
    };
    // Six calls 400 ms apart last 2.4 seconds, well over the idle limit of one second, while no
    // single pause reaches it. With the wait after the loop the last pause grows to 2.1 seconds,
    // and the next call finds the connection closed.
    for (int i = 0; i < 6; ++i) {
        EXPECT_EQ(messageOf(view), "(no failure)");
        std::this_thread::sleep_for(std::chrono::milliseconds(400));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1700));
    EXPECT_EQ(messageOf(view), "The object invoked has disconnected from its clients");
    EXPECT_EQ(closures("closed: no call for 1 s", 1), 1u) << server.log();
    coUninitialize();
}

TEST(LocalServerSlots, AFullServerSaysItIsBusyAndServesOnceASlotIsFree)
{
    coInitialize();
    TempFolder scratch;
    const auto home = scratch.path() / "home";
    admin::testing::makeStore(home, {{"http://busy.example/"}});
    ServerProcess server(scratch.path(), home, {"--max-clients", "1"});
    std::string why;
    ASSERT_TRUE(server.started(why)) << why;
    // Registered because createOleObject adds the ProgID to the message; the direct connection
    // further down checks the result code instead. Both must say busy, not unavailable.
    ClassRegistry::global().registerClass("Qorvan.Busy", admin::kAdminClsid, ClassFactory(),
                                          localServerFactory(server.socket(), admin::kAdminClsid));
    // Held by pointer so that the test can let the one slot go at a chosen moment, with reset,
    // while the rest of the test goes on.
    auto holder = std::make_unique<Variant>(connectLocalServer(server.socket(), admin::kAdminClsid));
    callMethod(*holder, "APILogon", {Arg::text(kPassword)});
    EXPECT_EQ(messageOf([] { createOleObject("Qorvan.Busy"); }),
              "The RPC server is too busy to complete this operation, ProgID: \"Qorvan.Busy\"");
    HResult code = S_Ok;
    try {
        connectLocalServer(server.socket(), admin::kAdminClsid);
    } catch (const OleError &e) {
        code = e.code();
    }
    EXPECT_EQ(code, RpcS_ServerTooBusy);
    EXPECT_NE(server.log().find("refused: busy, already serving 1 clients"), std::string::npos) << server.log();
    holder.reset();
    std::string answer;
    // The server notices the end of a connection a moment after the client lets it go, so a busy
    // answer is still possible at first. The loop tries again every 20 ms and ends with the first
    // logon that works.
    for (int i = 0; i < 100; ++i) {
        answer = messageOf([] { callMethod(createOleObject("Qorvan.Busy"), "APILogon", {Arg::text(kPassword)}); });
        if (answer == "(no failure)")
            break;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_EQ(answer, "(no failure)");
    ClassRegistry::global().unregisterClass("Qorvan.Busy");
    coUninitialize();
}

TEST(LocalServerSlots, TheLastSlotsAreKeptForTheServersAccountAndRoot)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root to make a test user and group (CI runs as root)";
    const std::string tag = std::to_string(::getpid() % 100000);
    const std::string group = "qgkg" + tag, member = "qgkm" + tag, service = "qgks" + tag;
    ASSERT_TRUE(run("groupadd " + group));
    ASSERT_TRUE(run("useradd -M -N -g nogroup -G " + group + " " + service));
    ASSERT_TRUE(run("useradd -M -N -g nogroup -G " + group + " " + member));
    struct Cleanup {
        std::string m, s, g;
        ~Cleanup()
        {
            run("userdel " + s);
            run("userdel " + m);
            run("groupdel " + g);
        }
    } cleanup{member, service, group};
    TempFolder scratch;
    ::chmod(scratch.path().c_str(), 0755);
    const auto home = scratch.path() / "home";
    admin::testing::makeStore(home, {{"http://kept.example/"}});
    // Of 8 slots, 4 are kept; the member's connections wait without logging on.
    ServerProcess server(scratch.path(), home, {"--group", group, "--max-clients", "8", "--logon-timeout-ms", "60000"},
                         service);
    std::string why;
    ASSERT_TRUE(server.started(why)) << why;
    ::chmod(scratch.path().c_str(), 0755);

    const passwd *m = ::getpwnam(member.c_str());
    ASSERT_TRUE(m);
    const uid_t mUid = m->pw_uid;
    const gid_t mGid = m->pw_gid;
    // Two pipes, one each way. Through report the child sends its six answers; release keeps it
    // alive, and with it its connections, until the parent closes the writing end. The child
    // closes its own copy of that end, or it would wait for itself.
    int report[2], release[2];
    ASSERT_EQ(::pipe(report), 0);
    ASSERT_EQ(::pipe(release), 0);
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::close(report[0]);
        ::close(release[1]);
        std::string out;
        // The descriptors stay open until the child exits: a closed connection would free its
        // slot, and the fifth and sixth attempts would no longer find the server busy.
        std::vector<int> held;
        if (::initgroups(member.c_str(), mGid) != 0 || ::setgid(mGid) != 0 || ::setuid(mUid) != 0) {
            out = "could not become the account";
        } else {
            const std::string hello = helloFrame(admin::kAdminClsid);
            for (int i = 0; i < 6; ++i) {
                const int fd = rawConnect(server.socket());
                ::send(fd, hello.data(), hello.size(), MSG_NOSIGNAL);
                out += helloAnswer(fd) + " ";
                held.push_back(fd);
            }
        }
        (void)::write(report[1], out.data(), out.size());
        ::close(report[1]);
        // Nothing is ever written to this pipe. The read returns when the parent closes its end,
        // which it does after its own checks.
        char c;
        (void)::read(release[0], &c, 1);
        ::_exit(0);
    }
    ::close(report[1]);
    ::close(release[0]);
    std::string got;
    char buf[256];
    ssize_t n;
    // Ends when the child closes report, not when it exits, so the parent gets the answers while
    // the six connections are still held. Four of them were let in, 8 slots less the 4 kept, and
    // two were told busy.
    while ((n = ::read(report[0], buf, sizeof buf)) > 0)
        got.append(buf, static_cast<size_t>(n));
    ::close(report[0]);
    EXPECT_EQ(got, "ok ok ok ok busy busy ");

    coInitialize();
    // Keeps the four connections open, since they have to hold the reserved slots together. They
    // are made as root, for whom those slots are kept, so they succeed although the member has
    // just been refused.
    std::vector<Variant> owners;
    std::string failures;
    for (int i = 0; i < 4; ++i) {
        try {
            owners.emplace_back(connectLocalServer(server.socket(), admin::kAdminClsid));
            callMethod(owners.back(), "APILogon", {Arg::text(kPassword)});
        } catch (const std::exception &e) {
            failures += e.what();
        }
    }
    EXPECT_EQ(failures, "") << server.log();
    // Now every slot is taken, the kept ones too.
    EXPECT_EQ(messageOf([&] { connectLocalServer(server.socket(), admin::kAdminClsid); }),
              "The RPC server is too busy to complete this operation");
    owners.clear();
    coUninitialize();
    ::close(release[1]);
    ::waitpid(pid, nullptr, 0);
    EXPECT_NE(server.log().find("refused: busy, already serving 4 clients of other accounts"), std::string::npos)
        << server.log();
}

}  // namespace

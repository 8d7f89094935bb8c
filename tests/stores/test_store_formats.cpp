// The readers of Squid's and Apache's cache files, on bytes made as those servers write them
// (and, where noted, as they did write them on this machine).
#include "admin/base/datahome.h"
#include "admin/stores/apache/headerfile.h"
#include "admin/stores/common/httpreply.h"
#include "admin/stores/common/threads.h"
#include "admin/stores/squid/swapfile.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <thread>
#include <vector>

using namespace ostrelo::admin;
using namespace ostrelo::admin::squid;
using namespace ostrelo::admin::apache;

namespace {

// The three spellings must come to one value, and the two-digit year 94 in the second has to be
// read as 1994.
TEST(HttpReply, DatesInAllThreeForms)
{
    // The value counts seconds since the start of 1970: 9075 days of 86400 seconds are 784080000,
    // and 08:49:37 adds 31777.
    const std::int64_t t = 784111777;  // Sun, 06 Nov 1994 08:49:37 GMT
    EXPECT_EQ(stores::parseHttpDate("Sun, 06 Nov 1994 08:49:37 GMT"), t);
    EXPECT_EQ(stores::parseHttpDate("Sunday, 06-Nov-94 08:49:37 GMT"), t);
    EXPECT_EQ(stores::parseHttpDate("Sun Nov  6 08:49:37 1994"), t);
    EXPECT_EQ(stores::parseHttpDate("Tue, 22 Dec 2026 19:40:12 GMT"), 1797968412);
    // In turn: nothing, no date fields, a time without seconds, a day past the month's end, an
    // unknown month, a two-digit year in the form that needs four, and plain numbers with more
    // fields than a date has.
    for (const char *bad : {"", "yesterday", "Sun, 06 Nov 1994 08:49 GMT", "Sun, 32 Nov 1994 08:49:37 GMT",
                            "Sun, 06 Foo 1994 08:49:37 GMT", "Sun, 06 Nov 94 08:49:37 GMT", "1 2 3 4 5 6 7 8"})
        EXPECT_FALSE(stores::parseHttpDate(bad)) << bad;
}

TEST(HttpReply, HeadEndsAtTheEmptyLineWithEitherLineEnd)
{
    // Each line end gets a full pass, so a head with bare newlines must give the same fields and a
    // matching length.
    for (const std::string nl : {"\r\n", "\n"}) {
        // The head mixes in what real ones contain: a lower-case name, two blanks after the colon,
        // a blank at the end of the value, and a second Content-Type that must not replace the
        // first.
        const std::string head = "HTTP/1.1 203 Fine" + nl + "content-type:  text/html; charset=utf-8 " + nl +
                                 "Cache-Control: max-age=60, private=\"Set-Cookie\"" + nl + "Content-Length: 4" +
                                 nl + "Last-Modified: Sun, 06 Nov 1994 08:49:37 GMT" + nl + "Content-Type: x/y" + nl +
                                 nl;
        stores::ReplyHead r;
        // The result is the length of the head with its empty line included, so it is also the
        // offset of the body; the word body after it must not be counted.
        EXPECT_EQ(stores::parseReplyHead(head + "body", r), head.size());
        EXPECT_EQ(r.status, 203);
        EXPECT_EQ(r.contentType, "text/html; charset=utf-8");  // the first one counts
        // The directive here is private="Set-Cookie", which names one field, yet it marks the
        // whole reply as private.
        EXPECT_TRUE(r.isPrivate);
        EXPECT_EQ(r.contentLength, 4);
        EXPECT_EQ(r.lastModified, 784111777);
    }
    stores::ReplyHead r;
    EXPECT_FALSE(stores::parseReplyHead("HTTP/1.1 200 OK\r\nContent-Type: a/b\r\n", r));  // no end
    // The line must start with HTTP even where a status code follows, and the next case shows that
    // the code must be there too.
    EXPECT_FALSE(stores::parseReplyHead("ICY 200 OK\r\n\r\n", r));
    EXPECT_FALSE(stores::parseReplyHead("HTTP/1.1 OK\r\n\r\n", r));
    // Here private stands inside the quoted value of no-cache, so the comma within the quotes must
    // not split it off as a directive of its own.
    EXPECT_FALSE(stores::hasPrivateDirective("no-cache=\"private, x\", max-age=3"));
    EXPECT_TRUE(stores::hasPrivateDirective("public, PRIVATE"));
}

TEST(HttpReply, HostOfUrl)
{
    // The port stays part of the host, so two servers on one machine remain apart.
    EXPECT_EQ(stores::urlHost("http://example.org:8080/a?b"), "example.org:8080");
    // A query may follow the host directly, without a slash, and must end it as a slash would.
    EXPECT_EQ(stores::urlHost("https://h?q"), "h");
    EXPECT_EQ(stores::urlHost("/local/path"), "");
    // A scheme has to begin with a letter, so this is no absolute URL and gives an empty host,
    // like the bare path above.
    EXPECT_EQ(stores::urlHost("1http://x/"), "");
}

// --- Squid ---

ComposedSwapFile plainFile(const std::string &url = "http://origin.example/a.txt")
{
    ComposedSwapFile f;
    f.url = url;
    // Content-Length must agree with the five bytes of the body below, because parseSwapFile
    // compares them; a test that changes one has to keep the other in step or expect a fault.
    f.replyHead = "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: 5\r\n"
                  "Last-Modified: Sun, 06 Nov 1994 08:49:37 GMT\r\n\r\n";
    f.body = "hello";
    return f;
}

TEST(SquidSwapLog, ReplaysAddsAndDeletesByKeyAndFileNumber)
{
    for (const int recordSize : {72, 80}) {  // the header names the size; a bigger one pads each record
        const ComposedSwapFile a = plainFile("http://o/a"), b = plainFile("http://o/b"), c = plainFile("http://o/c"),
                               d = plainFile("http://o/d");
        // The order of the records matters from here on, since replay lets a later one override an
        // earlier one with the same key or the same file number.
        std::string log = composeSwapLogHeader(recordSize);
        log += composeSwapLogRecord(swaplog::kOpAdd, recordFor(a, 0), recordSize);
        log += composeSwapLogRecord(swaplog::kOpAdd, recordFor(b, 1), recordSize);
        log += composeSwapLogRecord(swaplog::kOpAdd, recordFor(c, 2), recordSize);
        log += composeSwapLogRecord(swaplog::kOpDel, recordFor(b, 1), recordSize);   // b goes
        log += composeSwapLogRecord(swaplog::kOpAdd, recordFor(d, 0), recordSize);   // file 0 reused by d
        log += composeSwapLogRecord(swaplog::kOpAdd, recordFor(c, 5), recordSize);   // c moved to file 5
        // Only the low 24 bits count: 0x01000007 gives file 7. This also brings a back, whose
        // first entry was lost when d took file 0.
        SwapLogRecord high = recordFor(a, 0x01000007);  // the high byte is not part of the number
        log += composeSwapLogRecord(swaplog::kOpAdd, high, recordSize);
        // Thirty bytes are less than either record size, so this tail must be dropped without a
        // fault. If it were taken, b would be live again as file 9.
        log += composeSwapLogRecord(swaplog::kOpAdd, recordFor(b, 9), recordSize).substr(0, 30);  // being written
        SwapLog out;
        ASSERT_EQ(replaySwapLog(log, out), LogFault::None) << recordSize;
        EXPECT_EQ(out.recordSize, recordSize);
        // What remains is d in file 0, c in file 5 and a in file 7. File 2 is gone because c
        // moved, and b because it was deleted.
        ASSERT_EQ(out.live.size(), 3u);
        EXPECT_EQ(out.live[0].filen, 0);
        EXPECT_EQ(out.live[0].key, publicKey("http://o/d"));
        EXPECT_EQ(out.live[1].filen, 5);
        EXPECT_EQ(out.live[1].key, publicKey("http://o/c"));
        EXPECT_EQ(out.live[2].filen, 7);
        EXPECT_EQ(out.live[2].key, publicKey("http://o/a"));
        // The size in the record covers the whole swap file, metadata and reply head included, not
        // just the body.
        EXPECT_EQ(out.live[2].swapFileSize, composeSwapFile(a).size());
    }
}

TEST(SquidSwapLog, RefusesWhatSquidDoesNotWrite)
{
    SwapLog out;
    EXPECT_EQ(replaySwapLog("", out), LogFault::TooShort);
    EXPECT_EQ(replaySwapLog(std::string(100, 'x'), out), LogFault::NotSwapLog);
    // The header is sound except for one byte of its version, so the fault must be OtherVersion
    // and not NotSwapLog.
    std::string other = composeSwapLogHeader();
    other[4] = 1;
    EXPECT_EQ(replaySwapLog(other, out), LogFault::OtherVersion);
    // Zero would never move the replay forward, 60 and 70 are below the 72 bytes accepted above,
    // and 1 << 20 is too big to believe.
    for (const int size : {0, 60, 70, 1 << 20}) {
        std::string h = composeSwapLogHeader(72);
        // The record size is a four-byte integer at offset 8 of the header, written here in the
        // machine's own byte order.
        std::memcpy(h.data() + 8, &size, 4);
        EXPECT_EQ(replaySwapLog(h, out), LogFault::BadRecordSize) << size;
    }
    // A header alone: an empty cache.
    ASSERT_EQ(replaySwapLog(composeSwapLogHeader(), out), LogFault::None);
    EXPECT_TRUE(out.live.empty());
}

TEST(SquidSwapLog, PathsAsSquidNamesThem)
{
    EXPECT_EQ(swapFilePath(0, 16, 256), "00/00/00000000");
    EXPECT_EQ(swapFilePath(4, 16, 256), "00/00/00000004");
    // The second directory is the number divided by 256, here 0x12; dividing by 256 once more
    // gives the first, here 0.
    EXPECT_EQ(swapFilePath(0x1234, 16, 256), "00/12/00001234");
    // Both directories wrap round: 0x5ABCDE / 256 is 0x5ABC, whose remainder by 256 is BC, and
    // 0x5A by 16 leaves 0A.
    EXPECT_EQ(swapFilePath(0x5ABCDE, 16, 256), "0A/BC/005ABCDE");
    // With other directory counts, 1000 / 16 is 62; 62 by 16 leaves 14, or 0E, and 62 / 16 is 3,
    // which stays below 8.
    EXPECT_EQ(swapFilePath(1000, 8, 16), "03/0E/000003E8");
}

// A Vary mark read back into the request that made it, or refused when no request could carry it.
TEST(SquidSwapFile, VaryMarksGiveTheirRequestHeaders)
{
    using H = std::vector<std::pair<std::string, std::string>>;
    // A name without a value means that the request did not send that header, so it goes to
    // absent; a name with an empty quoted value was sent empty and belongs in headers.
    struct Case {
        std::string mark;
        bool readable;
        H headers;
        std::vector<std::string> absent;
    };
    // Values are percent-decoded, then checked. A decoded line break would add a header to the
    // request, and a leading blank would not survive being sent, so both are refused, as are
    // missing quotes, bad hex digits, a blank in a name and a semicolon as separator.
    for (const Case &c : std::vector<Case>{
             {"accept-encoding=\"gzip\"", true, {{"accept-encoding", "gzip"}}, {}},
             {"accept-encoding", true, {}, {"accept-encoding"}},
             {"accept-encoding=\"gzip,%20deflate,%20br\", user-agent=\"curl%2F7.88.1\"", true,
              {{"accept-encoding", "gzip, deflate, br"}, {"user-agent", "curl/7.88.1"}}, {}},
             {"accept-language, accept-encoding=\"\"", true, {{"accept-encoding", ""}}, {"accept-language"}},
             {"x-a=\"%D0%BA%D0%BE%D1%82\"", true, {{"x-a", "кот"}}, {}},
             {"", false, {}, {}},
             {"*", false, {}, {}},
             {"accept-encoding=\"gzip%0D%0AX-Injected:%201\"", false, {}, {}},
             {"accept-encoding=\"%20gzip\"", false, {}, {}},
             {"accept-encoding=gzip", false, {}, {}},
             {"accept-encoding=\"gzip", false, {}, {}},
             {"accept-encoding=\"gz%ZZip\"", false, {}, {}},
             {"Accept Encoding", false, {}, {}},
             {"a=\"1\"; b", false, {}, {}},
         }) {
        SCOPED_TRACE(c.mark);
        const auto r = requestOfVaryMark(c.mark);
        ASSERT_EQ(r.has_value(), c.readable);
        // A refused mark has no request to compare, so the loop goes on to the next case.
        if (!r)
            continue;
        EXPECT_EQ(r->headers, c.headers);
        EXPECT_EQ(r->absent, c.absent);
    }
}

TEST(SquidSwapFile, ReadsMetadataAndReply)
{
    // The escapes in the URL must come back unchanged, since the key is computed from the URL as
    // it is stored.
    ComposedSwapFile f = plainFile("http://origin.example/%D0%BA%D0%BE%D1%82.txt");
    f.varyHeaders = "accept-encoding=\"gzip\"";
    const std::string bytes = composeSwapFile(f);
    SwapFileInfo info;
    ASSERT_EQ(parseSwapFile(bytes, static_cast<std::int64_t>(bytes.size()), info), SwapFault::None);
    EXPECT_EQ(info.url, f.url);
    // A Vary copy is filed under its URL and its mark, as Squid keys it.
    EXPECT_EQ(info.key, publicKey(f.url, f.varyHeaders));
    // Without this check, a key that ignored the mark would pass the line above, and copies for
    // different request headers would collide.
    EXPECT_NE(info.key, publicKey(f.url));
    EXPECT_EQ(info.varyHeaders, f.varyHeaders);
    EXPECT_EQ(info.reply.contentType, "text/plain");
    EXPECT_EQ(info.expires, f.expires);
    // The offset counts from the start of the file, past both the metadata and the reply head.
    EXPECT_EQ(bytes.substr(static_cast<std::size_t>(info.bodyOffset())), "hello");
    EXPECT_EQ(checkAgainstRecord(info, static_cast<std::int64_t>(bytes.size()), recordFor(f, 3)), SwapFault::None);
    // This record was made for another URL, so the file no longer holds what the log says it does.
    EXPECT_EQ(checkAgainstRecord(info, static_cast<std::int64_t>(bytes.size()), recordFor(plainFile("http://x/"), 3)),
              SwapFault::Changed);
    // The file size is passed on its own, so one byte less stands for a file cut short after its
    // metadata was read.
    EXPECT_EQ(checkAgainstRecord(info, static_cast<std::int64_t>(bytes.size()) - 1, recordFor(f, 3)),
              SwapFault::Truncated);
}

TEST(SquidSwapFile, EveryCutIsRefused)
{
    const std::string bytes = composeSwapFile(plainFile());
    // The size given matches each cut, so the loss must be found from the lengths stored in the
    // file itself, even when just the last letter of the body is missing.
    for (std::size_t n = 0; n < bytes.size(); ++n) {
        SwapFileInfo info;
        EXPECT_NE(parseSwapFile(bytes.substr(0, n), static_cast<std::int64_t>(n), info), SwapFault::None) << n;
    }
}

TEST(SquidSwapFile, DamagedAndForeignFiles)
{
    const std::string good = composeSwapFile(plainFile());
    struct Case {
        const char *what;
        std::string bytes;
        SwapFault fault;
    };
    std::vector<Case> cases;
    cases.push_back({"text file", "just some text\n", SwapFault::NotSwapFile});
    // The explicit length 8 keeps the zero bytes; without it the string would end at the first of
    // them.
    cases.push_back({"nginx file", std::string("\x05\0\0\0\0\0\0\0", 8) + std::string(400, '\0'), SwapFault::NotSwapFile});
    std::string hugeMeta = good;
    const std::int32_t huge = 1 << 30;
    // Bytes 1 to 4 hold the metadata length, which must be compared with the file size before
    // anything is read through it.
    std::memcpy(hugeMeta.data() + 1, &huge, 4);
    cases.push_back({"metadata length past the file", hugeMeta, SwapFault::NotSwapFile});
    std::string badTlv = good;
    const std::int32_t tooLong = 4000;
    std::memcpy(badTlv.data() + 6, &tooLong, 4);  // the key entry's length
    cases.push_back({"entry past the metadata", badTlv, SwapFault::BadMeta});
    std::string noNul = good;
    const std::size_t url = noNul.find("http://origin");
    // This overwrites the byte just after the stored URL, its terminator, and leaves the lengths
    // as they were.
    noNul[url + std::strlen("http://origin.example/a.txt")] = 'x';
    cases.push_back({"URL without its NUL", noNul, SwapFault::BadMeta});
    // The file is composed anew around the bad head, so its metadata and sizes agree and only the
    // reply itself is at fault.
    ComposedSwapFile notHttp = plainFile();
    notHttp.replyHead = "garbage\r\n\r\n";
    cases.push_back({"not an HTTP reply", composeSwapFile(notHttp), SwapFault::NotHttp});
    ComposedSwapFile marker = plainFile();
    // This is a well-formed reply, so it must be told from a page by its internal content type; it
    // carries no content for a visitor.
    marker.replyHead = "HTTP/1.1 200 Internal marker object\r\nContent-Type: x-squid-internal/vary\r\n"
                       "Vary: Accept-Encoding\r\n\r\n";
    marker.body.clear();
    cases.push_back({"vary marker", composeSwapFile(marker), SwapFault::VaryMarker});
    // The four extra bytes make the file longer than the size kept in its metadata, which means
    // change, not truncation.
    cases.push_back({"grown after OBJSIZE", good + "more", SwapFault::Changed});
    ComposedSwapFile shortBody = plainFile();
    // The body is still the five bytes of hello and the stored size agrees with it, so only the
    // promised 50 can show the loss.
    shortBody.replyHead = "HTTP/1.1 200 OK\r\nContent-Length: 50\r\n\r\n";
    cases.push_back({"body shorter than Content-Length", composeSwapFile(shortBody), SwapFault::Truncated});
    for (const Case &c : cases) {
        SwapFileInfo info;
        EXPECT_EQ(parseSwapFile(c.bytes, static_cast<std::int64_t>(c.bytes.size()), info), c.fault) << c.what;
    }
}

// --- Apache ---

TEST(ApacheHeader, NamesAsModCacheDiskHashesThem)
{
    // Made by Apache 2.4 on this machine (CacheDirLevels 2, CacheDirLength 1).
    EXPECT_EQ(hashedName("http://127.0.0.1:38903/pic.png?", 2, 1), "_/S/VKFJeuka5siLM1i9MAmA");
    EXPECT_EQ(hashedName("http://127.0.0.1:38903/hello.txt?", 2, 1), "U/V/TcDCcx1Zw7q2D9x7o8fw");
    // The same 22-character name is cut differently here: two levels of two characters take four
    // from the front, where two levels of one take two.
    EXPECT_EQ(hashedName("http://127.0.0.1:38903/pic.png?", 2, 2), "_S/VK/FJeuka5siLM1i9MAmA");
    // The key ends in a question mark even when there is no query; that bare mark is dropped,
    // while a real query below is kept.
    EXPECT_EQ(keyUrl("http://h/p?"), "http://h/p");
    EXPECT_EQ(keyUrl("http://h/p?a=1"), "http://h/p?a=1");
}

TEST(ApacheHeader, PlainAndVaryForms)
{
    ComposedHeader h;
    h.key = "http://h:80/%D0%BA.txt?";
    h.responseHeaders = "Content-Type: text/plain\r\nCache-Control: private\r\nContent-Length: 3\r\n";
    h.inode = 77;
    h.device = 8;
    const std::string bytes = composeHeaderFile(h);
    HeaderInfo info;
    ASSERT_EQ(parseHeaderFile(bytes, info), HeaderFault::None);
    EXPECT_FALSE(info.isVary);
    EXPECT_EQ(info.key, h.key);
    EXPECT_EQ(info.status, 200);
    EXPECT_EQ(info.reply.contentType, "text/plain");
    EXPECT_TRUE(info.reply.isPrivate);
    EXPECT_EQ(info.reply.contentLength, 3);
    EXPECT_EQ(info.inode, 77u);
    EXPECT_EQ(info.device, 8u);
    EXPECT_EQ(info.date, h.date);
    EXPECT_EQ(info.expire, h.expire);
    // The header file holds no body, so a full parse must end exactly at its last byte.
    EXPECT_EQ(info.headerSize, bytes.size());

    const std::string vary = composeVaryFile(1'700'000'600, {"accept-encoding", "accept-language"});
    // The same info is used again, so the parser has to set isVary afresh and not leave the result
    // of the plain file in place.
    ASSERT_EQ(parseHeaderFile(vary, info), HeaderFault::None);
    EXPECT_TRUE(info.isVary);
    EXPECT_EQ(info.expire, 1'700'000'600);
    EXPECT_EQ(info.varyHeaders, (std::vector<std::string>{"accept-encoding", "accept-language"}));

    // Both forms are cut at each length from zero up to one byte short, and each cut starts from a
    // fresh result.
    for (const std::string &whole : {bytes, vary})
        for (std::size_t n = 0; n < whole.size(); ++n) {
            HeaderInfo cut;
            EXPECT_NE(parseHeaderFile(whole.substr(0, n), cut), HeaderFault::None) << n;
        }
}

TEST(ApacheHeader, DamagedAndForeignFiles)
{
    ComposedHeader h;
    h.key = "http://h/x?";
    h.responseHeaders = "Content-Type: text/plain\r\n";
    const std::string good = composeHeaderFile(h);
    std::string otherFormat = good;
    // The format number comes first in the file, so a wrong one must be reported before any other
    // field is believed.
    otherFormat[0] = 4;
    std::string hugeName = good;
    const std::uint64_t huge = 1ull << 40;
    // The key length is an eight-byte field; 1 << 40 is far past the end of the file and has to be
    // refused before it is used as a length.
    std::memcpy(hugeName.data() + layout::kNameLen, &huge, 8);
    std::string badStatus = good;
    // The number 7 is no HTTP status, so the fixed part of the header cannot be right although its
    // lengths still fit.
    const std::int32_t status = 7;
    std::memcpy(badStatus.data() + layout::kStatus, &status, 4);
    ComposedHeader head = h;
    // Only the body flag differs from the good header, so NoBody must come from that flag and not
    // from damage.
    head.hasBody = false;
    struct Case {
        const char *what;
        std::string bytes;
        HeaderFault fault;
    } cases[] = {
        {"empty", "", HeaderFault::OtherFormat},
        {"text", "<html>not a header</html>\n", HeaderFault::OtherFormat},
        {"other format", otherFormat, HeaderFault::OtherFormat},
        {"key length past the file", hugeName, HeaderFault::BadLayout},
        {"status", badStatus, HeaderFault::BadLayout},
        {"no body", composeHeaderFile(head), HeaderFault::NoBody},
        {"vary form without names", composeVaryFile(1, {}), HeaderFault::BadLayout},
    };
    for (const Case &c : cases) {
        HeaderInfo info;
        EXPECT_EQ(parseHeaderFile(c.bytes, info), c.fault) << c.what;
    }
}

// The scan threads' start-up: every share of the queue is done once, whatever the number of
// threads, and a failure on any thread comes back to the caller once all have ended, instead of
// ending the process.
TEST(ScanThreads, EveryShareIsDoneOnceAndAFailureComesBackAfterAllEnded)
{
    // Zero must still get the work done, and 64 makes many threads compete for the shares.
    for (const std::size_t threads : {std::size_t{0}, std::size_t{1}, std::size_t{4}, std::size_t{64}}) {
        std::vector<std::atomic<int>> done(10000);
        std::atomic<std::size_t> next{0};
        stores::runOnThreads(threads, [&] {
            // Each fetch_add hands out its own range of seven. As 10000 is 1428 times 7 plus 4,
            // the last share starts at 9996 and the min below keeps it within the vector.
            for (std::size_t i; (i = next.fetch_add(7)) < done.size();)
                for (std::size_t k = i; k < std::min(done.size(), i + 7); ++k)
                    ++done[k];
        });
        // Counting cells equal to one finds both faults: a skipped cell holds 0 and a repeated one
        // holds 2 or more.
        std::size_t once = 0;
        for (const auto &d : done)
            once += d == 1;
        EXPECT_EQ(once, done.size()) << threads << " threads";
    }

    // Helpers are told from the calling thread by this id, so that the failure starts where an
    // uncaught exception would end the process.
    const auto caller = std::this_thread::get_id();
    std::atomic<int> started{0}, ended{0};
    std::string why;
    try {
        stores::runOnThreads(4, [&] {
            ++started;
            // The destructor counts the end of a run even when it is left by a throw, which a
            // plain increment at the bottom would miss.
            struct End {
                std::atomic<int> &ended;
                ~End() { ++ended; }
            } end{ended};
            if (std::this_thread::get_id() != caller)
                throw AdminError("a helper thread failed");
            // A run on the calling thread lasts longer than the failing helpers, which gives a
            // failure time to arrive while work is still going on.
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        });
    } catch (const AdminError &e) {
        why = e.what();
        // The counts are compared inside the handler, at the moment the failure arrives; a thread
        // still running would leave ended behind started.
        EXPECT_EQ(ended.load(), started.load()) << "every thread has ended before the failure is thrown";
    }
    // This stands outside the try, so if nothing were thrown, why would still be empty and the
    // test would fail.
    EXPECT_EQ(why, "a helper thread failed");
    // An early failure must not keep the remaining runs from being started.
    EXPECT_EQ(started.load(), 4);
}

}  // namespace

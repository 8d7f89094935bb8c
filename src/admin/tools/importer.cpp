/*
 * Reads JSON Lines into records, checks every one of them, and then writes them to the store in
 * batches. Parsing reaches the end of the input first, while body files are opened later, during
 * the writing, beneath one folder handle. Each batch is the transaction of its own StoreWriter,
 * and the ids of committed batches are kept so that a later failure can remove them. A fault in a
 * line travels as a LineError and leaves as an AdminError.
 */
#include "admin/tools/importer.h"

#include "admin/tools/beneath.h"
#include "admin/base/clock.h"
#include "admin/tools/jsonline.h"
#include "admin/base/timetext.h"

#include <sodium.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <thread>
#include <cerrno>
#include <optional>
#include <string>
#include <vector>

#include <fcntl.h>

namespace ostrelo::admin {
namespace {

// Empty unless a test sets it. It is a plain global without a lock, so it must not change while an
// import runs.
std::function<void()> g_afterParse;

// One parsed line, held in memory until the whole input has passed. A user line fills only line,
// isUser, user and displayName.
struct Record {
    size_t line = 0;
    bool isUser = false;
    std::string user;
    std::string displayName;
    std::string url;
    std::string contentType;
    // The decoded "body_base64"; empty when bodyFile names the source, but also for an object
    // whose body has no bytes.
    std::vector<unsigned char> body;
    std::string bodyFile;  // relative to the folder of the input
    bool isPrivate = false;
    std::int64_t cacheTime = 0;
    std::optional<std::int64_t> lastModified;
    std::optional<std::int64_t> expires;
};

// A fault in one line, thrown without the line number; importJsonLines adds that when it catches
// it.
class LineError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// The result refers into o or to the static empty text, so it is valid only as long as o lives. An
// optional field may be null, which counts as absent; a required one that is null fails as not
// being a text.
const std::string &text(const JsonObject &o, const char *key, bool required)
{
    static const std::string none;
    const JsonValue *v = o.find(key);
    if (!v || (!required && v->kind == JsonValue::Kind::Null)) {
        if (required)
            throw LineError(std::string("the field \"") + key + "\" is missing");
        return none;
    }
    if (v->kind != JsonValue::Kind::String)
        throw LineError(std::string("the field \"") + key + "\" must be a text");
    return v->text;
}

// Absent and null both give nullopt, but a text that cannot be read as a time throws, so a
// mistyped date is not taken for a missing one.
std::optional<std::int64_t> timeField(const JsonObject &o, const char *key)
{
    const JsonValue *v = o.find(key);
    if (!v || v->kind == JsonValue::Kind::Null)
        return std::nullopt;
    if (v->kind != JsonValue::Kind::String)
        throw LineError(std::string("the field \"") + key + "\" must be a time text \"YYYY-MM-DD hh:mm:ss\"");
    auto t = parseLocalTime(v->text);
    if (!t)
        throw LineError(std::string("the field \"") + key + "\" is not a time \"YYYY-MM-DD hh:mm:ss\": \"" + v->text +
                        "\"");
    return t;
}

// Only the name is checked here: the file is opened once, when its bytes are read, so that
// nothing can be swapped in between a check and the open.
std::string bodyFileName(const std::string &name)
{
    const std::filesystem::path rel(name);
    if (name.empty() || rel.is_absolute())
        throw LineError("\"body_file\" must name a file relative to the folder of the input");
    // Compared part by part: "a/../b" is refused although it would stay inside, while "a..b"
    // passes as an ordinary name.
    for (const auto &part : rel)
        if (part == "..")
            throw LineError("\"body_file\" must not lead out of the folder of the input: \"" + name + "\"");
    return name;
}

Record parseLine(const std::string &line, size_t number, std::int64_t now)
{
    JsonObject o;
    try {
        o = parseJsonObject(line);
    } catch (const JsonError &e) {
        throw LineError(std::string("not a JSON object: ") + e.what());
    }
    Record r;
    r.line = number;
    // The presence of "url" alone tells the two kinds of line apart. An object that lacks it is
    // read as a user line and fails at its first other field, such as "content_type", hence the
    // hint in the message.
    if (!o.find("url")) {
        static const char *const kUserFields[] = {"user", "display_name"};
        for (const auto &[key, value] : o.members())
            if (key != kUserFields[0] && key != kUserFields[1])
                throw LineError("unknown field \"" + key + "\" (an object needs \"url\")");
        r.isUser = true;
        r.user = text(o, "user", true);
        r.displayName = text(o, "display_name", true);
        if (r.user.empty())
            throw LineError("the field \"user\" is empty");
        return r;
    }
    static const std::string_view kObjectFields[] = {"url", "content_type", "body_base64", "body_file", "user",
                                                     "private", "cache_time", "last_modified", "expires"};
    // A misspelt optional field such as "expire" has to fail here, or it would be dropped without
    // a word.
    for (const auto &[key, value] : o.members())
        if (std::find(std::begin(kObjectFields), std::end(kObjectFields), key) == std::end(kObjectFields))
            throw LineError("unknown field \"" + key + "\"");
    r.url = text(o, "url", true);
    if (r.url.empty())
        throw LineError("the field \"url\" is empty");
    r.contentType = text(o, "content_type", true);
    r.user = text(o, "user", false);

    const JsonValue *b64 = o.find("body_base64");
    const JsonValue *file = o.find("body_file");
    // Presence counts, not the value: a "body_file" of null passes this test and is then refused
    // by text().
    if ((b64 != nullptr) == (file != nullptr))
        throw LineError("an object needs exactly one of \"body_base64\" and \"body_file\"");
    if (b64) {
        const std::string &encoded = text(o, "body_base64", true);
        // Four base64 characters hold three bytes, and the extra 3 cover an incomplete last group.
        // "aGVsbG8=" has 8 characters, gets 9 bytes of room and decodes to 5; the resize below
        // cuts the rest.
        r.body.resize(encoded.size() / 4 * 3 + 3);
        size_t len = 0;
        const char *end = nullptr;
        // Given an end pointer, sodium stops at the first character that is not base64 and still
        // returns 0, so only the comparison of end shows that the whole text was used.
        if (sodium_base642bin(r.body.data(), r.body.size(), encoded.data(), encoded.size(), nullptr, &len, &end,
                              sodium_base64_VARIANT_ORIGINAL) != 0 ||
            end != encoded.data() + encoded.size())
            throw LineError("\"body_base64\" is not valid base64");
        r.body.resize(len);
    } else {
        r.bodyFile = bodyFileName(text(o, "body_file", true));
    }

    if (const JsonValue *p = o.find("private")) {
        if (p->kind != JsonValue::Kind::Bool)
            throw LineError("the field \"private\" must be true or false");
        r.isPrivate = p->boolean;
    }
    r.cacheTime = timeField(o, "cache_time").value_or(now);
    r.lastModified = timeField(o, "last_modified");
    r.expires = timeField(o, "expires");
    return r;
}

}  // namespace

ImportSummary importJsonLines(CacheStore &store, std::istream &in, const std::filesystem::path &baseFolder)
{
    if (sodium_init() < 0)
        throw AdminError("The cryptography library could not be initialised");
    // Taken once, so that all objects without "cache_time" share one time however long the import
    // runs.
    const std::int64_t now = nowSeconds();
    // Everything is checked before the store is touched, so a bad line leaves it as it was.
    std::vector<Record> records;
    std::string line;
    // Blank lines are counted too, so the numbers in messages match those of a text editor.
    for (size_t number = 1; std::getline(in, line); ++number) {
        // Without this, a blank line with a CRLF ending would still hold '\r', miss the test for
        // blanks and fail as an object.
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        if (line.find_first_not_of(" \t") == std::string::npos)
            continue;
        try {
            records.push_back(parseLine(line, number, now));
        } catch (const LineError &e) {
            throw AdminError("line " + std::to_string(number) + ": " + e.what());
        }
    }
    // getline ends the loop in the same way for a read error and for the end of the input; without
    // this test, a cut-off input would be imported as if complete.
    if (in.bad())
        throw AdminError("Reading the input failed");
    if (g_afterParse)
        g_afterParse();

    // Every body file is opened beneath this folder, whatever is renamed or linked meanwhile.
    Fd base;
    // The folder is opened at the first body file, so input without one does not need it to exist.
    // The handle then stays with that directory for the rest of the import.
    auto openBody = [&](const Record &r) {
        if (!base) {
            base = Fd(::open(baseFolder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
            if (!base)
                throw AdminError("Cannot open the folder of the input '" + baseFolder.string() + "': " + errnoText(errno));
        }
        Fd file;
        int err = 0;
        const std::string quoted = "\"" + r.bodyFile + "\"";
        switch (openBeneath(base.get(), r.bodyFile, file, err)) {
        case BeneathResult::Opened:
            return file;
        case BeneathResult::NotFound:
            throw LineError("\"body_file\" is not a readable file: \"" + (baseFolder / r.bodyFile).string() + "\"");
        case BeneathResult::Link:
            throw LineError("\"body_file\" is a symbolic link or passes through one: " + quoted);
        case BeneathResult::Outside:
            throw LineError("\"body_file\" leads out of the folder of the input: " + quoted);
        case BeneathResult::NotRegular:
            throw LineError("\"body_file\" is not a regular file: " + quoted);
        case BeneathResult::Failed:
            break;
        }
        throw LineError("\"body_file\" cannot be read: " + quoted + ": " + errnoText(err));
    };

    // The objects go in in transactions of bounded size and time, so that a delete or another
    // import waits a moment rather than until the end. A failure takes back what earlier ones
    // committed: the import stays all or nothing (but for a kill, which leaves whole batches).
    // The users' display names go in with the last batch: they replace earlier names, which
    // could not be taken back.
    ImportSummary summary;
    // Ids of finished transactions, which only a removal can take back. Those in batch belong to
    // the open transaction and vanish with it.
    std::vector<std::int32_t> committed;
    std::vector<std::int32_t> batch;
    // Acts on any exit before done is set. It swallows the store's errors because it runs while
    // another exception unwinds, when one that escaped would end the program.
    struct Undo {
        CacheStore &store;
        std::vector<std::int32_t> &committed;
        bool done = false;
        ~Undo()
        {
            if (done || committed.empty())
                return;
            try {
                store.removeMany(committed);
            } catch (const std::exception &) {
                // The error that got us here is the one to report.
            }
        }
    } undo{store, committed};
    // After undo, so that a failed batch is rolled back before the earlier ones are taken back.
    auto writer = std::make_unique<StoreWriter>(store);
    auto batchStart = std::chrono::steady_clock::now();
    for (const Record &r : records) {
        if (r.isUser)
            continue;
        try {
            const ContentRef content = r.bodyFile.empty()
                                           ? writer->addContent(r.body.data(), r.body.size())
                                           : writer->addContentFromFile(openBody(r), (baseFolder / r.bodyFile).string());
            NewObject o;
            o.url = r.url;
            o.contentType = r.contentType;
            o.content = content;
            o.user = r.user;
            o.isPrivate = r.isPrivate;
            o.cacheTime = r.cacheTime;
            o.lastModified = r.lastModified;
            o.expires = r.expires;
            batch.push_back(writer->addObject(o));
            ++summary.objects;
        } catch (const std::exception &e) {
            // Dropping the writer without a commit gives up the current batch; undo removes the
            // earlier ones as the exception passes.
            writer.reset();
            throw AdminError("line " + std::to_string(r.line) + ": " + e.what());
        }
        // Tested after each object, so a batch holds at least one, and a slow body can stretch it
        // beyond the time limit. 4500 quick objects go in as 2000, 2000 and 500, the last together
        // with the users.
        if (batch.size() >= kImportBatchObjects || std::chrono::steady_clock::now() - batchStart >= kImportBatchTime) {
            writer->commit();
            writer.reset();
            // Only after commit() has returned: until then a rollback takes care of these ids.
            committed.insert(committed.end(), batch.begin(), batch.end());
            batch.clear();
            // The write lock is free for a moment: a writer that waits for it gets it now.
            std::this_thread::sleep_for(kImportPause);
            // Needed even when no object is left, since the display names and the final commit use
            // it.
            writer = std::make_unique<StoreWriter>(store);
            batchStart = std::chrono::steady_clock::now();
        }
    }
    // Names are set in input order, so of two lines for one user the later is applied last.
    for (const Record &r : records) {
        if (!r.isUser)
            continue;
        writer->setDisplayName(r.user, r.displayName);
        ++summary.users;
    }
    writer->commit();
    // Set after the last commit, so that a failure in it still takes back the earlier batches.
    undo.done = true;
    return summary;
}

// The number 1 and the time 0 are placeholders, as the record is thrown away. The message carries
// no line number.
void checkImportLine(const std::string &line)
{
    try {
        parseLine(line, 1, 0);
    } catch (const LineError &e) {
        throw AdminError(e.what());
    }
}

void setImportHookForTesting(std::function<void()> afterParse)
{
    g_afterParse = std::move(afterParse);
}

}  // namespace ostrelo::admin

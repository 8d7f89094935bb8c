#include "admin/tools/listcmds.h"

#include "admin/base/datahome.h"
#include "admin/base/timetext.h"
#include "admin/object/mask.h"
#include "adminprotocol.h"
#include "viewer/dzurl.h"
#include "viewer/listing.h"
#include "text/rowtext.h"
#include "xml/xmldocument.h"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <deque>
#include <cstdio>
#include <ctime>
#include <functional>
#include <map>
#include <ostream>
#include <queue>
#include <span>

namespace ostrelo::admin {

std::atomic<bool> g_purgeInterrupted{false};

namespace {

// The pages are the viewer's: the same spans, the same overlap, the same last page.
namespace paging = viewer::listing;

// The attributes of a listed object, each at the index of its column.
enum Field { Handle, Path, Size, ContType, Tags, Host, LocPath, User, CacheTime, LastModif, FieldCount };
constexpr const auto &kNames = protocol::kAttributeNames;
static_assert(kNames.size() == FieldCount);
// The viewer's column headers, which its CSV export writes as the first line.
constexpr std::string_view kGridHeaders[FieldCount] = {"Handle", "Путь",    "Размер", "Контент",   "ContTypeTags",
                                                       "Host",   "LocPath", "User",   "CacheTime", "LastModif"};
constexpr std::string_view kCategories = protocol::kCategoryLetters;

struct Selection {
    std::string mask = ".*";
    bool regex = true;
    bool privates = false;
    bool detailed = false;
    std::string categories;

    std::int32_t flags() const
    {
        return (regex ? ViewRegex : 0) | (privates ? ViewPrivate : 0) | ViewAll | (detailed ? ViewDetailed : 0);
    }
};

// One listed object: views into the page's document, Path and LocPath decoded as the viewer
// decodes them.
struct Row {
    std::string_view field[FieldCount];
    int fields = 5;
};

std::int64_t numberOr(std::string_view text, std::int64_t fallback)
{
    std::int64_t v = 0;
    const auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
    return ec == std::errc() && p == text.data() + text.size() && !text.empty() ? v : fallback;
}

bool isInteger(std::string_view text)
{
    std::int64_t v = 0;
    const auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
    return ec == std::errc() && p == text.data() + text.size() && !text.empty();
}

// Asks for the pages of the selection in the viewer's order and hands each object on; onRow
// returns false to stop. Only one page is held at a time.
void walk(CacheSession &session, const Selection &sel, const std::function<bool(const Row &)> &onRow)
{
    const std::int32_t flags = sel.flags();
    const bool filtered = !sel.categories.empty();
    const int read = sel.detailed ? FieldCount : Host;
    platform::XmlDocument doc;
    std::string lastHandle;
    std::string path, locPath;
    platform::XmlAttribute found[FieldCount];
    bool firstPage = true;
    // The next pages are asked for while this one is written out, so that the server's work and
    // ours overlap: as many as the session lets be out at once (a server of another process
    // builds one while the pipe carries another). A full page is the guess; the pages after
    // the last are asked for in vain (empty pages, dropped), and after a page one short of
    // full the guesses are asked again from where the next page starts.
    struct Asked {
        std::int32_t start;
        std::unique_ptr<CacheSession::PendingView> view;
    };
    std::deque<Asked> inFlight;
    auto ask = [&](std::int32_t from) {
        inFlight.push_back({from, session.beginView(sel.mask, flags, from, paging::pageEnd(from))});
    };
    const std::size_t ahead = std::max<std::size_t>(session.viewsAhead(), 1);
    ask(paging::kFirstPageStart);
    for (std::int32_t start = paging::kFirstPageStart;;) {
        std::u16string reply;
        try {
            reply = inFlight.front().view->take();
        } catch (const std::exception &e) {
            throw AdminError(session.name() + ": " + e.what());
        }
        inFlight.pop_front();
        for (std::int32_t next = inFlight.empty() ? paging::nextPageStart(start, paging::kPageSpan + 1)
                                                  : inFlight.back().start + paging::kPageSpan;
             inFlight.size() < ahead; next += paging::kPageSpan)
            ask(next);
        if (!doc.loadXML(reply))
            throw AdminError(session.name() + ": the reply is not a valid cache view document: " + doc.parseError());
        reply = std::u16string();
        const platform::XmlNode root = doc.documentElement();
        if (root.isNull())
            throw AdminError(session.name() + ": the reply is not a valid cache view document: it has no document element");
        const platform::XmlNodeList nodes = root.childNodes();
        const int n = nodes.length();
        for (int i = 0; i < n; ++i) {
            const platform::XmlNamedNodeMap attrs = nodes.item(i).attributes();
            if (!attrs.isValid())
                continue;
            attrs.getNamedItems(std::span(kNames.data(), static_cast<size_t>(read)), std::span(found, static_cast<size_t>(read)));
            const std::string_view handle = found[Handle].isNull() ? std::string_view() : found[Handle].text();
            // The object that ended the page before begins this one.
            if (i == 0 && !firstPage && !handle.empty() && handle == lastHandle)
                continue;
            if (filtered) {
                if (found[Tags].isNull() || found[Tags].text().empty() ||
                    sel.categories.find(found[Tags].text()) == std::string::npos)
                    continue;
                // The viewer passes over an object it cannot show whole.
                if (found[Handle].isNull() || found[Path].isNull() || found[Size].isNull() || found[ContType].isNull())
                    continue;
            }
            // A node that names no object is no row to list.
            if (handle.empty())
                continue;
            Row row;
            row.fields = read;
            for (int k = 0; k < read; ++k)
                row.field[k] = found[k].isNull() ? std::string_view() : found[k].text();
            if (found[Tags].isNull())
                row.field[Tags] = "--";
            viewer::DecodeURLInto(row.field[Path], path);
            row.field[Path] = path;
            if (sel.detailed) {
                // The detail columns end at the first one missing, as the viewer fills them.
                for (int k = Host; k < FieldCount; ++k)
                    if (found[k].isNull()) {
                        for (int j = k; j < FieldCount; ++j)
                            row.field[j] = {};
                        break;
                    }
                if (!row.field[LocPath].empty()) {
                    viewer::DecodeURLInto(row.field[LocPath], locPath);
                    row.field[LocPath] = locPath;
                }
            }
            if (!onRow(row))
                return;
        }
        if (n > 0) {
            const platform::XmlNamedNodeMap last = nodes.item(n - 1).attributes();
            const platform::XmlAttribute h = last.isValid() ? last.getNamedItem(protocol::kHandle) : platform::XmlAttribute();
            lastHandle = h.isNull() ? std::string() : std::string(h.text());
        }
        firstPage = false;
        if (paging::lastPage(n))
            return;
        start = paging::nextPageStart(start, n);
        if (inFlight.front().start != start) {
            inFlight.clear();
            ask(start);
        }
    }
}

// TotalItems of the query's first call, as the viewer reads it for its progress.
std::int64_t announcedTotal(CacheSession &session, const std::string &mask, std::int32_t flags)
{
    std::u16string reply;
    try {
        reply = session.view(mask, flags, paging::kAnnounceStart, paging::kAnnounceEnd);
    } catch (const std::exception &e) {
        throw AdminError(session.name() + ": " + e.what());
    }
    platform::XmlDocument doc;
    if (!doc.loadXML(reply))
        throw AdminError(session.name() + ": the reply is not a valid cache view document: " + doc.parseError());
    const platform::XmlNode root = doc.documentElement();
    const platform::XmlNamedNodeMap attrs = root.isNull() ? platform::XmlNamedNodeMap() : root.attributes();
    const platform::XmlAttribute total = attrs.isValid() ? attrs.getNamedItem(protocol::kTotalItems) : platform::XmlAttribute();
    return total.isNull() ? 0 : numberOr(total.text(), 0);
}

enum class Format { Tsv, Csv, Json };

// Writes rows in one of the formats, a megabyte at a time; a failed write of standard output
// stops the command with the reason.
class RowWriter final {
public:
    RowWriter(std::ostream &out, Format format, bool detailed)
        : m_out(out), m_format(format), m_fields(detailed ? FieldCount : Host)
    {
        m_buffer.reserve(1 << 20);
    }
    ~RowWriter() = default;

    void header()
    {
        if (m_format == Format::Json)
            return;
        for (int c = 0; c < m_fields; ++c) {
            if (c)
                m_buffer.push_back(m_format == Format::Csv ? ',' : '\t');
            if (m_format == Format::Csv)
                text::appendCsvField(m_buffer, kGridHeaders[c], m_scratch);
            else
                m_buffer += kNames[c];
        }
        m_buffer += m_format == Format::Csv ? "\r\n" : "\n";
    }

    void row(const Row &r)
    {
        switch (m_format) {
        case Format::Csv:
            for (int c = 0; c < m_fields; ++c) {
                if (c)
                    m_buffer.push_back(',');
                text::appendCsvField(m_buffer, r.field[c], m_scratch);
            }
            m_buffer += "\r\n";
            break;
        case Format::Tsv:
            for (int c = 0; c < m_fields; ++c) {
                if (c)
                    m_buffer.push_back('\t');
                appendTsvField(r.field[c]);
            }
            m_buffer.push_back('\n');
            break;
        case Format::Json:
            m_buffer.push_back('{');
            for (int c = 0; c < m_fields; ++c) {
                if (c)
                    m_buffer.push_back(',');
                m_buffer.push_back('"');
                m_buffer += kNames[c];
                m_buffer += "\":";
                const std::string_view v = r.field[c];
                if ((c == Handle || c == Size) && isInteger(v)) {
                    m_buffer += v;
                } else if (c == CacheTime || c == LastModif) {
                    const std::string t = rfc3339(v);
                    if (t.empty())
                        m_buffer += "null";
                    else
                        text::appendJsonString(m_buffer, t, m_scratch);
                } else {
                    text::appendJsonString(m_buffer, v, m_scratch);
                }
            }
            m_buffer += "}\n";
            break;
        }
        if (m_buffer.size() >= (1 << 20))
            flush();
    }

    void flush()
    {
        m_out.write(m_buffer.data(), static_cast<std::streamsize>(m_buffer.size()));
        m_buffer.clear();
        if (!m_out.flush())
            throw OutputError("listing");
    }

private:
    // A tab or a line break would split the line: they are written as \t, \n, \r, and \ as \\.
    void appendTsvField(std::string_view bytes)
    {
        m_scratch.clear();
        text::appendShown(m_scratch, bytes);
        if (m_scratch.find_first_of("\t\n\r\\") == std::string::npos) {
            m_buffer += m_scratch;
            return;
        }
        for (const char c : m_scratch) {
            switch (c) {
            case '\t': m_buffer += "\\t"; break;
            case '\n': m_buffer += "\\n"; break;
            case '\r': m_buffer += "\\r"; break;
            case '\\': m_buffer += "\\\\"; break;
            default: m_buffer.push_back(c);
            }
        }
    }

    std::ostream &m_out;
    Format m_format;
    int m_fields;
    std::string m_buffer, m_scratch;
};

// The options of the query commands; each command says which it takes.
struct Options {
    Selection sel;
    bool masked = false;  // --mask or --whole
    Format format = Format::Tsv;
    bool count = false;
    bool yes = false, all = false, allVariants = false;
    std::string url;
    bool urlGiven = false;
    std::int64_t top = 10;
    std::string by = "host";
    std::vector<std::string> operands;
};

enum Accepts : unsigned {
    kSelect = 1,
    kFormat = 2,
    kCount = 4,
    kPurge = 8,
    kStats = 16,
    kOperand = 32,
};

Options parseOptions(const std::vector<std::string> &args, unsigned accepts, const char *command)
{
    Options o;
    auto value = [&](size_t &i) -> const std::string & {
        if (i + 1 >= args.size())
            throw UsageError(args[i] + " needs a value");
        return args[++i];
    };
    auto refuse = [&](const std::string &a) -> void { throw UsageError("unknown option '" + a + "' for " + command); };
    for (size_t i = 0; i < args.size(); ++i) {
        const std::string &a = args[i];
        if ((accepts & kSelect) && (a == "--mask" || a == "--whole")) {
            if (o.masked)
                throw UsageError("give one of --mask and --whole, once");
            o.sel.mask = value(i);
            o.sel.regex = a == "--mask";
            o.masked = true;
            if (o.sel.mask.empty())
                throw UsageError(a + " needs a text that is not empty");
        } else if ((accepts & kSelect) && a == "--private") {
            o.sel.privates = true;
        } else if ((accepts & kSelect) && a == "--category") {
            o.sel.categories = value(i);
            for (const char c : o.sel.categories)
                if (kCategories.find(c) == std::string_view::npos)
                    throw UsageError("the categories are letters of " + std::string(kCategories) + ", not '" +
                                     std::string(1, c) + "'");
            if (o.sel.categories.empty())
                throw UsageError("--category needs at least one letter of " + std::string(kCategories));
        } else if ((accepts & kFormat) && a == "--detailed") {
            o.sel.detailed = true;
        } else if ((accepts & kFormat) && a == "--format") {
            const std::string &f = value(i);
            if (f == "tsv")
                o.format = Format::Tsv;
            else if (f == "csv")
                o.format = Format::Csv;
            else if (f == "json")
                o.format = Format::Json;
            else
                throw UsageError("the format is tsv, csv or json, not '" + f + "'");
        } else if ((accepts & kCount) && a == "--count") {
            o.count = true;
        } else if ((accepts & kPurge) && a == "--yes") {
            o.yes = true;
        } else if ((accepts & kPurge) && a == "--all") {
            o.all = true;
        } else if ((accepts & kPurge) && a == "--all-variants") {
            o.allVariants = true;
        } else if ((accepts & kPurge) && a == "--url") {
            o.url = value(i);
            o.urlGiven = true;
        } else if ((accepts & kStats) && a == "--top") {
            const std::string &t = value(i);
            o.top = numberOr(t, -1);
            if (o.top < 0 || o.top > 1'000'000)
                throw UsageError("--top takes a whole number from 0 to 1000000, not '" + t + "'");
        } else if ((accepts & kStats) && a == "--by") {
            o.by = value(i);
            if (o.by != "host" && o.by != "type")
                throw UsageError("--by takes host or type, not '" + o.by + "'");
        } else if ((accepts & kOperand) && !a.starts_with("--")) {
            o.operands.push_back(a);
        } else {
            refuse(a);
        }
    }
    return o;
}

std::string sizeText(std::int64_t bytes)
{
    static const char *const units[] = {"KiB", "MiB", "GiB", "TiB"};
    std::string s = groupedCount(bytes) + (bytes == 1 ? " byte" : " bytes");
    if (bytes < 1024)
        return s;
    double v = static_cast<double>(bytes);
    int u = -1;
    while (v >= 1024 && u < 3) {
        v /= 1024;
        ++u;
    }
    char buf[32];
    std::snprintf(buf, sizeof buf, " (%.1f %s)", v, units[u]);
    return s + buf;
}

}  // namespace

std::string groupedCount(std::int64_t n)
{
    std::string digits = std::to_string(n < 0 ? -n : n);
    std::string out;
    for (size_t i = 0; i < digits.size(); ++i) {
        if (i && (digits.size() - i) % 3 == 0)
            out.push_back(' ');
        out.push_back(digits[i]);
    }
    return n < 0 ? "-" + out : out;
}

std::string rfc3339(std::string_view localTime)
{
    // Listings of many objects share hours: the offset is worked out once an hour of text.
    thread_local std::string lastHour;
    thread_local std::string lastOffset;
    if (localTime.size() != 19)
        return {};
    const std::string_view hour = localTime.substr(0, 13);
    if (hour != lastHour || lastOffset.empty()) {
        const std::optional<std::int64_t> t = parseLocalTime(localTime);
        if (!t)
            return {};
        const std::time_t tt = static_cast<std::time_t>(*t);
        std::tm tm{};
        ::localtime_r(&tt, &tm);
        const long off = tm.tm_gmtoff;
        char buf[48];
        std::snprintf(buf, sizeof buf, "%c%02ld:%02ld", off < 0 ? '-' : '+', std::labs(off) / 3600,
                      std::labs(off) % 3600 / 60);
        lastHour = std::string(hour);
        lastOffset = buf;
    } else if (!parseLocalTime(localTime)) {
        return {};
    }
    std::string out(localTime);
    out[10] = 'T';
    return out + lastOffset;
}

void checkQueryArgs(const std::string &command, const std::vector<std::string> &args)
{
    if (command == "list")
        parseOptions(args, kSelect | kFormat | kCount, "list");
    else if (command == "stats")
        parseOptions(args, kSelect | kStats, "stats");
    else if (command == "locate")
        parseOptions(args, kOperand, "locate");
    else
        parseOptions(args, kSelect | kFormat | kPurge, "purge");
}

bool wantsQuery(const std::vector<std::string> &args)
{
    for (const std::string &a : args)
        if (a != "--detailed")
            return true;
    return false;
}

int runList(CacheSession &session, const std::vector<std::string> &args, std::ostream &out)
{
    const Options o = parseOptions(args, kSelect | kFormat | kCount, "list");
    if (o.count) {
        std::int64_t n = 0;
        if (o.sel.categories.empty())
            n = announcedTotal(session, o.sel.mask, o.sel.flags());
        else
            walk(session, o.sel, [&](const Row &) { return ++n, true; });
        out << n << "\n";
        if (!out.flush())
            throw OutputError("count");
        return 0;
    }
    RowWriter writer(out, o.format, o.sel.detailed);
    writer.header();
    walk(session, o.sel, [&](const Row &r) {
        writer.row(r);
        return true;
    });
    writer.flush();
    return 0;
}

int runLocate(CacheSession &session, const std::vector<std::string> &args, std::ostream &out)
{
    const Options o = parseOptions(args, kOperand, "locate");
    if (o.operands.size() != 1)
        throw UsageError("locate needs one URL");
    Selection sel;
    sel.mask = o.operands[0];
    sel.regex = false;
    sel.privates = true;
    sel.detailed = true;
    std::int64_t copies = 0;
    std::string line;
    walk(session, sel, [&](const Row &r) {
        line.clear();
        text::appendShown(line, r.field[LocPath]);
        out << line << "\n";
        ++copies;
        return static_cast<bool>(out);
    });
    if (!out.flush())
        throw OutputError("locations");
    if (copies == 0)
        throw AdminError(session.name() + ": '" + quotedMask(sel.mask) + "' is not in the cache");
    return 0;
}

int runStats(CacheSession &session, const std::vector<std::string> &args, std::ostream &out)
{
    Options o = parseOptions(args, kSelect | kStats, "stats");
    o.sel.detailed = true;
    struct Tally {
        std::int64_t objects = 0, bytes = 0;
    };
    std::map<std::string, Tally> groups;
    Tally all;
    struct Ranked {
        std::int64_t size;
        std::string time, path;
    };
    const size_t top = static_cast<size_t>(o.top);
    // Kept to the N best so far: the smallest of the largest, the newest of the oldest on top.
    auto bySizeDesc = [](const Ranked &a, const Ranked &b) { return a.size > b.size; };
    auto byTimeAsc = [](const Ranked &a, const Ranked &b) { return a.time < b.time; };
    std::priority_queue<Ranked, std::vector<Ranked>, decltype(bySizeDesc)> largest(bySizeDesc);
    std::priority_queue<Ranked, std::vector<Ranked>, decltype(byTimeAsc)> oldest(byTimeAsc);
    std::string key;
    walk(session, o.sel, [&](const Row &r) {
        const std::int64_t size = std::max<std::int64_t>(numberOr(r.field[Size], 0), 0);
        ++all.objects;
        all.bytes += size;
        key.clear();
        if (o.by == "host") {
            text::appendShown(key, r.field[Host]);
        } else {
            std::string_view type = r.field[ContType];
            type = type.substr(0, type.find(';'));
            text::appendShown(key, type);
            std::transform(key.begin(), key.end(), key.begin(),
                           [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; });
            while (!key.empty() && key.back() == ' ')
                key.pop_back();
        }
        Tally &g = groups[key];
        ++g.objects;
        g.bytes += size;
        if (top > 0) {
            if (largest.size() < top || size > largest.top().size) {
                Ranked x{size, std::string(r.field[CacheTime]), {}};
                text::appendShown(x.path, r.field[Path]);
                largest.push(std::move(x));
                if (largest.size() > top)
                    largest.pop();
            }
            const std::string_view t = r.field[CacheTime];
            if (!t.empty() && (oldest.size() < top || t < oldest.top().time)) {
                Ranked x{size, std::string(t), {}};
                text::appendShown(x.path, r.field[Path]);
                oldest.push(std::move(x));
                if (oldest.size() > top)
                    oldest.pop();
            }
        }
        return true;
    });

    // Stale and private objects are told by the store's own rules: the same query with and
    // without the flag that lists them.
    const std::int32_t flags = o.sel.flags() & ~ViewDetailed;
    const std::int64_t withStale = announcedTotal(session, o.sel.mask, flags);
    const std::int64_t fresh = announcedTotal(session, o.sel.mask, flags & ~ViewAll);
    out << "Objects: " << groupedCount(all.objects) << ", " << sizeText(all.bytes) << "\n";
    const char *scope = o.sel.categories.empty() ? "" : " (of every category)";
    out << "Stale: " << groupedCount(std::max<std::int64_t>(withStale - fresh, 0)) << scope << "\n";
    if (o.sel.privates) {
        const std::int64_t open = announcedTotal(session, o.sel.mask, flags & ~ViewPrivate);
        out << "Private: " << groupedCount(std::max<std::int64_t>(withStale - open, 0)) << scope << "\n";
    } else {
        out << "Private: not listed (--private lists and counts them)\n";
    }

    std::vector<std::pair<std::string, Tally>> sorted(groups.begin(), groups.end());
    std::sort(sorted.begin(), sorted.end(), [](const auto &a, const auto &b) {
        return a.second.bytes != b.second.bytes ? a.second.bytes > b.second.bytes : a.first < b.first;
    });
    if (top > 0 && sorted.size() > top)
        sorted.resize(top);
    out << "\nBy " << o.by << " (objects, bytes, " << o.by << "):\n";
    for (const auto &[name, t] : sorted)
        out << "  " << groupedCount(t.objects) << "\t" << groupedCount(t.bytes) << "\t"
            << (name.empty() ? "(none)" : name) << "\n";
    if (top > 0) {
        std::vector<Ranked> big;
        for (; !largest.empty(); largest.pop())
            big.push_back(largest.top());
        std::reverse(big.begin(), big.end());
        out << "\nLargest (bytes, URL):\n";
        for (const Ranked &x : big)
            out << "  " << groupedCount(x.size) << "\t" << x.path << "\n";
        std::vector<Ranked> old;
        for (; !oldest.empty(); oldest.pop())
            old.push_back(oldest.top());
        std::reverse(old.begin(), old.end());
        out << "\nOldest (cached, URL):\n";
        for (const Ranked &x : old)
            out << "  " << x.time << "\t" << x.path << "\n";
    }
    if (!out.flush())
        throw OutputError("statistics");
    return 0;
}

int runPurge(CacheSession &session, const std::vector<std::string> &args, std::ostream &out, std::ostream &err,
             bool progress)
{
    Options o = parseOptions(args, kSelect | kFormat | kPurge, "purge");
    const int ways = (o.masked ? 1 : 0) + (o.all ? 1 : 0) + (o.urlGiven ? 1 : 0);
    if (ways != 1)
        throw UsageError("purge needs one of --mask RE, --whole URL, --url URL and --all");
    if (o.allVariants && !o.urlGiven)
        throw UsageError("--all-variants goes with --url URL");
    if (o.all) {
        // Everything: the private objects too.
        o.sel.mask = ".*";
        o.sel.regex = true;
        o.sel.privates = true;
    } else if (o.urlGiven) {
        if (o.url.empty())
            throw UsageError("--url needs a URL");
        o.sel.mask = o.url;
        o.sel.regex = false;
        o.sel.privates = true;
    }

    std::int64_t objects = 0, bytes = 0;
    std::vector<std::int64_t> handles;
    std::unique_ptr<RowWriter> writer;
    if (!o.yes) {
        writer = std::make_unique<RowWriter>(out, o.format, o.sel.detailed);
        writer->header();
    }
    walk(session, o.sel, [&](const Row &r) {
        ++objects;
        bytes += std::max<std::int64_t>(numberOr(r.field[Size], 0), 0);
        if (writer)
            writer->row(r);
        if (o.yes || o.urlGiven)
            handles.push_back(numberOr(r.field[Handle], 0));
        return true;
    });
    if (writer)
        writer->flush();
    if (o.urlGiven && objects > 1 && !o.allVariants)
        throw AdminError(session.name() + ": '" + quotedMask(o.url) + "' is cached in " + groupedCount(objects) +
                         " copies (one for each variant its Vary names): --all-variants purges them all");
    if (!o.yes) {
        err << "Dry run: " << groupedCount(objects) << (objects == 1 ? " object, " : " objects, ") << sizeText(bytes)
            << " would be deleted through " << session.name() << "; --yes deletes them.\n";
        return 0;
    }

    std::int64_t deleted = 0, failed = 0;
    std::string firstFailure;
    size_t done = 0;
    auto lastShown = std::chrono::steady_clock::now();
    const std::string total = groupedCount(static_cast<std::int64_t>(handles.size()));
    for (; done < handles.size(); ++done) {
        if (g_purgeInterrupted.load())
            break;
        const std::int64_t h = handles[done];
        try {
            session.remove(h);
            ++deleted;
        } catch (const std::exception &e) {
            if (failed++ == 0)
                firstFailure = "object " + std::to_string(h) + ": " + e.what();
        }
        if (progress) {
            const auto now = std::chrono::steady_clock::now();
            if (now - lastShown >= std::chrono::milliseconds(200)) {
                lastShown = now;
                err << "\rDeleting: " << groupedCount(static_cast<std::int64_t>(done + 1)) << " of " << total
                    << std::flush;
            }
        }
    }
    if (progress)
        err << "\r\033[K" << std::flush;
    const bool stopped = done < handles.size();
    if (stopped)
        out << "Interrupted after " << groupedCount(static_cast<std::int64_t>(done)) << " of " << total
            << " objects; the rest were not touched: ";
    out << "deleted " << groupedCount(deleted) << ", failed " << groupedCount(failed);
    if (failed > 0)
        out << ", first failure: " << firstFailure;
    out << "\n";
    if (!out.flush())
        throw OutputError("summary");
    if (failed == 0 && !stopped)
        return 0;
    return deleted == 0 && !stopped ? 1 : 3;
}

}  // namespace ostrelo::admin

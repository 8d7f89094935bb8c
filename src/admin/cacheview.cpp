#include "admin/cacheview.h"

#include "admin/categories.h"
#include "admin/clock.h"

#include <re2/re2.h>
#include <sqlite3.h>

#include <cstring>
#include <limits>
#include <tuple>

namespace ostrelo::admin {
namespace {

using namespace std::string_view_literals;

constexpr std::int32_t kQueryBits = ViewRegex | ViewPrivate | ViewAll;

constexpr size_t kEntryBlock = 1 << 20;

// The host and the local part (path and query) of a URL; without "scheme://" there is no host.
// Written out by hand: this runs for every listed object, and the library's find_first_of looks
// for each character of the set in turn.
std::pair<std::string_view, std::string_view> splitUrl(std::string_view url)
{
    auto schemeChar = [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '+' || c == '-' ||
               c == '.';
    };
    size_t scheme = 0;
    while (scheme < url.size() && schemeChar(url[scheme]))
        ++scheme;
    if (scheme == 0 || scheme + 3 > url.size() || url[scheme] != ':' || url[scheme + 1] != '/' ||
        url[scheme + 2] != '/')
        return {{}, url};
    const size_t hostStart = scheme + 3;
    size_t hostEnd = hostStart;
    size_t at = std::string_view::npos;
    for (; hostEnd < url.size(); ++hostEnd) {
        const char c = url[hostEnd];
        if (c == '/' || c == '?' || c == '#')
            break;
        if (c == '@')
            at = hostEnd;
    }
    // Credentials in a URL are not a host; they are not repeated in the host column.
    const size_t from = at == std::string_view::npos ? hostStart : at + 1;
    return {url.substr(from, hostEnd - from), url.substr(hostEnd)};
}

// True when the pattern is found in every text, as ".*" is: it matches the empty text and has no
// assertion that could fail at the start of another text (end of text, word boundaries). Such
// a query needs no pattern matching at all. A pattern that merely mentions such an assertion
// (even escaped) is simply matched the long way.
bool findsEveryText(const std::string &pattern, const RE2 &re)
{
    for (const std::string_view a : {"$", "\\b", "\\B", "\\z"})
        if (pattern.find(a) != std::string::npos)
            return false;
    return RE2::PartialMatch("", re);
}

}  // namespace

std::unique_ptr<RE2> compileMask(const std::string &mask, bool &everyText)
{
    RE2::Options options;
    options.set_log_errors(false);
    auto re = std::make_unique<RE2>(mask, options);
    if (!re->ok())
        throw AdminError("Invalid regular expression '" + mask + "': " + re->error());
    everyText = findsEveryText(mask, *re);
    return re;
}

CacheView::CacheView(CacheStore &store) : m_store(store) {}

CacheView::~CacheView() = default;

void CacheView::invalidate()
{
    m_valid = false;
    m_rows.clear();
    m_rows.shrink_to_fit();
    m_entryBlocks.clear();
    m_entryBlocks.shrink_to_fit();
    m_blockUsed = m_blockSize = 0;
    m_namesLoaded = false;
}

void CacheView::search(const std::string &mask, std::int32_t flags)
{
    invalidate();
    std::unique_ptr<RE2> re;
    bool everyUrl = false;
    if (flags & ViewRegex)
        re = compileMask(mask, everyUrl);
    const bool withPrivate = flags & ViewPrivate;
    const bool all = flags & ViewAll;
    const std::int64_t now = nowSeconds();

    auto passes = [&](const ListingFields &f) {
        return (withPrivate || !f.isPrivate) && (all || !f.expires || *f.expires > now);
    };
    if (re) {
        // Every object's entry, block by block in handle order.
        if (everyUrl) {
            Statement n(m_store.db(), "SELECT count(*) FROM objects");
            if (n.step())
                m_rows.reserve(static_cast<size_t>(n.int64At(0)));
        }
        Statement blocks(m_store.db(), "SELECT block, entries FROM listing_blocks ORDER BY block");
        ListingFields f;
        listing::Entry e;
        while (blocks.step()) {
            const std::string_view bytes = blocks.blobAt(1);
            listing::Reader reader(bytes, blocks.int64At(0), m_store.db().path());
            while (reader.next(e)) {
                if (!f.unpack(e.packed, ListingFields::kPackedSize) || !passes(f))
                    continue;
                if (!everyUrl && !RE2::PartialMatch(re2::StringPiece(e.url.data(), e.url.size()), *re))
                    continue;
                keepEntry(reinterpret_cast<const unsigned char *>(bytes.data()) + reader.entryStart(),
                          reader.entryLength());
            }
        }
    } else {
        Statement exact(m_store.db(), "SELECT id, url, listing FROM objects WHERE url_hash = ?1 ORDER BY id");
        exact.bind(1, urlHash(mask));
        while (exact.step()) {
            const auto id = static_cast<std::int32_t>(exact.int64At(0));
            const std::string_view packed = exact.blobAt(2);
            ListingFields f;
            if (!f.unpack(packed.data(), packed.size()))
                throw AdminError("The cache store '" + m_store.db().path() + "' is damaged: cache object " +
                                 std::to_string(id) + " has no valid listing fields");
            const std::string_view url = exact.textAt(1);
            if (passes(f) && url == mask)
                keep(id, reinterpret_cast<const unsigned char *>(packed.data()), url);
        }
    }
    // Room reserved for objects that were left out is given back when it is worth a copy.
    if (m_rows.capacity() - m_rows.size() > m_rows.size() / 4)
        m_rows.shrink_to_fit();
    m_mask = mask;
    m_flags = flags & kQueryBits;
    m_searchedAt = now;
    m_valid = true;
    ++m_searches;
    m_time.reset();
}

void CacheView::keepEntry(const unsigned char *entry, size_t length)
{
    if (m_blockUsed + length > m_blockSize) {
        m_blockSize = std::max(kEntryBlock, length);
        m_entryBlocks.push_back(std::unique_ptr<unsigned char[]>(new unsigned char[m_blockSize]));
        m_blockUsed = 0;
    }
    unsigned char *at = m_entryBlocks.back().get() + m_blockUsed;
    std::memcpy(at, entry, length);
    m_blockUsed += length;
    m_rows.push_back(at);
}

void CacheView::keep(std::int32_t handle, const unsigned char *packed, std::string_view url)
{
    std::string entry;
    ListingFields::Packed fields;
    std::memcpy(fields.data(), packed, fields.size());
    listing::append(entry, handle, fields, url);
    keepEntry(reinterpret_cast<const unsigned char *>(entry.data()), entry.size());
}

void CacheView::loadNames()
{
    m_types.clear();
    m_users.clear();
    Statement types(m_store.db(), "SELECT id, name FROM content_types");
    while (types.step()) {
        const auto id = static_cast<size_t>(types.int64At(0));
        if (id >= m_types.size())
            m_types.resize(id + 1);
        const std::string_view name = types.textAt(1);
        m_types[id] = {reply::xmlText(name), static_cast<char16_t>(categoryOf(name)), true};
    }
    Statement users(m_store.db(), "SELECT id, name FROM users");
    while (users.step()) {
        const auto id = static_cast<size_t>(users.int64At(0));
        if (id >= m_users.size())
            m_users.resize(id + 1);
        m_users[id] = reply::xmlText(users.textAt(1));
    }
    m_namesLoaded = true;
}

const CacheView::TypeInfo &CacheView::typeInfo(std::int64_t id)
{
    static const TypeInfo unknown{u"application/octet-stream", u'B', true};
    if (id > 0 && static_cast<size_t>(id) < m_types.size() && m_types[static_cast<size_t>(id)].known)
        return m_types[static_cast<size_t>(id)];
    return unknown;
}

std::u16string_view CacheView::userText(std::int64_t id)
{
    if (id > 0 && static_cast<size_t>(id) < m_users.size())
        return m_users[static_cast<size_t>(id)];
    return {};
}

void CacheView::writeObject(const unsigned char *entry, bool detailed)
{
    ReplyBuffer &out = m_reply;
    const listing::Entry e = listing::entryAt(entry);
    ListingFields row;
    row.unpack(e.packed, ListingFields::kPackedSize);  // checked when the entry was kept
    const std::string_view url = e.url;
    const TypeInfo &type = typeInfo(row.typeId);
    const auto [host, local] = splitUrl(url);
    const std::u16string_view user = detailed ? userText(row.userId) : std::u16string_view();
    size_t need = 160 + reply::urlEncodedMax(url.size()) + type.text.size();
    if (detailed)
        need += 80 + reply::xmlTextMax(host.size()) + reply::urlEncodedMax(local.size()) + user.size() +
                2 * reply::kTimeLength;
    char16_t *p = out.piece(need);
    p = reply::copy(p, u"<Object Handle=\""sv);
    p = reply::decimal(p, e.handle);
    p = reply::copy(p, u"\" Path=\""sv);
    // The encoding goes byte by byte, so the local part's encoding is the tail of the URL's.
    p = reply::urlEncoded(p, url.substr(0, url.size() - local.size()));
    const char16_t *localEncoded = p;
    p = reply::urlEncoded(p, local);
    const std::u16string_view encodedLocal(localEncoded, static_cast<size_t>(p - localEncoded));
    p = reply::copy(p, u"\" Size=\""sv);
    p = reply::decimal(p, row.size);
    p = reply::copy(p, u"\" ContType=\""sv);
    p = reply::copy(p, type.text);
    p = reply::copy(p, u"\" ContTypeTags=\""sv);
    *p++ = type.tag;
    if (detailed) {
        p = reply::copy(p, u"\" Host=\""sv);
        p = reply::xmlText(p, host);
        p = reply::copy(p, u"\" LocPath=\""sv);
        p = reply::copy(p, encodedLocal);
        p = reply::copy(p, u"\" User=\""sv);
        p = reply::copy(p, user);
        p = reply::copy(p, u"\" CacheTime=\""sv);
        p = m_time.write(p, row.cacheTime);
        p = reply::copy(p, u"\" LastModif=\""sv);
        if (row.lastModified)
            p = m_time.write(p, *row.lastModified);
    }
    p = reply::copy(p, u"\"/>"sv);
    out.finish(p);
}

std::u16string CacheView::page(const std::string &mask, std::int32_t flags, std::int64_t start, std::int64_t end)
{
    if (start < 0)
        throw AdminError("Invalid start index " + std::to_string(start) + ": indexes count from 0");

    const auto mark = m_store.changeMark();
    if (mark != m_mark) {
        invalidate();
        m_mark = mark;
    }
    const bool stale = !(flags & ViewAll) && nowSeconds() - m_searchedAt >= kFreshListLifetime;
    if (!m_valid || stale || m_mask != mask || m_flags != (flags & kQueryBits))
        search(mask, flags);
    if (!m_namesLoaded)
        loadNames();

    const bool detailed = flags & ViewDetailed;
    const auto total = static_cast<std::int64_t>(m_rows.size());
    const std::int64_t last = std::min(end, total - 1);
    const std::int64_t count = start <= last ? last - start + 1 : 0;

    ReplyBuffer &out = m_reply;
    // The length of the last page's objects is the best guess for this one's.
    const size_t perObject = m_charsPerObject ? m_charsPerObject + m_charsPerObject / 8 : (detailed ? 440 : 240);
    out.start(static_cast<size_t>(count) * perObject + 128);
    char16_t *p = out.piece(64);
    p = reply::copy(p, u"<HTTPCache TotalItems=\""sv);
    p = reply::decimal(p, total);
    p = reply::copy(p, u"\">"sv);
    out.finish(p);
    const size_t head = out.length();
    for (std::int64_t i = start; i <= last; ++i)
        writeObject(m_rows[static_cast<size_t>(i)], detailed);
    if (count > 0)
        m_charsPerObject = (out.length() - head) / static_cast<size_t>(count);
    p = out.piece(16);
    p = reply::copy(p, u"</HTTPCache>"sv);
    out.finish(p);
    std::u16string text = out.take();

    // A caller that got fewer objects than it asked for has come to the end of the list: the
    // memory the list holds is given back, rather than kept until the next query.
    if (end >= start && count < std::min<std::int64_t>(end - start + 1, std::numeric_limits<std::int32_t>::max()))
        invalidate();
    return text;
}

}  // namespace ostrelo::admin

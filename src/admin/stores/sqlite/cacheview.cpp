#include "admin/stores/sqlite/cacheview.h"

#include "admin/object/categories.h"
#include "admin/object/iri.h"
#include "admin/base/clock.h"

#include <re2/re2.h>
#include <sqlite3.h>

#include <algorithm>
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

}  // namespace

CacheView::CacheView(CacheStore &store) : m_store(store) {}

CacheView::~CacheView() = default;

void CacheView::invalidate()
{
    m_valid = false;
    m_streamed = false;
    m_total = 0;
    m_cursorIndex = -1;
    m_cursorHandle = 0;
    m_lastBlock = -1;
    m_lastBlockBytes.clear();
    m_lastBlockBytes.shrink_to_fit();
    m_rowCursorIndex = -1;
    m_rowCursorPos = 0;
    m_removalSeq = 0;
    m_maxHandle = 0;
    m_removed.clear();
    m_removedKept = 0;
    m_changedSinceSearch = false;
    m_rows.clear();
    m_rows.shrink_to_fit();
    m_entryBlocks.clear();
    m_entryBlocks.shrink_to_fit();
    m_blockUsed = m_blockSize = 0;
    m_namesLoaded = false;
    m_mayHaveNewNames = false;
}

void CacheView::search(const std::string &mask, std::int32_t flags)
{
    invalidate();
    std::unique_ptr<RE2> re;
    bool everyUrl = false;
    if (flags & ViewRegex)
        re = compileMask(mask, everyUrl);
    m_flags = flags & kQueryBits;
    m_searchedAt = nowSeconds();
    // In the snapshot of the search: the removals after this one are those since.
    m_removalSeq = m_store.lastRemoval();
    {
        Statement maxId(m_store.db(), "SELECT coalesce(max(id), 0) FROM objects");
        m_maxHandle = maxId.step() ? static_cast<std::int32_t>(maxId.int64At(0)) : 0;
    }

    if (re && everyUrl) {
        // A query of every object (but those left out by their marks) keeps no list: its pages
        // are read from the listing blocks as they are asked for.
        m_streamed = true;
        if ((flags & ViewPrivate) && (flags & ViewAll)) {
            Statement n(m_store.db(), "SELECT count(*) FROM objects");
            m_total = n.step() ? n.int64At(0) : 0;
        } else {
            m_total = 0;
            forEachEntry(0, [&](const listing::Entry &) {
                ++m_total;
                return true;
            });
        }
    } else if (re) {
        forEachEntry(0, [&](const listing::Entry &e) {
            // A mask matches the URL as stored or its readable form.
            if (RE2::PartialMatch(re2::StringPiece(e.url.data(), e.url.size()), *re) ||
                (hasReadableForm(e.url) && RE2::PartialMatch(uriToIri(e.url), *re)))
                keepEntry(e);
            return true;
        });
    } else {
        // The mask as stored, or the readable form of URLs stored percent-encoded: each form it
        // may stand for is looked up, and the objects go in handle order.
        std::vector<std::pair<std::int32_t, std::pair<ListingFields::Packed, std::string>>> found;
        Statement exact(m_store.db(), "SELECT id, url, listing FROM objects WHERE url_hash = ?1 ORDER BY id");
        for (const std::string &form : storedFormsOf(mask)) {
            exact.bind(1, urlHash(form));
            while (exact.step()) {
                const auto id = static_cast<std::int32_t>(exact.int64At(0));
                const ListingFields::Packed packed = checkedListing(exact.blobAt(2), id, m_store.db().path());
                ListingFields f;
                f.unpack(packed.data(), packed.size());
                const std::string_view url = exact.textAt(1);
                if (passes(f) && (url == mask || (hasReadableForm(url) && uriToIri(url) == mask)))
                    found.push_back({id, {packed, std::string(url)}});
            }
            exact.reset();
        }
        std::sort(found.begin(), found.end(), [](const auto &a, const auto &b) { return a.first < b.first; });
        found.erase(std::unique(found.begin(), found.end(), [](const auto &a, const auto &b) { return a.first == b.first; }),
                    found.end());
        for (const auto &[id, rest] : found)
            keep(id, rest.first, rest.second);
    }
    if (!m_streamed)
        m_total = static_cast<std::int64_t>(m_rows.size());
    // Room reserved for objects that were left out is given back when it is worth a copy.
    if (m_rows.capacity() - m_rows.size() > m_rows.size() / 4)
        m_rows.shrink_to_fit();
    m_mask = mask;
    m_valid = true;
    ++m_searches;
    m_time.reset();
}

bool CacheView::passes(const ListingFields &f) const
{
    return ((m_flags & ViewPrivate) || !f.isPrivate) && ((m_flags & ViewAll) || !f.expires || *f.expires > m_searchedAt);
}

template <typename Visit>
void CacheView::forEachEntry(std::int32_t fromHandle, Visit &&visit)
{
    // The block a page ended in is where the next one starts: it is kept rather than read again.
    std::int64_t block = listing::blockOf(fromHandle);
    ListingFields f;
    listing::Entry e;
    auto walk = [&](std::string_view bytes, std::int64_t number, bool kept) {
        listing::Reader reader(bytes, number, m_store.db().path());
        while (reader.next(e)) {
            if (e.handle < fromHandle)
                continue;
            f.unpack(e.packed, ListingFields::kPackedSize);  // the reader checked its length
            if (passes(f) && !visit(e)) {
                if (!kept) {
                    m_lastBlockBytes.assign(bytes);
                    m_lastBlock = number;
                }
                return false;
            }
        }
        return true;
    };
    if (m_lastBlock == block && m_lastBlock >= 0) {
        if (!walk(m_lastBlockBytes, block, true))
            return;
        ++block;
    }
    if (!m_blocksFrom.handle())
        m_blocksFrom = Statement(m_store.db(), "SELECT block, entries FROM listing_blocks WHERE block >= ?1 ORDER BY block");
    Statement &q = m_blocksFrom;
    q.reset();
    q.bind(1, block);
    // Reset however the walk ends (a damaged block throws), so that no read stays open.
    struct ResetAfter {
        Statement &q;
        ~ResetAfter() { q.reset(); }
    } resetAfter{q};
    while (q.step())
        if (!walk(q.blobAt(1), q.int64At(0), false))
            break;
}

std::int64_t CacheView::writeStreamed(std::int64_t start, std::int64_t count, bool detailed)
{
    std::int64_t written = 0;
    // Pages follow each other, overlapping by one: the next one starts at the object that the
    // last one ended with, or after it. Any other start is counted from the first object.
    std::int64_t index = 0;
    std::int32_t fromHandle = 0;
    if (m_cursorIndex >= 0 && start >= m_cursorIndex) {
        index = m_cursorIndex;
        fromHandle = m_cursorHandle;
    }
    const std::int64_t end = start + count;
    forEachEntry(fromHandle, [&](const listing::Entry &e) {
        if (index >= start) {
            writeObject(e, detailed);
            ++written;
            m_cursorIndex = index;
            m_cursorHandle = e.handle;
        }
        return ++index < end;
    });
    return written;
}

bool CacheView::isRemoved(const unsigned char *row) const
{
    return !m_removed.empty() && m_removed.count(listing::entryAt(row).handle) != 0;
}

std::int64_t CacheView::writeKept(std::int64_t start, std::int64_t count, bool detailed)
{
    // The caller's indexes run on from the object the last page ended with: with removals among
    // the objects before, index i is no longer the kept list's place i.
    size_t pos = 0;
    std::int64_t index = 0;
    if (m_rowCursorIndex >= 0 && start >= m_rowCursorIndex) {
        pos = m_rowCursorPos;
        index = m_rowCursorIndex;
    }
    const size_t n = m_rows.size();
    auto skipRemoved = [&] {
        while (pos < n && isRemoved(m_rows[pos]))
            ++pos;
    };
    skipRemoved();
    if (m_removed.empty() && index < start) {
        pos += static_cast<size_t>(std::min<std::int64_t>(start - index, static_cast<std::int64_t>(n - pos)));
        index = start;
    }
    for (; index < start && pos < n; ++index) {
        ++pos;
        skipRemoved();
    }
    std::int64_t written = 0;
    for (; written < count && pos < n; ++written, ++index) {
        writeObject(listing::entryAt(m_rows[pos]), detailed);
        m_rowCursorIndex = index;
        m_rowCursorPos = pos;
        ++pos;
        skipRemoved();
    }
    return written;
}

bool CacheView::catchUpRemovals()
{
    Statement q(m_store.db(), "SELECT seq, handle, listing FROM removals WHERE seq > ?1 ORDER BY seq");
    q.bind(1, m_removalSeq);
    bool first = true;
    ListingFields f;
    while (q.step()) {
        const std::int64_t seq = q.int64At(0);
        if (first && seq != m_removalSeq + 1)
            return false;  // the oldest of them are no longer logged
        first = false;
        m_removalSeq = seq;
        const auto handle = static_cast<std::int32_t>(q.int64At(1));
        // The copy of the block that the last page ended in may hold it.
        if (listing::blockOf(handle) == m_lastBlock)
            m_lastBlock = -1;
        if (m_streamed) {
            // Blocks no longer hold it; only the count needs to know, if the search counted it.
            const std::string_view packed = q.blobAt(2);
            if (handle <= m_maxHandle && f.unpack(packed.data(), packed.size()) && passes(f) && m_total > 0)
                --m_total;
            continue;
        }
        const auto it = std::lower_bound(m_rows.begin(), m_rows.end(), handle, [](const unsigned char *row, std::int32_t h) {
            return listing::entryAt(row).handle < h;
        });
        if (it != m_rows.end() && listing::entryAt(*it).handle == handle && m_removed.insert(handle).second)
            ++m_removedKept;
    }
    return true;
}

void CacheView::keepEntry(const listing::Entry &e)
{
    const size_t length = listing::kEntryHeader + ListingFields::kPackedSize + e.url.size();
    const unsigned char *entry = e.packed - listing::kEntryHeader;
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

void CacheView::keep(std::int32_t handle, const ListingFields::Packed &packed, std::string_view url)
{
    std::string entry;
    listing::append(entry, handle, packed, url);
    keepEntry(listing::entryAt(reinterpret_cast<const unsigned char *>(entry.data())));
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
        const std::string_view name = shownContentType(types.textAt(1));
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

void CacheView::writeObject(const listing::Entry &e, bool detailed)
{
    ReplyBuffer &out = m_reply;
    ListingFields row;
    row.unpack(e.packed, ListingFields::kPackedSize);  // checked when the entry was kept
    // Shown in its readable form; the listing entry keeps the URL as stored.
    const std::string readable = hasReadableForm(e.url) ? uriToIri(e.url) : std::string();
    const std::string_view url = readable.empty() ? e.url : std::string_view(readable);
    if (m_mayHaveNewNames) {
        const bool knownType = row.typeId > 0 && static_cast<size_t>(row.typeId) < m_types.size() &&
                               m_types[static_cast<size_t>(row.typeId)].known;
        const bool knownUser = row.userId <= 0 || static_cast<size_t>(row.userId) < m_users.size();
        if (!knownType || !knownUser) {
            // Names never change once given, so only a new one needs a reload.
            loadNames();
            m_mayHaveNewNames = false;
        }
    }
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
    // A damaged listing block is made anew from the objects and the page asked for again; a
    // few at a time. Damaged objects fail the rebuild with a message naming them.
    for (int rebuilt = 0;; ++rebuilt) {
        try {
            return pageOnce(mask, flags, start, end);
        } catch (const listing::DamagedBlock &e) {
            if (rebuilt >= 8)
                throw;
            invalidate();
            m_mark = {-1, -1};
            m_store.rebuildListingBlock(e.block());
        }
    }
}

std::u16string CacheView::pageOnce(const std::string &mask, std::int32_t flags, std::int64_t start, std::int64_t end)
{
    // One state of the index for the whole call, whatever another program commits meanwhile.
    ReadTransaction snapshot(m_store.db());
    const auto mark = m_store.changeMark();
    const bool changed = mark != m_mark;
    m_mark = mark;
    const bool stale = !(flags & ViewAll) && nowSeconds() - m_searchedAt >= kFreshListLifetime;
    bool searchAgain = !m_valid || stale || m_mask != mask || m_flags != (flags & kQueryBits);
    if (changed && !searchAgain) {
        // A listing that starts anew sees the store as it is now; one that goes on keeps its
        // match set, less what was removed since.
        if (start == 0 || !catchUpRemovals()) {
            searchAgain = true;
        } else {
            m_changedSinceSearch = true;
            m_mayHaveNewNames = true;  // objects added since may bring new types and users
        }
    }
    if (searchAgain)
        search(mask, flags);
    if (!m_namesLoaded)
        loadNames();

    const bool detailed = flags & ViewDetailed;
    const std::int64_t total = m_streamed ? m_total : m_total - m_removedKept;
    const std::int64_t wanted =
        end >= start ? std::min<std::int64_t>(end - start + 1, std::numeric_limits<std::int32_t>::max()) : 0;
    // Without removals the count is known; with them, the objects after the removed ones fill
    // the page as far as they go.
    const bool known = m_removed.empty() && !(m_streamed && m_changedSinceSearch);
    const std::int64_t expected = std::clamp<std::int64_t>(total - start, 0, wanted);

    ReplyBuffer &out = m_reply;
    // The length of the last page's objects is the best guess for this one's.
    const size_t perObject = m_charsPerObject ? m_charsPerObject + m_charsPerObject / 8 : (detailed ? 440 : 240);
    out.start(static_cast<size_t>(expected) * perObject + 128);
    char16_t *p = out.piece(64);
    p = reply::copy(p, u"<HTTPCache TotalItems=\""sv);
    p = reply::decimal(p, total);
    p = reply::copy(p, u"\">"sv);
    out.finish(p);
    const size_t head = out.length();
    const std::int64_t toWrite = known ? expected : wanted;
    std::int64_t count = 0;
    if (toWrite > 0)
        count = m_streamed ? writeStreamed(start, toWrite, detailed) : writeKept(start, toWrite, detailed);
    if (count > 0)
        m_charsPerObject = (out.length() - head) / static_cast<size_t>(count);
    p = out.piece(16);
    p = reply::copy(p, u"</HTTPCache>"sv);
    out.finish(p);
    std::u16string text = out.take();

    // A caller that got fewer objects than it asked for has come to the end of the list: the
    // memory the list holds is given back, rather than kept until the next query.
    if (end >= start && count < wanted)
        invalidate();
    return text;
}

}  // namespace ostrelo::admin

#include "admin/stores/sqlite/cacheview.h"

#include "admin/base/clock.h"
#include "admin/object/iri.h"
#include "admin/object/mask.h"
#include "admin/object/replytext.h"
#include "admin/object/urlparts.h"

#include <re2/re2.h>

#include <algorithm>
#include <cstring>

namespace ostrelo::admin {
namespace {

constexpr std::int32_t kQueryBits = ViewRegex | ViewPrivate | ViewAll;

constexpr size_t kEntryBlock = 1 << 20;

}  // namespace

// The matches of one search.
class CacheView::Matches final : public MatchSet {
public:
    explicit Matches(CacheView &view) : m_view(view) {}
    ~Matches() override
    {
        if (m_view.m_current == this)
            m_view.m_current = nullptr;
    }

    void search(const std::string &mask, std::int32_t flags);

    bool reuse(const Query &query, std::int64_t start) override;
    std::int64_t totalItems() const override { return m_streamed ? m_total : m_total - m_removedKept; }
    // Without removals the count is known; with them, the objects after the removed ones fill
    // the page as far as they go.
    bool countKnown() const override { return m_removed.empty() && !(m_streamed && m_changedSinceSearch); }
    std::int64_t records(std::int64_t start, std::int64_t count, bool detailed, RecordSink &sink) override
    {
        return m_streamed ? recordsStreamed(start, count, detailed, sink) : recordsKept(start, count, detailed, sink);
    }
    // The memory the list holds is given back at the end rather than kept until the next query.
    bool keepAtEnd() const override { return false; }

    std::size_t kept() const { return m_rows.size(); }

private:
    // The matching objects are kept as listing entries (handle, packed fields, URL), copied into
    // blocks that never move, so a growing list never copies them again.
    void keep(std::int32_t handle, const ListingFields::Packed &packed, std::string_view url);
    void keepEntry(const listing::Entry &entry);
    void record(const listing::Entry &entry, bool detailed, RecordSink &sink);
    // Whether the query's marks (private, stale) let the object in.
    bool passes(const ListingFields &fields) const;
    // Calls visit(entry) for the objects that pass, from the first with a handle of at least
    // fromHandle on, in handle order, until visit gives false.
    template <typename Visit>
    void forEachEntry(std::int32_t fromHandle, Visit &&visit);
    // Up to count objects from the index start on; give how many they handed.
    std::int64_t recordsStreamed(std::int64_t start, std::int64_t count, bool detailed, RecordSink &sink);
    std::int64_t recordsKept(std::int64_t start, std::int64_t count, bool detailed, RecordSink &sink);
    // Takes in the removals since the search; false when the log no longer reaches back that far.
    bool catchUpRemovals();
    bool isRemoved(const unsigned char *row) const;

    CacheView &m_view;
    std::int32_t m_flags = 0;
    std::int64_t m_searchedAt = 0;
    std::vector<const unsigned char *> m_rows;
    // A query of every object keeps no list, only its count and where the last page ended: its
    // place in the listing, its handle and the bytes of its block.
    bool m_streamed = false;
    std::int64_t m_total = 0;
    std::int64_t m_cursorIndex = -1;
    std::int32_t m_cursorHandle = 0;
    std::int64_t m_lastBlock = -1;
    std::string m_lastBlockBytes;
    // The kept list's place of the object that the last page ended with, by the caller's index.
    std::int64_t m_rowCursorIndex = -1;
    size_t m_rowCursorPos = 0;
    // What was removed since the search: the last removal taken in, and the kept objects among
    // the removed (the handles), with how many of them are in the kept list.
    std::int64_t m_removalSeq = 0;
    std::int32_t m_maxHandle = 0;
    std::unordered_set<std::int32_t> m_removed;
    std::int64_t m_removedKept = 0;
    bool m_changedSinceSearch = false;
    std::vector<std::unique_ptr<unsigned char[]>> m_entryBlocks;
    size_t m_blockUsed = 0;
    size_t m_blockSize = 0;
    std::string m_readable;
};

CacheView::CacheView(CacheStore &store) : m_store(store) {}

CacheView::~CacheView() = default;

std::size_t CacheView::keptObjects() const
{
    return m_current ? m_current->kept() : 0;
}

void CacheView::openSnapshot()
{
    if (!m_snapshot)
        m_snapshot.emplace(m_store.db());
}

bool CacheView::changed()
{
    auto mark = m_store.changeMark();
    if (mark == m_mark)
        return false;
    if (!m_snapshot) {
        openSnapshot();
        mark = m_store.changeMark();
    }
    m_mark = mark;
    return true;
}

void CacheView::runPage(PageRun &page)
{
    for (int rebuilt = 0;; ++rebuilt) {
        try {
            struct EndSnapshot {
                std::optional<ReadTransaction> &snapshot;
                ~EndSnapshot() { snapshot.reset(); }
            } endSnapshot{m_snapshot};
            page.run();
            return;
        } catch (const listing::DamagedBlock &e) {
            if (rebuilt >= 8)
                throw;
            page.forget();
            m_mark = {-1, -1};
            m_store.rebuildListingBlock(e.block());
        }
    }
}

std::unique_ptr<MatchSet> CacheView::search(const Query &query)
{
    // One state of the index for the search and its page, whatever another program commits.
    openSnapshot();
    m_mark = m_store.changeMark();
    auto matches = std::make_unique<Matches>(*this);
    matches->search(query.mask, query.flags);
    loadNames();
    ++m_searches;
    m_current = matches.get();
    return matches;
}

void CacheView::loadNames()
{
    m_types.clear();
    m_users.clear();
    Statement types(m_store.db(), "SELECT id, name FROM content_types");
    while (types.step())
        m_types.set(static_cast<size_t>(types.int64At(0)), types.textAt(1));
    Statement users(m_store.db(), "SELECT id, name FROM users");
    while (users.step()) {
        const auto id = static_cast<size_t>(users.int64At(0));
        if (id >= m_users.size())
            m_users.resize(id + 1);
        m_users[id] = reply::xmlText(users.textAt(1));
    }
    m_mayHaveNewNames = false;
}

void CacheView::learnNamesOf(std::int32_t typeId, std::int32_t userId)
{
    const bool knownType = typeId > 0 && m_types.find(static_cast<size_t>(typeId));
    const bool knownUser = userId <= 0 || static_cast<size_t>(userId) < m_users.size();
    // Names never change once given, so only a new one needs a reload.
    if (!knownType || !knownUser)
        loadNames();
}

const TypeText &CacheView::typeText(std::int32_t id) const
{
    static const TypeText unknown{u"application/octet-stream", u'B'};
    const TypeText *type = id > 0 ? m_types.find(static_cast<size_t>(id)) : nullptr;
    return type ? *type : unknown;
}

std::u16string_view CacheView::userText(std::int32_t id) const
{
    if (id > 0 && static_cast<size_t>(id) < m_users.size())
        return m_users[static_cast<size_t>(id)];
    return {};
}

void CacheView::Matches::search(const std::string &mask, std::int32_t flags)
{
    CacheStore &store = m_view.m_store;
    std::unique_ptr<RE2> re;
    bool everyUrl = false;
    if (flags & ViewRegex)
        re = compileMask(mask, everyUrl);
    m_flags = flags & kQueryBits;
    m_searchedAt = nowSeconds();
    // In the snapshot of the search: the removals after this one are those since.
    m_removalSeq = store.lastRemoval();
    {
        Statement maxId(store.db(), "SELECT coalesce(max(id), 0) FROM objects");
        m_maxHandle = maxId.step() ? static_cast<std::int32_t>(maxId.int64At(0)) : 0;
    }

    if (re && everyUrl) {
        // A query of every object (but those left out by their marks) keeps no list: its pages
        // are read from the listing blocks as they are asked for.
        m_streamed = true;
        if ((flags & ViewPrivate) && (flags & ViewAll)) {
            Statement n(store.db(), "SELECT count(*) FROM objects");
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
        Statement exact(store.db(), "SELECT id, url, listing FROM objects WHERE url_hash = ?1 ORDER BY id");
        for (const std::string &form : storedFormsOf(mask)) {
            exact.bind(1, urlHash(form));
            while (exact.step()) {
                const auto id = static_cast<std::int32_t>(exact.int64At(0));
                const ListingFields::Packed packed = checkedListing(exact.blobAt(2), id, store.db().path());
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
}

bool CacheView::Matches::reuse(const Query &, std::int64_t start)
{
    if (!(m_flags & ViewAll) && nowSeconds() - m_searchedAt >= kFreshListLifetime)
        return false;
    // Pages of every object read the listing blocks: the check of the mark is in their state.
    if (m_streamed)
        m_view.openSnapshot();
    if (m_view.changed()) {
        // A listing that starts anew sees the store as it is now; one that goes on keeps its
        // match set, less what was removed since.
        if (start == 0 || !catchUpRemovals())
            return false;
        m_changedSinceSearch = true;
        m_view.m_mayHaveNewNames = true;  // objects added since may bring new types and users
    }
    return true;
}

bool CacheView::Matches::passes(const ListingFields &f) const
{
    return ((m_flags & ViewPrivate) || !f.isPrivate) && ((m_flags & ViewAll) || !f.expires || *f.expires > m_searchedAt);
}

template <typename Visit>
void CacheView::Matches::forEachEntry(std::int32_t fromHandle, Visit &&visit)
{
    CacheStore &store = m_view.m_store;
    // The block a page ended in is where the next one starts: it is kept rather than read again.
    std::int64_t block = listing::blockOf(fromHandle);
    ListingFields f;
    listing::Entry e;
    auto walk = [&](std::string_view bytes, std::int64_t number, bool kept) {
        listing::Reader reader(bytes, number, store.db().path());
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
    Statement &q = m_view.m_blocksFrom;
    if (!q.handle())
        q = Statement(store.db(), "SELECT block, entries FROM listing_blocks WHERE block >= ?1 ORDER BY block");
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

std::int64_t CacheView::Matches::recordsStreamed(std::int64_t start, std::int64_t count, bool detailed,
                                                 RecordSink &sink)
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
            record(e, detailed, sink);
            ++written;
            m_cursorIndex = index;
            m_cursorHandle = e.handle;
        }
        return ++index < end;
    });
    return written;
}

bool CacheView::Matches::isRemoved(const unsigned char *row) const
{
    return !m_removed.empty() && m_removed.count(listing::entryAt(row).handle) != 0;
}

std::int64_t CacheView::Matches::recordsKept(std::int64_t start, std::int64_t count, bool detailed, RecordSink &sink)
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
        record(listing::entryAt(m_rows[pos]), detailed, sink);
        m_rowCursorIndex = index;
        m_rowCursorPos = pos;
        ++pos;
        skipRemoved();
    }
    return written;
}

bool CacheView::Matches::catchUpRemovals()
{
    Statement q(m_view.m_store.db(), "SELECT seq, handle, listing FROM removals WHERE seq > ?1 ORDER BY seq");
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

void CacheView::Matches::keepEntry(const listing::Entry &e)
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

void CacheView::Matches::keep(std::int32_t handle, const ListingFields::Packed &packed, std::string_view url)
{
    std::string entry;
    listing::append(entry, handle, packed, url);
    keepEntry(listing::entryAt(reinterpret_cast<const unsigned char *>(entry.data())));
}

void CacheView::Matches::record(const listing::Entry &e, bool detailed, RecordSink &sink)
{
    ListingFields row;
    row.unpack(e.packed, ListingFields::kPackedSize);  // checked when the entry was kept
    if (m_view.m_mayHaveNewNames)
        m_view.learnNamesOf(row.typeId, row.userId);
    ObjectRecord r;
    r.handle = e.handle;
    // Shown in its readable form; the listing entry keeps the URL as stored.
    r.showUrl(e.url, m_readable);
    r.size = row.size;
    r.type = &m_view.typeText(row.typeId);
    if (detailed) {
        const UrlParts parts = splitUrl(r.url, kKeyUrlRules);
        r.host = parts.host;
        r.local = parts.local;
        r.localIsUrlTail = true;
        r.user = m_view.userText(row.userId);
        r.cacheTime = row.cacheTime;
        r.lastModified = row.lastModified;
    }
    sink.add(r);
}

}  // namespace ostrelo::admin

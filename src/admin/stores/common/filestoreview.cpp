/*
 * Answers searches over a FileStore by keeping the positions of matching entries instead of
 * copies. A search refreshes the store, filters its entries and notes the generation it saw;
 * describe later turns one kept position into a record. Positions mean something only while that
 * generation stands, so a store change or an invalidate call ends their use.
 */
#include "admin/stores/common/filestoreview.h"

#include "admin/base/clock.h"
#include "admin/object/mask.h"
#include "admin/object/urlparts.h"

namespace ostrelo::admin::stores {

class FileStoreView::Matches final : public KeptRows {
public:
    Matches(FileStoreView &view, std::int64_t madeAt) : KeptRows(madeAt), m_view(view) {}

    void search(const Query &query, std::int64_t now);

private:
    // Both only grow: their sum changes whenever either does.
    std::uint64_t generation() const override { return m_view.m_store.generation() + m_view.m_invalidations; }
    void describe(std::uint32_t row, bool detailed, ObjectRecord &out) override;

    FileStoreView &m_view;
    std::string m_readable;
    std::string m_file;
};

FileStoreView::FileStoreView(FileStore &store) : m_store(store) {}

std::unique_ptr<MatchSet> FileStoreView::search(const Query &query)
{
    const std::int64_t now = nowSeconds();
    auto matches = std::make_unique<Matches>(*this, now);
    matches->search(query, now);
    return matches;
}

void FileStoreView::Matches::search(const Query &query, std::int64_t now)
{
    const KeyMatcher picks(query);
    FileStore &store = m_view.m_store;
    m_view.m_lastRefresh = store.refresh();
    const bool withPrivate = query.flags & ViewPrivate;
    const bool all = query.flags & ViewAll;
    // Unless ViewAll is set, an object needs a known expiry later than now: at 1000, one expiring
    // at 1001 is kept and one at 1000 is not. Files that are not objects are left out under any
    // flags.
    keepMatching(
        picks, store.entries(),
        [&](const FileStore::Entry &e) {
            return e.usable && (withPrivate || !e.info.isPrivate) &&
                   (all || (e.info.expires != kNoTime && e.info.expires > now));
        },
        [](const FileStore::Entry &e) -> const std::string & { return e.info.url; });
    // Taken after the refresh, which may itself raise the store's generation; an earlier value
    // would make these rows look outdated at once.
    m_generation = generation();
}

void FileStoreView::Matches::describe(std::uint32_t row, bool detailed, ObjectRecord &out)
{
    // The row is a plain index into the store's current entries, without a bounds check, so the
    // generation must still match.
    const FileStore::Entry &e = m_view.m_store.entries()[row];
    const ObjectInfo &o = e.info;
    out.handle = e.id;
    out.showUrl(o.url, m_readable);
    out.size = o.bodySize;
    out.type = &m_view.m_types.named(o.contentType);
    // Splitting the URL and building the path are left to detailed requests, so plain rows skip
    // that work.
    if (detailed) {
        out.host = splitUrl(o.url, kStrictUrlRules).host;
        m_file = m_view.m_store.kind().filePath(e.path);
        out.local = m_file;
        // Neither cache records who asked for an object.
        out.cacheTime = timeUnless(o.date, kNoTime);
        out.lastModified = timeUnless(o.lastModified, kNoTime);
    }
}

}  // namespace ostrelo::admin::stores

#include "admin/stores/common/filestoreview.h"

#include "admin/base/clock.h"
#include "admin/object/iri.h"
#include "admin/object/mask.h"
#include "admin/object/urlparts.h"

#include <re2/re2.h>

namespace ostrelo::admin::stores {

class FileStoreView::Matches final : public KeptRows {
public:
    Matches(FileStoreView &view, std::int64_t madeAt) : KeptRows(madeAt), m_view(view) {}

    void search(const std::string &mask, std::int32_t flags, std::int64_t now);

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
    matches->search(query.mask, query.flags, now);
    return matches;
}

void FileStoreView::Matches::search(const std::string &mask, std::int32_t flags, std::int64_t now)
{
    std::unique_ptr<RE2> re;
    bool everyKey = false;
    if (flags & ViewRegex)
        re = compileMask(mask, everyKey);
    FileStore &store = m_view.m_store;
    m_view.m_lastRefresh = store.refresh();
    const bool withPrivate = flags & ViewPrivate;
    const bool all = flags & ViewAll;
    const auto &entries = store.entries();
    m_rows.reserve(entries.size());
    for (std::uint32_t i = 0; i < entries.size(); ++i) {
        const FileStore::Entry &e = entries[i];
        if (!e.usable)
            continue;
        if (!withPrivate && e.info.isPrivate)
            continue;
        if (!all && (e.info.expires == kNoTime || e.info.expires <= now))
            continue;
        if (!keyMatches(re.get(), everyKey, mask, e.info.url))
            continue;
        m_rows.push_back(i);
    }
    m_generation = generation();
}

void FileStoreView::Matches::describe(std::uint32_t row, bool detailed, ObjectRecord &out)
{
    const FileStore::Entry &e = m_view.m_store.entries()[row];
    const ObjectInfo &o = e.info;
    out.handle = e.id;
    if (hasReadableForm(o.url)) {
        m_readable = uriToIri(o.url);
        out.url = m_readable;
    } else {
        out.url = o.url;
    }
    out.size = o.bodySize;
    out.type = &m_view.m_types.named(o.contentType);
    if (detailed) {
        out.host = splitUrl(o.url, kStrictUrlRules).host;
        m_file = m_view.m_store.kind().filePath(e.path);
        out.local = m_file;
        // Neither cache records who asked for an object.
        if (o.date != kNoTime) {
            out.cacheTime = o.date;
            out.hasCacheTime = true;
        }
        if (o.lastModified != kNoTime) {
            out.lastModified = o.lastModified;
            out.hasLastModified = true;
        }
    }
}

}  // namespace ostrelo::admin::stores

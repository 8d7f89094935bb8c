/*
 * Answers searches over the cache's entries. Each search refreshes the cache, keeps the rows that
 * pass the filter and the key matcher, and notes the generation they belong to; records are filled
 * in from the live entries only when a row is described. Match sets refer to the view and share
 * its table of type texts, so they must not outlive it.
 */
#include "admin/stores/nginx/nginxview.h"

#include "admin/base/clock.h"
#include "admin/object/mask.h"
#include "admin/object/urlparts.h"

namespace ostrelo::admin::nginx {

class NginxView::Matches final : public stores::KeptRows {
public:
    Matches(NginxView &view, std::int64_t madeAt) : KeptRows(madeAt), m_view(view) {}

    void search(const Query &query, std::int64_t now);

private:
    // Both only grow: their sum changes whenever either does.
    std::uint64_t generation() const override
    {
        return m_view.m_cache.layoutGeneration() + m_view.m_invalidations;
    }
    void describe(std::uint32_t row, bool detailed, ObjectRecord &out) override;
    const TypeText &typeText(std::uint32_t type);

    NginxView &m_view;
    std::string m_readable;
    std::string m_file;
};

NginxView::NginxView(NginxCache &cache) : m_cache(cache) {}

std::unique_ptr<MatchSet> NginxView::search(const Query &query)
{
    const std::int64_t now = nowSeconds();
    auto matches = std::make_unique<Matches>(*this, now);
    matches->search(query, now);
    return matches;
}

void NginxView::Matches::search(const Query &query, std::int64_t now)
{
    const stores::KeyMatcher picks(query);
    NginxCache &cache = m_view.m_cache;
    // Has to precede the use of entries(), since a refresh may move or drop slots.
    m_view.m_lastRefresh = cache.refresh();
    ++m_view.m_walks;
    const bool withPrivate = query.flags & ViewPrivate;
    const bool all = query.flags & ViewAll;
    keepMatching(
        picks, cache.entries(),
        [&](const NginxCache::Entry &e) {
            // Dead and unusable slots are dropped whatever the flags. With now at 1000, an entry
            // valid until 1000 needs ViewAll and one valid until 1001 does not.
            return !e.dead && e.usable && (withPrivate || !e.isPrivate) && (all || e.validSec > now);
        },
        [](const NginxCache::Entry &e) -> const std::string & { return e.key; });
    m_view.m_types.clear();  // the cache may have learnt new types; their indexes stay, texts are cheap
    // Taken after the refresh, which can itself change the layout; an earlier value could make
    // these new rows look outdated.
    m_generation = generation();
}

// Builds a type's text on first use and shares it among all rows of that type until the next
// search clears the table.
const TypeText &NginxView::Matches::typeText(std::uint32_t type)
{
    if (const TypeText *known = m_view.m_types.find(type))
        return *known;
    return m_view.m_types.set(type, m_view.m_cache.typeName(type));
}

void NginxView::Matches::describe(std::uint32_t row, bool detailed, ObjectRecord &out)
{
    // The row is an index into entries(), not a handle, so it is good only while the generation is
    // unchanged.
    const NginxCache::Entry &e = m_view.m_cache.entries()[row];
    out.handle = e.id;
    out.showUrl(e.key, m_readable);
    out.size = e.bodySize();
    out.type = &typeText(e.type);
    if (detailed) {
        out.host = splitUrl(e.key, kKeyUrlRules).host;
        m_file = m_view.m_cache.filePath(e);
        out.local = m_file;
        // nginx does not record who asked for an entry.
        out.cacheTime = e.date;
        out.lastModified = timeUnless(e.lastModified, NginxCache::kNoTime);
    }
}

}  // namespace ostrelo::admin::nginx

#include "admin/stores/nginx/nginxview.h"

#include "admin/base/clock.h"
#include "admin/object/iri.h"
#include "admin/object/mask.h"
#include "admin/object/urlparts.h"

#include <re2/re2.h>

namespace ostrelo::admin::nginx {

class NginxView::Matches final : public stores::KeptRows {
public:
    Matches(NginxView &view, std::int64_t madeAt) : KeptRows(madeAt), m_view(view) {}

    void search(const std::string &mask, std::int32_t flags, std::int64_t now);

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
    matches->search(query.mask, query.flags, now);
    return matches;
}

void NginxView::Matches::search(const std::string &mask, std::int32_t flags, std::int64_t now)
{
    std::unique_ptr<RE2> re;
    bool everyKey = false;
    if (flags & ViewRegex)
        re = compileMask(mask, everyKey);
    NginxCache &cache = m_view.m_cache;
    m_view.m_lastRefresh = cache.refresh();
    ++m_view.m_walks;
    const bool withPrivate = flags & ViewPrivate;
    const bool all = flags & ViewAll;
    const auto &entries = cache.entries();
    m_rows.reserve(entries.size());
    for (std::uint32_t i = 0; i < entries.size(); ++i) {
        const NginxCache::Entry &e = entries[i];
        if (e.dead || !e.usable)
            continue;
        if (!withPrivate && e.isPrivate)
            continue;
        if (!all && e.validSec <= now)
            continue;
        if (!stores::keyMatches(re.get(), everyKey, mask, e.key))
            continue;
        m_rows.push_back(i);
    }
    m_view.m_types.clear();  // the cache may have learnt new types; their indexes stay, texts are cheap
    m_generation = generation();
}

const TypeText &NginxView::Matches::typeText(std::uint32_t type)
{
    if (const TypeText *known = m_view.m_types.find(type))
        return *known;
    return m_view.m_types.set(type, m_view.m_cache.typeName(type));
}

void NginxView::Matches::describe(std::uint32_t row, bool detailed, ObjectRecord &out)
{
    const NginxCache::Entry &e = m_view.m_cache.entries()[row];
    out.handle = e.id;
    if (hasReadableForm(e.key)) {
        m_readable = uriToIri(e.key);
        out.url = m_readable;
    } else {
        out.url = e.key;
    }
    out.size = e.bodySize();
    out.type = &typeText(e.type);
    if (detailed) {
        out.host = splitUrl(e.key, kKeyUrlRules).host;
        m_file = m_view.m_cache.filePath(e);
        out.local = m_file;
        // nginx does not record who asked for an entry.
        out.cacheTime = e.date;
        out.hasCacheTime = true;
        if (e.lastModified != NginxCache::kNoTime) {
            out.lastModified = e.lastModified;
            out.hasLastModified = true;
        }
    }
}

}  // namespace ostrelo::admin::nginx

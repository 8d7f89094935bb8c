#pragma once

#include "admin/object/matchset.h"
#include "admin/object/paging.h"
#include "admin/stores/common/keptrows.h"
#include "admin/stores/nginx/nginxcache.h"

#include <cstdint>
#include <memory>
#include <string>

namespace ostrelo::admin::nginx {

// The searches of an nginx cache. The walk of the cache folder happens once per listing and
// later pages come from the entries it kept (stores::KeptRows); a delete changes the cache's
// layout generation, so it begins a new one.
class NginxView final : public MatchSource {
public:
    explicit NginxView(NginxCache &cache);

    std::unique_ptr<MatchSet> search(const Query &query) override;
    // The kept rows are not used again.
    void invalidate() { ++m_invalidations; }

    // A listing of this cache alone, paged as the administration object pages it.
    std::u16string page(const std::string &mask, std::int32_t flags, std::int64_t start, std::int64_t end)
    {
        return m_paging.page(*this, Query{mask, flags}, start, end);
    }

    // How many walks of the cache folder listings have made.
    std::size_t walks() const { return m_walks; }
    const NginxCache::RefreshSummary &lastRefresh() const { return m_lastRefresh; }

    static constexpr std::int64_t kIdleLifetime = stores::KeptRows::kIdleLifetime;

private:
    class Matches;

    NginxCache &m_cache;
    TypeTexts m_types;
    std::uint64_t m_invalidations = 0;
    std::size_t m_walks = 0;
    NginxCache::RefreshSummary m_lastRefresh;
    Paging m_paging;
};

}  // namespace ostrelo::admin::nginx

#pragma once

#include "admin/stores/nginx/nginxcache.h"
#include "admin/object/replytext.h"
#include "admin/stores/common/keptrows.h"

#include <cstdint>
#include <string>
#include <vector>

namespace ostrelo::admin::nginx {

// The cache view document of an nginx cache, in the same form as the server's own store gives
// it: "HTTPCache" with "TotalItems", one "Object" per entry of the range, in handle order.
//
// The walk of the cache folder happens once per listing and later pages come from the entries
// it kept (KeptRows); a delete changes the cache's layout generation, so it begins a new one.
class NginxView final {
public:
    explicit NginxView(NginxCache &cache);

    std::u16string page(const std::string &mask, std::int32_t flags, std::int64_t start, std::int64_t end);
    void invalidate() { m_list.invalidate(); }

    // How many walks of the cache folder listings have made.
    std::size_t walks() const { return m_walks; }
    const NginxCache::RefreshSummary &lastRefresh() const { return m_lastRefresh; }

    static constexpr std::int64_t kIdleLifetime = stores::KeptRows::kIdleLifetime;

private:
    std::uint64_t search(const std::string &mask, std::int32_t flags, std::vector<std::uint32_t> &rows);
    void writeObject(std::u16string &out, std::size_t &length, const NginxCache::Entry &e, bool detailed);

    struct TypeText {
        std::u16string text;  // escaped
        char16_t tag = u'B';
        bool known = false;
    };
    const TypeText &typeText(std::uint32_t type);

    NginxCache &m_cache;
    LocalTimeFormat m_time;
    stores::KeptRows m_list;
    std::vector<TypeText> m_types;
    std::size_t m_walks = 0;
    NginxCache::RefreshSummary m_lastRefresh;
};

}  // namespace ostrelo::admin::nginx

#pragma once

#include "admin/stores/nginx/nginxcache.h"
#include "admin/object/replytext.h"

#include <cstdint>
#include <string>
#include <vector>

namespace ostrelo::admin::nginx {

// The cache view document of an nginx cache, in the same form as the server's own store gives
// it: "HTTPCache" with "TotalItems", one "Object" per entry of the range, in handle order.
//
// A viewer asks for a listing page by page. The walk of the cache folder happens once per
// listing: the entries matching the query are kept in order, and later pages of the same query
// come from them. A call that starts at index 0 begins a new listing, except right after the
// call that made the list (the viewer asks for 0-1, then 0-999); so does a call of another
// query, a call after a delete, and a call after the list has gone unused for a while.
class NginxView final {
public:
    explicit NginxView(NginxCache &cache);

    std::u16string page(const std::string &mask, std::int32_t flags, std::int64_t start, std::int64_t end);
    void invalidate() { m_valid = false; }

    // How many walks of the cache folder listings have made.
    std::size_t walks() const { return m_walks; }
    const NginxCache::RefreshSummary &lastRefresh() const { return m_lastRefresh; }

    static constexpr std::int64_t kIdleLifetime = 30;

private:
    void search(const std::string &mask, std::int32_t flags);
    void writeObject(std::u16string &out, std::size_t &length, const NginxCache::Entry &e, bool detailed);

    struct TypeText {
        std::u16string text;  // escaped
        char16_t tag = u'B';
        bool known = false;
    };
    const TypeText &typeText(std::uint32_t type);

    NginxCache &m_cache;
    LocalTimeFormat m_time;
    bool m_valid = false;
    bool m_justMade = false;
    std::string m_mask;
    std::int32_t m_flags = 0;
    std::int64_t m_lastUse = 0;
    std::uint64_t m_generation = 0;
    std::vector<std::uint32_t> m_rows;
    std::vector<TypeText> m_types;
    std::size_t m_walks = 0;
    NginxCache::RefreshSummary m_lastRefresh;
};

}  // namespace ostrelo::admin::nginx

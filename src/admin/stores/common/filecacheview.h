#pragma once

#include "admin/base/clock.h"
#include "admin/object/mask.h"
#include "admin/object/matchset.h"
#include "admin/object/objectstore.h"
#include "admin/object/paging.h"
#include "admin/object/urlparts.h"
#include "admin/stores/common/keptrows.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <ostream>
#include <string>

namespace ostrelo::admin::stores {

// The searches of a proxy cache that another program keeps in files (nginx, Squid, Apache),
// seen through the cache's index of them. A listing brings the index up to date once (a walk
// of the cache folder) and later pages of the same query come from the entries it kept
// (KeptRows); a delete, or any change of where the entries lie in the index (its generation),
// begins a new listing.
//
// Rows says what the entries of its Cache show, all static: generation(cache); usable(e), an
// object that may be listed at all; isPrivate(e); fresh(e, now); key(e), the URL as stored,
// which the query matches; bodySize(e); type(cache, e, texts), its content type's text, made
// once into texts (forgotten after each search, as the cache may have learnt new types);
// kUrlRules, how its key splits; filePath(cache, e); cacheTime(e) and lastModified(e).
template <typename Rows>
class FileCacheView final : public MatchSource {
public:
    using Cache = typename Rows::Cache;

    explicit FileCacheView(Cache &cache) : m_cache(cache) {}

    std::unique_ptr<MatchSet> search(const Query &query) override
    {
        const std::int64_t now = nowSeconds();
        auto matches = std::make_unique<Matches>(*this, now);
        matches->search(query, now);
        return matches;
    }
    // The kept rows are not used again.
    void invalidate() { ++m_invalidations; }

    // A listing of this cache alone, paged as the administration object pages it.
    std::u16string page(const std::string &mask, std::int32_t flags, std::int64_t start, std::int64_t end)
    {
        return m_paging.page(*this, Query{mask, flags}, start, end);
    }

    // How many walks of the cache folder listings have made.
    std::size_t walks() const { return m_walks; }
    const typename Cache::RefreshSummary &lastRefresh() const { return m_lastRefresh; }

    static constexpr std::int64_t kIdleLifetime = KeptRows::kIdleLifetime;

private:
    class Matches final : public KeptRows {
    public:
        Matches(FileCacheView &view, std::int64_t madeAt) : KeptRows(madeAt), m_view(view) {}

        void search(const Query &query, std::int64_t now)
        {
            const KeyMatcher picks(query);
            Cache &cache = m_view.m_cache;
            m_view.m_lastRefresh = cache.refresh();
            ++m_view.m_walks;
            const bool withPrivate = query.flags & ViewPrivate;
            const bool all = query.flags & ViewAll;
            using Entry = typename Rows::Entry;
            keepMatching(
                picks, cache.entries(),
                [&](const Entry &e) {
                    return Rows::usable(e) && (withPrivate || !Rows::isPrivate(e)) && (all || Rows::fresh(e, now));
                },
                [](const Entry &e) -> const std::string & { return Rows::key(e); });
            m_view.m_types.clear();
            m_generation = generation();
        }

    private:
        // Both only grow: their sum changes whenever either does.
        std::uint64_t generation() const override { return Rows::generation(m_view.m_cache) + m_view.m_invalidations; }

        void describe(std::uint32_t row, bool detailed, ObjectRecord &out) override
        {
            Cache &cache = m_view.m_cache;
            const auto &e = cache.entries()[row];
            out.handle = e.id;
            out.showUrl(Rows::key(e), m_readable);
            out.size = Rows::bodySize(e);
            out.type = &Rows::type(cache, e, m_view.m_types);
            if (detailed) {
                out.host = splitUrl(Rows::key(e), Rows::kUrlRules).host;
                m_file = Rows::filePath(cache, e);
                out.local = m_file;
                // None of these caches records who asked for an object.
                out.cacheTime = Rows::cacheTime(e);
                out.lastModified = Rows::lastModified(e);
            }
        }

        FileCacheView &m_view;
        std::string m_readable;
        std::string m_file;
    };

    Cache &m_cache;
    TypeTexts m_types;
    std::uint64_t m_invalidations = 0;
    std::size_t m_walks = 0;
    typename Cache::RefreshSummary m_lastRefresh;
    Paging m_paging;
};

// Such a cache with its view, as the administration object uses it. These caches record no
// proxy users, so none has a display name. Rows adds the kind's writeStats(cache, out) and
// writeList(cache, detailed, out).
template <typename Rows>
class FileCacheStore final : public ObjectStore {
public:
    using Cache = typename Rows::Cache;

    explicit FileCacheStore(std::unique_ptr<Cache> cache) : m_cache(std::move(cache)), m_view(*m_cache) {}

    std::unique_ptr<MatchSet> search(const Query &query) override { return m_view.search(query); }
    std::optional<Body> openBody(std::int32_t handle) override { return m_cache->openBody(handle); }
    std::optional<StoredObject> storedObject(std::int32_t handle) override { return m_cache->storedObject(handle); }
    bool remove(std::int32_t handle) override
    {
        const bool removed = m_cache->remove(handle);
        m_view.invalidate();
        return removed;
    }
    std::optional<std::string> displayName(std::string_view) override { return std::nullopt; }
    void writeStats(std::ostream &out) override { Rows::writeStats(*m_cache, out); }
    void writeList(bool detailed, std::ostream &out) override { Rows::writeList(*m_cache, detailed, out); }
    // Any change of the configuration opens the cache anew.
    bool serves(const ServerConfig &) const override { return false; }

    Cache &cache() { return *m_cache; }

private:
    std::unique_ptr<Cache> m_cache;
    FileCacheView<Rows> m_view;
};

}  // namespace ostrelo::admin::stores

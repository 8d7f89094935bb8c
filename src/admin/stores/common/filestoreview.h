#pragma once

#include "admin/object/matchset.h"
#include "admin/stores/common/filestore.h"
#include "admin/stores/common/keptrows.h"

#include <cstdint>
#include <memory>
#include <string>

namespace ostrelo::admin::stores {

// The searches of a file cache (Squid, Apache). A listing scans the cache once; later pages of
// the same query come from the rows it kept (KeptRows).
class FileStoreView final : public MatchSource {
public:
    explicit FileStoreView(FileStore &store);

    std::unique_ptr<MatchSet> search(const Query &query) override;
    // The kept rows are not used again.
    void invalidate() { ++m_invalidations; }
    const FileStore::RefreshSummary &lastRefresh() const { return m_lastRefresh; }

    static constexpr std::int64_t kIdleLifetime = KeptRows::kIdleLifetime;

private:
    class Matches;

    FileStore &m_store;
    TypeTexts m_types;
    std::uint64_t m_invalidations = 0;
    FileStore::RefreshSummary m_lastRefresh;
};

}  // namespace ostrelo::admin::stores

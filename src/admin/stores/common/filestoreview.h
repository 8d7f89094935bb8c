#pragma once

#include "admin/object/replytext.h"
#include "admin/stores/common/filestore.h"
#include "admin/stores/common/keptrows.h"

#include <cstdint>
#include <string>
#include <vector>

namespace ostrelo::admin::stores {

// The cache view document of a file cache, in the same form as the server's own store gives it:
// "HTTPCache" with "TotalItems", one "Object" per entry of the range, in handle order. A
// listing scans the cache once; later pages of the same query come from the rows it kept (a
// call that starts at 0 begins a new listing, except right after the call that made the list,
// as the viewer asks for 0-1 and then 0-999).
class FileStoreView final {
public:
    explicit FileStoreView(FileStore &store);

    std::u16string page(const std::string &mask, std::int32_t flags, std::int64_t start, std::int64_t end);
    void invalidate() { m_list.invalidate(); }
    const FileStore::RefreshSummary &lastRefresh() const { return m_lastRefresh; }

    static constexpr std::int64_t kIdleLifetime = KeptRows::kIdleLifetime;

private:
    std::uint64_t search(const std::string &mask, std::int32_t flags, std::vector<std::uint32_t> &rows);
    void writeObject(std::u16string &out, std::size_t &length, const FileStore::Entry &e, bool detailed);

    FileStore &m_store;
    LocalTimeFormat m_time;
    KeptRows m_list;
    FileStore::RefreshSummary m_lastRefresh;
};

}  // namespace ostrelo::admin::stores

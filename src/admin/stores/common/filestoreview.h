#pragma once

#include "admin/object/replytext.h"
#include "admin/stores/common/filestore.h"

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
    void invalidate() { m_valid = false; }
    const FileStore::RefreshSummary &lastRefresh() const { return m_lastRefresh; }

    static constexpr std::int64_t kIdleLifetime = 30;

private:
    void search(const std::string &mask, std::int32_t flags);
    void writeObject(std::u16string &out, std::size_t &length, const FileStore::Entry &e, bool detailed);

    FileStore &m_store;
    LocalTimeFormat m_time;
    bool m_valid = false;
    bool m_justMade = false;
    std::string m_mask;
    std::int32_t m_flags = 0;
    std::int64_t m_lastUse = 0;
    std::uint64_t m_generation = 0;
    std::vector<std::uint32_t> m_rows;
    FileStore::RefreshSummary m_lastRefresh;
};

}  // namespace ostrelo::admin::stores

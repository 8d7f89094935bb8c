#pragma once

#include "admin/stores/nginx/purge.h"
#include "admin/stores/common/filestore.h"
#include "admin/stores/squid/swapfile.h"

#include <filesystem>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

namespace ostrelo::admin::squid {

struct SquidSettings {
    std::filesystem::path cacheDir;  // a ufs, aufs or diskd cache_dir
    int l1 = 16;                     // the cache_dir's first- and second-level folder counts
    int l2 = 256;
    std::string purgeAddress;        // host:port of Squid on loopback; empty: no delete
};

// A Squid ufs/aufs/diskd cache folder. Squid keeps the list of its objects in swap.state, which
// a listing replays; each live record's swap file is then checked (metadata, key, size) and
// read once, and again only when its record or the file changes. Squid reuses file numbers, so
// an object is deleted only through Squid itself: a PURGE of its URL to Squid on loopback.
class SquidCacheKind final : public stores::FileCacheKind {
public:
    explicit SquidCacheKind(SquidSettings settings);

    const char *name() const override { return "Squid"; }
    const std::string &root() const override { return m_root; }
    std::vector<stores::Candidate> scan() override;
    std::optional<stores::ObjectInfo> read(const stores::Candidate &candidate) override;
    std::optional<stores::Body> openBody(const std::string &path, const stores::ObjectInfo &known) override;
    std::optional<StoredObject> storedObject(const std::string &path, const stores::ObjectInfo &known) override;
    void remove(const std::string &path, const stores::ObjectInfo &known,
                const std::vector<std::string> &copies) override;

    // The address, or an AdminError that says why it cannot be used.
    static nginx::PurgeEndpoint parsePurgeAddress(const std::string &address);
    // The first- and second-level folder counts that a cache_dir's folders show (squid -z makes
    // them all); no value for a folder that shows no whole layout.
    static std::optional<std::pair<int, int>> surveyLevels(const std::filesystem::path &cacheDir);

private:
    Fd openRoot() const;

    SquidSettings m_settings;
    std::string m_root;
    std::optional<nginx::PurgeEndpoint> m_purge;
};

// What an object's swap file says, made into what a listing shows.
stores::ObjectInfo objectInfoOf(const SwapFileInfo &info, const SwapLogRecord &record, std::int64_t fileSize);

}  // namespace ostrelo::admin::squid

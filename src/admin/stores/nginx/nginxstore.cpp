#include "admin/stores/nginx/nginxstore.h"

#include "admin/base/clock.h"
#include "admin/stores/nginx/nginxkind.h"

#include <ostream>

namespace ostrelo::admin::nginx {

NginxSettings nginxSettings(const ServerConfig &c, const std::filesystem::path &home)
{
    return {c.nginxCache, c.nginxLevels, c.nginxPurgeUrl, nginxIndexFile(c, home)};
}

NginxStore::NginxStore(NginxSettings settings) : m_cache(std::move(settings)), m_view(m_cache) {}

std::unique_ptr<MatchSet> NginxStore::search(const Query &query)
{
    return m_view.search(query);
}

std::optional<ObjectStore::Body> NginxStore::openBody(std::int32_t handle)
{
    return m_cache.openBody(handle);
}

std::optional<StoredObject> NginxStore::storedObject(std::int32_t handle)
{
    return m_cache.storedObject(handle);
}

bool NginxStore::remove(std::int32_t handle)
{
    const bool removed = m_cache.remove(handle);
    m_view.invalidate();
    return removed;
}

std::optional<std::string> NginxStore::displayName(std::string_view)
{
    return std::nullopt;
}

void NginxStore::writeStats(std::ostream &out)
{
    const auto summary = m_cache.refresh();
    const std::int64_t now = nowSeconds();
    std::int64_t objects = 0, bytes = 0, privates = 0, stale = 0;
    for (const auto &e : m_cache.entries()) {
        if (e.dead || !e.usable)
            continue;
        ++objects;
        bytes += e.bodySize();
        privates += e.isPrivate;
        stale += e.validSec <= now;
    }
    out << "nginx cache:      " << m_cache.root() << "\n"
        << "Objects:          " << objects << " (" << bytes << " bytes)\n"
        << "  private:        " << privates << "\n"
        << "  no longer fresh: " << stale << "\n"
        << "Files not listed: " << summary.rejected << " (damaged, truncated or of another version)\n"
        << "Folders not read: " << summary.unreadableFolders << "\n"
        << "Files not read:   " << summary.unreadableFiles << "\n";
    if (summary.unreadableFolders + summary.unreadableFiles > 0)
        out << "  first: " << m_cache.root() << "/" << summary.firstUnreadable << ": " << summary.unreadableReason
            << " (this account may not read it)\n";
}

// Any change of the configuration opens the cache anew.
bool NginxStore::serves(const ServerConfig &) const
{
    return false;
}

std::unique_ptr<ObjectStore> openNginxStore(const std::filesystem::path &home, const ServerConfig &config)
{
    return std::make_unique<NginxStore>(nginxSettings(config, home));
}

}  // namespace ostrelo::admin::nginx

#include "admin/stores/nginx/nginxstore.h"

#include "admin/base/clock.h"
#include "admin/stores/nginx/nginxkind.h"

#include <ostream>

namespace ostrelo::admin::nginx {

NginxSettings nginxSettings(const ServerConfig &c, const std::filesystem::path &home)
{
    // Filled by position, so the order must follow the fields of NginxSettings.
    return {c.nginxCache, c.nginxLevels, c.nginxPurgeUrl, nginxIndexFile(c, home)};
}

void NginxRows::writeStats(NginxCache &cache, std::ostream &out)
{
    const auto summary = cache.refresh();
    const std::int64_t now = nowSeconds();
    std::int64_t objects = 0, bytes = 0, privates = 0, stale = 0;
    for (const auto &e : cache.entries()) {
        if (e.dead || !e.usable)
            continue;
        ++objects;
        bytes += e.bodySize();
        privates += e.isPrivate;
        stale += e.validSec <= now;
    }
    out << "nginx cache:      " << cache.root() << "\n"
        << "Objects:          " << objects << " (" << bytes << " bytes)\n"
        << "  private:        " << privates << "\n"
        << "  no longer fresh: " << stale << "\n"
        << "Files not listed: " << summary.rejected << " (damaged, truncated or of another version)\n"
        << "Folders not read: " << summary.unreadableFolders << "\n"
        << "Files not read:   " << summary.unreadableFiles << "\n";
    if (summary.unreadableFolders + summary.unreadableFiles > 0)
        out << "  first: " << cache.root() << "/" << summary.firstUnreadable << ": " << summary.unreadableReason
            << " (this account may not read it)\n";
}

std::unique_ptr<ObjectStore> openNginxStore(const std::filesystem::path &home, const ServerConfig &config)
{
    return std::make_unique<NginxStore>(std::make_unique<NginxCache>(nginxSettings(config, home)));
}

}  // namespace ostrelo::admin::nginx

#include "admin/stores/filestores.h"

#include "admin/object/serverconfig.h"
#include "admin/stores/apache/apachecache.h"
#include "admin/stores/squid/squidcache.h"
#include "admin/object/categories.h"
#include "admin/base/clock.h"
#include "admin/tools/timetext.h"

#include <charconv>

namespace ostrelo::admin::stores {

std::unique_ptr<FileStore> openFileStore(const ServerConfig &config, const std::filesystem::path &home)
{
    switch (config.store) {
    case StoreKind::Squid:
        return std::make_unique<FileStore>(
            std::make_unique<squid::SquidCacheKind>(squid::SquidSettings{
                config.squidCache, config.squidL1, config.squidL2, config.squidPurgeAddress}),
            home / kSquidIndexName);
    case StoreKind::Apache:
        return std::make_unique<FileStore>(
            std::make_unique<apache::ApacheCacheKind>(
                apache::ApacheSettings{config.apacheCacheRoot, config.apacheDirLevels, config.apacheDirLength}),
            home / kApacheIndexName);
    default:
        return nullptr;
    }
}

FileObjectStore::FileObjectStore(std::unique_ptr<FileStore> store) : m_store(std::move(store)), m_view(*m_store) {}

std::u16string FileObjectStore::page(const std::string &mask, std::int32_t flags, std::int64_t start,
                                     std::int64_t end)
{
    return m_view.page(mask, flags, start, end);
}

std::optional<ObjectStore::Body> FileObjectStore::openBody(std::int32_t handle)
{
    return m_store->openBody(handle);
}

bool FileObjectStore::remove(std::int32_t handle)
{
    const bool removed = m_store->remove(handle);
    m_view.invalidate();
    return removed;
}

std::optional<std::string> FileObjectStore::displayName(std::string_view)
{
    return std::nullopt;
}

void FileObjectStore::writeStats(std::ostream &out)
{
    statsFileStore(*m_store, out);
}

// Any change of the configuration opens the cache anew.
bool FileObjectStore::serves(const ServerConfig &) const
{
    return false;
}

std::unique_ptr<ObjectStore> openSquidStore(const std::filesystem::path &home, const ServerConfig &config)
{
    return std::make_unique<FileObjectStore>(openFileStore(config, home));
}

std::unique_ptr<ObjectStore> openApacheStore(const std::filesystem::path &home, const ServerConfig &config)
{
    return std::make_unique<FileObjectStore>(openFileStore(config, home));
}

namespace {

// URLs are untrusted bytes: no control character reaches the terminal.
void printable(std::ostream &out, std::string_view s)
{
    for (const char c : s)
        out << (static_cast<unsigned char>(c) < 0x20 || c == 0x7f ? '?' : c);
}

int optionNumber(const std::string &option, const std::string &value)
{
    int n = 0;
    const auto [p, ec] = std::from_chars(value.data(), value.data() + value.size(), n);
    if (value.empty() || ec != std::errc() || p != value.data() + value.size())
        throw AdminError("'" + option + "' needs a number, not '" + value + "'");
    return n;
}

}  // namespace

void listFileStore(FileStore &store, bool detailed, std::ostream &out)
{
    store.refresh();
    const std::int64_t now = nowSeconds();
    out << "Handle\tSize\tContent type\tCategory\tFlags\t";
    if (detailed)
        out << "Cached\tLast modified\tFile\t";
    out << "URL\n";
    for (const auto &e : store.entries()) {
        if (!e.usable)
            continue;
        const bool stale = e.info.expires == kNoTime || e.info.expires <= now;
        const char *flags = e.info.isPrivate ? (stale ? "PS" : "P") : (stale ? "S" : "-");
        out << e.id << '\t' << e.info.bodySize << '\t';
        const std::string_view type = shownContentType(e.info.contentType);
        printable(out, type);
        out << '\t' << categoryOf(type) << '\t' << flags << '\t';
        if (detailed) {
            out << (e.info.date == kNoTime ? "" : formatLocalTime(e.info.date)) << '\t'
                << (e.info.lastModified == kNoTime ? "" : formatLocalTime(e.info.lastModified)) << '\t';
            printable(out, store.kind().filePath(e.path));
            out << '\t';
        }
        printable(out, e.info.url);
        out << '\n';
    }
}

void statsFileStore(FileStore &store, std::ostream &out)
{
    store.refresh();
    const std::int64_t now = nowSeconds();
    std::int64_t objects = 0, bytes = 0, privates = 0, stale = 0, notListed = 0;
    for (const auto &e : store.entries()) {
        if (!e.usable) {
            ++notListed;
            continue;
        }
        ++objects;
        bytes += e.info.bodySize;
        privates += e.info.isPrivate;
        stale += e.info.expires == kNoTime || e.info.expires <= now;
    }
    std::string label = std::string(store.kind().name()) + " cache:";
    label.resize(std::max<std::size_t>(label.size() + 1, 18), ' ');
    out << label << store.kind().root() << "\n"
        << "Objects:          " << objects << " (" << bytes << " bytes)\n"
        << "  private:        " << privates << "\n"
        << "  no longer fresh: " << stale << "\n"
        << "Files not listed: " << notListed
        << " (damaged, truncated, of another format, or Vary markers)\n";
}

ServerConfig fileStoreConfig(const std::string &kind, const std::vector<std::string> &options,
                             const std::filesystem::path &home)
{
    ServerConfig c;
    for (std::size_t i = 0; i < options.size(); ++i) {
        const std::string &a = options[i];
        if (i + 1 >= options.size())
            throw AdminError("'" + a + "' needs a value");
        const std::string &v = options[++i];
        if (kind == "squid" && a == "--cache-dir")
            c.squidCache = std::filesystem::absolute(v).lexically_normal();
        else if (kind == "squid" && a == "--l1")
            c.squidL1 = optionNumber(a, v);
        else if (kind == "squid" && a == "--l2")
            c.squidL2 = optionNumber(a, v);
        else if (kind == "squid" && a == "--purge-address")
            c.squidPurgeAddress = v;
        else if (kind == "apache" && a == "--cache-root")
            c.apacheCacheRoot = std::filesystem::absolute(v).lexically_normal();
        else if (kind == "apache" && a == "--levels")
            c.apacheDirLevels = optionNumber(a, v);
        else if (kind == "apache" && a == "--length")
            c.apacheDirLength = optionNumber(a, v);
        else
            throw AdminError("unknown option '" + a + "' for config store " + kind);
    }
    if (kind == "squid") {
        c.store = StoreKind::Squid;
        if (c.squidCache.empty())
            throw AdminError("config store squid needs --cache-dir, the folder of Squid's ufs, aufs or diskd cache_dir");
    } else {
        c.store = StoreKind::Apache;
        if (c.apacheCacheRoot.empty())
            throw AdminError("config store apache needs --cache-root, mod_cache_disk's CacheRoot");
    }
    openFileStore(c, home);
    return c;
}

}  // namespace ostrelo::admin::stores

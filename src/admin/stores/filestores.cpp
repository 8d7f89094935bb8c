#include "admin/stores/filestores.h"

#include "admin/object/serverconfig.h"
#include "admin/object/categories.h"
#include "admin/object/terminaltext.h"
#include "admin/stores/apache/apachekind.h"
#include "admin/stores/squid/squidkind.h"
#include "admin/base/clock.h"
#include "admin/base/timetext.h"

namespace ostrelo::admin::stores {

std::unique_ptr<ObjectStore> openSquidStore(const std::filesystem::path &home, const ServerConfig &config)
{
    return std::make_unique<FileObjectStore>(squid::openFileStore(config, home));
}

std::unique_ptr<ObjectStore> openApacheStore(const std::filesystem::path &home, const ServerConfig &config)
{
    return std::make_unique<FileObjectStore>(apache::openFileStore(config, home));
}

void FileStoreRows::writeList(FileStore &store, bool detailed, std::ostream &out)
{
    store.refresh();
    const std::int64_t now = nowSeconds();
    writeListHeading(out, detailed, "File", "URL");
    for (const auto &e : store.entries()) {
        if (!e.usable)
            continue;
        const std::string_view flags =
            listFlags(e.info.isPrivate, e.info.expires == kNoTime || e.info.expires <= now);
        out << e.id << '\t' << e.info.bodySize << '\t';
        const std::string_view type = shownContentType(e.info.contentType);
        out << terminalSafe(type) << '\t' << categoryOf(type) << '\t' << flags << '\t';
        if (detailed) {
            out << (e.info.date == kNoTime ? "" : formatLocalTime(e.info.date)) << '\t'
                << (e.info.lastModified == kNoTime ? "" : formatLocalTime(e.info.lastModified)) << '\t';
            out << terminalSafe(store.kind().filePath(e.path)) << '\t';
        }
        out << terminalSafe(e.info.url) << '\n';
    }
}

void FileStoreRows::writeStats(FileStore &store, std::ostream &out)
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

}  // namespace ostrelo::admin::stores

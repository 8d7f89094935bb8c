#include "admin/stores/common/filestoreview.h"

#include "admin/object/mask.h"
#include "admin/object/categories.h"
#include "admin/base/clock.h"
#include "admin/base/datahome.h"
#include "admin/object/iri.h"
#include "admin/stores/common/httpreply.h"

#include <re2/re2.h>

#include <memory>

namespace ostrelo::admin::stores {
namespace {

using namespace std::string_view_literals;

}  // namespace

FileStoreView::FileStoreView(FileStore &store) : m_store(store) {}

std::uint64_t FileStoreView::search(const std::string &mask, std::int32_t flags, std::vector<std::uint32_t> &rows)
{
    std::unique_ptr<RE2> re;
    bool everyKey = false;
    if (flags & ViewRegex)
        re = compileMask(mask, everyKey);
    m_lastRefresh = m_store.refresh();
    const bool withPrivate = flags & ViewPrivate;
    const bool all = flags & ViewAll;
    const std::int64_t now = nowSeconds();
    const auto &entries = m_store.entries();
    rows.reserve(entries.size());
    for (std::uint32_t i = 0; i < entries.size(); ++i) {
        const FileStore::Entry &e = entries[i];
        if (!e.usable)
            continue;
        if (!withPrivate && e.info.isPrivate)
            continue;
        if (!all && (e.info.expires == kNoTime || e.info.expires <= now))
            continue;
        if (!keyMatches(re.get(), everyKey, mask, e.info.url))
            continue;
        rows.push_back(i);
    }
    m_time.reset();
    return m_store.generation();
}

void FileStoreView::writeObject(std::u16string &out, std::size_t &length, const FileStore::Entry &e, bool detailed)
{
    const ObjectInfo &o = e.info;
    const std::string_view type = shownContentType(o.contentType);
    const std::string readable = hasReadableForm(o.url) ? uriToIri(o.url) : std::string();
    const std::string_view shown = readable.empty() ? std::string_view(o.url) : std::string_view(readable);
    const std::string_view host = urlHost(o.url);
    const std::string file = detailed ? m_store.kind().filePath(e.path) : std::string();
    std::size_t need = 160 + reply::urlEncodedMax(o.url.size()) + reply::xmlTextMax(type.size());
    if (detailed)
        need += 100 + reply::xmlTextMax(host.size()) + reply::urlEncodedMax(file.size()) + 2 * reply::kTimeLength;
    char16_t *p = reserveReply(out, length, need);
    p = reply::copy(p, u"<Object Handle=\""sv);
    p = reply::decimal(p, e.id);
    p = reply::copy(p, u"\" Path=\""sv);
    p = reply::urlEncoded(p, shown);
    p = reply::copy(p, u"\" Size=\""sv);
    p = reply::decimal(p, o.bodySize);
    p = reply::copy(p, u"\" ContType=\""sv);
    p = reply::xmlText(p, type);
    p = reply::copy(p, u"\" ContTypeTags=\""sv);
    *p++ = static_cast<char16_t>(categoryOf(type));
    if (detailed) {
        p = reply::copy(p, u"\" Host=\""sv);
        p = reply::xmlText(p, host);
        p = reply::copy(p, u"\" LocPath=\""sv);
        p = reply::urlEncoded(p, file);
        // Neither cache records who asked for an object.
        p = reply::copy(p, u"\" User=\"\" CacheTime=\""sv);
        if (o.date != kNoTime)
            p = m_time.write(p, o.date);
        p = reply::copy(p, u"\" LastModif=\""sv);
        if (o.lastModified != kNoTime)
            p = m_time.write(p, o.lastModified);
    }
    p = reply::copy(p, u"\"/>"sv);
    length = static_cast<std::size_t>(p - out.data());
}

std::u16string FileStoreView::page(const std::string &mask, std::int32_t flags, std::int64_t start, std::int64_t end)
{
    m_list.choose(mask, flags, start, m_store.generation(),
                  [&](std::vector<std::uint32_t> &rows) { return search(mask, flags, rows); });
    const bool detailed = flags & ViewDetailed;
    const auto &entries = m_store.entries();
    return m_list.page(start, end, detailed, [&](std::u16string &out, std::size_t &length, std::uint32_t row) {
        writeObject(out, length, entries[row], detailed);
    });
}

}  // namespace ostrelo::admin::stores

#include "admin/stores/nginx/nginxview.h"

#include "admin/object/mask.h"
#include "admin/object/categories.h"
#include "admin/base/clock.h"
#include "admin/base/datahome.h"
#include "admin/object/iri.h"

#include <re2/re2.h>

#include <limits>
#include <memory>

namespace ostrelo::admin::nginx {
namespace {

using namespace std::string_view_literals;

}  // namespace

NginxView::NginxView(NginxCache &cache) : m_cache(cache) {}

const NginxView::TypeText &NginxView::typeText(std::uint32_t type)
{
    if (type >= m_types.size())
        m_types.resize(type + 1);
    TypeText &t = m_types[type];
    if (!t.known) {
        const std::string &name = m_cache.typeName(type);
        const std::string_view shown = shownContentType(name);
        t.text = reply::xmlText(shown);
        t.tag = static_cast<char16_t>(categoryOf(shown));
        t.known = true;
    }
    return t;
}

std::uint64_t NginxView::search(const std::string &mask, std::int32_t flags, std::vector<std::uint32_t> &rows)
{
    std::unique_ptr<RE2> re;
    bool everyKey = false;
    if (flags & ViewRegex)
        re = compileMask(mask, everyKey);
    m_lastRefresh = m_cache.refresh();
    ++m_walks;
    const bool withPrivate = flags & ViewPrivate;
    const bool all = flags & ViewAll;
    const std::int64_t now = nowSeconds();
    const auto &entries = m_cache.entries();
    rows.reserve(entries.size());
    for (std::uint32_t i = 0; i < entries.size(); ++i) {
        const NginxCache::Entry &e = entries[i];
        if (e.dead || !e.usable)
            continue;
        if (!withPrivate && e.isPrivate)
            continue;
        if (!all && e.validSec <= now)
            continue;
        if (!stores::keyMatches(re.get(), everyKey, mask, e.key))
            continue;
        rows.push_back(i);
    }
    m_types.clear();  // the cache may have learnt new types; their indexes stay, texts are cheap
    m_time.reset();
    return m_cache.layoutGeneration();
}

void NginxView::writeObject(std::u16string &out, std::size_t &length, const NginxCache::Entry &e, bool detailed)
{
    const TypeText &type = typeText(e.type);
    const std::string readable = hasReadableForm(e.key) ? uriToIri(e.key) : std::string();
    const std::string_view shown = readable.empty() ? std::string_view(e.key) : std::string_view(readable);
    const KeyParts parts = splitKey(e.key);
    const std::string file = detailed ? m_cache.filePath(e) : std::string();
    std::size_t need = 160 + reply::urlEncodedMax(e.key.size()) + 1 + type.text.size();
    if (detailed)
        need += 100 + reply::xmlTextMax(parts.host.size()) + reply::urlEncodedMax(file.size()) + 1 +
                2 * reply::kTimeLength;
    char16_t *p = stores::reserveReply(out, length, need);
    p = reply::copy(p, u"<Object Handle=\""sv);
    p = reply::decimal(p, e.id);
    p = reply::copy(p, u"\" Path=\""sv);
    p = reply::urlEncoded(p, shown);
    p = reply::copy(p, u"\" Size=\""sv);
    p = reply::decimal(p, e.bodySize());
    p = reply::copy(p, u"\" ContType=\""sv);
    p = reply::copy(p, type.text);
    p = reply::copy(p, u"\" ContTypeTags=\""sv);
    *p++ = type.tag;
    if (detailed) {
        p = reply::copy(p, u"\" Host=\""sv);
        p = reply::xmlText(p, parts.host);
        p = reply::copy(p, u"\" LocPath=\""sv);
        p = reply::urlEncoded(p, file);
        // nginx does not record who asked for an entry.
        p = reply::copy(p, u"\" User=\"\" CacheTime=\""sv);
        p = m_time.write(p, e.date);
        p = reply::copy(p, u"\" LastModif=\""sv);
        if (e.lastModified != NginxCache::kNoTime)
            p = m_time.write(p, e.lastModified);
    }
    p = reply::copy(p, u"\"/>"sv);
    length = static_cast<std::size_t>(p - out.data());
}

std::u16string NginxView::page(const std::string &mask, std::int32_t flags, std::int64_t start, std::int64_t end)
{
    m_list.choose(mask, flags, start, m_cache.layoutGeneration(),
                  [&](std::vector<std::uint32_t> &rows) { return search(mask, flags, rows); });
    const bool detailed = flags & ViewDetailed;
    const auto &entries = m_cache.entries();
    return m_list.page(start, end, detailed, [&](std::u16string &out, std::size_t &length, std::uint32_t row) {
        writeObject(out, length, entries[row], detailed);
    });
}

}  // namespace ostrelo::admin::nginx

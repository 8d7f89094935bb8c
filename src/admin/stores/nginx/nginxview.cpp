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

constexpr std::int32_t kQueryBits = ViewRegex | ViewPrivate | ViewAll;

char16_t *reserve(std::u16string &out, std::size_t length, std::size_t more)
{
    if (length + more > out.size())
        out.resize(std::max(out.size() * 2, length + more + 4096));
    return out.data() + length;
}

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

void NginxView::search(const std::string &mask, std::int32_t flags)
{
    m_valid = false;
    m_rows.clear();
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
    m_rows.reserve(entries.size());
    for (std::uint32_t i = 0; i < entries.size(); ++i) {
        const NginxCache::Entry &e = entries[i];
        if (e.dead || !e.usable)
            continue;
        if (!withPrivate && e.isPrivate)
            continue;
        if (!all && e.validSec <= now)
            continue;
        // A mask matches the key as stored or its readable form.
        if (re && !everyKey && !RE2::PartialMatch(re2::StringPiece(e.key.data(), e.key.size()), *re) &&
            !(hasReadableForm(e.key) && RE2::PartialMatch(uriToIri(e.key), *re)))
            continue;
        if (!re && e.key != mask && !(hasReadableForm(e.key) && uriToIri(e.key) == mask))
            continue;
        m_rows.push_back(i);
    }
    m_mask = mask;
    m_flags = flags & kQueryBits;
    m_generation = m_cache.layoutGeneration();
    m_types.clear();  // the cache may have learnt new types; their indexes stay, texts are cheap
    m_time.reset();
    m_valid = true;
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
    char16_t *p = reserve(out, length, need);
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
    if (start < 0)
        throw AdminError("Invalid start index " + std::to_string(start) + ": indexes count from 0");
    const std::int64_t now = nowSeconds();
    const bool sameList = m_valid && m_mask == mask && m_flags == (flags & kQueryBits) &&
                          m_generation == m_cache.layoutGeneration() && now - m_lastUse < kIdleLifetime;
    if (!sameList || (start == 0 && !m_justMade)) {
        search(mask, flags);
        m_justMade = true;
    } else {
        m_justMade = false;
    }
    m_lastUse = now;

    const bool detailed = flags & ViewDetailed;
    const auto total = static_cast<std::int64_t>(m_rows.size());
    const std::int64_t last = std::min(end, total - 1);
    const std::int64_t count = start <= last ? last - start + 1 : 0;

    std::u16string out;
    std::size_t length = 0;
    out.resize(static_cast<std::size_t>(count) * (detailed ? 400 : 240) + 128);
    char16_t *p = out.data();
    p = reply::copy(p, u"<HTTPCache TotalItems=\""sv);
    p = reply::decimal(p, total);
    p = reply::copy(p, u"\">"sv);
    length = static_cast<std::size_t>(p - out.data());
    const auto &entries = m_cache.entries();
    for (std::int64_t i = start; i <= last; ++i)
        writeObject(out, length, entries[m_rows[static_cast<std::size_t>(i)]], detailed);
    p = reserve(out, length, 16);
    p = reply::copy(p, u"</HTTPCache>"sv);
    out.resize(static_cast<std::size_t>(p - out.data()));
    return out;
}

}  // namespace ostrelo::admin::nginx

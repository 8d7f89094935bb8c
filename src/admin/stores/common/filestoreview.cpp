#include "admin/stores/common/filestoreview.h"

#include "admin/stores/sqlite/cacheview.h"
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

constexpr std::int32_t kQueryBits = ViewRegex | ViewPrivate | ViewAll;

char16_t *reserve(std::u16string &out, std::size_t length, std::size_t more)
{
    if (length + more > out.size())
        out.resize(std::max(out.size() * 2, length + more + 4096));
    return out.data() + length;
}

}  // namespace

FileStoreView::FileStoreView(FileStore &store) : m_store(store) {}

void FileStoreView::search(const std::string &mask, std::int32_t flags)
{
    m_valid = false;
    m_rows.clear();
    std::unique_ptr<RE2> re;
    bool everyKey = false;
    if (flags & ViewRegex)
        re = compileMask(mask, everyKey);
    m_lastRefresh = m_store.refresh();
    const bool withPrivate = flags & ViewPrivate;
    const bool all = flags & ViewAll;
    const std::int64_t now = nowSeconds();
    const auto &entries = m_store.entries();
    m_rows.reserve(entries.size());
    for (std::uint32_t i = 0; i < entries.size(); ++i) {
        const FileStore::Entry &e = entries[i];
        if (!e.usable)
            continue;
        if (!withPrivate && e.info.isPrivate)
            continue;
        if (!all && (e.info.expires == kNoTime || e.info.expires <= now))
            continue;
        const std::string &url = e.info.url;
        // A mask matches the URL as stored or its readable form.
        if (re && !everyKey && !RE2::PartialMatch(re2::StringPiece(url.data(), url.size()), *re) &&
            !(hasReadableForm(url) && RE2::PartialMatch(uriToIri(url), *re)))
            continue;
        if (!re && url != mask && !(hasReadableForm(url) && uriToIri(url) == mask))
            continue;
        m_rows.push_back(i);
    }
    m_mask = mask;
    m_flags = flags & kQueryBits;
    m_generation = m_store.generation();
    m_time.reset();
    m_valid = true;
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
    char16_t *p = reserve(out, length, need);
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
    if (start < 0)
        throw AdminError("Invalid start index " + std::to_string(start) + ": indexes count from 0");
    const std::int64_t now = nowSeconds();
    const bool sameList = m_valid && m_mask == mask && m_flags == (flags & kQueryBits) &&
                          m_generation == m_store.generation() && now - m_lastUse < kIdleLifetime;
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
    out.resize(static_cast<std::size_t>(count) * (detailed ? 400 : 240) + 128);
    char16_t *p = out.data();
    p = reply::copy(p, u"<HTTPCache TotalItems=\""sv);
    p = reply::decimal(p, total);
    p = reply::copy(p, u"\">"sv);
    std::size_t length = static_cast<std::size_t>(p - out.data());
    const auto &entries = m_store.entries();
    for (std::int64_t i = start; i <= last; ++i)
        writeObject(out, length, entries[m_rows[static_cast<std::size_t>(i)]], detailed);
    p = reserve(out, length, 16);
    p = reply::copy(p, u"</HTTPCache>"sv);
    out.resize(static_cast<std::size_t>(p - out.data()));
    return out;
}

}  // namespace ostrelo::admin::stores

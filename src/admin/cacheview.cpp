#include "admin/cacheview.h"

#include "admin/categories.h"
#include "admin/clock.h"

#include <re2/re2.h>

namespace ostrelo::admin {
namespace {

constexpr std::int32_t kQueryBits = ViewRegex | ViewPrivate | ViewAll;

// The host and the local part (path and query) of a URL; without "scheme://" there is no host.
std::pair<std::string_view, std::string_view> splitUrl(std::string_view url)
{
    const size_t scheme = url.find("://");
    if (scheme == std::string_view::npos)
        return {{}, url};
    const size_t hostStart = scheme + 3;
    size_t hostEnd = url.find_first_of("/?#", hostStart);
    if (hostEnd == std::string_view::npos)
        hostEnd = url.size();
    std::string_view authority = url.substr(hostStart, hostEnd - hostStart);
    // Credentials in a URL are not a host; they are not repeated in the host column.
    if (const size_t at = authority.rfind('@'); at != std::string_view::npos)
        authority.remove_prefix(at + 1);
    return {authority, url.substr(hostEnd)};
}

}  // namespace

CacheView::CacheView(CacheStore &store)
    : m_store(store),
      m_range(store.db(), "SELECT id, url, size, type_id, user_id, cache_time, last_modified FROM objects "
                          "WHERE id BETWEEN ?1 AND ?2 ORDER BY id")
{
}

CacheView::~CacheView() = default;

void CacheView::invalidate()
{
    m_valid = false;
    m_ids.clear();
    m_ids.shrink_to_fit();
    m_namesLoaded = false;
}

void CacheView::search(const std::string &mask, std::int32_t flags)
{
    std::unique_ptr<RE2> re;
    if (flags & ViewRegex) {
        RE2::Options options;
        options.set_log_errors(false);
        re = std::make_unique<RE2>(mask, options);
        if (!re->ok())
            throw AdminError("Invalid regular expression '" + mask + "': " + re->error());
    }
    const bool withPrivate = flags & ViewPrivate;
    const bool all = flags & ViewAll;
    const std::int64_t now = nowSeconds();

    std::vector<std::int32_t> ids;
    auto keep = [&](const Statement &row, int privateColumn, int expiresColumn) {
        if (!withPrivate && row.int64At(privateColumn) != 0)
            return false;
        if (!all && !row.isNull(expiresColumn) && row.int64At(expiresColumn) <= now)
            return false;
        return true;
    };
    if (re) {
        Statement scan(m_store.db(), "SELECT id, url, private, expires FROM objects ORDER BY id");
        while (scan.step()) {
            const std::string_view url = scan.textAt(1);
            if (keep(scan, 2, 3) && RE2::PartialMatch(re2::StringPiece(url.data(), url.size()), *re))
                ids.push_back(static_cast<std::int32_t>(scan.int64At(0)));
        }
    } else {
        Statement exact(m_store.db(),
                        "SELECT id, private, expires, url FROM objects WHERE url_hash = ?1 ORDER BY id");
        exact.bind(1, urlHash(mask));
        while (exact.step()) {
            if (exact.textAt(3) == mask && keep(exact, 1, 2))
                ids.push_back(static_cast<std::int32_t>(exact.int64At(0)));
        }
    }
    ids.shrink_to_fit();
    m_ids = std::move(ids);
    m_mask = mask;
    m_flags = flags & kQueryBits;
    m_searchedAt = now;
    m_valid = true;
    ++m_searches;
    m_time.reset();
}

void CacheView::loadNames()
{
    m_types.clear();
    m_users.clear();
    Statement types(m_store.db(), "SELECT id, name FROM content_types");
    while (types.step()) {
        const auto id = static_cast<size_t>(types.int64At(0));
        if (id >= m_types.size())
            m_types.resize(id + 1);
        const std::string_view name = types.textAt(1);
        m_types[id] = {reply::xmlText(name), static_cast<char16_t>(categoryOf(name)), true};
    }
    Statement users(m_store.db(), "SELECT id, name FROM users");
    while (users.step()) {
        const auto id = static_cast<size_t>(users.int64At(0));
        if (id >= m_users.size())
            m_users.resize(id + 1);
        m_users[id] = reply::xmlText(users.textAt(1));
    }
    m_namesLoaded = true;
}

const CacheView::TypeInfo &CacheView::typeInfo(std::int64_t id)
{
    static const TypeInfo unknown{u"application/octet-stream", u'B', true};
    if (id <= 0)
        return unknown;
    if (static_cast<size_t>(id) >= m_types.size() || !m_types[static_cast<size_t>(id)].known)
        loadNames();
    if (static_cast<size_t>(id) >= m_types.size() || !m_types[static_cast<size_t>(id)].known)
        return unknown;
    return m_types[static_cast<size_t>(id)];
}

std::u16string_view CacheView::userText(std::int64_t id)
{
    if (id <= 0)
        return {};
    if (static_cast<size_t>(id) >= m_users.size())
        loadNames();
    if (static_cast<size_t>(id) >= m_users.size())
        return {};
    return m_users[static_cast<size_t>(id)];
}

std::u16string CacheView::page(const std::string &mask, std::int32_t flags, std::int64_t start, std::int64_t end)
{
    if (start < 0)
        throw AdminError("Invalid start index " + std::to_string(start) + ": indexes count from 0");

    const auto mark = m_store.changeMark();
    if (mark != m_mark) {
        invalidate();
        m_mark = mark;
    }
    const bool stale = !(flags & ViewAll) && nowSeconds() - m_searchedAt >= kFreshListLifetime;
    if (!m_valid || stale || m_mask != mask || m_flags != (flags & kQueryBits))
        search(mask, flags);
    if (!m_namesLoaded)
        loadNames();

    const bool detailed = flags & ViewDetailed;
    const auto total = static_cast<std::int64_t>(m_ids.size());
    ReplyBuffer out;
    {
        char16_t *p = out.reserve(64);
        p = reply::ascii(p, "<HTTPCache TotalItems=\"");
        p = reply::decimal(p, total);
        p = reply::ascii(p, "\">");
        out.commit(p);
    }
    if (start < total && end >= start) {
        const std::int64_t last = std::min(end, total - 1);
        m_range.reset();
        m_range.bind(1, m_ids[static_cast<size_t>(start)]).bind(2, m_ids[static_cast<size_t>(last)]);
        // The range holds the wanted objects in handle order, possibly among others that did
        // not match; walk both in step.
        std::int64_t next = start;
        while (next <= last && m_range.step()) {
            const std::int64_t id = m_range.int64At(0);
            while (next <= last && m_ids[static_cast<size_t>(next)] < id)
                ++next;  // gone since the search
            if (next > last)
                break;
            if (m_ids[static_cast<size_t>(next)] != id)
                continue;
            ++next;

            const std::string_view url = m_range.textAt(1);
            const TypeInfo &type = typeInfo(m_range.int64At(3));
            const auto [host, local] = splitUrl(url);
            const std::u16string_view user = detailed ? userText(m_range.int64At(4)) : std::u16string_view();
            const size_t need = 200 + reply::urlEncodedMax(url.size()) + type.text.size() +
                                (detailed ? reply::xmlTextMax(host.size()) + reply::urlEncodedMax(local.size()) +
                                                user.size() + 2 * reply::kTimeLength
                                          : 0);
            char16_t *p = out.reserve(need);
            p = reply::ascii(p, "<Object Handle=\"");
            p = reply::decimal(p, id);
            p = reply::ascii(p, "\" Path=\"");
            p = reply::urlEncoded(p, url);
            p = reply::ascii(p, "\" Size=\"");
            p = reply::decimal(p, m_range.int64At(2));
            p = reply::ascii(p, "\" ContType=\"");
            p = reply::copy(p, type.text);
            p = reply::ascii(p, "\" ContTypeTags=\"");
            *p++ = type.tag;
            if (detailed) {
                p = reply::ascii(p, "\" Host=\"");
                p = reply::xmlText(p, host);
                p = reply::ascii(p, "\" LocPath=\"");
                p = reply::urlEncoded(p, local);
                p = reply::ascii(p, "\" User=\"");
                p = reply::copy(p, user);
                p = reply::ascii(p, "\" CacheTime=\"");
                p = m_time.write(p, m_range.int64At(5));
                p = reply::ascii(p, "\" LastModif=\"");
                if (!m_range.isNull(6))
                    p = m_time.write(p, m_range.int64At(6));
            }
            p = reply::ascii(p, "\"/>");
            out.commit(p);
        }
        m_range.reset();
    }
    char16_t *p = out.reserve(16);
    p = reply::ascii(p, "</HTTPCache>");
    out.commit(p);
    return out.take();
}

}  // namespace ostrelo::admin

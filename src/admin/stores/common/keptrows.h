#pragma once

#include "admin/object/mask.h"
#include "admin/object/replytext.h"

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace re2 {
class RE2;
}

namespace ostrelo::admin::stores {

// Grows out so that `more` characters fit after its first `length`; returns where they go.
inline char16_t *reserveReply(std::u16string &out, std::size_t length, std::size_t more)
{
    if (length + more > out.size())
        out.resize(std::max(out.size() * 2, length + more + 4096));
    return out.data() + length;
}

// Whether a query picks an object by its key (its URL): with a compiled mask (re; every key
// when everyKey), the mask matches the key as stored or its readable form; without one, the
// mask is the whole key in one of those forms.
bool keyMatches(const re2::RE2 *re, bool everyKey, const std::string &mask, const std::string &key);

// The listing of a cache that keeps the rows of its walk between pages. A viewer asks for a
// listing page by page; the walk happens once per listing and later pages of the same query come
// from the rows it kept. A call that starts at index 0 begins a new listing, except right after
// the call that made the list (the viewer asks for 0-1, then 0-999); so does a call of another
// query, a call after the cache changed (its generation), and a call after the list has gone
// unused for kIdleLifetime seconds.
class KeptRows final {
public:
    static constexpr std::int64_t kIdleLifetime = 30;

    // Makes sure the rows are those of this page's query: walk(rows) fills the empty rows and
    // returns the cache's generation after the walk. When walk throws, no list is kept.
    template <typename Walk>
    void choose(const std::string &mask, std::int32_t flags, std::int64_t start, std::uint64_t generation, Walk &&walk)
    {
        const std::int64_t now = checkStart(start);
        if (!reusable(mask, flags, generation, now) || (start == 0 && !m_justMade)) {
            m_valid = false;
            m_rows.clear();
            m_generation = walk(m_rows);
            m_mask = mask;
            m_flags = flags & kQueryBits;
            m_valid = true;
            m_justMade = true;
        } else {
            m_justMade = false;
        }
        m_lastUse = now;
    }

    void invalidate() { m_valid = false; }

    // The document of the range start..end of the kept rows: "HTTPCache" with "TotalItems" and
    // what writeObject(out, length, row) writes for each row of the range, in order.
    template <typename WriteObject>
    std::u16string page(std::int64_t start, std::int64_t end, bool detailed, WriteObject &&writeObject) const
    {
        using namespace std::string_view_literals;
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
        for (std::int64_t i = start; i <= last; ++i)
            writeObject(out, length, m_rows[static_cast<std::size_t>(i)]);
        p = reserveReply(out, length, 16);
        p = reply::copy(p, u"</HTTPCache>"sv);
        out.resize(static_cast<std::size_t>(p - out.data()));
        return out;
    }

private:
    static constexpr std::int32_t kQueryBits = ViewRegex | ViewPrivate | ViewAll;

    // Refuses a negative start; the time of this call.
    static std::int64_t checkStart(std::int64_t start);
    bool reusable(const std::string &mask, std::int32_t flags, std::uint64_t generation, std::int64_t now) const
    {
        return m_valid && m_mask == mask && m_flags == (flags & kQueryBits) && m_generation == generation &&
               now - m_lastUse < kIdleLifetime;
    }

    bool m_valid = false;
    bool m_justMade = false;
    std::string m_mask;
    std::int32_t m_flags = 0;
    std::int64_t m_lastUse = 0;
    std::uint64_t m_generation = 0;
    std::vector<std::uint32_t> m_rows;
};

}  // namespace ostrelo::admin::stores

/*
 * Serves a page of a listing from the match set kept since an earlier page, or from a new search
 * when that set no longer fits. page() hands a Run on its own stack to the source's runPage; run()
 * leaves the document in text, which page() moves out. The kept set and its query belong to the
 * Paging, so they outlive each Run.
 */
#include "admin/object/paging.h"

#include "admin/base/datahome.h"
#include "admin/object/mask.h"

#include <algorithm>
#include <limits>

namespace ostrelo::admin {

bool Query::sameObjects(const Query &other) const
{
    // ViewDetailed is left out: it changes what is written of an object, not which objects match,
    // so switching it does not by itself force a search.
    constexpr std::int32_t kChoosing = ViewRegex | ViewPrivate | ViewAll;
    return mask == other.mask && (flags & kChoosing) == (other.flags & kChoosing);
}

class Paging::Run final : public PageRun {
public:
    Run(Paging &paging, MatchSource &source, const Query &query, std::int64_t start, std::int64_t end)
        : m_paging(paging), m_source(source), m_query(query), m_start(start), m_end(end)
    {
    }

    void run() override
    {
        Paging &p = m_paging;
        if (!p.m_matches || !p.m_query.sameObjects(m_query) || !p.m_matches->reuse(m_query, m_start)) {
            p.m_matches.reset();  // a search that fails keeps nothing
            p.m_matches = m_source.search(m_query);
            p.m_query = m_query;
            p.m_reply.newListing();
        }
        MatchSet &matches = *p.m_matches;
        const bool detailed = m_query.flags & ViewDetailed;
        const std::int64_t total = matches.totalItems();
        // end - start + 1 would overflow for an end at the top of the range.
        const std::int64_t wanted =
            m_end >= m_start ? std::min<std::int64_t>(m_end - m_start, std::numeric_limits<std::int32_t>::max() - 1) + 1
                             : 0;
        // With start 100, end 199 and a total of 130, wanted is 100 and expected 30; a start past
        // the end gives 0.
        const std::int64_t expected = std::clamp<std::int64_t>(total - m_start, 0, wanted);
        // While the count is not known, the set is asked for the whole page instead of what total
        // suggests.
        const std::int64_t toWrite = matches.countKnown() ? expected : wanted;
        p.m_reply.begin(total, expected, detailed);
        const std::int64_t count = toWrite > 0 ? matches.records(m_start, toWrite, detailed, p.m_reply) : 0;
        text = p.m_reply.finish(count);
        // A caller that got fewer objects than it asked for has come to the end of the list.
        if (m_end >= m_start && count < wanted && !matches.keepAtEnd())
            p.m_matches.reset();
    }

    void forget() override { m_paging.forget(); }

    std::u16string text;

private:
    Paging &m_paging;
    MatchSource &m_source;
    const Query &m_query;
    const std::int64_t m_start, m_end;
};

std::u16string Paging::page(MatchSource &source, const Query &query, std::int64_t start, std::int64_t end)
{
    // With start at least 0, end - start in run() cannot overflow.
    if (start < 0)
        throw AdminError("Invalid start index " + std::to_string(start) + ": indexes count from 0");
    Run run(*this, source, query, start, end);
    source.runPage(run);
    return std::move(run.text);
}

}  // namespace ostrelo::admin

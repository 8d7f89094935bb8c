/*
 * Decides which keys a query picks and pages through the rows a search kept. A subclass fills the
 * rows once; reuse then tells whether they still answer a request, and records turns one page of
 * them into records.
 */
#include "admin/stores/common/keptrows.h"

#include "admin/base/clock.h"
#include "admin/object/iri.h"
#include "admin/object/mask.h"

#include <re2/re2.h>

#include <algorithm>

namespace ostrelo::admin::stores {

// The matcher only refers to the query's mask, so the query must outlive it.
KeyMatcher::KeyMatcher(const Query &query) : m_mask(query.mask)
{
    if (query.flags & ViewRegex)
        m_re = compileMask(query.mask, m_everyKey);
}

// Defined here, where RE2 is a complete type; the header only declares it.
KeyMatcher::~KeyMatcher() = default;

bool KeyMatcher::operator()(const std::string &key) const
{
    if (m_re)
        return m_everyKey || RE2::PartialMatch(re2::StringPiece(key.data(), key.size()), *m_re) ||
               (hasReadableForm(key) && RE2::PartialMatch(uriToIri(key), *m_re));
    return key == m_mask || (hasReadableForm(key) && uriToIri(key) == m_mask);
}

bool KeptRows::reuse(const Query &, std::int64_t start)
{
    const std::int64_t now = nowSeconds();
    if (generation() != m_generation || now - m_lastUse >= kIdleLifetime || (start == 0 && !m_justMade))
        return false;
    m_justMade = false;
    m_lastUse = now;
    return true;
}

std::int64_t KeptRows::records(std::int64_t start, std::int64_t count, bool detailed, RecordSink &sink)
{
    const auto total = static_cast<std::int64_t>(m_rows.size());
    // With 25 rows, start 20 and count 10, the page ends at 25; a start past the rows makes end -
    // start negative, returned as 0.
    const std::int64_t end = std::min(total, start + count);
    ObjectRecord record;
    for (std::int64_t i = start; i < end; ++i) {
        record = ObjectRecord();
        describe(m_rows[static_cast<std::size_t>(i)], detailed, record);
        sink.add(record);
    }
    return std::max<std::int64_t>(end - start, 0);
}

}  // namespace ostrelo::admin::stores

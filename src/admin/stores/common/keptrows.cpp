#include "admin/stores/common/keptrows.h"

#include "admin/base/clock.h"
#include "admin/object/iri.h"

#include <re2/re2.h>

#include <algorithm>

namespace ostrelo::admin::stores {

bool keyMatches(const re2::RE2 *re, bool everyKey, const std::string &mask, const std::string &key)
{
    if (re)
        return everyKey || RE2::PartialMatch(re2::StringPiece(key.data(), key.size()), *re) ||
               (hasReadableForm(key) && RE2::PartialMatch(uriToIri(key), *re));
    return key == mask || (hasReadableForm(key) && uriToIri(key) == mask);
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

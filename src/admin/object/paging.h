#pragma once

#include "admin/object/listingreply.h"
#include "admin/object/matchset.h"

#include <cstdint>
#include <memory>
#include <string>

namespace ostrelo::admin {

// The pages of a listing, for every kind of store. A viewer lists a query page by page, each
// page a new call with the same mask and flags: the match set of the last query is kept, and
// a page comes from it while the set says it may (MatchSet::reuse), so a listing of N objects
// searches the store once instead of once per page. The page's document is written by the one
// reply writer (ListingReply).
class Paging final {
public:
    // The cache view document of objects start to end of query (both included, counted from 0;
    // an empty list past the end, none when end < start).
    std::u16string page(MatchSource &source, const Query &query, std::int64_t start, std::int64_t end);

    // Forgets the kept match set.
    void forget() { m_matches.reset(); }

private:
    class Run;

    Query m_query;
    std::unique_ptr<MatchSet> m_matches;
    ListingReply m_reply;
};

}  // namespace ostrelo::admin

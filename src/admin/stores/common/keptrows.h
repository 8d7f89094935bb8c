#pragma once

#include "admin/object/matchset.h"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace re2 {
class RE2;
}

namespace ostrelo::admin::stores {

// Whether a query picks an object by its key (its URL): a pattern (ViewRegex) matches the key as
// stored or its readable form; any other mask is the whole key in one of those forms. The
// pattern is compiled once, when the matcher is made (an AdminError for a bad one).
class KeyMatcher final {
public:
    explicit KeyMatcher(const Query &query);
    ~KeyMatcher();
    KeyMatcher(const KeyMatcher &) = delete;
    KeyMatcher &operator=(const KeyMatcher &) = delete;

    bool operator()(const std::string &key) const;

private:
    std::unique_ptr<re2::RE2> m_re;
    bool m_everyKey = false;
    const std::string &m_mask;
};

// The match set of a cache whose search walks its entries once and keeps the rows that match
// (indexes into the cache's entries). A viewer asks for a listing page by page; later pages of
// the same query come from the rows kept. A call that starts at index 0 begins a new listing,
// except right after the call that made the set (the viewer asks for 0-1, then 0-999); so does
// a call after the cache changed (its generation), and a call after the set has gone unused
// for kIdleLifetime seconds.
class KeptRows : public MatchSet {
public:
    static constexpr std::int64_t kIdleLifetime = 30;

    bool reuse(const Query &query, std::int64_t start) override;
    std::int64_t totalItems() const override { return static_cast<std::int64_t>(m_rows.size()); }
    std::int64_t records(std::int64_t start, std::int64_t count, bool detailed, RecordSink &sink) override;

protected:
    // madeAt: the time the search began.
    explicit KeptRows(std::int64_t madeAt) : m_lastUse(madeAt) {}

    // The cache's generation now; rows are kept for the one the search saw (m_generation).
    virtual std::uint64_t generation() const = 0;
    // The record of row for the reply.
    virtual void describe(std::uint32_t row, bool detailed, ObjectRecord &out) = 0;

    // Keeps the rows of the entries that pass (their marks, their state) and whose key the
    // query picks.
    template <typename Entries, typename Passes, typename Key>
    void keepMatching(const KeyMatcher &picks, const Entries &entries, Passes &&passes, Key &&key)
    {
        m_rows.reserve(entries.size());
        for (std::uint32_t i = 0; i < entries.size(); ++i)
            if (passes(entries[i]) && picks(key(entries[i])))
                m_rows.push_back(i);
    }

    std::vector<std::uint32_t> m_rows;
    std::uint64_t m_generation = 0;

private:
    bool m_justMade = true;
    std::int64_t m_lastUse = 0;
};

}  // namespace ostrelo::admin::stores

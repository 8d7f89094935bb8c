#pragma once

#include "admin/object/matchset.h"
#include "admin/object/paging.h"
#include "admin/stores/sqlite/store.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

namespace ostrelo::admin {

// The searches of the server's own store, and the match sets that its listings page through.
//
// The objects of a query are kept in order, with what their records need, so a listing of N
// objects reads the index once instead of once per page. A query of every object (a pattern
// that every URL matches) keeps none: the index's listing blocks are in handle order already,
// so each page goes on reading them where the last page ended.
//
// A listing goes on while other programs delete and add: the match set of a query is kept until
// a query with other arguments, or a start of 0 after the store changed. A page leaves out the
// objects removed since the search (the store's log of removals says which) and is filled from
// the objects after them; the next page, asked for from the index of the last object of the
// page before (as the viewer asks), goes on after that object. So an object that exists
// throughout a listing is listed once, pages are full until the end, and the index is searched
// once. TotalItems counts the matches of the search less those removed since.
//
// The kept list goes when a caller has paged to the end (it got fewer objects than it asked
// for), and, for a query of fresh objects only, after a while.
//
// A page that reads the index reads it in one state (a read transaction); a page that comes
// from a kept list of an unchanged store reads nothing but the index's change counter.
class CacheView final : public MatchSource {
public:
    explicit CacheView(CacheStore &store);
    ~CacheView();

    std::unique_ptr<MatchSet> search(const Query &query) override;
    // A damaged listing block is made anew from the objects and the page asked for again; a
    // few at a time. Damaged objects fail the rebuild with a message naming them.
    void runPage(PageRun &page) override;

    // A listing of this store alone, paged as the administration object pages it.
    std::u16string page(const std::string &mask, std::int32_t flags, std::int64_t start, std::int64_t end)
    {
        return m_paging.page(*this, Query{mask, flags}, start, end);
    }

    // How often the index has been searched; a listing that pages through one query adds one.
    std::size_t searches() const { return m_searches; }
    // How many objects the kept list of the last query holds.
    std::size_t keptObjects() const;

    // How long a list of fresh objects stays valid, in seconds.
    static constexpr std::int64_t kFreshListLifetime = 30;

private:
    class Matches;

    // The page's state of the index, taken once a page first needs it.
    void openSnapshot();
    // Whether the index changed since its mark was last read (then the page reads in a
    // snapshot from here on).
    bool changed();
    void loadNames();
    const TypeText &typeText(std::int32_t id) const;
    std::u16string_view userText(std::int32_t id) const;
    // The names of the objects added since the search may be new.
    void learnNamesOf(std::int32_t typeId, std::int32_t userId);

    CacheStore &m_store;
    std::optional<ReadTransaction> m_snapshot;
    std::pair<std::int64_t, std::int64_t> m_mark{-1, -1};
    Statement m_blocksFrom;
    TypeTexts m_types;
    std::vector<std::u16string> m_users;
    bool m_mayHaveNewNames = false;
    const Matches *m_current = nullptr;
    std::size_t m_searches = 0;
    Paging m_paging;
};

}  // namespace ostrelo::admin

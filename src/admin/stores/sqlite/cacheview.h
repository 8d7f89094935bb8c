#pragma once

#include "admin/object/mask.h"
#include "admin/object/replytext.h"
#include "admin/stores/sqlite/store.h"

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

namespace ostrelo::admin {

// The cache view document: a document element "HTTPCache" with the number of matching objects
// in "TotalItems", and one "Object" element per object of the requested range, in handle order.
// An object carries Handle, Path (its URL, percent-encoded so that undoing percent escapes and
// "+" gives back its exact bytes), Size, ContType and ContTypeTags (its category letter); with
// ViewDetailed also Host (host and port of the URL), LocPath (path and query, encoded as Path),
// User (the proxy user's name, empty when none), CacheTime and LastModif (local times
// "YYYY-MM-DD hh:mm:ss"; LastModif is empty when the origin sent none).
//
// A viewer lists a query page by page, each page a new call with the same mask and flags. The
// objects of the last query are kept in order, with what their elements need, so a listing of
// N objects reads the index once instead of once per page. A query of every object (a pattern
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
class CacheView final {
public:
    explicit CacheView(CacheStore &store);
    ~CacheView();

    // Objects start to end, both included, counted from 0; an empty list past the end.
    std::u16string page(const std::string &mask, std::int32_t flags, std::int64_t start, std::int64_t end);
    void invalidate();

    // How often the index has been searched; a listing that pages through one query adds one.
    std::size_t searches() const { return m_searches; }
    // How many objects the kept list of the last query holds.
    std::size_t keptObjects() const { return m_rows.size(); }

    // How long a list of fresh objects stays valid, in seconds.
    static constexpr std::int64_t kFreshListLifetime = 30;

private:
    struct TypeInfo {
        std::u16string text;  // escaped
        char16_t tag = u'B';
        bool known = false;
    };
    std::u16string pageOnce(const std::string &mask, std::int32_t flags, std::int64_t start, std::int64_t end);
    void search(const std::string &mask, std::int32_t flags);
    void loadNames();
    const TypeInfo &typeInfo(std::int64_t id);
    std::u16string_view userText(std::int64_t id);

    // The matching objects are kept as listing entries (handle, packed fields, URL), copied into
    // blocks that never move, so a growing list never copies them again.
    void keep(std::int32_t handle, const ListingFields::Packed &packed, std::string_view url);
    void keepEntry(const listing::Entry &entry);
    void writeObject(const listing::Entry &entry, bool detailed);
    // Whether the query's marks (private, stale) let the object in.
    bool passes(const ListingFields &fields) const;
    // Calls visit(entry) for the objects that pass, from the first with a handle of at least
    // fromHandle on, in handle order, until visit gives false.
    template <typename Visit>
    void forEachEntry(std::int32_t fromHandle, Visit &&visit);
    // Write up to count objects from the index start on; give how many they wrote.
    std::int64_t writeStreamed(std::int64_t start, std::int64_t count, bool detailed);
    std::int64_t writeKept(std::int64_t start, std::int64_t count, bool detailed);
    // Takes in the removals since the search; false when the log no longer reaches back that far.
    bool catchUpRemovals();
    bool isRemoved(const unsigned char *row) const;

    CacheStore &m_store;
    LocalTimeFormat m_time;
    ReplyBuffer m_reply;
    size_t m_charsPerObject = 0;

    bool m_valid = false;
    std::string m_mask;
    std::int32_t m_flags = 0;
    std::int64_t m_searchedAt = 0;
    std::pair<std::int64_t, std::int64_t> m_mark{-1, -1};
    std::vector<const unsigned char *> m_rows;
    // A query of every object keeps no list, only its count and where the last page ended: its
    // place in the listing, its handle and the bytes of its block.
    bool m_streamed = false;
    std::int64_t m_total = 0;
    std::int64_t m_cursorIndex = -1;
    std::int32_t m_cursorHandle = 0;
    std::int64_t m_lastBlock = -1;
    std::string m_lastBlockBytes;
    Statement m_blocksFrom;
    // The kept list's place of the object that the last page ended with, by the caller's index.
    std::int64_t m_rowCursorIndex = -1;
    size_t m_rowCursorPos = 0;
    // What was removed since the search: the last removal taken in, and the kept objects among
    // the removed (the handles), with how many of them are in the kept list.
    std::int64_t m_removalSeq = 0;
    std::int32_t m_maxHandle = 0;
    std::unordered_set<std::int32_t> m_removed;
    std::int64_t m_removedKept = 0;
    bool m_changedSinceSearch = false;
    std::vector<std::unique_ptr<unsigned char[]>> m_entryBlocks;
    size_t m_blockUsed = 0;
    size_t m_blockSize = 0;
    std::size_t m_searches = 0;

    std::vector<TypeInfo> m_types;
    std::vector<std::u16string> m_users;
    bool m_namesLoaded = false;
    bool m_mayHaveNewNames = false;
};

}  // namespace ostrelo::admin

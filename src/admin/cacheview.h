#pragma once

#include "admin/replytext.h"
#include "admin/store.h"

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace ostrelo::admin {

enum ViewFlag : std::int32_t { ViewRegex = 1, ViewPrivate = 2, ViewAll = 4, ViewDetailed = 8 };

// The cache view document: a document element "HTTPCache" with the number of matching objects
// in "TotalItems", and one "Object" element per object of the requested range.
//
// A viewer lists a query page by page, each page a new call with the same mask and flags. The
// ordered handles of the last query are kept, so a listing of N objects searches the index once
// and reads each object once; they are dropped when the store changes (here or in another
// process), when another query comes, and, for a query of fresh objects only, after a while.
class CacheView final {
public:
    explicit CacheView(CacheStore &store);
    ~CacheView();

    // Objects start to end, both included, counted from 0; an empty list past the end.
    std::u16string page(const std::string &mask, std::int32_t flags, std::int64_t start, std::int64_t end);
    void invalidate();

    // How often the index has been searched; a listing that pages through one query adds one.
    std::size_t searches() const { return m_searches; }

    // How long a list of fresh objects stays valid, in seconds.
    static constexpr std::int64_t kFreshListLifetime = 30;

private:
    struct TypeInfo {
        std::u16string text;  // escaped
        char16_t tag = u'B';
        bool known = false;
    };
    void search(const std::string &mask, std::int32_t flags);
    void loadNames();
    const TypeInfo &typeInfo(std::int64_t id);
    std::u16string_view userText(std::int64_t id);

    CacheStore &m_store;
    Statement m_range;
    LocalTimeFormat m_time;

    bool m_valid = false;
    std::string m_mask;
    std::int32_t m_flags = 0;
    std::int64_t m_searchedAt = 0;
    std::pair<std::int64_t, std::int64_t> m_mark{-1, -1};
    std::vector<std::int32_t> m_ids;
    std::size_t m_searches = 0;

    std::vector<TypeInfo> m_types;
    std::vector<std::u16string> m_users;
    bool m_namesLoaded = false;
};

}  // namespace ostrelo::admin

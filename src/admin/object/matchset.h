#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace ostrelo::admin {

// The arguments of a cache view call that choose its objects (how they are shown, ViewDetailed,
// is not one of them).
struct Query {
    std::string mask;
    std::int32_t flags = 0;

    // Whether a page of other may come from the matches of this query.
    bool sameObjects(const Query &other) const;
};

// A content type as a listing shows it: the text escaped for an attribute and its category
// letter, made once per type.
struct TypeText {
    std::u16string text;
    char16_t tag = u'B';

    // From a type as the cache stored it (parameters and case as the origin sent them).
    static TypeText of(std::string_view storedType);
};

// The content types of a cache by the cache's number or by the stored text, each made once.
class TypeTexts final {
public:
    void clear()
    {
        m_byId.clear();
        m_byName.clear();
    }
    // The text of type number id, or null when none was set.
    const TypeText *find(std::size_t id) const
    {
        return id < m_byId.size() && m_byId[id].known ? &m_byId[id].type : nullptr;
    }
    const TypeText &set(std::size_t id, std::string_view storedType);
    const TypeText &named(const std::string &storedType);

private:
    struct Slot {
        TypeText type;
        bool known = false;
    };
    std::vector<Slot> m_byId;
    std::unordered_map<std::string, TypeText> m_byName;
};

// What the reply shows of one object. The views point into the match set's own storage and
// hold until the next record. What only ViewDetailed shows may be left out without it.
struct ObjectRecord {
    std::int32_t handle = 0;
    std::string_view url;  // as shown: its readable form where it has one (showUrl)
    std::int64_t size = 0;
    const TypeText *type = nullptr;
    // With ViewDetailed only:
    std::string_view host;
    // The local part: the URL's own tail (then it is a suffix of url) or the cache file's path.
    std::string_view local;
    bool localIsUrlTail = false;
    std::u16string_view user;  // escaped; empty when none
    std::optional<std::int64_t> cacheTime;
    std::optional<std::int64_t> lastModified;

    // url = the URL as stored (stored), or its readable form, made in scratch.
    void showUrl(std::string_view stored, std::string &scratch);
};

// A time, or none where the store writes noTime.
inline std::optional<std::int64_t> timeUnless(std::int64_t t, std::int64_t noTime)
{
    return t == noTime ? std::nullopt : std::optional<std::int64_t>(t);
}

// Takes the records of a page, one call per object.
class RecordSink {
public:
    virtual void add(const ObjectRecord &record) = 0;

protected:
    ~RecordSink() = default;
};

// The objects that one search of a store found, as the pages of its listing walk them.
class MatchSet {
public:
    virtual ~MatchSet() = default;

    // Whether a page of query (the same objects as the search's) that starts at start may come
    // from this set. May bring the set up to date with the store first; false: search again.
    virtual bool reuse(const Query &query, std::int64_t start) = 0;

    // "TotalItems": how many objects the set holds now.
    virtual std::int64_t totalItems() const = 0;
    // Whether the page of start holds exactly min(totalItems() - start, count) objects; when
    // not (objects left the set since the search), records() fills it as far as it can.
    virtual bool countKnown() const { return true; }

    // Hands the records of at most count objects from index start on to sink, in handle
    // order; gives how many it handed.
    virtual std::int64_t records(std::int64_t start, std::int64_t count, bool detailed, RecordSink &sink) = 0;

    // Whether the set is worth keeping once a caller has paged to its end (got fewer objects
    // than it asked for).
    virtual bool keepAtEnd() const { return true; }
};

// The part of a call's work that runs on a store's match set (Paging's), run by MatchSource.
class PageRun {
public:
    virtual void run() = 0;
    // Drop the match set: the store's index was mended, the next run searches again.
    virtual void forget() = 0;

protected:
    ~PageRun() = default;
};

// What paging asks of a store: a search, and one call's work run as the store needs it.
class MatchSource {
public:
    virtual std::unique_ptr<MatchSet> search(const Query &query) = 0;
    // A store that reads an index runs the call in one state of it, and may mend a damaged
    // part and run it again.
    virtual void runPage(PageRun &page) { page.run(); }

protected:
    ~MatchSource() = default;
};

}  // namespace ostrelo::admin

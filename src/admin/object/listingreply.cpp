/*
 * Writes a page of cached objects as a UTF-16 XML listing into a single reply buffer. The calls go
 * begin, add for each record, then finish; each reserves a piece large enough for its worst case,
 * writes through a bare pointer and reports where it stopped. Fixed markup is assembled at compile
 * time, and content types are escaped ahead in TypeText, which records point to. finish leaves the
 * average object length behind, from which the next begin sizes its buffer.
 */
#include "admin/object/listingreply.h"

#include "admin/object/categories.h"
#include "admin/object/iri.h"
#include "adminprotocol.h"

#include <array>

namespace ostrelo::admin {

using namespace std::string_view_literals;

namespace {

// The fixed text around the names of the listing, made once at compile time from the names both
// ends share.
template <std::size_t P, std::size_t K, std::size_t S>
consteval std::array<char16_t, P + K + S - 3> joined(const char16_t (&prefix)[P], const protocol::Name<K> &name,
                                                    const char16_t (&suffix)[S])
{
    // P, K and S each count a terminating zero, which the loops leave out: a prefix of two
    // characters, a name of four and a suffix of two give 3 + 5 + 3 - 3 = 8.
    std::array<char16_t, P + K + S - 3> out{};
    std::size_t at = 0;
    for (std::size_t i = 0; i + 1 < P; ++i)
        out[at++] = prefix[i];
    for (std::size_t i = 0; i + 1 < K; ++i)
        out[at++] = name.wide[i];
    for (std::size_t i = 0; i + 1 < S; ++i)
        out[at++] = suffix[i];
    return out;
}

template <std::size_t A, std::size_t B>
consteval std::array<char16_t, A + B> joined(const std::array<char16_t, A> &a, const std::array<char16_t, B> &b)
{
    std::array<char16_t, A + B> out{};
    for (std::size_t i = 0; i < A; ++i)
        out[i] = a[i];
    for (std::size_t i = 0; i < B; ++i)
        out[A + i] = b[i];
    return out;
}

template <std::size_t N>
constexpr std::u16string_view view(const std::array<char16_t, N> &a)
{
    return {a.data(), N};
}

// Stops inside the quotes of the first attribute, so the number can follow directly.
constexpr auto kDocumentOpening =
    joined(joined(u"<", protocol::kListingElement, u" "), joined(u"", protocol::kTotalItems, u"=\""));
constexpr auto kObjectOpening = joined(joined(u"<", protocol::kObjectElement, u" "), joined(u"", protocol::kHandle, u"=\""));
// Each the end of the value before, then the next attribute's name.
constexpr auto kPathOpening = joined(u"\" ", protocol::kPath, u"=\"");
constexpr auto kSizeOpening = joined(u"\" ", protocol::kSize, u"=\"");
constexpr auto kContTypeOpening = joined(u"\" ", protocol::kContType, u"=\"");
constexpr auto kTagsOpening = joined(u"\" ", protocol::kContTypeTags, u"=\"");
constexpr auto kHostOpening = joined(u"\" ", protocol::kHost, u"=\"");
constexpr auto kLocPathOpening = joined(u"\" ", protocol::kLocPath, u"=\"");
constexpr auto kUserOpening = joined(u"\" ", protocol::kUser, u"=\"");
constexpr auto kCacheTimeOpening = joined(u"\" ", protocol::kCacheTime, u"=\"");
constexpr auto kLastModifOpening = joined(u"\" ", protocol::kLastModif, u"=\"");
constexpr auto kDocumentClosing = joined(u"</", protocol::kListingElement, u">");

}  // namespace

TypeText TypeText::of(std::string_view storedType)
{
    // The category is taken from the shown type, so an object without a type gets the letter that
    // belongs to the octet stream it is listed as. The text is escaped here, which lets add() copy
    // it unchanged.
    const std::string_view shown = shownContentType(storedType);
    return {reply::xmlText(shown), static_cast<char16_t>(categoryOf(shown))};
}

// The id is the index, so the table grows to the highest id plus one: id 7 in an empty table makes
// 8 entries, of which only the last is marked as set. Setting an id again replaces its type.
const TypeText &TypeTexts::set(std::size_t id, std::string_view storedType)
{
    if (id >= m_byId.size())
        m_byId.resize(id + 1);
    m_byId[id] = {TypeText::of(storedType), true};
    return m_byId[id].type;
}

// Looked up before anything is built, so a type seen before costs no new escaping.
const TypeText &TypeTexts::named(const std::string &storedType)
{
    const auto it = m_byName.find(storedType);
    if (it != m_byName.end())
        return it->second;
    return m_byName.emplace(storedType, TypeText::of(storedType)).first->second;
}

// scratch is written only when an escape may be undone; otherwise it still holds whatever an
// earlier record left there, so url is the one to read.
void ObjectRecord::showUrl(std::string_view stored, std::string &scratch)
{
    if (hasReadableForm(stored)) {
        scratch = uriToIri(stored);
        url = scratch;
    } else {
        url = stored;
    }
}

void ListingReply::begin(std::int64_t total, std::int64_t expected, bool detailed)
{
    m_detailed = detailed;
    // The length of the last page's objects is the best guess for this one's.
    const size_t perObject = m_charsPerObject ? m_charsPerObject + m_charsPerObject / 8 : (detailed ? 440 : 240);
    // Only an estimate, with an eighth added for longer names: an average of 400 gives 450 per
    // object, and 100 expected objects reserve 45128 characters. The first page has no average and
    // uses the fixed guesses.
    m_reply.start(static_cast<size_t>(expected) * perObject + 128);
    char16_t *p = m_reply.piece(64);
    p = reply::copy(p, view(kDocumentOpening));
    p = reply::decimal(p, total);
    p = reply::copy(p, u"\">"sv);
    m_reply.finish(p);
    // Marks where the objects begin, so finish() can leave the opening out of the average.
    m_head = m_reply.length();
}

void ListingReply::add(const ObjectRecord &r)
{
    const std::u16string_view type = r.type->text;
    // An upper bound for everything written below, as the writes through p are not checked one by
    // one. A new attribute or a longer fixed text has to be added to it.
    size_t need = 160 + reply::urlEncodedMax(r.url.size()) + type.size();
    if (m_detailed)
        need += 100 + reply::xmlTextMax(r.host.size()) + reply::urlEncodedMax(r.local.size()) + r.user.size() +
                2 * reply::kTimeLength;
    char16_t *p = m_reply.piece(need);
    p = reply::copy(p, view(kObjectOpening));
    p = reply::decimal(p, r.handle);
    p = reply::copy(p, view(kPathOpening));
    // The encoding goes byte by byte, so a local part that is the URL's tail is encoded once.
    const char16_t *tailEncoded = nullptr;
    // Relies on url really ending with local: for "host/a/b" and "/a/b" the first 8 - 4 = 4
    // characters are encoded, then the tail, whose start is remembered.
    if (m_detailed && r.localIsUrlTail) {
        p = reply::urlEncoded(p, r.url.substr(0, r.url.size() - r.local.size()));
        tailEncoded = p;
        p = reply::urlEncoded(p, r.local);
    } else {
        p = reply::urlEncoded(p, r.url);
    }
    // Has to be taken before p moves on, since its length is the distance from the tail's start to
    // p. It refers to the piece being written, from which the local path is copied later.
    const std::u16string_view encodedTail(tailEncoded, tailEncoded ? static_cast<size_t>(p - tailEncoded) : 0);
    p = reply::copy(p, view(kSizeOpening));
    p = reply::decimal(p, r.size);
    p = reply::copy(p, view(kContTypeOpening));
    p = reply::copy(p, type);
    p = reply::copy(p, view(kTagsOpening));
    *p++ = r.type->tag;
    if (m_detailed) {
        p = reply::copy(p, view(kHostOpening));
        p = reply::xmlText(p, r.host);
        p = reply::copy(p, view(kLocPathOpening));
        p = tailEncoded ? reply::copy(p, encodedTail) : reply::urlEncoded(p, r.local);
        p = reply::copy(p, view(kUserOpening));
        // Copied as it stands, while the host is escaped here, so the record has to bring a user
        // text that is ready for an attribute value.
        p = reply::copy(p, r.user);
        p = reply::copy(p, view(kCacheTimeOpening));
        // A missing time leaves the attribute in place with an empty value.
        if (r.cacheTime)
            p = m_time.write(p, *r.cacheTime);
        p = reply::copy(p, view(kLastModifOpening));
        if (r.lastModified)
            p = m_time.write(p, *r.lastModified);
    }
    p = reply::copy(p, u"\"/>"sv);
    m_reply.finish(p);
}

std::u16string ListingReply::finish(std::int64_t count)
{
    // Done before the closing tag is written, so that only objects are measured: 4400 characters
    // for 10 objects give 440. An empty page keeps the earlier average and avoids a division by
    // zero.
    if (count > 0)
        m_charsPerObject = (m_reply.length() - m_head) / static_cast<size_t>(count);
    char16_t *p = m_reply.piece(16);
    p = reply::copy(p, view(kDocumentClosing));
    m_reply.finish(p);
    return m_reply.take();
}

}  // namespace ostrelo::admin

/*
 * Writes a listing page as XML text: begin() opens the document, add() appends one element per
 * object, and finish() closes it and hands the text over. A write asks piece() for its largest
 * possible length, fills it through a bare pointer and reports the end reached, so the length
 * asked for must not be too small. The average object length of one page is kept to size the next.
 */
#include "admin/object/listingreply.h"

#include "admin/object/categories.h"
#include "admin/object/iri.h"

namespace ostrelo::admin {

using namespace std::string_view_literals;

TypeText TypeText::of(std::string_view storedType)
{
    const std::string_view shown = shownContentType(storedType);
    return {reply::xmlText(shown), static_cast<char16_t>(categoryOf(shown))};
}

// Slots skipped by the resize stay unknown, so find() gives null for them. Growing can move the
// slots, so the returned reference holds only until a later set() with a higher number.
const TypeText &TypeTexts::set(std::size_t id, std::string_view storedType)
{
    if (id >= m_byId.size())
        m_byId.resize(id + 1);
    m_byId[id] = {TypeText::of(storedType), true};
    return m_byId[id].type;
}

const TypeText &TypeTexts::named(const std::string &storedType)
{
    const auto it = m_byName.find(storedType);
    if (it != m_byName.end())
        return it->second;
    return m_byName.emplace(storedType, TypeText::of(storedType)).first->second;
}

// url is only a view, so stored or scratch, whichever it ends up on, must stay unchanged while the
// record is in use.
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
    m_reply.start(static_cast<size_t>(expected) * perObject + 128);
    char16_t *p = m_reply.piece(64);
    p = reply::copy(p, u"<HTTPCache TotalItems=\""sv);
    p = reply::decimal(p, total);
    p = reply::copy(p, u"\">"sv);
    m_reply.finish(p);
    m_head = m_reply.length();
}

void ListingReply::add(const ObjectRecord &r)
{
    const std::u16string_view type = r.type->text;
    // The fixed text and numbers take at most 95 characters, and the names of the detailed
    // attributes 53 more; a new attribute must fit in the 160 and 100 or raise them.
    size_t need = 160 + reply::urlEncodedMax(r.url.size()) + type.size();
    if (m_detailed)
        need += 100 + reply::xmlTextMax(r.host.size()) + reply::urlEncodedMax(r.local.size()) + r.user.size() +
                2 * reply::kTimeLength;
    char16_t *p = m_reply.piece(need);
    p = reply::copy(p, u"<Object Handle=\""sv);
    p = reply::decimal(p, r.handle);
    p = reply::copy(p, u"\" Path=\""sv);
    // The encoding goes byte by byte, so a local part that is the URL's tail is encoded once.
    const char16_t *tailEncoded = nullptr;
    // The split goes by lengths alone, so local must really be the tail of url as shown, readable
    // form included.
    if (m_detailed && r.localIsUrlTail) {
        p = reply::urlEncoded(p, r.url.substr(0, r.url.size() - r.local.size()));
        tailEncoded = p;
        p = reply::urlEncoded(p, r.local);
    } else {
        p = reply::urlEncoded(p, r.url);
    }
    const std::u16string_view encodedTail(tailEncoded, tailEncoded ? static_cast<size_t>(p - tailEncoded) : 0);
    p = reply::copy(p, u"\" Size=\""sv);
    p = reply::decimal(p, r.size);
    p = reply::copy(p, u"\" ContType=\""sv);
    p = reply::copy(p, type);
    p = reply::copy(p, u"\" ContTypeTags=\""sv);
    *p++ = r.type->tag;
    if (m_detailed) {
        p = reply::copy(p, u"\" Host=\""sv);
        p = reply::xmlText(p, r.host);
        p = reply::copy(p, u"\" LocPath=\""sv);
        p = tailEncoded ? reply::copy(p, encodedTail) : reply::urlEncoded(p, r.local);
        p = reply::copy(p, u"\" User=\""sv);
        p = reply::copy(p, r.user);
        p = reply::copy(p, u"\" CacheTime=\""sv);
        // Tests presence, not value: a time of 0 is written.
        if (r.cacheTime)
            p = m_time.write(p, *r.cacheTime);
        p = reply::copy(p, u"\" LastModif=\""sv);
        if (r.lastModified)
            p = m_time.write(p, *r.lastModified);
    }
    p = reply::copy(p, u"\"/>"sv);
    m_reply.finish(p);
}

std::u16string ListingReply::finish(std::int64_t count)
{
    // A page without objects keeps the earlier average and avoids a division by zero. 44000
    // characters for 100 objects give 440, and begin() then plans 495 each.
    if (count > 0)
        m_charsPerObject = (m_reply.length() - m_head) / static_cast<size_t>(count);
    char16_t *p = m_reply.piece(16);
    p = reply::copy(p, u"</HTTPCache>"sv);
    m_reply.finish(p);
    return m_reply.take();
}

}  // namespace ostrelo::admin

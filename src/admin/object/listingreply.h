#pragma once

#include "admin/object/matchset.h"
#include "admin/object/replytext.h"

#include <cstdint>
#include <string>

namespace ostrelo::admin {

// The cache view document, for every kind of store: a document element "HTTPCache" with the
// number of matching objects in "TotalItems", and one "Object" element per record of the page,
// in the order given. An object carries Handle, Path (its URL, percent-encoded so that undoing
// percent escapes and "+" gives back its exact bytes), Size, ContType and ContTypeTags (its
// category letter); with ViewDetailed also Host, LocPath (the local part, encoded as Path),
// User, CacheTime and LastModif (local times "YYYY-MM-DD hh:mm:ss", empty when the store has
// none).
class ListingReply final : public RecordSink {
public:
    // A new listing: what the time writer learnt of the zone is forgotten (TZ may have changed).
    void newListing() { m_time.reset(); }

    // Begins the document of a page of about expected objects.
    void begin(std::int64_t total, std::int64_t expected, bool detailed);
    void add(const ObjectRecord &record) override;
    // Ends the document; count: how many objects were added.
    std::u16string finish(std::int64_t count);

private:
    ReplyBuffer m_reply;
    LocalTimeFormat m_time;
    size_t m_charsPerObject = 0;
    size_t m_head = 0;
    bool m_detailed = false;
};

}  // namespace ostrelo::admin

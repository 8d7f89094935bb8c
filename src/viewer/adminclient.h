#pragma once

#include "automation/latebound.h"
#include "automation/variant.h"

#include <cstdint>
#include <string>

namespace ostrelo::viewer {

// The viewer's one client of the administration object: the only code that calls it (or the
// stream it reads into) late-bound. Every call is the designed one, by the names of the protocol
// header, with the designed arguments; a failure throws with the message the call reports.
class AdminClient final {
public:
    // Creates the object on the machine the address names (empty: this one) and holds it; the
    // object held before is released once the new one exists. A failure keeps the old one.
    void create(const std::string &server);
    void logon(const std::string &password);
    // A view call with the start index by value (the refresh's first call, which asks for the
    // total) and one with it by reference (the pages, which the server may move on).
    automation::Variant view(const std::string &mask, std::int32_t &flags, std::int32_t start, std::int32_t end);
    automation::Variant viewPage(const std::string &mask, std::int32_t &flags, std::int32_t &start, std::int32_t end);
    // The page call sent now, its answer taken later: an object of another process builds the
    // page while the caller places the one before. flags and start must outlive the call; what
    // the server leaves in them is written back when the answer is taken.
    // Whether a call begun goes out at once (an object of another process); an object of this
    // process is called only when the answer is taken.
    bool callsGoAhead() const { return automation::beginsAtOnce(m_object); }
    automation::PendingCall beginViewPage(const std::string &mask, std::int32_t &flags, std::int32_t &start,
                                          std::int32_t end);
    // The object's content into a stream object; stored: as the cache keeps it, not decoded.
    void read(std::int32_t handle, automation::Variant &stream, bool stored = false);
    // The content written into a file through a new stream, replacing a file of that name unless
    // replace is false; privateFile: readable by this user alone.
    void readToFile(std::int32_t handle, const std::string &fileName, bool privateFile, bool replace);
    // The handle by reference, as the server may write it back.
    void remove(std::int64_t &handle);
    std::u16string displayName(const std::string &user);
    std::u16string info(std::int32_t handle);

    // The object held (empty before the first create), for the few who hand it on.
    automation::Variant &object() { return m_object; }
    const automation::Variant &object() const { return m_object; }
    void release() { m_object.clear(); }

private:
    automation::Variant m_object;
};

}  // namespace ostrelo::viewer

/*
 * Turns each operation on the administration object into a late-bound call by a method name from
 * the protocol header. The calls share m_object, which create(), or an assignment through
 * object(), has to fill first. Answers come back as a Variant, as text or through arguments passed
 * by reference; readToFile() builds on read() to carry an object's content through a stream to
 * disk.
 */
#include "adminclient.h"

#include "adminprotocol.h"
#include "automation/automation.h"
#include "service.h"

#include <vector>

namespace ostrelo::viewer {

using automation::Arg;
using automation::Variant;

void AdminClient::create(const std::string &server)
{
    // A local takes the new object first: if createOleObject throws, the assignment is never
    // reached and m_object still holds the previous one.
    Variant created = automation::createOleObject(protocol::kAdminProgId.c_str(), server);
    m_object.assign(std::move(created));
}

void AdminClient::logon(const std::string &password)
{
    automation::callMethod(m_object, protocol::APILogon, {Arg::text(password)});
}

Variant AdminClient::view(const std::string &mask, std::int32_t &flags, std::int32_t start, std::int32_t end)
{
    return automation::callMethod(m_object, protocol::APIHTTPCacheView,
                                  {Arg::text(mask), Arg::i4Ref(flags), Arg::text(""), Arg::i4(start), Arg::i4(end)});
}

Variant AdminClient::viewPage(const std::string &mask, std::int32_t &flags, std::int32_t &start, std::int32_t end)
{
    // The pending call is a temporary taken within this one expression, so flags and start, the
    // caller's own variables, outlive it as beginViewPage() requires.
    return beginViewPage(mask, flags, start, end).take();
}

automation::PendingCall AdminClient::beginViewPage(const std::string &mask, std::int32_t &flags, std::int32_t &start,
                                                   std::int32_t end)
{
    return automation::beginMethod(m_object, protocol::APIHTTPCacheView,
                                   {Arg::text(mask), Arg::i4Ref(flags), Arg::text(""), Arg::i4Ref(start), Arg::i4(end)});
}

void AdminClient::read(std::int32_t handle, Variant &stream, bool stored)
{
    // The handle goes by reference, so a local copy takes whatever the server writes back and the
    // caller's value stays as it was.
    std::int32_t h = handle;
    // The two names are Name templates of different lengths, hence different types; str() gives
    // both branches the one type the conditional needs.
    automation::callMethod(m_object, stored ? protocol::APIHTTPCacheReadStored.str() : protocol::APIHTTPCacheRead.str(),
                           {Arg::i4Ref(h), Arg::ref(stream)});
}

void AdminClient::readToFile(std::int32_t handle, const std::string &fileName, bool privateFile, bool replace)
{
    Variant stream = automation::createOleObject(service::StreamProgId);
    automation::callMethod(stream, "Open");
    automation::setProperty(stream, "Type", Arg::i4(service::adTypeBinary));
    read(handle, stream);
    std::string name = fileName;
    std::vector<Arg> args = {Arg::textRef(name),
                             Arg::i4(replace ? service::adSaveCreateOverWrite : service::adSaveCreateNotExist)};
    // The third argument is added only for a private file; otherwise SaveToFile is called with
    // two.
    if (privateFile)
        args.push_back(Arg::i4(service::SavePrivate));
    automation::callMethod(stream, "SaveToFile", args);
    automation::callMethod(stream, "Close");
}

void AdminClient::remove(std::int64_t &handle)
{
    automation::callMethod(m_object, protocol::APIHTTPCacheDelete, {Arg::i8Ref(handle)});
}

std::u16string AdminClient::displayName(const std::string &user)
{
    return automation::callMethod(m_object, protocol::APIGetAttr,
                                  {Arg::i4(protocol::AttrUserDisplayName), Arg::text(user),
                                   Arg::i4(protocol::AttrUserDisplayNameOption)})
        .toText();
}

std::u16string AdminClient::info(std::int32_t handle)
{
    return automation::callMethod(m_object, protocol::APIHTTPCacheInfo, {Arg::i4(handle)}).toText();
}

}  // namespace ostrelo::viewer

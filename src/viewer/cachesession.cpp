/*
 * Keeps the administration object, the server it came from and the page parsed last. After
 * beginComUse(), createAdmin() or adoptAdmin() supplies the object; parseReply() then turns a view
 * reply into CacheDoc and CacheRoot, which totalItemsText() reads. presence() runs its own queries
 * over the same object without touching that page, and close() lets everything go.
 */
#include "cachesession.h"

#include "adminprotocol.h"
#include "automation/automation.h"
#include "dzurl.h"

#include <limits>
#include <stdexcept>

namespace ostrelo::viewer {

// Without wholeMatch the regular expression bit is set, the reverse of the other options. With
// wholeMatch off, privates and detailed on and enumAll off, the sum is 1 + 2 + 8 = 11.
std::int32_t viewFlags(const QueryOptions &options)
{
    std::int32_t flags = 0;
    if (!options.wholeMatch)
        flags += protocol::ViewRegExpr;
    if (options.privates)
        flags += protocol::ViewPrivates;
    if (options.enumAll)
        flags += protocol::ViewEnumAll;
    if (options.detailed)
        flags += protocol::ViewDetailed;
    return flags;
}

CacheSession::~CacheSession() = default;

void CacheSession::beginComUse()
{
    automation::coInitialize();
    m_comStarted = true;
}

void CacheSession::createAdmin(const std::string &server)
{
    // A throw here skips rememberServer(), so the address and label go on naming the server of the
    // object still held.
    m_admin.create(server);
    rememberServer(server);
}

void CacheSession::adoptAdmin(automation::Variant created, const std::string &server)
{
    m_admin.object().assign(std::move(created));
    rememberServer(server);
}

void CacheSession::rememberServer(const std::string &server)
{
    m_server = server;
    m_serverLabel = server.empty() ? std::string() : automation::serverLabel(automation::parseServerAddress(server));
}

void CacheSession::close()
{
    m_admin.release();
    ReplyVar.clear();
    CacheDoc.reset();
    CacheRoot.reset();
    // Uninitialising comes last, after the object and the reply have been let go. The flag keeps a
    // second close() from undoing an initialisation this session no longer holds.
    if (m_comStarted) {
        automation::coUninitialize();
        m_comStarted = false;
    }
}

// CacheDoc must point to a document on entry. If this throws, CacheRoot is left null, so no node
// of the previous page can be taken for the new one.
void CacheSession::parseReply(const automation::Variant &reply)
{
    // A page is large: parse the reply's own text rather than a copy of it.
    std::u16string converted;
    // The pointer refers to text inside reply, or to converted when the reply is not text; both
    // last until the function returns.
    const std::u16string *text = reply.textIfText();
    if (!text) {
        converted = reply.toText();
        text = &converted;
    }
    // A node of the page before does not outlive the load that replaces it.
    CacheRoot.reset();
    if (!CacheDoc->loadXML(*text))
        throw std::runtime_error("The server's reply is not a valid cache view document: " + CacheDoc->parseError());
    platform::XmlNode root = CacheDoc->documentElement();
    if (root.isNull())
        throw std::runtime_error("The server's reply is not a valid cache view document: it has no document element");
    struct HeldNode {
        std::shared_ptr<platform::XmlDocument> document;
        platform::XmlNode node;
    };
    // CacheRoot points at the node but shares ownership of the whole HeldNode, so the document
    // lives as long as the node does, even after CacheDoc is reset. It does not protect the node
    // from another loadXML() on that document.
    auto held = std::make_shared<HeldNode>(HeldNode{CacheDoc, root});
    CacheRoot = std::shared_ptr<platform::XmlNode>(held, &held->node);
}

// Needs a CacheRoot from a successful parseReply(). The text is copied because the attribute's
// view ends with the next load.
std::string CacheSession::totalItemsText() const
{
    const platform::XmlNamedNodeMap attrs = CacheRoot->attributes();
    const platform::XmlAttribute total = attrs.isValid() ? attrs.getNamedItem(protocol::kTotalItems) : platform::XmlAttribute();
    return total.isNull() ? std::string() : std::string(total.text());
}

CacheSession::Presence CacheSession::presence(std::int64_t handle, const std::string &path, const std::string &mask,
                                              const QueryOptions &options)
{
    try {
        std::int32_t flags = viewFlags(options);
        // Handles are compared as decimal text, so 42 matches only "42"; an object without the
        // attribute gives empty text and never matches.
        const std::string wanted = std::to_string(handle);
        // Page by page as the refresh asks, each page from the last object of the one before.
        for (std::int32_t start = listing::kFirstPageStart;;) {
            const automation::Variant reply = m_admin.view(mask, flags, start, listing::pageEnd(start));
            platform::XmlDocument doc;
            if (!doc.loadXML(reply.toText()))
                return Presence::Unknown;
            const platform::XmlNodeList objects = doc.documentElement().childNodes();
            int listed = 0;
            for (int i = 0; i < objects.length(); ++i) {
                const platform::XmlNamedNodeMap attrs = objects.item(i).attributes();
                if (!attrs.isValid())
                    continue;
                // Only elements are counted, as a comment or text between them has no attribute
                // map; this count decides below whether another page follows and where it starts.
                ++listed;
                // A handle the server gave anew to another object is no sign of this one.
                if (attrs.getNamedItem(protocol::kHandle).text() == wanted)
                    return DecodeURL(attrs.getNamedItem(protocol::kPath).text()) == path ? Presence::Listed
                                                                                          : Presence::Gone;
            }
            // The second test stops the walk while start still has two page spans of room below
            // the 32-bit maximum.
            if (listing::lastPage(listed) || start > std::numeric_limits<std::int32_t>::max() - 2 * listing::kPageSpan)
                return Presence::Gone;
            start = listing::nextPageStart(start, listed);
        }
    } catch (const std::exception &) {
        // A failed call proves nothing about the object, so it is reported as Unknown rather than
        // Gone.
        return Presence::Unknown;
    }
}

}  // namespace ostrelo::viewer

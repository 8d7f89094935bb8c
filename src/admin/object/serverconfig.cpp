/*
 * Turns the text of server.conf into a ServerConfig and back. Parsing handles the store line
 * itself, offers every other key to the kinds of store in turn, then has the chosen kind check the
 * finished result. Loading feeds the file through that parser, and saving runs its own output
 * through it before writing, so both directions keep the same rules. Mistakes surface as
 * AdminError exceptions.
 */
#include "admin/object/serverconfig.h"

#include "text/utf.h"
#include "admin/base/datahome.h"
#include "admin/object/objectstore.h"

#include <charconv>
#include <cerrno>
#include <fstream>
#include <set>
#include <sstream>

namespace ostrelo::admin {
int configNumber(const std::string &value, int low, int high, const std::string &where, const std::string &key)
{
    int n = 0;
    // The parse must use up the whole value: "12x" stops at the x, and "+5" or " 5" fails at its
    // first character, since from_chars takes neither a plus sign nor leading space.
    const auto [p, ec] = std::from_chars(value.data(), value.data() + value.size(), n);
    if (value.empty() || ec != std::errc() || p != value.data() + value.size() || n < low || n > high)
        throw AdminError(where + ": " + key + " must be a number from " + std::to_string(low) + " to " +
                         std::to_string(high) + ", not '" + value + "'");
    return n;
}

void checkConfigFolder(const std::filesystem::path &dir, const std::string &needs, const std::string &kind,
                       const std::string &source)
{
    if (dir.empty())
        throw AdminError(source + ": store = " + kind + " needs " + needs);
    if (!dir.is_absolute())
        throw AdminError(source + ": " + needs + " must be an absolute path, not '" + dir.string() + "'");
}

int optionNumber(const std::string &option, const std::string &value)
{
    int n = 0;
    // No range is applied here, so a negative number passes and limits are left to the caller.
    const auto [p, ec] = std::from_chars(value.data(), value.data() + value.size(), n);
    if (value.empty() || ec != std::errc() || p != value.data() + value.size())
        throw AdminError("'" + option + "' needs a number, not '" + value + "'");
    return n;
}

ServerConfig parseServerConfig(std::string_view text, const std::string &source)
{
    ServerConfig c;
    std::set<std::string> seen;
    std::size_t lineNo = 0;
    std::size_t pos = 0;
    // The bound includes text.size(), and end is clamped to it, so a last line without a line
    // break is still read. "#\n" gives a second, empty line, which is skipped.
    while (pos <= text.size()) {
        const std::size_t end = std::min(text.find('\n', pos), text.size());
        const std::string line = text::trimControls(text.substr(pos, end - pos));
        pos = end + 1;
        ++lineNo;
        if (line.empty() || line.front() == '#')
            continue;
        const std::string where = source + " line " + std::to_string(lineNo);
        // Only the first '=' splits the line, so a value may itself contain one.
        const std::size_t eq = line.find('=');
        if (eq == std::string_view::npos)
            throw AdminError(where + ": expected 'key = value'");
        const std::string key(text::trimControls(line.substr(0, eq)));
        const std::string value(text::trimControls(line.substr(eq + 1)));
        if (!seen.insert(key).second)
            throw AdminError(where + ": '" + key + "' is set twice");
        if (key == "store") {
            const StoreKindEntry *kind = storeKindNamed(value);
            if (!kind)
                throw AdminError(where + ": store must be " + storeKindNames() + ", not '" + value + "'");
            c.store = kind->kind;
            continue;
        }
        // A kind's keys may stand in the file while another kind is served.
        bool known = false;
        // The condition both assigns known and tests it: the first kind that takes the key ends
        // the search.
        for (const StoreKindEntry &kind : storeKinds())
            if ((known = kind.admin->readKey(c, key, value, where)))
                break;
        if (!known)
            throw AdminError(where + ": unknown setting '" + key + "'");
    }
    // This waits until every line is read, because store may stand below the keys it needs. Only
    // the chosen kind checks the result.
    storeKindEntry(c.store).admin->checkConfig(c, source);
    return c;
}

ServerConfig loadServerConfig(const std::filesystem::path &home)
{
    const std::filesystem::path file = home / kServerConfigName;
    std::ifstream in(file, std::ios::binary);
    if (!in) {
        if (errno == ENOENT)
            return {};
        throw AdminError("Cannot read the server configuration '" + file.string() + "': " + errnoText(errno));
    }
    std::ostringstream text;
    text << in.rdbuf();
    return parseServerConfig(text.str(), file.string());
}

std::string formatServerConfig(const ServerConfig &c)
{
    std::string s = "# Qorvan Gate server configuration (qorvan-admin config)\n";
    s += std::string("store = ") + storeKindEntry(c.store).name + "\n";
    for (const StoreKindEntry &kind : storeKinds())
        kind.admin->writeKeys(c, s);
    return s;
}

void saveServerConfig(const std::filesystem::path &home, const ServerConfig &config)
{
    // The parsed result below is dropped; the call matters for its exception, which comes before
    // the existing file is touched.
    const std::string text = formatServerConfig(config);
    // What is written must load again; a value with a line break would not.
    parseServerConfig(text, (home / kServerConfigName).string());
    writePrivateFile(home / kServerConfigName, text);
}

}  // namespace ostrelo::admin

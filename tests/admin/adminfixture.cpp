#include "adminfixture.h"

#include "admin/object/password.h"
#include "admin/stores/sqlite/store.h"

#include <fstream>
#include <iterator>
#include <stdexcept>

#include <stdlib.h>
#include <time.h>

namespace ostrelo::admin::testing {

TempFolder::TempFolder()
{
    std::string pattern = "/tmp/ostrelo-admin-test-XXXXXX";
    if (!mkdtemp(pattern.data()))
        throw std::runtime_error("mkdtemp failed");
    m_path = pattern;
}

TempFolder::~TempFolder()
{
    std::error_code ec;
    std::filesystem::remove_all(m_path, ec);
}

std::vector<std::int32_t> makeStore(const std::filesystem::path &home, const std::vector<FixtureObject> &objects)
{
    CacheStore::create(home);
    storePassword(home, kPassword, HashCost::Minimal);
    return addObjects(home, objects);
}

std::vector<std::int32_t> addObjects(const std::filesystem::path &home, const std::vector<FixtureObject> &objects)
{
    CacheStore store(home);
    StoreWriter w(store);
    std::vector<std::int32_t> ids;
    for (const FixtureObject &f : objects) {
        NewObject o;
        o.url = f.url;
        o.contentType = f.contentType;
        o.content = w.addContent(f.body.data(), f.body.size());
        o.user = f.user;
        o.isPrivate = f.isPrivate;
        o.cacheTime = f.cacheTime;
        o.lastModified = f.lastModified;
        o.expires = f.expires;
        ids.push_back(w.addObject(o));
    }
    w.commit();
    return ids;
}

void addUser(const std::filesystem::path &home, std::string_view user, std::string_view displayName)
{
    CacheStore store(home);
    StoreWriter w(store);
    w.setDisplayName(user, displayName);
    w.commit();
}

std::string viewerDecode(std::string_view s)
{
    auto hex = [](char c) -> int {
        if (c >= '0' && c <= '9')
            return c - '0';
        if (c >= 'a' && c <= 'f')
            return c - 'a' + 10;
        if (c >= 'A' && c <= 'F')
            return c - 'A' + 10;
        return -1;
    };
    std::string out;
    for (size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '+') {
            out += ' ';
        } else if (s[i] == '%' && i + 2 < s.size() && hex(s[i + 1]) >= 0 && hex(s[i + 2]) >= 0) {
            out += static_cast<char>(hex(s[i + 1]) * 16 + hex(s[i + 2]));
            i += 2;
        } else if (s[i] == '%') {
            out += '\0';  // what the viewer makes of a broken escape
            i += 2;
        } else {
            out += s[i];
        }
    }
    return out;
}

std::string readFile(const std::filesystem::path &file)
{
    std::ifstream in(file, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

const std::vector<std::string> &oddUrls()
{
    static const std::vector<std::string> urls = {
        "http://user:pw@origin.example:8080/a?b=1&c=<2>",
        "https://@at.example/x",
        "1http://digit.example/x",
        "+x://plus.example/y",
        "http://[::1]:3128/v6",
        "http://q.example?x=1",
        "http://f.example#frag",
        "http://h.example",
        "http:///no-host",
        "no-scheme/path",
        "/only/a/path",
        "HTTP://UPPER.EXAMPLE/%D0%BA%D0%BE%D1%82.png",
        "http://a@b@c.example/\"q\"'",
        "ftp://files.example/%zz%41+b",
    };
    return urls;
}

ZoneForTest::ZoneForTest(const char *tz)
{
    if (const char *old = getenv("TZ")) {
        m_old = old;
        m_had = true;
    }
    setenv("TZ", tz, 1);
    tzset();
}

ZoneForTest::~ZoneForTest()
{
    if (m_had)
        setenv("TZ", m_old.c_str(), 1);
    else
        unsetenv("TZ");
    tzset();
}

}  // namespace ostrelo::admin::testing

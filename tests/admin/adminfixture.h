#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ostrelo::admin::testing {

// A scratch folder under /tmp, removed with everything in it.
class TempFolder final {
public:
    TempFolder();
    ~TempFolder();
    TempFolder(const TempFolder &) = delete;
    TempFolder &operator=(const TempFolder &) = delete;
    const std::filesystem::path &path() const { return m_path; }

private:
    std::filesystem::path m_path;
};

struct FixtureObject {
    std::string url;
    std::string contentType = "text/html";
    std::string body = "<p>x</p>";
    std::string user{};
    bool isPrivate = false;
    std::optional<std::int64_t> expires{};
    std::int64_t cacheTime = 1'699'990'000;
    std::optional<std::int64_t> lastModified{};
};

inline constexpr std::int64_t kNow = 1'700'000'000;
inline constexpr const char *kPassword = "correct horse battery";

// URLs whose host and local part the kinds of store have split in their own ways: credentials,
// ports, IPv6 brackets, "?" and "#" right after the host, an empty host, no scheme, a scheme
// that begins with a digit, percent escapes with a readable form, characters XML escapes.
const std::vector<std::string> &oddUrls();
// Local times are those of the zone tz (a POSIX TZ value) while it lives.
class ZoneForTest final {
public:
    explicit ZoneForTest(const char *tz);
    ~ZoneForTest();
    ZoneForTest(const ZoneForTest &) = delete;
    ZoneForTest &operator=(const ZoneForTest &) = delete;

private:
    std::string m_old;
    bool m_had = false;
};
// Creates a store and a (cheaply hashed) password in home, then adds the objects; returns
// their handles in order.
std::vector<std::int32_t> makeStore(const std::filesystem::path &home, const std::vector<FixtureObject> &objects);
std::vector<std::int32_t> addObjects(const std::filesystem::path &home, const std::vector<FixtureObject> &objects);
void addUser(const std::filesystem::path &home, std::string_view user, std::string_view displayName);

// What the viewer does with "Path" and "LocPath": percent escapes give bytes, "+" a space.
std::string viewerDecode(std::string_view encoded);

std::string readFile(const std::filesystem::path &file);

}  // namespace ostrelo::admin::testing

/*
 * Fills a cache store with made-up proxy objects: a small set of contents goes in first, then
 * users' display names, then count objects that each point at one of those contents. One seeded
 * generator drives the choices, drawn in a fixed sequence, so adding, removing or reordering a
 * draw changes the objects that follow for a given seed. Nothing is committed until the last
 * object has been added, and the returned summary reports what was put in.
 */
#include "admin/tools/demo.h"

#include "admin/base/clock.h"
#include "admin/tools/democontent.h"

#include <array>
#include <string>
#include <string_view>
#include <vector>

namespace ostrelo::admin {
namespace {

class Random final {
public:
    // Any seed works, zero included, because next() adds an odd constant to the state before
    // mixing it.
    explicit Random(std::uint64_t seed) : m_state(seed) {}
    std::uint64_t next()
    {
        std::uint64_t z = (m_state += 0x9E3779B97F4A7C15ull);
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
        return z ^ (z >> 31);
    }
    // n must not be zero. The modulo favours low values by a margin far too small to matter for
    // demo data.
    std::uint64_t below(std::uint64_t n) { return next() % n; }
    // below(100) gives 0 to 99, so chance(5) is true for 5 of the 100 values, chance(0) never and
    // chance(100) always.
    bool chance(unsigned percent) { return below(100) < percent; }
    template <typename T, size_t N>
    const T &pick(const std::array<T, N> &a)
    {
        return a[below(N)];
    }

private:
    std::uint64_t m_state;
};

constexpr std::array<std::string_view, 10> kHostPrefixes = {"www", "cdn", "static", "img", "api",
                                                            "news", "shop", "mail", "video", "files"};
// Reserved example domains, and пример.испытание as a proxy sees it (in punycode).
constexpr std::array<std::string_view, 4> kDomains = {"example.com", "example.net", "example.org",
                                                      "xn--e1afmkfd.xn--80akhbyknj4f"};

constexpr std::array<std::string_view, 16> kSections = {
    "новости", "catalog", "static", "img", "files", "загрузки", "docs", "media",
    "api/v2", "каталог/товары", "blog", "forum", "download", "архив", "about us", "C++/Qt"};

constexpr std::array<std::string_view, 16> kNames = {
    "главная", "index", "отчёт за 2023", "прайс+скидки", "C++ primer", "скидка 50%", "photo 1",
    "Инструкция (копия)", "logo", "data", "шаблон_договора", "release notes", "карта сайта", "a&b",
    "кот+пёс", "100%25 natural"};

// Three of the eight entries are empty, so about three URLs in eight carry no query. The others
// end in "=" because a number is appended to them.
constexpr std::array<std::string_view, 8> kQueries = {
    "", "", "", "?id=", "?q=%D0%BA%D0%BE%D1%82&page=", "?search=кот+пёс&n=", "?utm_source=mail&utm_medium=email&v=",
    "?lang=ru&v="};

struct DemoUser {
    std::string_view name;
    std::string_view displayName;
};
constexpr std::array<DemoUser, 10> kUsers = {{
    {"ivanov", "Иванов Иван Иванович"},
    {"petrova", "Петрова Мария Сергеевна"},
    {"sidorov", "Сидоров Алексей Петрович"},
    {"kuznetsova", "Кузнецова Ольга Викторовна"},
    {"smirnov", "Смирнов Дмитрий Андреевич"},
    {"popova", "Попова Елена Николаевна"},
    {"volkov", "Волков Сергей Юрьевич"},
    {"sokolova", "Соколова Анна Михайловна"},
    {"lebedev", "Лебедев Павел Игоревич"},
    {"morozova", "Морозова Татьяна Александровна"},
}};
constexpr std::string_view kUserWithoutName = "guest";

// How often each content (in the order of demoContents) is picked: pages, scripts and images
// are most of a proxy's cache.
constexpr std::array<unsigned, 25> kWeights = {16, 8, 3, 1, 3, 1, 2, 10, 4, 10, 5, 10, 1,
                                               3,  1, 6, 2, 1, 2, 1, 3, 1, 2,  2, 1};

}  // namespace

DemoSummary generateDemo(CacheStore &store, size_t count, std::uint64_t seed)
{
    const std::vector<DemoContent> contents = demoContents();
    static_assert(kWeights.size() == 25);
    // Weights and contents are matched by position alone. The check runs before the first write,
    // so a mismatch leaves the store untouched.
    if (contents.size() != kWeights.size())
        throw AdminError("The demo contents and their weights disagree");
    unsigned totalWeight = 0;
    for (const unsigned w : kWeights)
        totalWeight += w;

    std::vector<std::string> hosts;
    for (const auto domain : kDomains)
        for (const auto prefix : kHostPrefixes)
            hosts.push_back(std::string(prefix) + "." + std::string(domain));
    // Hosts are grouped by domain in prefix order, so index 7 is mail.example.com.
    hosts[7] += ":8080";  // a proxy also sees ports

    Random rnd(seed);
    // Read once, so that all objects of a run are dated against the same moment.
    const std::int64_t now = nowSeconds();
    DemoSummary summary;
    StoreWriter writer(store);
    std::vector<ContentRef> refs;
    for (const DemoContent &c : contents)
        refs.push_back(writer.addContent(c.bytes.data(), c.bytes.size()));
    // refs keeps the order of contents, so one index serves both.
    summary.contents = refs.size();
    for (const DemoUser &u : kUsers)
        writer.setDisplayName(u.name, u.displayName);
    // The extra one is kUserWithoutName, which gets no display name.
    summary.users = kUsers.size() + 1;

    std::string url;
    for (size_t i = 0; i < count; ++i) {
        // The first objects take each content in turn; a count below 25 stops partway. Later ones
        // are drawn by weight: r = 20 is not below 16, so r becomes 4 and kind 1, and 4 < 8 stops
        // there. Since r starts below totalWeight, the walk ends inside the array.
        size_t kind = i;
        if (i >= contents.size()) {
            unsigned r = static_cast<unsigned>(rnd.below(totalWeight));
            for (kind = 0; r >= kWeights[kind]; ++kind)
                r -= kWeights[kind];
        }
        const DemoContent &content = contents[kind];
        // Makes repeated URLs unlikely without ruling them out.
        const std::uint64_t number = rnd.below(1000000);

        url.assign(rnd.chance(25) ? "https://" : "http://");
        url += hosts[rnd.below(hosts.size())];
        url += '/';
        url += rnd.pick(kSections);
        url += '/';
        url += rnd.pick(kNames);
        url += '-';
        url += std::to_string(number);
        url += content.extension;
        const std::string_view query = rnd.pick(kQueries);
        if (!query.empty()) {
            url += query;
            url += std::to_string(rnd.below(500));
        }

        NewObject o;
        o.url = url;
        o.contentType = content.contentType;
        o.content = refs[kind];
        // About 5% of objects keep the user field as NewObject sets it; 8% of the rest go to the
        // user without a display name.
        if (!rnd.chance(5))
            o.user = rnd.chance(8) ? kUserWithoutName : rnd.pick(kUsers).name;
        o.isPrivate = rnd.chance(5);
        o.cacheTime = now - static_cast<std::int64_t>(rnd.below(30 * 86400));
        // Counted back from cacheTime, so an object is never modified after it was cached.
        o.lastModified = o.cacheTime - static_cast<std::int64_t>(rnd.below(365 * 86400));
        const unsigned freshness = static_cast<unsigned>(rnd.below(100));
        // Capped at now - 1: an object cached 100 seconds ago with a draw of 500 would otherwise
        // expire 460 seconds from now.
        if (freshness < 10)  // no longer fresh
            o.expires = std::min(o.cacheTime + 60 + static_cast<std::int64_t>(rnd.below(3600)), now - 1);
        else if (freshness < 15)  // no expiry given
            o.expires.reset();
        else
            o.expires = now + 3600 + static_cast<std::int64_t>(rnd.below(30 * 86400));
        writer.addObject(o);
    }
    writer.commit();
    summary.objects = count;
    return summary;
}

}  // namespace ostrelo::admin

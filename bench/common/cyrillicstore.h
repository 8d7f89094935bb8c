#pragma once

// A store of URLs as a Russian-speaking office's proxy meets them: about 70% of the objects
// have Cyrillic in their URL, a quarter of all URLs are percent-encoded (as browsers send
// them), a few carry letters and signs of other alphabets («», №, —, é, ї). The same seed gives
// the same objects, with times from a fixed date, so that the same store sorts the same way.

#include "admin/stores/sqlite/store.h"

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace ostrelo::bench {

struct CyrillicStoreShares {
    std::size_t objects = 0;
    std::size_t cyrillic = 0;  // URLs with Cyrillic letters (raw or percent-encoded)
    std::size_t encoded = 0;   // URLs percent-encoded
    std::size_t other = 0;     // URLs with characters beyond ASCII and the Russian alphabet
};

namespace cyrillicstore {

inline std::uint64_t mix(std::uint64_t &state)
{
    std::uint64_t z = (state += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
}

inline constexpr std::array<std::string_view, 40> kRussian = {
    "новости", "каталог", "товары", "скидки", "доставка", "оплата", "контакты", "о-компании", "статьи",
    "отзывы", "Москва", "Санкт-Петербург", "погода", "курс-валют", "расписание", "объявления", "работа",
    "вакансии", "недвижимость", "авто", "ёлки", "мёд", "Ёжик", "щётки", "чай", "книги", "фото", "видео",
    "музыка", "игры", "спорт", "здоровье", "рецепты", "ремонт", "сад-и-огород", "одежда", "обувь", "ПОДАРКИ",
    "Распродажа", "юбилей"};
inline constexpr std::array<std::string_view, 20> kLatin = {
    "static", "img", "assets", "api", "v2", "search", "index", "product", "item", "user", "cdn", "media",
    "js", "css", "fonts", "download", "Files", "blog", "page", "README"};
// Names with characters beyond the Russian alphabet, the way real pages name things.
inline constexpr std::array<std::string_view, 6> kOther = {"«акция»", "заказ-№12", "цены—2026", "café",
                                                           "Київ", "naïve"};
inline constexpr std::array<std::string_view, 12> kHosts = {
    "www.example.ru",    "shop.example.ru", "news.example.com", "cdn.example.net",  "xn--80aswg.xn--p1ai",
    "xn--e1afmkfd.xn--p1ai", "static.example.org", "api.example.ru:8443", "mail.example.ru", "img.example.com",
    "forum.example.ru",  "video.example.net"};
inline constexpr std::array<std::string_view, 8> kExtensions = {".html", ".png", ".jpg", ".js", ".css", "", ".pdf", ".json"};
inline constexpr std::array<std::string_view, 8> kTypes = {
    "text/html; charset=utf-8", "image/png", "image/jpeg", "application/javascript", "text/css",
    "text/html", "application/pdf", "application/json"};
inline constexpr std::array<std::string_view, 6> kUsers = {"ivanov", "petrova", "sidorov", "guest", "smirnov", ""};

// Percent-encodes every byte beyond ASCII, the space and the percent sign.
inline void appendEncoded(std::string &out, std::string_view text)
{
    static constexpr char kHex[] = "0123456789ABCDEF";
    for (const char ch : text) {
        const auto c = static_cast<unsigned char>(ch);
        if (c >= 0x80 || c == ' ' || c == '%') {
            out += '%';
            out += kHex[c >> 4];
            out += kHex[c & 15];
        } else {
            out += ch;
        }
    }
}

}  // namespace cyrillicstore

// Adds n such objects to the store in one transaction.
inline CyrillicStoreShares generateCyrillicStore(admin::CacheStore &store, std::size_t n, std::uint64_t seed = 7)
{
    using namespace cyrillicstore;
    std::uint64_t state = seed;
    auto below = [&](std::uint64_t m) { return mix(state) % m; };
    CyrillicStoreShares shares;
    admin::StoreWriter writer(store);
    // Bodies of a few hundred sizes, so that a sort by size has something to order.
    std::vector<admin::ContentRef> bodies;
    for (std::size_t k = 0; k < 300; ++k) {
        const std::string body = "<html><body>" + std::string(k * 37 % 4096, 'x') + "</body></html>";
        bodies.push_back(writer.addContent(body.data(), body.size()));
    }
    std::string path, url;
    for (std::size_t i = 0; i < n; ++i) {
        const bool cyrillic = below(100) < 70;
        const bool other = below(100) < 2;
        const bool encoded = below(100) < 25;
        path.clear();
        const std::size_t segments = 1 + below(3);
        for (std::size_t s = 0; s < segments; ++s) {
            path += '/';
            if (cyrillic && (s == 0 || below(2) == 0))
                path += kRussian[below(kRussian.size())];
            else
                path += kLatin[below(kLatin.size())];
        }
        path += '/';
        if (other)
            path += kOther[below(kOther.size())];
        else if (cyrillic)
            path += kRussian[below(kRussian.size())];
        else
            path += kLatin[below(kLatin.size())];
        path += below(4) == 0 ? " " : "-";
        path += std::to_string(below(1000000));
        const std::size_t kind = below(kExtensions.size());
        path += kExtensions[kind];
        if (below(5) == 0) {
            path += cyrillic ? "?q=" : "?id=";
            path += cyrillic ? kRussian[below(kRussian.size())] : kLatin[below(kLatin.size())];
            path += "&p=" + std::to_string(below(100));
        }
        url.assign(below(4) == 0 ? "http://" : "https://");
        url += kHosts[below(kHosts.size())];
        if (encoded)
            appendEncoded(url, path);
        else
            url += path;

        admin::NewObject o;
        o.url = url;
        o.contentType = kTypes[kind];
        o.content = bodies[below(bodies.size())];
        o.user = kUsers[below(kUsers.size())];
        o.isPrivate = below(100) < 5;
        o.cacheTime = 1767225600 - static_cast<std::int64_t>(below(30 * 86400));
        o.lastModified = o.cacheTime - static_cast<std::int64_t>(below(365 * 86400));
        o.expires = o.cacheTime + 3600 + static_cast<std::int64_t>(below(30 * 86400));
        writer.addObject(o);
        shares.cyrillic += path.find_first_of("\xD0\xD1") != std::string::npos;
        shares.encoded += encoded;
        shares.other += other;
    }
    writer.commit();
    shares.objects = n;
    return shares;
}

}  // namespace ostrelo::bench

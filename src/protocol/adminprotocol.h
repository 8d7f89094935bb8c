#pragma once

// What the viewer and the administration object say to each other, by name: the class, its
// methods, the query flags, the cache view document's elements and attributes, and the content
// category letters. Names and numbers only; each is written here once, and both ends use it.

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace ostrelo::protocol {

// A name of plain ASCII, usable as 8-bit text and as UTF-16 (the automation calls' text) alike.
template <std::size_t N>
struct Name {
    char narrow[N]{};
    char16_t wide[N]{};

    consteval Name(const char (&s)[N])
    {
        for (std::size_t i = 0; i < N; ++i) {
            narrow[i] = s[i];
            wide[i] = static_cast<char16_t>(static_cast<unsigned char>(s[i]));
        }
    }
    constexpr const char *c_str() const { return narrow; }
    constexpr std::string_view str() const { return {narrow, N - 1}; }
    constexpr std::u16string_view u16() const { return {wide, N - 1}; }
    constexpr operator std::string_view() const { return str(); }
};

inline constexpr Name kAdminProgId("Qorvan.QorvanAdmin");

// The administration object's methods.
inline constexpr Name APILogon("APILogon");
inline constexpr Name APIHTTPCacheView("APIHTTPCacheView");
inline constexpr Name APIHTTPCacheRead("APIHTTPCacheRead");
// The body as the cache stores it, a coded body not decoded.
inline constexpr Name APIHTTPCacheReadStored("APIHTTPCacheReadStored");
inline constexpr Name APIHTTPCacheDelete("APIHTTPCacheDelete");
inline constexpr Name APIGetAttr("APIGetAttr");
inline constexpr Name APIHTTPCacheInfo("APIHTTPCacheInfo");

// Every method the object offers, for a gate that guards them by their dispatch ids.
inline constexpr std::array<std::u16string_view, 7> kMethods = {
    APILogon.u16(),   APIHTTPCacheView.u16(), APIHTTPCacheRead.u16(),  APIHTTPCacheDelete.u16(),
    APIGetAttr.u16(), APIHTTPCacheInfo.u16(), APIHTTPCacheReadStored.u16()};

// The ViewFlags bits of APIHTTPCacheView.
enum ViewFlag : std::int32_t {
    // The mask is a regular expression searched in the URL; clear, it must match the whole URL.
    ViewRegExpr = 1,
    // Objects of responses marked private are listed too.
    ViewPrivates = 2,
    ViewEnumAll = 4,
    // The detail attributes (Host, LocPath, User, CacheTime, LastModif) are sent.
    ViewDetailed = 8,
};

// APIGetAttr: attribute 3, option 0, is a proxy user's display name.
inline constexpr std::int32_t AttrUserDisplayName = 3;
inline constexpr std::int32_t AttrUserDisplayNameOption = 0;

// The cache view document: the element "HTTPCache" with the number of matching objects, one
// element "Object" per object of the page.
inline constexpr Name kListingElement("HTTPCache");
inline constexpr Name kTotalItems("TotalItems");
inline constexpr Name kObjectElement("Object");

// An object's attributes, in the order the server writes them and the viewer's grid shows them
// (one a column); the first five always, the rest with ViewDetailed.
enum Attribute : int { Handle, Path, Size, ContType, ContTypeTags, Host, LocPath, User, CacheTime, LastModif, AttributeCount };
inline constexpr int kMainAttributes = Host;
inline constexpr Name kHandle("Handle");
inline constexpr Name kPath("Path");
inline constexpr Name kSize("Size");
inline constexpr Name kContType("ContType");
inline constexpr Name kContTypeTags("ContTypeTags");
inline constexpr Name kHost("Host");
inline constexpr Name kLocPath("LocPath");
inline constexpr Name kUser("User");
inline constexpr Name kCacheTime("CacheTime");
inline constexpr Name kLastModif("LastModif");
inline constexpr std::array<std::string_view, AttributeCount> kAttributeNames = {
    kHandle.str(), kPath.str(),    kSize.str(), kContType.str(),  kContTypeTags.str(),
    kHost.str(),   kLocPath.str(), kUser.str(), kCacheTime.str(), kLastModif.str()};

// The content category letters, in the order the viewer offers them: text, documents, scripts,
// images, animation, other applications, documents with macros, archives, octet streams,
// executables, audio, video, models.
inline constexpr std::string_view kCategoryLetters = "TDSINAMZBEUVL";
inline constexpr std::size_t kCategoryCount = kCategoryLetters.size();
enum Category : char {
    CategoryText = kCategoryLetters[0],
    CategoryDocument = kCategoryLetters[1],
    CategoryScript = kCategoryLetters[2],
    CategoryImage = kCategoryLetters[3],
    CategoryAnimation = kCategoryLetters[4],
    CategoryApplication = kCategoryLetters[5],
    CategoryMacros = kCategoryLetters[6],
    CategoryArchive = kCategoryLetters[7],
    CategoryBinary = kCategoryLetters[8],
    CategoryExecutable = kCategoryLetters[9],
    CategoryAudio = kCategoryLetters[10],
    CategoryVideo = kCategoryLetters[11],
    CategoryModel = kCategoryLetters[12],
};

}  // namespace ostrelo::protocol

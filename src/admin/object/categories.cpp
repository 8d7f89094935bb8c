#include "admin/object/categories.h"

#include "adminprotocol.h"

#include <algorithm>
#include <string>

namespace ostrelo::admin {
namespace {

// Cutting at the semicolon comes before trimming, so a blank in front of it goes too: " Text/HTML
// ; charset=UTF-8" becomes "text/html".
std::string normalise(std::string_view contentType)
{
    if (const size_t semi = contentType.find(';'); semi != std::string_view::npos)
        contentType = contentType.substr(0, semi);
    // The cast matters where char is signed: bytes above 127 would be negative and pass for
    // blanks.
    while (!contentType.empty() && static_cast<unsigned char>(contentType.front()) <= ' ')
        contentType.remove_prefix(1);
    while (!contentType.empty() && static_cast<unsigned char>(contentType.back()) <= ' ')
        contentType.remove_suffix(1);
    std::string out(contentType);
    // Only A to Z are changed, so the result does not depend on the locale.
    std::transform(out.begin(), out.end(), out.begin(),
                   [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; });
    return out;
}

bool oneOf(std::string_view s, std::initializer_list<std::string_view> list)
{
    return std::find(list.begin(), list.end(), s) != list.end();
}

// substr shortens the count to what is there, so "text" against "text/" is simply false.
bool startsWith(std::string_view s, std::string_view prefix)
{
    return s.substr(0, prefix.size()) == prefix;
}

bool contains(std::string_view s, std::string_view part)
{
    return s.find(part) != std::string_view::npos;
}

}  // namespace

char categoryOf(std::string_view contentType)
{
    const std::string t = normalise(contentType);
    const std::string_view type(t);
    if (type.empty() || oneOf(type, {"application/octet-stream", "binary/octet-stream", "application/binary"}))
        return protocol::CategoryBinary;

    // Scripts are told apart before their top-level type: text/javascript is a script, not text.
    if (oneOf(type, {"application/javascript", "application/x-javascript", "application/ecmascript",
                     "application/x-ecmascript", "text/javascript", "text/x-javascript", "text/ecmascript",
                     "text/jscript", "text/vbscript", "text/vbs", "application/x-vbscript", "text/x-python",
                     "application/x-sh", "application/x-csh", "text/x-sh", "application/x-perl", "text/x-perl",
                     "application/x-powershell", "application/x-httpd-php", "application/wasm"}))
        return protocol::CategoryScript;
    if (startsWith(type, "text/"))
        return protocol::CategoryText;
    if (startsWith(type, "image/"))
        return protocol::CategoryImage;
    if (startsWith(type, "audio/"))
        return protocol::CategoryAudio;
    if (startsWith(type, "video/"))
        return protocol::CategoryVideo;
    if (startsWith(type, "model/") || startsWith(type, "x-world/") ||
        oneOf(type, {"application/vrml", "application/x-vrml", "application/vnd.ms-3mfdocument"}))
        return protocol::CategoryModel;

    // Office formats with macros say so in their type (…macroEnabled.12).
    if (startsWith(type, "application/vnd.ms-") && contains(type, "macroenabled"))
        return protocol::CategoryMacros;
    if (oneOf(type, {"application/x-shockwave-flash", "application/vnd.adobe.flash.movie", "application/futuresplash",
                     "application/x-director", "application/x-silverlight-app"}))
        return protocol::CategoryAnimation;
    if (oneOf(type, {"application/pdf", "application/msword", "application/rtf", "application/vnd.ms-excel",
                     "application/vnd.ms-powerpoint", "application/postscript", "application/epub+zip",
                     "application/vnd.visio", "application/x-latex"}) ||
        startsWith(type, "application/vnd.openxmlformats-officedocument.") ||
        startsWith(type, "application/vnd.oasis.opendocument."))
        return protocol::CategoryDocument;
    if (oneOf(type, {"application/zip", "application/x-zip-compressed", "application/gzip", "application/x-gzip",
                     "application/x-tar", "application/x-gtar", "application/x-bzip", "application/x-bzip2",
                     "application/x-xz", "application/zstd", "application/x-7z-compressed", "application/vnd.rar",
                     "application/x-rar-compressed", "application/x-compress", "application/x-lzip",
                     "application/x-lzma", "application/java-archive", "application/x-cpio", "application/x-arj"}))
        return protocol::CategoryArchive;
    if (oneOf(type, {"application/x-msdownload", "application/x-msdos-program", "application/x-dosexec",
                     "application/x-executable", "application/x-pie-executable", "application/x-elf",
                     "application/x-sharedlib", "application/vnd.microsoft.portable-executable",
                     "application/x-msi", "application/x-ms-installer", "application/x-ms-shortcut",
                     "application/x-mach-binary", "application/vnd.debian.binary-package",
                     "application/x-rpm", "application/x-apple-diskimage", "application/vnd.android.package-archive",
                     "application/x-bat", "application/hta"}))
        return protocol::CategoryExecutable;
    // Whatever else an application type is (JSON, XML, forms, fonts, ...).
    if (startsWith(type, "application/") || startsWith(type, "font/"))
        return protocol::CategoryApplication;
    return protocol::CategoryBinary;
}

// One byte above a space is enough to return the text as it came, with case, blanks and
// parameters. That result points into the caller's buffer and lives no longer than it; the
// fallback is a literal. A blank value shows as a type that categoryOf also files under 'B'.
std::string_view shownContentType(std::string_view contentType)
{
    for (const char c : contentType)
        if (static_cast<unsigned char>(c) > ' ')
            return contentType;
    return "application/octet-stream";
}

}  // namespace ostrelo::admin

/*
 * Tells whether content is a program, from its declared type, its file name or its first bytes,
 * and finds the file extension for a content type. Each kind of evidence is turned into database
 * types that isProgram(const QMimeType &) checks against one fixed list. Declared names and a few
 * leading signatures are also tested directly, so those answers don't depend on what the installed
 * database knows.
 */
#include "mime/mime.h"

#include <QMimeDatabase>
#include <QMimeType>
#include <QString>

#include <array>

namespace ostrelo::platform {
namespace {

QMimeType lookup(std::string_view contentType)
{
    static const QMimeDatabase db;
    // Type names are matched without regard to letter case, as the registry's keys were.
    const QString name = QString::fromUtf8(contentType.data(), static_cast<qsizetype>(contentType.size())).toLower();
    QMimeType t = db.mimeTypeForName(name);
    return t.isValid() ? t : QMimeType();
}

// Types that a desktop runs rather than shows, with everything that inherits from them. Some of
// these names are unknown to one database or another; a declared type is compared by name too.
constexpr std::array kProgramTypes = {
    "application/x-executable",
    "application/x-sharedlib",
    "application/x-pie-executable",
    "application/x-elf",
    "application/x-object",
    "application/x-core",
    "application/x-shellscript",
    "application/x-sh",
    "text/x-sh",
    "application/x-csh",
    "application/x-perl",
    "text/x-python",
    "text/x-python3",
    "application/x-python-bytecode",
    "application/x-ruby",
    "application/x-php",
    "text/x-tcl",
    "text/tcl",
    "application/x-awk",
    "text/x-lua",
    "application/x-desktop",
    "application/x-ms-dos-executable",
    "application/x-msdownload",
    "application/x-msdos-program",
    "application/x-dosexec",
    "application/x-winexe",
    "application/x-exe",
    "application/exe",
    "application/x-ms-shortcut",
    "application/x-msi",
    "application/x-ms-installer",
    "application/x-bat",
    "application/x-java-archive",
    "application/java-archive",
    "application/x-jar",
    "application/x-java-jnlp-file",
    "application/vnd.microsoft.portable-executable",
    "application/x-appimage",
    "application/vnd.appimage",
    "application/x-iso9660-appimage",
    "application/vnd.flatpak.ref",
    "application/vnd.flatpak",
    "application/vnd.snap",
    "application/x-deb",
    "application/x-debian-package",
    "application/vnd.debian.binary-package",
    "application/x-rpm",
    "application/x-redhat-package-manager",
    "application/x-powershell",
    "text/x-ms-regedit",
    "application/x-wine-extension-msp",
    "application/hta",
    "text/vbscript",
    "application/x-cd-image",
};

// The database makes every script language, ECMAScript (and so JSON and JavaScript) among them,
// a kind of this type: only the type itself counts, never what inherits from it.
constexpr std::string_view kExecutableParent = "application/x-executable";

bool listed(std::string_view name)
{
    for (const char *p : kProgramTypes)
        if (name == p)
            return true;
    return false;
}

// A type counts by its own name, by an alias or by an ancestor, since the database may use another
// spelling than the list or define a narrower kind of a listed type.
bool isProgram(const QMimeType &t)
{
    if (!t.isValid())
        return false;
    if (listed(t.name().toStdString()))
        return true;
    for (const QString &alias : t.aliases())
        if (listed(alias.toStdString()))
            return true;
    for (const QString &parent : t.allAncestors()) {
        const std::string p = parent.toStdString();
        // A type that is itself application/x-executable has already matched by name above. Other
        // listed ancestors do count, so a kind of application/x-shellscript is a program.
        if (p != kExecutableParent && listed(p))
            return true;
    }
    return false;
}

std::string lowerAscii(std::string_view s)
{
    std::string out(s);
    for (char &c : out)
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    return out;
}

// A zip whose first entry lies in META-INF/, as Java archives begin.
bool isJavaArchive(std::string_view head)
{
    // The fixed part of a zip entry header is 30 bytes. The size test also keeps the reads at 26
    // and 27 and the substr at 30 within the data.
    if (head.size() < 30 || head.substr(0, 4) != std::string_view("PK\x03\x04", 4))
        return false;
    // The name length is little-endian: bytes 0x14 0x00 give 20, the length of
    // "META-INF/MANIFEST.MF". The unsigned casts keep bytes from 0x80 up from turning negative.
    const auto nameLength = static_cast<std::size_t>(static_cast<unsigned char>(head[26]) |
                                                     (static_cast<unsigned char>(head[27]) << 8));
    // substr stops at the end of head, so a name cut short there simply fails the comparison
    // unless its first nine characters are present.
    const std::string_view name = head.substr(30, nameLength);
    return name.substr(0, 9) == "META-INF/";
}

}  // namespace

// The result includes the dot, as in ".png", and is empty when the type is unknown or has no
// preferred suffix.
std::string extensionForContentType(std::string_view contentType)
{
    const QMimeType t = lookup(contentType);
    if (!t.isValid())
        return {};
    const QString suffix = t.preferredSuffix();
    if (suffix.isEmpty())
        return {};
    return "." + suffix.toStdString();
}

bool isProgramType(std::string_view contentType)
{
    // Parameters and surrounding blanks must go because names are compared whole: " Text/X-SH ;
    // charset=utf-8" becomes "Text/X-SH" and then matches in lower case.
    std::string_view base = contentType.substr(0, contentType.find(';'));
    // Without the cast, bytes above 127 would be negative where char is signed and be trimmed as
    // blanks.
    while (!base.empty() && static_cast<unsigned char>(base.back()) <= 32)
        base.remove_suffix(1);
    while (!base.empty() && static_cast<unsigned char>(base.front()) <= 32)
        base.remove_prefix(1);
    return listed(lowerAscii(base)) || isProgram(lookup(base));
}

bool isProgramContent(std::string_view head)
{
    // The ELF literal is split because the E would otherwise be read as a further hex digit of the
    // escape.
    if (head.substr(0, 2) == "#!" || head.substr(0, 4) == "\x7f" "ELF" || isJavaArchive(head))
        return true;
    static const QMimeDatabase db;
    // fromRawData copies nothing, so the bytes behind head must stay valid until the lookup
    // returns.
    return isProgram(db.mimeTypeForData(QByteArray::fromRawData(head.data(), static_cast<qsizetype>(head.size()))));
}

bool isProgram(std::string_view contentType, std::string_view fileName, std::string_view head)
{
    // One positive answer is enough, and a harmless one never outweighs it: "text/plain" and
    // "notes.txt" with content starting "#!" is still a program.
    return isProgramType(contentType) || isProgramFile(fileName) || isProgramContent(head);
}

bool isProgramFile(std::string_view fileName)
{
    static const QMimeDatabase db;
    const QString name = QString::fromUtf8(fileName.data(), static_cast<qsizetype>(fileName.size()));
    // Several types may claim the same name pattern, and one program among them is enough. Only
    // the name is examined, so the file need not exist.
    for (const QMimeType &t : db.mimeTypesForFileName(name))
        if (isProgram(t))
            return true;
    return false;
}

}  // namespace ostrelo::platform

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

// Types that a desktop runs rather than shows, with everything that inherits from them.
constexpr std::array kProgramTypes = {
    "application/x-executable",
    "application/x-sharedlib",
    "application/x-pie-executable",
    "application/x-elf",
    "application/x-object",
    "application/x-core",
    "application/x-shellscript",
    "application/x-csh",
    "application/x-perl",
    "text/x-python",
    "text/x-python3",
    "application/x-ruby",
    "application/x-php",
    "text/x-tcl",
    "application/x-desktop",
    "application/x-ms-dos-executable",
    "application/x-msdownload",
    "application/x-ms-shortcut",
    "application/x-msi",
    "application/x-ms-installer",
    "application/x-msdos-program",
    "application/x-bat",
    "application/x-java-archive",
    "application/java-archive",
    "application/x-java-jnlp-file",
    "application/vnd.microsoft.portable-executable",
    "application/x-appimage",
    "application/vnd.flatpak.ref",
    "application/vnd.flatpak",
    "application/x-deb",
    "application/vnd.debian.binary-package",
    "application/x-rpm",
    "application/x-redhat-package-manager",
    "application/x-sh",
    "application/x-powershell",
    "text/x-ms-regedit",
    "application/x-wine-extension-msp",
    "application/hta",
    "text/vbscript",
    "application/x-cd-image",
};

bool isProgram(const QMimeType &t)
{
    if (!t.isValid())
        return false;
    for (const char *p : kProgramTypes)
        if (t.inherits(QString::fromLatin1(p)))
            return true;
    return false;
}

}  // namespace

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
    std::string_view base = contentType.substr(0, contentType.find(';'));
    while (!base.empty() && static_cast<unsigned char>(base.back()) <= 32)
        base.remove_suffix(1);
    while (!base.empty() && static_cast<unsigned char>(base.front()) <= 32)
        base.remove_prefix(1);
    return isProgram(lookup(base));
}

bool isProgramFile(std::string_view fileName)
{
    static const QMimeDatabase db;
    const QString name = QString::fromUtf8(fileName.data(), static_cast<qsizetype>(fileName.size()));
    for (const QMimeType &t : db.mimeTypesForFileName(name))
        if (isProgram(t))
            return true;
    return false;
}

}  // namespace ostrelo::platform

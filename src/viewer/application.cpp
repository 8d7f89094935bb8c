#include "application.h"
#include "errorbox.h"
#include "errorhints.h"

#include "automation/classregistry.h"
#include "stream/stream.h"

#include <QApplication>
#include <QDir>
#include <QFileInfo>
#include <QFont>
#include <QFontDatabase>
#include <QFontMetrics>
#include <QIcon>
#include <QLibraryInfo>
#include <QTranslator>
#include <QProxyStyle>

#include <cstdlib>
#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace ostrelo::viewer {
namespace {

// The designed metrics are Tahoma's. A system Tahoma wins; else the Tahoma-metric font that
// Debian ships with its Wine fonts; else the desktop's sans serif at the same pixel size.
QString windowFontFamily()
{
    if (QFontDatabase::families().contains(QStringLiteral("Tahoma")))
        return QStringLiteral("Tahoma");
    for (const char *folder : {"/usr/share/wine/fonts/", "/usr/share/fonts/truetype/wine/"}) {
        const QString dir = QString::fromLatin1(folder);
        const int id = QFontDatabase::addApplicationFont(dir + QStringLiteral("tahoma.ttf"));
        if (id >= 0) {
            QFontDatabase::addApplicationFont(dir + QStringLiteral("tahomabd.ttf"));
            const QStringList families = QFontDatabase::applicationFontFamilies(id);
            if (!families.isEmpty())
                return families.constFirst();
        }
    }
    return QFontDatabase::systemFont(QFontDatabase::GeneralFont).family();
}

// Passwords show "*" for every character, as the window was designed.
class ViewerStyle final : public QProxyStyle {
public:
    int styleHint(StyleHint hint, const QStyleOption *option, const QWidget *widget,
                  QStyleHintReturn *returnData) const override
    {
        if (hint == SH_LineEdit_PasswordCharacter)
            return '*';
        return QProxyStyle::styleHint(hint, option, widget, returnData);
    }
};

}  // namespace

void setupApplication(QApplication &app)
{
#if defined(__GLIBC__)
    // A refresh takes and gives back pages of a megabyte or two a thousand times over (the
    // replies, their converted text, the parsed tree) and a grid's worth when the next one
    // starts. With the allocator's defaults each of them went back to the system and was faulted
    // in afresh (about 170,000 page faults a million objects); kept, they are used again.
    mallopt(M_MMAP_THRESHOLD, 32 << 20);
    mallopt(M_TRIM_THRESHOLD, 256 << 20);
#endif
    QApplication::setApplicationName(QStringLiteral("ostrelo"));
    QApplication::setOrganizationName(QStringLiteral("Velmora"));
    QGuiApplication::setDesktopFileName(QStringLiteral("ostrelo"));
    app.setStyle(new ViewerStyle);

    QFont f(windowFontFamily());
    f.setPixelSize(11);
    // Another font than Tahoma is scaled until the widest caption fits its designed box again
    // (the box of "Privates": 254 px, of which the check mark and its gap take 21).
    const QString widest = QStringLiteral("Выводить объекты с HTTP атрибутом private");
    while (f.pixelSize() > 8 && QFontMetrics(f).horizontalAdvance(widest) > 254 - 21)
        f.setPixelSize(f.pixelSize() - 1);
    QApplication::setFont(f);

    // Qt's own buttons and dialogs speak the window's language, whatever the desktop's locale.
    auto *translator = new QTranslator(&app);
    if (translator->load(QStringLiteral("qtbase_ru"), QLibraryInfo::path(QLibraryInfo::TranslationsPath)))
        QApplication::installTranslator(translator);
    else
        delete translator;
    QApplication::setWindowIcon(applicationIcon());
    widgets::setErrorHint(&errorHint);
}

QIcon applicationIcon()
{
    // The installed icon, else the build tree's: the program runs from either.
    QIcon icon = QIcon::fromTheme(QStringLiteral("ostrelo"));
    if (!icon.isNull())
        return icon;
    const QString here = QCoreApplication::applicationDirPath();
    const QString file = here + QStringLiteral("/../share/icons/hicolor/scalable/apps/ostrelo.svg");
    return QFileInfo::exists(file) ? QIcon(file) : QIcon();
}

std::vector<std::filesystem::path> classFolders()
{
    QString system = qEnvironmentVariable("OSTRELO_CLASSES_DIR");
    if (system.isEmpty())
        system = QCoreApplication::applicationDirPath() + QStringLiteral("/../share/ostrelo/classes");
    QString config = qEnvironmentVariable("XDG_CONFIG_HOME");
    if (config.isEmpty())
        config = QDir::homePath() + QStringLiteral("/.config");
    return {QDir::cleanPath(system).toStdString(), QDir::cleanPath(config + QStringLiteral("/ostrelo/classes")).toStdString()};
}

void registerClasses()
{
    stream::registerStreamClass();
    // What Qorvan.QorvanAdmin is comes from the registration files: the module in-process, or
    // the local server that runs under the account owning the cache.
    for (const std::string &message : automation::loadRegistrationFolders(classFolders()))
        qWarning("class registration %s", message.c_str());
}

}  // namespace ostrelo::viewer

#include "application.h"
#include "automation/classregistry.h"
#include "contypes.h"
#include "tfmain.h"
#include "version/version.h"

#include <QApplication>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>

using namespace ostrelo;

namespace {

constexpr const char *kHelp = R"(Usage: ostrelo [OPTION]

The cache viewer of the Qorvan Gate proxy server: lists the objects the proxy has cached and
opens, saves or deletes them, through the server's administration object.

Options:
  --help      show this text and exit
  --version   show the version and exit

The settings are kept in ~/.config/ostrelo/registry.reg. Qt's own options (-platform, -style,
...) are taken as well. The manual page ostrelo(1) says more.
)";

int print(const char *what, const char *text)
{
    errno = 0;
    if (std::fputs(text, stdout) < 0 || std::fflush(stdout) != 0 || std::fclose(stdout) != 0) {
        std::fprintf(stderr, "ostrelo: Cannot write the %s: %s\n", what, std::strerror(errno != 0 ? errno : EIO));
        return 1;
    }
    return 0;
}

// The options that are answered before any window or display is touched: an exit status when
// the program is to end here.
std::optional<int> handleCommandLine(int argc, char *argv[])
{
    for (int i = 1; i < argc; ++i) {
        const std::string_view a = argv[i];
        if (a == "--help" || a == "-h")
            return print("help", kHelp);
        if (a == "--version") {
            const std::string text = std::string("ostrelo ") + versionText() + "\n";
            return print("version", text.c_str());
        }
    }
    return std::nullopt;
}

}  // namespace

int main(int argc, char *argv[])
{
    if (const std::optional<int> rc = handleCommandLine(argc, argv))
        return *rc;
    QApplication app(argc, argv);
    automation::coInitialize();
    viewer::setupApplication(app);
    viewer::registerClasses();

    int rc = 0;
    {
        viewer::TFMain fmain;
        viewer::FMain = &fmain;
        viewer::TFConTypes contypes;
        viewer::FConTypes = &contypes;
        fmain.setConnectAfterFirstPaint(true);
        fmain.show();
        rc = app.exec();
        viewer::FConTypes = nullptr;
        viewer::FMain = nullptr;
    }
    automation::coUninitialize();
    return rc;
}

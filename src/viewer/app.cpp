#include "application.h"
#include "automation/classregistry.h"
#include "contypes.h"
#include "protect/protect.h"
#include "registry/registry.h"
#include "settings.h"
#include "text/utf.h"
#include "tfmain.h"
#include "version/version.h"

#include <QApplication>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <exception>
#include <iostream>
#include <optional>
#include <string>
#include <string_view>

#include <termios.h>
#include <unistd.h>

using namespace ostrelo;

namespace {

constexpr const char *kHelp = R"(Usage: ostrelo [OPTION]

The cache viewer of the Qorvan Gate proxy server: lists the objects the proxy has cached and
opens, saves or deletes them, through the server's administration object.

Options:
  --help            show this text and exit
  --version         show the version and exit
  --store-password  store the API password read from standard input for this user, as the
                    window stores a typed one, and exit (a stored password is never replaced:
                    exit status 2 when another one is stored)
  --refresh         list the cache once the start-up connect has logged on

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

// --store-password: a script that sets up this user's window (the demo) stores the API password
// read from standard input as the window stores a typed one, with no window and no display. A
// stored password is never replaced. Exit status: 0 stored (or the same one stored already),
// 2 another password is stored and kept, 1 no password given or the settings not written.
int storePasswordOption()
{
    const bool terminal = ::isatty(STDIN_FILENO);
    termios saved{};
    if (terminal) {
        std::cerr << "API password: " << std::flush;
        ::tcgetattr(STDIN_FILENO, &saved);
        termios quiet = saved;
        quiet.c_lflag &= static_cast<tcflag_t>(~ECHO);
        ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &quiet);
    }
    std::string pass;
    const bool got = static_cast<bool>(std::getline(std::cin, pass));
    if (terminal) {
        ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &saved);
        std::cerr << "\n";
    }
    if (!pass.empty() && pass.back() == '\r')
        pass.pop_back();
    // As the window sees it: a password of blanks and control characters is none.
    if (!got || text::trimControls(pass).empty()) {
        platform::wipe(pass);
        std::cerr << "ostrelo: no API password on standard input\n";
        return 1;
    }
    const std::string hive = platform::Registry::hivePath();
    try {
        platform::Registry reg;
        const viewer::Settings::Offer offer = viewer::Settings::offerPassword(reg, pass);
        platform::wipe(pass);
        switch (offer) {
        case viewer::Settings::Offer::Stored:
            std::cout << "Stored the API password for this user in " << hive << ".\n";
            return 0;
        case viewer::Settings::Offer::AlreadyStored:
            std::cout << "This API password is stored for this user already (" << hive << ").\n";
            return 0;
        case viewer::Settings::Offer::Refused:
            std::cerr << "ostrelo: another API password is stored for this user in " << hive
                      << "; it is kept.\n";
            return 2;
        }
    } catch (const std::exception &e) {
        platform::wipe(pass);
        std::cerr << "ostrelo: the API password was not stored: " << e.what() << "\n";
    }
    return 1;
}

// The options that are answered before any window or display is touched: an exit status when
// the program is to end here.
std::optional<int> handleCommandLine(int argc, char *argv[])
{
    if (argc == 2 && std::strcmp(argv[1], "--store-password") == 0)
        return storePasswordOption();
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
    // --refresh: the window lists the cache once its start-up connect has logged on.
    const bool refresh = QCoreApplication::arguments().contains(QStringLiteral("--refresh"));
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
        fmain.setRefreshAfterConnect(refresh);
        fmain.show();
        rc = app.exec();
        viewer::FConTypes = nullptr;
        viewer::FMain = nullptr;
    }
    automation::coUninitialize();
    return rc;
}

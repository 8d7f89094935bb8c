/*
 * Picks a mode from the arguments: prints the version, joins a viewer's connection to the local
 * server, or serves, and ends with that mode's exit code.
 */
#include "admin/daemon/bridge.h"
#include "admin/daemon/server.h"
#include "version/version.h"

#include <cerrno>
#include <cstring>
#include <iostream>

#include <cstring>

int main(int argc, char **argv)
{
    if (argc == 2 && std::strcmp(argv[1], "--version") == 0) {
        // A failed stream write need not set errno, so it starts at zero and EIO stands in.
        errno = 0;
        if (!(std::cout << "qorvan-gate-admind " << ostrelo::versionText() << "\n" << std::flush)) {
            std::cerr << "qorvan-gate-admind: Cannot write the version: " << std::strerror(errno != 0 ? errno : EIO)
                      << "\n";
            return 1;
        }
        return 0;
    }
    if (argc > 1 && std::strcmp(argv[1], "--bridge") == 0)
        return ostrelo::admin::daemon::runBridge(std::vector<std::string>(argv + 2, argv + argc));
    return ostrelo::admin::daemon::runServer(std::vector<std::string>(argv + 1, argv + argc));
}

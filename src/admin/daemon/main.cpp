#include "admin/daemon/bridge.h"
#include "admin/daemon/server.h"

#include <cstring>

int main(int argc, char **argv)
{
    if (argc > 1 && std::strcmp(argv[1], "--bridge") == 0)
        return ostrelo::admin::daemon::runBridge(std::vector<std::string>(argv + 2, argv + argc));
    return ostrelo::admin::daemon::runServer(std::vector<std::string>(argv + 1, argv + argc));
}

/*
 * Hands the arguments after the program name to runServer().
 */
#include "admin/daemon/server.h"

int main(int argc, char **argv)
{
    return ostrelo::admin::daemon::runServer(std::vector<std::string>(argv + 1, argv + argc));
}

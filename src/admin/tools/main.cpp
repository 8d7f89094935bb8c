#include "admin/base/datahome.h"
#include "admin/tools/cli.h"
#include "admin/tools/fdoutput.h"
#include "version/version.h"

#include <cstring>
#include <iostream>

#include <unistd.h>

int main(int argc, char **argv)
{
    using namespace ostrelo::admin;
    FdOutput buffer(STDOUT_FILENO);
    std::ostream out(&buffer);
    int rc = 0;
    if (argc == 2 && std::strcmp(argv[1], "--version") == 0) {
        out << "qorvan-admin " << ostrelo::versionText() << "\n";
        if (!out.flush()) {
            std::cerr << "qorvan-admin: Cannot write the version: " << errnoText(buffer.error()) << "\n";
            return 1;
        }
    } else {
        rc = runCli(std::vector<std::string>(argv + 1, argv + argc), std::cin, out, std::cerr);
    }
    if (!buffer.close() && rc == 0) {
        std::cerr << "qorvan-admin: Cannot close the standard output: " << errnoText(buffer.error()) << "\n";
        rc = 1;
    }
    return rc;
}

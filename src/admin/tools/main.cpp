/*
 * Passes the arguments, without the program name, and the standard streams to runCli.
 */
#include "admin/tools/cli.h"

#include <iostream>

int main(int argc, char **argv)
{
    std::vector<std::string> args(argv + 1, argv + argc);
    return ostrelo::admin::runCli(args, std::cin, std::cout, std::cerr);
}

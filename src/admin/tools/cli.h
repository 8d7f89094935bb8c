#pragma once

#include <iosfwd>
#include <string>
#include <vector>

namespace ostrelo::admin {

// The qorvan-admin tool; args without the program name. Returns the exit status: 0 done,
// 1 failed, 2 bad arguments.
int runCli(const std::vector<std::string> &args, std::istream &in, std::ostream &out, std::ostream &err);

}  // namespace ostrelo::admin

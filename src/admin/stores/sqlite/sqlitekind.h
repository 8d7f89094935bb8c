#pragma once

#include "admin/object/objectstore.h"

#include <filesystem>
#include <ostream>
#include <string>
#include <vector>

namespace ostrelo::admin::sqlite {

// The server's own store in the table of kinds. It has no keys in server.conf.
bool readConfigKey(ServerConfig &config, const std::string &key, const std::string &value, const std::string &where);
void writeConfigKeys(const ServerConfig &config, std::string &text);
void checkConfig(const ServerConfig &config, const std::string &source);
// "config store sqlite" takes no options; the other kinds' keys stay in the file.
std::string configure(ServerConfig &config, const std::vector<std::string> &options, const std::filesystem::path &home);
// Counts (and with repair mends) what checkStore finds, as qorvan-admin check prints it.
int check(const std::filesystem::path &home, bool repair, std::ostream &out);

}  // namespace ostrelo::admin::sqlite

/*
 * Finds the user's configuration and data folders from the environment and creates folder chains
 * that only the owner can enter. Both lookups share one rule: an absolute value in the variable
 * wins, otherwise a fixed suffix is added to the home folder. makeFolders() climbs through
 * parentFolder() to the nearest existing ancestor and creates folders downwards from there.
 */
#include "registry/userfolders.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

namespace ostrelo::platform::userfolders {
namespace {

std::string homeFolder()
{
    if (const char *home = std::getenv("HOME"); home && *home)
        return home;
    if (const passwd *pw = ::getpwuid(::getuid()); pw && pw->pw_dir)
        return pw->pw_dir;
    return "/";
}

// The rules say a relative value is to be ignored.
std::string fromEnvironment(const char *variable, const char *fallbackBelowHome)
{
    if (const char *dir = std::getenv(variable); dir && dir[0] == '/')
        return dir;
    return homeFolder() + fallbackBelowHome;
}

}  // namespace

std::string configHome()
{
    return fromEnvironment("XDG_CONFIG_HOME", "/.config");
}

std::string dataHome()
{
    return fromEnvironment("XDG_DATA_HOME", "/.local/share");
}

std::string parentFolder(const std::string &path)
{
    // "/a/b" gives "/a", "/a" gives "/" and a bare "a" gives ".".
    const size_t slash = path.rfind('/');
    if (slash == std::string::npos)
        return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

bool makeFolders(const std::string &path, std::string &error)
{
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0) {
        if (S_ISDIR(st.st_mode))
            return true;
        error = "'" + path + "' is not a folder";
        return false;
    }
    if (errno != ENOENT) {
        error = "Cannot reach the folder '" + path + "': " + std::strerror(errno);
        return false;
    }
    const std::string parent = parentFolder(path);
    // "/" and "." are their own parents, which ends the recursion.
    if (parent != path && !makeFolders(parent, error))
        return false;
    // EEXIST counts as success because another process may create the folder after the stat()
    // above.
    if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) {
        error = "Cannot create the folder '" + path + "': " + std::strerror(errno);
        return false;
    }
    return true;
}

}  // namespace ostrelo::platform::userfolders

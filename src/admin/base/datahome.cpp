/*
 * Works out where the server's data lives and puts folders and files there. Finding the folder
 * only computes a path, so a caller has to create it before writing into it. Failures that these
 * functions detect are thrown as AdminError.
 */
#include "admin/base/datahome.h"

#include "registry/userfolders.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

namespace ostrelo::admin {

std::string errnoText(int err)
{
    return std::strerror(err);
}

std::filesystem::path dataHome()
{
    if (const char *home = std::getenv("QORVAN_GATE_HOME"); home && *home)
        return std::filesystem::path(home);
    // A relative XDG_DATA_HOME is invalid by the base directory rules and is ignored.
    if (const char *xdg = std::getenv("XDG_DATA_HOME"); xdg && *xdg == '/')
        return std::filesystem::path(xdg) / "qorvan-gate";
    std::string userHome;
    // An unset or empty HOME falls back to the user database entry of the real user id.
    if (const char *h = std::getenv("HOME"); h && *h) {
        userHome = h;
    } else if (const passwd *pw = ::getpwuid(::getuid()); pw && pw->pw_dir) {
        userHome = pw->pw_dir;
    } else {
        throw AdminError("Cannot find the Qorvan Gate data folder: neither QORVAN_GATE_HOME nor HOME is set");
    }
    return std::filesystem::path(userHome) / ".local" / "share" / "qorvan-gate";
}

void ensurePrivateFolder(const std::filesystem::path &folder)
{
    std::string error;
    if (!platform::userfolders::makeFolders(folder.string(), error))
        throw AdminError(error);
}

void writePrivateFile(const std::filesystem::path &file, std::string_view data)
{
    std::string tmp = file.string() + ".XXXXXX";
    // The call replaces the X's in tmp with the name it chose. The file sits beside its target,
    // since a rename cannot cross file systems.
    const int fd = ::mkostemp(tmp.data(), O_CLOEXEC);
    if (fd < 0)
        throw AdminError("Cannot write '" + file.string() + "': " + errnoText(errno));
    size_t done = 0;
    while (done < data.size()) {
        // A write may take only part of the data, so the loop goes on from what was accepted.
        const ssize_t n = ::write(fd, data.data() + done, data.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            // The cleanup calls can overwrite errno, so it is saved first.
            const int err = errno;
            ::close(fd);
            ::unlink(tmp.c_str());
            throw AdminError("Cannot write '" + file.string() + "': " + errnoText(err));
        }
        done += static_cast<size_t>(n);
    }
    // The rename comes last, so the target name never refers to data that has not been flushed.
    if (::fsync(fd) != 0 || ::close(fd) != 0 || ::rename(tmp.c_str(), file.c_str()) != 0) {
        const int err = errno;
        ::unlink(tmp.c_str());
        throw AdminError("Cannot write '" + file.string() + "': " + errnoText(err));
    }
}

}  // namespace ostrelo::admin

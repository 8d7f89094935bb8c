#include "files/wholefile.h"

#include "files/fd.h"

#include <atomic>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <random>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace ostrelo::platform {
namespace {

std::atomic<bool> g_unnamedAllowed{true};

[[noreturn]] void fail(const std::string &what, int err)
{
    throw WriteFailure(what.empty() ? std::string(std::strerror(err)) : what + ": " + std::strerror(err));
}

std::string parentOf(const std::string &path)
{
    const auto slash = path.rfind('/');
    if (slash == std::string::npos)
        return ".";
    if (slash == 0)
        return "/";
    return path.substr(0, slash);
}

std::string baseOf(const std::string &path)
{
    const auto slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// The file that writing through the name reaches: links at the last component are followed
// (a dangling one names the file to create). The folders on the way resolve as usual.
std::string followLinks(std::string path)
{
    for (int hops = 0; hops < 40; ++hops) {
        struct stat st {};
        if (::lstat(path.c_str(), &st) != 0 || !S_ISLNK(st.st_mode))
            return path;
        std::string target(static_cast<size_t>(st.st_size > 0 ? st.st_size : 256) + 1, '\0');
        const ssize_t n = ::readlink(path.c_str(), target.data(), target.size());
        if (n < 0)
            fail("", errno);
        target.resize(static_cast<size_t>(n));
        path = (!target.empty() && target[0] == '/') ? target : parentOf(path) + "/" + target;
    }
    fail("", ELOOP);
}

constexpr char kNameChars[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";

std::string randomTemporaryName(std::string_view prefix)
{
    // One generator a thread: writers on several threads draw names at once.
    thread_local std::mt19937_64 rng{std::random_device{}()};
    std::string name(prefix);
    for (int i = 0; i < 6; ++i)
        name.push_back(kNameChars[rng() % (sizeof kNameChars - 1)]);
    return name;
}

// A name randomTemporaryName can draw: the prefix and six of its characters.
bool isTemporaryName(std::string_view name, std::string_view prefix)
{
    if (name.size() != prefix.size() + 6 || !name.starts_with(prefix))
        return false;
    const std::string_view chars(kNameChars, sizeof kNameChars - 1);
    return name.substr(prefix.size()).find_first_not_of(chars) == std::string_view::npos;
}

// A named temporary file in the folder, created exclusively, never through a link.
int createNamed(int dirFd, mode_t mode, std::string_view prefix, std::string &name)
{
    for (int tries = 0; tries < 100; ++tries) {
        name = randomTemporaryName(prefix);
        const int fd = ::openat(dirFd, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
        if (fd >= 0 || errno != EEXIST)
            return fd;
    }
    errno = EEXIST;
    return -1;
}

// Gives an unnamed file a name in the folder; false with errno when it cannot.
bool linkUnnamed(int fd, int dirFd, const std::string &name)
{
    const std::string self = "/proc/self/fd/" + std::to_string(fd);
    if (::linkat(AT_FDCWD, self.c_str(), dirFd, name.c_str(), AT_SYMLINK_FOLLOW) == 0)
        return true;
    if (errno != ENOENT)
        return false;
    // Without /proc; this form needs a privilege most users lack.
    return ::linkat(fd, "", dirFd, name.c_str(), AT_EMPTY_PATH) == 0;
}

// One attempt at the write, through an unnamed file when `unnamed`, else a named one. False when
// the unnamed file could not be given a name: nothing is left behind and the caller tries again
// with a named one.
// options.beforeReplace runs once over the attempts: beforeReplaceDone says it has.
bool writeOnce(int dirFd, const std::string &folder, const std::string &name, IfExists ifExists, mode_t createMode,
               const struct stat *old, const std::function<bool(int fd)> &produce, bool unnamed,
               const WholeFileOptions &options, bool &beforeReplaceDone)
{
    Fd fd(unnamed ? ::openat(dirFd, ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, createMode) : -1);
    if (!unnamed)
        errno = EOPNOTSUPP;
    std::string named;  // empty while the file has no name
    if (fd.get() < 0) {
        // EOPNOTSUPP: the file system has no unnamed files; EISDIR/EINVAL: an older kernel.
        if (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL)
            fail("cannot create a file in '" + folder + "'", errno);
        fd.reset(createNamed(dirFd, createMode, options.temporaryPrefix, named));
        if (fd.get() < 0)
            fail("cannot create a file in '" + folder + "'", errno);
    }
    auto discard = [&](const std::string &what, int err) {
        fd.reset();
        if (!named.empty())
            ::unlinkat(dirFd, named.c_str(), 0);
        if (err == EEXIST && what.empty())
            throw WriteFailure("the file already exists");
        fail(what, err);
    };

    if (!produce(fd.get()))
        discard("writing failed", errno);
    if (createMode == 0600 && !old)
        ::fchmod(fd.get(), 0600);  // the umask may have taken the user's own bits too
    if (old) {
        if (old->st_uid != ::geteuid() || old->st_gid != ::getegid())
            (void)::fchown(fd.get(), old->st_uid, old->st_gid);  // allowed for the superuser and for a group of ours
        // The permission bits; set-user and set-group bits are dropped, as a write by another
        // user drops them, so that saved content never becomes a privileged program.
        ::fchmod(fd.get(), old->st_mode & 0777);
    }
    if (::fsync(fd.get()) != 0)
        discard("flushing to disk failed", errno);
    if (!named.empty() && ::close(fd.release()) != 0)
        discard("closing the file failed", errno);
    if (options.beforeReplace && !beforeReplaceDone) {
        beforeReplaceDone = true;
        try {
            options.beforeReplace();
        } catch (...) {
            fd.reset();
            if (!named.empty())
                ::unlinkat(dirFd, named.c_str(), 0);
            throw;
        }
    }

    if (named.empty()) {
        // A new name is taken atomically; an existing one is replaced through a short-lived
        // named file, which a crash in that moment leaves for the next write to remove.
        if (linkUnnamed(fd.get(), dirFd, name)) {
            fd.reset();
        } else if (errno != EEXIST) {
            return false;
        } else if (ifExists == IfExists::Refuse) {
            discard("", EEXIST);
        } else {
            bool linked = false;
            for (int tries = 0; tries < 100 && !linked; ++tries) {
                named = randomTemporaryName(options.temporaryPrefix);
                linked = linkUnnamed(fd.get(), dirFd, named);
                if (!linked && errno != EEXIST)
                    return false;
            }
            if (!linked) {
                named.clear();
                discard("", EEXIST);
            }
            // The short-lived name is renamed at once; the descriptor is closed after.
            if (::renameat(dirFd, named.c_str(), dirFd, name.c_str()) != 0)
                discard("", errno);
            fd.reset();
        }
    } else {
        if (ifExists == IfExists::Replace) {
            if (::renameat(dirFd, named.c_str(), dirFd, name.c_str()) != 0)
                discard("", errno);
        } else {
            // linkat refuses an existing name atomically, where a test before renaming would race.
            if (::linkat(dirFd, named.c_str(), dirFd, name.c_str(), 0) != 0)
                discard("", errno);
            ::unlinkat(dirFd, named.c_str(), 0);
        }
    }
    return true;
}

}  // namespace

void setUnnamedFilesAllowed(bool allowed)
{
    g_unnamedAllowed = allowed;
}

int removeOwnFiles(int dirFd, const std::function<bool(std::string_view name)> &nameFits,
                   const std::function<bool(const struct stat &st)> &statusFits)
{
    const int copy = ::fcntl(dirFd, F_DUPFD_CLOEXEC, 0);
    if (copy < 0)
        return 0;
    DIR *dir = ::fdopendir(copy);
    if (!dir) {
        ::close(copy);
        return 0;
    }
    int removed = 0;
    while (const dirent *e = ::readdir(dir)) {
        if (!nameFits(e->d_name))
            continue;
        struct stat st {};
        if (::fstatat(dirFd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0)
            continue;
        if (!S_ISREG(st.st_mode) || st.st_uid != ::geteuid() || !statusFits(st))
            continue;
        if (::unlinkat(dirFd, e->d_name, 0) == 0)
            ++removed;
    }
    ::closedir(dir);
    return removed;
}

int removeStaleTemporaries(int dirFd, std::chrono::seconds maxAge, std::string_view prefix)
{
    const std::time_t now = std::time(nullptr);
    return removeOwnFiles(
        dirFd, [&](std::string_view name) { return isTemporaryName(name, prefix); },
        [&](const struct stat &st) { return now - st.st_mtime >= maxAge.count(); });
}

void writeWholeFile(const std::string &path, FileAccess access, IfExists ifExists,
                    const std::function<bool(int fd)> &produce, const WholeFileOptions &options)
{
    const std::string target = access == FileAccess::Shared ? followLinks(path) : path;
    const std::string folder = parentOf(target);
    const std::string name = baseOf(target);
    if (name.empty() || name == "." || name == "..")
        fail("", EISDIR);

    Fd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (dir.get() < 0)
        fail("cannot create a file in '" + folder + "'", errno);
    removeStaleTemporaries(dir.get(), std::chrono::seconds(60), options.temporaryPrefix);

    // What the new file takes over from the one it replaces.
    struct stat old {};
    const bool keep = access == FileAccess::Shared &&
                      ::fstatat(dir.get(), name.c_str(), &old, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(old.st_mode);
    // A new shared file gets 0666 less the umask from the kernel; a kept mode is set afterwards,
    // so the content is never open wider than the file it replaces.
    const mode_t createMode = (access == FileAccess::Private || keep) ? 0600 : 0666;

    // An unnamed file that cannot be given a name (no /proc, say) is given up for a named one.
    bool beforeReplaceDone = false;
    for (bool unnamed = g_unnamedAllowed;; unnamed = false) {
        if (writeOnce(dir.get(), folder, name, ifExists, createMode, keep ? &old : nullptr, produce, unnamed, options,
                      beforeReplaceDone))
            break;
    }
    ::fsync(dir.get());
}

}  // namespace ostrelo::platform

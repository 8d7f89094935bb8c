/*
 * Turns a folder descriptor and a relative path into a descriptor of a regular file, in three
 * stages: the path's text is checked, the file is opened, and what was opened is checked through
 * its descriptor. One openat2 call does the opening; where that is unavailable or switched off,
 * openByComponents walks the path and leaves its errno for the same translation by fromErrno. The
 * caller's Fd is assigned only in the last step, so on any other result it keeps what it held.
 */
#include "admin/tools/beneath.h"

#include <algorithm>
#include <cerrno>
#include <string_view>
#include <vector>

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace ostrelo::admin {
namespace {

bool g_openat2Disabled = false;

BeneathResult fromErrno(int e, int &err)
{
    err = e;
    switch (e) {
    case ENOENT:
        return BeneathResult::NotFound;
    case ELOOP:
        return BeneathResult::Link;
    case EXDEV:
        return BeneathResult::Outside;
    case ENOTDIR:
        // A component that should be a folder is a file, or (with O_NOFOLLOW) a link to one.
        return BeneathResult::NotFound;
    default:
        return BeneathResult::Failed;
    }
}

// O_NONBLOCK: opening a FIFO must not wait for a writer; the check below refuses it anyway.
constexpr int kFileFlags = O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK;

// Empty and "." pieces are dropped first, so "a//./b" becomes a, then b. Returns an unowned
// descriptor, or -1 with errno set, as the openat2 call does.
int openByComponents(int dir, const std::string &rel)
{
    std::vector<std::string_view> parts;
    std::string_view rest(rel);
    while (!rest.empty()) {
        const size_t slash = rest.find('/');
        const std::string_view part = rest.substr(0, slash);
        if (!part.empty() && part != ".")
            parts.push_back(part);
        rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
    }
    if (parts.empty()) {
        errno = ENOENT;
        return -1;
    }
    Fd current;
    int at = dir;
    for (size_t i = 0; i + 1 < parts.size(); ++i) {
        const std::string name(parts[i]);
        Fd next(::openat(at, name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (!next) {
            // O_PATH with O_NOFOLLOW opens a link itself rather than failing: ENOTDIR tells.
            struct stat st {};
            if (errno == ENOTDIR && ::fstatat(at, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode))
                errno = ELOOP;
            return -1;
        }
        // at only borrows the descriptor number, so current must hold this folder open until the
        // next openat has used it.
        current = std::move(next);
        at = current.get();
    }
    const std::string last(parts.back());
    return ::openat(at, last.c_str(), kFileFlags | O_NOFOLLOW);
}

}  // namespace

void setOpenat2DisabledForTesting(bool disabled)
{
    g_openat2Disabled = disabled;
}

BeneathResult openBeneath(int dir, const std::string &rel, Fd &file, int &err)
{
    err = 0;
    if (rel.empty() || rel.front() == '/')
        return BeneathResult::Outside;
    // Compares whole pieces: "a/.." gives "a", then "..", and is refused, while "a..b" passes.
    // After a trailing slash at equals the size, and the last piece is empty.
    for (size_t at = 0; at <= rel.size();) {
        const size_t slash = std::min(rel.find('/', at), rel.size());
        if (std::string_view(rel).substr(at, slash - at) == "..")
            return BeneathResult::Outside;
        at = slash + 1;
    }
    int fd = -1;
    bool done = false;
#ifdef SYS_openat2
    if (!g_openat2Disabled) {
        open_how how{};
        how.flags = static_cast<unsigned long long>(kFileFlags);
        how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
        fd = static_cast<int>(::syscall(SYS_openat2, dir, rel.c_str(), &how, sizeof how));
        // Kernels before 5.6, and sandboxes that filter the call, say ENOSYS or EPERM.
        done = fd >= 0 || (errno != ENOSYS && errno != EPERM);
    }
#endif
    if (!done)
        fd = openByComponents(dir, rel);
    if (fd < 0)
        return fromErrno(errno, err);
    Fd opened(fd);
    struct stat st {};
    if (::fstat(opened.get(), &st) != 0)
        return fromErrno(errno, err);
    if (!S_ISREG(st.st_mode))
        return BeneathResult::NotRegular;
    // Non-blocking mode served only the open; the caller gets a descriptor with ordinary blocking
    // reads.
    const int flags = ::fcntl(opened.get(), F_GETFL);
    if (flags >= 0)
        ::fcntl(opened.get(), F_SETFL, flags & ~O_NONBLOCK);
    file = std::move(opened);
    return BeneathResult::Opened;
}

}  // namespace ostrelo::admin

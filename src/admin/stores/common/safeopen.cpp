/*
 * Opens files below a root folder by walking the relative path one openat at a time, each from the
 * folder already held open, and packs a file's status into a comparable identity.
 */
#include "admin/stores/common/safeopen.h"

#include <fcntl.h>

namespace ostrelo::admin::stores {

Fd openParentBelow(int rootFd, std::string_view rel, std::string &leaf)
{
    // A duplicate, so that the caller keeps rootFd while dir is replaced on the way down.
    Fd dir(::fcntl(rootFd, F_DUPFD_CLOEXEC, 0));
    std::size_t pos = 0;
    for (;;) {
        const std::size_t slash = rel.find('/', pos);
        if (slash == std::string_view::npos) {
            leaf = std::string(rel.substr(pos));
            if (leaf.empty() || leaf == "." || leaf == "..")
                return Fd();
            return dir;
        }
        const std::string part(rel.substr(pos, slash - pos));
        // "/a", "a//b" and "a/../b" all end here; O_NOFOLLOW alone would not stop "..".
        if (part.empty() || part == "." || part == "..")
            return Fd();
        Fd next(::openat(dir.get(), part.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (!next)
            return Fd();
        dir = std::move(next);
        pos = slash + 1;
    }
}

Fd openFileBelow(int rootFd, std::string_view rel, struct stat &st)
{
    std::string leaf;
    const Fd dir = openParentBelow(rootFd, rel, leaf);
    if (!dir)
        return Fd();
    // O_NONBLOCK keeps the open from waiting on a FIFO without a writer, which fstat can refuse
    // only afterwards.
    Fd fd(::openat(dir.get(), leaf.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
    if (!fd || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode))
        return Fd();
    return fd;
}

std::string fileIdentity(const struct stat &st)
{
    const std::int64_t v[4] = {static_cast<std::int64_t>(st.st_dev), static_cast<std::int64_t>(st.st_ino),
                               static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec,
                               static_cast<std::int64_t>(st.st_size)};
    // Raw bytes, which may include NULs, so this is a key to compare and not text to print.
    return std::string(reinterpret_cast<const char *>(v), sizeof v);
}

}  // namespace ostrelo::admin::stores

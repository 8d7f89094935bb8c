#pragma once

#include <cerrno>
#include <cstddef>

#include <sys/types.h>
#include <unistd.h>

namespace ostrelo {

// Reads len bytes at offset, as many calls as it takes; fewer only at the end of the file.
// -1 on failure, with errno as the failed call left it.
inline ssize_t readAt(int fd, char *buf, std::size_t len, off_t offset)
{
    std::size_t got = 0;
    while (got < len) {
        const ssize_t n = ::pread(fd, buf + got, len - got, offset + static_cast<off_t>(got));
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return -1;
        if (n == 0)
            break;
        got += static_cast<std::size_t>(n);
    }
    return static_cast<ssize_t>(got);
}

}  // namespace ostrelo

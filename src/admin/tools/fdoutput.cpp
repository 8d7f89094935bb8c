/*
 * Collects stream output in a fixed buffer and passes it to a file descriptor, remembering the
 * first errno. The stream's calls for a full buffer, a block or a flush all go through one write
 * loop, which refuses to run once an error is stored. Call close() before outputError(), since
 * bytes still held may fail only then.
 */
#include "admin/tools/fdoutput.h"

#include <cerrno>
#include <cstring>

#include <unistd.h>

namespace ostrelo::admin {

FdOutput::FdOutput(int fd) : m_fd(fd)
{
    setp(m_buffer.data(), m_buffer.data() + m_buffer.size());
}

FdOutput::~FdOutput()
{
    // Flushes but leaves the descriptor open; only close() closes it.
    drain();
}

bool FdOutput::writeAll(const char *data, size_t size)
{
    if (m_errno != 0)
        return false;
    while (size > 0) {
        const ssize_t n = ::write(m_fd, data, size);
        if (n < 0 && errno == EINTR)
            continue;
        // A zero return sets no errno, so EIO stands in and the loop cannot spin.
        if (n <= 0) {
            m_errno = n < 0 ? errno : EIO;
            return false;
        }
        data += n;
        size -= static_cast<size_t>(n);
    }
    return true;
}

bool FdOutput::drain()
{
    const size_t held = static_cast<size_t>(pptr() - pbase());
    setp(m_buffer.data(), m_buffer.data() + m_buffer.size());
    return writeAll(m_buffer.data(), held);
}

FdOutput::int_type FdOutput::overflow(int_type c)
{
    if (!drain())
        return traits_type::eof();
    if (traits_type::eq_int_type(c, traits_type::eof()))
        return traits_type::not_eof(c);
    *pptr() = traits_type::to_char_type(c);
    pbump(1);
    return c;
}

std::streamsize FdOutput::xsputn(const char *s, std::streamsize n)
{
    if (m_errno != 0)
        return 0;
    // With 65,000 of 65,536 bytes held, 536 more are copied; 537 drain the buffer and go straight
    // to the descriptor.
    if (n <= epptr() - pptr()) {
        std::memcpy(pptr(), s, static_cast<size_t>(n));
        pbump(static_cast<int>(n));
        return n;
    }
    if (!drain() || !writeAll(s, static_cast<size_t>(n)))
        return 0;
    return n;
}

int FdOutput::sync()
{
    return drain() ? 0 : -1;
}

bool FdOutput::close()
{
    bool ok = drain();
    // A second close() skips this, as m_fd is then -1.
    if (m_fd >= 0) {
        // A file system may report a delayed write failure only here (NFS, a full quota).
        if (::close(m_fd) != 0 && errno != EINTR && ok) {
            m_errno = errno;
            ok = false;
        }
        m_fd = -1;
    }
    return ok;
}

int outputError(const std::ostream &out)
{
    if (const auto *fd = dynamic_cast<const FdOutput *>(out.rdbuf()); fd && fd->error() != 0)
        return fd->error();
    return EIO;
}

}  // namespace ostrelo::admin

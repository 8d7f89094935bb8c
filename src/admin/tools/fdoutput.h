#pragma once

#include <array>
#include <ostream>
#include <streambuf>

namespace ostrelo::admin {

// A buffer over a file descriptor that keeps the first failure's errno: a stream over
// std::cout reports only that something failed, and by then errno may tell of a later call.
// After a failure every further write fails too, so the stream's state stays bad.
class FdOutput final : public std::streambuf {
public:
    explicit FdOutput(int fd);
    ~FdOutput() override;
    FdOutput(const FdOutput &) = delete;
    FdOutput &operator=(const FdOutput &) = delete;

    int error() const { return m_errno; }
    // Writes what is held and closes the descriptor; false (with error() set) when either fails.
    bool close();

protected:
    int_type overflow(int_type c) override;
    std::streamsize xsputn(const char *s, std::streamsize n) override;
    int sync() override;

private:
    bool drain();
    bool writeAll(const char *data, size_t size);

    int m_fd;
    int m_errno = 0;
    std::array<char, 64 * 1024> m_buffer{};
};

// The errno of the failure of a stream over an FdOutput; EIO for any other stream.
int outputError(const std::ostream &out);

}  // namespace ostrelo::admin

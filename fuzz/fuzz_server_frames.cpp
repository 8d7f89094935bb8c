// Whatever a client may send to the local server: the bytes go in whole, as one client's side
// of a connection, through the frames' decoding (the hello, calls, values of every kind,
// releases) and the gate in front of the administration object, logon included. The server's
// answers are read and dropped; a fault is a crash, a hang or a sanitizer's report.

#include "serverfixture.h"

#include <cstdint>
#include <cstddef>

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, size_t size)
{
    ostrelo::fuzzing::serveOnePair([&](int fd) {
        size_t sent = 0;
        char sink[65536];
        // Sends and reads at once: the server's answers must not fill the socket while the
        // input is still going in.
        while (sent < size) {
            pollfd p{fd, POLLIN | POLLOUT, 0};
            if (::poll(&p, 1, 5000) <= 0)
                break;
            if (p.revents & POLLIN)
                if (::recv(fd, sink, sizeof sink, MSG_DONTWAIT) == 0)
                    break;
            if (p.revents & POLLOUT) {
                const ssize_t n = ::send(fd, data + sent, size - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
                if (n < 0 && errno != EAGAIN)
                    break;
                if (n > 0)
                    sent += static_cast<size_t>(n);
            }
            if (p.revents & (POLLHUP | POLLERR))
                break;
        }
        ::shutdown(fd, SHUT_WR);
        while (::recv(fd, sink, sizeof sink, 0) > 0) {
        }
        ::close(fd);
    });
    return 0;
}

#include "FMTCPReachable.h"

#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <string>

bool FMTCPReachable(const QString &host, int port, int timeoutMs) {
    if (port <= 0 || port > 65535)
        return false;
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_NUMERICHOST | AI_NUMERICSERV;
    addrinfo *res = nullptr;
    const QByteArray h = host.toUtf8();
    const std::string service = std::to_string(port);
    if (h.isEmpty() || ::getaddrinfo(h.constData(), service.c_str(), &hints, &res) != 0 || !res)
        return false;

    bool ok = false;
    int fd = ::socket(res->ai_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd >= 0) {
        // Non-blocking: the connect either completes at once or is in progress.
        if (::connect(fd, res->ai_addr, res->ai_addrlen) == 0) {
            ok = true;
        } else if (errno == EINPROGRESS) {
            pollfd p{fd, POLLOUT, 0};
            int n;
            do {
                n = ::poll(&p, 1, timeoutMs < 0 ? 0 : timeoutMs);
            } while (n < 0 && errno == EINTR);
            if (n > 0) {
                int err = 0;
                socklen_t len = sizeof err;
                ok = ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) == 0 && err == 0;
            }
        }
        ::close(fd);
    }
    ::freeaddrinfo(res);
    return ok;
}

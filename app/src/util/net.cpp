/*
 * Wraps IPv4 TCP sockets in heap objects and offers blocking calls plus variants another thread
 * can interrupt. The plain functions do the system calls; the variants ending in _intr register
 * the socket with a tv_intr around them. Interrupting shuts the connection down but leaves the
 * descriptor open, so closing and freeing stay with the owner through net_socket_destroy.
 */
#include "util/net.h"

#include <arpa/inet.h>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "util/intr.h"
#include "util/log.h"

void net_init(void) {
    // Every send uses MSG_NOSIGNAL; ignoring SIGPIPE also covers writes to pipes of children.
    signal(SIGPIPE, SIG_IGN);
}

// Takes ownership of fd: if the allocation fails the descriptor is closed here, so callers have
// nothing to clean up.
static struct tv_socket *wrap(int fd) {
    struct tv_socket *s = new (std::nothrow) tv_socket;
    if (!s) {
        LOG_OOM();
        close(fd);
        return nullptr;
    }
    s->fd = fd;
    s->closed = false;
    return s;
}

struct tv_socket *net_socket(void) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    if (fd == -1) {
        perror("socket");
        return nullptr;
    }
    // Without close-on-exec, a program started by this process would inherit the socket and could
    // hold the connection open after it is closed here.
    if (fcntl(fd, F_SETFD, FD_CLOEXEC) == -1) {
        perror("fcntl F_SETFD");
        close(fd);
        return nullptr;
    }
    return wrap(fd);
}

// Takes address and port in host byte order and converts both; port 80 (0x0050) is stored as the
// bytes 00 50.
static struct sockaddr_in make_addr(uint32_t addr, uint16_t port) {
    struct sockaddr_in sin = {};
    sin.sin_family = AF_INET;
    sin.sin_addr.s_addr = htonl(addr);
    sin.sin_port = htons(port);
    return sin;
}

bool net_connect(struct tv_socket *socket, uint32_t addr, uint16_t port) {
    struct sockaddr_in sin = make_addr(addr, port);
    if (connect(socket->fd, (struct sockaddr *) &sin, sizeof sin) == -1) {
        perror("connect");
        return false;
    }
    return true;
}

bool net_listen(struct tv_socket *server_socket, uint32_t addr, uint16_t port, int backlog) {
    int reuse = 1;
    // Allows binding a port whose earlier connections still linger in TIME_WAIT. A failure is only
    // reported, since bind may succeed anyway.
    if (setsockopt(server_socket->fd, SOL_SOCKET, SO_REUSEADDR, &reuse, sizeof reuse) == -1) {
        perror("setsockopt(SO_REUSEADDR)");
    }
    struct sockaddr_in sin = make_addr(addr, port);
    if (bind(server_socket->fd, (struct sockaddr *) &sin, sizeof sin) == -1) {
        perror("bind");
        return false;
    }
    if (listen(server_socket->fd, backlog) == -1) {
        perror("listen");
        return false;
    }
    return true;
}

struct tv_socket *net_accept(struct tv_socket *server_socket) {
    // The accepted descriptor does not inherit close-on-exec from the listener, so it is requested
    // again.
    int fd = accept4(server_socket->fd, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd == -1) {
        return nullptr;
    }
    return wrap(fd);
}

// May return fewer bytes than asked for; 0 means the peer ended the stream. Only a signal that
// arrives before any data causes a retry.
ssize_t net_recv(struct tv_socket *socket, void *buf, size_t len) {
    ssize_t r;
    do {
        r = recv(socket->fd, buf, len, 0);
    } while (r == -1 && errno == EINTR);
    return r;
}

ssize_t net_recv_all(struct tv_socket *socket, void *buf, size_t len) {
    ssize_t r;
    do {
        // MSG_WAITALL waits for len bytes, yet the count can still be short when the stream ends,
        // an error occurs or a signal arrives midway, so callers must compare the result with len.
        r = recv(socket->fd, buf, len, MSG_WAITALL);
    } while (r == -1 && errno == EINTR);
    return r;
}

ssize_t net_send(struct tv_socket *socket, const void *buf, size_t len) {
    ssize_t r;
    do {
        // With MSG_NOSIGNAL a closed peer shows up as an error return instead of SIGPIPE.
        r = send(socket->fd, buf, len, MSG_NOSIGNAL);
    } while (r == -1 && errno == EINTR);
    return r;
}

// Returns len or -1, never a partial count; after -1 some bytes may already have gone out. If 10
// bytes are asked for and the first send takes 6, the next one starts at offset 6 with 4 left.
ssize_t net_send_all(struct tv_socket *socket, const void *buf, size_t len) {
    const char *p = (const char *) buf;
    size_t left = len;
    while (left > 0) {
        ssize_t w = net_send(socket, p, left);
        if (w <= 0) {
            return -1;
        }
        left -= (size_t) w;
        p += w;
    }
    return (ssize_t) len;
}

bool net_interrupt(struct tv_socket *socket) {
    // shutdown wakes a thread blocked on the socket while the descriptor number stays reserved.
    // Closing instead would let the number be reused under that thread.
    return !shutdown(socket->fd, SHUT_RDWR);
}

bool net_close(struct tv_socket *socket) {
    // The atomic exchange lets one caller through to close. A second close could hit an unrelated
    // descriptor that has since received the same number.
    if (socket->closed.exchange(true)) {
        return true;
    }
    return !close(socket->fd);
}

// Accepts null and a socket that is already closed. No thread may still be using the object,
// because it is freed here.
void net_socket_destroy(struct tv_socket *socket) {
    if (!socket) {
        return;
    }
    net_close(socket);
    delete socket;
}

// True turns off Nagle's algorithm, so small writes go out without waiting for earlier data to be
// acknowledged.
bool net_set_tcp_nodelay(struct tv_socket *socket, bool tcp_nodelay) {
    int value = tcp_nodelay;
    if (setsockopt(socket->fd, IPPROTO_TCP, TCP_NODELAY, &value, sizeof value) == -1) {
        perror("setsockopt(TCP_NODELAY)");
        return false;
    }
    return true;
}

// Tells which port the kernel chose after binding to port 0; 0 is returned on failure.
uint16_t net_local_port(struct tv_socket *socket) {
    struct sockaddr_in sin = {};
    socklen_t len = sizeof sin;
    if (getsockname(socket->fd, (struct sockaddr *) &sin, &len) == -1) {
        return 0;
    }
    return ntohs(sin.sin_port);
}

// Each interruptible call: register, block, unregister unless the interrupter took it meanwhile.
bool net_connect_intr(struct tv_intr *intr, struct tv_socket *socket, uint32_t addr,
                      uint16_t port) {
    if (!tv_intr_set_socket(intr, socket)) {
        return false;
    }
    bool ok = net_connect(socket, addr, port);
    tv_intr_set_socket(intr, nullptr);
    // The connection may complete just as the interruption shuts it down, so success also requires
    // that none has happened.
    return ok && !tv_intr_is_interrupted(intr);
}

bool net_listen_intr(struct tv_intr *intr, struct tv_socket *server_socket, uint32_t addr,
                     uint16_t port, int backlog) {
    if (!tv_intr_set_socket(intr, server_socket)) {
        return false;
    }
    bool ok = net_listen(server_socket, addr, port, backlog);
    tv_intr_set_socket(intr, nullptr);
    return ok;
}

struct tv_socket *net_accept_intr(struct tv_intr *intr, struct tv_socket *server_socket) {
    if (!tv_intr_set_socket(intr, server_socket)) {
        return nullptr;
    }
    struct tv_socket *s = net_accept(server_socket);
    tv_intr_set_socket(intr, nullptr);
    return s;
}

enum net_wait_result net_accept_wait_intr(struct tv_intr *intr, struct tv_socket *server_socket,
                                          struct tv_socket *const *watched, unsigned count,
                                          int timeout_ms, unsigned *closed_index) {
    struct pollfd fds[4];
    // The array has 4 slots: one for the listener and up to 3 for watched sockets.
    if (count > 3) {
        return NET_WAIT_ERROR;
    }
    if (!tv_intr_set_socket(intr, server_socket)) {
        // An interruption is reported as ready; a following net_accept_intr with the same intr
        // then returns nullptr without blocking.
        return NET_WAIT_READY;
    }
    fds[0] = {server_socket->fd, POLLIN, 0};
    for (unsigned i = 0; i < count; ++i) {
        // POLLRDHUP: the peer shut its side, even with unread data still queued.
        fds[i + 1] = {watched[i]->fd, POLLRDHUP, 0};
    }
    enum net_wait_result result;
    for (;;) {
        // Only the listener is registered with intr, and shutting it down is what ends this wait.
        // A signal restarts the wait with the full timeout.
        int r = poll(fds, count + 1, timeout_ms);
        if (r < 0 && errno == EINTR) {
            continue;
        }
        if (r < 0) {
            result = NET_WAIT_ERROR;
        } else if (r == 0) {
            // closed_index is left untouched for this result; it is written only for
            // NET_WAIT_PEER_CLOSED.
            result = NET_WAIT_TIMEOUT;
        } else if (fds[0].revents) {
            // The listener is checked first, so a waiting connection wins over a peer that closed
            // at the same time.
            result = NET_WAIT_READY;
        } else {
            result = NET_WAIT_PEER_CLOSED;
            for (unsigned i = 0; i < count; ++i) {
                // Slot i + 1 belongs to watched[i]: an event in fds[2] reports index 1. If several
                // closed, the lowest index is reported.
                if (fds[i + 1].revents) {
                    *closed_index = i;
                    break;
                }
            }
        }
        break;
    }
    tv_intr_set_socket(intr, nullptr);
    return result;
}

ssize_t net_recv_intr(struct tv_intr *intr, struct tv_socket *socket, void *buf, size_t len) {
    if (!tv_intr_set_socket(intr, socket)) {
        // Here -1 can mean an earlier interruption, in which case errno says nothing about it.
        return -1;
    }
    ssize_t r = net_recv(socket, buf, len);
    tv_intr_set_socket(intr, nullptr);
    return r;
}

ssize_t net_recv_all_intr(struct tv_intr *intr, struct tv_socket *socket, void *buf, size_t len) {
    if (!tv_intr_set_socket(intr, socket)) {
        return -1;
    }
    ssize_t r = net_recv_all(socket, buf, len);
    // After an interruption the registration is already empty and this call changes nothing, so
    // its result is not needed.
    tv_intr_set_socket(intr, nullptr);
    return r;
}

ssize_t net_send_all_intr(struct tv_intr *intr, struct tv_socket *socket, const void *buf,
                          size_t len) {
    if (!tv_intr_set_socket(intr, socket)) {
        return -1;
    }
    // An interruption midway makes the next send fail, giving -1 with part of the buffer possibly
    // sent.
    ssize_t r = net_send_all(socket, buf, len);
    tv_intr_set_socket(intr, nullptr);
    return r;
}

// TCP sockets on IPv4. A blocked call is woken by net_interrupt (shutdown), never by a close
// from another thread: the descriptor is closed once, by its owner, after the reader returned.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <sys/types.h>

struct tv_socket {
    int fd;
    std::atomic<bool> closed;
};

#define IPV4_LOCALHOST 0x7F000001

// Socket-level set-up done once per process (SIGPIPE must not kill the engine).
void net_init(void);

struct tv_socket *net_socket(void);
bool net_connect(struct tv_socket *socket, uint32_t addr, uint16_t port);
bool net_listen(struct tv_socket *server_socket, uint32_t addr, uint16_t port, int backlog);
struct tv_socket *net_accept(struct tv_socket *server_socket);

// Each reads or writes once; the _all forms loop until the whole size moved or the peer is gone.
ssize_t net_recv(struct tv_socket *socket, void *buf, size_t len);
ssize_t net_recv_all(struct tv_socket *socket, void *buf, size_t len);
ssize_t net_send(struct tv_socket *socket, const void *buf, size_t len);
ssize_t net_send_all(struct tv_socket *socket, const void *buf, size_t len);

// Wakes every call blocked on the socket; the descriptor stays open.
bool net_interrupt(struct tv_socket *socket);
// Closes the descriptor the first time only, whichever thread asks.
bool net_close(struct tv_socket *socket);
// Closes (when still open) and frees the handle.
void net_socket_destroy(struct tv_socket *socket);

bool net_set_tcp_nodelay(struct tv_socket *socket, bool tcp_nodelay);
// The port the kernel gave a bound socket (host byte order), 0 on failure.
uint16_t net_local_port(struct tv_socket *socket);

struct tv_intr;
bool net_connect_intr(struct tv_intr *intr, struct tv_socket *socket, uint32_t addr, uint16_t port);
bool net_listen_intr(struct tv_intr *intr, struct tv_socket *server_socket, uint32_t addr,
                     uint16_t port, int backlog);
struct tv_socket *net_accept_intr(struct tv_intr *intr, struct tv_socket *server_socket);

enum net_wait_result {
    NET_WAIT_READY,        // a connection is waiting to be accepted (or the wait was interrupted)
    NET_WAIT_TIMEOUT,
    NET_WAIT_PEER_CLOSED,  // the peer of one of the watched sockets shut its side
    NET_WAIT_ERROR,
};
// Waits up to timeout_ms for a connection on server_socket while watching the given connected
// sockets for their peer's end; *closed_index tells which one ended. An interruption wakes it
// (READY: the accept that follows fails).
enum net_wait_result net_accept_wait_intr(struct tv_intr *intr, struct tv_socket *server_socket,
                                          struct tv_socket *const *watched, unsigned count,
                                          int timeout_ms, unsigned *closed_index);
ssize_t net_recv_intr(struct tv_intr *intr, struct tv_socket *socket, void *buf, size_t len);
ssize_t net_recv_all_intr(struct tv_intr *intr, struct tv_socket *socket, void *buf, size_t len);
ssize_t net_send_all_intr(struct tv_intr *intr, struct tv_socket *socket, const void *buf,
                          size_t len);

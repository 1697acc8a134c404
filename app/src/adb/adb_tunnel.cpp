/*
 * Sets up and takes down the adb port mapping that links a local TCP port to a socket on the
 * device. Opening tries the reverse direction first, looking for a port that can be both mapped
 * and listened on, and then falls back to the forward direction over the same range. A successful
 * open records the direction, the port and, in reverse mode, the listening socket; closing reads
 * them back to undo the right mapping, so they must stay unchanged in between. An interruption
 * ends the search at the next check.
 */
#include "adb/adb_tunnel.h"

#include "adb/adb.h"
#include "util/intr.h"
#include "util/log.h"
#include "util/net.h"

void tv_adb_tunnel_init(struct tv_adb_tunnel *tunnel) {
    tunnel->enabled = false;
    tunnel->forward = false;
    tunnel->server_socket = nullptr;
    tunnel->local_port = 0;
}

static struct tv_socket *listen_on_port(struct tv_intr *intr, uint16_t port) {
    struct tv_socket *socket = net_socket();
    if (!socket) {
        return nullptr;
    }
    // The backlog is 1. On failure the socket object is destroyed here, so the caller owns
    // something only when the result is not null.
    if (!net_listen_intr(intr, socket, IPV4_LOCALHOST, port, 1)) {
        net_socket_destroy(socket);
        return nullptr;
    }
    return socket;
}

// Maps the port first and listens on it second, so a port that cannot be listened on has its
// mapping removed before the next one is tried. With the range 27183:27199 and 27183 taken, the
// mapping to 27183 is made, undone, and 27184 is tried. A failure of adb reverse itself ends the
// search without trying other ports.
static bool enable_tunnel_reverse_any_port(struct tv_adb_tunnel *tunnel, struct tv_intr *intr,
                                           const char *serial, const char *device_socket_name,
                                           struct tv_port_range port_range) {
    uint16_t port = port_range.first;
    for (;;) {
        if (!tv_adb_reverse(intr, serial, device_socket_name, port)) {
            return false;
        }
        struct tv_socket *server_socket = listen_on_port(intr, port);
        if (server_socket) {
            tunnel->server_socket = server_socket;
            tunnel->local_port = port;
            tunnel->enabled = true;
            return true;
        }
        if (tv_intr_is_interrupted(intr)) {
            return false;
        }
        if (!tv_adb_reverse_remove(intr, serial, device_socket_name)) {
            LOGW("Could not remove reverse tunnel on port %hu", (unsigned short) port);
        }
        // Compared before the increment: with a range ending at 65535, incrementing first would
        // wrap the 16-bit port to 0 and the loop would go on.
        if (port < port_range.last) {
            LOGW("Could not listen on port %hu, retrying on %hu", (unsigned short) port,
                 (unsigned short) (port + 1));
            ++port;
            continue;
        }
        if (port_range.first == port_range.last) {
            LOGE("Could not listen on port %hu", (unsigned short) port_range.first);
        } else {
            LOGE("Could not listen on any port in range %hu:%hu",
                 (unsigned short) port_range.first, (unsigned short) port_range.last);
        }
        return false;
    }
}

static bool enable_tunnel_forward_any_port(struct tv_adb_tunnel *tunnel, struct tv_intr *intr,
                                           const char *serial, const char *device_socket_name,
                                           struct tv_port_range port_range) {
    // Set before the first attempt and kept on failure. tv_adb_tunnel_close relies on it to choose
    // the removal command.
    tunnel->forward = true;
    uint16_t port = port_range.first;
    for (;;) {
        if (tv_adb_forward(intr, serial, port, device_socket_name)) {
            tunnel->local_port = port;
            tunnel->enabled = true;
            return true;
        }
        if (tv_intr_is_interrupted(intr)) {
            return false;
        }
        if (port < port_range.last) {
            LOGW("Could not forward port %hu, retrying on %hu", (unsigned short) port,
                 (unsigned short) (port + 1));
            ++port;
            continue;
        }
        if (port_range.first == port_range.last) {
            LOGE("Could not forward port %hu", (unsigned short) port_range.first);
        } else {
            LOGE("Could not forward any port in range %hu:%hu", (unsigned short) port_range.first,
                 (unsigned short) port_range.last);
        }
        return false;
    }
}

bool tv_adb_tunnel_open(struct tv_adb_tunnel *tunnel, struct tv_intr *intr, const char *serial,
                        const char *device_socket_name, struct tv_port_range port_range,
                        bool force_forward) {
    if (!force_forward) {
        if (enable_tunnel_reverse_any_port(tunnel, intr, serial, device_socket_name,
                                           port_range)) {
            return true;
        }
        if (tv_intr_is_interrupted(intr)) {
            return false;
        }
        LOGW("'adb reverse' failed, fallback to 'adb forward'");
    }
    return enable_tunnel_forward_any_port(tunnel, intr, serial, device_socket_name, port_range);
}

bool tv_adb_tunnel_close(struct tv_adb_tunnel *tunnel, struct tv_intr *intr, const char *serial,
                         const char *device_socket_name) {
    // The mapping is removed even when the session was stopped meanwhile: a stop interrupts
    // the wait for the device, not the clean-up after it.
    if (intr && tv_intr_is_interrupted(intr)) {
        intr = nullptr;
    }
    bool ret;
    // A forward mapping is identified by its local port, a reverse mapping by the device socket
    // name.
    if (tunnel->forward) {
        ret = tv_adb_forward_remove(intr, serial, tunnel->local_port);
    } else {
        ret = tv_adb_reverse_remove(intr, serial, device_socket_name);
        // A failed close is only logged: the socket is still destroyed, and the result reports the
        // mapping's removal alone.
        if (!net_close(tunnel->server_socket)) {
            LOGW("Could not close server socket");
        }
        net_socket_destroy(tunnel->server_socket);
        tunnel->server_socket = nullptr;
    }
    tunnel->enabled = false;
    return ret;
}

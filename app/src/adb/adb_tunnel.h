// The tunnel between a local TCP port and the device server's abstract socket: adb reverse
// (the engine listens, the device connects) or adb forward (the engine connects).
#pragma once
#include <cstdint>

#include "options.h"

struct tv_intr;
struct tv_socket;

struct tv_adb_tunnel {
    bool enabled;
    bool forward;                     // adb forward instead of adb reverse
    struct tv_socket *server_socket;  // the listening socket in reverse mode
    uint16_t local_port;
};

void tv_adb_tunnel_init(struct tv_adb_tunnel *tunnel);

// Tries adb reverse on each port of the range (unless force_forward), then adb forward.
bool tv_adb_tunnel_open(struct tv_adb_tunnel *tunnel, struct tv_intr *intr, const char *serial,
                        const char *device_socket_name, struct tv_port_range port_range,
                        bool force_forward);

// Removes the adb mapping (and closes the server socket in reverse mode); "forward" stays.
bool tv_adb_tunnel_close(struct tv_adb_tunnel *tunnel, struct tv_intr *intr, const char *serial,
                         const char *device_socket_name);

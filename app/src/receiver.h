// Reads the device messages of the control socket on its own thread; what touches SDL state
// (the clipboard, the keyboard's lock state) is handed to the main thread.
#pragma once
#include <cstddef>
#include <cstdint>

#include "util/net.h"
#include "util/thread.h"

struct tv_uhid_devices;

struct tv_receiver {
    struct tv_socket *control_socket;  // borrowed
    struct tv_thread thread;
    // Where UHID output reports go; set before start, only with the UHID keyboard.
    struct tv_uhid_devices *uhid_devices;
    uint8_t *buf;  // TV_DEVICE_MSG_MAX_SIZE bytes

    const struct tv_receiver_callbacks *cbs;
    void *cbs_userdata;
};

struct tv_receiver_callbacks {
    // Called once by the receiver thread as it ends; error: a malformed message or an
    // allocation failure, else the socket closed.
    void (*on_ended)(struct tv_receiver *receiver, bool error, void *userdata);
};

bool tv_receiver_init(struct tv_receiver *receiver, struct tv_socket *control_socket,
                      const struct tv_receiver_callbacks *cbs, void *cbs_userdata);
void tv_receiver_destroy(struct tv_receiver *receiver);

void tv_receiver_set_uhid_devices(struct tv_receiver *receiver,
                                  struct tv_uhid_devices *uhid_devices);

// What the receive buffer holds between reads: the incomplete tail at its start, and the bytes of
// an oversized message still to drop.
struct tv_receiver_stream {
    size_t head;
    uint64_t skip;
};
// After `received` bytes were read into buf + head (at most TV_DEVICE_MSG_MAX_SIZE - head):
// handles every complete message and keeps the tail. false on a malformed message.
bool tv_receiver_consume(struct tv_receiver *receiver, struct tv_receiver_stream *stream,
                         size_t received);

bool tv_receiver_start(struct tv_receiver *receiver);
// The thread ends when the socket is closed or interrupted.
void tv_receiver_join(struct tv_receiver *receiver);

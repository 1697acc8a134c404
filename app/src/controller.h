// The control channel: a queue of control messages written to the control socket by the
// thread "tessview-ctl", and the receiver of the device's messages on the same socket.
#pragma once
#include <cstddef>
#include <cstdint>

#include "control_msg.h"
#include "receiver.h"
#include "util/net.h"
#include "util/thread.h"
#include "util/vecdeque.h"

// Ordinary messages beyond this many waiting are refused: new input is dropped, not delayed.
#define TV_CONTROL_MSG_QUEUE_LIMIT 60
#define TV_CONTROL_MSG_QUEUE_INITIAL_CAPACITY 64

// A ring of messages, oldest first.
struct tv_control_msg_queue : tv_vecdeque<struct tv_control_msg> {};

static inline bool tv_control_msg_queue_init(struct tv_control_msg_queue *queue, size_t cap) {
    return tv_vecdeque_init(queue, cap);
}
// Frees the ring, not the messages' texts.
static inline void tv_control_msg_queue_destroy(struct tv_control_msg_queue *queue) {
    tv_vecdeque_destroy(queue);
}
// Appends, growing the ring by half its capacity (at least to 10) when it is full.
static inline bool tv_control_msg_queue_push(struct tv_control_msg_queue *queue,
                                             const struct tv_control_msg *msg) {
    return tv_vecdeque_push(queue, *msg);
}
// Takes the oldest message; false when empty.
static inline bool tv_control_msg_queue_take(struct tv_control_msg_queue *queue,
                                             struct tv_control_msg *msg) {
    if (!queue->size) {
        return false;
    }
    *msg = tv_vecdeque_pop(queue);
    return true;
}

struct tv_controller {
    struct tv_socket *control_socket;  // borrowed from the server connection
    struct tv_thread thread;
    struct tv_mutex mutex;
    struct tv_cond msg_cond;
    bool stopped;
    struct tv_control_msg_queue queue;
    // A display size waiting to be sent; width 0 means none. It overtakes queued messages.
    uint16_t pending_resize_width;
    uint16_t pending_resize_height;
    uint8_t *serialize_buf;  // TV_CONTROL_MSG_MAX_SIZE bytes, used by the thread only

    struct tv_receiver receiver;

    const struct tv_controller_callbacks *cbs;
    void *cbs_userdata;
};

struct tv_controller_callbacks {
    // Called by the controller thread when it ends, and again by the receiver thread when it
    // ends. error: a fault of the engine or the device; else the socket closed or a stop.
    void (*on_ended)(struct tv_controller *controller, bool error, void *userdata);
};

bool tv_controller_init(struct tv_controller *controller, struct tv_socket *control_socket,
                        const struct tv_controller_callbacks *cbs, void *cbs_userdata);
// Frees the texts of the messages never sent.
void tv_controller_destroy(struct tv_controller *controller);

// Starts the controller thread, then the receiver thread.
bool tv_controller_start(struct tv_controller *controller);
// The controller thread ends; the receiver ends when the socket is closed or interrupted.
void tv_controller_stop(struct tv_controller *controller);
void tv_controller_join(struct tv_controller *controller);

// Any thread. true: the queue owns the message's texts; false (queue full): the caller frees
// them. UHID creation and destruction are never refused for a full queue.
bool tv_controller_push_msg(struct tv_controller *controller, const struct tv_control_msg *msg);

// Any thread: asks the device display for this size; a newer request replaces one not sent yet.
void tv_controller_set_pending_resize(struct tv_controller *controller, uint16_t width,
                                      uint16_t height);

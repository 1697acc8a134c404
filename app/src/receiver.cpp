/*
 * Turns the byte stream of the control socket into messages and acts on each one. The receiver
 * thread appends what it reads to a single buffer; tv_receiver_consume handles the complete
 * messages there and moves the incomplete tail to the start, ready for the next read. Clipboard
 * texts and UHID reports leave the thread as posted tasks, and the heap data they carry changes
 * owner with them. Init comes first, then the optional UHID devices, start, join and destroy.
 */
#include "receiver.h"

#include <SDL2/SDL_clipboard.h>
#include <cinttypes>
#include <cstdlib>
#include <cstring>

#include "device_msg.h"
#include "uhid/uhid_output.h"
#include "util/hex.h"
#include "util/log.h"
#include "util/sdl_compat.h"

namespace {

// Carries one report to the main thread. task_uhid_output frees the data and the task itself; if
// the post fails, process_msg frees both instead.
struct uhid_output_task {
    struct tv_uhid_devices *devices;
    uint16_t id;
    uint16_t size;
    uint8_t *data;  // owned
};

// Owns the text and frees it whatever the outcome. The current clipboard is compared first so that
// an identical text is not set again; a null result from SDL counts as different. SDL's string
// needs SDL_free, the message text plain free.
void task_set_clipboard(void *userdata) {
    char *text = static_cast<char *>(userdata);
    char *current = SDL_GetClipboardText();
    bool same = current && !strcmp(current, text);
    SDL_free(current);
    if (same) {
        LOGD("Computer clipboard unchanged");
    } else if (SDL_SetClipboardText(text)) {
        LOGW("Could not set clipboard: %s", SDL_GetError());
    } else {
        LOGI("Device clipboard copied");
    }
    free(text);
}

void task_uhid_output(void *userdata) {
    auto *task = static_cast<struct uhid_output_task *>(userdata);
    tv_uhid_devices_process_hid_output(task->devices, task->id, task->data, task->size);
    free(task->data);
    free(task);
}

void log_uhid_output(const struct tv_device_msg *msg) {
    // SDL priorities rise with severity, so a threshold above VERBOSE would discard the line
    // anyway; returning early spares the hex conversion of each report.
    if (SDL_LogGetPriority(SDL_LOG_CATEGORY_APPLICATION) > SDL_LOG_PRIORITY_VERBOSE) {
        return;
    }
    uint16_t id = msg->uhid_output.id;
    char *hex = tv_hex_string(msg->uhid_output.data, msg->uhid_output.size);
    if (hex) {
        LOGV("UHID output [%hu] %s", id, hex);
        free(hex);
    } else {
        LOGV("UHID output [%hu] size=%hu", id, msg->uhid_output.size);
    }
}

// Handles one message and takes its owned data.
void process_msg(struct tv_receiver *receiver, struct tv_device_msg *msg, uint64_t *skip) {
    switch (msg->type) {
        case TV_DEVICE_MSG_TYPE_CLIPBOARD: {
            char *text = msg->clipboard.text;
            if (!text) {
                // Larger than the receive buffer: drop it as it streams by, keep the session.
                LOGW("Device clipboard too large (%" PRIu32 " bytes), ignored",
                     msg->clipboard.skip_size);
                *skip = msg->clipboard.skip_size;
                return;
            }
            // Ownership moves from the message to the task here. A failed post hands it back, so
            // the text is freed below.
            msg->clipboard.text = nullptr;
            if (!tv_main_thread_post(task_set_clipboard, text)) {
                LOGW("Could not post clipboard to main thread");
                free(text);
            }
            return;
        }
        case TV_DEVICE_MSG_TYPE_ACK_CLIPBOARD:
            LOGD("Ack device clipboard sequence=%" PRIu64, msg->ack_clipboard.sequence);
            // Nothing in this engine waits for an acknowledgement.
            LOGE("Received unexpected ack");
            return;
        case TV_DEVICE_MSG_TYPE_UHID_OUTPUT: {
            log_uhid_output(msg);
            if (!receiver->uhid_devices) {
                LOGE("Received unexpected HID output message");
                tv_device_msg_destroy(msg);
                return;
            }
            auto *task = (struct uhid_output_task *) malloc(sizeof(struct uhid_output_task));
            if (!task) {
                LOG_OOM();
                tv_device_msg_destroy(msg);
                return;
            }
            task->devices = receiver->uhid_devices;
            task->id = msg->uhid_output.id;
            task->size = msg->uhid_output.size;
            task->data = msg->uhid_output.data;
            // The task now holds the only pointer to the report, so nothing is left in the message
            // to destroy.
            msg->uhid_output.data = nullptr;
            if (!tv_main_thread_post(task_uhid_output, task)) {
                LOGW("Could not post UHID output to main thread");
                free(task->data);
                free(task);
            }
            return;
        }
    }
    // Reached only by a message whose type no case above handles.
    tv_device_msg_destroy(msg);
}

// Processes the complete messages at the start of buf, first dropping what *skip says.
// Returns the bytes consumed, or -1 on an error that ends the receiver.
ssize_t process_msgs(struct tv_receiver *receiver, const uint8_t *buf, size_t len,
                     uint64_t *skip) {
    size_t pos = 0;
    while (pos < len) {
        if (*skip) {
            // The comparison is made in 64 bits, before narrowing, so a skip count larger than
            // size_t is not truncated. With 10 bytes left and skip at 25, all 10 are dropped and
            // 15 remain for the next call.
            size_t n = (uint64_t) (len - pos) < *skip ? len - pos : (size_t) *skip;
            pos += n;
            *skip -= n;
            continue;
        }
        struct tv_device_msg msg;
        ssize_t r = tv_device_msg_deserialize(&buf[pos], len - pos, &msg);
        if (r == -1) {
            return -1;
        }
        if (r == 0) {
            break;  // incomplete: wait for the rest
        }
        process_msg(receiver, &msg, skip);
        // r covers the message just handled. If it set *skip, the bytes to drop start right after
        // it, and the next turn of the loop begins with them.
        pos += (size_t) r;
    }
    return (ssize_t) pos;
}

int run_receiver(void *data) {
    auto *receiver = static_cast<struct tv_receiver *>(data);
    // Nothing is buffered or skipped yet. This state belongs to the thread and is carried from one
    // read to the next.
    struct tv_receiver_stream stream = {0, 0};
    bool error = false;
    for (;;) {
        // New bytes go behind the kept tail, and the length is cut by the same amount so that the
        // read stays inside the buffer.
        ssize_t r = net_recv(receiver->control_socket, receiver->buf + stream.head,
                             TV_DEVICE_MSG_MAX_SIZE - stream.head);
        if (r <= 0) {
            LOGD("Receiver stopped");
            break;
        }
        if (!tv_receiver_consume(receiver, &stream, (size_t) r)) {
            error = true;
            break;
        }
    }
    receiver->cbs->on_ended(receiver, error, receiver->cbs_userdata);
    return 0;
}

}  // namespace

bool tv_receiver_consume(struct tv_receiver *receiver, struct tv_receiver_stream *stream,
                         size_t received) {
    // Every message that fits is consumed whole, and an oversized one is skipped, so an
    // incomplete tail is always shorter than the buffer: there is room to receive.
    uint8_t *buf = receiver->buf;
    stream->head += received;
    ssize_t consumed = process_msgs(receiver, buf, stream->head, &stream->skip);
    if (consumed == -1) {
        return false;
    }
    // With 100 bytes kept, 50 received and 120 consumed, head drops from 150 to 30 and those 30
    // bytes move to the start. If nothing was consumed, the tail is already in place.
    stream->head -= (size_t) consumed;
    if (stream->head && consumed) {
        memmove(buf, buf + consumed, stream->head);
    }
    return true;
}

bool tv_receiver_init(struct tv_receiver *receiver, struct tv_socket *control_socket,
                      const struct tv_receiver_callbacks *cbs, void *cbs_userdata) {
    receiver->buf = (uint8_t *) malloc(TV_DEVICE_MSG_MAX_SIZE);
    if (!receiver->buf) {
        LOG_OOM();
        return false;
    }
    receiver->control_socket = control_socket;
    // Init clears the devices, so tv_receiver_set_uhid_devices has to be called after it. While
    // this is null, UHID reports are logged and dropped.
    receiver->uhid_devices = nullptr;
    receiver->cbs = cbs;
    receiver->cbs_userdata = cbs_userdata;
    return true;
}

// The receiver thread reads into this buffer, so a started receiver must be joined first. The
// socket is borrowed and stays open.
void tv_receiver_destroy(struct tv_receiver *receiver) {
    free(receiver->buf);
    receiver->buf = nullptr;
}

void tv_receiver_set_uhid_devices(struct tv_receiver *receiver,
                                  struct tv_uhid_devices *uhid_devices) {
    receiver->uhid_devices = uhid_devices;
}

bool tv_receiver_start(struct tv_receiver *receiver) {
    LOGD("Starting receiver thread");
    if (!tv_thread_create(&receiver->thread, run_receiver, "tessview-receiver", receiver)) {
        LOGE("Could not start receiver thread");
        return false;
    }
    return true;
}

void tv_receiver_join(struct tv_receiver *receiver) {
    tv_thread_join(&receiver->thread, nullptr);
}

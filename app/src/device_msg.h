// Messages the device-side server sends back on the control socket.
#pragma once
#include <cstddef>
#include <cstdint>
#include <sys/types.h>

// The receive buffer: a message that fits in it is read whole.
#define TV_DEVICE_MSG_MAX_SIZE (1 << 18)  // 256 KiB

enum tv_device_msg_type : uint8_t {
    TV_DEVICE_MSG_TYPE_CLIPBOARD,
    TV_DEVICE_MSG_TYPE_ACK_CLIPBOARD,
    TV_DEVICE_MSG_TYPE_UHID_OUTPUT,
};

struct tv_device_msg {
    enum tv_device_msg_type type;
    union {
        struct {
            // Owned, NUL-terminated; null when the text does not fit the receive buffer:
            // then the next skip_size bytes of the stream are the text, to be discarded.
            char *text;
            uint32_t skip_size;
        } clipboard;
        struct {
            uint64_t sequence;
        } ack_clipboard;
        struct {
            uint16_t id;
            uint16_t size;
            uint8_t *data;  // owned (null when size is 0)
        } uhid_output;
    };
};

// Reads one message from the start of buf. Returns the bytes it takes, 0 when buf holds only
// part of it, -1 on an unknown type or an allocation failure (logged). An oversized clipboard
// consumes its header only (see clipboard.skip_size).
ssize_t tv_device_msg_deserialize(const uint8_t *buf, size_t len, struct tv_device_msg *msg);

void tv_device_msg_destroy(struct tv_device_msg *msg);

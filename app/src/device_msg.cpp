#include "device_msg.h"

#include <cstdlib>
#include <cstring>

#include "util/log.h"

namespace {

uint16_t read16be(const uint8_t *buf) {
    return (uint16_t) ((buf[0] << 8) | buf[1]);
}

uint32_t read32be(const uint8_t *buf) {
    return ((uint32_t) buf[0] << 24) | ((uint32_t) buf[1] << 16) | ((uint32_t) buf[2] << 8)
           | buf[3];
}

uint64_t read64be(const uint8_t *buf) {
    return ((uint64_t) read32be(buf) << 32) | read32be(buf + 4);
}

}  // namespace

ssize_t tv_device_msg_deserialize(const uint8_t *buf, size_t len, struct tv_device_msg *msg) {
    if (len < 1) {
        return 0;
    }
    msg->type = (enum tv_device_msg_type) buf[0];
    switch (msg->type) {
        case TV_DEVICE_MSG_TYPE_CLIPBOARD: {
            if (len < 5) {
                return 0;
            }
            uint32_t size = read32be(&buf[1]);
            // In 64 bits: a length near 2^32 must not wrap around into a small total.
            uint64_t total = UINT64_C(5) + size;
            if (total > TV_DEVICE_MSG_MAX_SIZE) {
                msg->clipboard.text = nullptr;
                msg->clipboard.skip_size = size;
                return 5;
            }
            if ((uint64_t) len < total) {
                return 0;
            }
            char *text = (char *) malloc(size + 1);
            if (!text) {
                LOG_OOM();
                return -1;
            }
            if (size) {
                memcpy(text, &buf[5], size);
            }
            text[size] = '\0';
            msg->clipboard.text = text;
            msg->clipboard.skip_size = 0;
            return (ssize_t) total;
        }
        case TV_DEVICE_MSG_TYPE_ACK_CLIPBOARD:
            if (len < 9) {
                return 0;
            }
            msg->ack_clipboard.sequence = read64be(&buf[1]);
            return 9;
        case TV_DEVICE_MSG_TYPE_UHID_OUTPUT: {
            if (len < 5) {
                return 0;
            }
            uint16_t id = read16be(&buf[1]);
            uint16_t size = read16be(&buf[3]);
            uint64_t total = UINT64_C(5) + size;
            if ((uint64_t) len < total) {
                return 0;
            }
            uint8_t *data = nullptr;
            if (size) {
                data = (uint8_t *) malloc(size);
                if (!data) {
                    LOG_OOM();
                    return -1;
                }
                memcpy(data, &buf[5], size);
            }
            msg->uhid_output.id = id;
            msg->uhid_output.size = size;
            msg->uhid_output.data = data;
            return (ssize_t) total;
        }
    }
    LOGW("Unknown device message type: %d", (int) buf[0]);
    return -1;
}

void tv_device_msg_destroy(struct tv_device_msg *msg) {
    switch (msg->type) {
        case TV_DEVICE_MSG_TYPE_CLIPBOARD:
            free(msg->clipboard.text);
            msg->clipboard.text = nullptr;
            break;
        case TV_DEVICE_MSG_TYPE_UHID_OUTPUT:
            free(msg->uhid_output.data);
            msg->uhid_output.data = nullptr;
            break;
        default:
            break;
    }
}

/*
 * Builds UHID control messages by value and sends nothing itself; pushing the result to a
 * controller is the caller's job.
 */
#include "uhid/uhid_msg.h"

#include <cassert>
#include <cstring>

struct tv_control_msg tv_uhid_create_msg(uint16_t id, uint16_t vendor_id, uint16_t product_id,
                                         const char *name, const uint8_t *report_desc,
                                         uint16_t report_desc_size) {
    struct tv_control_msg msg;
    // Clears the whole message first, so bytes not assigned below are zero rather than stack
    // leftovers.
    memset(&msg, 0, sizeof msg);
    msg.type = TV_CONTROL_MSG_TYPE_UHID_CREATE;
    msg.uhid_create.id = id;
    msg.uhid_create.vendor_id = vendor_id;
    msg.uhid_create.product_id = product_id;
    msg.uhid_create.name = name;
    msg.uhid_create.report_desc = report_desc;
    msg.uhid_create.report_desc_size = report_desc_size;
    return msg;
}

struct tv_control_msg tv_uhid_input_msg(uint16_t id, const uint8_t *report, uint16_t size) {
    assert(size <= TV_HID_MAX_SIZE);
    struct tv_control_msg msg;
    memset(&msg, 0, sizeof msg);
    msg.type = TV_CONTROL_MSG_TYPE_UHID_INPUT;
    msg.uhid_input.id = id;
    msg.uhid_input.size = size;
    // An empty report may come with a null pointer, which memcpy must not receive even for zero
    // bytes.
    if (size) {
        memcpy(msg.uhid_input.data, report, size);
    }
    return msg;
}

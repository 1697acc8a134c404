/*
 * Routes HID output reports from the device to the keyboard registered at init, dropping with a
 * log line what has no receiver.
 */
#include "uhid/uhid_output.h"

#include "control_msg.h"
#include "input_events.h"
#include "uhid/keyboard_uhid.h"
#include "util/log.h"

void tv_uhid_devices_init(struct tv_uhid_devices *devices, struct tv_keyboard_uhid *keyboard) {
    devices->keyboard = keyboard;
}

void tv_uhid_devices_process_hid_output(struct tv_uhid_devices *devices, uint16_t id,
                                        const uint8_t *data, uint16_t size) {
    if (id != TV_UHID_ID_KEYBOARD) {
        LOGW("HID output ignored for id %hu", id);
        return;
    }
    if (!devices->keyboard) {
        LOGW("Unexpected keyboard HID output without UHID keyboard");
        return;
    }
    // The LED state is read from data[0], so at least one byte must be present.
    if (!size) {
        LOGE("Unexpected empty HID output message");
        return;
    }
    // LED bit 0 is Num Lock, bit 1 Caps Lock: SDL's Num (0x1000) and Caps (0x2000) modifiers.
    devices->keyboard->device_mod = (uint16_t) ((data[0] & 3) << 12);
    // Ties the shift by 12 to the modifier constants: LED byte 3 becomes 0x3000, both locks on.
    static_assert(TV_MOD_NUM == 1 << 12 && TV_MOD_CAPS == 2 << 12);
}

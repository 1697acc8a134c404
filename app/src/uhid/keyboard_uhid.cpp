#include "uhid/keyboard_uhid.h"

#include <SDL2/SDL_keyboard.h>
#include <cstring>

#include "control_msg.h"
#include "controller.h"
#include "uhid/uhid_msg.h"
#include "util/log.h"

const uint8_t TV_HID_KEYBOARD_REPORT_DESC[63] = {
    0x05, 0x01,  // Usage Page (Generic Desktop)
    0x09, 0x06,  // Usage (Keyboard)
    0xA1, 0x01,  // Collection (Application)
    0x05, 0x07,  //   Usage Page (Key Codes)
    0x19, 0xE0,  //   Usage Minimum (224)
    0x29, 0xE7,  //   Usage Maximum (231)
    0x15, 0x00,  //   Logical Minimum (0)
    0x25, 0x01,  //   Logical Maximum (1)
    0x75, 0x01,  //   Report Size (1)
    0x95, 0x08,  //   Report Count (8)
    0x81, 0x02,  //   Input (Data, Variable, Absolute): modifier byte
    0x75, 0x08,  //   Report Size (8)
    0x95, 0x01,  //   Report Count (1)
    0x81, 0x01,  //   Input (Constant): reserved byte
    0x05, 0x08,  //   Usage Page (LEDs)
    0x19, 0x01,  //   Usage Minimum (Num Lock)
    0x29, 0x05,  //   Usage Maximum (Kana)
    0x75, 0x01,  //   Report Size (1)
    0x95, 0x05,  //   Report Count (5)
    0x91, 0x02,  //   Output (Data, Variable, Absolute): LED report
    0x75, 0x03,  //   Report Size (3)
    0x95, 0x01,  //   Report Count (1)
    0x91, 0x01,  //   Output (Constant): LED report padding
    0x05, 0x07,  //   Usage Page (Key Codes)
    0x19, 0x00,  //   Usage Minimum (0)
    0x29, 0x65,  //   Usage Maximum (101)
    0x15, 0x00,  //   Logical Minimum (0)
    0x25, 0x65,  //   Logical Maximum (101)
    0x75, 0x08,  //   Report Size (8)
    0x95, 0x06,  //   Report Count (6)
    0x81, 0x00,  //   Input (Data, Array): key entries
    0xC0,        // End Collection
};

namespace {

struct tv_keyboard_uhid *from_processor(struct tv_key_processor *kp) {
    return reinterpret_cast<struct tv_keyboard_uhid *>(kp);
}

// The device keeps its own lock state: when the computer's differs, press the lock keys that
// differ (the next report releases them, since they are not in the keys state).
void synchronize_lock_state(struct tv_keyboard_uhid *kb) {
    uint16_t mod = (uint16_t) SDL_GetModState() & (TV_MOD_NUM | TV_MOD_CAPS);
    uint16_t diff = mod ^ kb->device_mod;
    if (!diff) {
        return;
    }
    kb->device_mod = mod;

    uint8_t report[TV_HID_KEYBOARD_INPUT_SIZE] = {};
    unsigned i = 2;
    if (diff & TV_MOD_CAPS) {
        report[i++] = TV_HID_KEY_CAPS_LOCK;
    }
    if (diff & TV_MOD_NUM) {
        report[i++] = TV_HID_KEY_NUM_LOCK;
    }
    struct tv_control_msg msg =
        tv_uhid_input_msg(TV_UHID_ID_KEYBOARD, report, TV_HID_KEYBOARD_INPUT_SIZE);
    if (!tv_controller_push_msg(kb->controller, &msg)) {
        LOGW("Could not push UHID_INPUT message (key)");
        return;
    }
    LOGV("HID keyboard state synchronized");
}

void process_key(struct tv_key_processor *kp, const struct tv_key_event *event,
                 uint64_t sequence) {
    (void) sequence;  // reports apply at once: there is no clipboard to wait for
    struct tv_keyboard_uhid *kb = from_processor(kp);

    // The device repeats held keys itself.
    if (event->repeat) {
        return;
    }
    uint32_t usage = event->scancode;
    bool is_key = usage < TV_HID_KEYBOARD_KEYS;
    bool is_modifier = usage >= 224 && usage <= 231;
    if (!is_key && !is_modifier) {
        return;
    }
    bool down = event->action == TV_ACTION_DOWN;
    if (is_key) {
        kb->keys[usage] = down;
    }

    uint8_t report[TV_HID_KEYBOARD_INPUT_SIZE];
    tv_hid_keyboard_report(kb->keys, event->mods, report);
    struct tv_control_msg msg =
        tv_uhid_input_msg(TV_UHID_ID_KEYBOARD, report, TV_HID_KEYBOARD_INPUT_SIZE);
    // Which key it was stays out of the log: it would show what is typed.
    LOGV("hid keyboard: key %-4s mod=%02x", down ? "down" : "up", report[0]);

    if (usage == TV_HID_KEY_NUM_LOCK || usage == TV_HID_KEY_CAPS_LOCK) {
        // The press toggles the lock on the device (the release changes nothing).
        if (down) {
            kb->device_mod ^= usage == TV_HID_KEY_NUM_LOCK ? TV_MOD_NUM : TV_MOD_CAPS;
        }
    } else {
        synchronize_lock_state(kb);
    }

    if (!tv_controller_push_msg(kb->controller, &msg)) {
        LOGW("Could not push UHID_INPUT message (key)");
    }
}

const struct tv_key_processor_ops keyboard_ops = {
    process_key,
    nullptr,  // text events are not used: the device's own layout turns keys into text
};

}  // namespace

uint8_t tv_hid_keyboard_modifiers(uint16_t sdl_mods) {
    static const uint16_t order[8] = {
        TV_MOD_LCTRL, TV_MOD_LSHIFT, TV_MOD_LALT, TV_MOD_LGUI,
        TV_MOD_RCTRL, TV_MOD_RSHIFT, TV_MOD_RALT, TV_MOD_RGUI,
    };
    uint8_t mods = 0;
    for (unsigned i = 0; i < 8; ++i) {
        if (sdl_mods & order[i]) {
            mods |= (uint8_t) (1 << i);
        }
    }
    return mods;
}

void tv_hid_keyboard_report(const bool keys[TV_HID_KEYBOARD_KEYS], uint16_t sdl_mods,
                            uint8_t report[TV_HID_KEYBOARD_INPUT_SIZE]) {
    memset(report, 0, TV_HID_KEYBOARD_INPUT_SIZE);
    report[0] = tv_hid_keyboard_modifiers(sdl_mods);
    unsigned count = 0;
    for (unsigned usage = 0; usage < TV_HID_KEYBOARD_KEYS; ++usage) {
        if (!keys[usage]) {
            continue;
        }
        if (count == TV_HID_KEYBOARD_MAX_KEYS) {
            // More keys than entries: the report says so instead of dropping some.
            memset(&report[2], TV_HID_KEYBOARD_ERROR_ROLL_OVER, TV_HID_KEYBOARD_MAX_KEYS);
            return;
        }
        report[2 + count++] = (uint8_t) usage;
    }
}

bool tv_keyboard_uhid_init(struct tv_keyboard_uhid *kb, struct tv_controller *controller) {
    kb->key_processor.async_paste = false;
    kb->key_processor.hid = true;
    kb->key_processor.ops = &keyboard_ops;
    kb->controller = controller;
    memset(kb->keys, 0, sizeof kb->keys);
    kb->device_mod = 0;

    struct tv_control_msg msg =
        tv_uhid_create_msg(TV_UHID_ID_KEYBOARD, 0, 0, nullptr, TV_HID_KEYBOARD_REPORT_DESC,
                           sizeof TV_HID_KEYBOARD_REPORT_DESC);
    if (!tv_controller_push_msg(controller, &msg)) {
        LOGW("Could not send UHID_CREATE message (keyboard)");
        return false;
    }
    return true;
}

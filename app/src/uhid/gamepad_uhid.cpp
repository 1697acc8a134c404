#include "uhid/gamepad_uhid.h"

#include <SDL2/SDL_gamecontroller.h>
#include <cstring>

#include "control_msg.h"
#include "controller.h"
#include "uhid/uhid_msg.h"
#include "util/log.h"

const uint8_t TV_HID_GAMEPAD_REPORT_DESC[80] = {
    0x05, 0x01,                    // Usage Page (Generic Desktop)
    0x09, 0x05,                    // Usage (Gamepad)
    0xA1, 0x01,                    // Collection (Application)
    0xA1, 0x00,                    //   Collection (Physical)
    0x05, 0x01,                    //     Usage Page (Generic Desktop)
    0x09, 0x30,                    //     Usage (X): left stick
    0x09, 0x31,                    //     Usage (Y)
    0x09, 0x33,                    //     Usage (Rx): right stick
    0x09, 0x34,                    //     Usage (Ry)
    0x15, 0x00,                    //     Logical Minimum (0)
    0x27, 0xFF, 0xFF, 0x00, 0x00,  //     Logical Maximum (65535)
    0x75, 0x10,                    //     Report Size (16)
    0x95, 0x04,                    //     Report Count (4)
    0x81, 0x02,                    //     Input (Data, Variable, Absolute)
    0x05, 0x01,                    //     Usage Page (Generic Desktop)
    0x09, 0x32,                    //     Usage (Z): left trigger
    0x09, 0x35,                    //     Usage (Rz): right trigger
    0x15, 0x00,                    //     Logical Minimum (0)
    0x26, 0xFF, 0x7F,              //     Logical Maximum (32767)
    0x75, 0x10,                    //     Report Size (16)
    0x95, 0x02,                    //     Report Count (2)
    0x81, 0x02,                    //     Input (Data, Variable, Absolute)
    0x05, 0x09,                    //     Usage Page (Buttons)
    0x19, 0x01,                    //     Usage Minimum (1)
    0x29, 0x10,                    //     Usage Maximum (16)
    0x15, 0x00,                    //     Logical Minimum (0)
    0x25, 0x01,                    //     Logical Maximum (1)
    0x95, 0x10,                    //     Report Count (16)
    0x75, 0x01,                    //     Report Size (1)
    0x81, 0x02,                    //     Input (Data, Variable, Absolute)
    0x05, 0x01,                    //     Usage Page (Generic Desktop)
    0x09, 0x39,                    //     Usage (Hat switch)
    0x15, 0x01,                    //     Logical Minimum (1)
    0x25, 0x08,                    //     Logical Maximum (8)
    0x75, 0x04,                    //     Report Size (4)
    0x95, 0x01,                    //     Report Count (1)
    0x81, 0x42,                    //     Input (Data, Variable, Absolute, Null state)
    0xC0,                          //   End Collection
    0xC0,                          // End Collection
};

namespace {

struct tv_gamepad_uhid *from_processor(struct tv_gamepad_processor *gp) {
    return reinterpret_cast<struct tv_gamepad_uhid *>(gp);
}

struct tv_hid_gamepad_slot *find_slot(struct tv_gamepad_uhid *gamepad, uint32_t gamepad_id) {
    for (struct tv_hid_gamepad_slot &slot : gamepad->slots) {
        if (slot.used && slot.gamepad_id == gamepad_id) {
            return &slot;
        }
    }
    return nullptr;
}

uint16_t slot_uhid_id(const struct tv_gamepad_uhid *gamepad,
                      const struct tv_hid_gamepad_slot *slot) {
    return (uint16_t) (TV_UHID_ID_GAMEPAD_FIRST + (slot - gamepad->slots));
}

void push_input(struct tv_gamepad_uhid *gamepad, const struct tv_hid_gamepad_slot *slot,
                const char *what) {
    uint8_t report[TV_HID_GAMEPAD_INPUT_SIZE];
    tv_hid_gamepad_report(slot, report);
    struct tv_control_msg msg =
        tv_uhid_input_msg(slot_uhid_id(gamepad, slot), report, TV_HID_GAMEPAD_INPUT_SIZE);
    if (!tv_controller_push_msg(gamepad->controller, &msg)) {
        LOGW("Could not push UHID_INPUT message (%s)", what);
    }
}

const char *gamepad_name(uint32_t gamepad_id) {
    SDL_GameController *gc = SDL_GameControllerFromInstanceID((SDL_JoystickID) gamepad_id);
    const char *name = gc ? SDL_GameControllerName(gc) : nullptr;
    return name ? name : "";
}

void process_gamepad_added(struct tv_gamepad_processor *gp,
                           const struct tv_gamepad_device_event *event) {
    struct tv_gamepad_uhid *gamepad = from_processor(gp);
    struct tv_hid_gamepad_slot *slot = nullptr;
    for (struct tv_hid_gamepad_slot &s : gamepad->slots) {
        if (!s.used) {
            slot = &s;
            break;
        }
    }
    if (!slot) {
        LOGW("No gamepad slot available for new gamepad %u", (unsigned) event->gamepad_id);
        return;
    }
    *slot = {};
    slot->used = true;
    slot->gamepad_id = event->gamepad_id;
    slot->left_x = slot->left_y = slot->right_x = slot->right_y = TV_HID_GAMEPAD_AXIS_CENTER;
    LOGI("Gamepad added: [%u] %s", (unsigned) event->gamepad_id, gamepad_name(event->gamepad_id));

    struct tv_control_msg msg = tv_uhid_create_msg(
        slot_uhid_id(gamepad, slot), TV_HID_GAMEPAD_VENDOR_ID, TV_HID_GAMEPAD_PRODUCT_ID,
        TV_HID_GAMEPAD_NAME, TV_HID_GAMEPAD_REPORT_DESC, sizeof TV_HID_GAMEPAD_REPORT_DESC);
    if (!tv_controller_push_msg(gamepad->controller, &msg)) {
        LOGW("Could not push UHID_CREATE message (gamepad)");
    }
}

void process_gamepad_removed(struct tv_gamepad_processor *gp,
                             const struct tv_gamepad_device_event *event) {
    struct tv_gamepad_uhid *gamepad = from_processor(gp);
    struct tv_hid_gamepad_slot *slot = find_slot(gamepad, event->gamepad_id);
    if (!slot) {
        LOGW("Unknown gamepad removed %u", (unsigned) event->gamepad_id);
        return;
    }
    uint16_t id = slot_uhid_id(gamepad, slot);
    *slot = {};
    LOGI("Gamepad removed: [%u]", (unsigned) event->gamepad_id);

    struct tv_control_msg msg;
    memset(&msg, 0, sizeof msg);
    msg.type = TV_CONTROL_MSG_TYPE_UHID_DESTROY;
    msg.uhid_destroy.id = id;
    if (!tv_controller_push_msg(gamepad->controller, &msg)) {
        LOGW("Could not push UHID_DESTROY message (gamepad)");
    }
}

void process_gamepad_axis(struct tv_gamepad_processor *gp,
                          const struct tv_gamepad_axis_event *event) {
    struct tv_gamepad_uhid *gamepad = from_processor(gp);
    struct tv_hid_gamepad_slot *slot = find_slot(gamepad, event->gamepad_id);
    if (!slot) {
        LOGW("Axis event for unknown gamepad %u", (unsigned) event->gamepad_id);
        return;
    }
    // Sticks: -32768..32767 to 0..65535; triggers: 0..32767.
    uint16_t stick = (uint16_t) (event->value + 0x8000);
    uint16_t trigger = (uint16_t) (event->value > 0 ? event->value : 0);
    switch (event->axis) {
        case TV_GAMEPAD_AXIS_LEFTX: slot->left_x = stick; break;
        case TV_GAMEPAD_AXIS_LEFTY: slot->left_y = stick; break;
        case TV_GAMEPAD_AXIS_RIGHTX: slot->right_x = stick; break;
        case TV_GAMEPAD_AXIS_RIGHTY: slot->right_y = stick; break;
        case TV_GAMEPAD_AXIS_LEFT_TRIGGER: slot->left_trigger = trigger; break;
        case TV_GAMEPAD_AXIS_RIGHT_TRIGGER: slot->right_trigger = trigger; break;
        default: return;
    }
    push_input(gamepad, slot, "gamepad axis");
}

void process_gamepad_button(struct tv_gamepad_processor *gp,
                            const struct tv_gamepad_button_event *event) {
    uint32_t bit = tv_hid_gamepad_button_bit(event->button);
    if (!bit) {
        return;
    }
    struct tv_gamepad_uhid *gamepad = from_processor(gp);
    struct tv_hid_gamepad_slot *slot = find_slot(gamepad, event->gamepad_id);
    if (!slot) {
        LOGW("Button event for unknown gamepad %u", (unsigned) event->gamepad_id);
        return;
    }
    if (event->action == TV_ACTION_DOWN) {
        slot->buttons |= bit;
    } else {
        slot->buttons &= ~bit;
    }
    push_input(gamepad, slot, "gamepad button");
}

const struct tv_gamepad_processor_ops gamepad_ops = {
    process_gamepad_added,
    process_gamepad_removed,
    process_gamepad_axis,
    process_gamepad_button,
};

void write16le(uint8_t *buf, uint16_t value) {
    buf[0] = value;
    buf[1] = value >> 8;
}

}  // namespace

uint32_t tv_hid_gamepad_button_bit(enum tv_gamepad_button button) {
    switch (button) {
        case TV_GAMEPAD_BUTTON_SOUTH: return 0x1;
        case TV_GAMEPAD_BUTTON_EAST: return 0x2;
        case TV_GAMEPAD_BUTTON_WEST: return 0x8;
        case TV_GAMEPAD_BUTTON_NORTH: return 0x10;
        case TV_GAMEPAD_BUTTON_BACK: return 0x400;
        case TV_GAMEPAD_BUTTON_GUIDE: return 0x1000;
        case TV_GAMEPAD_BUTTON_START: return 0x800;
        case TV_GAMEPAD_BUTTON_LEFT_STICK: return 0x2000;
        case TV_GAMEPAD_BUTTON_RIGHT_STICK: return 0x4000;
        case TV_GAMEPAD_BUTTON_LEFT_SHOULDER: return 0x40;
        case TV_GAMEPAD_BUTTON_RIGHT_SHOULDER: return 0x80;
        case TV_GAMEPAD_BUTTON_DPAD_UP: return TV_HID_GAMEPAD_DPAD_UP;
        case TV_GAMEPAD_BUTTON_DPAD_DOWN: return TV_HID_GAMEPAD_DPAD_DOWN;
        case TV_GAMEPAD_BUTTON_DPAD_LEFT: return TV_HID_GAMEPAD_DPAD_LEFT;
        case TV_GAMEPAD_BUTTON_DPAD_RIGHT: return TV_HID_GAMEPAD_DPAD_RIGHT;
    }
    return 0;
}

uint8_t tv_hid_gamepad_hat(uint32_t buttons) {
    bool up = buttons & TV_HID_GAMEPAD_DPAD_UP;
    bool down = buttons & TV_HID_GAMEPAD_DPAD_DOWN;
    bool left = buttons & TV_HID_GAMEPAD_DPAD_LEFT;
    bool right = buttons & TV_HID_GAMEPAD_DPAD_RIGHT;
    // Left wins over right when both are held.
    if (up) {
        return left ? 8 : right ? 2 : 1;
    }
    if (down) {
        return left ? 6 : right ? 4 : 5;
    }
    return left ? 7 : right ? 3 : 0;
}

void tv_hid_gamepad_report(const struct tv_hid_gamepad_slot *slot,
                           uint8_t report[TV_HID_GAMEPAD_INPUT_SIZE]) {
    write16le(&report[0], slot->left_x);
    write16le(&report[2], slot->left_y);
    write16le(&report[4], slot->right_x);
    write16le(&report[6], slot->right_y);
    write16le(&report[8], slot->left_trigger);
    write16le(&report[10], slot->right_trigger);
    write16le(&report[12], (uint16_t) (slot->buttons & 0xFFFF));
    report[14] = tv_hid_gamepad_hat(slot->buttons);
}

void tv_gamepad_uhid_init(struct tv_gamepad_uhid *gamepad, struct tv_controller *controller) {
    gamepad->gamepad_processor.ops = &gamepad_ops;
    gamepad->controller = controller;
    for (struct tv_hid_gamepad_slot &slot : gamepad->slots) {
        slot = {};
    }
}

// UHID gamepads: one virtual HID gamepad on the device per gamepad plugged into the computer.
#pragma once
#include <cstdint>

#include "trait/gamepad_processor.h"

struct tv_controller;

#define TV_MAX_GAMEPADS 8
// Slot n is the UHID device TV_UHID_ID_GAMEPAD_FIRST + n.
#define TV_UHID_ID_GAMEPAD_FIRST 3
#define TV_HID_GAMEPAD_INPUT_SIZE 15

#define TV_HID_GAMEPAD_VENDOR_ID 0x045E
#define TV_HID_GAMEPAD_PRODUCT_ID 0x028E
#define TV_HID_GAMEPAD_NAME "Microsoft X-Box 360 Pad"

#define TV_HID_GAMEPAD_AXIS_CENTER 0x8000

// Bits of the d-pad in a slot's buttons: they only feed the hat switch.
#define TV_HID_GAMEPAD_DPAD_UP 0x10000
#define TV_HID_GAMEPAD_DPAD_DOWN 0x20000
#define TV_HID_GAMEPAD_DPAD_LEFT 0x40000
#define TV_HID_GAMEPAD_DPAD_RIGHT 0x80000

extern const uint8_t TV_HID_GAMEPAD_REPORT_DESC[80];

struct tv_hid_gamepad_slot {
    // SDL2 numbers joysticks from 0, so a free slot is marked apart from the id.
    bool used;
    uint32_t gamepad_id;
    uint32_t buttons;
    uint16_t left_x;  // sticks: 0..65535, centre 0x8000
    uint16_t left_y;
    uint16_t right_x;
    uint16_t right_y;
    uint16_t left_trigger;  // 0..32767
    uint16_t right_trigger;
};

struct tv_gamepad_uhid {
    struct tv_gamepad_processor gamepad_processor;  // first: the processor is the gamepads
    struct tv_controller *controller;
    struct tv_hid_gamepad_slot slots[TV_MAX_GAMEPADS];
};

// All slots free; devices are created as gamepads are added.
void tv_gamepad_uhid_init(struct tv_gamepad_uhid *gamepad, struct tv_controller *controller);

// The report bit of an SDL gamepad button (d-pad buttons: the hat bits above).
uint32_t tv_hid_gamepad_button_bit(enum tv_gamepad_button button);

// The hat switch value for the d-pad bits: 0 centred, 1 up, then clockwise to 8 up-left.
uint8_t tv_hid_gamepad_hat(uint32_t buttons);

void tv_hid_gamepad_report(const struct tv_hid_gamepad_slot *slot,
                           uint8_t report[TV_HID_GAMEPAD_INPUT_SIZE]);

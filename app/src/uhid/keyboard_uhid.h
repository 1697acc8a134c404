// The UHID keyboard: a virtual HID keyboard on the device, fed with 8-byte input reports.
#pragma once
#include <cstddef>
#include <cstdint>

#include "trait/key_processor.h"

struct tv_controller;

// Keys tracked by usage: 0x00 to 0x65 (the modifiers travel in their own byte).
#define TV_HID_KEYBOARD_KEYS 0x66
#define TV_HID_KEYBOARD_INPUT_SIZE 8
#define TV_HID_KEYBOARD_MAX_KEYS 6
#define TV_HID_KEYBOARD_ERROR_ROLL_OVER 0x01

#define TV_HID_KEY_CAPS_LOCK 57
#define TV_HID_KEY_NUM_LOCK 83

extern const uint8_t TV_HID_KEYBOARD_REPORT_DESC[63];

struct tv_keyboard_uhid {
    struct tv_key_processor key_processor;  // first: the processor is the keyboard
    struct tv_controller *controller;
    bool keys[TV_HID_KEYBOARD_KEYS];
    // Num (TV_MOD_NUM) and Caps (TV_MOD_CAPS) lock as the device last reported or was toggled.
    // Main thread only.
    uint16_t device_mod;
};

// Creates the device (UHID_CREATE); false when the message was refused.
bool tv_keyboard_uhid_init(struct tv_keyboard_uhid *kb, struct tv_controller *controller);

// The HID modifier byte for SDL's modifier state.
uint8_t tv_hid_keyboard_modifiers(uint16_t sdl_mods);

// The input report for the pressed keys and SDL's modifier state.
void tv_hid_keyboard_report(const bool keys[TV_HID_KEYBOARD_KEYS], uint16_t sdl_mods,
                            uint8_t report[TV_HID_KEYBOARD_INPUT_SIZE]);

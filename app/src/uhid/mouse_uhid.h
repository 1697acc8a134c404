// The UHID mouse: a virtual HID mouse on the device, fed with 5-byte relative reports.
#pragma once
#include <cstdint>

#include "trait/mouse_processor.h"

struct tv_controller;

#define TV_UHID_ID_MOUSE 2
#define TV_HID_MOUSE_INPUT_SIZE 5

extern const uint8_t TV_HID_MOUSE_REPORT_DESC[67];

struct tv_mouse_uhid {
    struct tv_mouse_processor mouse_processor;  // first: the processor is the mouse
    struct tv_controller *controller;
    // Fractions of wheel steps not sent yet.
    float remainder_h;
    float remainder_v;
};

// Creates the device (UHID_CREATE); false when the message was refused.
bool tv_mouse_uhid_init(struct tv_mouse_uhid *mouse, struct tv_controller *controller);

// SDL's buttons state (left, middle, right, 4th, 5th) in HID's order (left, right, middle, ...).
uint8_t tv_hid_mouse_buttons(uint8_t buttons_state);

// A relative move (-127..127 on each axis, more is clamped).
void tv_hid_mouse_motion_report(uint8_t buttons_state, int32_t xrel, int32_t yrel,
                                uint8_t report[TV_HID_MOUSE_INPUT_SIZE]);

// The UHID devices that output reports from the device are delivered to.
#pragma once
#include <cstdint>

struct tv_keyboard_uhid;

struct tv_uhid_devices {
    struct tv_keyboard_uhid *keyboard;  // may be null
};

void tv_uhid_devices_init(struct tv_uhid_devices *devices, struct tv_keyboard_uhid *keyboard);

// Main thread: applies an output report. Only the keyboard's (LED state) is understood.
void tv_uhid_devices_process_hid_output(struct tv_uhid_devices *devices, uint16_t id,
                                        const uint8_t *data, uint16_t size);

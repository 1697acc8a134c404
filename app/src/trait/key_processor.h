// A keyboard back-end: turns key (and text) events into control messages.
#pragma once
#include <cstdint>

#include "input_events.h"

struct tv_key_processor {
    // Ctrl+v waits for the device to acknowledge the clipboard before the key is injected.
    bool async_paste;
    // The device sees a HID keyboard (enables the hard-keyboard settings shortcut).
    bool hid;
    const struct tv_key_processor_ops *ops;
};

struct tv_key_processor_ops {
    // sequence: the clipboard sequence to wait for before the key applies, 0 for none.
    void (*process_key)(struct tv_key_processor *kp, const struct tv_key_event *event,
                        uint64_t sequence);
    // Optional.
    void (*process_text)(struct tv_key_processor *kp, const struct tv_text_event *event);
};

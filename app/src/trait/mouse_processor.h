// A mouse back-end: turns mouse and touch events into control messages.
#pragma once

#include "input_events.h"

struct tv_mouse_processor {
    // Relative mode: positions are not used and the window captures the pointer.
    bool relative_mode;
    const struct tv_mouse_processor_ops *ops;
};

struct tv_mouse_processor_ops {
    void (*process_mouse_motion)(struct tv_mouse_processor *mp,
                                 const struct tv_mouse_motion_event *event);
    void (*process_mouse_click)(struct tv_mouse_processor *mp,
                                const struct tv_mouse_click_event *event);
    // Optional.
    void (*process_mouse_scroll)(struct tv_mouse_processor *mp,
                                 const struct tv_mouse_scroll_event *event);
    // Optional.
    void (*process_touch)(struct tv_mouse_processor *mp, const struct tv_touch_event *event);
};

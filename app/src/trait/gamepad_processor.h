// A gamepad back-end: turns gamepad arrivals, departures, axes and buttons into control messages.
#pragma once

#include "input_events.h"

struct tv_gamepad_processor {
    const struct tv_gamepad_processor_ops *ops;
};

struct tv_gamepad_processor_ops {
    void (*process_gamepad_added)(struct tv_gamepad_processor *gp,
                                  const struct tv_gamepad_device_event *event);
    void (*process_gamepad_removed)(struct tv_gamepad_processor *gp,
                                    const struct tv_gamepad_device_event *event);
    void (*process_gamepad_axis)(struct tv_gamepad_processor *gp,
                                 const struct tv_gamepad_axis_event *event);
    void (*process_gamepad_button)(struct tv_gamepad_processor *gp,
                                   const struct tv_gamepad_button_event *event);
};

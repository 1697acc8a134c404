// The SDK mouse: mouse, wheel and touch input injected as Android motion events
// (INJECT_TOUCH_EVENT and INJECT_SCROLL_EVENT messages) at positions in frame coordinates.
#pragma once
#include <cstdint>

#include "trait/mouse_processor.h"

struct tv_controller;

struct tv_mouse_sdk_params {
    struct tv_controller *controller;
    bool mouse_hover;  // false: moves without a button held are not sent
};

struct tv_mouse_sdk {
    struct tv_mouse_processor mouse_processor;  // first: the processor is the mouse
    struct tv_controller *controller;
    bool mouse_hover;
};

void tv_mouse_sdk_init(struct tv_mouse_sdk *mouse, const struct tv_mouse_sdk_params *params);

// Android's motion event buttons for SDL's buttons state.
uint32_t tv_android_buttons_from_sdl(uint8_t buttons_state);

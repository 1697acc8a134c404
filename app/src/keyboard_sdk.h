// The SDK keyboard: keys and text injected through the device's own input system
// (INJECT_KEYCODE and INJECT_TEXT messages).
#pragma once
#include <cstdint>

#include "options.h"
#include "trait/key_processor.h"

struct tv_controller;


struct tv_keyboard_sdk_params {
    struct tv_controller *controller;
    enum tv_key_inject_mode key_inject_mode;
    bool forward_key_repeat;  // false: auto-repeats are dropped
};

struct tv_keyboard_sdk {
    struct tv_key_processor key_processor;  // first: the processor is the keyboard
    struct tv_controller *controller;
    // Auto-repeats of the key held so far.
    int32_t repeat;
    enum tv_key_inject_mode key_inject_mode;
    bool forward_key_repeat;
};

void tv_keyboard_sdk_init(struct tv_keyboard_sdk *kb, const struct tv_keyboard_sdk_params *params);

// The Android key code for an SDL key code under these modifiers and mode; false when the key
// has no Android counterpart (or, in text mode, arrives as text).
bool tv_android_keycode_from_sdl(int32_t sdl_keycode, uint16_t mods, enum tv_key_inject_mode mode,
                                 int32_t *android_keycode);

// Android's meta state for SDL's modifier state.
uint32_t tv_android_metastate_from_sdl(uint16_t mods);

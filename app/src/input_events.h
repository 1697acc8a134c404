// The input events the input manager hands to the key, mouse and gamepad processors.
#pragma once
#include <cstdint>

#include "coords.h"

enum tv_action {
    TV_ACTION_DOWN = 0,
    TV_ACTION_UP = 1,
};

enum tv_touch_action {
    TV_TOUCH_ACTION_MOVE = 0,
    TV_TOUCH_ACTION_DOWN = 1,
    TV_TOUCH_ACTION_UP = 2,
};

// SDL's button masks; buttons_state has bit (n - 1) set while button n is held.
enum tv_mouse_button : uint8_t {
    TV_MOUSE_BUTTON_LEFT = 0x01,
    TV_MOUSE_BUTTON_MIDDLE = 0x02,
    TV_MOUSE_BUTTON_RIGHT = 0x04,
    TV_MOUSE_BUTTON_X1 = 0x08,
    TV_MOUSE_BUTTON_X2 = 0x10,
};

// SDL's modifier bits.
enum tv_mod : uint16_t {
    TV_MOD_LSHIFT = 0x0001,
    TV_MOD_RSHIFT = 0x0002,
    TV_MOD_LCTRL = 0x0040,
    TV_MOD_RCTRL = 0x0080,
    TV_MOD_LALT = 0x0100,
    TV_MOD_RALT = 0x0200,
    TV_MOD_LGUI = 0x0400,
    TV_MOD_RGUI = 0x0800,
    TV_MOD_NUM = 0x1000,
    TV_MOD_CAPS = 0x2000,
};

// SDL's game controller axes.
enum tv_gamepad_axis {
    TV_GAMEPAD_AXIS_LEFTX = 0,
    TV_GAMEPAD_AXIS_LEFTY = 1,
    TV_GAMEPAD_AXIS_RIGHTX = 2,
    TV_GAMEPAD_AXIS_RIGHTY = 3,
    TV_GAMEPAD_AXIS_LEFT_TRIGGER = 4,
    TV_GAMEPAD_AXIS_RIGHT_TRIGGER = 5,
};

// SDL's game controller buttons.
enum tv_gamepad_button {
    TV_GAMEPAD_BUTTON_SOUTH = 0,
    TV_GAMEPAD_BUTTON_EAST = 1,
    TV_GAMEPAD_BUTTON_WEST = 2,
    TV_GAMEPAD_BUTTON_NORTH = 3,
    TV_GAMEPAD_BUTTON_BACK = 4,
    TV_GAMEPAD_BUTTON_GUIDE = 5,
    TV_GAMEPAD_BUTTON_START = 6,
    TV_GAMEPAD_BUTTON_LEFT_STICK = 7,
    TV_GAMEPAD_BUTTON_RIGHT_STICK = 8,
    TV_GAMEPAD_BUTTON_LEFT_SHOULDER = 9,
    TV_GAMEPAD_BUTTON_RIGHT_SHOULDER = 10,
    TV_GAMEPAD_BUTTON_DPAD_UP = 11,
    TV_GAMEPAD_BUTTON_DPAD_DOWN = 12,
    TV_GAMEPAD_BUTTON_DPAD_LEFT = 13,
    TV_GAMEPAD_BUTTON_DPAD_RIGHT = 14,
};

struct tv_key_event {
    enum tv_action action;
    int32_t keycode;   // SDL key code
    uint32_t scancode; // SDL scancode, equal to the USB HID usage
    uint16_t mods;     // SDL modifier state
    bool repeat;
};

struct tv_text_event {
    const char *text;  // UTF-8, borrowed for the call
};

struct tv_mouse_motion_event {
    struct tv_position position;
    uint64_t pointer_id;
    int32_t xrel;
    int32_t yrel;
    uint8_t buttons_state;
};

struct tv_mouse_click_event {
    struct tv_position position;
    enum tv_action action;
    enum tv_mouse_button button;
    uint64_t pointer_id;
    uint8_t buttons_state;
};

struct tv_mouse_scroll_event {
    struct tv_position position;
    float hscroll;  // wheel steps
    float vscroll;
    uint8_t buttons_state;
};

struct tv_touch_event {
    struct tv_position position;
    enum tv_touch_action action;
    uint64_t pointer_id;
    float pressure;
};

struct tv_gamepad_device_event {
    uint32_t gamepad_id;  // SDL joystick instance id
};

struct tv_gamepad_axis_event {
    uint32_t gamepad_id;
    enum tv_gamepad_axis axis;
    int16_t value;
};

struct tv_gamepad_button_event {
    uint32_t gamepad_id;
    enum tv_action action;
    enum tv_gamepad_button button;
};

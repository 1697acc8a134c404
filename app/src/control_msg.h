// Control messages the engine sends to the device-side server, and their wire format.
#pragma once
#include <cstddef>
#include <cstdint>

#include "android/input.h"
#include "coords.h"

// The serialization buffer: a message never exceeds it.
#define TV_CONTROL_MSG_MAX_SIZE (1 << 18)  // 256 KiB

#define TV_CONTROL_MSG_INJECT_TEXT_MAX_LENGTH 300
// The buffer minus the type, sequence, paste flag and length of a clipboard message.
#define TV_CONTROL_MSG_CLIPBOARD_TEXT_MAX_LENGTH (TV_CONTROL_MSG_MAX_SIZE - 14)
#define TV_CONTROL_MSG_UHID_NAME_MAX_LENGTH 127
#define TV_CONTROL_MSG_START_APP_NAME_MAX_LENGTH 255
#define TV_CONTROL_MSG_SCAN_FILE_PATH_MAX_LENGTH 256

// The largest HID input report carried inline.
#define TV_HID_MAX_SIZE 36

// The engine's own pointer ids.
#define TV_POINTER_ID_MOUSE UINT64_C(-1)
#define TV_POINTER_ID_GENERIC_FINGER UINT64_C(-2)
#define TV_POINTER_ID_VIRTUAL_FINGER UINT64_C(-3)

enum tv_control_msg_type : uint8_t {
    TV_CONTROL_MSG_TYPE_INJECT_KEYCODE,
    TV_CONTROL_MSG_TYPE_INJECT_TEXT,
    TV_CONTROL_MSG_TYPE_INJECT_TOUCH_EVENT,
    TV_CONTROL_MSG_TYPE_INJECT_SCROLL_EVENT,
    TV_CONTROL_MSG_TYPE_BACK_OR_SCREEN_ON,
    TV_CONTROL_MSG_TYPE_EXPAND_NOTIFICATION_PANEL,
    TV_CONTROL_MSG_TYPE_EXPAND_SETTINGS_PANEL,
    TV_CONTROL_MSG_TYPE_COLLAPSE_PANELS,
    TV_CONTROL_MSG_TYPE_GET_CLIPBOARD,
    TV_CONTROL_MSG_TYPE_SET_CLIPBOARD,
    TV_CONTROL_MSG_TYPE_SET_DISPLAY_POWER,
    TV_CONTROL_MSG_TYPE_ROTATE_DEVICE,
    TV_CONTROL_MSG_TYPE_UHID_CREATE,
    TV_CONTROL_MSG_TYPE_UHID_INPUT,
    TV_CONTROL_MSG_TYPE_UHID_DESTROY,
    TV_CONTROL_MSG_TYPE_OPEN_HARD_KEYBOARD_SETTINGS,
    TV_CONTROL_MSG_TYPE_START_APP,
    TV_CONTROL_MSG_TYPE_RESET_VIDEO,
    TV_CONTROL_MSG_TYPE_CAMERA_SET_TORCH,
    TV_CONTROL_MSG_TYPE_CAMERA_ZOOM_IN,
    TV_CONTROL_MSG_TYPE_CAMERA_ZOOM_OUT,
    TV_CONTROL_MSG_TYPE_RESIZE_DISPLAY,
    TV_CONTROL_MSG_TYPE_SCAN_FILE,
};

#define TV_CONTROL_MSG_TYPE_LAST TV_CONTROL_MSG_TYPE_SCAN_FILE

enum tv_copy_key : uint8_t {
    TV_COPY_KEY_NONE,
    TV_COPY_KEY_COPY,
    TV_COPY_KEY_CUT,
};

// A fixed-size value, copied into the controller's queue. The texts marked "owned" are
// malloc'ed and freed by tv_control_msg_destroy; the others are borrowed and outlive the message.
struct tv_control_msg {
    enum tv_control_msg_type type;
    union {
        struct {
            enum android_keyevent_action action;
            int32_t keycode;
            uint32_t repeat;
            uint32_t metastate;
        } inject_keycode;
        struct {
            char *text;  // owned
        } inject_text;
        struct {
            enum android_motionevent_action action;
            uint32_t action_button;
            uint32_t buttons;
            uint64_t pointer_id;
            struct tv_position position;
            float pressure;  // 0..1
        } inject_touch_event;
        struct {
            struct tv_position position;
            float hscroll;  // wheel steps
            float vscroll;
            uint32_t buttons;
        } inject_scroll_event;
        struct {
            enum android_keyevent_action action;
        } back_or_screen_on;
        struct {
            enum tv_copy_key copy_key;
        } get_clipboard;
        struct {
            uint64_t sequence;  // 0: no acknowledgement wanted
            char *text;         // owned
            bool paste;
        } set_clipboard;
        struct {
            bool on;
        } set_display_power;
        struct {
            uint16_t id;
            uint16_t vendor_id;
            uint16_t product_id;
            const char *name;  // borrowed, may be null
            uint16_t report_desc_size;
            const uint8_t *report_desc;  // borrowed
        } uhid_create;
        struct {
            uint16_t id;
            uint16_t size;
            uint8_t data[TV_HID_MAX_SIZE];
        } uhid_input;
        struct {
            uint16_t id;
        } uhid_destroy;
        struct {
            char *name;  // owned
        } start_app;
        struct {
            bool on;
        } camera_set_torch;
        struct {
            uint16_t width;
            uint16_t height;
        } resize_display;
        struct {
            char *path;  // owned
        } scan_file;
    };
};

// Writes the message into buf (TV_CONTROL_MSG_MAX_SIZE bytes) and returns its length, or 0 for
// an unknown type.
size_t tv_control_msg_serialize(const struct tv_control_msg *msg, uint8_t *buf);

// One verbose line describing the message. Typed text, clipboard contents and keyboard reports
// appear only as sizes.
void tv_control_msg_log(const struct tv_control_msg *msg);

// Frees the owned text of the message, if any.
void tv_control_msg_destroy(struct tv_control_msg *msg);

// The UHID device id of the keyboard, whose reports are never logged.
#define TV_UHID_ID_KEYBOARD 1

#include "uhid/mouse_uhid.h"

#include <cmath>

#include "control_msg.h"
#include "controller.h"
#include "uhid/uhid_msg.h"
#include "util/log.h"

const uint8_t TV_HID_MOUSE_REPORT_DESC[67] = {
    0x05, 0x01,        // Usage Page (Generic Desktop)
    0x09, 0x02,        // Usage (Mouse)
    0xA1, 0x01,        // Collection (Application)
    0x09, 0x01,        //   Usage (Pointer)
    0xA1, 0x00,        //   Collection (Physical)
    0x05, 0x09,        //     Usage Page (Buttons)
    0x19, 0x01,        //     Usage Minimum (1)
    0x29, 0x05,        //     Usage Maximum (5)
    0x15, 0x00,        //     Logical Minimum (0)
    0x25, 0x01,        //     Logical Maximum (1)
    0x95, 0x05,        //     Report Count (5)
    0x75, 0x01,        //     Report Size (1)
    0x81, 0x02,        //     Input (Data, Variable, Absolute): buttons
    0x95, 0x01,        //     Report Count (1)
    0x75, 0x03,        //     Report Size (3)
    0x81, 0x01,        //     Input (Constant): padding
    0x05, 0x01,        //     Usage Page (Generic Desktop)
    0x09, 0x30,        //     Usage (X)
    0x09, 0x31,        //     Usage (Y)
    0x09, 0x38,        //     Usage (Wheel)
    0x15, 0x81,        //     Logical Minimum (-127)
    0x25, 0x7F,        //     Logical Maximum (127)
    0x75, 0x08,        //     Report Size (8)
    0x95, 0x03,        //     Report Count (3)
    0x81, 0x06,        //     Input (Data, Variable, Relative): x, y, wheel
    0x05, 0x0C,        //     Usage Page (Consumer)
    0x0A, 0x38, 0x02,  //     Usage (AC Pan)
    0x15, 0x81,        //     Logical Minimum (-127)
    0x25, 0x7F,        //     Logical Maximum (127)
    0x75, 0x08,        //     Report Size (8)
    0x95, 0x01,        //     Report Count (1)
    0x81, 0x06,        //     Input (Data, Variable, Relative): horizontal wheel
    0xC0,              //   End Collection
    0xC0,              // End Collection
};

namespace {

struct tv_mouse_uhid *from_processor(struct tv_mouse_processor *mp) {
    return reinterpret_cast<struct tv_mouse_uhid *>(mp);
}

int8_t clamp_i8(int32_t v) {
    return (int8_t) (v < -127 ? -127 : v > 127 ? 127 : v);
}

void push_report(struct tv_mouse_uhid *mouse, const uint8_t report[TV_HID_MOUSE_INPUT_SIZE],
                 const char *what) {
    struct tv_control_msg msg =
        tv_uhid_input_msg(TV_UHID_ID_MOUSE, report, TV_HID_MOUSE_INPUT_SIZE);
    if (!tv_controller_push_msg(mouse->controller, &msg)) {
        LOGW("Could not push UHID_INPUT message (%s)", what);
    }
}

void process_mouse_motion(struct tv_mouse_processor *mp,
                          const struct tv_mouse_motion_event *event) {
    uint8_t report[TV_HID_MOUSE_INPUT_SIZE];
    tv_hid_mouse_motion_report(event->buttons_state, event->xrel, event->yrel, report);
    push_report(from_processor(mp), report, "mouse motion");
}

void process_mouse_click(struct tv_mouse_processor *mp, const struct tv_mouse_click_event *event) {
    uint8_t report[TV_HID_MOUSE_INPUT_SIZE];
    tv_hid_mouse_motion_report(event->buttons_state, 0, 0, report);
    push_report(from_processor(mp), report, "mouse click");
}

// Whole steps are sent; the fraction waits for the next wheel event.
float take_whole_steps(float steps, float *remainder) {
    float total = steps + *remainder;
    if (!(total == total)) {
        total = 0.0f;
    }
    total = total < -127.0f ? -127.0f : total > 127.0f ? 127.0f : total;
    float whole = std::trunc(total);
    *remainder = total - whole;
    return whole;
}

void process_mouse_scroll(struct tv_mouse_processor *mp,
                          const struct tv_mouse_scroll_event *event) {
    struct tv_mouse_uhid *mouse = from_processor(mp);
    float h = take_whole_steps(event->hscroll, &mouse->remainder_h);
    float v = take_whole_steps(event->vscroll, &mouse->remainder_v);
    if (h == 0.0f && v == 0.0f) {
        return;
    }
    uint8_t report[TV_HID_MOUSE_INPUT_SIZE] = {
        0, 0, 0, (uint8_t) (int8_t) v, (uint8_t) (int8_t) h,
    };
    push_report(mouse, report, "mouse scroll");
}

const struct tv_mouse_processor_ops mouse_ops = {
    process_mouse_motion,
    process_mouse_click,
    process_mouse_scroll,
    nullptr,  // no touch: the device sees a mouse
};

}  // namespace

uint8_t tv_hid_mouse_buttons(uint8_t buttons_state) {
    // Left, 4th and 5th keep their bits; middle and right swap.
    uint8_t buttons =
        buttons_state & (TV_MOUSE_BUTTON_LEFT | TV_MOUSE_BUTTON_X1 | TV_MOUSE_BUTTON_X2);
    if (buttons_state & TV_MOUSE_BUTTON_RIGHT) {
        buttons |= 0x02;
    }
    if (buttons_state & TV_MOUSE_BUTTON_MIDDLE) {
        buttons |= 0x04;
    }
    return buttons;
}

void tv_hid_mouse_motion_report(uint8_t buttons_state, int32_t xrel, int32_t yrel,
                                uint8_t report[TV_HID_MOUSE_INPUT_SIZE]) {
    report[0] = tv_hid_mouse_buttons(buttons_state);
    report[1] = (uint8_t) clamp_i8(xrel);
    report[2] = (uint8_t) clamp_i8(yrel);
    report[3] = 0;
    report[4] = 0;
}

bool tv_mouse_uhid_init(struct tv_mouse_uhid *mouse, struct tv_controller *controller) {
    mouse->mouse_processor.relative_mode = true;
    mouse->mouse_processor.ops = &mouse_ops;
    mouse->controller = controller;
    mouse->remainder_h = 0.0f;
    mouse->remainder_v = 0.0f;

    struct tv_control_msg msg =
        tv_uhid_create_msg(TV_UHID_ID_MOUSE, 0, 0, nullptr, TV_HID_MOUSE_REPORT_DESC,
                           sizeof TV_HID_MOUSE_REPORT_DESC);
    if (!tv_controller_push_msg(controller, &msg)) {
        LOGW("Could not push UHID_CREATE message (mouse)");
        return false;
    }
    return true;
}

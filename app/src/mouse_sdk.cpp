/*
 * Translates mouse, wheel and touch events into Android injection messages and pushes them to the
 * controller. Callers reach the handlers through the ops table that init installs in the embedded
 * processor, and each handler casts back to the whole mouse to find the controller. No state is
 * kept between events: positions, pointer ids and button sets come from the event itself.
 */
#include "mouse_sdk.h"

#include "control_msg.h"
#include "controller.h"
#include "util/log.h"

namespace {

// Valid only while mouse_processor is the first member of tv_mouse_sdk, so that both share one
// address; moving that member would break each handler.
inline struct tv_mouse_sdk *from_processor(struct tv_mouse_processor *mp) {
    return reinterpret_cast<struct tv_mouse_sdk *>(mp);
}

// A message the controller refuses is dropped with a warning: there is no retry, and the handlers
// do not report it to their caller.
void push(struct tv_mouse_sdk *mouse, const struct tv_control_msg *msg, const char *what) {
    if (!tv_controller_push_msg(mouse->controller, msg)) {
        LOGW("Could not request '%s'", what);
    }
}

struct tv_control_msg touch_msg(enum android_motionevent_action action, uint32_t action_button,
                                uint32_t buttons, uint64_t pointer_id,
                                const struct tv_position &position, float pressure) {
    struct tv_control_msg msg = {};
    msg.type = TV_CONTROL_MSG_TYPE_INJECT_TOUCH_EVENT;
    msg.inject_touch_event.action = action;
    msg.inject_touch_event.action_button = action_button;
    msg.inject_touch_event.buttons = buttons;
    msg.inject_touch_event.pointer_id = pointer_id;
    msg.inject_touch_event.position = position;
    msg.inject_touch_event.pressure = pressure;
    return msg;
}

void process_mouse_motion(struct tv_mouse_processor *mp,
                          const struct tv_mouse_motion_event *event) {
    struct tv_mouse_sdk *mouse = from_processor(mp);
    // Without hover, a move matters only as part of a drag, so one with no button held is dropped.
    if (!mouse->mouse_hover && !event->buttons_state) {
        return;
    }
    // A held button makes this a MOVE, none makes it a HOVER_MOVE. The action button is 0 either
    // way, since a move changes no button.
    struct tv_control_msg msg =
        touch_msg(event->buttons_state ? AMOTION_EVENT_ACTION_MOVE
                                       : AMOTION_EVENT_ACTION_HOVER_MOVE,
                  0, tv_android_buttons_from_sdl(event->buttons_state), event->pointer_id,
                  event->position, 1.0f);
    push(mouse, &msg, "inject mouse motion event");
}

// The message carries two button values: the one that changed, from event->button, and the whole
// set, from event->buttons_state. Both go through the same bit mapping, so event->button must be a
// TV_MOUSE_BUTTON flag and not an index.
void process_mouse_click(struct tv_mouse_processor *mp, const struct tv_mouse_click_event *event) {
    bool down = event->action == TV_ACTION_DOWN;
    struct tv_control_msg msg =
        touch_msg(down ? AMOTION_EVENT_ACTION_DOWN : AMOTION_EVENT_ACTION_UP,
                  tv_android_buttons_from_sdl(event->button),
                  tv_android_buttons_from_sdl(event->buttons_state), event->pointer_id,
                  event->position, down ? 1.0f : 0.0f);
    push(from_processor(mp), &msg, "inject mouse click event");
}

void process_mouse_scroll(struct tv_mouse_processor *mp,
                          const struct tv_mouse_scroll_event *event) {
    struct tv_control_msg msg = {};
    msg.type = TV_CONTROL_MSG_TYPE_INJECT_SCROLL_EVENT;
    msg.inject_scroll_event.position = event->position;
    msg.inject_scroll_event.hscroll = event->hscroll;
    msg.inject_scroll_event.vscroll = event->vscroll;
    msg.inject_scroll_event.buttons = tv_android_buttons_from_sdl(event->buttons_state);
    push(from_processor(mp), &msg, "inject mouse scroll event");
}

void process_touch(struct tv_mouse_processor *mp, const struct tv_touch_event *event) {
    enum android_motionevent_action action;
    switch (event->action) {
        case TV_TOUCH_ACTION_MOVE:
            action = AMOTION_EVENT_ACTION_MOVE;
            break;
        case TV_TOUCH_ACTION_DOWN:
            action = AMOTION_EVENT_ACTION_DOWN;
            break;
        // Every action other than MOVE and DOWN ends the touch.
        default:
            action = AMOTION_EVENT_ACTION_UP;
            break;
    }
    // Fingers carry no buttons, hence the two zeros; the pressure is the event's own, not the
    // fixed 1 or 0 of a click.
    struct tv_control_msg msg =
        touch_msg(action, 0, 0, event->pointer_id, event->position, event->pressure);
    push(from_processor(mp), &msg, "inject touch event");
}

// Filled by position, so the order must match the members of tv_mouse_processor_ops.
const struct tv_mouse_processor_ops mouse_sdk_ops = {
    process_mouse_motion,
    process_mouse_click,
    process_mouse_scroll,
    process_touch,
};

}  // namespace

// Maps bit by bit, so combinations survive: left and middle held give 1 | 4 = 5. Bits outside the
// five flags are ignored, and no button gives 0.
uint32_t tv_android_buttons_from_sdl(uint8_t buttons_state) {
    uint32_t buttons = 0;
    buttons |= buttons_state & TV_MOUSE_BUTTON_LEFT ? 1 : 0;     // PRIMARY
    buttons |= buttons_state & TV_MOUSE_BUTTON_RIGHT ? 2 : 0;    // SECONDARY
    buttons |= buttons_state & TV_MOUSE_BUTTON_MIDDLE ? 4 : 0;   // TERTIARY
    buttons |= buttons_state & TV_MOUSE_BUTTON_X1 ? 8 : 0;       // BACK
    buttons |= buttons_state & TV_MOUSE_BUTTON_X2 ? 16 : 0;      // FORWARD
    return buttons;
}

void tv_mouse_sdk_init(struct tv_mouse_sdk *mouse, const struct tv_mouse_sdk_params *params) {
    mouse->controller = params->controller;
    mouse->mouse_hover = params->mouse_hover;
    // Positions are absolute here; with the flag false, the screen passes events to the input
    // manager without trying the mouse capture.
    mouse->mouse_processor.relative_mode = false;
    mouse->mouse_processor.ops = &mouse_sdk_ops;
}

/*
 * Turns SDL events into calls on the key, mouse and gamepad processors, or into control messages
 * for the device. The init function must run first, since the handlers rely on the processor
 * pointers and on state kept between events: held buttons, swallowed buttons, the virtual finger,
 * the key repeat count and the clipboard sequence. The event handler dispatches by type; a key
 * goes either to the shortcut table or to the key processor, and a mouse button passes through the
 * bindings before it can reach the mouse processor. Pausing and disconnection are checked along
 * the way, mostly inside the individual handlers.
 */
#include "input_manager.h"

#include <SDL2/SDL.h>
#include <cstdlib>
#include <cstring>

#include "control_msg.h"
#include "controller.h"
#include "events.h"
#include "file_pusher.h"
#include "util/log.h"

// Android key codes of the shortcuts.
enum : int32_t {
    AKEYCODE_HOME = 3,
    AKEYCODE_BACK = 4,
    AKEYCODE_VOLUME_UP = 24,
    AKEYCODE_VOLUME_DOWN = 25,
    AKEYCODE_POWER = 26,
    AKEYCODE_MENU = 82,
    AKEYCODE_APP_SWITCH = 187,
};

namespace {

// AltGr counts as right Alt for the shortcuts.
uint16_t shortcut_view_of(uint16_t mod) {
    // The original bit is kept and the right Alt bit is added: 0x4000 (KMOD_MODE) becomes 0x4200,
    // so a mask that holds only KMOD_RALT matches it.
    return mod & KMOD_MODE ? mod | KMOD_RALT : mod;
}

// True as soon as one configured modifier is held; additional modifiers don't prevent the match.
bool is_shortcut_mod(struct tv_input_manager *im, uint16_t mod) {
    return shortcut_view_of(mod) & im->sdl_shortcut_mods;
}

// The modifier key itself, whose release must not reach the device either.
bool is_shortcut_key(struct tv_input_manager *im, SDL_Keycode keycode) {
    // When a modifier is released, its own bit may already be gone from the event's modifier
    // state, so the key code has to be tested as well. A key that is no modifier maps to 0 and
    // never matches.
    return im->sdl_shortcut_mods & tv_sdl_mod_of_key(keycode);
}

// Queues a message and logs the warning on refusal. The result matters for messages that carry
// allocated text: after false the caller still owns that text and must free it, after true it must
// leave it alone.
bool push(struct tv_input_manager *im, struct tv_control_msg *msg, const char *warning) {
    if (!tv_controller_push_msg(im->controller, msg)) {
        LOGW("%s", warning);
        return false;
    }
    return true;
}

// Sends one half of a key press. The caller has to send both a down and an up for a full press;
// the shortcut table does so by passing on the action of the computer's key. The name is used only
// in the log.
void send_keycode(struct tv_input_manager *im, int32_t keycode, enum tv_action action,
                  const char *name) {
    struct tv_control_msg msg = {};
    msg.type = TV_CONTROL_MSG_TYPE_INJECT_KEYCODE;
    msg.inject_keycode.action =
        action == TV_ACTION_DOWN ? AKEY_EVENT_ACTION_DOWN : AKEY_EVENT_ACTION_UP;
    msg.inject_keycode.keycode = keycode;
    if (!tv_controller_push_msg(im->controller, &msg)) {
        LOGW("Could not request 'inject %s'", name);
    }
}

void action_home(struct tv_input_manager *im, enum tv_action action) {
    send_keycode(im, AKEYCODE_HOME, action, "HOME");
}

void action_back(struct tv_input_manager *im, enum tv_action action) {
    send_keycode(im, AKEYCODE_BACK, action, "BACK");
}

void action_app_switch(struct tv_input_manager *im, enum tv_action action) {
    send_keycode(im, AKEYCODE_APP_SWITCH, action, "APP_SWITCH");
}

void action_power(struct tv_input_manager *im, enum tv_action action) {
    send_keycode(im, AKEYCODE_POWER, action, "POWER");
}

void action_volume_up(struct tv_input_manager *im, enum tv_action action) {
    send_keycode(im, AKEYCODE_VOLUME_UP, action, "VOLUME_UP");
}

void action_volume_down(struct tv_input_manager *im, enum tv_action action) {
    send_keycode(im, AKEYCODE_VOLUME_DOWN, action, "VOLUME_DOWN");
}

void action_menu(struct tv_input_manager *im, enum tv_action action) {
    send_keycode(im, AKEYCODE_MENU, action, "MENU");
}

// For messages that consist of a type alone. They own no memory, so a refused push needs nothing
// more than the logged warning.
void simple_msg(struct tv_input_manager *im, enum tv_control_msg_type type, const char *warning) {
    struct tv_control_msg msg = {};
    msg.type = type;
    push(im, &msg, warning);
}

// Sends the press and the release as separate messages, like a key code, but under a type of its
// own, which leaves the choice between the two effects to the receiver.
void press_back_or_turn_screen_on(struct tv_input_manager *im, enum tv_action action) {
    struct tv_control_msg msg = {};
    msg.type = TV_CONTROL_MSG_TYPE_BACK_OR_SCREEN_ON;
    msg.back_or_screen_on.action =
        action == TV_ACTION_DOWN ? AKEY_EVENT_ACTION_DOWN : AKEY_EVENT_ACTION_UP;
    push(im, &msg, "Could not request 'press back or turn screen on'");
}

void expand_notification_panel(struct tv_input_manager *im) {
    simple_msg(im, TV_CONTROL_MSG_TYPE_EXPAND_NOTIFICATION_PANEL,
               "Could not request 'expand notification panel'");
}

void expand_settings_panel(struct tv_input_manager *im) {
    simple_msg(im, TV_CONTROL_MSG_TYPE_EXPAND_SETTINGS_PANEL,
               "Could not request 'expand settings panel'");
}

void collapse_panels(struct tv_input_manager *im) {
    simple_msg(im, TV_CONTROL_MSG_TYPE_COLLAPSE_PANELS,
               "Could not request 'collapse notification panel'");
}

void get_device_clipboard(struct tv_input_manager *im, enum tv_copy_key copy_key) {
    struct tv_control_msg msg = {};
    msg.type = TV_CONTROL_MSG_TYPE_GET_CLIPBOARD;
    msg.get_clipboard.copy_key = copy_key;
    push(im, &msg, "Could not request 'get device clipboard'");
}

// The computer's clipboard, malloc'ed; nullptr (logged) when it cannot be read or copied.
char *read_clipboard(void) {
    char *text = SDL_GetClipboardText();
    if (!text) {
        LOGW("Could not get clipboard text: %s", SDL_GetError());
        return nullptr;
    }
    // SDL's text must be released with SDL_free, while the message text is released with free. The
    // copy keeps the two allocators apart.
    char *copy = strdup(text);
    SDL_free(text);
    if (!copy) {
        LOGW("Could not strdup input text");
    }
    return copy;
}

// Sends the computer's clipboard as a clipboard message. With paste set, the device is also asked
// to paste it. A nonzero sequence identifies the message so that the key processor can wait for
// its acknowledgement; 0 means that nobody waits. Returns false if the clipboard could not be read
// or the message not queued.
bool set_device_clipboard(struct tv_input_manager *im, bool paste, uint64_t sequence) {
    char *text = read_clipboard();
    if (!text) {
        return false;
    }
    struct tv_control_msg msg = {};
    msg.type = TV_CONTROL_MSG_TYPE_SET_CLIPBOARD;
    msg.set_clipboard.sequence = sequence;
    msg.set_clipboard.text = text;
    msg.set_clipboard.paste = paste;
    if (!push(im, &msg, "Could not request 'set device clipboard'")) {
        // The refused message did not take the text over, so it is released here.
        free(text);
        return false;
    }
    return true;
}

// Pastes by injecting the clipboard as typed text, which leaves the device's own clipboard out of
// it. Used for the legacy paste and for the shifted V shortcut.
void clipboard_paste(struct tv_input_manager *im) {
    char *text = read_clipboard();
    if (!text) {
        return;
    }
    // There is nothing to type for an empty text, so no message is sent, but the copy still has to
    // be freed.
    if (!*text) {
        free(text);
        return;
    }
    struct tv_control_msg msg = {};
    msg.type = TV_CONTROL_MSG_TYPE_INJECT_TEXT;
    msg.inject_text.text = text;
    if (!push(im, &msg, "Could not request 'paste clipboard'")) {
        free(text);
    }
}

void set_display_power(struct tv_input_manager *im, bool on) {
    struct tv_control_msg msg = {};
    msg.type = TV_CONTROL_MSG_TYPE_SET_DISPLAY_POWER;
    msg.set_display_power.on = on;
    push(im, &msg, "Could not request 'set screen power mode'");
}

void camera_set_torch(struct tv_input_manager *im, bool on) {
    struct tv_control_msg msg = {};
    msg.type = TV_CONTROL_MSG_TYPE_CAMERA_SET_TORCH;
    msg.camera_set_torch.on = on;
    push(im, &msg, "Could not request setting camera torch");
}

// The screen holds the running state, so it is asked each time instead of keeping a flag here that
// could drift from it.
void switch_fps_counter_state(struct tv_input_manager *im) {
    const struct tv_input_manager_screen *s = im->screen;
    if (s->fps_counter_is_started(s->userdata)) {
        s->fps_counter_stop(s->userdata);
        LOGI("FPS counter stopped");
    } else {
        s->fps_counter_start(s->userdata);
    }
}

// Injects the second finger of a two-finger gesture under its own pointer id, so that it stays
// distinct from the finger driven by the mouse. The point must already be in frame coordinates.
// The result lets the caller update vfinger_down only once the message is queued.
bool simulate_virtual_finger(struct tv_input_manager *im, enum android_motionevent_action action,
                             struct tv_point point) {
    bool up = action == AMOTION_EVENT_ACTION_UP;
    struct tv_control_msg msg = {};
    msg.type = TV_CONTROL_MSG_TYPE_INJECT_TOUCH_EVENT;
    msg.inject_touch_event.action = action;
    msg.inject_touch_event.position.screen_size = im->screen->get_frame_size(im->screen->userdata);
    msg.inject_touch_event.position.point = point;
    msg.inject_touch_event.pointer_id = TV_POINTER_ID_VIRTUAL_FINGER;
    // A lifted finger has no pressure; a finger that is down or moving gets full pressure.
    msg.inject_touch_event.pressure = up ? 0.0f : 1.0f;
    return push(im, &msg, "Could not request 'inject virtual finger event'");
}

// The virtual finger mirrors the pointer through the frame's centre on the chosen axes.
struct tv_point inverse_point(struct tv_point point, struct tv_size size, bool invert_x,
                              bool invert_y) {
    // In a frame 1080 wide, x = 200 becomes 880: both are 340 away from the centre at 540. An axis
    // that is not inverted keeps its value.
    if (invert_x) {
        point.x = size.width - point.x;
    }
    if (invert_y) {
        point.y = size.height - point.y;
    }
    return point;
}

bool is_paused(struct tv_input_manager *im) {
    return im->screen->is_paused(im->screen->userdata);
}

// Converts window coordinates to a frame point and pairs it with the size of the frame it refers
// to. The mirror computation needs both, since the centre follows from that size.
struct tv_position position_of(struct tv_input_manager *im, int32_t x, int32_t y) {
    const struct tv_input_manager_screen *s = im->screen;
    struct tv_position position = {};
    position.screen_size = s->get_frame_size(s->userdata);
    position.point = s->convert_window_to_frame_coords(s->userdata, x, y);
    return position;
}

// A key pressed or released with a shortcut modifier: the row of the table, if any, runs.
void process_shortcut(struct tv_input_manager *im, SDL_Keycode keycode, bool down, bool repeat,
                      bool shift) {
    // The order of the sections matters. Window actions come first and need no connection, then
    // the shifted keys that would otherwise fall into the device rows, then the camera rows, and
    // last the Android actions.
    const struct tv_input_manager_screen *s = im->screen;
    bool video = s->video;
    bool control = im->controller && !im->disconnected;
    bool kp = im->kp;
    bool paused = is_paused(im);
    // True for the first key-down only. Rows that toggle or request something once test this, so
    // that holding the key does not trigger them again.
    bool press = down && !repeat;
    enum tv_action action = down ? TV_ACTION_DOWN : TV_ACTION_UP;

    switch (keycode) {
        case SDLK_q: {
            SDL_Event quit = {};
            quit.type = SDL_QUIT;
            SDL_PushEvent(&quit);
            return;
        }
        case SDLK_f:
            if (press && !shift && video) {
                s->toggle_fullscreen(s->userdata);
            }
            return;
        case SDLK_g:
            if (press && !shift && video) {
                s->resize_to_pixel_perfect(s->userdata);
            }
            return;
        case SDLK_i:
            if (press && !shift && video) {
                switch_fps_counter_state(im);
            }
            return;
        case SDLK_w:
            if (press && !shift && video) {
                s->resize_to_fit(s->userdata);
            }
            return;
        case SDLK_z:
            if (press && video) {
                // Z pauses and Shift+Z resumes. Setting the state explicitly, instead of toggling
                // it, makes a second Z harmless.
                s->set_paused(s->userdata, !shift);
            }
            return;
        case SDLK_LEFT:
        case SDLK_RIGHT:
            if (press && video) {
                // Shift selects the flip for both arrows, since a horizontal flip has no
                // direction; without Shift the arrow gives the direction of rotation.
                uint8_t transform = shift ? TV_ORIENTATION_TRANSFORM_FLIP_HORIZONTAL
                                    : keycode == SDLK_LEFT ? TV_ORIENTATION_TRANSFORM_ROTATE_LEFT
                                                           : TV_ORIENTATION_TRANSFORM_ROTATE_RIGHT;
                s->apply_orientation_transform(s->userdata, transform);
            }
            return;
        default:
            break;
    }

    // The shifted arrows are taken here, before the camera and volume rows. It returns even on a
    // release or a repeat, so these never reach the zoom rows below, which don't look at Shift.
    if ((keycode == SDLK_UP || keycode == SDLK_DOWN) && shift) {
        if (press && video) {
            s->apply_orientation_transform(s->userdata, TV_ORIENTATION_TRANSFORM_FLIP_VERTICAL);
        }
        return;
    }
    // Shift+R is consumed here in all cases, so the R row further down sees only the unshifted
    // key.
    if (keycode == SDLK_r && shift) {
        if (control && press && !paused) {
            simple_msg(im, TV_CONTROL_MSG_TYPE_RESET_VIDEO, "Could not request reset video");
        }
        return;
    }

    // The device's own actions.
    if (!control) {
        return;
    }

    // With a camera source, only zoom and torch exist. The default returns as well, so no Android
    // key or clipboard request can be sent from here.
    if (im->camera) {
        switch (keycode) {
            case SDLK_UP:
                // Tests down instead of press, so the key's auto-repeat continues to zoom while it
                // is held.
                if (down && !paused) {
                    simple_msg(im, TV_CONTROL_MSG_TYPE_CAMERA_ZOOM_IN,
                               "Could not request camera zoom in");
                }
                return;
            case SDLK_DOWN:
                if (down && !paused) {
                    simple_msg(im, TV_CONTROL_MSG_TYPE_CAMERA_ZOOM_OUT,
                               "Could not request camera zoom out");
                }
                return;
            case SDLK_t:
                if (press) {
                    // T switches the torch on, Shift+T switches it off.
                    camera_set_torch(im, !shift);
                }
                return;
            default:
                return;
        }
    }

    // A device key, its press and release sent as down and up.
    bool device_key = !shift && kp && !repeat && !paused;
    switch (keycode) {
        case SDLK_b:
        case SDLK_BACKSPACE:
            if (device_key) {
                action_back(im, action);
            }
            return;
        case SDLK_h:
            if (device_key) {
                action_home(im, action);
            }
            return;
        case SDLK_s:
            if (device_key) {
                action_app_switch(im, action);
            }
            return;
        case SDLK_m:
            if (device_key) {
                action_menu(im, action);
            }
            return;
        case SDLK_p:
            if (device_key) {
                action_power(im, action);
            }
            return;
        case SDLK_DOWN:
            // Unlike the other device keys, this one lets repeats through: holding the arrow sends
            // further down messages, and the release sends the up.
            if (!shift && kp && !paused) {
                action_volume_down(im, action);
            }
            return;
        case SDLK_UP:
            if (!shift && kp && !paused) {
                action_volume_up(im, action);
            }
            return;
        case SDLK_c:
            // One request on the press is enough, as the message stands for the whole copy. The
            // cut row below differs only in the copy key it passes.
            if (press && !shift && kp && !paused) {
                get_device_clipboard(im, TV_COPY_KEY_COPY);
            }
            return;
        case SDLK_x:
            if (press && !shift && kp && !paused) {
                get_device_clipboard(im, TV_COPY_KEY_CUT);
            }
            return;
        case SDLK_v:
            if (press && kp && !paused) {
                // Shift forces typed text for a single paste, while legacy_paste forces it for all
                // of them. Otherwise the text goes into the device's clipboard and is pasted from
                // there.
                if (shift || im->legacy_paste) {
                    clipboard_paste(im);
                } else {
                    // The device pastes the text it receives.
                    set_device_clipboard(im, true, 0);
                }
            }
            return;
        case SDLK_n:
            if (press && !paused) {
                if (shift) {
                    // Shift collapses whatever the number of presses, as the count is only
                    // consulted without it.
                    collapse_panels(im);
                } else if (im->key_repeat == 0) {
                    expand_notification_panel(im);
                } else {
                    expand_settings_panel(im);
                }
            }
            return;
        case SDLK_o:
            if (press && !paused) {
                // O switches the device's display off, Shift+O switches it on again.
                set_display_power(im, shift);
            }
            return;
        case SDLK_r:
            if (press && !paused) {
                simple_msg(im, TV_CONTROL_MSG_TYPE_ROTATE_DEVICE,
                           "Could not request device rotation");
            }
            return;
        case SDLK_k:
            // The settings page concerns physical keyboards, so it is requested only when the key
            // processor is marked as a HID one.
            if (press && !shift && !paused && kp && im->kp->hid) {
                simple_msg(im, TV_CONTROL_MSG_TYPE_OPEN_HARD_KEYBOARD_SETTINGS,
                           "Could not request opening hard keyboard settings");
            }
            return;
        default:
            return;
    }
}

// Order of decisions: count the press, handle F11, divert shortcuts, and only then consider the
// device. A Ctrl+V may need the clipboard sent first, so its message has to be queued before the
// key is handed to the processor.
void process_key(struct tv_input_manager *im, const SDL_KeyboardEvent *event) {
    SDL_Keycode keycode = event->keysym.sym;
    uint16_t mod = shortcut_view_of(event->keysym.mod);
    bool down = event->type == SDL_KEYDOWN;
    bool repeat = event->repeat;
    bool ctrl = mod & KMOD_CTRL;
    bool shift = mod & KMOD_SHIFT;
    // Either a configured modifier is held or the key is itself one. The second test also keeps
    // the press of a lone shortcut modifier away from the device.
    bool shortcut = (mod & im->sdl_shortcut_mods) || is_shortcut_key(im, keycode);

    // Must run before the early returns below, because the shortcut table reads the count.
    // Auto-repeats are left out: only separate presses count, so holding N does not go on to the
    // settings panel.
    if (down && !repeat && !im->disconnected) {
        // Three presses of the same key with equal modifiers give 0, 1, 2. Another key or another
        // modifier state starts again at 0.
        if (keycode == im->last_keycode && mod == im->last_mod) {
            ++im->key_repeat;
        } else {
            im->key_repeat = 0;
            im->last_keycode = keycode;
            im->last_mod = mod;
        }
    }

    // Consumed whatever the modifiers, the action and the state of the video; the condition below
    // decides only whether the window reacts. Lock keys such as Num Lock are not in the tested
    // masks and so don't block it.
    if (keycode == SDLK_F11) {
        // Never forwarded to the device.
        if (down && !repeat && im->screen->video && !(mod & (KMOD_SHIFT | KMOD_CTRL | KMOD_ALT
                                                             | KMOD_GUI))) {
            im->screen->toggle_fullscreen(im->screen->userdata);
        }
        return;
    }

    if (shortcut) {
        // A shortcut key without a row, or whose row does not match, does nothing.
        process_shortcut(im, keycode, down, repeat, shift);
        return;
    }

    if (!im->kp || is_paused(im)) {
        return;
    }

    // 0 tells the key processor that there is no acknowledgement to wait for.
    uint64_t ack_to_wait = 0;
    // Only the first key-down qualifies. A repeat would send the whole clipboard again, and a
    // release pastes nothing.
    bool is_ctrl_v = ctrl && !shift && keycode == SDLK_v && down && !repeat;
    if (im->clipboard_autosync && is_ctrl_v) {
        // The text is typed in place of the key, so this key-down must not be forwarded too, or
        // the device could paste twice.
        if (im->legacy_paste) {
            clipboard_paste(im);
            return;
        }
        // The device pastes its own clipboard: give it the computer's first.
        uint64_t sequence = im->kp->async_paste ? im->next_sequence : 0;
        // Without the new text the device would paste whatever its clipboard held before, so the
        // key-down is dropped.
        if (!set_device_clipboard(im, false, sequence)) {
            LOGW("Clipboard could not be synchronized, Ctrl+v not injected");
            return;
        }
        // The number is used up only after the message was queued. The first synchronized paste
        // waits for 1 and the next for 2; a failed one leaves the counter as it was.
        if (im->kp->async_paste) {
            ack_to_wait = sequence;
            ++im->next_sequence;
        }
    }

    // The processors may identify a key by its scancode; 0 is SDL's unknown scancode, and such an
    // event is not forwarded.
    if (!event->keysym.scancode) {
        return;
    }
    struct tv_key_event evt = {};
    evt.action = down ? TV_ACTION_DOWN : TV_ACTION_UP;
    evt.keycode = keycode;
    evt.scancode = (uint32_t) event->keysym.scancode;
    evt.mods = mod;  // AltGr counted as right Alt, which it is to the device
    evt.repeat = repeat;
    im->kp->ops->process_key(im->kp, &evt, ack_to_wait);
}

// Text support is optional: a key processor without process_text works from key events alone.
void process_text_input(struct tv_input_manager *im, const SDL_TextInputEvent *event) {
    if (im->camera || !im->kp || !im->kp->ops->process_text || is_paused(im)
        || im->disconnected) {
        return;
    }
    // A text event carries no modifiers, unlike a key event, so the current state is asked from
    // SDL.
    if (is_shortcut_mod(im, (uint16_t) SDL_GetModState())) {
        // The text of a shortcut key.
        return;
    }
    struct tv_text_event evt = {event->text};
    im->kp->ops->process_text(im->kp, &evt);
}

// SDL can synthesize mouse events from touches. They are skipped here because the same touch also
// arrives as a finger event, and would otherwise be injected twice.
void process_mouse_motion(struct tv_input_manager *im, const SDL_MouseMotionEvent *event) {
    if (im->camera || !im->mp || is_paused(im) || im->disconnected
        || event->which == SDL_TOUCH_MOUSEID) {
        return;
    }
    struct tv_mouse_motion_event evt = {};
    // In relative mode only xrel and yrel count, and the position stays zero.
    if (!im->mp->relative_mode) {
        evt.position = position_of(im, event->x, event->y);
    }
    // The moves must carry the same pointer id as the press that began the gesture, which was sent
    // as a finger when the virtual finger came down.
    evt.pointer_id = im->vfinger_down ? TV_POINTER_ID_GENERIC_FINGER : TV_POINTER_ID_MOUSE;
    evt.xrel = event->xrel;
    evt.yrel = event->yrel;
    evt.buttons_state = im->mouse_buttons_state;
    im->mp->ops->process_mouse_motion(im->mp, &evt);

    // The second finger follows each move of the pointer with the inversion chosen at the press.
    // With both axes inverted, moving away from the centre spreads the two points apart, and
    // circling the centre rotates them.
    if (im->vfinger_down) {
        struct tv_position position = position_of(im, event->x, event->y);
        struct tv_point mirror = inverse_point(position.point, position.screen_size,
                                               im->vfinger_invert_x, im->vfinger_invert_y);
        simulate_virtual_finger(im, AMOTION_EVENT_ACTION_MOVE, mirror);
    }
}

// The left button has no configurable binding. It falls to the default and is a plain click,
// whichever set is given.
enum tv_mouse_binding binding_for(const struct tv_mouse_binding_set *set, uint8_t button) {
    switch (button) {
        case SDL_BUTTON_MIDDLE:
            return set->middle_click;
        case SDL_BUTTON_RIGHT:
            return set->right_click;
        case SDL_BUTTON_X1:
            return set->click4;
        case SDL_BUTTON_X2:
            return set->click5;
        default:
            return TV_MOUSE_BINDING_CLICK;
    }
}

bool outside_content(struct tv_input_manager *im, int32_t x, int32_t y) {
    SDL_FRect r;
    im->screen->get_content_rect(im->screen->userdata, &r);
    // The right and bottom edges are exclusive: for x = 100 and w = 200, columns 100 to 299 lie
    // inside and 300 lies outside.
    return x < r.x || x >= r.x + r.w || y < r.y || y >= r.y + r.h;
}

// A button goes through the configured bindings, then the swallowed releases, then the
// double-click on the border, and what remains goes to the mouse processor. The early returns make
// this order significant: a bound button never reaches the later steps.
void process_mouse_button(struct tv_input_manager *im, const SDL_MouseButtonEvent *event) {
    if (im->camera || im->disconnected || event->which == SDL_TOUCH_MOUSEID) {
        return;
    }
    // Keeps the shift below within the five known masks, which fit in the 8-bit states.
    if (event->button < 1 || event->button > 5) {
        return;
    }
    bool down = event->type == SDL_MOUSEBUTTONDOWN;
    enum tv_action action = down ? TV_ACTION_DOWN : TV_ACTION_UP;
    // Button 3 (right) gives 1 << 2 = 0x04, which is TV_MOUSE_BUTTON_RIGHT. This match is what
    // allows the mask to be cast to tv_mouse_button later.
    auto mask = (uint8_t) (1 << (event->button - 1));
    // Cleared ahead of the returns below, so a release consumed by a binding or while paused does
    // not leave the button marked as held. The matching bit is set only when a press is about to
    // be forwarded.
    if (!down) {
        im->mouse_buttons_state &= (uint8_t) ~mask;
    }

    SDL_Keymod keymod = SDL_GetModState();
    bool ctrl_pressed = keymod & KMOD_CTRL;
    bool shift_pressed = keymod & KMOD_SHIFT;
    bool paused = is_paused(im);

    if (im->controller && !paused) {
        // Shift selects the secondary bindings at the moment of this event; the press and the
        // release each look it up for themselves.
        const struct tv_mouse_binding_set *set =
            shift_pressed ? &im->mouse_bindings.sec : &im->mouse_bindings.pri;
        switch (binding_for(set, event->button)) {
            case TV_MOUSE_BINDING_DISABLED:
                return;
            case TV_MOUSE_BINDING_BACK:
                // The key processor serves as the sign that keyboard control is enabled. The
                // button is consumed even without it, instead of turning into a click.
                if (im->kp) {
                    press_back_or_turn_screen_on(im, action);
                }
                return;
            case TV_MOUSE_BINDING_HOME:
                if (im->kp) {
                    action_home(im, action);
                }
                return;
            case TV_MOUSE_BINDING_APP_SWITCH:
                if (im->kp) {
                    action_app_switch(im, action);
                }
                return;
            case TV_MOUSE_BINDING_EXPAND_NOTIFICATION_PANEL:
                // Panels open on the press alone. A single click opens the notifications; from the
                // second click of a series on, it is the settings.
                if (down) {
                    if (event->clicks < 2) {
                        expand_notification_panel(im);
                    } else {
                        expand_settings_panel(im);
                    }
                }
                return;
            default:
                break;  // forwarded
        }
    }

    // A press that was not forwarded must not be followed by a lone release. For instance, a press
    // made while paused is remembered here, and its release is dropped even if the video has
    // resumed in between.
    if (!down && (im->swallowed_buttons & mask)) {
        im->swallowed_buttons &= (uint8_t) ~mask;
        return;
    }

    // A double-click on a black border fits the window to the picture.
    if (down && im->screen->video && (!im->mp || !im->mp->relative_mode)
        && event->button == SDL_BUTTON_LEFT && event->clicks == 2
        && outside_content(im, event->x, event->y)) {
        im->screen->resize_to_fit(im->screen->userdata);
        im->swallowed_buttons |= mask;
        return;
    }

    // The press is marked so that its release is dropped as well, whatever the pause state is by
    // then.
    if (!im->mp || paused) {
        if (down) {
            im->swallowed_buttons |= mask;
        }
        return;
    }

    bool change_vfinger;
    bool vfinger_held;
    if (down) {
        im->mouse_buttons_state |= mask;
        // Only the left button starts the gesture, and only if no virtual finger is down yet, so a
        // second press cannot add another one.
        change_vfinger = event->button == SDL_BUTTON_LEFT && (ctrl_pressed || shift_pressed)
                         && !im->vfinger_down;
        vfinger_held = change_vfinger || im->vfinger_down;
    } else {
        // The modifiers are not consulted on release: once the finger is down, the left button's
        // release lifts it even if Ctrl or Shift was let go earlier.
        change_vfinger = event->button == SDL_BUTTON_LEFT && im->vfinger_down;
        vfinger_held = im->vfinger_down;
    }

    struct tv_mouse_click_event evt = {};
    if (!im->mp->relative_mode) {
        evt.position = position_of(im, event->x, event->y);
    }
    evt.action = action;
    evt.button = (enum tv_mouse_button) mask;
    // Both ends of a two-finger gesture have to be fingers, so the mouse pointer poses as one for
    // its duration.
    evt.pointer_id = vfinger_held ? TV_POINTER_ID_GENERIC_FINGER : TV_POINTER_ID_MOUSE;
    evt.buttons_state = im->mouse_buttons_state;
    im->mp->ops->process_mouse_click(im->mp, &evt);

    // Mirroring needs an absolute position, which relative mode does not have.
    if (im->mp->relative_mode || !change_vfinger) {
        return;
    }

    // Ctrl: both axes mirrored (pinch and rotate around the centre); Shift: x only (vertical
    // tilt); Ctrl+Shift: y only (horizontal tilt).
    struct tv_position position = position_of(im, event->x, event->y);
    // The axes are fixed at the press and kept for the moves and the release, so the mirror does
    // not jump when a modifier changes during the drag. Ctrl gives x and y, Shift gives 1 ^ 0 for
    // x alone, and both together give 1 ^ 1 = 0 for x, leaving y.
    if (down) {
        im->vfinger_invert_x = ctrl_pressed ^ shift_pressed;
        im->vfinger_invert_y = ctrl_pressed;
    }
    struct tv_point mirror = inverse_point(position.point, position.screen_size,
                                           im->vfinger_invert_x, im->vfinger_invert_y);
    if (simulate_virtual_finger(im, down ? AMOTION_EVENT_ACTION_DOWN : AMOTION_EVENT_ACTION_UP,
                                mirror)) {
        im->vfinger_down = down;
    }
}

void process_mouse_wheel(struct tv_input_manager *im, const SDL_MouseWheelEvent *event) {
    if (im->camera || !im->mp || !im->mp->ops->process_mouse_scroll || is_paused(im)
        || im->disconnected) {
        return;
    }
    struct tv_mouse_scroll_event evt = {};
    if (!im->mp->relative_mode) {
        // Where the pointer was when the wheel turned.
        evt.position = position_of(im, event->mouseX, event->mouseY);
    }
    // The precise values keep fractions of a step, as touchpads and fine wheels report them.
    evt.hscroll = event->preciseX;
    evt.vscroll = event->preciseY;
    evt.buttons_state = im->mouse_buttons_state;
    im->mp->ops->process_mouse_scroll(im->mp, &evt);
}

void process_touch(struct tv_input_manager *im, const SDL_TouchFingerEvent *event) {
    if (im->camera || !im->mp || !im->mp->ops->process_touch || is_paused(im)
        || im->disconnected) {
        return;
    }
    int32_t w;
    int32_t h;
    im->screen->get_window_size(im->screen->userdata, &w, &h);
    // SDL gives finger coordinates as fractions of the window: 0.5 in a window 1080 wide becomes
    // 540. They are scaled to window units first because position_of expects those.
    auto x = (int32_t) (event->x * (float) w);
    auto y = (int32_t) (event->y * (float) h);

    struct tv_touch_event evt = {};
    evt.position = position_of(im, x, y);
    // Only the three finger types are dispatched here, so what is neither motion nor down is an
    // up.
    evt.action = event->type == SDL_FINGERMOTION ? TV_TOUCH_ACTION_MOVE
                 : event->type == SDL_FINGERDOWN ? TV_TOUCH_ACTION_DOWN
                                                 : TV_TOUCH_ACTION_UP;
    evt.pointer_id = (uint64_t) event->fingerId;
    evt.pressure = event->pressure;
    im->mp->ops->process_touch(im->mp, &evt);
}

// Pausing is deliberately not part of this test. The dispatcher adds it for axes and buttons,
// while devices can still come and go during a pause.
bool gamepads_on(struct tv_input_manager *im) {
    return !im->camera && im->gp && !im->disconnected;
}

void process_gamepad_device(struct tv_input_manager *im, const SDL_ControllerDeviceEvent *event) {
    if (event->type == SDL_CONTROLLERDEVICEADDED) {
        // SDL2 names the device by index here, and announces the pads present at start even when
        // they were opened already: skip those.
        SDL_JoystickID id = SDL_JoystickGetDeviceInstanceID(event->which);
        if (id >= 0 && SDL_GameControllerFromInstanceID(id)) {
            return;
        }
        SDL_GameController *gc = SDL_GameControllerOpen(event->which);
        if (!gc) {
            LOGW("Could not open gamepad: %s", SDL_GetError());
            return;
        }
        // The joystick belongs to the controller and is not closed separately; closing the
        // controller on failure is enough.
        SDL_Joystick *joystick = SDL_GameControllerGetJoystick(gc);
        if (!joystick) {
            LOGW("Could not get gamepad joystick: %s", SDL_GetError());
            SDL_GameControllerClose(gc);
            return;
        }
        // The pad is reported by its instance id, not by the index in the event. Later axis,
        // button and removal events carry that id, so the processor can match them.
        struct tv_gamepad_device_event evt = {(uint32_t) SDL_JoystickInstanceID(joystick)};
        im->gp->ops->process_gamepad_added(im->gp, &evt);
    } else {
        // On removal the event holds the instance id instead of an index, so it can be looked up
        // directly. The handle opened when the pad was added is closed here.
        SDL_GameController *gc = SDL_GameControllerFromInstanceID(event->which);
        if (gc) {
            SDL_GameControllerClose(gc);
        } else {
            LOGW("Unknown gamepad device removed");
        }
        // The processor is told even if SDL no longer knows the pad, so it can drop what it keeps
        // for that id.
        struct tv_gamepad_device_event evt = {(uint32_t) event->which};
        im->gp->ops->process_gamepad_removed(im->gp, &evt);
    }
}

void process_gamepad_axis(struct tv_input_manager *im, const SDL_ControllerAxisEvent *event) {
    // The enum has the six axes 0 to 5 with SDL's numbering, which makes the cast below valid;
    // higher values are ignored.
    if (event->axis > SDL_CONTROLLER_AXIS_TRIGGERRIGHT) {
        return;
    }
    struct tv_gamepad_axis_event evt = {};
    evt.gamepad_id = (uint32_t) event->which;
    evt.axis = (enum tv_gamepad_axis) event->axis;
    evt.value = event->value;
    im->gp->ops->process_gamepad_axis(im->gp, &evt);
}

void process_gamepad_button(struct tv_input_manager *im, const SDL_ControllerButtonEvent *event) {
    // Buttons beyond 14, such as the paddles of some pads, have no value in the enum and are
    // ignored.
    if (event->button > SDL_CONTROLLER_BUTTON_DPAD_RIGHT) {
        return;
    }
    struct tv_gamepad_button_event evt = {};
    evt.gamepad_id = (uint32_t) event->which;
    evt.action = event->type == SDL_CONTROLLERBUTTONDOWN ? TV_ACTION_DOWN : TV_ACTION_UP;
    evt.button = (enum tv_gamepad_button) event->button;
    im->gp->ops->process_gamepad_button(im->gp, &evt);
}

bool is_apk(const char *file) {
    // Looks at the last dot only and respects case: "a.b.apk" matches, while "a.apk.zip" and
    // "a.APK" do not. A name without a dot gives null and counts as an ordinary file.
    const char *ext = strrchr(file, '.');
    return ext && !strcmp(ext, ".apk");
}

void process_file_drop(struct tv_input_manager *im, const char *path) {
    // The request gets a copy of its own, independent of the event's string. It is freed here only
    // if the request is refused.
    char *file = strdup(path);
    if (!file) {
        LOG_OOM();
        return;
    }
    enum tv_file_pusher_action action =
        is_apk(file) ? TV_FILE_PUSHER_ACTION_INSTALL_APK : TV_FILE_PUSHER_ACTION_PUSH_FILE;
    if (!tv_file_pusher_request(im->fp, action, file)) {
        free(file);
    }
}

}  // namespace

// Gives the modifier bit that a key produces, or 0 for any other key, so the result can be tested
// directly against a mask.
uint16_t tv_sdl_mod_of_key(SDL_Keycode key) {
    switch (key) {
        case SDLK_LCTRL:
            return KMOD_LCTRL;
        case SDLK_RCTRL:
            return KMOD_RCTRL;
        case SDLK_LALT:
            return KMOD_LALT;
        case SDLK_RALT:
        // AltGr maps to right Alt to agree with shortcut_view_of; otherwise its press and its held
        // state would be treated differently.
        case SDLK_MODE:
            return KMOD_RALT;
        case SDLK_LGUI:
            return KMOD_LGUI;
        case SDLK_RGUI:
            return KMOD_RGUI;
        default:
            return 0;
    }
}

void tv_input_manager_init(struct tv_input_manager *im,
                           const struct tv_input_manager_params *params) {
    // The pointers are stored as they are, so what they point to has to outlive the input manager.
    // Several may be null, which switches off the features that depend on them; the screen is used
    // without a check.
    im->controller = params->controller;
    im->fp = params->fp;
    im->screen = params->screen;
    im->kp = params->kp;
    im->mp = params->mp;
    im->gp = params->gp;

    im->camera = params->camera;
    im->mouse_bindings = params->mouse_bindings;
    im->legacy_paste = params->legacy_paste;
    im->clipboard_autosync = params->clipboard_autosync;
    im->sdl_shortcut_mods = tv_shortcut_mods_to_sdl(params->shortcut_mods);

    im->vfinger_down = false;
    im->vfinger_invert_x = false;
    im->vfinger_invert_y = false;
    im->mouse_buttons_state = 0;
    im->swallowed_buttons = 0;
    im->key_repeat = 0;
    im->last_keycode = SDLK_UNKNOWN;
    im->last_mod = 0;
    // Starts at 1 because 0 stands for no acknowledgement.
    im->next_sequence = 1;
    im->disconnected = false;
}

void tv_input_manager_handle_event(struct tv_input_manager *im, const SDL_Event *event) {
    switch (event->type) {
        case SDL_TEXTINPUT:
            process_text_input(im, &event->text);
            break;
        case SDL_KEYDOWN:
        case SDL_KEYUP:
            // Plain keys reach the device even after a disconnection (nothing is sent then).
            process_key(im, &event->key);
            break;
        case SDL_MOUSEMOTION:
            process_mouse_motion(im, &event->motion);
            break;
        case SDL_MOUSEWHEEL:
            process_mouse_wheel(im, &event->wheel);
            break;
        case SDL_MOUSEBUTTONDOWN:
        case SDL_MOUSEBUTTONUP:
            process_mouse_button(im, &event->button);
            break;
        case SDL_FINGERMOTION:
        case SDL_FINGERDOWN:
        case SDL_FINGERUP:
            process_touch(im, &event->tfinger);
            break;
        case SDL_CONTROLLERDEVICEADDED:
        case SDL_CONTROLLERDEVICEREMOVED:
            // Checked here because the gamepad handlers use im->gp without testing it.
            if (gamepads_on(im)) {
                process_gamepad_device(im, &event->cdevice);
            }
            break;
        case SDL_CONTROLLERAXISMOTION:
            if (gamepads_on(im) && !is_paused(im)) {
                process_gamepad_axis(im, &event->caxis);
            }
            break;
        case SDL_CONTROLLERBUTTONDOWN:
        case SDL_CONTROLLERBUTTONUP:
            if (gamepads_on(im) && !is_paused(im)) {
                process_gamepad_button(im, &event->cbutton);
            }
            break;
        case SDL_DROPFILE:
            // Pausing does not matter here: a file can be dropped while the picture is frozen.
            if (!im->camera && im->controller && im->fp && !im->disconnected) {
                process_file_drop(im, event->drop.file);
            }
            break;
        case TV_EVENT_DEVICE_DISCONNECTED:
            // Never reset outside the init function. From here on the mouse, touch, text, gamepad
            // and file handlers do nothing and the device shortcuts are off, while window
            // shortcuts such as fullscreen go on working.
            im->disconnected = true;
            // Stopped only if it runs, so the log line appears only when something was really
            // stopped.
            if (im->screen->fps_counter_is_started(im->screen->userdata)) {
                im->screen->fps_counter_stop(im->screen->userdata);
                LOGI("FPS counter stopped");
            }
            break;
        default:
            break;
    }
}

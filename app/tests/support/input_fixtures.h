// Fixtures for the input tests: a screen that records what it is asked to do, a controller whose
// queue the test reads, and one-line descriptions of control messages.
#pragma once
#include <SDL2/SDL.h>
#include <cinttypes>
#include <cstdio>
#include <string>
#include <vector>

#include "controller.h"
#include "input_manager.h"

namespace tvtest {

// The screen's geometry: a frame of frame_size shown in content_rect of a window, turned by
// orientation (0-7) on the way; the window-to-frame mapping is the screen's.
struct FakeScreen {
    bool paused = false;
    // Size as stored, before any turn. convert() swaps width and height for odd orientations.
    struct tv_size frame_size = {1080, 1920};
    int32_t window_width = 960;
    int32_t window_height = 600;
    // With the defaults the turned frame, 1920x1080, is shown at half scale as 960x540, which
    // leaves bars of 30 pixels above and below it in the 600-pixel-high window.
    SDL_FRect content_rect = {0, 30, 960, 540};
    uint8_t orientation = 1;  // 90 degrees: the portrait frame is shown landscape
    bool fps_started = false;
    // What the screen was asked to do, in order. Queries such as is_paused or get_frame_size leave
    // no entry.
    std::vector<std::string> calls;
    struct tv_input_manager_screen iface = {};

    // The callbacks are lambdas without captures, since they must convert to plain C function
    // pointers; they reach the object through userdata and self().
    explicit FakeScreen(bool video = true) {
        iface.userdata = this;
        iface.video = video;
        iface.is_paused = [](void *u) { return self(u)->paused; };
        iface.get_frame_size = [](void *u) { return self(u)->frame_size; };
        iface.get_window_size = [](void *u, int32_t *w, int32_t *h) {
            *w = self(u)->window_width;
            *h = self(u)->window_height;
        };
        iface.get_content_rect = [](void *u, SDL_FRect *r) { *r = self(u)->content_rect; };
        iface.convert_window_to_frame_coords = [](void *u, int32_t x, int32_t y) {
            return self(u)->convert(x, y);
        };
        iface.toggle_fullscreen = [](void *u) { self(u)->calls.push_back("fullscreen"); };
        iface.resize_to_fit = [](void *u) { self(u)->calls.push_back("fit"); };
        iface.resize_to_pixel_perfect = [](void *u) { self(u)->calls.push_back("pixel-perfect"); };
        // Records the request only: paused keeps its value, so a test that needs is_paused to
        // follow must set the field itself. The fps callbacks below do change fps_started.
        iface.set_paused = [](void *u, bool p) {
            self(u)->calls.push_back(p ? "pause" : "unpause");
        };
        iface.apply_orientation_transform = [](void *u, uint8_t t) {
            self(u)->calls.push_back("transform " + std::to_string(t));
        };
        iface.fps_counter_is_started = [](void *u) { return self(u)->fps_started; };
        iface.fps_counter_start = [](void *u) {
            self(u)->fps_started = true;
            self(u)->calls.push_back("fps start");
            return true;
        };
        iface.fps_counter_stop = [](void *u) {
            self(u)->fps_started = false;
            self(u)->calls.push_back("fps stop");
        };
    }
    // iface.userdata points to this object, so the callbacks of a copy would act on the original.
    FakeScreen(const FakeScreen &) = delete;
    FakeScreen &operator=(const FakeScreen &) = delete;

    static FakeScreen *self(void *u) { return static_cast<FakeScreen *>(u); }

    // Scales the window point into the frame as shown, then undoes the orientation. With the
    // defaults, (480,300) gives X = 480 * 1920 / 960 = 960 and Y = 270 * 1080 / 540 = 540, and
    // case 1 turns that into (540,960), the centre of the frame. Nothing is clamped: (0,0) lies in
    // the upper bar and gives (-60,1920).
    struct tv_point convert(int32_t x, int32_t y) const {
        bool odd = orientation & 1;
        int32_t cw = odd ? frame_size.height : frame_size.width;
        int32_t ch = odd ? frame_size.width : frame_size.height;
        const SDL_FRect &r = content_rect;
        // The offset is cut to whole pixels before it is scaled: with r.x = 0.5, x = 10 counts as
        // 9. Exact coordinates in tests depend on this order.
        auto X = (int32_t) ((float) ((int32_t) ((float) x - r.x) * cw) / r.w);
        auto Y = (int32_t) ((float) ((int32_t) ((float) y - r.y) * ch) / r.h);
        // cw and ch are the sizes as shown, so in the odd cases, where the axes change places, ch
        // bounds the frame's x and cw its y.
        switch (orientation) {
            case 0: return {X, Y};
            case 1: return {Y, cw - X};
            case 2: return {cw - X, ch - Y};
            case 3: return {ch - Y, X};
            case 4: return {cw - X, Y};
            case 5: return {ch - Y, cw - X};
            case 6: return {X, ch - Y};
            default: return {Y, X};
        }
    }
};

// A controller that is never started: the test takes the messages out of its queue.
struct QueueController {
    struct tv_controller controller;
    // Whether the init succeeded. A test should check it before using the queue, as take_all()
    // locks a mutex that the init sets up.
    bool ok;

    QueueController() { ok = tv_controller_init(&controller, nullptr, &cbs, nullptr); }
    ~QueueController() {
        if (ok) {
            tv_controller_destroy(&controller);
        }
    }
    // A copy would destroy the same controller a second time.
    QueueController(const QueueController &) = delete;
    QueueController &operator=(const QueueController &) = delete;

    // Empties the queue under the controller's mutex and returns the messages in the order taken,
    // or an empty vector. The structs are copied with their text pointers, so the caller now has
    // to free the texts, which describe() does.
    std::vector<struct tv_control_msg> take_all() {
        std::vector<struct tv_control_msg> msgs;
        struct tv_control_msg msg;
        tv_mutex_lock(&controller.mutex);
        while (tv_control_msg_queue_take(&controller.queue, &msg)) {
            msgs.push_back(msg);
        }
        tv_mutex_unlock(&controller.mutex);
        return msgs;
    }
    // Fills the queue up to its limit, so that ordinary messages are refused.
    void fill() {
        // This type carries no text, so the same struct can be pushed again and again and nothing
        // needs freeing when a push is refused.
        struct tv_control_msg m = {};
        m.type = TV_CONTROL_MSG_TYPE_COLLAPSE_PANELS;
        // Ends at the first refused push, which comes only because nothing drains the queue
        // meanwhile.
        while (tv_controller_push_msg(&controller, &m)) {
        }
    }

    static void ignore_end(struct tv_controller *, bool, void *) {}
    // Static, so the pointer handed to tv_controller_init stays valid for as long as the
    // controller may use it.
    static constexpr struct tv_controller_callbacks cbs = {ignore_end};
};

inline std::string pointer_name(uint64_t id) {
    if (id == TV_POINTER_ID_MOUSE) {
        return "mouse";
    }
    if (id == TV_POINTER_ID_GENERIC_FINGER) {
        return "finger";
    }
    if (id == TV_POINTER_ID_VIRTUAL_FINGER) {
        return "virtual";
    }
    return std::to_string(id);
}

inline std::string position_text(const struct tv_position &p) {
    // Two signed and two unsigned 32-bit numbers at their longest need 47 characters and the
    // terminator, so nothing is cut.
    char buf[64];
    snprintf(buf, sizeof buf, "(%d,%d)/%ux%u", (int) p.point.x, (int) p.point.y,
             (unsigned) p.screen_size.width, (unsigned) p.screen_size.height);
    return buf;
}

// One line per message, with the fields that matter to input (touch: btn = action button,
// held = buttons state, both Android's); frees the message's texts.
inline std::string describe(struct tv_control_msg &m) {
    // Only fields of bounded length are formatted here; texts and paths are appended to the
    // std::string, so that long ones stay whole.
    char buf[256];
    std::string s;
    // Indexed by Android's motion action, 0 (down) to 7 (hover move), so the order must not
    // change.
    const char *motion[] = {"down", "up", "move", "cancel", "outside", "pointer-down",
                            "pointer-up", "hover-move"};
    switch (m.type) {
        case TV_CONTROL_MSG_TYPE_INJECT_KEYCODE:
            snprintf(buf, sizeof buf, "key %s %d repeat=%u meta=0x%x",
                     m.inject_keycode.action == AKEY_EVENT_ACTION_DOWN ? "down" : "up",
                     (int) m.inject_keycode.keycode, (unsigned) m.inject_keycode.repeat,
                     (unsigned) m.inject_keycode.metastate);
            s = buf;
            break;
        case TV_CONTROL_MSG_TYPE_INJECT_TEXT:
            s = std::string("text \"") + m.inject_text.text + "\"";
            break;
        case TV_CONTROL_MSG_TYPE_INJECT_TOUCH_EVENT: {
            const auto &t = m.inject_touch_event;
            // An action past the table prints as "?" instead of reading beyond it. A finger
            // pressed at the centre of the default frame reads "touch down finger
            // (540,960)/1080x1920 btn=0 held=0 p=1".
            snprintf(buf, sizeof buf, "touch %s %s %s btn=%u held=%u p=%g",
                     t.action < 8 ? motion[t.action] : "?", pointer_name(t.pointer_id).c_str(),
                     position_text(t.position).c_str(), (unsigned) t.action_button,
                     (unsigned) t.buttons, (double) t.pressure);
            s = buf;
            break;
        }
        case TV_CONTROL_MSG_TYPE_INJECT_SCROLL_EVENT: {
            const auto &sc = m.inject_scroll_event;
            snprintf(buf, sizeof buf, "scroll %s h=%g v=%g buttons=%u",
                     position_text(sc.position).c_str(), (double) sc.hscroll,
                     (double) sc.vscroll, (unsigned) sc.buttons);
            s = buf;
            break;
        }
        case TV_CONTROL_MSG_TYPE_BACK_OR_SCREEN_ON:
            s = std::string("back-or-screen-on ")
                + (m.back_or_screen_on.action == AKEY_EVENT_ACTION_DOWN ? "down" : "up");
            break;
        case TV_CONTROL_MSG_TYPE_EXPAND_NOTIFICATION_PANEL:
            s = "expand-notification-panel";
            break;
        case TV_CONTROL_MSG_TYPE_EXPAND_SETTINGS_PANEL:
            s = "expand-settings-panel";
            break;
        case TV_CONTROL_MSG_TYPE_COLLAPSE_PANELS:
            s = "collapse-panels";
            break;
        case TV_CONTROL_MSG_TYPE_GET_CLIPBOARD:
            s = "get-clipboard " + std::to_string((int) m.get_clipboard.copy_key);
            break;
        case TV_CONTROL_MSG_TYPE_SET_CLIPBOARD:
            snprintf(buf, sizeof buf, "set-clipboard seq=%" PRIu64 " paste=%d \"",
                     m.set_clipboard.sequence, (int) m.set_clipboard.paste);
            s = std::string(buf) + m.set_clipboard.text + "\"";
            break;
        case TV_CONTROL_MSG_TYPE_SET_DISPLAY_POWER:
            s = std::string("display-power ") + (m.set_display_power.on ? "on" : "off");
            break;
        case TV_CONTROL_MSG_TYPE_ROTATE_DEVICE:
            s = "rotate-device";
            break;
        case TV_CONTROL_MSG_TYPE_OPEN_HARD_KEYBOARD_SETTINGS:
            s = "open-hard-keyboard-settings";
            break;
        case TV_CONTROL_MSG_TYPE_RESET_VIDEO:
            s = "reset-video";
            break;
        case TV_CONTROL_MSG_TYPE_CAMERA_SET_TORCH:
            s = std::string("torch ") + (m.camera_set_torch.on ? "on" : "off");
            break;
        case TV_CONTROL_MSG_TYPE_CAMERA_ZOOM_IN:
            s = "zoom-in";
            break;
        case TV_CONTROL_MSG_TYPE_CAMERA_ZOOM_OUT:
            s = "zoom-out";
            break;
        case TV_CONTROL_MSG_TYPE_SCAN_FILE:
            s = std::string("scan-file \"") + m.scan_file.path + "\"";
            break;
        // A type without a line of its own still shows up by number, so an unexpected message is
        // visible in a failed comparison.
        default:
            s = "type " + std::to_string((int) m.type);
            break;
    }
    // Comes last because s has its own copy of the texts by now. The message must not be described
    // or destroyed again.
    tv_control_msg_destroy(&m);
    return s;
}

// Best given the result of take_all() directly: the vector is copied from a named variable, but
// the text pointers are shared, so the caller's messages would be left with freed texts.
inline std::vector<std::string> describe_all(std::vector<struct tv_control_msg> msgs) {
    std::vector<std::string> out;
    for (struct tv_control_msg &m : msgs) {
        out.push_back(describe(m));
    }
    return out;
}

}  // namespace tvtest

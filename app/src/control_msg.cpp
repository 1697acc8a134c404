/*
 * Turns one control message into the bytes that are sent for it, describes it in the verbose log
 * and frees the strings it owns. Serializing, logging and destroying are separate passes over the
 * same tagged structure: each switches on the type field and then reads the payload member that
 * belongs to that type. On the wire a message is a type byte followed by big-endian fields at
 * fixed offsets, with length-prefixed strings where the text varies. The file keeps no state
 * between calls, but a message must be serialized and logged before it is destroyed, because
 * destroying it drops its text.
 */
#include "control_msg.h"

#include <cassert>
#include <cinttypes>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "util/hex.h"
#include "util/log.h"
#include "util/str.h"

namespace {

// Big-endian whatever the host's byte order, since the bytes are taken by shifts: 0x1234 becomes
// 12 34. Storing into uint8_t keeps just the low 8 bits of each shifted value. The caller
// guarantees the room in buf.
void write16be(uint8_t *buf, uint16_t value) {
    buf[0] = value >> 8;
    buf[1] = value;
}

void write32be(uint8_t *buf, uint32_t value) {
    buf[0] = value >> 24;
    buf[1] = value >> 16;
    buf[2] = value >> 8;
    buf[3] = value;
}

void write64be(uint8_t *buf, uint64_t value) {
    // The high half goes first, so that the two big-endian words also form one big-endian 64-bit
    // value.
    write32be(buf, value >> 32);
    write32be(buf + 4, (uint32_t) value);
}

// Pressure 0..1 as u16: 1.0 saturates at 0xFFFF; negative and NaN are 0.
uint16_t float_to_u16fp(float f) {
    // A pressure of 0.5 gives 32768, sent as 0x8000. Fractions are cut, not rounded, so a positive
    // pressure below 1/65536 is sent as 0.
    float scaled = f * 65536.0f;
    // Written as a negated comparison because every ordered comparison with NaN is false: NaN
    // takes this branch too and never reaches the cast, where it would be undefined behaviour.
    if (!(scaled > 0.0f)) {
        return 0;
    }
    // 1.0 scales to 65536, one more than 16 bits can hold, so the limit has to be applied before
    // the cast.
    if (scaled >= 65535.0f) {
        return 0xFFFF;
    }
    return (uint16_t) scaled;
}

// -1..1 as i16: 1.0 saturates at 0x7FFF, -1.0 is -0x8000; NaN is 0.
int16_t float_to_i16fp(float f) {
    // NaN is the one value that differs from itself. It would pass both range checks below and
    // reach the integer cast.
    if (!(f == f)) {
        return 0;
    }
    float scaled = f * 32768.0f;
    // The signed range is lopsided: 1.0 scales to 32768, which does not fit, while -1.0 scales to
    // -32768, which does. In between, 0.5 becomes 16384.
    if (scaled >= 32767.0f) {
        return 32767;
    }
    if (scaled <= -32768.0f) {
        return -32768;
    }
    return (int16_t) scaled;
}

// Wheel steps to the wire value: 16 steps or more are the maximum.
int16_t scroll_to_i16fp(float steps) {
    // One wheel step is 1/16 of full scale: 1 step gives 0.0625 and then 2048 on the wire, -1
    // gives -2048, and 16 gives 32767. NaN fails both comparisons below and ends as 0 in
    // float_to_i16fp.
    float f = steps / 16.0f;
    if (f > 1.0f) {
        f = 1.0f;
    } else if (f < -1.0f) {
        f = -1.0f;
    }
    return float_to_i16fp(f);
}

// Fills exactly 12 bytes: x and y in 4 each, then the screen width and height in 2 each. The casts
// keep the two's complement bits of a negative coordinate, so -1 is sent as FF FF FF FF. The
// callers' following offsets depend on this size.
void write_position(uint8_t *buf, const struct tv_position *position) {
    write32be(buf, (uint32_t) position->point.x);
    write32be(buf + 4, (uint32_t) position->point.y);
    write16be(buf + 8, position->screen_size.width);
    write16be(buf + 10, position->screen_size.height);
}

// A text cut at max_len bytes without splitting a UTF-8 sequence; a missing text has length 0.
size_t text_length(const char *text, size_t max_len) {
    return text ? tv_str_utf8_truncation_index(text, max_len) : 0;
}

// Writes the length (4 bytes) and the text; returns the bytes written.
size_t write_string32(const char *text, size_t max_len, uint8_t *buf) {
    // The prefix holds the length after truncation, so it always matches the bytes that follow. No
    // terminator is written: "hi" becomes 00 00 00 02 68 69 and 6 is returned.
    size_t len = text_length(text, max_len);
    write32be(buf, (uint32_t) len);
    // With length 0 the text may be a null pointer, which must not be handed to memcpy even for
    // zero bytes.
    if (len) {
        memcpy(buf + 4, text, len);
    }
    return 4 + len;
}

// Writes the length (1 byte) and the text; returns the bytes written.
size_t write_string8(const char *text, size_t max_len, uint8_t *buf) {
    // The length has a single byte; a limit above 255 would let the prefix wrap while the whole
    // text was still copied.
    assert(max_len <= 255);
    size_t len = text_length(text, max_len);
    buf[0] = (uint8_t) len;
    if (len) {
        memcpy(buf + 1, text, len);
    }
    return 1 + len;
}

const char *key_action_name(enum android_keyevent_action action) {
    switch (action) {
        case AKEY_EVENT_ACTION_DOWN: return "down";
        case AKEY_EVENT_ACTION_UP: return "up";
        case AKEY_EVENT_ACTION_MULTIPLE: return "multi";
    }
    return "???";
}

// The table is indexed by the numeric value of the action, so its order must follow the
// enumeration. The conversion to unsigned turns a negative value into a huge one, and the single
// bound check then covers both ends.
const char *motion_action_name(enum android_motionevent_action action) {
    static const char *const names[] = {
        "down", "up", "move", "cancel", "outside", "pointer-down", "pointer-up", "hover-move",
        "scroll", "hover-enter", "hover-exit", "btn-press", "btn-release",
    };
    unsigned i = (unsigned) action;
    return i < sizeof names / sizeof names[0] ? names[i] : "???";
}

const char *copy_key_name(enum tv_copy_key copy_key) {
    switch (copy_key) {
        case TV_COPY_KEY_NONE: return "none";
        case TV_COPY_KEY_COPY: return "copy";
        case TV_COPY_KEY_CUT: return "cut";
    }
    return "???";
}

// Gives the full length of the text, which can exceed what the serializer sends after truncation.
size_t text_size(const char *text) {
    return text ? strlen(text) : 0;
}

void log_touch(const struct tv_control_msg *msg) {
    const auto &t = msg->inject_touch_event;
    const char *action = motion_action_name(t.action);
    int x = t.position.point.x;
    int y = t.position.point.y;
    const char *pointer_name = nullptr;
    // A few pointer ids are reserved for synthetic pointers and are logged by name; other ids are
    // printed as numbers.
    switch (t.pointer_id) {
        case TV_POINTER_ID_MOUSE: pointer_name = "mouse"; break;
        case TV_POINTER_ID_GENERIC_FINGER: pointer_name = "finger"; break;
        case TV_POINTER_ID_VIRTUAL_FINGER: pointer_name = "vfinger"; break;
        default: break;
    }
    if (pointer_name) {
        LOGV("input: touch [id=%s] %-4s position=%i,%i pressure=%f action_button=%06lx "
             "buttons=%06lx", pointer_name, action, x, y, (double) t.pressure,
             (long) t.action_button, (long) t.buttons);
    } else {
        LOGV("input: touch [id=%llu] %-4s position=%i,%i pressure=%f action_button=%06lx "
             "buttons=%06lx", (unsigned long long) t.pointer_id, action, x, y,
             (double) t.pressure, (long) t.action_button, (long) t.buttons);
    }
}

void log_uhid_input(const struct tv_control_msg *msg) {
    const auto &u = msg->uhid_input;
    // Keyboard reports say which keys are typed: only their size is shown.
    if (u.id != TV_UHID_ID_KEYBOARD) {
        // The hex string is allocated for this call and freed here. If it is null, control falls
        // through to the line that logs just the size.
        char *hex = tv_hex_string(u.data, u.size);
        if (hex) {
            LOGV("input: UHID input [%hu] %s", u.id, hex);
            free(hex);
            return;
        }
    }
    LOGV("input: UHID input [%hu] size=%hu", u.id, u.size);
}

}  // namespace

// Writes the message to buf and returns the number of bytes used, or 0 for an unknown type, in
// which case buf[0] has already been overwritten. There is no capacity parameter and no bounds
// check: the caller must supply a buffer large enough for the longest message it can pass.
size_t tv_control_msg_serialize(const struct tv_control_msg *msg, uint8_t *buf) {
    buf[0] = msg->type;
    switch (msg->type) {
        case TV_CONTROL_MSG_TYPE_INJECT_KEYCODE:
            buf[1] = msg->inject_keycode.action;
            write32be(&buf[2], (uint32_t) msg->inject_keycode.keycode);
            write32be(&buf[6], msg->inject_keycode.repeat);
            write32be(&buf[10], msg->inject_keycode.metastate);
            return 14;
        case TV_CONTROL_MSG_TYPE_INJECT_TEXT:
            return 1 + write_string32(msg->inject_text.text,
                                      TV_CONTROL_MSG_INJECT_TEXT_MAX_LENGTH, &buf[1]);
        case TV_CONTROL_MSG_TYPE_INJECT_TOUCH_EVENT:
            buf[1] = msg->inject_touch_event.action;
            // The id takes bytes 2 to 9, the position 10 to 21, the pressure 22 and 23, and the
            // two button masks 4 bytes each, which makes 32. Changing one field's width moves all
            // the offsets after it.
            write64be(&buf[2], msg->inject_touch_event.pointer_id);
            write_position(&buf[10], &msg->inject_touch_event.position);
            write16be(&buf[22], float_to_u16fp(msg->inject_touch_event.pressure));
            write32be(&buf[24], msg->inject_touch_event.action_button);
            write32be(&buf[28], msg->inject_touch_event.buttons);
            return 32;
        case TV_CONTROL_MSG_TYPE_INJECT_SCROLL_EVENT:
            write_position(&buf[1], &msg->inject_scroll_event.position);
            // The cast to uint16_t keeps the sign bits: one step backwards is -2048 and is sent as
            // F8 00.
            write16be(&buf[13], (uint16_t) scroll_to_i16fp(msg->inject_scroll_event.hscroll));
            write16be(&buf[15], (uint16_t) scroll_to_i16fp(msg->inject_scroll_event.vscroll));
            write32be(&buf[17], msg->inject_scroll_event.buttons);
            return 21;
        case TV_CONTROL_MSG_TYPE_BACK_OR_SCREEN_ON:
            buf[1] = msg->back_or_screen_on.action;
            return 2;
        case TV_CONTROL_MSG_TYPE_GET_CLIPBOARD:
            buf[1] = msg->get_clipboard.copy_key;
            return 2;
        case TV_CONTROL_MSG_TYPE_SET_CLIPBOARD:
            write64be(&buf[1], msg->set_clipboard.sequence);
            buf[9] = msg->set_clipboard.paste ? 1 : 0;
            // The 10 bytes before the text are the type, the 8-byte sequence and the paste flag.
            return 10 + write_string32(msg->set_clipboard.text,
                                       TV_CONTROL_MSG_CLIPBOARD_TEXT_MAX_LENGTH, &buf[10]);
        case TV_CONTROL_MSG_TYPE_SET_DISPLAY_POWER:
            buf[1] = msg->set_display_power.on ? 1 : 0;
            return 2;
        case TV_CONTROL_MSG_TYPE_UHID_CREATE: {
            const auto &c = msg->uhid_create;
            write16be(&buf[1], c.id);
            write16be(&buf[3], c.vendor_id);
            write16be(&buf[5], c.product_id);
            // From here the offsets depend on the name. With "abc" the string takes 4 bytes, so
            // index is 11, the descriptor size sits at 11 and 12, and the descriptor starts at 13.
            size_t index = 7 + write_string8(c.name, TV_CONTROL_MSG_UHID_NAME_MAX_LENGTH, &buf[7]);
            write16be(&buf[index], c.report_desc_size);
            index += 2;
            // The descriptor is copied whole, without truncation, so its size counts towards the
            // room needed in buf. With size 0 its pointer is not used.
            if (c.report_desc_size) {
                memcpy(&buf[index], c.report_desc, c.report_desc_size);
            }
            return index + c.report_desc_size;
        }
        case TV_CONTROL_MSG_TYPE_UHID_INPUT: {
            // The inline buffer bounds the size, whatever the field says.
            uint16_t size = msg->uhid_input.size;
            // With assertions enabled an oversized report stops the program here; when they are
            // compiled out, the clamp below shortens it, and both the size field and the copy use
            // the shortened value.
            assert(size <= TV_HID_MAX_SIZE);
            if (size > TV_HID_MAX_SIZE) {
                size = TV_HID_MAX_SIZE;
            }
            write16be(&buf[1], msg->uhid_input.id);
            write16be(&buf[3], size);
            memcpy(&buf[5], msg->uhid_input.data, size);
            return 5 + size;
        }
        case TV_CONTROL_MSG_TYPE_UHID_DESTROY:
            write16be(&buf[1], msg->uhid_destroy.id);
            return 3;
        case TV_CONTROL_MSG_TYPE_START_APP:
            return 1 + write_string8(msg->start_app.name,
                                     TV_CONTROL_MSG_START_APP_NAME_MAX_LENGTH, &buf[1]);
        case TV_CONTROL_MSG_TYPE_CAMERA_SET_TORCH:
            buf[1] = msg->camera_set_torch.on ? 1 : 0;
            return 2;
        case TV_CONTROL_MSG_TYPE_RESIZE_DISPLAY:
            write16be(&buf[1], msg->resize_display.width);
            write16be(&buf[3], msg->resize_display.height);
            return 5;
        case TV_CONTROL_MSG_TYPE_SCAN_FILE:
            return 1 + write_string32(msg->scan_file.path,
                                      TV_CONTROL_MSG_SCAN_FILE_PATH_MAX_LENGTH, &buf[1]);
        // These requests carry no payload; the type byte is the whole message.
        case TV_CONTROL_MSG_TYPE_EXPAND_NOTIFICATION_PANEL:
        case TV_CONTROL_MSG_TYPE_EXPAND_SETTINGS_PANEL:
        case TV_CONTROL_MSG_TYPE_COLLAPSE_PANELS:
        case TV_CONTROL_MSG_TYPE_ROTATE_DEVICE:
        case TV_CONTROL_MSG_TYPE_OPEN_HARD_KEYBOARD_SETTINGS:
        case TV_CONTROL_MSG_TYPE_RESET_VIDEO:
        case TV_CONTROL_MSG_TYPE_CAMERA_ZOOM_IN:
        case TV_CONTROL_MSG_TYPE_CAMERA_ZOOM_OUT:
            return 1;
    }
    // The switch has no default, so a type value that matches no case ends up here.
    LOGW("Unknown message type: %u", (unsigned) msg->type);
    return 0;
}

// Changes nothing in the message. Injected and clipboard text appears by size alone, whereas app
// names and file paths are printed in full.
void tv_control_msg_log(const struct tv_control_msg *msg) {
    switch (msg->type) {
        case TV_CONTROL_MSG_TYPE_INJECT_KEYCODE:
            LOGV("input: key %-4s code=%d repeat=%u meta=%06lx",
                 key_action_name(msg->inject_keycode.action), (int) msg->inject_keycode.keycode,
                 (unsigned) msg->inject_keycode.repeat, (long) msg->inject_keycode.metastate);
            break;
        case TV_CONTROL_MSG_TYPE_INJECT_TEXT:
            LOGV("input: text size=%zu", text_size(msg->inject_text.text));
            break;
        case TV_CONTROL_MSG_TYPE_INJECT_TOUCH_EVENT:
            log_touch(msg);
            break;
        case TV_CONTROL_MSG_TYPE_INJECT_SCROLL_EVENT: {
            const auto &s = msg->inject_scroll_event;
            LOGV("input: scroll position=%i,%i hscroll=%f vscroll=%f buttons=%06lx",
                 (int) s.position.point.x, (int) s.position.point.y, (double) s.hscroll,
                 (double) s.vscroll, (long) s.buttons);
            break;
        }
        case TV_CONTROL_MSG_TYPE_BACK_OR_SCREEN_ON:
            LOGV("input: back-or-screen-on %s", key_action_name(msg->back_or_screen_on.action));
            break;
        case TV_CONTROL_MSG_TYPE_EXPAND_NOTIFICATION_PANEL:
            LOGV("input: expand notification panel");
            break;
        case TV_CONTROL_MSG_TYPE_EXPAND_SETTINGS_PANEL:
            LOGV("input: expand settings panel");
            break;
        case TV_CONTROL_MSG_TYPE_COLLAPSE_PANELS:
            LOGV("input: collapse panels");
            break;
        case TV_CONTROL_MSG_TYPE_GET_CLIPBOARD:
            LOGV("input: get clipboard copy_key=%s", copy_key_name(msg->get_clipboard.copy_key));
            break;
        case TV_CONTROL_MSG_TYPE_SET_CLIPBOARD:
            LOGV("input: clipboard %llu %s size=%zu",
                 (unsigned long long) msg->set_clipboard.sequence,
                 msg->set_clipboard.paste ? "paste" : "nopaste",
                 text_size(msg->set_clipboard.text));
            break;
        case TV_CONTROL_MSG_TYPE_SET_DISPLAY_POWER:
            LOGV("input: display power %s", msg->set_display_power.on ? "on" : "off");
            break;
        case TV_CONTROL_MSG_TYPE_ROTATE_DEVICE:
            LOGV("input: rotate device");
            break;
        case TV_CONTROL_MSG_TYPE_UHID_CREATE: {
            const auto &c = msg->uhid_create;
            // The quotes depend on the pointer, so the log tells a missing name (name=) from an
            // empty one (name="").
            const char *quote = c.name ? "\"" : "";
            LOGV("input: UHID create [%hu] %04hx:%04hx name=%s%s%s report_desc_size=%hu", c.id,
                 c.vendor_id, c.product_id, quote, c.name ? c.name : "", quote,
                 c.report_desc_size);
            break;
        }
        case TV_CONTROL_MSG_TYPE_UHID_INPUT:
            log_uhid_input(msg);
            break;
        case TV_CONTROL_MSG_TYPE_UHID_DESTROY:
            LOGV("input: UHID destroy [%hu]", msg->uhid_destroy.id);
            break;
        case TV_CONTROL_MSG_TYPE_OPEN_HARD_KEYBOARD_SETTINGS:
            LOGV("input: open hard keyboard settings");
            break;
        case TV_CONTROL_MSG_TYPE_START_APP:
            LOGV("input: start app \"%s\"", msg->start_app.name ? msg->start_app.name : "");
            break;
        case TV_CONTROL_MSG_TYPE_RESET_VIDEO:
            LOGV("input: reset video");
            break;
        case TV_CONTROL_MSG_TYPE_CAMERA_SET_TORCH:
            LOGV("input: camera set torch %s", msg->camera_set_torch.on ? "on" : "off");
            break;
        case TV_CONTROL_MSG_TYPE_CAMERA_ZOOM_IN:
            LOGV("input: camera zoom in");
            break;
        case TV_CONTROL_MSG_TYPE_CAMERA_ZOOM_OUT:
            LOGV("input: camera zoom out");
            break;
        case TV_CONTROL_MSG_TYPE_RESIZE_DISPLAY:
            LOGV("input: resize display %hux%hu", msg->resize_display.width,
                 msg->resize_display.height);
            break;
        case TV_CONTROL_MSG_TYPE_SCAN_FILE:
            LOGV("input: scan file \"%s\"", msg->scan_file.path ? msg->scan_file.path : "");
            break;
        default:
            LOGV("input: unknown type: %u", (unsigned) msg->type);
            break;
    }
}

// Frees the payload strings, which must therefore come from malloc or a compatible allocator, but
// not the structure itself. Each pointer is reset, so a second call does nothing, as free accepts
// null. The type must still be the one the payload was filled for, since it selects the pointer to
// free.
void tv_control_msg_destroy(struct tv_control_msg *msg) {
    switch (msg->type) {
        case TV_CONTROL_MSG_TYPE_INJECT_TEXT:
            free(msg->inject_text.text);
            msg->inject_text.text = nullptr;
            break;
        case TV_CONTROL_MSG_TYPE_SET_CLIPBOARD:
            free(msg->set_clipboard.text);
            msg->set_clipboard.text = nullptr;
            break;
        case TV_CONTROL_MSG_TYPE_START_APP:
            free(msg->start_app.name);
            msg->start_app.name = nullptr;
            break;
        case TV_CONTROL_MSG_TYPE_SCAN_FILE:
            free(msg->scan_file.path);
            msg->scan_file.path = nullptr;
            break;
        // Nothing is freed for the remaining types. That includes the name and report_desc of a
        // UHID create message, whose memory this function leaves alone.
        default:
            break;
    }
}

/*
 * Turns SDL key and text events into Android injection messages and pushes them to the controller.
 * Events arrive through the ops table that the init function installs. The inject mode divides the
 * work between the two handlers: a character that the key path declines is left to the text path,
 * and the text path drops what keys already carry. Between events, only the repeat count changes.
 */
#include "keyboard_sdk.h"

#include <SDL2/SDL_keyboard.h>
#include <cstdlib>
#include <cstring>

#include "control_msg.h"
#include "controller.h"
#include "util/log.h"

namespace {

// One row of the tables below. A search takes the first match, so a key listed twice would use its
// earlier row.
struct keycode_entry {
    int32_t from;  // SDL key code
    int32_t to;    // Android key code
};

// Always mapped: editing, navigation and modifier keys.
constexpr keycode_entry special_keys[] = {
    {SDLK_RETURN, 66},       // ENTER
    {SDLK_KP_ENTER, 160},    // NUMPAD_ENTER
    {SDLK_ESCAPE, 111},      // ESCAPE
    {SDLK_BACKSPACE, 67},    // DEL
    {SDLK_TAB, 61},          // TAB
    {SDLK_PAGEUP, 92},       // PAGE_UP
    {SDLK_DELETE, 112},      // FORWARD_DEL
    {SDLK_HOME, 122},        // MOVE_HOME
    {SDLK_END, 123},         // MOVE_END
    {SDLK_PAGEDOWN, 93},     // PAGE_DOWN
    {SDLK_RIGHT, 22},        // DPAD_RIGHT
    {SDLK_LEFT, 21},         // DPAD_LEFT
    {SDLK_DOWN, 20},         // DPAD_DOWN
    {SDLK_UP, 19},           // DPAD_UP
    {SDLK_LCTRL, 113},       // CTRL_LEFT
    {SDLK_RCTRL, 114},       // CTRL_RIGHT
    {SDLK_LSHIFT, 59},       // SHIFT_LEFT
    {SDLK_RSHIFT, 60},       // SHIFT_RIGHT
    {SDLK_LALT, 57},         // ALT_LEFT
    {SDLK_RALT, 58},         // ALT_RIGHT
    {SDLK_LGUI, 117},        // META_LEFT
    {SDLK_RGUI, 118},        // META_RIGHT
};

// The keypad's navigation meaning, when neither Shift nor Num Lock is on.
constexpr keycode_entry kp_nav_keys[] = {
    {SDLK_KP_0, 124},       // INSERT
    {SDLK_KP_1, 123},       // MOVE_END
    {SDLK_KP_2, 20},        // DPAD_DOWN
    {SDLK_KP_3, 93},        // PAGE_DOWN
    {SDLK_KP_4, 21},        // DPAD_LEFT
    {SDLK_KP_6, 22},        // DPAD_RIGHT
    {SDLK_KP_7, 122},       // MOVE_HOME
    {SDLK_KP_8, 19},        // DPAD_UP
    {SDLK_KP_9, 92},        // PAGE_UP
    {SDLK_KP_PERIOD, 112},  // FORWARD_DEL
};

// Digits, punctuation and the keypad's characters, sent as keys in raw mode only.
constexpr keycode_entry numbers_punct_keys[] = {
    {SDLK_HASH, 18},          // POUND
    {SDLK_PERCENT, 56},       // PERIOD (Android has no percent key)
    {SDLK_QUOTE, 75},         // APOSTROPHE
    {SDLK_ASTERISK, 17},      // STAR
    {SDLK_PLUS, 81},          // PLUS
    {SDLK_COMMA, 55},         // COMMA
    {SDLK_MINUS, 69},         // MINUS
    {SDLK_PERIOD, 56},        // PERIOD
    {SDLK_SLASH, 76},         // SLASH
    {SDLK_0, 7},
    {SDLK_1, 8},
    {SDLK_2, 9},
    {SDLK_3, 10},
    {SDLK_4, 11},
    {SDLK_5, 12},
    {SDLK_6, 13},
    {SDLK_7, 14},
    {SDLK_8, 15},
    {SDLK_9, 16},
    {SDLK_SEMICOLON, 74},     // SEMICOLON
    {SDLK_EQUALS, 70},        // EQUALS
    {SDLK_AT, 77},            // AT
    {SDLK_LEFTBRACKET, 71},   // LEFT_BRACKET
    {SDLK_BACKSLASH, 73},     // BACKSLASH
    {SDLK_RIGHTBRACKET, 72},  // RIGHT_BRACKET
    {SDLK_BACKQUOTE, 68},     // GRAVE
    {SDLK_KP_1, 145},         // NUMPAD_1 ...
    {SDLK_KP_2, 146},
    {SDLK_KP_3, 147},
    {SDLK_KP_4, 148},
    {SDLK_KP_5, 149},
    {SDLK_KP_6, 150},
    {SDLK_KP_7, 151},
    {SDLK_KP_8, 152},
    {SDLK_KP_9, 153},         // ... NUMPAD_9
    {SDLK_KP_0, 144},         // NUMPAD_0
    {SDLK_KP_DIVIDE, 154},
    {SDLK_KP_MULTIPLY, 155},
    {SDLK_KP_MINUS, 156},
    {SDLK_KP_PLUS, 157},
    {SDLK_KP_PERIOD, 158},    // NUMPAD_DOT
    {SDLK_KP_EQUALS, 161},
    {SDLK_KP_LEFTPAREN, 162},
    {SDLK_KP_RIGHTPAREN, 163},
};

// Adding or dropping a row stops the build until this count is updated too.
static_assert(sizeof numbers_punct_keys / sizeof numbers_punct_keys[0] == 44);

// The table length is deduced from the array. On a miss *to is left untouched, so the caller can
// go on to another table.
template <size_t N>
bool lookup(const keycode_entry (&table)[N], int32_t from, int32_t *to) {
    for (const keycode_entry &e : table) {
        if (e.from == from) {
            *to = e.to;
            return true;
        }
    }
    return false;
}

// Valid only while key_processor is the first member of tv_keyboard_sdk and kp points into such an
// object.
inline struct tv_keyboard_sdk *from_processor(struct tv_key_processor *kp) {
    return reinterpret_cast<struct tv_keyboard_sdk *>(kp);
}

void process_key(struct tv_key_processor *kp, const struct tv_key_event *event,
                 uint64_t sequence) {
    // The SDK keyboard does not wait for clipboard acknowledgements.
    (void) sequence;
    struct tv_keyboard_sdk *kb = from_processor(kp);

    // With forwarding on, a held key sends repeat 0, then 1, 2 and so on, and its release sends 0
    // again. The count is shared by all keys: any event that is not a repeat restarts it.
    if (event->repeat) {
        if (!kb->forward_key_repeat) {
            return;
        }
        ++kb->repeat;
    } else {
        kb->repeat = 0;
    }

    int32_t keycode;
    // No Android key for this event in the current mode: nothing is sent from here, and a
    // printable character may still come as text.
    if (!tv_android_keycode_from_sdl(event->keycode, event->mods, kb->key_inject_mode, &keycode)) {
        return;
    }

    struct tv_control_msg msg = {};
    msg.type = TV_CONTROL_MSG_TYPE_INJECT_KEYCODE;
    msg.inject_keycode.action =
        event->action == TV_ACTION_DOWN ? AKEY_EVENT_ACTION_DOWN : AKEY_EVENT_ACTION_UP;
    msg.inject_keycode.keycode = keycode;
    msg.inject_keycode.repeat = (uint32_t) kb->repeat;
    msg.inject_keycode.metastate = tv_android_metastate_from_sdl(event->mods);
    // The message holds no allocated memory, so a failed push leaves nothing to free; the key
    // event is lost with a warning.
    if (!tv_controller_push_msg(kb->controller, &msg)) {
        LOGW("Could not request 'inject keycode'");
    }
}

// Matches the characters that mixed mode sends as keys. An accented letter is not among them, as
// its UTF-8 bytes lie outside these ranges.
bool is_ascii_letter_or_space(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == ' ';
}

void process_text(struct tv_key_processor *kp, const struct tv_text_event *event) {
    struct tv_keyboard_sdk *kb = from_processor(kp);

    // Raw mode sends characters as keys, so forwarding the text as well would type them twice.
    if (kb->key_inject_mode == TV_KEY_INJECT_MODE_RAW) {
        return;
    }
    // In mixed mode "a" is dropped here because key 29 was sent for it, while "1" goes on as text
    // because the key path declines digits.
    if (kb->key_inject_mode == TV_KEY_INJECT_MODE_MIXED
        && is_ascii_letter_or_space(event->text[0])) {
        // The key event already carried it.
        return;
    }

    struct tv_control_msg msg = {};
    msg.type = TV_CONTROL_MSG_TYPE_INJECT_TEXT;
    // The message needs its own copy, since the event's text is only borrowed. After a successful
    // push the copy is no longer ours; after a failed one it is freed below.
    msg.inject_text.text = strdup(event->text);
    if (!msg.inject_text.text) {
        LOGW("Could not strdup input text");
        return;
    }
    if (!tv_controller_push_msg(kb->controller, &msg)) {
        free(msg.inject_text.text);
        LOGW("Could not request 'inject text'");
    }
}

const struct tv_key_processor_ops keyboard_sdk_ops = {
    process_key,
    process_text,
};

}  // namespace

// The order of the tests matters: the fixed keys come first in every mode, then the keypad's
// navigation meaning, then the rules of the mode.
bool tv_android_keycode_from_sdl(int32_t sdl_keycode, uint16_t mods, enum tv_key_inject_mode mode,
                                 int32_t *android_keycode) {
    if (lookup(special_keys, sdl_keycode, android_keycode)) {
        return true;
    }
    // Keypad 7 without Num Lock gives 122. With Num Lock it gives 151 in raw mode and no key in
    // the others. Raw mode's table also lists these keys, so this test has to run before it.
    if (!(mods & (KMOD_SHIFT | KMOD_NUM)) && lookup(kp_nav_keys, sdl_keycode, android_keycode)) {
        return true;
    }
    // Ctrl is exempt because combinations produce no text: Ctrl+c must go out as key 31 with the
    // Ctrl metastate.
    if (mode == TV_KEY_INJECT_MODE_TEXT && !(mods & KMOD_CTRL)) {
        // Letters, space and punctuation arrive as text.
        return false;
    }
    // SDL's letter codes are the lowercase ASCII ones whatever Shift is, and both ranges are
    // contiguous: d is 29 + 3 = 32. Upper case is conveyed by the metastate alone.
    if ((sdl_keycode >= SDLK_a && sdl_keycode <= SDLK_z) || sdl_keycode == SDLK_SPACE) {
        // A (29) ... Z (54), SPACE (62)
        *android_keycode = sdl_keycode == SDLK_SPACE ? 62 : 29 + (sdl_keycode - SDLK_a);
        return true;
    }
    // In mixed mode digits and punctuation end with false below and arrive as text.
    if (mode == TV_KEY_INJECT_MODE_RAW) {
        return lookup(numbers_punct_keys, sdl_keycode, android_keycode);
    }
    return false;
}

// Each two-sided modifier sets a general bit plus one for each side held: left Shift gives 0x41,
// both Ctrl keys give 0x7000. Num Lock and Caps Lock have a single bit.
uint32_t tv_android_metastate_from_sdl(uint16_t mods) {
    uint32_t meta = 0;
    if (mods & KMOD_SHIFT) {
        meta |= 0x1;  // SHIFT_ON
        meta |= mods & KMOD_LSHIFT ? 0x40 : 0;
        meta |= mods & KMOD_RSHIFT ? 0x80 : 0;
    }
    if (mods & KMOD_CTRL) {
        meta |= 0x1000;  // CTRL_ON
        meta |= mods & KMOD_LCTRL ? 0x2000 : 0;
        meta |= mods & KMOD_RCTRL ? 0x4000 : 0;
    }
    if (mods & KMOD_ALT) {
        meta |= 0x2;  // ALT_ON
        meta |= mods & KMOD_LALT ? 0x10 : 0;
        meta |= mods & KMOD_RALT ? 0x20 : 0;
    }
    if (mods & KMOD_GUI) {
        meta |= 0x10000;  // META_ON
        meta |= mods & KMOD_LGUI ? 0x20000 : 0;
        meta |= mods & KMOD_RGUI ? 0x40000 : 0;
    }
    if (mods & KMOD_NUM) {
        meta |= 0x200000;  // NUM_LOCK_ON
    }
    if (mods & KMOD_CAPS) {
        meta |= 0x100000;  // CAPS_LOCK_ON
    }
    return meta;
}

// Has to run before any event is dispatched, as it sets the ops table. The controller pointer is
// stored as given.
void tv_keyboard_sdk_init(struct tv_keyboard_sdk *kb, const struct tv_keyboard_sdk_params *params) {
    kb->controller = params->controller;
    kb->key_inject_mode = params->key_inject_mode;
    kb->forward_key_repeat = params->forward_key_repeat;
    kb->repeat = 0;
    // Goes with process_key ignoring its sequence argument.
    kb->key_processor.async_paste = false;
    kb->key_processor.hid = false;
    kb->key_processor.ops = &keyboard_sdk_ops;
}

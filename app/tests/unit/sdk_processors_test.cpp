/*
 * Checks how SDL input becomes Android control messages. Pure conversions (keycodes, modifiers,
 * mouse buttons) are tested with tables; the keyboard and mouse processors are tested by feeding
 * events through their ops and comparing text descriptions of the messages left in a controller
 * queue. Both processor fixtures share that queue: a test first initialises a processor with
 * keyboard() or mouse(), sends events, then collects the result with msgs(). Filling the queue
 * beforehand makes the requests fail, which shows in the log.
 */
#include <SDL2/SDL_keyboard.h>
#include <gtest/gtest.h>
#include <string>
#include <vector>

#include "input_fixtures.h"
#include "keyboard_sdk.h"
#include "mouse_sdk.h"
#include "test_support.h"

namespace {

using Strings = std::vector<std::string>;
using tvtest::describe_all;

// Marks "no Android keycode" in the table. It is negative, so it cannot be confused with one of
// the expected keycodes.
constexpr int NONE = -1;

// One key with its modifiers and the keycode expected in each injection mode. The same key may be
// sent in one mode and left to text input in another: SDLK_a without modifiers gives 29 in mixed
// and raw mode, nothing in text mode.
struct KeymapCase {
    SDL_Keycode key;
    uint16_t mods;
    int mixed;
    int text;
    int raw;
};

// The table runs from keys that are sent in every mode to keys that are sent in none. A row
// changes a single modifier to show what it decides: SDLK_KP_8 is 19 (up) in all modes, but with
// Num Lock or Shift it is 152 in raw mode and left to text in the others.
TEST(KeyboardSdkKeymap, PerModeAndModifiers) {
    const KeymapCase cases[] = {
        // Always: editing, navigation and modifier keys.
        {SDLK_RETURN, 0, 66, 66, 66},
        {SDLK_KP_ENTER, 0, 160, 160, 160},
        {SDLK_ESCAPE, 0, 111, 111, 111},
        {SDLK_BACKSPACE, 0, 67, 67, 67},
        {SDLK_DELETE, 0, 112, 112, 112},
        {SDLK_PAGEDOWN, 0, 93, 93, 93},
        {SDLK_LEFT, 0, 21, 21, 21},
        {SDLK_UP, KMOD_SHIFT, 19, 19, 19},
        {SDLK_LCTRL, KMOD_LCTRL, 113, 113, 113},
        {SDLK_RSHIFT, 0, 60, 60, 60},
        {SDLK_RALT, 0, 58, 58, 58},
        {SDLK_RGUI, 0, 118, 118, 118},
        // The keypad navigates without Shift and Num Lock, else it types.
        {SDLK_KP_8, 0, 19, 19, 19},
        {SDLK_KP_0, 0, 124, 124, 124},
        {SDLK_KP_1, 0, 123, 123, 123},
        {SDLK_KP_PERIOD, 0, 112, 112, 112},
        {SDLK_KP_8, KMOD_NUM, NONE, NONE, 152},
        {SDLK_KP_8, KMOD_LSHIFT, NONE, NONE, 152},
        {SDLK_KP_0, KMOD_NUM, NONE, NONE, 144},
        {SDLK_KP_PERIOD, KMOD_NUM, NONE, NONE, 158},
        {SDLK_KP_5, 0, NONE, NONE, 149},
        {SDLK_KP_DIVIDE, 0, NONE, NONE, 154},
        {SDLK_KP_EQUALS, 0, NONE, NONE, 161},
        {SDLK_KP_RIGHTPAREN, 0, NONE, NONE, 163},
        // Letters and space are keys, except in text mode without Ctrl.
        {SDLK_a, 0, 29, NONE, 29},
        {SDLK_z, KMOD_SHIFT, 54, NONE, 54},
        {SDLK_SPACE, 0, 62, NONE, 62},
        {SDLK_a, KMOD_LCTRL, 29, 29, 29},
        {SDLK_a, KMOD_LALT, 29, NONE, 29},
        // Digits and punctuation are keys in raw mode only.
        {SDLK_1, 0, NONE, NONE, 8},
        {SDLK_0, 0, NONE, NONE, 7},
        {SDLK_PERCENT, 0, NONE, NONE, 56},
        {SDLK_PERIOD, 0, NONE, NONE, 56},
        {SDLK_AT, 0, NONE, NONE, 77},
        {SDLK_BACKQUOTE, 0, NONE, NONE, 68},
        {SDLK_BACKSLASH, 0, NONE, NONE, 73},
        // No Android key.
        {SDLK_F5, 0, NONE, NONE, NONE},
        {SDLK_CAPSLOCK, 0, NONE, NONE, NONE},
    };
    for (const KeymapCase &c : cases) {
        // The loop counter is cast to the mode enum, so this order must follow the enum's values:
        // mixed 0, text 1, raw 2.
        const int expected[] = {c.mixed, c.text, c.raw};
        for (int mode = 0; mode < 3; ++mode) {
            int32_t out = NONE;
            bool found = tv_android_keycode_from_sdl(c.key, c.mods, (enum tv_key_inject_mode) mode,
                                                     &out);
            // The output value counts only if the function reports a match; otherwise the key is
            // taken as unmapped, whatever the variable holds.
            EXPECT_EQ(found ? out : NONE, expected[mode])
                << "key 0x" << std::hex << c.key << " mods 0x" << c.mods << " mode " << mode;
        }
    }
}

// A left or right modifier sets a bit common to both sides plus one of its own. Left Shift is 0x1
// | 0x40 = 0x41 and right Shift 0x1 | 0x80 = 0x81. Both Ctrl keys together give 0x7000, the common
// 0x1000 being counted once. KMOD_MODE and KMOD_SCROLL have no counterpart and add nothing.
TEST(KeyboardSdkKeymap, MetaState) {
    const std::pair<uint16_t, uint32_t> cases[] = {
        {0, 0},
        {KMOD_LSHIFT, 0x41},
        {KMOD_RSHIFT, 0x81},
        {KMOD_LCTRL | KMOD_RCTRL, 0x7000},
        {KMOD_LALT, 0x12},
        {KMOD_RALT, 0x22},
        {KMOD_RGUI, 0x50000},
        {KMOD_NUM, 0x200000},
        {KMOD_CAPS, 0x100000},
        {KMOD_MODE, 0},
        {KMOD_SCROLL, 0},
        {KMOD_LSHIFT | KMOD_LCTRL | KMOD_LALT | KMOD_LGUI, 0x1 | 0x40 | 0x3000 | 0x12 | 0x30000},
    };
    for (const auto &[mods, meta] : cases) {
        EXPECT_EQ(tv_android_metastate_from_sdl(mods), meta) << "mods 0x" << std::hex << mods;
    }
}

// Holds a controller whose queue the test reads directly. The keyboard processor is left
// uninitialised until keyboard() is called, so key() and text() must not be used before it.
class SdkProcessorTest : public ::testing::Test {
protected:
    // A fatal failure here keeps the test body from running with an unusable controller.
    // MouseSdkTest inherits the check.
    void SetUp() override { ASSERT_TRUE(ctl.ok); }

    // May be called again within a test to go on with other parameters on the same queue.
    void keyboard(enum tv_key_inject_mode mode, bool forward_key_repeat = true) {
        struct tv_keyboard_sdk_params params = {&ctl.controller, mode, forward_key_repeat};
        tv_keyboard_sdk_init(&kb, &params);
    }
    // The third field stays 4 for whatever key is sent, so differences between the expected
    // messages come from the keycode, the modifiers and the repeat flag alone.
    void key(enum tv_action action, SDL_Keycode keycode, uint16_t mods = 0, bool repeat = false) {
        struct tv_key_event e = {action, keycode, 4, mods, repeat};
        kb.key_processor.ops->process_key(&kb.key_processor, &e, 0);
    }
    void text(const char *t) {
        struct tv_text_event e = {t};
        kb.key_processor.ops->process_text(&kb.key_processor, &e);
    }
    // Empties the queue, so each call describes just the messages sent since the previous one.
    Strings msgs() { return describe_all(ctl.take_all()); }

    tvtest::QueueController ctl;
    struct tv_keyboard_sdk kb;
};

// With forwarding on, three repeat events after the first press are numbered 1, 2, 3 and the
// release goes back to 0. With forwarding off, the same kind of sequence leaves one press and one
// release.
TEST_F(SdkProcessorTest, RepeatsCountOrAreDropped) {
    keyboard(TV_KEY_INJECT_MODE_MIXED, true);
    EXPECT_FALSE(kb.key_processor.async_paste);
    EXPECT_FALSE(kb.key_processor.hid);
    key(TV_ACTION_DOWN, SDLK_a);
    key(TV_ACTION_DOWN, SDLK_a, 0, true);
    key(TV_ACTION_DOWN, SDLK_a, 0, true);
    key(TV_ACTION_DOWN, SDLK_a, 0, true);
    key(TV_ACTION_UP, SDLK_a);
    EXPECT_EQ(msgs(), (Strings{"key down 29 repeat=0 meta=0x0", "key down 29 repeat=1 meta=0x0",
                               "key down 29 repeat=2 meta=0x0", "key down 29 repeat=3 meta=0x0",
                               "key up 29 repeat=0 meta=0x0"}));

    keyboard(TV_KEY_INJECT_MODE_MIXED, false);
    key(TV_ACTION_DOWN, SDLK_a);
    key(TV_ACTION_DOWN, SDLK_a, 0, true);
    key(TV_ACTION_DOWN, SDLK_a, 0, true);
    key(TV_ACTION_UP, SDLK_a);
    EXPECT_EQ(msgs(), (Strings{"key down 29 repeat=0 meta=0x0", "key up 29 repeat=0 meta=0x0"}));
}

// A typed character reaches the processor both as a key and as text, and exactly one of the two
// must pass or it would be typed twice. Letters and space pass as keys, so their text is dropped;
// "1" passes as text, so its key is dropped. Six events thus leave three messages.
TEST_F(SdkProcessorTest, MixedModeLettersAsKeysOtherTextAsText) {
    keyboard(TV_KEY_INJECT_MODE_MIXED);
    key(TV_ACTION_DOWN, SDLK_a);
    text("a");
    text(" ");
    text("\xc3\xa9");  // é
    text("1");
    key(TV_ACTION_DOWN, SDLK_1);
    EXPECT_EQ(msgs(), (Strings{"key down 29 repeat=0 meta=0x0", "text \"\xc3\xa9\"",
                               "text \"1\""}));
}

// The reverse choice for letters: the plain "a" key is dropped in favour of its text. With Ctrl
// held the key is sent, with the left Ctrl state 0x3000, as are Enter and the arrows, which do not
// depend on text input here.
TEST_F(SdkProcessorTest, PreferTextKeepsCtrlKeysEnterAndArrows) {
    keyboard(TV_KEY_INJECT_MODE_TEXT);
    key(TV_ACTION_DOWN, SDLK_a);
    text("a");
    key(TV_ACTION_DOWN, SDLK_a, KMOD_LCTRL);
    key(TV_ACTION_DOWN, SDLK_RETURN);
    key(TV_ACTION_DOWN, SDLK_LEFT);
    EXPECT_EQ(msgs(), (Strings{"text \"a\"", "key down 29 repeat=0 meta=0x3000",
                               "key down 66 repeat=0 meta=0x0", "key down 21 repeat=0 meta=0x0"}));
}

TEST_F(SdkProcessorTest, RawModeIgnoresText) {
    keyboard(TV_KEY_INJECT_MODE_RAW);
    text("\xc3\xa9");
    text("1");
    key(TV_ACTION_DOWN, SDLK_KP_8, KMOD_NUM);
    // Shift does not change the keycode: the digit key is still 8, and the modifier travels in the
    // meta state as 0x41.
    key(TV_ACTION_UP, SDLK_1, KMOD_LSHIFT);
    EXPECT_EQ(msgs(), (Strings{"key down 152 repeat=0 meta=0x200000",
                               "key up 8 repeat=0 meta=0x41"}));
}

TEST_F(SdkProcessorTest, RefusedKeyAndTextAreLogged) {
    keyboard(TV_KEY_INJECT_MODE_MIXED);
    // With no room left, the next requests are refused. The log capture starts afterwards, so it
    // holds nothing from the filling itself.
    ctl.fill();
    tvtest::LogCapture logs;
    key(TV_ACTION_DOWN, SDLK_a);
    // Must be text that mixed mode really forwards: a letter would be dropped before any request
    // and log no refusal.
    text("\xc3\xa9");
    ctl.take_all();
    EXPECT_TRUE(logs.contains("WARN: Could not request 'inject keycode'"));
    EXPECT_TRUE(logs.contains("WARN: Could not request 'inject text'"));
}

// Android puts the right button (2) before the middle one (4), while SDL numbers the middle button
// before the right. The last check sets all five bits: 1 + 2 + 4 + 8 + 16 = 31.
TEST(MouseSdkButtons, AndroidOrder) {
    EXPECT_EQ(tv_android_buttons_from_sdl(0), 0u);
    EXPECT_EQ(tv_android_buttons_from_sdl(TV_MOUSE_BUTTON_LEFT), 1u);
    EXPECT_EQ(tv_android_buttons_from_sdl(TV_MOUSE_BUTTON_RIGHT), 2u);
    EXPECT_EQ(tv_android_buttons_from_sdl(TV_MOUSE_BUTTON_MIDDLE), 4u);
    EXPECT_EQ(tv_android_buttons_from_sdl(TV_MOUSE_BUTTON_X1), 8u);
    EXPECT_EQ(tv_android_buttons_from_sdl(TV_MOUSE_BUTTON_X2), 16u);
    EXPECT_EQ(tv_android_buttons_from_sdl(0x1F), 31u);
}

// Adds a mouse processor to the inherited controller. Neither the processor nor the pointer to it
// is usable until mouse() has been called.
class MouseSdkTest : public SdkProcessorTest {
protected:
    void mouse(bool hover) {
        struct tv_mouse_sdk_params params = {&ctl.controller, hover};
        tv_mouse_sdk_init(&ms, &params);
        mp = &ms.mouse_processor;
    }
    struct tv_mouse_sdk ms;
    struct tv_mouse_processor *mp;
    const struct tv_position at = {{1080, 1920}, {100, 200}};
};

// Motion without a held button becomes a hover and is dropped when hovering is disabled; a drag is
// sent in both settings. Four motions therefore give three messages. The relative values 3 and 4
// do not appear in them, since this processor reports absolute positions.
TEST_F(MouseSdkTest, MotionHoversUnlessDisabled) {
    mouse(true);
    EXPECT_FALSE(mp->relative_mode);
    struct tv_mouse_motion_event hover = {at, TV_POINTER_ID_MOUSE, 3, 4, 0};
    struct tv_mouse_motion_event drag = {at, TV_POINTER_ID_MOUSE, 3, 4, TV_MOUSE_BUTTON_RIGHT};
    mp->ops->process_mouse_motion(mp, &hover);
    mp->ops->process_mouse_motion(mp, &drag);
    mouse(false);
    mp->ops->process_mouse_motion(mp, &hover);
    mp->ops->process_mouse_motion(mp, &drag);
    EXPECT_EQ(msgs(), (Strings{
                          "touch hover-move mouse (100,200)/1080x1920 btn=0 held=0 p=1",
                          "touch move mouse (100,200)/1080x1920 btn=0 held=2 p=1",
                          "touch move mouse (100,200)/1080x1920 btn=0 held=2 p=1",
                      }));
}

// "btn" is the button that changed and "held" the state after the event: pressing the middle
// button with the left one down gives 4 and 4 + 1 = 5. A mouse release has pressure 0, whereas a
// touch keeps the pressure of its event, 0.25, even when the finger is lifted.
TEST_F(MouseSdkTest, ClickScrollAndTouch) {
    mouse(true);
    struct tv_mouse_click_event down = {at, TV_ACTION_DOWN, TV_MOUSE_BUTTON_MIDDLE,
                                        TV_POINTER_ID_GENERIC_FINGER,
                                        TV_MOUSE_BUTTON_MIDDLE | TV_MOUSE_BUTTON_LEFT};
    struct tv_mouse_click_event up = {at, TV_ACTION_UP, TV_MOUSE_BUTTON_MIDDLE,
                                      TV_POINTER_ID_MOUSE, 0};
    mp->ops->process_mouse_click(mp, &down);
    mp->ops->process_mouse_click(mp, &up);
    struct tv_mouse_scroll_event scroll = {at, -1.5f, 2.0f, TV_MOUSE_BUTTON_X2};
    mp->ops->process_mouse_scroll(mp, &scroll);
    struct tv_touch_event t = {at, TV_TOUCH_ACTION_DOWN, 7, 0.25f};
    mp->ops->process_touch(mp, &t);
    t.action = TV_TOUCH_ACTION_MOVE;
    mp->ops->process_touch(mp, &t);
    t.action = TV_TOUCH_ACTION_UP;
    mp->ops->process_touch(mp, &t);
    EXPECT_EQ(msgs(), (Strings{
                          "touch down finger (100,200)/1080x1920 btn=4 held=5 p=1",
                          "touch up mouse (100,200)/1080x1920 btn=4 held=0 p=0",
                          "scroll (100,200)/1080x1920 h=-1.5 v=2 buttons=16",
                          "touch down 7 (100,200)/1080x1920 btn=0 held=0 p=0.25",
                          "touch move 7 (100,200)/1080x1920 btn=0 held=0 p=0.25",
                          "touch up 7 (100,200)/1080x1920 btn=0 held=0 p=0.25",
                      }));
}

TEST_F(MouseSdkTest, RefusalsAreLogged) {
    // Hovering has to be on: the motion below holds no button and would otherwise be dropped
    // without a request, leaving no warning to find.
    mouse(true);
    ctl.fill();
    tvtest::LogCapture logs;
    struct tv_mouse_motion_event motion = {at, TV_POINTER_ID_MOUSE, 0, 0, 0};
    mp->ops->process_mouse_motion(mp, &motion);
    struct tv_mouse_click_event click = {at, TV_ACTION_DOWN, TV_MOUSE_BUTTON_LEFT,
                                         TV_POINTER_ID_MOUSE, 1};
    mp->ops->process_mouse_click(mp, &click);
    struct tv_mouse_scroll_event scroll = {at, 0, 1, 0};
    mp->ops->process_mouse_scroll(mp, &scroll);
    struct tv_touch_event t = {at, TV_TOUCH_ACTION_DOWN, 7, 1};
    mp->ops->process_touch(mp, &t);
    ctl.take_all();
    EXPECT_TRUE(logs.contains("WARN: Could not request 'inject mouse motion event'"));
    EXPECT_TRUE(logs.contains("WARN: Could not request 'inject mouse click event'"));
    EXPECT_TRUE(logs.contains("WARN: Could not request 'inject mouse scroll event'"));
    EXPECT_TRUE(logs.contains("WARN: Could not request 'inject touch event'"));
}

}  // namespace

#include <algorithm>
#include <SDL2/SDL.h>
#include <gtest/gtest.h>
#include <string>
#include <vector>

#include "control_fixtures.h"
#include "events.h"
#include "input_fixtures.h"
#include "input_manager.h"
#include "keyboard_sdk.h"
#include "mouse_sdk.h"
#include "test_support.h"
#include "uhid/gamepad_uhid.h"
#include "uhid/mouse_uhid.h"

namespace {

using Strings = std::vector<std::string>;

constexpr uint16_t MOD = KMOD_LALT;

// A key processor that records what it is given.
struct RecordingKeyboard {
    struct tv_key_processor kp;
    std::vector<uint64_t> sequences;
    Strings keys;

    RecordingKeyboard(bool async_paste, bool hid) {
        kp.async_paste = async_paste;
        kp.hid = hid;
        kp.ops = &ops;
    }
    static void process_key(struct tv_key_processor *kp, const struct tv_key_event *e,
                            uint64_t sequence) {
        auto *self = reinterpret_cast<RecordingKeyboard *>(kp);
        self->sequences.push_back(sequence);
        self->keys.push_back(std::string(e->action == TV_ACTION_DOWN ? "down " : "up ")
                             + SDL_GetKeyName(e->keycode));
    }
    static constexpr struct tv_key_processor_ops ops = {process_key, nullptr};
};

// The SDL video subsystem (dummy driver) gives the clipboard, the modifier state and the event
// queue; the processors are the SDK ones, feeding a controller whose queue the test reads.
class InputManagerTest : public ::testing::Test {
protected:
    void SetUp() override {
        SDL_SetHint(SDL_HINT_VIDEODRIVER, "dummy");
        ASSERT_EQ(SDL_Init(SDL_INIT_VIDEO), 0) << SDL_GetError();
        ASSERT_TRUE(ctl.ok);
        SDL_SetModState(KMOD_NONE);
        SDL_SetClipboardText("hello");

        struct tv_keyboard_sdk_params kparams = {&ctl.controller, TV_KEY_INJECT_MODE_MIXED, true};
        tv_keyboard_sdk_init(&kb, &kparams);
        struct tv_mouse_sdk_params mparams = {&ctl.controller, true};
        tv_mouse_sdk_init(&ms, &mparams);

        params.controller = &ctl.controller;
        params.screen = &screen.iface;
        params.kp = &kb.key_processor;
        params.mp = &ms.mouse_processor;
        params.clipboard_autosync = true;
        params.shortcut_mods = TV_SHORTCUT_MOD_LALT | TV_SHORTCUT_MOD_LSUPER;
        params.mouse_bindings.pri = {TV_MOUSE_BINDING_BACK, TV_MOUSE_BINDING_HOME,
                                     TV_MOUSE_BINDING_APP_SWITCH,
                                     TV_MOUSE_BINDING_EXPAND_NOTIFICATION_PANEL};
        params.mouse_bindings.sec = {TV_MOUSE_BINDING_CLICK, TV_MOUSE_BINDING_CLICK,
                                     TV_MOUSE_BINDING_CLICK, TV_MOUSE_BINDING_CLICK};
        init();
    }
    void TearDown() override { SDL_Quit(); }

    void init() { tv_input_manager_init(&im, &params); }
    void handle(const SDL_Event &e) { tv_input_manager_handle_event(&im, &e); }

    void key(bool down, SDL_Keycode sym, uint16_t mod = 0, bool repeat = false) {
        SDL_Event e = {};
        e.type = down ? SDL_KEYDOWN : SDL_KEYUP;
        e.key.keysym.sym = sym;
        e.key.keysym.scancode = SDL_SCANCODE_A;
        e.key.keysym.mod = mod;
        e.key.repeat = repeat;
        handle(e);
    }
    void press(SDL_Keycode sym, uint16_t mod = 0) {
        key(true, sym, mod);
        key(false, sym, mod);
    }
    void text(const char *t) {
        SDL_Event e = {};
        e.type = SDL_TEXTINPUT;
        snprintf(e.text.text, sizeof e.text.text, "%s", t);
        handle(e);
    }
    void button(bool down, uint8_t b, int x, int y, uint8_t clicks = 1) {
        SDL_Event e = {};
        e.type = down ? SDL_MOUSEBUTTONDOWN : SDL_MOUSEBUTTONUP;
        e.button.button = b;
        e.button.x = x;
        e.button.y = y;
        e.button.clicks = clicks;
        handle(e);
    }
    void click(uint8_t b, int x, int y, uint8_t clicks = 1) {
        button(true, b, x, y, clicks);
        button(false, b, x, y, clicks);
    }
    void motion(int x, int y, uint32_t which = 0) {
        SDL_Event e = {};
        e.type = SDL_MOUSEMOTION;
        e.motion.x = x;
        e.motion.y = y;
        e.motion.xrel = 3;
        e.motion.yrel = -2;
        e.motion.which = which;
        handle(e);
    }
    Strings msgs() { return tvtest::describe_all(ctl.take_all()); }
    Strings calls() {
        Strings c = screen.calls;
        screen.calls.clear();
        return c;
    }
    int take_quit_events() {
        SDL_Event events[8];
        SDL_PumpEvents();
        return SDL_PeepEvents(events, 8, SDL_GETEVENT, SDL_QUIT, SDL_QUIT);
    }

    tvtest::QueueController ctl;
    tvtest::FakeScreen screen;
    struct tv_keyboard_sdk kb;
    struct tv_mouse_sdk ms;
    struct tv_input_manager_params params = {};
    struct tv_input_manager im;
};

struct ShortcutRow {
    SDL_Keycode sym;
    uint16_t mod;
    Strings msgs;
    Strings calls;
};

Strings device_key(int code) {
    return {"key down " + std::to_string(code) + " repeat=0 meta=0x0",
            "key up " + std::to_string(code) + " repeat=0 meta=0x0"};
}

TEST_F(InputManagerTest, EveryShortcutOfTheTable) {
    const uint16_t S = KMOD_LSHIFT;
    const ShortcutRow rows[] = {
        {SDLK_h, MOD, device_key(3), {}},
        {SDLK_b, MOD, device_key(4), {}},
        {SDLK_BACKSPACE, MOD, device_key(4), {}},
        {SDLK_s, MOD, device_key(187), {}},
        {SDLK_m, MOD, device_key(82), {}},
        {SDLK_p, MOD, device_key(26), {}},
        {SDLK_UP, MOD, device_key(24), {}},
        {SDLK_DOWN, MOD, device_key(25), {}},
        {SDLK_c, MOD, {"get-clipboard 1"}, {}},
        {SDLK_x, MOD, {"get-clipboard 2"}, {}},
        {SDLK_v, MOD, {"set-clipboard seq=0 paste=1 \"hello\""}, {}},
        {SDLK_v, MOD | S, {"text \"hello\""}, {}},
        {SDLK_n, MOD, {"expand-notification-panel"}, {}},
        {SDLK_n, MOD | S, {"collapse-panels"}, {}},
        {SDLK_o, MOD, {"display-power off"}, {}},
        {SDLK_o, MOD | S, {"display-power on"}, {}},
        {SDLK_r, MOD, {"rotate-device"}, {}},
        {SDLK_r, MOD | S, {"reset-video"}, {}},
        {SDLK_f, MOD, {}, {"fullscreen"}},
        {SDLK_g, MOD, {}, {"pixel-perfect"}},
        {SDLK_w, MOD, {}, {"fit"}},
        {SDLK_i, MOD, {}, {"fps start"}},
        {SDLK_z, MOD, {}, {"pause"}},
        {SDLK_z, MOD | S, {}, {"unpause"}},
        {SDLK_LEFT, MOD, {}, {"transform 3"}},
        {SDLK_RIGHT, MOD, {}, {"transform 1"}},
        {SDLK_LEFT, MOD | S, {}, {"transform 4"}},
        {SDLK_RIGHT, MOD | S, {}, {"transform 4"}},
        {SDLK_UP, MOD | S, {}, {"transform 6"}},
        {SDLK_DOWN, MOD | S, {}, {"transform 6"}},
        // The other configured modifier.
        {SDLK_h, KMOD_LGUI, device_key(3), {}},
        {SDLK_w, KMOD_LGUI | KMOD_LCTRL, {}, {"fit"}},
        // Shortcut keys swallowed: no row, a row refusing Shift, a row needing the HID keyboard.
        {SDLK_a, MOD, {}, {}},
        {SDLK_h, MOD | S, {}, {}},
        {SDLK_c, MOD | S, {}, {}},
        {SDLK_f, MOD | S, {}, {}},
        {SDLK_i, MOD | S, {}, {}},
        {SDLK_k, MOD, {}, {}},
        {SDLK_t, MOD, {}, {}},
        // A modifier outside the shortcut set reaches the device.
        {SDLK_h, KMOD_RALT,
         {"key down 36 repeat=0 meta=0x22", "key up 36 repeat=0 meta=0x22"}, {}},
    };
    for (const ShortcutRow &row : rows) {
        init();
        press(row.sym, row.mod);
        EXPECT_EQ(msgs(), row.msgs) << SDL_GetKeyName(row.sym) << " mod 0x" << std::hex
                                    << row.mod;
        EXPECT_EQ(calls(), row.calls) << SDL_GetKeyName(row.sym) << " mod 0x" << std::hex
                                      << row.mod;
        screen.fps_started = false;
    }
}

TEST_F(InputManagerTest, QuitOnPressAndOnRelease) {
    take_quit_events();
    press(SDLK_q, MOD);
    EXPECT_EQ(take_quit_events(), 2);
    EXPECT_TRUE(msgs().empty());
}

TEST_F(InputManagerTest, ShortcutModifierKeysAreNotForwarded) {
    key(true, SDLK_LALT, KMOD_LALT);
    key(false, SDLK_LALT, 0);
    key(true, SDLK_LGUI, KMOD_LGUI);
    key(false, SDLK_LGUI, 0);
    EXPECT_TRUE(msgs().empty());
    // Ctrl is not a shortcut modifier here.
    key(true, SDLK_LCTRL, KMOD_LCTRL);
    key(false, SDLK_LCTRL, 0);
    EXPECT_EQ(msgs(), (Strings{"key down 113 repeat=0 meta=0x3000",
                               "key up 113 repeat=0 meta=0x0"}));
}

TEST_F(InputManagerTest, AltGrCountsAsRightAlt) {
    params.shortcut_mods = TV_SHORTCUT_MOD_RALT;
    init();
    key(true, SDLK_MODE, KMOD_MODE);
    press(SDLK_h, KMOD_MODE);
    key(false, SDLK_MODE, 0);
    EXPECT_EQ(msgs(), device_key(3));
    // Left Alt is now an ordinary modifier.
    press(SDLK_h, KMOD_LALT);
    EXPECT_EQ(msgs(), (Strings{"key down 36 repeat=0 meta=0x12", "key up 36 repeat=0 meta=0x12"}));
}

TEST_F(InputManagerTest, AltGrReachesTheDeviceAsRightAlt) {
    press(SDLK_e, KMOD_MODE);
    EXPECT_EQ(msgs(), (Strings{"key down 33 repeat=0 meta=0x22", "key up 33 repeat=0 meta=0x22"}));
}

TEST_F(InputManagerTest, AutoRepeatRules) {
    key(true, SDLK_h, MOD, true);
    key(true, SDLK_f, MOD, true);
    EXPECT_TRUE(msgs().empty());
    EXPECT_TRUE(calls().empty());
    // Volume keys repeat.
    key(true, SDLK_UP, MOD);
    key(true, SDLK_UP, MOD, true);
    key(false, SDLK_UP, MOD);
    EXPECT_EQ(msgs(), (Strings{"key down 24 repeat=0 meta=0x0", "key down 24 repeat=0 meta=0x0",
                               "key up 24 repeat=0 meta=0x0"}));
}

TEST_F(InputManagerTest, SecondPressOfModNOpensTheSettings) {
    press(SDLK_n, MOD);
    press(SDLK_n, MOD);
    press(SDLK_h, MOD);
    press(SDLK_n, MOD);
    EXPECT_EQ(msgs(), (Strings{"expand-notification-panel", "expand-settings-panel",
                               device_key(3)[0], device_key(3)[1], "expand-notification-panel"}));
}

TEST_F(InputManagerTest, F11TogglesFullscreenAndIsNeverForwarded) {
    press(SDLK_F11);
    press(SDLK_F11, KMOD_LSHIFT);
    key(true, SDLK_F11, 0, true);
    press(SDLK_F11, MOD);
    EXPECT_EQ(calls(), (Strings{"fullscreen"}));
    EXPECT_TRUE(msgs().empty());
}

TEST_F(InputManagerTest, PausedDisplay) {
    screen.paused = true;
    press(SDLK_h, MOD);
    press(SDLK_r, MOD | KMOD_LSHIFT);
    press(SDLK_a);
    text("\xc3\xa9");
    click(SDL_BUTTON_LEFT, 100, 130);
    click(SDL_BUTTON_RIGHT, 100, 130);
    EXPECT_TRUE(msgs().empty());
    press(SDLK_z, MOD | KMOD_LSHIFT);
    press(SDLK_f, MOD);
    EXPECT_EQ(calls(), (Strings{"unpause", "fullscreen"}));
}

TEST_F(InputManagerTest, WithoutVideoTheDisplayShortcutsDoNothing) {
    tvtest::FakeScreen audio_only(false);
    params.screen = &audio_only.iface;
    init();
    for (SDL_Keycode k : {SDLK_f, SDLK_g, SDLK_i, SDLK_w, SDLK_z, SDLK_LEFT, SDLK_RIGHT}) {
        press(k, MOD);
    }
    press(SDLK_F11);
    press(SDLK_UP, MOD | KMOD_LSHIFT);
    EXPECT_TRUE(audio_only.calls.empty());
    press(SDLK_h, MOD);
    EXPECT_EQ(msgs(), device_key(3));
}

TEST_F(InputManagerTest, AfterDisconnectionOnlyPlainKeysAndWindowShortcuts) {
    screen.fps_started = true;
    tvtest::LogCapture logs;
    SDL_Event e = {};
    e.type = TV_EVENT_DEVICE_DISCONNECTED;
    handle(e);
    EXPECT_EQ(calls(), (Strings{"fps stop"}));
    EXPECT_TRUE(logs.contains("INFO: FPS counter stopped"));

    press(SDLK_h, MOD);
    press(SDLK_r, MOD | KMOD_LSHIFT);
    text("\xc3\xa9");
    click(SDL_BUTTON_LEFT, 100, 130);
    motion(100, 130);
    EXPECT_TRUE(msgs().empty());
    press(SDLK_a);
    EXPECT_EQ(msgs(), device_key(29));
    press(SDLK_f, MOD);
    EXPECT_EQ(calls(), (Strings{"fullscreen"}));
}

TEST_F(InputManagerTest, WithoutControllerOnlyWindowShortcuts) {
    params.controller = nullptr;
    init();
    press(SDLK_h, MOD);
    press(SDLK_n, MOD);
    press(SDLK_r, MOD | KMOD_LSHIFT);
    EXPECT_TRUE(msgs().empty());
    press(SDLK_w, MOD);
    EXPECT_EQ(calls(), (Strings{"fit"}));
}

TEST_F(InputManagerTest, CameraShortcuts) {
    params.camera = true;
    init();
    key(true, SDLK_UP, MOD);
    key(true, SDLK_UP, MOD, true);
    key(false, SDLK_UP, MOD);
    press(SDLK_DOWN, MOD);
    press(SDLK_t, MOD);
    press(SDLK_t, MOD | KMOD_LSHIFT);
    press(SDLK_r, MOD | KMOD_LSHIFT);
    press(SDLK_h, MOD);
    press(SDLK_r, MOD);
    press(SDLK_n, MOD);
    text("\xc3\xa9");
    click(SDL_BUTTON_LEFT, 100, 130);
    EXPECT_EQ(msgs(), (Strings{"zoom-in", "zoom-in", "zoom-out", "torch on", "torch off",
                               "reset-video"}));
    press(SDLK_UP, MOD | KMOD_LSHIFT);
    EXPECT_EQ(calls(), (Strings{"transform 6"}));
}

TEST_F(InputManagerTest, HardKeyboardSettingsNeedTheHidKeyboard) {
    RecordingKeyboard hid(false, true);
    params.kp = &hid.kp;
    init();
    press(SDLK_k, MOD);
    press(SDLK_k, MOD | KMOD_LSHIFT);
    EXPECT_EQ(msgs(), (Strings{"open-hard-keyboard-settings"}));
    EXPECT_TRUE(hid.keys.empty());
}

TEST_F(InputManagerTest, TextUnlessAShortcutModifierIsHeld) {
    text("\xc3\xa9");
    SDL_SetModState(KMOD_LALT);
    text("x");
    SDL_SetModState(KMOD_MODE);  // AltGr is right Alt, not a shortcut modifier here
    text("@");
    EXPECT_EQ(msgs(), (Strings{"text \"\xc3\xa9\"", "text \"@\""}));
}

TEST_F(InputManagerTest, CtrlVSynchronisesTheClipboardFirst) {
    key(true, SDLK_v, KMOD_LCTRL);
    key(false, SDLK_v, KMOD_LCTRL);
    EXPECT_EQ(msgs(), (Strings{"set-clipboard seq=0 paste=0 \"hello\"",
                               "key down 50 repeat=0 meta=0x3000",
                               "key up 50 repeat=0 meta=0x3000"}));
    // Ctrl+Shift+v and auto-repeats are plain keys.
    key(true, SDLK_v, KMOD_LCTRL | KMOD_LSHIFT);
    key(true, SDLK_v, KMOD_LCTRL, true);
    EXPECT_EQ(msgs(), (Strings{"key down 50 repeat=0 meta=0x3041",
                               "key down 50 repeat=1 meta=0x3000"}));
}

TEST_F(InputManagerTest, CtrlVWithoutAutosyncOrWithLegacyPaste) {
    params.clipboard_autosync = false;
    init();
    key(true, SDLK_v, KMOD_LCTRL);
    EXPECT_EQ(msgs(), (Strings{"key down 50 repeat=0 meta=0x3000"}));

    params.clipboard_autosync = true;
    params.legacy_paste = true;
    init();
    key(true, SDLK_v, KMOD_LCTRL);
    press(SDLK_v, MOD);
    EXPECT_EQ(msgs(), (Strings{"text \"hello\"", "text \"hello\""}));
}

TEST_F(InputManagerTest, AsyncPasteCarriesSequences) {
    RecordingKeyboard async(true, false);
    params.kp = &async.kp;
    init();
    key(true, SDLK_v, KMOD_LCTRL);
    key(false, SDLK_v, KMOD_LCTRL);
    key(true, SDLK_v, KMOD_RCTRL);
    EXPECT_EQ(msgs(), (Strings{"set-clipboard seq=1 paste=0 \"hello\"",
                               "set-clipboard seq=2 paste=0 \"hello\""}));
    EXPECT_EQ(async.sequences, (std::vector<uint64_t>{1, 0, 2}));
    EXPECT_EQ(async.keys, (Strings{"down V", "up V", "down V"}));
}

TEST_F(InputManagerTest, CtrlVNotInjectedWhenTheClipboardCannotBeSent) {
    ctl.fill();
    tvtest::LogCapture logs;
    key(true, SDLK_v, KMOD_LCTRL);
    Strings sent = msgs();
    EXPECT_EQ(std::count(sent.begin(), sent.end(), "collapse-panels"), (long) sent.size());
    EXPECT_TRUE(logs.contains("WARN: Could not request 'set device clipboard'"));
    EXPECT_TRUE(logs.contains("WARN: Clipboard could not be synchronized, Ctrl+v not injected"));
}

TEST_F(InputManagerTest, EmptyClipboard) {
    SDL_SetClipboardText("");
    press(SDLK_v, MOD | KMOD_LSHIFT);
    press(SDLK_v, MOD);
    EXPECT_EQ(msgs(), (Strings{"set-clipboard seq=0 paste=1 \"\""}));
}

TEST_F(InputManagerTest, RefusedShortcutsAreLogged) {
    ctl.fill();
    tvtest::LogCapture logs;
    press(SDLK_h, MOD);
    press(SDLK_o, MOD);
    press(SDLK_r, MOD);
    press(SDLK_c, MOD);
    click(SDL_BUTTON_RIGHT, 100, 130);
    EXPECT_TRUE(logs.contains("WARN: Could not request 'inject HOME'"));
    EXPECT_TRUE(logs.contains("WARN: Could not request 'set screen power mode'"));
    EXPECT_TRUE(logs.contains("WARN: Could not request device rotation"));
    EXPECT_TRUE(logs.contains("WARN: Could not request 'get device clipboard'"));
    EXPECT_TRUE(logs.contains("WARN: Could not request 'press back or turn screen on'"));
}

// The fake screen shows the 1080x1920 frame turned by 90 degrees, at half size, in a 960x600
// window with black bands of 30 pixels above and below: the window point (100, 130) is the
// content point (200, 200), which is (200, 1720) in the frame.
TEST_F(InputManagerTest, ClicksAndMovesInFrameCoordinates) {
    motion(100, 130);
    button(true, SDL_BUTTON_LEFT, 100, 130);
    motion(200, 230);
    button(false, SDL_BUTTON_LEFT, 200, 230);
    motion(100, 130, SDL_TOUCH_MOUSEID);
    button(true, SDL_BUTTON_LEFT, 100, 130);
    EXPECT_EQ(msgs(), (Strings{
                          "touch hover-move mouse (200,1720)/1080x1920 btn=0 held=0 p=1",
                          "touch down mouse (200,1720)/1080x1920 btn=1 held=1 p=1",
                          "touch move mouse (400,1520)/1080x1920 btn=0 held=1 p=1",
                          "touch up mouse (400,1520)/1080x1920 btn=1 held=0 p=0",
                          "touch down mouse (200,1720)/1080x1920 btn=1 held=1 p=1",
                      }));
    // A touch-synthesised button is ignored; SDL buttons above 5 too.
    SDL_Event e = {};
    e.type = SDL_MOUSEBUTTONUP;
    e.button.button = SDL_BUTTON_LEFT;
    e.button.which = SDL_TOUCH_MOUSEID;
    handle(e);
    click(6, 100, 130);
    EXPECT_TRUE(msgs().empty());
}

TEST_F(InputManagerTest, WheelAndFingers) {
    SDL_Event e = {};
    e.type = SDL_MOUSEWHEEL;
    e.wheel.preciseX = -1.0f;
    e.wheel.preciseY = 2.5f;
    e.wheel.mouseX = 100;
    e.wheel.mouseY = 130;
    handle(e);

    e = {};
    e.type = SDL_FINGERDOWN;
    e.tfinger.fingerId = 7;
    e.tfinger.x = 0.5f;  // window (480, 300): content (960, 540)
    e.tfinger.y = 0.5f;
    e.tfinger.pressure = 0.5f;
    handle(e);
    e.type = SDL_FINGERMOTION;
    e.tfinger.x = 0.25f;  // window (240, 300): content (480, 540)
    handle(e);
    e.type = SDL_FINGERUP;
    handle(e);
    EXPECT_EQ(msgs(), (Strings{
                          "scroll (200,1720)/1080x1920 h=-1 v=2.5 buttons=0",
                          "touch down 7 (540,960)/1080x1920 btn=0 held=0 p=0.5",
                          "touch move 7 (540,1440)/1080x1920 btn=0 held=0 p=0.5",
                          "touch up 7 (540,1440)/1080x1920 btn=0 held=0 p=0.5",
                      }));
}

struct FingerCase {
    uint16_t mods;
    const char *down_at;  // the virtual finger for the pointer at frame (200, 1720)
    const char *moved_to; // ... and at frame (400, 1520)
};

TEST_F(InputManagerTest, VirtualFingerMirrorsThePointer) {
    const FingerCase cases[] = {
        {KMOD_LCTRL, "(880,200)", "(680,400)"},              // pinch and rotate
        {KMOD_LSHIFT, "(880,1720)", "(680,1520)"},           // vertical tilt
        {KMOD_RCTRL | KMOD_RSHIFT, "(200,200)", "(400,400)"},  // horizontal tilt
    };
    for (const FingerCase &c : cases) {
        init();
        SDL_SetModState((SDL_Keymod) c.mods);
        button(true, SDL_BUTTON_LEFT, 100, 130);
        motion(200, 230);
        SDL_SetModState(KMOD_NONE);  // the stored mirror holds until the release
        button(false, SDL_BUTTON_LEFT, 200, 230);
        motion(200, 230);
        std::string down = c.down_at;
        std::string moved = c.moved_to;
        EXPECT_EQ(msgs(), (Strings{
                              "touch down finger (200,1720)/1080x1920 btn=1 held=1 p=1",
                              "touch down virtual " + down + "/1080x1920 btn=0 held=0 p=1",
                              "touch move finger (400,1520)/1080x1920 btn=0 held=1 p=1",
                              "touch move virtual " + moved + "/1080x1920 btn=0 held=0 p=1",
                              "touch up finger (400,1520)/1080x1920 btn=1 held=0 p=0",
                              "touch up virtual " + moved + "/1080x1920 btn=0 held=0 p=0",
                              "touch hover-move mouse (400,1520)/1080x1920 btn=0 held=0 p=1",
                          }))
            << "mods 0x" << std::hex << c.mods;
    }
}

TEST_F(InputManagerTest, MouseBindings) {
    click(SDL_BUTTON_RIGHT, 100, 130);
    click(SDL_BUTTON_MIDDLE, 100, 130);
    click(SDL_BUTTON_X1, 100, 130);
    click(SDL_BUTTON_X2, 100, 130);
    click(SDL_BUTTON_X2, 100, 130, 2);
    EXPECT_EQ(msgs(), (Strings{"back-or-screen-on down", "back-or-screen-on up",
                               device_key(3)[0], device_key(3)[1], device_key(187)[0],
                               device_key(187)[1], "expand-notification-panel",
                               "expand-settings-panel"}));
    // Shift takes the secondary set: the clicks are forwarded.
    SDL_SetModState(KMOD_LSHIFT);
    click(SDL_BUTTON_RIGHT, 100, 130);
    click(SDL_BUTTON_X1, 100, 130);
    EXPECT_EQ(msgs(), (Strings{
                          "touch down mouse (200,1720)/1080x1920 btn=2 held=2 p=1",
                          "touch up mouse (200,1720)/1080x1920 btn=2 held=0 p=0",
                          "touch down mouse (200,1720)/1080x1920 btn=8 held=8 p=1",
                          "touch up mouse (200,1720)/1080x1920 btn=8 held=0 p=0",
                      }));
}

TEST_F(InputManagerTest, IgnoredBindingsAndKeyBindingsWithoutKeyboard) {
    params.mouse_bindings.pri.click4 = TV_MOUSE_BINDING_DISABLED;
    params.kp = nullptr;
    init();
    click(SDL_BUTTON_X1, 100, 130);
    click(SDL_BUTTON_RIGHT, 100, 130);
    click(SDL_BUTTON_MIDDLE, 100, 130);
    click(SDL_BUTTON_X2, 100, 130);
    EXPECT_EQ(msgs(), (Strings{"expand-notification-panel"}));
}

TEST_F(InputManagerTest, DoubleClickOnABlackBorderFitsTheWindow) {
    click(SDL_BUTTON_LEFT, 100, 10, 2);
    click(SDL_BUTTON_LEFT, 100, 590, 2);
    EXPECT_EQ(calls(), (Strings{"fit", "fit"}));
    EXPECT_TRUE(msgs().empty());
    // Inside the picture, or a single click, is a click.
    click(SDL_BUTTON_LEFT, 100, 130, 2);
    click(SDL_BUTTON_LEFT, 100, 10, 1);
    EXPECT_TRUE(calls().empty());
    EXPECT_EQ(msgs().size(), 4u);
}

TEST_F(InputManagerTest, APressSwallowedOnTheBorderSwallowsItsReleaseAfterTheFit) {
    // Fitting the window makes the picture fill it: the release of the second click then falls
    // inside the picture, but its press never reached the device.
    screen.iface.resize_to_fit = [](void *u) {
        tvtest::FakeScreen *s = tvtest::FakeScreen::self(u);
        s->calls.push_back("fit");
        s->content_rect = {0, 0, 960, 600};
    };
    click(SDL_BUTTON_LEFT, 100, 10, 1);
    button(true, SDL_BUTTON_LEFT, 100, 10, 2);
    button(false, SDL_BUTTON_LEFT, 100, 10, 2);
    EXPECT_EQ(calls(), (Strings{"fit"}));
    Strings sent = msgs();
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_NE(sent[0].find("down"), std::string::npos) << sent[0];
    EXPECT_NE(sent[1].find("up"), std::string::npos) << sent[1];

    // The other way round: a press inside the picture keeps its release, wherever it lands.
    screen.content_rect = {0, 30, 960, 540};
    button(true, SDL_BUTTON_LEFT, 100, 130, 2);
    button(false, SDL_BUTTON_LEFT, 100, 10, 2);
    EXPECT_TRUE(calls().empty());
    EXPECT_EQ(msgs().size(), 2u);
}

TEST_F(InputManagerTest, RelativeMouseHasNoPositionsNorVirtualFinger) {
    struct tv_mouse_uhid uhid;
    ASSERT_TRUE(tv_mouse_uhid_init(&uhid, &ctl.controller));
    params.mp = &uhid.mouse_processor;
    init();
    msgs();
    SDL_SetModState(KMOD_LCTRL);
    button(true, SDL_BUTTON_LEFT, 100, 10, 2);
    motion(200, 230);
    button(false, SDL_BUTTON_LEFT, 200, 230, 2);
    std::vector<struct tv_control_msg> sent = ctl.take_all();
    ASSERT_EQ(sent.size(), 3u);
    // Reports of the UHID mouse only: button, move by (3, -2), release.
    EXPECT_EQ(tvtest::to_hex(sent[0].uhid_input.data, sent[0].uhid_input.size), "01 00 00 00 00");
    EXPECT_EQ(tvtest::to_hex(sent[1].uhid_input.data, sent[1].uhid_input.size), "01 03 FE 00 00");
    EXPECT_EQ(tvtest::to_hex(sent[2].uhid_input.data, sent[2].uhid_input.size), "00 00 00 00 00");
    EXPECT_TRUE(calls().empty());
}

TEST_F(InputManagerTest, ShortcutsReachTheDeviceOverTheSocket) {
    tvtest::ControlSocketPair pair;
    ASSERT_TRUE(pair.engine);
    struct tv_controller controller;
    ASSERT_TRUE(tv_controller_init(&controller, pair.engine, &tvtest::QueueController::cbs,
                                   nullptr));
    ASSERT_TRUE(tv_controller_start(&controller));
    params.controller = &controller;
    struct tv_keyboard_sdk_params kparams = {&controller, TV_KEY_INJECT_MODE_MIXED, true};
    tv_keyboard_sdk_init(&kb, &kparams);
    init();
    press(SDLK_h, MOD);
    press(SDLK_o, MOD);
    // INJECT_KEYCODE: type, action, key code, repeat, meta state; then SET_DISPLAY_POWER off.
    EXPECT_EQ(tvtest::to_hex(pair.read(30)),
              "00 00 00 00 00 03 00 00 00 00 00 00 00 00 "
              "00 01 00 00 00 03 00 00 00 00 00 00 00 00 "
              "0A 00");
    tv_controller_stop(&controller);
    net_interrupt(pair.engine);
    tv_controller_join(&controller);
    tv_controller_destroy(&controller);
}

}  // namespace

namespace {

// A virtual joystick (SDL2's own) feeds the UHID gamepads through the input manager.
class InputManagerGamepadTest : public ::testing::Test {
protected:
    void SetUp() override {
        SDL_SetHint(SDL_HINT_VIDEODRIVER, "dummy");
        ASSERT_EQ(SDL_Init(SDL_INIT_VIDEO | SDL_INIT_GAMECONTROLLER), 0) << SDL_GetError();
        ASSERT_TRUE(ctl.ok);
        tv_gamepad_uhid_init(&gamepads, &ctl.controller);
        params.controller = &ctl.controller;
        params.screen = &screen.iface;
        params.gp = &gamepads.gamepad_processor;
        tv_input_manager_init(&im, &params);

        SDL_VirtualJoystickDesc desc = {};
        desc.version = SDL_VIRTUAL_JOYSTICK_DESC_VERSION;
        desc.type = SDL_JOYSTICK_TYPE_GAMECONTROLLER;
        desc.naxes = SDL_CONTROLLER_AXIS_MAX;
        desc.nbuttons = SDL_CONTROLLER_BUTTON_MAX;
        desc.name = "Virtual Pad";
        index = SDL_JoystickAttachVirtualEx(&desc);
        ASSERT_GE(index, 0) << SDL_GetError();
        ASSERT_TRUE(SDL_IsGameController(index));
        id = SDL_JoystickGetDeviceInstanceID(index);
    }
    void TearDown() override { SDL_Quit(); }

    void device(uint32_t type, int32_t which) {
        SDL_Event e = {};
        e.type = type;
        e.cdevice.which = which;
        tv_input_manager_handle_event(&im, &e);
    }
    void axis(uint8_t a, int16_t value) {
        SDL_Event e = {};
        e.type = SDL_CONTROLLERAXISMOTION;
        e.caxis.which = id;
        e.caxis.axis = a;
        e.caxis.value = value;
        tv_input_manager_handle_event(&im, &e);
    }
    void button(bool down, uint8_t b) {
        SDL_Event e = {};
        e.type = down ? SDL_CONTROLLERBUTTONDOWN : SDL_CONTROLLERBUTTONUP;
        e.cbutton.which = id;
        e.cbutton.button = b;
        tv_input_manager_handle_event(&im, &e);
    }
    // The UHID messages as "create 3", "input 3", "destroy 3".
    Strings msgs() {
        Strings out;
        for (struct tv_control_msg &m : ctl.take_all()) {
            if (m.type == TV_CONTROL_MSG_TYPE_UHID_CREATE) {
                out.push_back("create " + std::to_string(m.uhid_create.id));
            } else if (m.type == TV_CONTROL_MSG_TYPE_UHID_INPUT) {
                out.push_back("input " + std::to_string(m.uhid_input.id));
            } else if (m.type == TV_CONTROL_MSG_TYPE_UHID_DESTROY) {
                out.push_back("destroy " + std::to_string(m.uhid_destroy.id));
            } else {
                out.push_back(tvtest::describe(m));
            }
        }
        return out;
    }

    tvtest::QueueController ctl;
    tvtest::FakeScreen screen;
    struct tv_gamepad_uhid gamepads;
    struct tv_input_manager_params params = {};
    struct tv_input_manager im;
    int index = -1;
    SDL_JoystickID id = -1;
};

TEST_F(InputManagerGamepadTest, AddedOnceThenAxesAndButtonsThenRemoved) {
    device(SDL_CONTROLLERDEVICEADDED, index);
    EXPECT_NE(SDL_GameControllerFromInstanceID(id), nullptr);
    // SDL2 announces pads present at start again: no second device.
    device(SDL_CONTROLLERDEVICEADDED, index);
    axis(SDL_CONTROLLER_AXIS_LEFTX, 1000);
    axis(SDL_CONTROLLER_AXIS_TRIGGERRIGHT, 32767);
    axis(SDL_CONTROLLER_AXIS_MAX, 5);
    button(true, SDL_CONTROLLER_BUTTON_A);
    button(false, SDL_CONTROLLER_BUTTON_DPAD_RIGHT);
    button(true, SDL_CONTROLLER_BUTTON_MISC1);
    EXPECT_EQ(msgs(), (Strings{"create 3", "input 3", "input 3", "input 3", "input 3"}));

    // Paused: the pad stays, its input is not sent.
    screen.paused = true;
    axis(SDL_CONTROLLER_AXIS_LEFTY, -1000);
    button(true, SDL_CONTROLLER_BUTTON_B);
    EXPECT_TRUE(msgs().empty());

    device(SDL_CONTROLLERDEVICEREMOVED, id);
    EXPECT_EQ(SDL_GameControllerFromInstanceID(id), nullptr);
    EXPECT_EQ(msgs(), (Strings{"destroy 3"}));

    tvtest::LogCapture logs;
    device(SDL_CONTROLLERDEVICEREMOVED, id);
    EXPECT_TRUE(logs.contains("WARN: Unknown gamepad device removed"));
    EXPECT_TRUE(msgs().empty());
}

TEST_F(InputManagerGamepadTest, NoGamepadsForACameraOrAfterDisconnection) {
    params.camera = true;
    tv_input_manager_init(&im, &params);
    device(SDL_CONTROLLERDEVICEADDED, index);
    EXPECT_EQ(SDL_GameControllerFromInstanceID(id), nullptr);

    params.camera = false;
    tv_input_manager_init(&im, &params);
    SDL_Event e = {};
    e.type = TV_EVENT_DEVICE_DISCONNECTED;
    tv_input_manager_handle_event(&im, &e);
    device(SDL_CONTROLLERDEVICEADDED, index);
    axis(SDL_CONTROLLER_AXIS_LEFTX, 1000);
    EXPECT_TRUE(msgs().empty());
}

}  // namespace

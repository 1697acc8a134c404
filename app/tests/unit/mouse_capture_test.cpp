/*
 * Feeds hand-made SDL events to the mouse capture and checks two things after them: whether the
 * handler consumed the event (true) or left it for others (false), and whether the pointer is
 * captured. The fixture restarts SDL around each test, so capture state does not carry over.
 */
#include <SDL2/SDL.h>
#include <gtest/gtest.h>

#include "input_manager.h"
#include "mouse_capture.h"
#include "test_support.h"

namespace {

// SDL's dummy video driver keeps the relative mouse mode as a flag, which is all this needs.
class MouseCaptureTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The hint must come before SDL_Init, which picks the video driver.
        SDL_SetHint(SDL_HINT_VIDEODRIVER, "dummy");
        ASSERT_EQ(SDL_Init(SDL_INIT_VIDEO), 0) << SDL_GetError();
        tv_mouse_capture_init(&mc, TV_SHORTCUT_MOD_LALT | TV_SHORTCUT_MOD_LSUPER);
        // Gives the tests a known, released start; those that need capture switch it on
        // themselves.
        tv_mouse_capture_set_active(&mc, false);
    }
    void TearDown() override { SDL_Quit(); }

    bool event(uint32_t type) {
        SDL_Event e = {};
        e.type = type;
        return tv_mouse_capture_handle_event(&mc, &e);
    }
    bool key(bool down, SDL_Keycode sym) {
        SDL_Event e = {};
        e.type = down ? SDL_KEYDOWN : SDL_KEYUP;
        e.key.keysym.sym = sym;
        return tv_mouse_capture_handle_event(&mc, &e);
    }
    bool active() { return tv_mouse_capture_is_active(&mc); }

    struct tv_mouse_capture mc;
};

TEST_F(MouseCaptureTest, AClickCapturesThePointer) {
    EXPECT_TRUE(event(SDL_MOUSEMOTION));
    EXPECT_TRUE(event(SDL_MOUSEWHEEL));
    // The press is consumed but does not capture yet; the release does. Capturing on the press
    // would let its release through as a button-up without a button-down.
    EXPECT_TRUE(event(SDL_MOUSEBUTTONDOWN));
    EXPECT_FALSE(active());
    EXPECT_TRUE(event(SDL_MOUSEBUTTONUP));
    EXPECT_TRUE(active());
    // Captured: the mouse goes on to the input manager.
    EXPECT_FALSE(event(SDL_MOUSEMOTION));
    EXPECT_FALSE(event(SDL_MOUSEWHEEL));
    EXPECT_FALSE(event(SDL_MOUSEBUTTONDOWN));
    EXPECT_FALSE(event(SDL_MOUSEBUTTONUP));
    // Fingers never; other events always.
    EXPECT_TRUE(event(SDL_FINGERDOWN));
    EXPECT_TRUE(event(SDL_FINGERMOTION));
    EXPECT_TRUE(event(SDL_FINGERUP));
    EXPECT_FALSE(event(SDL_TEXTINPUT));
    EXPECT_FALSE(event(SDL_CONTROLLERBUTTONDOWN));
    EXPECT_TRUE(active());
}

// The toggle happens on release, since only then is it known that no other key joined in.
TEST_F(MouseCaptureTest, AModifierKeyAloneToggles) {
    tv_mouse_capture_set_active(&mc, true);
    EXPECT_TRUE(key(true, SDLK_LALT));
    EXPECT_TRUE(active());
    EXPECT_TRUE(key(false, SDLK_LALT));
    EXPECT_FALSE(active());
    EXPECT_TRUE(key(true, SDLK_LGUI));
    // The repeat must not count as a second modifier, or the release would no longer toggle.
    EXPECT_TRUE(key(true, SDLK_LGUI));  // auto-repeat of the same key
    EXPECT_TRUE(key(false, SDLK_LGUI));
    EXPECT_TRUE(active());
}

TEST_F(MouseCaptureTest, NoToggleWithTwoModifiersOrAShortcut) {
    tv_mouse_capture_set_active(&mc, true);
    EXPECT_TRUE(key(true, SDLK_LALT));
    // A second modifier cancels the toggle for the whole chord, so neither release changes the
    // capture.
    EXPECT_TRUE(key(true, SDLK_LGUI));
    EXPECT_TRUE(key(false, SDLK_LGUI));
    EXPECT_TRUE(key(false, SDLK_LALT));
    EXPECT_TRUE(active());

    EXPECT_TRUE(key(true, SDLK_LALT));
    // The ordinary key passes through and cancels the pending toggle, while the modifier's own
    // events are still consumed.
    EXPECT_FALSE(key(true, SDLK_h));
    EXPECT_FALSE(key(false, SDLK_h));
    EXPECT_TRUE(key(false, SDLK_LALT));
    EXPECT_TRUE(active());

    // A modifier outside the shortcut set is an ordinary key.
    EXPECT_FALSE(key(true, SDLK_RALT));
    EXPECT_FALSE(key(false, SDLK_RALT));
    EXPECT_TRUE(active());
}

TEST_F(MouseCaptureTest, LosingTheFocusReleases) {
    tv_mouse_capture_set_active(&mc, true);
    SDL_Event e = {};
    e.type = SDL_WINDOWEVENT;
    e.window.event = SDL_WINDOWEVENT_FOCUS_GAINED;
    EXPECT_FALSE(tv_mouse_capture_handle_event(&mc, &e));
    EXPECT_TRUE(active());
    e.window.event = SDL_WINDOWEVENT_FOCUS_LOST;
    // Focus events are passed on even when they change the capture, so false here does not mean
    // ignored.
    EXPECT_FALSE(tv_mouse_capture_handle_event(&mc, &e));
    EXPECT_FALSE(active());
}

}  // namespace

#include <SDL2/SDL.h>
#include <csignal>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
#include <cstdlib>
#include <gtest/gtest.h>
#include <string>
#include <vector>

#include "input_fixtures.h"
#include "input_manager.h"
#include "keyboard_sdk.h"
#include "mouse_sdk.h"
#include "test_support.h"

extern char **environ;

namespace {

using Strings = std::vector<std::string>;

// A private X server: keyboard focus and the pointer belong to this test alone, whatever else
// runs on the shared display.
class PrivateX {
public:
    PrivateX() {
        int fds[2];
        if (pipe2(fds, O_CLOEXEC)) {
            return;
        }
        out_ = fds[0];
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
        const char *argv[] = {"Xvfb", "-displayfd", "1", "-screen", "0", "1280x800x24",
                              "-nolisten", "tcp", nullptr};
        if (posix_spawnp(&pid_, "Xvfb", &fa, nullptr, const_cast<char **>(argv), environ)) {
            pid_ = -1;
        }
        posix_spawn_file_actions_destroy(&fa);
        close(fds[1]);
        // The server writes its display number once it accepts clients.
        std::string number;
        struct pollfd p = {out_, POLLIN, 0};
        char c;
        while (pid_ > 0 && poll(&p, 1, 20000) > 0 && read(out_, &c, 1) == 1 && c != '\n') {
            number += c;
        }
        if (!number.empty()) {
            display_ = ":" + number;
        }
    }
    ~PrivateX() {
        if (pid_ > 0) {
            kill(pid_, SIGTERM);
            waitpid(pid_, nullptr, 0);
        }
        if (out_ >= 0) {
            close(out_);
        }
    }
    PrivateX(const PrivateX &) = delete;
    PrivateX &operator=(const PrivateX &) = delete;
    const std::string &display() const { return display_; }

private:
    pid_t pid_ = -1;
    int out_ = -1;
    std::string display_;
};

// A real X11 window: xdotool types and clicks into it, SDL2 turns that into events,
// and the input manager turns those into control messages. The fake screen's geometry is the
// window's own (960x600).
class InputWindowTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_FALSE(x.display().empty()) << "Xvfb did not start";
        // Other tests of this program may have opened SDL's video on the shared display.
        SDL_QuitSubSystem(SDL_INIT_VIDEO);
        setenv("DISPLAY", x.display().c_str(), 1);
        SDL_SetHint(SDL_HINT_VIDEODRIVER, "x11");
        ASSERT_EQ(SDL_Init(SDL_INIT_VIDEO), 0) << SDL_GetError();
        ASSERT_TRUE(ctl.ok);
        std::string title = "tessview input test " + std::to_string(getpid());
        window = SDL_CreateWindow(title.c_str(), 0, 0, 960, 600, SDL_WINDOW_SHOWN);
        ASSERT_TRUE(window) << SDL_GetError();
        tvtest::ProcessResult found =
            tvtest::run_process({"xdotool", "search", "--sync", "--name", "^" + title + "$"});
        ASSERT_EQ(found.status, 0) << found.err;
        window_id = found.out.substr(0, found.out.find('\n'));
        SDL_StartTextInput();

        struct tv_mouse_sdk_params mparams = {&ctl.controller, false};
        tv_mouse_sdk_init(&ms, &mparams);
        params.controller = &ctl.controller;
        params.screen = &screen.iface;
        params.mp = &ms.mouse_processor;
        params.shortcut_mods = TV_SHORTCUT_MOD_LALT;
        screen.orientation = 0;
        screen.frame_size = {1920, 1080};

        ASSERT_EQ(xdotool({"windowfocus", "--sync", window_id}), 0);
        ASSERT_TRUE(wait_for([&] { return SDL_GetKeyboardFocus() == window; }));
    }
    void TearDown() override {
        if (window) {
            SDL_DestroyWindow(window);
        }
        SDL_Quit();
    }

    void keyboard(enum tv_key_inject_mode mode) {
        struct tv_keyboard_sdk_params kparams = {&ctl.controller, mode, true};
        tv_keyboard_sdk_init(&kb, &kparams);
        params.kp = &kb.key_processor;
        tv_input_manager_init(&im, &params);
    }

    int xdotool(std::vector<std::string> args) {
        args.insert(args.begin(), "xdotool");
        return tvtest::run_process(args).status;
    }

    // Hands SDL's events to the input manager (once initialised) until done() holds; the bound only keeps a broken
    // setup from hanging.
    template <typename F>
    bool wait_for(F done) {
        Uint32 start = SDL_GetTicks();
        while (!done()) {
            if (SDL_GetTicks() - start > 20000) {
                return false;
            }
            SDL_Event e;
            if (SDL_WaitEventTimeout(&e, 100) && im.screen) {
                tv_input_manager_handle_event(&im, &e);
            }
        }
        return true;
    }
    // Collects messages until there are count of them.
    Strings collect(size_t count) {
        Strings out;
        wait_for([&] {
            for (struct tv_control_msg &m : ctl.take_all()) {
                out.push_back(tvtest::describe(m));
            }
            return out.size() >= count;
        });
        return out;
    }
    // Runs xdotool, then presses Escape, which every mode sends as a key: once its release has
    // come through, everything before it has. Returns the messages before it.
    Strings typed(const std::vector<std::string> &args) {
        EXPECT_EQ(xdotool(args), 0);
        EXPECT_EQ(xdotool({"key", "Escape"}), 0);
        const std::string escape_up = "key up 111 repeat=0 meta=0x0";
        Strings out;
        wait_for([&] {
            for (struct tv_control_msg &m : ctl.take_all()) {
                out.push_back(tvtest::describe(m));
            }
            return !out.empty() && out.back() == escape_up;
        });
        if (out.size() >= 2 && out.back() == escape_up) {
            out.resize(out.size() - 2);
        }
        return out;
    }

    PrivateX x;
    tvtest::QueueController ctl;
    tvtest::FakeScreen screen;
    struct tv_keyboard_sdk kb;
    struct tv_mouse_sdk ms;
    struct tv_input_manager_params params = {};
    struct tv_input_manager im = {};
    SDL_Window *window = nullptr;
    std::string window_id;
};

TEST_F(InputWindowTest, TypedKeysPerKeyboardMode) {
    keyboard(TV_KEY_INJECT_MODE_MIXED);
    EXPECT_EQ(typed({"type", "a1"}), (Strings{"key down 29 repeat=0 meta=0x0",
                                              "key up 29 repeat=0 meta=0x0", "text \"1\""}));

    keyboard(TV_KEY_INJECT_MODE_RAW);
    EXPECT_EQ(typed({"type", "a1"}),
              (Strings{"key down 29 repeat=0 meta=0x0", "key up 29 repeat=0 meta=0x0",
                       "key down 8 repeat=0 meta=0x0", "key up 8 repeat=0 meta=0x0"}));

    keyboard(TV_KEY_INJECT_MODE_TEXT);
    EXPECT_EQ(typed({"type", "a1"}), (Strings{"text \"a\"", "text \"1\""}));
}

TEST_F(InputWindowTest, ShortcutsAndModifiers) {
    keyboard(TV_KEY_INJECT_MODE_MIXED);
    // Neither Alt (the shortcut modifier) nor the text of Alt+h reaches the device.
    EXPECT_EQ(typed({"keydown", "alt", "keydown", "h", "keyup", "h", "keyup", "alt"}),
              (Strings{"key down 3 repeat=0 meta=0x0", "key up 3 repeat=0 meta=0x0"}));
    // Shift is an ordinary modifier: a key with its meta state, the capital as a key too.
    EXPECT_EQ(typed({"keydown", "shift", "keydown", "b", "keyup", "b", "keyup", "shift"}),
              (Strings{"key down 59 repeat=0 meta=0x41", "key down 30 repeat=0 meta=0x41",
                       "key up 30 repeat=0 meta=0x41", "key up 59 repeat=0 meta=0x0"}));
}

TEST_F(InputWindowTest, ClickAndDragInFrameCoordinates) {
    keyboard(TV_KEY_INJECT_MODE_MIXED);
    // The 1920x1080 frame fills the window's 960x540 band from y = 30: half size.
    // Buttons without --window: xdotool then goes through XTEST, as a real mouse does.
    ASSERT_EQ(xdotool({"mousemove", "--window", window_id, "100", "130"}), 0);
    ASSERT_EQ(xdotool({"mousedown", "1"}), 0);
    ASSERT_EQ(xdotool({"mousemove", "--window", window_id, "300", "330"}), 0);
    ASSERT_EQ(xdotool({"mouseup", "1"}), 0);
    EXPECT_EQ(collect(3), (Strings{"touch down mouse (200,200)/1920x1080 btn=1 held=1 p=1",
                                   "touch move mouse (600,600)/1920x1080 btn=0 held=1 p=1",
                                   "touch up mouse (600,600)/1920x1080 btn=1 held=0 p=0"}));
}

}  // namespace

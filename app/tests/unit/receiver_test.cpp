#include <SDL2/SDL.h>
#include <cstring>
#include <gtest/gtest.h>
#include <sched.h>
#include <string>
#include <sys/ioctl.h>
#include <vector>

#include "control_fixtures.h"
#include "device_msg.h"
#include "events.h"
#include "controller.h"
#include "receiver.h"
#include "test_support.h"
#include "uhid/keyboard_uhid.h"
#include "uhid/uhid_output.h"
#include "util/sdl_compat.h"

namespace {

using tvtest::from_hex;

std::vector<uint8_t> clipboard_msg(const std::string &text) {
    std::vector<uint8_t> b(5 + text.size());
    uint32_t n = (uint32_t) text.size();
    b[1] = (uint8_t) (n >> 24);
    b[2] = (uint8_t) (n >> 16);
    b[3] = (uint8_t) (n >> 8);
    b[4] = (uint8_t) n;
    memcpy(b.data() + 5, text.data(), text.size());
    return b;
}

std::vector<uint8_t> concat(const std::vector<uint8_t> &a, const std::vector<uint8_t> &b) {
    std::vector<uint8_t> out(a.size() + b.size());
    memcpy(out.data(), a.data(), a.size());
    memcpy(out.data() + a.size(), b.data(), b.size());
    return out;
}

// A receiver on one end of a socket pair, the test writing the device's messages on the other;
// the test is the main thread: it runs the tasks the receiver hands over.
class ReceiverTest : public ::testing::Test {
protected:
    static void on_ended(struct tv_receiver *, bool error, void *userdata) {
        static_cast<tvtest::EndProbe *>(userdata)->ended(error);
    }
    static constexpr struct tv_receiver_callbacks cbs = {on_ended};

    static void SetUpTestSuite() {
        // The dummy video driver keeps the clipboard in the process. The wake-up event needs
        // no registration to be queued (SDL registers the engine's events once per process).
        SDL_SetHint(SDL_HINT_VIDEODRIVER, "dummy");
        ASSERT_EQ(SDL_Init(SDL_INIT_VIDEO), 0) << SDL_GetError();
    }
    static void TearDownTestSuite() { SDL_Quit(); }

    void SetUp() override {
        SDL_FlushEvents(SDL_FIRSTEVENT, SDL_LASTEVENT);
        SDL_SetClipboardText("");
        ASSERT_TRUE(tv_main_thread_init());
        SDL_LogSetPriority(SDL_LOG_CATEGORY_APPLICATION, SDL_LOG_PRIORITY_DEBUG);
        ASSERT_NE(link.engine, nullptr);
        ASSERT_TRUE(tv_receiver_init(&receiver, link.engine, &cbs, &probe));
        initialized = true;
    }
    void TearDown() override {
        if (started) {
            net_interrupt(link.engine);
            tv_receiver_join(&receiver);
        }
        if (initialized) {
            tv_receiver_destroy(&receiver);
        }
        tv_main_thread_stop();
        tv_main_thread_destroy();
    }
    void start() {
        ASSERT_TRUE(tv_receiver_start(&receiver));
        started = true;
    }
    // Runs the main-thread tasks as the event loop would, until the condition holds.
    template <typename Pred>
    void run_tasks_until(Pred done) {
        while (!done()) {
            SDL_Event event;
            ASSERT_EQ(SDL_WaitEventTimeout(&event, 20000), 1) << "no task came";
            if (event.type == TV_EVENT_RUN_ON_MAIN_THREAD) {
                tv_main_thread_run_pending();
            }
        }
    }
    void run_tasks_until_clipboard(const std::string &text) {
        run_tasks_until([&] { return clipboard() == text; });
    }
    // Waits until the receiver has read everything written so far.
    void wait_drained() {
        int pending;
        do {
            sched_yield();
            ASSERT_EQ(ioctl(link.engine->fd, FIONREAD, &pending), 0);
        } while (pending > 0);
    }
    std::string clipboard() {
        char *text = SDL_GetClipboardText();
        std::string s = text ? text : "";
        SDL_free(text);
        return s;
    }
    int count(const tvtest::LogCapture &log, const std::string &line) {
        int n = 0;
        for (const std::string &l : log.lines()) {
            n += l == line;
        }
        return n;
    }

    tvtest::ControlSocketPair link;
    tvtest::EndProbe probe;
    struct tv_receiver receiver;
    bool initialized = false;
    bool started = false;
};

TEST_F(ReceiverTest, ClipboardsReachTheComputerClipboardOnTheMainThread) {
    tvtest::LogCapture log;
    start();
    // Two messages in one write: both are processed, in order.
    ASSERT_TRUE(link.write(concat(clipboard_msg("first"), clipboard_msg("second \xC3\xA9"))));
    run_tasks_until_clipboard("second \xC3\xA9");
    EXPECT_EQ(count(log, "INFO: Device clipboard copied"), 2);

    // The same text as the computer's is not written again.
    ASSERT_TRUE(link.write(clipboard_msg("second \xC3\xA9")));
    run_tasks_until([&] { return log.contains("DEBUG: Computer clipboard unchanged"); });
    EXPECT_EQ(count(log, "INFO: Device clipboard copied"), 2);

    // A message split across reads is processed when its last byte arrives.
    std::vector<uint8_t> split = clipboard_msg("split text");
    ASSERT_TRUE(link.write(std::vector<uint8_t>(split.begin(), split.begin() + 3)));
    wait_drained();
    ASSERT_TRUE(link.write(std::vector<uint8_t>(split.begin() + 3, split.begin() + 8)));
    wait_drained();
    ASSERT_TRUE(link.write(std::vector<uint8_t>(split.begin() + 8, split.end())));
    run_tasks_until_clipboard("split text");
    EXPECT_TRUE(probe.snapshot().empty());
}

TEST_F(ReceiverTest, AckWithoutWaiterIsLoggedAndReadingGoesOn) {
    tvtest::LogCapture log;
    start();
    ASSERT_TRUE(link.write(concat(from_hex("01 00000000 0000012C"), clipboard_msg("after ack"))));
    run_tasks_until_clipboard("after ack");
    EXPECT_TRUE(log.contains("DEBUG: Ack device clipboard sequence=300"));
    EXPECT_TRUE(log.contains("ERROR: Received unexpected ack"));
    EXPECT_TRUE(probe.snapshot().empty());
}

// A clipboard larger than the receive buffer is skipped as it streams by; the session goes on.
TEST_F(ReceiverTest, OversizedClipboardIsSkipped) {
    tvtest::LogCapture log;
    start();
    std::string huge(TV_DEVICE_MSG_MAX_SIZE, 'h');
    // The text of a real message inside would show if the skip were short.
    memcpy(&huge[huge.size() - 20], "\x00\x00\x00\x00\x04oops", 9);
    std::vector<uint8_t> bytes = concat(clipboard_msg(huge), clipboard_msg("small"));
    ASSERT_TRUE(link.write(bytes));
    run_tasks_until_clipboard("small");
    EXPECT_TRUE(log.contains("WARN: Device clipboard too large (262144 bytes), ignored"));
    EXPECT_EQ(count(log, "INFO: Device clipboard copied"), 1);
    EXPECT_TRUE(probe.snapshot().empty());
}

TEST_F(ReceiverTest, KeyboardLedStateFromUhidOutput) {
    tvtest::LogCapture log;
    struct tv_keyboard_uhid kb = {};
    struct tv_uhid_devices devices;
    tv_uhid_devices_init(&devices, &kb);
    tv_receiver_set_uhid_devices(&receiver, &devices);
    start();
    // Caps Lock on, then Num Lock alone; the bits above the two locks are not kept.
    ASSERT_TRUE(link.write(from_hex("02 0001 0001 02")));
    run_tasks_until([&] { return kb.device_mod == TV_MOD_CAPS; });
    ASSERT_TRUE(link.write(from_hex("02 0001 0001 FD")));
    run_tasks_until([&] { return kb.device_mod == TV_MOD_NUM; });
    // A gamepad's output report is ignored.
    ASSERT_TRUE(link.write(from_hex("02 0003 0002 0102")));
    run_tasks_until([&] { return log.contains("WARN: HID output ignored for id 3"); });
    EXPECT_EQ(kb.device_mod, TV_MOD_NUM);
}

TEST_F(ReceiverTest, UhidOutputWithoutUhidKeyboard) {
    tvtest::LogCapture log;
    start();
    ASSERT_TRUE(link.write(concat(from_hex("02 0001 0001 02"), clipboard_msg("next"))));
    run_tasks_until_clipboard("next");
    EXPECT_TRUE(log.contains("ERROR: Received unexpected HID output message"));
}

TEST_F(ReceiverTest, UnknownTypeEndsWithError) {
    tvtest::LogCapture log;
    start();
    ASSERT_TRUE(link.write(from_hex("05 00")));
    ASSERT_TRUE(probe.wait_calls(1));
    EXPECT_EQ(probe.snapshot(), std::vector<bool>{true});
    EXPECT_TRUE(log.contains("WARN: Unknown device message type: 5"));
}

// The device closes the socket in the middle of a message: an end without error, and the
// partial clipboard is not applied.
TEST_F(ReceiverTest, TruncatedMessageAtEndOfStream) {
    tvtest::LogCapture log;
    SDL_SetClipboardText("before");
    start();
    std::vector<uint8_t> msg = clipboard_msg("never complete");
    msg.resize(msg.size() - 1);
    ASSERT_TRUE(link.write(msg));
    link.close_peer();
    ASSERT_TRUE(probe.wait_calls(1));
    EXPECT_EQ(probe.snapshot(), std::vector<bool>{false});
    EXPECT_TRUE(log.contains("DEBUG: Receiver stopped"));
    tv_main_thread_run_pending();
    EXPECT_EQ(clipboard(), "before");
}

TEST_F(ReceiverTest, ClipboardAfterTheMainThreadStopped) {
    tvtest::LogCapture log;
    tv_main_thread_stop();
    start();
    ASSERT_TRUE(link.write(clipboard_msg("late")));
    link.close_peer();
    ASSERT_TRUE(probe.wait_calls(1));
    EXPECT_TRUE(log.contains("WARN: Could not post clipboard to main thread"));
    EXPECT_NE(clipboard(), "late");
}

// The whole channel with the UHID keyboard: its creation on the wire, the LED state the device
// reports back, and a key press that needs no synchronisation since the device agrees.
TEST_F(ReceiverTest, UhidKeyboardOverTheControlChannel) {
    tvtest::ControlSocketPair channel;
    ASSERT_NE(channel.engine, nullptr);
    tvtest::EndProbe ends;
    struct tv_controller controller;
    static constexpr struct tv_controller_callbacks controller_cbs = {
        [](struct tv_controller *, bool error, void *userdata) {
            static_cast<tvtest::EndProbe *>(userdata)->ended(error);
        }};
    ASSERT_TRUE(tv_controller_init(&controller, channel.engine, &controller_cbs, &ends));
    struct tv_keyboard_uhid kb;
    ASSERT_TRUE(tv_keyboard_uhid_init(&kb, &controller));
    struct tv_uhid_devices devices;
    tv_uhid_devices_init(&devices, &kb);
    tv_receiver_set_uhid_devices(&controller.receiver, &devices);
    ASSERT_TRUE(tv_controller_start(&controller));

    std::vector<uint8_t> create = from_hex("0C 0001 0000 0000 00 003F");
    create.insert(create.end(), TV_HID_KEYBOARD_REPORT_DESC, TV_HID_KEYBOARD_REPORT_DESC + 63);
    EXPECT_EQ(tvtest::to_hex(channel.read(create.size())), tvtest::to_hex(create));

    SDL_SetModState(KMOD_CAPS);
    ASSERT_TRUE(channel.write(from_hex("02 0001 0001 02")));
    run_tasks_until([&] { return kb.device_mod == TV_MOD_CAPS; });
    struct tv_key_event a = {TV_ACTION_DOWN, 'a', 4, KMOD_CAPS, false};
    kb.key_processor.ops->process_key(&kb.key_processor, &a, 0);
    EXPECT_EQ(tvtest::to_hex(channel.read(13)),
              tvtest::to_hex(from_hex("0D 0001 0008 00 00 04 00 00 00 00 00")));

    tv_controller_stop(&controller);
    net_interrupt(channel.engine);
    tv_controller_join(&controller);
    tv_controller_destroy(&controller);
    SDL_SetModState(KMOD_NONE);
    EXPECT_EQ(ends.snapshot(), (std::vector<bool>{false, false}));
}

}  // namespace

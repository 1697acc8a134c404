#include <cstdlib>
#include <cstring>
#include <gtest/gtest.h>
#include <string>
#include <vector>

#include "control_fixtures.h"
#include "controller.h"
#include "test_support.h"

namespace {

using tvtest::from_hex;
using tvtest::to_hex;

struct tv_control_msg key_msg(int32_t keycode) {
    struct tv_control_msg msg;
    memset(&msg, 0, sizeof msg);
    msg.type = TV_CONTROL_MSG_TYPE_INJECT_KEYCODE;
    msg.inject_keycode.action = AKEY_EVENT_ACTION_DOWN;
    msg.inject_keycode.keycode = keycode;
    return msg;
}

struct tv_control_msg simple_msg(enum tv_control_msg_type type, uint16_t id = 0) {
    struct tv_control_msg msg;
    memset(&msg, 0, sizeof msg);
    msg.type = type;
    if (type == TV_CONTROL_MSG_TYPE_UHID_DESTROY) {
        msg.uhid_destroy.id = id;
    } else if (type == TV_CONTROL_MSG_TYPE_UHID_CREATE) {
        msg.uhid_create.id = id;
    } else if (type == TV_CONTROL_MSG_TYPE_UHID_INPUT) {
        msg.uhid_input.id = id;
    }
    return msg;
}

struct tv_control_msg text_msg(const char *text) {
    struct tv_control_msg msg = simple_msg(TV_CONTROL_MSG_TYPE_INJECT_TEXT);
    msg.inject_text.text = strdup(text);
    return msg;
}

TEST(ControlMsgQueue, GrowsKeepingOrderAcrossTheWrap) {
    struct tv_control_msg_queue queue;
    ASSERT_TRUE(tv_control_msg_queue_init(&queue, 4));
    struct tv_control_msg out;
    int next_in = 0;
    int next_out = 0;
    // Move the origin to the middle, then fill past the capacity so that the ring wraps and grows.
    for (int i = 0; i < 3; ++i) {
        struct tv_control_msg m = key_msg(next_in++);
        ASSERT_TRUE(tv_control_msg_queue_push(&queue, &m));
    }
    for (int i = 0; i < 2; ++i) {
        ASSERT_TRUE(tv_control_msg_queue_take(&queue, &out));
        EXPECT_EQ(out.inject_keycode.keycode, next_out++);
    }
    for (int i = 0; i < 20; ++i) {
        struct tv_control_msg m = key_msg(next_in++);
        ASSERT_TRUE(tv_control_msg_queue_push(&queue, &m));
        if (i == 3) {
            EXPECT_EQ(queue.cap, 10u);  // 4 is below the minimum growth to 10
        }
    }
    EXPECT_EQ(queue.cap, 22u);  // 10, then by half: 15, 22
    while (tv_control_msg_queue_take(&queue, &out)) {
        EXPECT_EQ(out.inject_keycode.keycode, next_out++);
    }
    EXPECT_EQ(next_out, next_in);
    tv_control_msg_queue_destroy(&queue);
}

void ignore_end(struct tv_controller *, bool, void *) {}
const struct tv_controller_callbacks ignore_cbs = {ignore_end};

// Beyond 60 waiting messages, input is refused; UHID creation and destruction still go in,
// growing the ring past its first 64 places.
TEST(Controller, FullQueueRefusesInputButNotUhidLifecycle) {
    struct tv_controller controller;
    ASSERT_TRUE(tv_controller_init(&controller, nullptr, &ignore_cbs, nullptr));
    for (int i = 0; i < TV_CONTROL_MSG_QUEUE_LIMIT; ++i) {
        // Some queued messages own texts: destroy must free them.
        struct tv_control_msg m = i % 10 ? key_msg(i) : text_msg("queued");
        ASSERT_TRUE(tv_controller_push_msg(&controller, &m)) << i;
    }
    for (enum tv_control_msg_type type : {TV_CONTROL_MSG_TYPE_INJECT_TOUCH_EVENT,
                                          TV_CONTROL_MSG_TYPE_INJECT_KEYCODE,
                                          TV_CONTROL_MSG_TYPE_UHID_INPUT,
                                          TV_CONTROL_MSG_TYPE_RESET_VIDEO}) {
        struct tv_control_msg m = simple_msg(type);
        EXPECT_FALSE(tv_controller_push_msg(&controller, &m)) << (int) type;
    }
    // Refused: the caller keeps (and frees) the text.
    struct tv_control_msg refused = text_msg("refused");
    EXPECT_FALSE(tv_controller_push_msg(&controller, &refused));
    tv_control_msg_destroy(&refused);

    struct tv_control_msg destroy = simple_msg(TV_CONTROL_MSG_TYPE_UHID_DESTROY, 3);
    EXPECT_TRUE(tv_controller_push_msg(&controller, &destroy));
    for (uint16_t id = 3; id < 13; ++id) {
        struct tv_control_msg create = simple_msg(TV_CONTROL_MSG_TYPE_UHID_CREATE, id);
        EXPECT_TRUE(tv_controller_push_msg(&controller, &create));
    }
    EXPECT_EQ(controller.queue.size, 71u);
    EXPECT_GT(controller.queue.cap, 64u);
    tv_controller_destroy(&controller);
}

// A controller running on one end of a socket pair; the test is the device on the other end.
class RunningController : public ::testing::Test {
protected:
    static void on_ended(struct tv_controller *, bool error, void *userdata) {
        static_cast<tvtest::EndProbe *>(userdata)->ended(error);
    }
    static constexpr struct tv_controller_callbacks cbs = {on_ended};

    void SetUp() override {
        ASSERT_NE(link.engine, nullptr);
        ASSERT_TRUE(tv_controller_init(&controller, link.engine, &cbs, &probe));
    }
    void TearDown() override {
        if (started) {
            // As the session does: stop, then the socket's shutdown ends the receiver.
            tv_controller_stop(&controller);
            net_interrupt(link.engine);
            tv_controller_join(&controller);
        }
        tv_controller_destroy(&controller);
    }
    void start() {
        ASSERT_TRUE(tv_controller_start(&controller));
        started = true;
    }

    tvtest::ControlSocketPair link;
    tvtest::EndProbe probe;
    struct tv_controller controller;
    bool started = false;
};

TEST_F(RunningController, WritesMessagesInOrderWithThePendingResizeFirst) {
    for (int i = 0; i < 10; ++i) {
        struct tv_control_msg m = key_msg(i);
        ASSERT_TRUE(tv_controller_push_msg(&controller, &m));
    }
    // Two requests before the thread runs: only the newer one is sent, ahead of the keys.
    tv_controller_set_pending_resize(&controller, 100, 200);
    tv_controller_set_pending_resize(&controller, 1080, 2400);
    start();

    EXPECT_EQ(to_hex(link.read(5)), to_hex(from_hex("15 0438 0960")));
    for (int i = 0; i < 10; ++i) {
        std::vector<uint8_t> expected = from_hex("00 00 00000000 00000000 00000000");
        expected[5] = (uint8_t) i;
        EXPECT_EQ(to_hex(link.read(14)), to_hex(expected)) << i;
    }
    // Later messages and requests are sent as they come.
    struct tv_control_msg clip = simple_msg(TV_CONTROL_MSG_TYPE_SET_CLIPBOARD);
    clip.set_clipboard = {7, strdup("abc"), true};
    ASSERT_TRUE(tv_controller_push_msg(&controller, &clip));
    EXPECT_EQ(to_hex(link.read(17)), to_hex(from_hex("09 0000000000000007 01 00000003 616263")));
    tv_controller_set_pending_resize(&controller, 640, 480);
    EXPECT_EQ(to_hex(link.read(5)), to_hex(from_hex("15 0280 01E0")));
    EXPECT_TRUE(probe.snapshot().empty());
}

TEST_F(RunningController, StopEndsTheThreadWithoutError) {
    start();
    tv_controller_stop(&controller);
    net_interrupt(link.engine);
    tv_controller_join(&controller);
    started = false;
    EXPECT_EQ(probe.snapshot(), (std::vector<bool>{false, false}));
}

TEST_F(RunningController, UnknownTypeEndsWithError) {
    tvtest::LogCapture log;
    struct tv_control_msg bad = simple_msg((enum tv_control_msg_type) 23);
    ASSERT_TRUE(tv_controller_push_msg(&controller, &bad));
    struct tv_control_msg after = key_msg(1);
    ASSERT_TRUE(tv_controller_push_msg(&controller, &after));
    start();
    ASSERT_TRUE(probe.wait_calls(1));
    EXPECT_EQ(probe.snapshot(), std::vector<bool>{true});
    EXPECT_TRUE(log.contains("WARN: Unknown message type: 23"));
    // Nothing was written: the peer sees the end of the stream once the socket is shut down.
    net_interrupt(link.engine);
    EXPECT_TRUE(link.read(1).empty());
    ASSERT_TRUE(probe.wait_calls(2));
    EXPECT_EQ(probe.snapshot(), (std::vector<bool>{true, false}));
}

// The device closes the socket while a large clipboard is being written: both threads end
// without error, which the session reports as a disconnection.
TEST_F(RunningController, PeerClosingMidMessageEndsWithoutError) {
    SDL_LogSetPriority(SDL_LOG_CATEGORY_APPLICATION, SDL_LOG_PRIORITY_DEBUG);
    tvtest::LogCapture log;
    // A small send buffer: the message cannot be handed to the kernel whole.
    int sndbuf = 4096;
    ASSERT_EQ(setsockopt(link.engine->fd, SOL_SOCKET, SO_SNDBUF, &sndbuf, sizeof sndbuf), 0);
    start();
    struct tv_control_msg clip = simple_msg(TV_CONTROL_MSG_TYPE_SET_CLIPBOARD);
    std::string text(TV_CONTROL_MSG_CLIPBOARD_TEXT_MAX_LENGTH, 'c');
    clip.set_clipboard = {0, strdup(text.c_str()), false};
    ASSERT_TRUE(tv_controller_push_msg(&controller, &clip));
    EXPECT_EQ(link.read(1000).size(), 1000u);  // the write has begun
    link.close_peer();
    ASSERT_TRUE(probe.wait_calls(2));
    EXPECT_EQ(probe.snapshot(), (std::vector<bool>{false, false}));
    EXPECT_TRUE(log.contains("DEBUG: Controller stopped (socket closed)"));
    EXPECT_TRUE(log.contains("DEBUG: Receiver stopped"));
}

TEST_F(RunningController, VerboseLogOfSentMessages) {
    SDL_LogSetPriority(SDL_LOG_CATEGORY_APPLICATION, SDL_LOG_PRIORITY_VERBOSE);
    tvtest::LogCapture log;
    struct tv_control_msg text = text_msg("typed words");
    ASSERT_TRUE(tv_controller_push_msg(&controller, &text));
    start();
    EXPECT_EQ(link.read(16).size(), 16u);
    EXPECT_TRUE(log.contains("VERBOSE: input: text size=11"));
    for (const std::string &line : log.lines()) {
        EXPECT_EQ(line.find("typed"), std::string::npos) << line;
    }
}

}  // namespace

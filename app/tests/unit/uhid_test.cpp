/*
 * Checks the virtual HID keyboard, mouse and gamepads from two sides: the report descriptors
 * announced to the device, and the reports produced from input events. Events enter through each
 * processor's ops table and come out as control messages in a controller's queue, which the
 * fixtures read back as hex or short text lines. Reading empties the queue, so an expectation
 * covers just what was queued since the previous read. The base fixture must set up the controller
 * before a derived one initialises its processor on it.
 */
#include <SDL2/SDL_keyboard.h>
#include <cstring>
#include <gtest/gtest.h>
#include <string>
#include <vector>

#include "control_fixtures.h"
#include "controller.h"
#include "test_support.h"
#include "uhid/gamepad_uhid.h"
#include "uhid/keyboard_uhid.h"
#include "uhid/mouse_uhid.h"
#include "uhid/uhid_output.h"

namespace {

using tvtest::from_hex;
using tvtest::to_hex;

// What a report descriptor declares, read the way a HID host reads it: items of a prefix byte
// (size in bits 0-1, type in bits 2-3, tag in bits 4-7) and 0, 1, 2 or 4 data bytes.
struct HidLayout {
    // Totals are kept in bits because fields need not fill bytes: the keyboard's LED output is 5
    // bits plus 3 of padding.
    unsigned input_bits = 0;
    unsigned output_bits = 0;
    int collections = 0;
    bool well_formed = true;
};

// Report size and count are global items that stay in force until replaced, and an Input or Output
// item adds size times count to its total. For the keyboard, 75 01 95 08 81 02 adds 8 bits, 75 08
// 95 01 81 01 adds 8 more and 75 08 95 06 81 00 adds 48, which makes 64 input bits.
HidLayout parse_descriptor(const uint8_t *d, size_t n) {
    HidLayout layout;
    unsigned report_size = 0;
    unsigned report_count = 0;
    int depth = 0;
    size_t i = 0;
    while (i < n) {
        uint8_t prefix = d[i++];
        unsigned size = prefix & 3;
        // The two size bits cannot express 4 directly; code 3 stands for four data bytes.
        if (size == 3) {
            size = 4;
        }
        unsigned type = (prefix >> 2) & 3;
        unsigned tag = prefix >> 4;
        // An item cut off by the end of the array stops the walk before its data is read, so the
        // loop below never goes past n.
        if (i + size > n) {
            layout.well_formed = false;
            break;
        }
        uint32_t value = 0;
        for (unsigned k = 0; k < size; ++k) {
            // Item data is little-endian: 27 ff ff 00 00 carries 0xffff.
            value |= (uint32_t) d[i + k] << (8 * k);
        }
        i += size;
        if (type == 0) {  // main items
            if (tag == 0x8) {
                layout.input_bits += report_size * report_count;
            } else if (tag == 0x9) {
                layout.output_bits += report_size * report_count;
            } else if (tag == 0xA) {
                ++depth;
                ++layout.collections;
            } else if (tag == 0xC) {
                // A closing item with no open collection makes the depth negative. One that is
                // never closed is caught after the loop.
                if (--depth < 0) {
                    layout.well_formed = false;
                }
            }
        } else if (type == 1) {  // global items
            if (tag == 0x7) {
                report_size = value;
            } else if (tag == 0x9) {
                report_count = value;
            } else if (tag == 0x8) {
                // A report id would put an extra byte in front of the report, which neither the
                // expected sizes nor the hex strings in these tests allow for.
                layout.well_formed = false;  // these devices have no report ids
            }
        }
    }
    if (depth != 0) {
        layout.well_formed = false;
    }
    return layout;
}

// Holds each descriptor to its exact bytes and also to the size of the reports sent for it. A
// change to a descriptor must therefore be matched by the report code, or the host would read
// fields at the wrong offsets.
TEST(HidDescriptors, ParseToTheReportSizes) {
    struct Case {
        const char *name;
        const uint8_t *desc;
        size_t size;
        const char *wire;
        unsigned input_bytes;
        unsigned output_bytes;
    } cases[] = {
        {"keyboard", TV_HID_KEYBOARD_REPORT_DESC, sizeof TV_HID_KEYBOARD_REPORT_DESC,
         "05 01 09 06 a1 01 05 07 19 e0 29 e7 15 00 25 01 75 01 95 08 81 02 75 08 95 01 81 01 "
         "05 08 19 01 29 05 75 01 95 05 91 02 75 03 95 01 91 01 05 07 19 00 29 65 15 00 25 65 "
         "75 08 95 06 81 00 c0",
         TV_HID_KEYBOARD_INPUT_SIZE, 1},
        {"mouse", TV_HID_MOUSE_REPORT_DESC, sizeof TV_HID_MOUSE_REPORT_DESC,
         "05 01 09 02 a1 01 09 01 a1 00 05 09 19 01 29 05 15 00 25 01 95 05 75 01 81 02 95 01 "
         "75 03 81 01 05 01 09 30 09 31 09 38 15 81 25 7f 75 08 95 03 81 06 05 0c 0a 38 02 15 "
         "81 25 7f 75 08 95 01 81 06 c0 c0",
         TV_HID_MOUSE_INPUT_SIZE, 0},
        {"gamepad", TV_HID_GAMEPAD_REPORT_DESC, sizeof TV_HID_GAMEPAD_REPORT_DESC,
         "05 01 09 05 a1 01 a1 00 05 01 09 30 09 31 09 33 09 34 15 00 27 ff ff 00 00 75 10 95 "
         "04 81 02 05 01 09 32 09 35 15 00 26 ff 7f 75 10 95 02 81 02 05 09 19 01 29 10 15 00 "
         "25 01 95 10 75 01 81 02 05 01 09 39 15 01 25 08 75 04 95 01 81 42 c0 c0",
         TV_HID_GAMEPAD_INPUT_SIZE, 0},
    };
    for (const Case &c : cases) {
        // The expected text goes through from_hex and to_hex so that both sides have the same
        // letter case and spacing.
        EXPECT_EQ(to_hex(c.desc, c.size), to_hex(from_hex(c.wire))) << c.name;
        HidLayout layout = parse_descriptor(c.desc, c.size);
        EXPECT_TRUE(layout.well_formed) << c.name;
        EXPECT_GE(layout.collections, 1) << c.name;
        // Reports are whole bytes: the gamepad's 116 bits take 15.
        EXPECT_EQ((layout.input_bits + 7) / 8, c.input_bytes) << c.name;
        EXPECT_EQ((layout.output_bits + 7) / 8, c.output_bytes) << c.name;
    }
    EXPECT_EQ(parse_descriptor(TV_HID_KEYBOARD_REPORT_DESC, 63).input_bits, 64u);
    // The gamepad's sum is four 16-bit axes (64), two 16-bit triggers (32), 16 buttons and a 4-bit
    // hat: 116.
    EXPECT_EQ(parse_descriptor(TV_HID_GAMEPAD_REPORT_DESC, 80).input_bits, 116u);
}

// The processors push into a controller that is not started: the test takes the messages out
// of its queue.
class UhidTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(tv_controller_init(&controller, nullptr, &cbs, nullptr));
        // SDL's modifier state is global to the process and the lock tests change it, so each test
        // starts from a known state.
        SDL_SetModState(KMOD_NONE);
    }
    void TearDown() override { tv_controller_destroy(&controller); }

    // Takes until the queue reports that it is empty. Tests also call it just to throw away
    // messages they do not care about.
    std::vector<struct tv_control_msg> take_all() {
        std::vector<struct tv_control_msg> msgs;
        struct tv_control_msg msg;
        while (tv_control_msg_queue_take(&controller.queue, &msg)) {
            msgs.push_back(msg);
        }
        return msgs;
    }
    // The reports of the UHID_INPUT messages queued since the last call, as hex.
    std::vector<std::string> reports(uint16_t id) {
        std::vector<std::string> out;
        for (const struct tv_control_msg &m : take_all()) {
            // Any other message type fails here, so a creation message has to be taken out before
            // reports are read.
            EXPECT_EQ(m.type, TV_CONTROL_MSG_TYPE_UHID_INPUT);
            EXPECT_EQ(m.uhid_input.id, id);
            out.push_back(to_hex(m.uhid_input.data, m.uhid_input.size));
        }
        return out;
    }
    // Pushes until the controller refuses, which avoids depending on the queue's capacity. The
    // loop can end because no running controller drains the queue meanwhile.
    void fill_queue() {
        struct tv_control_msg m = {};
        m.type = TV_CONTROL_MSG_TYPE_RESET_VIDEO;
        while (tv_controller_push_msg(&controller, &m)) {
        }
    }

    static void ignore_end(struct tv_controller *, bool, void *) {}
    // Static storage keeps the address given to tv_controller_init valid for longer than any
    // fixture's controller.
    static constexpr struct tv_controller_callbacks cbs = {ignore_end};
    struct tv_controller controller;
};

using Strings = std::vector<std::string>;

// Initialising the keyboard queues its creation message. SetUp takes it out and keeps it for the
// one test that inspects it, so the other tests see reports alone.
class KeyboardUhidTest : public UhidTest {
protected:
    void SetUp() override {
        UhidTest::SetUp();
        ASSERT_TRUE(tv_keyboard_uhid_init(&kb, &controller));
        std::vector<struct tv_control_msg> created = take_all();
        ASSERT_EQ(created.size(), 1u);
        create = created[0];
    }
    // usage is a HID usage number, such as 4 for a. mods is the modifier state that accompanies
    // the event; it is passed separately, so pressing usage 225 does not set Shift by itself.
    void key(uint32_t usage, bool down, uint16_t mods = 0, bool repeat = false) {
        struct tv_key_event event = {down ? TV_ACTION_DOWN : TV_ACTION_UP, 0, usage, mods,
                                     repeat};
        kb.key_processor.ops->process_key(&kb.key_processor, &event, 0);
    }
    Strings reports() { return UhidTest::reports(TV_UHID_ID_KEYBOARD); }

    struct tv_keyboard_uhid kb;
    struct tv_control_msg create;
};

TEST_F(KeyboardUhidTest, CreatesDeviceOne) {
    EXPECT_EQ(create.type, TV_CONTROL_MSG_TYPE_UHID_CREATE);
    EXPECT_EQ(create.uhid_create.id, 1);
    EXPECT_EQ(create.uhid_create.vendor_id, 0);
    EXPECT_EQ(create.uhid_create.product_id, 0);
    EXPECT_EQ(create.uhid_create.name, nullptr);
    // Compared by address: the message refers to the constant array itself and not to a copy.
    EXPECT_EQ(create.uhid_create.report_desc, TV_HID_KEYBOARD_REPORT_DESC);
    EXPECT_EQ(create.uhid_create.report_desc_size, 63);
    EXPECT_TRUE(kb.key_processor.hid);
    EXPECT_FALSE(kb.key_processor.async_paste);
    EXPECT_EQ(kb.key_processor.ops->process_text, nullptr);
}

// Byte 0 of a report holds the modifiers, byte 1 is zero and bytes 2 to 7 list the held usages in
// ascending order. Eight events give six reports, because the auto-repeat and the out-of-range
// usage send nothing. Left Shift (02) with right Ctrl (10) gives 12, and releasing Shift leaves
// 10.
TEST_F(KeyboardUhidTest, ReportsFollowKeysAndModifiers) {
    key(29, true);                    // z
    key(4, true);                     // a: listed before z
    key(225, true, KMOD_LSHIFT);      // left Shift: the modifier byte only
    key(4, true, KMOD_LSHIFT, true);  // auto-repeat: the device repeats by itself
    key(0x68, true, KMOD_LSHIFT);     // usage 104: beyond the keyboard's keys
    key(228, true, KMOD_LSHIFT | KMOD_RCTRL);
    key(29, false, KMOD_LSHIFT | KMOD_RCTRL);
    key(225, false, KMOD_RCTRL);
    EXPECT_EQ(reports(), (Strings{
                             "00 00 1D 00 00 00 00 00",
                             "00 00 04 1D 00 00 00 00",
                             "02 00 04 1D 00 00 00 00",
                             "12 00 04 1D 00 00 00 00",
                             "12 00 04 00 00 00 00 00",
                             "10 00 04 00 00 00 00 00",
                         }));
}

// A report has room for six keys. With a seventh held, all six slots carry 01, the HID roll-over
// code, while the processor goes on tracking the real keys: releasing usage 4 brings back the full
// list 05 to 0A. Seven presses and one release make eight reports.
TEST_F(KeyboardUhidTest, SevenKeysReportRollOver) {
    for (uint32_t usage = 4; usage <= 10; ++usage) {
        key(usage, true);
    }
    key(4, false);
    Strings r = reports();
    ASSERT_EQ(r.size(), 8u);
    EXPECT_EQ(r[5], "00 00 04 05 06 07 08 09");
    EXPECT_EQ(r[6], "00 00 01 01 01 01 01 01");
    EXPECT_EQ(r[7], "00 00 05 06 07 08 09 0A");
}

// SDL orders its modifier bits differently from HID, so they are mapped one by one and not
// shifted. The lock and mode bits have no place in the modifier byte and must give 0.
TEST_F(KeyboardUhidTest, ModifierBits) {
    struct {
        uint16_t sdl;
        uint8_t hid;
    } cases[] = {
        {KMOD_LCTRL, 0x01}, {KMOD_LSHIFT, 0x02}, {KMOD_LALT, 0x04}, {KMOD_LGUI, 0x08},
        {KMOD_RCTRL, 0x10}, {KMOD_RSHIFT, 0x20}, {KMOD_RALT, 0x40}, {KMOD_RGUI, 0x80},
        {KMOD_NUM | KMOD_CAPS | KMOD_MODE, 0x00},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(tv_hid_keyboard_modifiers(c.sdl), c.hid) << std::hex << c.sdl;
    }
}

TEST_F(KeyboardUhidTest, LockStateIsSynchronisedBeforeTheKey) {
    // Caps Lock on in the computer, off on the device: a Caps Lock press goes first.
    SDL_SetModState(KMOD_CAPS);
    // The synchronising report contains Caps Lock (0x39) alone. The next report leaves it out,
    // which releases it, so no separate release is needed. device_mod changes at once, without
    // waiting for an LED report, and the release of a therefore triggers no second correction.
    key(4, true, KMOD_CAPS);
    EXPECT_EQ(reports(), (Strings{"00 00 39 00 00 00 00 00", "00 00 04 00 00 00 00 00"}));
    EXPECT_EQ(kb.device_mod, TV_MOD_CAPS);
    key(4, false, KMOD_CAPS);
    EXPECT_EQ(reports(), (Strings{"00 00 00 00 00 00 00 00"}));

    // Both differ: Caps Lock, then Num Lock.
    SDL_SetModState(KMOD_NUM);
    // The device has Caps Lock on and Num Lock off, the computer the reverse. Both corrections, 39
    // and 53, share one report.
    key(5, true, KMOD_NUM);
    EXPECT_EQ(reports(), (Strings{"00 00 39 53 00 00 00 00", "00 00 05 00 00 00 00 00"}));
    EXPECT_EQ(kb.device_mod, TV_MOD_NUM);
}

TEST_F(KeyboardUhidTest, LockKeyTogglesTheDeviceStateOnPressOnly) {
    // Caps Lock pressed and released: the device toggles once, and the computer now agrees.
    key(57, true, KMOD_CAPS);
    // Set between press and release, as the computer's own toggle would be. From here both sides
    // agree, so the a below must not be preceded by another 39; an extra one would switch the lock
    // off again.
    SDL_SetModState(KMOD_CAPS);
    key(57, false, KMOD_CAPS);
    EXPECT_EQ(kb.device_mod, TV_MOD_CAPS);
    key(4, true, KMOD_CAPS);
    EXPECT_EQ(reports(), (Strings{"00 00 39 00 00 00 00 00", "00 00 00 00 00 00 00 00",
                                  "00 00 04 00 00 00 00 00"}));
}

// The LED report tells what the device's lock state really is and replaces the tracked one. Bit 0
// is Num Lock and bit 1 Caps Lock, so 0x03 turns on both.
TEST_F(KeyboardUhidTest, LedOutputSetsTheDeviceLockState) {
    tvtest::LogCapture log;
    struct tv_uhid_devices devices;
    tv_uhid_devices_init(&devices, &kb);
    const uint8_t num_and_caps[] = {0x03};
    tv_uhid_devices_process_hid_output(&devices, TV_UHID_ID_KEYBOARD, num_and_caps, 1);
    EXPECT_EQ(kb.device_mod, TV_MOD_NUM | TV_MOD_CAPS);
    // The computer agrees: no synchronisation.
    SDL_SetModState((SDL_Keymod) (KMOD_NUM | KMOD_CAPS));
    key(4, true, KMOD_NUM | KMOD_CAPS);
    EXPECT_EQ(reports(), (Strings{"00 00 04 00 00 00 00 00"}));

    // The buffer is valid but its stated size is 0, so the handler has to go by the size before
    // reading the LED byte.
    tv_uhid_devices_process_hid_output(&devices, TV_UHID_ID_KEYBOARD, num_and_caps, 0);
    EXPECT_TRUE(log.contains("ERROR: Unexpected empty HID output message"));
    struct tv_uhid_devices none;
    tv_uhid_devices_init(&none, nullptr);
    tv_uhid_devices_process_hid_output(&none, TV_UHID_ID_KEYBOARD, num_and_caps, 1);
    EXPECT_TRUE(log.contains("WARN: Unexpected keyboard HID output without UHID keyboard"));
}

TEST_F(KeyboardUhidTest, RefusedReportIsLogged) {
    tvtest::LogCapture log;
    // The full queue makes the report get lost, but not the key state: usage 4 still counts as
    // held, which is why the later report lists 04 before 05.
    fill_queue();
    key(4, true);
    EXPECT_TRUE(log.contains("WARN: Could not push UHID_INPUT message (key)"));
    // The next accepted report carries the whole state.
    take_all();
    key(5, true);
    EXPECT_EQ(reports(), (Strings{"00 00 04 05 00 00 00 00"}));
}

TEST_F(KeyboardUhidTest, VerboseLinesDoNotNameTheKeys) {
    // SDL filters out verbose application messages by default, and the expected line would not
    // appear without this.
    SDL_LogSetPriority(SDL_LOG_CATEGORY_APPLICATION, SDL_LOG_PRIORITY_VERBOSE);
    tvtest::LogCapture log;
    key(0x17, true);  // t
    // The whole log is compared, so an additional line giving the usage 17 would fail the test.
    // What someone types must not be readable from a log.
    EXPECT_EQ(log.lines(), Strings{"VERBOSE: hid keyboard: key down mod=00"});
}

// Follows the keyboard fixture: the creation message is set aside in SetUp, leaving the tests with
// reports only.
class MouseUhidTest : public UhidTest {
protected:
    void SetUp() override {
        UhidTest::SetUp();
        ASSERT_TRUE(tv_mouse_uhid_init(&mouse, &controller));
        std::vector<struct tv_control_msg> created = take_all();
        ASSERT_EQ(created.size(), 1u);
        create = created[0];
    }
    void scroll(float h, float v) {
        struct tv_mouse_scroll_event event = {{}, h, v, 0};
        mouse.mouse_processor.ops->process_mouse_scroll(&mouse.mouse_processor, &event);
    }
    Strings reports() { return UhidTest::reports(TV_UHID_ID_MOUSE); }

    struct tv_mouse_uhid mouse;
    struct tv_control_msg create;
};

TEST_F(MouseUhidTest, CreatesDeviceTwoInRelativeMode) {
    EXPECT_EQ(create.type, TV_CONTROL_MSG_TYPE_UHID_CREATE);
    EXPECT_EQ(create.uhid_create.id, 2);
    EXPECT_EQ(create.uhid_create.name, nullptr);
    EXPECT_EQ(create.uhid_create.report_desc, TV_HID_MOUSE_REPORT_DESC);
    EXPECT_EQ(create.uhid_create.report_desc_size, 67);
    EXPECT_TRUE(mouse.mouse_processor.relative_mode);
    // Touch events have no handler here; the device reports relative movement and has no positions
    // to send.
    EXPECT_EQ(mouse.mouse_processor.ops->process_touch, nullptr);
}

// HID numbers the buttons left, right, middle, so right takes bit 1 and middle bit 2. The 0x1F
// case has all five set and shows that the remapping loses none.
TEST_F(MouseUhidTest, ButtonsInHidOrder) {
    struct {
        uint8_t sdl;
        uint8_t hid;
    } cases[] = {
        {TV_MOUSE_BUTTON_LEFT, 0x01},   {TV_MOUSE_BUTTON_MIDDLE, 0x04},
        {TV_MOUSE_BUTTON_RIGHT, 0x02},  {TV_MOUSE_BUTTON_X1, 0x08},
        {TV_MOUSE_BUTTON_X2, 0x10},     {TV_MOUSE_BUTTON_LEFT | TV_MOUSE_BUTTON_RIGHT, 0x03},
        {0x1F, 0x1F},                   {0, 0},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(tv_hid_mouse_buttons(c.sdl), c.hid) << (int) c.sdl;
    }
}

// The bytes are buttons, x, y, vertical wheel and horizontal wheel. Movement is limited to the
// descriptor's range of -127 to 127, so 300 becomes 7F and -300 becomes 81. The excess is dropped,
// not carried over: the next report is plain -5 (FB) and 6. A click sends the full button state
// with zero movement, here left and middle as 05.
TEST_F(MouseUhidTest, MotionAndClicks) {
    const struct tv_mouse_processor_ops *ops = mouse.mouse_processor.ops;
    struct tv_mouse_motion_event far = {{}, TV_POINTER_ID_MOUSE, 300, -300, TV_MOUSE_BUTTON_RIGHT};
    ops->process_mouse_motion(&mouse.mouse_processor, &far);
    struct tv_mouse_motion_event near = {{}, TV_POINTER_ID_MOUSE, -5, 6, 0};
    ops->process_mouse_motion(&mouse.mouse_processor, &near);
    struct tv_mouse_click_event click = {{}, TV_ACTION_DOWN, TV_MOUSE_BUTTON_MIDDLE,
                                         TV_POINTER_ID_MOUSE,
                                         TV_MOUSE_BUTTON_LEFT | TV_MOUSE_BUTTON_MIDDLE};
    ops->process_mouse_click(&mouse.mouse_processor, &click);
    EXPECT_EQ(reports(), (Strings{"02 7F 81 00 00", "00 FB 06 00 00", "05 00 00 00 00"}));
}

TEST_F(MouseUhidTest, WheelFractionsAccumulate) {
    scroll(0, 0.4f);
    scroll(0, 0.4f);
    // While neither axis has gathered a whole step, no report is sent at all.
    EXPECT_TRUE(reports().empty());
    scroll(0, 0.4f);  // 1.2: one step, 0.2 kept
    EXPECT_EQ(reports(), (Strings{"00 00 00 01 00"}));
    // The whole part is cut toward zero, which keeps the remainder on the same side: -1.5 sends -1
    // (FF) and leaves -0.5.
    scroll(-1.5f, 0.7f);  // h -1 (-0.5 kept), v 0.9: nothing vertical yet
    EXPECT_EQ(reports(), (Strings{"00 00 00 00 FF"}));
    scroll(-0.5f, 0.1f);  // h -1, v 1.0
    EXPECT_EQ(reports(), (Strings{"00 00 00 01 FF"}));
    // The report places the vertical wheel before the horizontal one, so -300 appears first as 81
    // and 300 second as 7F.
    scroll(300, -300);  // clamped to the report's range
    EXPECT_EQ(reports(), (Strings{"00 00 00 81 7F"}));
}

TEST_F(MouseUhidTest, RefusedReportIsLogged) {
    tvtest::LogCapture log;
    fill_queue();
    struct tv_mouse_motion_event motion = {{}, TV_POINTER_ID_MOUSE, 1, 1, 0};
    mouse.mouse_processor.ops->process_mouse_motion(&mouse.mouse_processor, &motion);
    // Two whole steps, because a fraction would send nothing and so log nothing.
    scroll(0, 2);
    EXPECT_TRUE(log.contains("WARN: Could not push UHID_INPUT message (mouse motion)"));
    EXPECT_TRUE(log.contains("WARN: Could not push UHID_INPUT message (mouse scroll)"));
}

// Unlike the keyboard and mouse, nothing is created at initialisation. A device appears when a
// gamepad is added, so SetUp has no message to discard.
class GamepadUhidTest : public UhidTest {
protected:
    void SetUp() override {
        UhidTest::SetUp();
        tv_gamepad_uhid_init(&gamepad, &controller);
        ops = gamepad.gamepad_processor.ops;
    }
    void add(uint32_t id) {
        struct tv_gamepad_device_event event = {id};
        ops->process_gamepad_added(&gamepad.gamepad_processor, &event);
    }
    void remove(uint32_t id) {
        struct tv_gamepad_device_event event = {id};
        ops->process_gamepad_removed(&gamepad.gamepad_processor, &event);
    }
    void axis(uint32_t id, enum tv_gamepad_axis a, int16_t value) {
        struct tv_gamepad_axis_event event = {id, a, value};
        ops->process_gamepad_axis(&gamepad.gamepad_processor, &event);
    }
    void button(uint32_t id, int b, bool down) {
        struct tv_gamepad_button_event event = {id, down ? TV_ACTION_DOWN : TV_ACTION_UP,
                                                (enum tv_gamepad_button) b};
        ops->process_gamepad_button(&gamepad.gamepad_processor, &event);
    }
    // The messages since the last call, one line each.
    Strings messages() {
        Strings out;
        for (const struct tv_control_msg &m : take_all()) {
            char line[160];
            if (m.type == TV_CONTROL_MSG_TYPE_UHID_CREATE) {
                snprintf(line, sizeof line, "create %u %04X:%04X %s %u", m.uhid_create.id,
                         m.uhid_create.vendor_id, m.uhid_create.product_id,
                         m.uhid_create.name ? m.uhid_create.name : "-",
                         m.uhid_create.report_desc_size);
            } else if (m.type == TV_CONTROL_MSG_TYPE_UHID_DESTROY) {
                snprintf(line, sizeof line, "destroy %u", m.uhid_destroy.id);
            } else {
                // Other message types end up here too, such as the filler from fill_queue(); the
                // test with a full queue therefore looks at just the last two lines.
                snprintf(line, sizeof line, "input %u %s", m.uhid_input.id,
                         to_hex(m.uhid_input.data, m.uhid_input.size).c_str());
            }
            out.push_back(line);
        }
        return out;
    }

    struct tv_gamepad_uhid gamepad;
    const struct tv_gamepad_processor_ops *ops;
};

TEST_F(GamepadUhidTest, AxesAndButtonsOfTheFirstGamepad) {
    add(0);  // SDL2 gives the first joystick the id 0
    // Stick values are shifted by 32768 to become unsigned and are stored low byte first: -32768
    // becomes 0000, -1 becomes 7FFF (FF 7F) and 32767 becomes FFFF. A centred stick is thus 00 80.
    // The order is left x, left y, right x, right y, then both triggers, two button bytes and the
    // hat.
    axis(0, TV_GAMEPAD_AXIS_LEFTX, -32768);
    axis(0, TV_GAMEPAD_AXIS_LEFTY, -1);
    axis(0, TV_GAMEPAD_AXIS_RIGHTY, 32767);
    // Triggers range from 0 to 7FFF, and a negative value is raised to 0. The state does not
    // change, yet a report is still sent, which is why two identical lines follow each other in
    // the expected list.
    axis(0, TV_GAMEPAD_AXIS_LEFT_TRIGGER, -100);
    axis(0, TV_GAMEPAD_AXIS_RIGHT_TRIGGER, 32767);
    button(0, TV_GAMEPAD_BUTTON_SOUTH, true);
    // The D-pad shows up in the last byte as a hat direction and not among the button bits: up
    // gives 01, and up with left 08. Releasing the south button later leaves that direction in
    // place.
    button(0, TV_GAMEPAD_BUTTON_DPAD_UP, true);
    button(0, TV_GAMEPAD_BUTTON_DPAD_LEFT, true);
    button(0, TV_GAMEPAD_BUTTON_SOUTH, false);
    button(0, 15, true);  // beyond SDL's 15 buttons: ignored
    EXPECT_EQ(messages(), (Strings{
                              "create 3 045E:028E Microsoft X-Box 360 Pad 80",
                              "input 3 00 00 00 80 00 80 00 80 00 00 00 00 00 00 00",
                              "input 3 00 00 FF 7F 00 80 00 80 00 00 00 00 00 00 00",
                              "input 3 00 00 FF 7F 00 80 FF FF 00 00 00 00 00 00 00",
                              "input 3 00 00 FF 7F 00 80 FF FF 00 00 00 00 00 00 00",
                              "input 3 00 00 FF 7F 00 80 FF FF 00 00 FF 7F 00 00 00",
                              "input 3 00 00 FF 7F 00 80 FF FF 00 00 FF 7F 01 00 00",
                              "input 3 00 00 FF 7F 00 80 FF FF 00 00 FF 7F 01 00 01",
                              "input 3 00 00 FF 7F 00 80 FF FF 00 00 FF 7F 01 00 08",
                              "input 3 00 00 FF 7F 00 80 FF FF 00 00 FF 7F 00 00 08",
                          }));
}

// The bit numbers have gaps, so a button's place cannot be derived from its index; this table
// fixes each one.
TEST_F(GamepadUhidTest, ButtonBits) {
    struct {
        int button;
        uint32_t bit;
    } cases[] = {
        {TV_GAMEPAD_BUTTON_SOUTH, 0x1},          {TV_GAMEPAD_BUTTON_EAST, 0x2},
        {TV_GAMEPAD_BUTTON_WEST, 0x8},           {TV_GAMEPAD_BUTTON_NORTH, 0x10},
        {TV_GAMEPAD_BUTTON_BACK, 0x400},         {TV_GAMEPAD_BUTTON_GUIDE, 0x1000},
        {TV_GAMEPAD_BUTTON_START, 0x800},        {TV_GAMEPAD_BUTTON_LEFT_STICK, 0x2000},
        {TV_GAMEPAD_BUTTON_RIGHT_STICK, 0x4000}, {TV_GAMEPAD_BUTTON_LEFT_SHOULDER, 0x40},
        {TV_GAMEPAD_BUTTON_RIGHT_SHOULDER, 0x80},
    };
    add(7);
    // Drops the creation message, so each pass below finds exactly one press and one release.
    take_all();
    for (const auto &c : cases) {
        button(7, c.button, true);
        button(7, c.button, false);
        Strings m = messages();
        ASSERT_EQ(m.size(), 2u);
        char pressed[16];
        snprintf(pressed, sizeof pressed, "%02X %02X", (unsigned) (c.bit & 0xFF),
                 (unsigned) ((c.bit >> 8) & 0xFF));
        // A line ends in two button bytes and the hat, eight characters with spaces. The low
        // button byte comes first, so START, 0x800, reads 00 08.
        EXPECT_EQ(m[0].substr(m[0].size() - 8, 5), pressed) << c.button;
        EXPECT_EQ(m[1].substr(m[1].size() - 8), "00 00 00") << c.button;
    }
}

// The hat counts clockwise from 1 for up to 8 for up-left, with 0 for no direction. Opposite
// directions held together are resolved and not cancelled: up wins over down and left over right,
// so all four give 8.
TEST_F(GamepadUhidTest, HatFromTheDpad) {
    const uint32_t U = TV_HID_GAMEPAD_DPAD_UP, D = TV_HID_GAMEPAD_DPAD_DOWN,
                   L = TV_HID_GAMEPAD_DPAD_LEFT, R = TV_HID_GAMEPAD_DPAD_RIGHT;
    struct {
        uint32_t buttons;
        uint8_t hat;
    } cases[] = {
        {0, 0},         {U, 1},         {U | R, 2},         {R, 3},     {D | R, 4},
        {D, 5},         {D | L, 6},     {L, 7},             {U | L, 8}, {L | R, 7},
        {U | L | R, 8}, {D | L | R, 6}, {U | D, 1},         {U | D | R, 2},
        {U | D | L | R, 8}, {0x1FFFF & ~U, 0},
    };
    // The last case sets the low 17 bits without up and expects 0: ordinary buttons must not be
    // taken for a direction.
    for (const auto &c : cases) {
        EXPECT_EQ(tv_hid_gamepad_hat(c.buttons), c.hat) << std::hex << c.buttons;
    }
}

// Device ids are the slot number plus 3, since 1 and 2 belong to the keyboard and mouse. Gamepads
// 10 to 17 fill slots 0 to 7 and become devices 3 to 10, whatever their SDL ids are.
TEST_F(GamepadUhidTest, EightSlotsThenNone) {
    tvtest::LogCapture log;
    for (uint32_t id = 10; id < 18; ++id) {
        add(id);
    }
    Strings created = messages();
    ASSERT_EQ(created.size(), 8u);
    EXPECT_EQ(created[0], "create 3 045E:028E Microsoft X-Box 360 Pad 80");
    EXPECT_EQ(created[7], "create 10 045E:028E Microsoft X-Box 360 Pad 80");

    add(18);  // a ninth gamepad gets no device
    EXPECT_TRUE(messages().empty());
    EXPECT_TRUE(log.contains("WARN: No gamepad slot available for new gamepad 18"));

    remove(13);  // frees slot 3, device 6, for the next one
    add(18);
    // The first report from the reused slot shows sticks centred and everything else at rest, so
    // the new gamepad starts from a neutral state.
    axis(18, TV_GAMEPAD_AXIS_RIGHTX, 0);
    EXPECT_EQ(messages(), (Strings{"destroy 6", "create 6 045E:028E Microsoft X-Box 360 Pad 80",
                                   "input 6 00 80 00 80 00 80 00 80 00 00 00 00 00 00 00"}));
    EXPECT_TRUE(log.contains("INFO: Gamepad removed: [13]"));

    // Events of gamepads without a slot.
    remove(13);
    axis(13, TV_GAMEPAD_AXIS_LEFTX, 5);
    button(13, TV_GAMEPAD_BUTTON_SOUTH, true);
    // Such events leave the queue untouched; a warning in the log is their whole effect.
    EXPECT_TRUE(messages().empty());
    EXPECT_TRUE(log.contains("WARN: Unknown gamepad removed 13"));
    EXPECT_TRUE(log.contains("WARN: Axis event for unknown gamepad 13"));
    EXPECT_TRUE(log.contains("WARN: Button event for unknown gamepad 13"));
}

// The queue refuses ordinary messages by now, but these two must still get in. Without the
// creation, later reports would have no device to go to, and without the destruction the device
// would keep a gamepad that is gone.
TEST_F(GamepadUhidTest, CreateAndDestroyGoThroughAFullQueue) {
    fill_queue();
    add(1);
    remove(1);
    Strings m = messages();
    // The number of filler messages is left open, so the two lines are found by counting from the
    // end, where they must also be in order.
    ASSERT_GE(m.size(), 2u);
    EXPECT_EQ(m[m.size() - 2], "create 3 045E:028E Microsoft X-Box 360 Pad 80");
    EXPECT_EQ(m[m.size() - 1], "destroy 3");
}

}  // namespace

/*
 * Checks how control messages are turned into wire bytes, logged and destroyed, by comparing the
 * results with literal bytes and log lines. A test starts from a zeroed message, sets the fields
 * it cares about and passes it to the function under test. For the wire tests a local wrapper
 * returns exactly the bytes written, and both sides go through the same hex formatter, so blanks
 * in the expected strings only group fields for the reader. Nearly all messages borrow their texts
 * from literals or local strings; only the destroy test hands over heap copies, since destruction
 * frees them.
 */
#include <cstdlib>
#include <cstring>
#include <gtest/gtest.h>
#include <string>
#include <vector>

#include "control_fixtures.h"
#include "control_msg.h"
#include "test_support.h"

namespace {

using tvtest::from_hex;
using tvtest::to_hex;

// Zeroing comes first because tests rely on the fields they leave alone: text pointers are null,
// numbers are 0 and flags are false.
struct tv_control_msg make(enum tv_control_msg_type type) {
    struct tv_control_msg msg;
    memset(&msg, 0, sizeof msg);
    msg.type = type;
    return msg;
}

// The serializer is given no capacity, so the buffer must have the maximum size before the call.
// It is then cut to the returned size; a return of 0, as for an unknown type, gives an empty
// vector.
std::vector<uint8_t> serialize(const struct tv_control_msg &msg) {
    std::vector<uint8_t> buf(TV_CONTROL_MSG_MAX_SIZE);
    size_t size = tv_control_msg_serialize(&msg, buf.data());
    buf.resize(size);
    return buf;
}

struct tv_position pos(int32_t x, int32_t y, uint16_t w, uint16_t h) {
    struct tv_position p;
    p.point = {x, y};
    p.screen_size = {w, h};
    return p;
}

// Messages keep only a pointer to these bytes, so they live at namespace scope and outlast the
// function that builds the cases.
const uint8_t desc4[] = {0x01, 0x02, 0x03, 0x04};

// One message of every type with its bytes on the wire.
std::vector<std::pair<struct tv_control_msg, std::string>> golden_cases() {
    std::vector<std::pair<struct tv_control_msg, std::string>> cases;
    // Copies the message, so m can be changed and added again. The copy is shallow: texts stay
    // valid after the return because they are string literals.
    auto add = [&](const struct tv_control_msg &m, const char *hex) { cases.push_back({m, hex}); };
    struct tv_control_msg m;

    m = make(TV_CONTROL_MSG_TYPE_INJECT_KEYCODE);
    // The action takes one byte and the other three fields four bytes each, most significant
    // first: 66 becomes 00000042.
    m.inject_keycode = {AKEY_EVENT_ACTION_UP, 66, 5, 0x41};
    add(m, "00 01 00000042 00000005 00000041");

    m = make(TV_CONTROL_MSG_TYPE_INJECT_TEXT);
    m.inject_text.text = (char *) "hello";
    add(m, "01 00000005 68656C6C6F");

    m = make(TV_CONTROL_MSG_TYPE_INJECT_TOUCH_EVENT);
    m.inject_touch_event.action = AMOTION_EVENT_ACTION_DOWN;
    m.inject_touch_event.pointer_id = UINT64_C(0x1234567887654321);
    // Coordinates take four bytes and the screen size two bytes per side: 100, 200 in 1080x1920
    // gives 00000064 000000C8 0438 0780.
    m.inject_touch_event.position = pos(100, 200, 1080, 1920);
    m.inject_touch_event.pressure = 1.0f;
    m.inject_touch_event.action_button = 1;
    m.inject_touch_event.buttons = 1;
    add(m, "02 00 1234567887654321 00000064 000000C8 0438 0780 FFFF 00000001 00000001");

    // The mouse's id, a point left of the frame, half pressure.
    m = make(TV_CONTROL_MSG_TYPE_INJECT_TOUCH_EVENT);
    m.inject_touch_event.action = AMOTION_EVENT_ACTION_HOVER_MOVE;
    m.inject_touch_event.pointer_id = TV_POINTER_ID_MOUSE;
    // Coordinates are signed, so -5 goes out in two's complement as FFFFFFFB. Half pressure is 0.5
    // x 65536 = 32768, or 8000.
    m.inject_touch_event.position = pos(-5, 7, 640, 480);
    m.inject_touch_event.pressure = 0.5f;
    add(m, "02 07 FFFFFFFFFFFFFFFF FFFFFFFB 00000007 0280 01E0 8000 00000000 00000000");

    m = make(TV_CONTROL_MSG_TYPE_INJECT_SCROLL_EVENT);
    m.inject_scroll_event.position = pos(260, 1026, 1080, 1920);
    m.inject_scroll_event.hscroll = 0.0f;
    // One step is 1 / 16 x 32768 = 2048, or 0800. The horizontal value precedes the vertical one
    // on the wire.
    m.inject_scroll_event.vscroll = 1.0f;
    m.inject_scroll_event.buttons = 1;
    add(m, "03 00000104 00000402 0438 0780 0000 0800 00000001");

    m = make(TV_CONTROL_MSG_TYPE_BACK_OR_SCREEN_ON);
    m.back_or_screen_on.action = AKEY_EVENT_ACTION_UP;
    add(m, "04 01");
    add(make(TV_CONTROL_MSG_TYPE_EXPAND_NOTIFICATION_PANEL), "05");
    add(make(TV_CONTROL_MSG_TYPE_EXPAND_SETTINGS_PANEL), "06");
    add(make(TV_CONTROL_MSG_TYPE_COLLAPSE_PANELS), "07");

    m = make(TV_CONTROL_MSG_TYPE_GET_CLIPBOARD);
    m.get_clipboard.copy_key = TV_COPY_KEY_CUT;
    add(m, "08 02");

    m = make(TV_CONTROL_MSG_TYPE_SET_CLIPBOARD);
    m.set_clipboard.sequence = UINT64_C(0x0102030405060708);
    m.set_clipboard.text = (char *) "hello, world!";
    // The paste flag is the last field set here but sits between the sequence and the text length
    // on the wire.
    m.set_clipboard.paste = true;
    add(m, "09 0102030405060708 01 0000000D 68656C6C6F2C20776F726C6421");

    m = make(TV_CONTROL_MSG_TYPE_SET_DISPLAY_POWER);
    m.set_display_power.on = true;
    add(m, "0A 01");
    add(make(TV_CONTROL_MSG_TYPE_ROTATE_DEVICE), "0B");

    m = make(TV_CONTROL_MSG_TYPE_UHID_CREATE);
    // The name has a one-byte length and the descriptor a two-byte one, so "ABC" is 03 414243 and
    // the four descriptor bytes follow 0004.
    m.uhid_create = {42, 0x1234, 0x5678, "ABC", sizeof desc4, desc4};
    add(m, "0C 002A 1234 5678 03 414243 0004 01020304");
    // A null name is sent as length 00 with no bytes after it; the descriptor still follows.
    m.uhid_create.name = nullptr;
    add(m, "0C 002A 1234 5678 00 0004 01020304");

    m = make(TV_CONTROL_MSG_TYPE_UHID_INPUT);
    m.uhid_input.id = 42;
    m.uhid_input.size = 5;
    // The report bytes are stored inside the message, unlike texts and descriptors, so they are
    // copied in and size tells how many count.
    memcpy(m.uhid_input.data, "\x01\x02\x03\x04\x05", 5);
    add(m, "0D 002A 0005 0102030405");

    m = make(TV_CONTROL_MSG_TYPE_UHID_DESTROY);
    m.uhid_destroy.id = 42;
    add(m, "0E 002A");
    add(make(TV_CONTROL_MSG_TYPE_OPEN_HARD_KEYBOARD_SETTINGS), "0F");

    m = make(TV_CONTROL_MSG_TYPE_START_APP);
    m.start_app.name = (char *) "firefox";
    add(m, "10 07 66697265666F78");
    add(make(TV_CONTROL_MSG_TYPE_RESET_VIDEO), "11");

    m = make(TV_CONTROL_MSG_TYPE_CAMERA_SET_TORCH);
    m.camera_set_torch.on = true;
    add(m, "12 01");
    add(make(TV_CONTROL_MSG_TYPE_CAMERA_ZOOM_IN), "13");
    add(make(TV_CONTROL_MSG_TYPE_CAMERA_ZOOM_OUT), "14");

    m = make(TV_CONTROL_MSG_TYPE_RESIZE_DISPLAY);
    m.resize_display = {1920, 1080};
    add(m, "15 0780 0438");

    m = make(TV_CONTROL_MSG_TYPE_SCAN_FILE);
    m.scan_file.path = (char *) "/sdcard/a.mp4";
    add(m, "16 0000000D 2F7364636172642F612E6D7034");
    return cases;
}

TEST(ControlMsg, GoldenBytesOfEveryType) {
    // Indexed by type value, so a type added up to TV_CONTROL_MSG_TYPE_LAST without a golden case
    // fails the second loop.
    bool seen[TV_CONTROL_MSG_TYPE_LAST + 1] = {};
    for (const auto &[msg, hex] : golden_cases()) {
        EXPECT_EQ(to_hex(serialize(msg)), to_hex(from_hex(hex))) << "type " << (int) msg.type;
        seen[msg.type] = true;
    }
    for (int t = 0; t <= TV_CONTROL_MSG_TYPE_LAST; ++t) {
        EXPECT_TRUE(seen[t]) << "no golden vector for type " << t;
    }
}

TEST(ControlMsg, UnknownTypeIsNotSerialized) {
    tvtest::LogCapture log;
    // 23 is one above the highest type byte in the golden cases, 16 in hexadecimal.
    struct tv_control_msg msg = make((enum tv_control_msg_type) 23);
    EXPECT_TRUE(serialize(msg).empty());
    EXPECT_TRUE(log.contains("WARN: Unknown message type: 23"));
}

TEST(ControlMsg, PressureAndScrollEncodings) {
    struct Case {
        float value;
        const char *wire;
    };
    // Pressure: p x 65536 saturated to 0..0xFFFF.
    for (const Case &c : {Case{0.0f, "0000"}, Case{1.0f, "FFFF"}, Case{0.25f, "4000"},
                          Case{-0.5f, "0000"}, Case{2.0f, "FFFF"}}) {
        struct tv_control_msg m = make(TV_CONTROL_MSG_TYPE_INJECT_TOUCH_EVENT);
        m.inject_touch_event.pressure = c.value;
        std::vector<uint8_t> b = serialize(m);
        // Stops before the indexing below if the message is short. Pressure starts at 22: type 1,
        // action 1, pointer id 8, coordinates 8 and screen size 4.
        ASSERT_EQ(b.size(), 32u);
        EXPECT_EQ(to_hex(&b[22], 2), to_hex(from_hex(c.wire))) << "pressure " << c.value;
    }
    // Wheel steps: clamp(v / 16, -1, 1) x 32768, at most 32767.
    for (const Case &c : {Case{1.0f, "0800"}, Case{-1.0f, "F800"}, Case{16.0f, "7FFF"},
                          Case{40.0f, "7FFF"}, Case{-16.0f, "8000"}, Case{-40.0f, "8000"},
                          Case{-0.5f, "FC00"}, Case{0.0f, "0000"}}) {
        struct tv_control_msg m = make(TV_CONTROL_MSG_TYPE_INJECT_SCROLL_EVENT);
        m.inject_scroll_event.hscroll = c.value;
        m.inject_scroll_event.vscroll = -c.value;
        std::vector<uint8_t> b = serialize(m);
        // The scroll values start at 13, after type 1, coordinates 8 and screen size 4; two values
        // of two bytes and four bytes of buttons make 21.
        ASSERT_EQ(b.size(), 21u);
        EXPECT_EQ(to_hex(&b[13], 2), to_hex(from_hex(c.wire))) << "hscroll " << c.value;
        // The negated value: only -16 steps and beyond reach -32768.
        int16_t v = (int16_t) (b[15] << 8 | b[16]);
        // The cast restores the sign: FC00 reads as -1024, which is -0.5 / 16 x 32768.
        int16_t h = (int16_t) (b[13] << 8 | b[14]);
        // The range is uneven, so full deflection is no exact mirror: 16 gives 32767 and -32768,
        // and -16 the reverse. The negation is done in int, so -(-32768) does not overflow.
        EXPECT_TRUE(v == -h || (h == -32768 && v == 32767) || (h == 32767 && v == -32768))
            << c.value;
    }
}

// Texts beyond their limit are cut there, and further back to a character boundary.
TEST(ControlMsg, TextsAreCutAtTheirLimitWithoutSplittingCharacters) {
    // Each header is the sum of the fields before the text: for the clipboard type 1, sequence 8,
    // paste 1 and length 4 make 14, and with 262130 bytes of text the message reaches 262144.
    struct Case {
        enum tv_control_msg_type type;
        size_t limit;
        size_t header;     // bytes before the text
        size_t len_bytes;  // size of the length field
    } cases[] = {
        {TV_CONTROL_MSG_TYPE_INJECT_TEXT, 300, 5, 4},
        {TV_CONTROL_MSG_TYPE_SET_CLIPBOARD, 262130, 14, 4},
        {TV_CONTROL_MSG_TYPE_UHID_CREATE, 127, 8, 1},
        {TV_CONTROL_MSG_TYPE_START_APP, 255, 2, 1},
        {TV_CONTROL_MSG_TYPE_SCAN_FILE, 256, 5, 4},
    };
    for (const Case &c : cases) {
        for (bool split_char : {false, true}) {
            // limit + 1 bytes; with split_char the bytes at limit - 1 and limit are "é".
            std::string text(c.limit + 1, 'a');
            if (split_char) {
                text[c.limit - 1] = '\xC3';
                text[c.limit] = '\xA9';
            }
            struct tv_control_msg m = make(c.type);
            char *p = text.data();
            switch (c.type) {
                case TV_CONTROL_MSG_TYPE_INJECT_TEXT: m.inject_text.text = p; break;
                case TV_CONTROL_MSG_TYPE_SET_CLIPBOARD: m.set_clipboard.text = p; break;
                case TV_CONTROL_MSG_TYPE_UHID_CREATE: m.uhid_create.name = p; break;
                case TV_CONTROL_MSG_TYPE_START_APP: m.start_app.name = p; break;
                default: m.scan_file.path = p; break;
            }
            // The two-byte character straddles the limit. With a limit of 300 its bytes are at 299
            // and 300; a plain cut would keep the first alone, so the text must end after 299
            // bytes.
            size_t expected = split_char ? c.limit - 1 : c.limit;
            std::vector<uint8_t> b = serialize(m);
            // A device creation message still has its two-byte descriptor size after the name,
            // zero here because no descriptor is set.
            size_t trailer = c.type == TV_CONTROL_MSG_TYPE_UHID_CREATE ? 2 : 0;
            ASSERT_EQ(b.size(), c.header + expected + trailer) << (int) c.type << split_char;
            uint32_t len = 0;
            // The length field ends right where the text begins, so for the clipboard it starts at
            // 14 - 4 = 10. The loop rebuilds it from the most significant byte.
            size_t at = c.header - c.len_bytes;
            for (size_t i = 0; i < c.len_bytes; ++i) {
                len = len << 8 | b[at + i];
            }
            EXPECT_EQ(len, expected) << (int) c.type;
            EXPECT_EQ(memcmp(&b[c.header], text.data(), expected), 0);
            ASSERT_LE(b.size(), (size_t) TV_CONTROL_MSG_MAX_SIZE);
        }
    }
}

// The text pointers are null from make(). The length field must still be present as zero, giving 5
// and 14 bytes, so the receiver can find the end of the message.
TEST(ControlMsg, MissingTextsAreSentEmpty) {
    struct tv_control_msg text = make(TV_CONTROL_MSG_TYPE_INJECT_TEXT);
    EXPECT_EQ(to_hex(serialize(text)), "01 00 00 00 00");
    struct tv_control_msg clip = make(TV_CONTROL_MSG_TYPE_SET_CLIPBOARD);
    EXPECT_EQ(to_hex(serialize(clip)), "09 00 00 00 00 00 00 00 00 00 00 00 00 00");
}

TEST(ControlMsg, VerboseLinesShowSizesNotTypedText) {
    // The expected lines are logged at verbose priority, which SDL filters out for this category
    // by default.
    SDL_LogSetPriority(SDL_LOG_CATEGORY_APPLICATION, SDL_LOG_PRIORITY_VERBOSE);
    std::vector<std::pair<struct tv_control_msg, std::string>> cases;
    struct tv_control_msg m;

    m = make(TV_CONTROL_MSG_TYPE_INJECT_KEYCODE);
    m.inject_keycode = {AKEY_EVENT_ACTION_DOWN, 29, 2, 0x1001};
    cases.push_back({m, "input: key down code=29 repeat=2 meta=001001"});
    m.inject_keycode.action = (enum android_keyevent_action) 7;
    cases.push_back({m, "input: key ???  code=29 repeat=2 meta=001001"});

    m = make(TV_CONTROL_MSG_TYPE_INJECT_TEXT);
    m.inject_text.text = (char *) "secret";
    cases.push_back({m, "input: text size=6"});

    m = make(TV_CONTROL_MSG_TYPE_INJECT_TOUCH_EVENT);
    // The values follow the declaration order of the struct: 1 is the action button and 0 the
    // buttons, as the expected line shows.
    m.inject_touch_event = {AMOTION_EVENT_ACTION_UP, 1, 0, TV_POINTER_ID_MOUSE,
                            pos(10, 20, 100, 200), 0.0f};
    cases.push_back({m, "input: touch [id=mouse] up   position=10,20 pressure=0.000000 "
                        "action_button=000001 buttons=000000"});
    m.inject_touch_event.pointer_id = TV_POINTER_ID_VIRTUAL_FINGER;
    m.inject_touch_event.action = AMOTION_EVENT_ACTION_POINTER_DOWN;
    cases.push_back({m, "input: touch [id=vfinger] pointer-down position=10,20 "
                        "pressure=0.000000 action_button=000001 buttons=000000"});
    // The mouse and virtual finger ids are logged by name; another id, such as 12, is printed as a
    // number.
    m.inject_touch_event.pointer_id = 12;
    m.inject_touch_event.action = AMOTION_EVENT_ACTION_MOVE;
    m.inject_touch_event.pressure = 1.0f;
    cases.push_back({m, "input: touch [id=12] move position=10,20 pressure=1.000000 "
                        "action_button=000001 buttons=000000"});

    m = make(TV_CONTROL_MSG_TYPE_SET_CLIPBOARD);
    m.set_clipboard = {5, (char *) "password", false};
    cases.push_back({m, "input: clipboard 5 nopaste size=8"});

    m = make(TV_CONTROL_MSG_TYPE_GET_CLIPBOARD);
    m.get_clipboard.copy_key = TV_COPY_KEY_COPY;
    cases.push_back({m, "input: get clipboard copy_key=copy"});

    m = make(TV_CONTROL_MSG_TYPE_UHID_CREATE);
    m.uhid_create = {3, 0x045E, 0x028E, "Pad", sizeof desc4, desc4};
    cases.push_back({m, "input: UHID create [3] 045e:028e name=\"Pad\" report_desc_size=4"});
    // A null name is logged without quotes, which sets it apart from an empty one.
    m.uhid_create.name = nullptr;
    cases.push_back({m, "input: UHID create [3] 045e:028e name= report_desc_size=4"});

    // Mouse and gamepad reports are shown; keyboard reports would show what is typed.
    m = make(TV_CONTROL_MSG_TYPE_UHID_INPUT);
    m.uhid_input.id = 2;
    m.uhid_input.size = 3;
    memcpy(m.uhid_input.data, "\x01\xAB\xFF", 3);
    cases.push_back({m, "input: UHID input [2] 01 AB FF"});
    // Only the id differs from the case above, so the same three bytes must now be reduced to
    // their count.
    m.uhid_input.id = 1;
    cases.push_back({m, "input: UHID input [1] size=3"});

    m = make(TV_CONTROL_MSG_TYPE_RESIZE_DISPLAY);
    m.resize_display = {1080, 2400};
    cases.push_back({m, "input: resize display 1080x2400"});

    m = make(TV_CONTROL_MSG_TYPE_START_APP);
    m.start_app.name = (char *) "org.example";
    cases.push_back({m, "input: start app \"org.example\""});

    m = make(TV_CONTROL_MSG_TYPE_SET_DISPLAY_POWER);
    // The flag was left false by make(), so the line says off.
    cases.push_back({m, "input: display power off"});

    cases.push_back({make((enum tv_control_msg_type) 40), "input: unknown type: 40"});

    for (const auto &[msg, line] : cases) {
        // A fresh capture for each case holds only that message's output. Comparing the whole list
        // also fails on an extra line, which could reveal typed text.
        tvtest::LogCapture log;
        tv_control_msg_log(&msg);
        EXPECT_EQ(log.lines(), std::vector<std::string>{"VERBOSE: " + line});
    }
}

TEST(ControlMsg, DestroyFreesOwnedTexts) {
    // Under the leak checker: each owned text must be released (and its pointer cleared).
    for (enum tv_control_msg_type type : {TV_CONTROL_MSG_TYPE_INJECT_TEXT,
                                          TV_CONTROL_MSG_TYPE_SET_CLIPBOARD,
                                          TV_CONTROL_MSG_TYPE_START_APP,
                                          TV_CONTROL_MSG_TYPE_SCAN_FILE}) {
        struct tv_control_msg m = make(type);
        // Points at the member inside m, not at the text, so it can still be read after
        // destruction to see that the pointer was cleared.
        char **field;
        switch (type) {
            case TV_CONTROL_MSG_TYPE_INJECT_TEXT: field = &m.inject_text.text; break;
            case TV_CONTROL_MSG_TYPE_SET_CLIPBOARD: field = &m.set_clipboard.text; break;
            case TV_CONTROL_MSG_TYPE_START_APP: field = &m.start_app.name; break;
            default: field = &m.scan_file.path; break;
        }
        *field = strdup("owned");
        // The type selects which text is released, so it must match the field filled above.
        tv_control_msg_destroy(&m);
        EXPECT_EQ(*field, nullptr) << (int) type;
    }
}

}  // namespace

#include <cstring>
#include <gtest/gtest.h>
#include <string>
#include <vector>

#include "control_fixtures.h"
#include "device_msg.h"
#include "test_support.h"

namespace {

using tvtest::from_hex;
using tvtest::to_hex;

struct Golden {
    const char *wire;
    enum tv_device_msg_type type;
    const char *text;      // clipboard
    uint64_t sequence;     // ack
    uint16_t id;           // uhid output
    const char *data_hex;  // uhid output
};

// Every device message type, with its bytes on the wire.
const Golden golden[] = {
    {"00 00000005 68656C6C6F", TV_DEVICE_MSG_TYPE_CLIPBOARD, "hello", 0, 0, ""},
    {"00 00000000", TV_DEVICE_MSG_TYPE_CLIPBOARD, "", 0, 0, ""},
    {"00 00000002 C3A9", TV_DEVICE_MSG_TYPE_CLIPBOARD, "\xC3\xA9", 0, 0, ""},
    {"01 0102030405060708", TV_DEVICE_MSG_TYPE_ACK_CLIPBOARD, nullptr,
     UINT64_C(0x0102030405060708), 0, ""},
    {"02 0001 0002 ABCD", TV_DEVICE_MSG_TYPE_UHID_OUTPUT, nullptr, 0, 1, "AB CD"},
    {"02 0003 0000", TV_DEVICE_MSG_TYPE_UHID_OUTPUT, nullptr, 0, 3, ""},
};

TEST(DeviceMsg, GoldenBytesOfEveryType) {
    for (const Golden &g : golden) {
        std::vector<uint8_t> wire = from_hex(g.wire);
        // A following byte must not be taken as part of the message.
        std::vector<uint8_t> buf = wire;
        buf.push_back(0x01);
        struct tv_device_msg msg;
        ASSERT_EQ(tv_device_msg_deserialize(buf.data(), buf.size(), &msg), (ssize_t) wire.size())
            << g.wire;
        ASSERT_EQ(msg.type, g.type) << g.wire;
        switch (g.type) {
            case TV_DEVICE_MSG_TYPE_CLIPBOARD:
                ASSERT_NE(msg.clipboard.text, nullptr);
                EXPECT_STREQ(msg.clipboard.text, g.text);
                break;
            case TV_DEVICE_MSG_TYPE_ACK_CLIPBOARD:
                EXPECT_EQ(msg.ack_clipboard.sequence, g.sequence);
                break;
            case TV_DEVICE_MSG_TYPE_UHID_OUTPUT:
                EXPECT_EQ(msg.uhid_output.id, g.id);
                EXPECT_EQ(to_hex(msg.uhid_output.data, msg.uhid_output.size), g.data_hex);
                break;
        }
        tv_device_msg_destroy(&msg);
    }
}

TEST(DeviceMsg, EveryPrefixIsIncomplete) {
    for (const Golden &g : golden) {
        std::vector<uint8_t> wire = from_hex(g.wire);
        for (size_t len = 0; len < wire.size(); ++len) {
            struct tv_device_msg msg;
            EXPECT_EQ(tv_device_msg_deserialize(wire.data(), len, &msg), 0)
                << g.wire << " cut at " << len;
        }
    }
}

TEST(DeviceMsg, UnknownTypeIsAnError) {
    tvtest::LogCapture log;
    std::vector<uint8_t> wire = from_hex("03 00000000");
    struct tv_device_msg msg;
    EXPECT_EQ(tv_device_msg_deserialize(wire.data(), wire.size(), &msg), -1);
    EXPECT_TRUE(log.contains("WARN: Unknown device message type: 3"));
}

// A clipboard that cannot fit the receive buffer: only its header is taken, and the text's
// length is reported so that the stream can skip it. The length is checked in 64 bits, so the
// largest lengths do not wrap around.
TEST(DeviceMsg, OversizedClipboardIsReportedForSkipping) {
    struct Case {
        const char *header;
        bool oversized;
        uint32_t size;
    } cases[] = {
        {"00 0003FFFB", false, 262139},  // 5 + n == 262144: fits exactly
        {"00 0003FFFC", true, 262140},
        {"00 FFFFFFFB", true, 0xFFFFFFFB},  // 5 + n == 2^32: 0 in 32 bits
        {"00 FFFFFFFF", true, 0xFFFFFFFF},
    };
    for (const Case &c : cases) {
        std::vector<uint8_t> wire = from_hex(c.header);
        wire.resize(64, 'x');
        struct tv_device_msg msg;
        ssize_t r = tv_device_msg_deserialize(wire.data(), wire.size(), &msg);
        if (!c.oversized) {
            EXPECT_EQ(r, 0) << c.header;  // waits for the rest
            continue;
        }
        ASSERT_EQ(r, 5) << c.header;
        EXPECT_EQ(msg.clipboard.text, nullptr);
        EXPECT_EQ(msg.clipboard.skip_size, c.size);
        tv_device_msg_destroy(&msg);
    }
}

}  // namespace

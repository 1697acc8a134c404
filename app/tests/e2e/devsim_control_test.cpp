// The control channel over a real session against devsim: what the engine sends is recorded by
// the device field by field; what the device sends reaches the engine's receiver.
#include <gtest/gtest.h>

#include "devsim_session.h"
#include "uhid/keyboard_uhid.h"
#include "uhid/mouse_uhid.h"

namespace {

using nlohmann::json;
using tvtest::lines_in_order;

std::string hex(const uint8_t *data, size_t size) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (size_t i = 0; i < size; i++) {
        out += digits[data[i] >> 4];
        out += digits[data[i] & 15];
    }
    return out;
}

std::string hex(const std::string &s) {
    return hex(reinterpret_cast<const uint8_t *>(s.data()), s.size());
}

class DevsimControl : public tvtest::DevsimSession {
protected:
    // A session with control only: nothing to mirror or record.
    std::vector<std::string> control_session(const devsim::Device &dev,
                                             const std::vector<std::string> &extra) {
        std::vector<std::string> args = {"--no-video", "--no-audio", "--no-playback",
                                         "--no-window", "-V", "verbose"};
        args.insert(args.end(), extra.begin(), extra.end());
        return session_args(dev, args);
    }

    // The device's control event of that name, once it arrived.
    static json control(const devsim::Device &dev, const std::string &name) {
        auto e = wait_event(dev, "control", [&](const json &c) { return c["name"] == name; });
        EXPECT_TRUE(e.has_value()) << name;
        return e.value_or(json::object());
    }
};

TEST_F(DevsimControl, MessagesOfTheSessionArriveFieldByField) {
    devsim::Device *dev = add_device();
    ASSERT_NE(dev, nullptr);
    const std::string app = "com.android.chrome";
    tvtest::ProcessResult r = run_tessview(control_session(
        *dev, {"--turn-screen-off", "--start-app=" + app, "--keyboard=uhid", "--mouse=uhid",
               "--time-limit=1"}));
    ASSERT_EQ(r.status, 0) << output(r);

    json power = control(*dev, "set_display_power");
    EXPECT_EQ(power["type"], 10);
    EXPECT_EQ(power["on"], false);
    EXPECT_EQ(power["hex"], "0a00");

    json start = control(*dev, "start_app");
    EXPECT_EQ(start["type"], 16);
    EXPECT_EQ(start["app_name"], app);
    EXPECT_EQ(start["hex"], "10" + hex(std::string(1, char(app.size()))) + hex(app));

    // The HID devices: keyboard 1 and mouse 2, no vendor, product or name, their descriptors
    // byte for byte.
    struct Hid {
        int id;
        const uint8_t *desc;
        size_t size;
    } hids[] = {{1, TV_HID_KEYBOARD_REPORT_DESC, sizeof TV_HID_KEYBOARD_REPORT_DESC},
                {2, TV_HID_MOUSE_REPORT_DESC, sizeof TV_HID_MOUSE_REPORT_DESC}};
    auto creates = events(*dev, "control");
    for (const Hid &h : hids) {
        auto it = std::find_if(creates.begin(), creates.end(), [&](const json &e) {
            return e["name"] == "uhid_create" && e["id"] == h.id;
        });
        ASSERT_NE(it, creates.end()) << "no UHID device " << h.id;
        const json &c = *it;
        EXPECT_EQ(c["type"], 12);
        EXPECT_EQ(c["vendor_id"], 0);
        EXPECT_EQ(c["product_id"], 0);
        EXPECT_EQ(c["device_name"], "");
        EXPECT_EQ(c["report_desc_size"], h.size);
        std::string desc = hex(h.desc, h.size);
        EXPECT_EQ(c["report_desc"], desc);
        uint8_t head[] = {12, 0, uint8_t(h.id), 0, 0, 0, 0, 0, uint8_t(h.size >> 8),
                          uint8_t(h.size)};
        EXPECT_EQ(c["hex"], hex(head, sizeof head) + desc);
    }
    // Keyboard and mouse live as long as the device server: no destroy at the end.
    for (const json &e : events(*dev, "control")) {
        EXPECT_NE(e["name"], "uhid_destroy");
    }
    EXPECT_TRUE(events(*dev, "control_error").empty());

    // The verbose lines name each message.
    EXPECT_NE(r.out.find("VERBOSE: input: display power off"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("VERBOSE: input: UHID create [1] 0000:0000 name= report_desc_size=" +
                         std::to_string(sizeof TV_HID_KEYBOARD_REPORT_DESC)),
              std::string::npos) << r.out;
}

TEST_F(DevsimControl, DeviceMessagesReachTheEngine) {
    // The computer clipboard is the X server's: one of this test's own, that no other test
    // writes to meanwhile.
    std::string display = private_display();
    ASSERT_NE(display, "");
    setenv("DISPLAY", display.c_str(), 1);
    devsim::Device *dev = add_device();
    ASSERT_NE(dev, nullptr);
    auto child = start_tessview(control_session(*dev, {"--keyboard=uhid", "--time-limit=60"}));
    ASSERT_TRUE(wait_event(*dev, "control", [](const json &e) {
        return e["name"] == "uhid_create";
    }).has_value()) << "the session did not start";
    ASSERT_TRUE(child->wait_output("DEBUG: Starting receiver thread", 10000));

    // The device clipboard becomes the computer's: sent again, it is found there already.
    ASSERT_EQ(dev->command("clipboard hello from devsim"), "ok");
    EXPECT_TRUE(child->wait_output("INFO: Device clipboard copied", 10000));
    ASSERT_EQ(dev->command("clipboard hello from devsim"), "ok");
    EXPECT_TRUE(child->wait_output("DEBUG: Computer clipboard unchanged", 10000));

    // Nothing waits for an acknowledgement here: an error line, and the session goes on.
    ASSERT_EQ(dev->command("ack 7"), "ok");
    EXPECT_TRUE(child->wait_output("ERROR: Received unexpected ack", 10000));
    EXPECT_TRUE(child->wait_output("DEBUG: Ack device clipboard sequence=7", 10000));

    // HID output: the keyboard's LEDs, and a report for a device the engine has not.
    ASSERT_EQ(dev->command("uhid-output 1 02"), "ok");
    EXPECT_TRUE(child->wait_output("VERBOSE: UHID output [1] 02", 10000));
    ASSERT_EQ(dev->command("uhid-output 3 01"), "ok");
    EXPECT_TRUE(child->wait_output("WARN: HID output ignored for id 3", 10000));

    ASSERT_EQ(dev->command("clipboard second text"), "ok");
    auto sent = wait_event(*dev, "device_msg", [](const json &e) {
        return e["name"] == "clipboard" && e["ok"] == true &&
               e["hex"] == "00" "0000000b" + hex("second text");
    });
    EXPECT_TRUE(sent.has_value());

    // The device ends the session by closing its sockets: status 2.
    ASSERT_EQ(dev->command("close"), "ok");
    tvtest::ProcessResult r = child->wait(20000);
    EXPECT_EQ(r.status, 2) << output(r);
    EXPECT_TRUE(lines_in_order(r.out, {"INFO: Device clipboard copied",
                                       "DEBUG: Computer clipboard unchanged",
                                       "DEBUG: Ack device clipboard sequence=7",
                                       "INFO: Device clipboard copied"}));
    EXPECT_NE(r.err.find("WARN: Device disconnected"), std::string::npos) << r.err;
    // Clipboard contents never go into the log.
    for (const char *text : {"hello from devsim", "second text"}) {
        EXPECT_EQ((r.out + r.err).find(text), std::string::npos) << text;
    }
}

TEST_F(DevsimControl, AnUnknownDeviceMessageEndsTheSessionWithAnError) {
    devsim::Device *dev = add_device();
    ASSERT_NE(dev, nullptr);
    auto child = start_tessview(control_session(*dev, {"--time-limit=60"}));
    ASSERT_TRUE(child->wait_output("DEBUG: Starting receiver thread", 20000));
    ASSERT_TRUE(wait_event(*dev, "server_connected").has_value());
    ASSERT_EQ(dev->command("raw 05"), "ok");
    tvtest::ProcessResult r = child->wait(20000);
    EXPECT_EQ(r.status, 1) << output(r);
    EXPECT_TRUE(lines_in_order(r.err, {"WARN: Unknown device message type: 5",
                                       "ERROR: Controller error"}));
}

}  // namespace

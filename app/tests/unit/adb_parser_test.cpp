/*
 * Feeds fixed adb output texts to the parser functions and compares what they return, and for
 * routes also what they log. The helper parse runs the device list parser and copies its C result
 * into Dev values, which the table tests compare as whole vectors. The parsing functions take a
 * mutable char pointer, so the tests hand them a copy of the text and keep the case tables
 * unchanged. Results that come from the C side are released in the same helper or loop pass that
 * obtained them.
 */
#include <gtest/gtest.h>
#include <cstdlib>
#include <string>
#include <vector>

#include "adb/adb_device.h"
#include "adb/adb_parser.h"
#include "test_support.h"
#include "util/log.h"

namespace {

struct Dev {
    std::string serial;
    std::string state;
    std::string model;  // "" for none
    // Memberwise equality lets EXPECT_EQ compare two std::vector<Dev> directly, so the order of
    // devices counts as well as their fields.
    bool operator==(const Dev &) const = default;
};

// GoogleTest finds this operator by the type's namespace and prints readable devices when a
// comparison fails, for example {a|offline|}.
std::ostream &operator<<(std::ostream &os, const Dev &d) {
    return os << "{" << d.serial << "|" << d.state << "|" << d.model << "}";
}

// Appends the parsed devices to out and returns the parser's own verdict. The text comes by value
// because data() must point to a writable buffer.
bool parse(std::string text, std::vector<Dev> *out) {
    struct tv_adb_device_list list;
    tv_adb_device_list_init(&list);
    bool ok = tv_adb_parse_devices(text.data(), &list);
    for (size_t i = 0; i < list.size; ++i) {
        const tv_adb_device &d = list.data[i];
        // Parsing alone must not mark a device; the mark belongs to the selection step.
        EXPECT_FALSE(d.selected);
        // The strings are copied before the list is destroyed below. A null model becomes "",
        // because building a std::string from null is undefined; the cases therefore can't tell a
        // null model from an empty one.
        out->push_back({d.serial, d.state, d.model ? d.model : ""});
    }
    // Runs whether or not parsing succeeded, so the list has to be valid in both cases; the init
    // call above provides for that.
    tv_adb_devices_destroy(&list);
    return ok;
}

TEST(AdbParser, DeviceListings) {
    struct Case {
        const char *name;
        std::string output;
        // Tells whether the header line was found, not whether there are devices: a header
        // followed by nothing gives true with an empty vector, while output without a header gives
        // false.
        bool ok;
        std::vector<Dev> devices;
    } cases[] = {
        {"daemon banner and long format",
         "* daemon not running; starting now at tcp:5037\n"
         "* daemon started successfully\n"
         "List of devices attached\n"
         "0123456789ABCDEF       device usb:1-1 product:panther model:Pixel_7 device:panther "
         "transport_id:1\n"
         "\n",
         true,
         {{"0123456789ABCDEF", "device", "Pixel_7"}}},
        {"serial with blanks and tabs, CRLF line ends",
         "List of devices attached\r\n"
         "adb-R58M123-AbCdEf (2)._adb-tls-connect._tcp.\tdevice product:o1s model:SM_G991B "
         "device:o1s transport_id:3\r\n"
         "192.168.1.20:5555\toffline transport_id:4\r\r\n",
         true,
         {{"adb-R58M123-AbCdEf (2)._adb-tls-connect._tcp.", "device", "SM_G991B"},
          {"192.168.1.20:5555", "offline", ""}}},
        {"every known state; unknown words, a bare state and a lone serial are skipped",
         "List of devices attached\n"
         "a unauthorized usb:2-1 transport_id:5\n"
         "b bootloader\nc host\nd recovery\ne rescue\nf sideload\ng authorizing\n"
         "h connecting\ni detached\nj offline\n"
         "k weird-state transport_id:6\n"
         "device\n"
         "lonely\n"
         "adb server version (41) doesn't match this client (39); killing...\n",
         true,
         {{"a", "unauthorized", ""}, {"b", "bootloader", ""}, {"c", "host", ""},
          {"d", "recovery", ""}, {"e", "rescue", ""}, {"f", "sideload", ""},
          {"g", "authorizing", ""}, {"h", "connecting", ""}, {"i", "detached", ""},
          {"j", "offline", ""}}},
        {"lines before the header are not devices",
         "emulator-5554 device\nList of devices attached\nemulator-5556 device model:sdk\n",
         true,
         {{"emulator-5556", "device", "sdk"}}},
        {"an empty list", "List of devices attached\n\n", true, {}},
        {"no header", "error: protocol fault\n", false, {}},
        {"empty output", "", false, {}},
    };
    for (const Case &c : cases) {
        std::vector<Dev> devices;
        EXPECT_EQ(parse(c.output, &devices), c.ok) << c.name;
        EXPECT_EQ(devices, c.devices) << c.name;
    }
}

// Twenty-five entries, serial0 to serial24, must all survive the growth of the list, with their
// models and in input order.
TEST(AdbParser, ManyDevicesGrowTheList) {
    std::string output = "List of devices attached\n";
    std::vector<Dev> expected;
    for (int i = 0; i < 25; ++i) {
        std::string number = std::to_string(i);
        std::string serial = std::string("serial").append(number);
        std::string model = std::string("m").append(number);
        output += serial + "\tdevice model:" + model + "\n";
        expected.push_back({serial, "device", model});
    }
    std::vector<Dev> devices;
    // A failed parse ends the test here, since comparing the devices would then only add noise.
    ASSERT_TRUE(parse(output, &devices));
    EXPECT_EQ(devices, expected);
}

TEST(AdbParser, DeviceTypes) {
    EXPECT_EQ(tv_adb_device_get_type("0123456789ABCDEF"), TV_ADB_DEVICE_TYPE_USB);
    EXPECT_EQ(tv_adb_device_get_type("emulator-5554"), TV_ADB_DEVICE_TYPE_EMULATOR);
    EXPECT_EQ(tv_adb_device_get_type("192.168.1.2:5555"), TV_ADB_DEVICE_TYPE_TCPIP);
    EXPECT_EQ(tv_adb_device_get_type("adb-X-y._adb-tls-connect._tcp."), TV_ADB_DEVICE_TYPE_TCPIP);
    // An emulator has a type of its own but still counts as TCP/IP here, which decides how the
    // selection treats it.
    EXPECT_TRUE(tv_adb_device_is_tcpip("emulator-5554"));
    EXPECT_FALSE(tv_adb_device_is_tcpip("R58M123"));
}

TEST(AdbParser, DeviceAddressFromRoutes) {
    struct Case {
        std::string output;
        const char *address;  // nullptr: none
        // The complete log expected for the case. A route that is accepted, or too short to hold
        // an address, adds no line; in the second case only the eth0 route does, and the search
        // goes on to wlan1.
        std::vector<std::string> logs;
    } cases[] = {
        {"192.168.1.0/24 dev wlan0 proto kernel scope link src 192.168.1.42 \n", "192.168.1.42",
         {}},
        {"10.0.2.0/24 dev eth0 proto kernel scope link src 10.0.2.15\r\n"
         "\r\n"
         "short dev wlan9 proto\n"
         "172.16.0.0/16\tdev\twlan1  proto kernel scope link src 172.16.3.4\r\n",
         "172.16.3.4",
         {"DEBUG: Device ip lookup: ignoring 10.0.2.15 (eth0)"}},
        {"10.0.2.0/24 dev rmnet0 proto kernel scope link src 10.0.2.16\n", nullptr,
         {"DEBUG: Device ip lookup: ignoring 10.0.2.16 (rmnet0)"}},
        {"", nullptr, {}},
    };
    // The messages about ignored routes have DEBUG level, so the level is lowered before the first
    // capture.
    tv_set_log_level(TV_LOG_LEVEL_DEBUG);
    for (const Case &c : cases) {
        // A new capture in each pass keeps the lines of one case out of the next comparison.
        tvtest::LogCapture capture;
        std::string text = c.output;
        char *address = tv_adb_parse_device_ip(text.data());
        if (c.address) {
            ASSERT_NE(address, nullptr) << c.output;
            EXPECT_STREQ(address, c.address);
        } else {
            EXPECT_EQ(address, nullptr) << c.output;
        }
        // The address is a heap string owned by the caller. When none was found this is
        // free(nullptr), which does nothing.
        free(address);
        EXPECT_EQ(capture.lines(), c.logs) << c.output;
    }
    // The level outlives this test, so it is put back for those that run later in the same
    // process.
    tv_set_log_level(TV_LOG_LEVEL_INFO);
}

TEST(AdbParser, PropertyValueAndFirstLine) {
    struct Case {
        std::string in, word, line;
    } cases[] = {
        {"5555\r\n", "5555", "5555"},
        {"5555 trailing\nnext", "5555", "5555 trailing"},
        {"\n", "", ""},
        {"", "", ""},
        {"failed to connect to '1.2.3.4:5555': Connection refused\r\nmore",
         "failed", "failed to connect to '1.2.3.4:5555': Connection refused"},
    };
    for (const Case &c : cases) {
        // Each function cuts its buffer in place, so the line check below starts from a fresh
        // copy. "5555 trailing" followed by a line break gives "5555" here and "5555 trailing"
        // there.
        std::string word = c.in;
        tv_adb_cut_at_first_word(word.data());
        // Compared as C strings because the cut doesn't change the std::string's size: word would
        // still hold the old tail behind the terminator.
        EXPECT_STREQ(word.c_str(), c.word.c_str()) << c.in;
        std::string line = c.in;
        tv_adb_cut_at_first_line(line.data());
        EXPECT_STREQ(line.c_str(), c.line.c_str()) << c.in;
    }
}

}  // namespace

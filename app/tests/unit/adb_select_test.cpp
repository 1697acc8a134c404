/*
 * Checks how a device is chosen from a list, how argument lists are rendered and how the adb
 * program is found. The helper select builds a C device list from Entry values, runs the selection
 * under a log capture and returns copies of the outcome as a Result, so nothing in it points into
 * released memory. Much of the behaviour shows only in the log, so list_line rebuilds the expected
 * device lines for the tests to compare. The last test changes the log level and the ADB
 * environment variable, which are shared by the whole process.
 */
#include <gtest/gtest.h>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "adb/adb.h"
#include "adb/adb_device.h"
#include "test_support.h"
#include "util/log.h"

namespace {

struct Entry {
    const char *serial;
    const char *state;
    // May be nullptr for a device without a model; the expected log line then ends with an empty
    // model field.
    const char *model;
};

// The device list line: marker, kind, serial padded to 20, state right-aligned in 16, model.
std::string list_line(const char *prio, bool selected, const char *serial, const char *state,
                      const char *model) {
    std::string s = serial;
    // Without this check 20 - s.size() would wrap around for a longer serial, as size() is
    // unsigned. "R58M123" has 7 characters and gets 13 blanks; a serial of 20 or more stays uncut.
    if (s.size() < 20) {
        s.append(20 - s.size(), ' ');
    }
    std::string st = state;
    // Padding goes in front here: "device" gets 10 blanks, "unauthorized" gets 4.
    if (st.size() < 16) {
        st.insert(0, 16 - st.size(), ' ');
    }
    // The kind comes from the serial alone, so "emulator-5554" is expected as (tcpip).
    bool tcpip = tv_adb_device_is_tcpip(serial);
    return std::string(prio) + ":     " + (selected ? "-->" : "   ") + " " +
           (tcpip ? "(tcpip)" : "  (usb)") + "  " + s + "  " + st + "  " + model;
}

struct Result {
    bool ok;
    std::string serial;
    std::vector<std::string> logs;
};

// Runs one selection. The selector comes by value, so the shared constants below can be passed
// although the call is given the address of a non-const object.
Result select(const std::vector<Entry> &entries, tv_adb_device_selector selector) {
    struct tv_adb_device_list list;
    tv_adb_device_list_init(&list);
    for (const Entry &e : entries) {
        // The list is destroyed with its strings at the end, so they must be heap copies and not
        // the literals of the case tables. After the push they belong to the list, and d is not
        // destroyed here.
        struct tv_adb_device d = {strdup(e.serial), strdup(e.state),
                                  e.model ? strdup(e.model) : nullptr, false};
        EXPECT_TRUE(tv_adb_device_list_push(&list, &d));
    }
    // Opened once the list is built, so that the log holds only what the selection writes.
    tvtest::LogCapture capture;
    // Zeroed so that serial is null, read as "" below, unless the selection fills it in.
    struct tv_adb_device out = {};
    Result r;
    r.ok = tv_adb_select_from_list(&list, &selector, &out);
    r.serial = out.serial ? out.serial : "";
    r.logs = capture.lines();
    // The chosen device and the list are destroyed separately, so they must not own the same
    // strings.
    tv_adb_device_destroy(&out);
    tv_adb_devices_destroy(&list);
    return r;
}

const tv_adb_device_selector kAll = {TV_ADB_DEVICE_SELECT_ALL, nullptr};
const tv_adb_device_selector kUsb = {TV_ADB_DEVICE_SELECT_USB, nullptr};
const tv_adb_device_selector kTcpip = {TV_ADB_DEVICE_SELECT_TCPIP, nullptr};
// Keeps the pointer without copying, so the string must outlive the selector; the callers pass
// literals.
tv_adb_device_selector by_serial(const char *s) {
    return {TV_ADB_DEVICE_SELECT_SERIAL, s};
}

// One USB device and two that count as TCP/IP, since the emulator does too. So kUsb finds exactly
// one match here, kTcpip two and kAll three.
const std::vector<Entry> kMixed = {
    {"R58M123", "device", "SM_G991B"},
    {"192.168.1.2:5555", "device", "Pixel_7"},
    {"emulator-5554", "device", "sdk"},
};

// Pins list_line itself to a literal, because the other tests build their expected lines with it.
TEST(AdbSelect, ListLineLayout) {
    EXPECT_EQ(list_line("INFO", true, "R58M123", "device", "SM_G991B"),
              "INFO:     -->   (usb)  R58M123                         device  SM_G991B");
}

TEST(AdbSelect, OneMatchingDevice) {
    struct Case {
        std::vector<Entry> entries;
        tv_adb_device_selector selector;
        const char *selected;
    } cases[] = {
        {{{"R58M123", "device", "SM_G991B"}}, kAll, "R58M123"},
        {kMixed, kUsb, "R58M123"},
        {kMixed, by_serial("192.168.1.2:5555"), "192.168.1.2:5555"},
        // An address without port selects that address with any port.
        {kMixed, by_serial("192.168.1.2"), "192.168.1.2:5555"},
        {kMixed, by_serial("emulator-5554"), "emulator-5554"},
        {{{"192.168.1.2:5555", "device", nullptr}, {"R58M123", "offline", nullptr}}, kTcpip,
         "192.168.1.2:5555"},
    };
    for (const Case &c : cases) {
        Result r = select(c.entries, c.selector);
        ASSERT_TRUE(r.ok) << c.selected;
        EXPECT_EQ(r.serial, c.selected);
        std::vector<std::string> expected = {"INFO: ADB device found:"};
        // The log lists all devices, not only the match, and the arrow marks just the chosen one.
        // In the last case an offline USB device is listed but doesn't disturb the TCP/IP choice.
        for (const Entry &e : c.entries) {
            expected.push_back(list_line("INFO", !strcmp(e.serial, c.selected), e.serial, e.state,
                                         e.model ? e.model : ""));
        }
        EXPECT_EQ(r.logs, expected) << c.selected;
    }
}

TEST(AdbSelect, NoOrSeveralMatches) {
    const char *hint =
        "ERROR: Select a device via -s (--serial), -d (--select-usb) or -e (--select-tcpip)";
    struct Case {
        std::vector<Entry> entries;
        tv_adb_device_selector selector;
        const char *headline;
        // True only where several devices match: a selection option can help then, but not when
        // nothing matches.
        bool hint;
    } cases[] = {
        {kMixed, kAll, "ERROR: Multiple (3) ADB devices:", true},
        {kMixed, kTcpip, "ERROR: Multiple (2) ADB devices over TCP/IP:", true},
        {{{"A1", "device", nullptr}, {"B2", "device", nullptr}}, kUsb,
         "ERROR: Multiple (2) ADB devices over USB:", true},
        {{{"10.0.0.9:5555", "device", nullptr}, {"10.0.0.9:5556", "device", nullptr}},
         by_serial("10.0.0.9"), "ERROR: Multiple (2) ADB devices with serial 10.0.0.9:", true},
        {kMixed, by_serial("192.168.1.2:5556"), "ERROR: Could not find ADB device 192.168.1.2:5556:",
         false},
        // Exact comparison: a prefix is not a match.
        {kMixed, by_serial("R58M"), "ERROR: Could not find ADB device R58M:", false},
        {{{"192.168.1.20:5555", "device", nullptr}}, by_serial("192.168.1.2"),
         "ERROR: Could not find ADB device 192.168.1.2:", false},
        {{{"192.168.1.2:5555", "device", nullptr}}, kUsb,
         "ERROR: Could not find any ADB device over USB:", false},
        {{{"R58M123", "device", nullptr}}, kTcpip,
         "ERROR: Could not find any ADB device over TCP/IP:", false},
    };
    for (const Case &c : cases) {
        Result r = select(c.entries, c.selector);
        EXPECT_FALSE(r.ok) << c.headline;
        // front() and back() below are undefined on an empty vector, so the test must stop here.
        ASSERT_FALSE(r.logs.empty());
        EXPECT_EQ(r.logs.front(), c.headline);
        // A headline, one line per device in the list, matching or not, and perhaps the hint.
        // kMixed with kAll gives 1 + 3 + 1 = 5 lines; an unknown serial gives 4.
        EXPECT_EQ(r.logs.size(), 1 + c.entries.size() + (c.hint ? 1 : 0)) << c.headline;
        EXPECT_EQ(r.logs.back() == hint, c.hint) << c.headline;
    }

    // Both devices match, so both carry the arrow although neither is chosen.
    Result two = select({{"A1", "device", "m1"}, {"192.168.1.2:5555", "device", nullptr}}, kAll);
    EXPECT_EQ(two.logs, (std::vector<std::string>{
                            "ERROR: Multiple (2) ADB devices:",
                            list_line("ERROR", true, "A1", "device", "m1"),
                            list_line("ERROR", true, "192.168.1.2:5555", "device", ""),
                            hint,
                        }));
    Result none = select({{"A1", "device", nullptr}}, by_serial("B2"));
    // Without a match the devices are still listed, with no arrow.
    EXPECT_EQ(none.logs[1], list_line("ERROR", false, "A1", "device", ""));
}

TEST(AdbSelect, EmptyListUnauthorizedAndOtherStates) {
    Result empty = select({}, kAll);
    EXPECT_FALSE(empty.ok);
    // With no devices at all, the headline stands alone.
    EXPECT_EQ(empty.logs, std::vector<std::string>{"ERROR: Could not find any ADB device"});

    // The device matches and gets its arrow, but its state makes the selection fail.
    Result unauthorized = select({{"R58M123", "unauthorized", nullptr}}, kAll);
    EXPECT_FALSE(unauthorized.ok);
    // Must hold before the lines are read by index.
    ASSERT_EQ(unauthorized.logs.size(), 4u);
    EXPECT_EQ(unauthorized.logs[0], "ERROR: Device is unauthorized:");
    EXPECT_EQ(unauthorized.logs[1], list_line("ERROR", true, "R58M123", "unauthorized", ""));
    EXPECT_EQ(unauthorized.logs[2],
              "ERROR: A popup should open on the device to request authorization.");
    // rfind with position 0 tests for a prefix. Only the level and one word of this line are
    // fixed, so the rest of its wording may change.
    EXPECT_EQ(unauthorized.logs[3].rfind("ERROR: ", 0), 0u);
    EXPECT_NE(unauthorized.logs[3].find("troubleshooting"), std::string::npos);

    // The serial picks the offline device; the usable one beside it is no substitute. The only
    // output is one line naming the state, without a device list.
    Result offline = select({{"R58M123", "offline", nullptr}, {"X", "device", nullptr}},
                            by_serial("R58M123"));
    EXPECT_FALSE(offline.ok);
    EXPECT_EQ(offline.logs, std::vector<std::string>{
                                "ERROR: Device could not be connected (state=offline)"});
}

TEST(AdbRender, ArgumentListIsBracketedAndBounded) {
    const char *short_argv[] = {"adb", "-s", "my serial", "push", nullptr};
    char buf[1024];
    tv_adb_render_argv(short_argv, buf, sizeof(buf));
    EXPECT_STREQ(buf, "[adb], [-s], [my serial], [push]");

    std::string big(600, 'x');
    const char *long_argv[] = {"adb", big.c_str(), big.c_str(), "tail", nullptr};
    tv_adb_render_argv(long_argv, buf, sizeof(buf));
    std::string rendered = buf;
    // The first two arguments take 609 characters, and the next would need 604 more, beyond the
    // 1024 byte buffer. Rendering stops there and adds "...": the short "tail" would fit but isn't
    // tried, so the text never skips an argument in the middle.
    EXPECT_EQ(rendered, "[adb], [" + big + "]...");
    EXPECT_LT(rendered.size(), 1024u);
}

TEST(AdbExecutable, EnvironmentThenBesideTheEngineThenPath) {
    // The lines checked below are logged at DEBUG level.
    tv_set_log_level(TV_LOG_LEVEL_DEBUG);
    setenv("ADB", "/opt/sdk/adb", 1);
    {
        tvtest::LogCapture capture;
        char *path = tv_adb_find_executable();
        EXPECT_STREQ(path, "/opt/sdk/adb");
        // The caller owns the returned path in both cases.
        free(path);
        EXPECT_TRUE(capture.contains("DEBUG: Using adb: /opt/sdk/adb"));
    }
    // The test program has no adb beside it.
    unsetenv("ADB");
    {
        tvtest::LogCapture capture;
        char *path = tv_adb_find_executable();
        // The bare name leaves the search through PATH to whoever starts the program.
        EXPECT_STREQ(path, "adb");
        free(path);
        EXPECT_TRUE(capture.contains("DEBUG: Using adb from PATH"));
    }
    tv_set_log_level(TV_LOG_LEVEL_INFO);
}

}  // namespace

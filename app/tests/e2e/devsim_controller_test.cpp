// The engine's server connection and controller in this process, against a devsim device through
// Debian's adb: every control message type arrives with its fields, and the device's answers
// come back to the receiver. (The program sends most of these types only from a window.)
#include <atomic>
#include <cstring>
#include <gtest/gtest.h>
#include <SDL2/SDL.h>

#include "controller.h"
#include "devsim_session.h"
#include "fake_adb.h"
#include "server_run.h"
#include "tessview.h"
#include "util/log.h"
#include "util/sdl_compat.h"

namespace {

using nlohmann::json;

// A message paired with what the device should record for it. After the push the test reads only
// msg.type and fields, never the pointers inside msg.
struct Sent {
    struct tv_control_msg msg;
    json fields;  // as devsim records them, with the message's name
};

// Zeroes the whole message before setting its type. The list below reuses one variable, and this
// keeps a field of the previous message from showing up in the next.
struct tv_control_msg make(enum tv_control_msg_type type) {
    struct tv_control_msg m;
    memset(&m, 0, sizeof m);
    m.type = type;
    return m;
}

// Static storage: the message holds only a pointer to these bytes, which must still be valid when
// the controller serializes them. They come back as the hex text 0501.
const uint8_t kDesc[] = {0x05, 0x01};

// Builds the messages in the order they are sent, which matters: the test compares the device's
// events with this list by index, and some messages depend on earlier ones. A new message type
// needs an entry here with its expected fields.
std::vector<Sent> every_type() {
    std::vector<Sent> out;
    // Stores the message by value, so m can be overwritten straight afterwards; text behind its
    // pointers is not duplicated.
    auto add = [&](const struct tv_control_msg &m, json fields) { out.push_back({m, fields}); };
    struct tv_control_msg m = make(TV_CONTROL_MSG_TYPE_INJECT_KEYCODE);
    m.inject_keycode = {AKEY_EVENT_ACTION_DOWN, 29, 1, 0x41};
    add(m, {{"name", "inject_keycode"}, {"action", 0}, {"keycode", 29}, {"repeat", 1},
            {"metastate", 0x41}});
    m = make(TV_CONTROL_MSG_TYPE_INJECT_TEXT);
    // Text messages carry a heap copy, which this test does not touch again once it is pushed.
    m.inject_text.text = strdup("hello");
    add(m, {{"name", "inject_text"}, {"text", "hello"}});
    m = make(TV_CONTROL_MSG_TYPE_INJECT_TOUCH_EVENT);
    m.inject_touch_event.action = AMOTION_EVENT_ACTION_DOWN;
    m.inject_touch_event.action_button = 1;
    m.inject_touch_event.buttons = 1;
    // This is 2^64 - 2. The same 64 bits read as a signed number are -2, which is what devsim
    // records.
    m.inject_touch_event.pointer_id = UINT64_C(0xFFFFFFFFFFFFFFFE);
    // The screen size comes first, then the point: 1080x2400 and x 100, y 200.
    m.inject_touch_event.position = {{1080, 2400}, {100, 200}};
    // Full pressure arrives as 65535, the largest value of an unsigned 16-bit field.
    m.inject_touch_event.pressure = 1.0f;
    add(m, {{"name", "inject_touch_event"}, {"action", 0}, {"pointer_id", -2}, {"x", 100},
            {"y", 200}, {"screen_width", 1080}, {"screen_height", 2400}, {"pressure", 65535},
            {"action_button", 1}, {"buttons", 1}});
    m = make(TV_CONTROL_MSG_TYPE_INJECT_SCROLL_EVENT);
    m.inject_scroll_event.position = {{1080, 2400}, {10, 20}};
    // The expected values fit a scale of 16 units to the full signed 16-bit range: -1 / 16 * 32768
    // = -2048, while 16 / 16 * 32768 = 32768 is one too many and is held at 32767.
    m.inject_scroll_event.hscroll = 16.0f;
    m.inject_scroll_event.vscroll = -1.0f;
    m.inject_scroll_event.buttons = 0;
    add(m, {{"name", "inject_scroll_event"}, {"x", 10}, {"y", 20}, {"screen_width", 1080},
            {"screen_height", 2400}, {"hscroll", 32767}, {"vscroll", -2048}, {"buttons", 0}});
    m = make(TV_CONTROL_MSG_TYPE_BACK_OR_SCREEN_ON);
    m.back_or_screen_on.action = AKEY_EVENT_ACTION_UP;
    add(m, {{"name", "back_or_screen_on"}, {"action", 1}});
    add(make(TV_CONTROL_MSG_TYPE_EXPAND_NOTIFICATION_PANEL),
        {{"name", "expand_notification_panel"}});
    add(make(TV_CONTROL_MSG_TYPE_EXPAND_SETTINGS_PANEL), {{"name", "expand_settings_panel"}});
    add(make(TV_CONTROL_MSG_TYPE_COLLAPSE_PANELS), {{"name", "collapse_panels"}});
    m = make(TV_CONTROL_MSG_TYPE_SET_CLIPBOARD);
    // A recognizable number: the test later looks for it in the log line of the acknowledgement.
    m.set_clipboard.sequence = 42;
    m.set_clipboard.text = strdup("clip");
    m.set_clipboard.paste = true;
    add(m, {{"name", "set_clipboard"}, {"sequence", 42}, {"paste", true}, {"text", "clip"}});
    // Asked after it was set: the device answers with that text.
    m = make(TV_CONTROL_MSG_TYPE_GET_CLIPBOARD);
    m.get_clipboard.copy_key = TV_COPY_KEY_COPY;
    add(m, {{"name", "get_clipboard"}, {"copy_key", 1}});
    m = make(TV_CONTROL_MSG_TYPE_SET_DISPLAY_POWER);
    m.set_display_power.on = true;
    add(m, {{"name", "set_display_power"}, {"on", true}});
    add(make(TV_CONTROL_MSG_TYPE_ROTATE_DEVICE), {{"name", "rotate_device"}});
    m = make(TV_CONTROL_MSG_TYPE_UHID_CREATE);
    // In order: id, vendor, product, name, descriptor size, descriptor. The name is a literal and
    // the descriptor is static, so neither needs a heap copy.
    m.uhid_create = {5, 0x1234, 0x5678, "Test pad", sizeof kDesc, kDesc};
    add(m, {{"name", "uhid_create"}, {"id", 5}, {"vendor_id", 0x1234}, {"product_id", 0x5678},
            {"device_name", "Test pad"}, {"report_desc_size", 2}, {"report_desc", "0501"}});
    m = make(TV_CONTROL_MSG_TYPE_UHID_INPUT);
    m.uhid_input.id = 5;
    // The size says how much of data counts: three bytes, recorded as 0102ff.
    m.uhid_input.size = 3;
    m.uhid_input.data[0] = 1;
    m.uhid_input.data[1] = 2;
    m.uhid_input.data[2] = 0xff;
    add(m, {{"name", "uhid_input"}, {"id", 5}, {"size", 3}, {"data", "0102ff"}});
    m = make(TV_CONTROL_MSG_TYPE_UHID_DESTROY);
    // The same id as in the create and input messages above, so the device sees one whole life:
    // create, input, destroy.
    m.uhid_destroy.id = 5;
    add(m, {{"name", "uhid_destroy"}, {"id", 5}});
    add(make(TV_CONTROL_MSG_TYPE_OPEN_HARD_KEYBOARD_SETTINGS),
        {{"name", "open_hard_keyboard_settings"}});
    m = make(TV_CONTROL_MSG_TYPE_START_APP);
    m.start_app.name = strdup("org.example.app");
    add(m, {{"name", "start_app"}, {"app_name", "org.example.app"}});
    add(make(TV_CONTROL_MSG_TYPE_RESET_VIDEO), {{"name", "reset_video"}});
    m = make(TV_CONTROL_MSG_TYPE_CAMERA_SET_TORCH);
    m.camera_set_torch.on = true;
    add(m, {{"name", "camera_set_torch"}, {"on", true}});
    add(make(TV_CONTROL_MSG_TYPE_CAMERA_ZOOM_IN), {{"name", "camera_zoom_in"}});
    add(make(TV_CONTROL_MSG_TYPE_CAMERA_ZOOM_OUT), {{"name", "camera_zoom_out"}});
    m = make(TV_CONTROL_MSG_TYPE_RESIZE_DISPLAY);
    m.resize_display = {800, 600};
    add(m, {{"name", "resize_display"}, {"width", 800}, {"height", 600}});
    // The test waits for the last message by name, so whatever stands last must have a name that
    // appears nowhere earlier in the list.
    m = make(TV_CONTROL_MSG_TYPE_SCAN_FILE);
    m.scan_file.path = strdup("/sdcard/Download/a.mp4");
    add(m, {{"name", "scan_file"}, {"path", "/sdcard/Download/a.mp4"}});
    return out;
}

class DevsimController : public tvtest::DevsimSession {
protected:
    void SetUp() override {
        DevsimSession::SetUp();
        // A literal, unlike a heap copy, must not be freed; TearDown only resets the pointer.
        adb_executable = const_cast<char *>("/usr/bin/adb");
        // The test looks for DEBUG and VERBOSE lines, which a higher log level would leave out.
        tv_set_log_level(TV_LOG_LEVEL_VERBOSE);
        // The receiver hands the device clipboard to the main thread, which sets the computer's:
        // on an X server of this test's own, that no other test writes to meanwhile.
        std::string display = private_display();
        ASSERT_NE(display, "");
        // Must come before SDL_Init, which connects to the X server named by DISPLAY.
        setenv("DISPLAY", display.c_str(), 1);
        ASSERT_EQ(SDL_Init(SDL_INIT_VIDEO), 0) << SDL_GetError();
        ASSERT_TRUE(tv_main_thread_init());
        // Set last, so that TearDown undoes the SDL and main thread setup only when all of it
        // succeeded.
        sdl_ = true;
    }
    // Undoes SetUp in reverse, with the main thread queue gone before SDL quits and the base class
    // last. The log level is global, so it goes back to INFO for later tests in this process.
    void TearDown() override {
        if (sdl_) {
            tv_main_thread_stop();
            tv_main_thread_destroy();
            SDL_Quit();
        }
        adb_executable = nullptr;
        tv_set_log_level(TV_LOG_LEVEL_INFO);
        DevsimSession::TearDown();
    }

    // Userdata is the fixture, passed as this to tv_controller_init. The counters are atomic
    // because the call may come from one of the controller's threads.
    static void on_ended(struct tv_controller *, bool error, void *userdata) {
        auto *self = static_cast<DevsimController *>(userdata);
        (error ? self->ended_with_error : self->ended_without_error)++;
    }
    bool sdl_ = false;
    std::atomic<int> ended_with_error{0};
    std::atomic<int> ended_without_error{0};
};

TEST_F(DevsimController, EveryMessageTypeArrivesWithItsFieldsAndIsAnswered) {
    devsim::Device *dev = add_device();
    ASSERT_NE(dev, nullptr);
    // A local copy that outlives the session, since params keeps only a pointer to its characters.
    std::string serial = dev->serial();
    uint16_t port = reserve_port();
    tv_server_params params = tv_server_params_default;
    params.scid = 0x2468ace;
    params.req_serial = serial.c_str();
    params.video = false;
    params.audio = false;
    // First and last port are the same, so the connection can use only the reserved one.
    params.port_range = {port, port};

    // Created before the session starts, so that its log lines are captured from the beginning.
    tvtest::LogCapture log;
    tvtest::ServerRun run(params);
    ASSERT_TRUE(run.run());
    EXPECT_STREQ(run.server.info.device_name, "Pixel 7");
    ASSERT_NE(run.server.control_socket, nullptr);

    static const struct tv_controller_callbacks cbs = {on_ended};
    struct tv_controller controller;
    ASSERT_TRUE(tv_controller_init(&controller, run.server.control_socket, &cbs, this));
    ASSERT_TRUE(tv_controller_start(&controller));
    std::vector<Sent> sent = every_type();
    for (const Sent &s : sent) {
        ASSERT_TRUE(tv_controller_push_msg(&controller, &s.msg)) << s.fields.dump();
    }
    // Messages arrive in the order they were pushed, so once the last is recorded the others are
    // too.
    ASSERT_TRUE(wait_event(*dev, "control", [&](const json &e) {
        return e["name"] == sent.back().fields["name"];
    }).has_value());
    // The device acknowledges the clipboard's sequence; nothing here waits for it.
    EXPECT_TRUE(tvtest::wait_log(log, "DEBUG: Ack device clipboard sequence=42"));
    // The clipboard it sends back is set on the computer by the main thread (this one).
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    // The receiver only queues the clipboard update. It runs when this thread calls
    // tv_main_thread_run_pending, so a plain sleep or wait_log here would never see the line.
    while (!log.contains("INFO: Device clipboard copied")
           && std::chrono::steady_clock::now() < deadline) {
        tv_main_thread_run_pending();
        usleep(10000);
    }
    char *clipboard = SDL_GetClipboardText();
    EXPECT_STREQ(clipboard, "clip");
    // SDL allocates the returned text, so it goes back through SDL_free.
    SDL_free(clipboard);

    tv_controller_stop(&controller);
    // Shutting the sockets down releases a receiver blocked in a read; joining the controller
    // before this could wait forever.
    run.stop_and_join();
    tv_controller_join(&controller);
    tv_controller_destroy(&controller);
    EXPECT_EQ(ended_with_error, 0);

    std::vector<json> got = events(*dev, "control");
    // Fatal on purpose: the loop below indexes got by the positions of sent.
    ASSERT_EQ(got.size(), sent.size());
    for (size_t i = 0; i < sent.size(); i++) {
        EXPECT_EQ(got[i]["type"], int(sent[i].msg.type));
        // Only the listed fields are compared, so extra ones that devsim records, such as hex, do
        // not matter.
        for (const auto &[key, value] : sent[i].fields.items()) {
            EXPECT_EQ(got[i][key], value) << sent[i].fields["name"] << " " << key;
        }
    }
    EXPECT_TRUE(events(*dev, "control_error").empty());

    // The device's replies: the clipboard it was asked for, the acknowledgement.
    auto replies = events(*dev, "device_msg");
    std::vector<std::string> names;
    for (const json &r : replies) {
        EXPECT_EQ(r["ok"], true);
        names.push_back(r["name"]);
    }
    // The acknowledgement comes first because the set message, with its sequence, was sent before
    // the get.
    EXPECT_EQ(names, (std::vector<std::string>{"ack_clipboard", "clipboard"}));
    EXPECT_TRUE(log.contains("ERROR: Received unexpected ack"));

    // Typed text and clipboard contents appear as sizes only.
    EXPECT_TRUE(log.contains("VERBOSE: input: text size=5"));
    for (const std::string &line : log.lines()) {
        EXPECT_EQ(line.find("hello"), std::string::npos) << line;
        // The closing quote is part of the search because ordinary lines such as "Device clipboard
        // copied" contain clip too.
        EXPECT_EQ(line.find("clip\""), std::string::npos) << line;
    }
}

}  // namespace

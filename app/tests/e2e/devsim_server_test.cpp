// The program against devsim through Debian's adb: device selection, the push of the server file,
// the launch line, both tunnels, the sockets and the device name, listings, TCP/IP destinations.
#include <gtest/gtest.h>
#include <regex>

#include "devsim_session.h"
#include "media_probe.h"

namespace {

using nlohmann::json;
using tvtest::lines_in_order;

// Base fixture for the suites in this file. A test adds a simulated device, runs the program with
// arguments built by recording(), then reads what the device logged through only() and at(). The
// program's own output shows one side of a session and the event log the other, so most tests
// check both.
class DevsimServer : public tvtest::DevsimSession {
protected:
    // A short recording-only session: enough to connect, stream and end by the time limit.
    std::vector<std::string> recording(const std::string &file,
                                       const std::vector<std::string> &extra = {}) {
        // The one-second limit lets the program end by itself with status 0, and "-V debug" is
        // needed because the tests look for DEBUG lines in the output.
        std::vector<std::string> args = {"--no-playback", "--no-window", "--record=" + file,
                                         "--time-limit=1", "--max-size=320", "-V", "debug"};
        // Extras go last and leave the base options in place, so every caller gets the time limit
        // and the debug log.
        args.insert(args.end(), extra.begin(), extra.end());
        return args;
    }

    // The one event of a kind in the device's log.
    static json only(const devsim::Device &d, const std::string &kind) {
        // A wrong count is recorded with EXPECT, since ASSERT can't be used in a function that
        // returns a value. The caller goes on with the first event or an empty object, where a
        // missing key reads as null and fails the next comparison.
        auto all = events(d, kind);
        EXPECT_EQ(all.size(), 1u) << kind;
        return all.empty() ? json::object() : all[0];
    }

    // The default is an int64_t because value() returns the type of its default: a plain -1 would
    // cut microsecond times down to int. An event without the field reads as -1.
    static int64_t at(const json &e) { return e.value("time_us", int64_t(-1)); }

    // Asks adb itself for the mappings that remain, with "reverse" or "forward" as the kind. An
    // empty result means that none is left.
    std::string tunnel_list(const devsim::Device &d, const char *kind) {
        dstest::AdbRun r = adb({"-s", d.serial(), kind, "--list"});
        EXPECT_EQ(r.status, 0) << r.out;
        // Drops the trailing newlines. For text that is empty or only newlines, find_last_not_of
        // gives npos, and npos + 1 wraps to 0, so the whole string is erased.
        r.out.erase(r.out.find_last_not_of('\n') + 1);
        return r.out;
    }
};

// Reverse (default) and forward (--force-adb-forward): the same session, the tunnel each way.
class DevsimTunnel : public DevsimServer, public ::testing::WithParamInterface<bool> {};

// Follows one session from the push to the removal of the tunnel. Both modes share the checks on
// the launch line and the recording, and differ in how the sockets are opened.
TEST_P(DevsimTunnel, PushLaunchTunnelAndCleanUp) {
    const bool forward = GetParam();
    devsim::Device *dev = add_device();
    ASSERT_NE(dev, nullptr);
    std::string file = dir + "/r.mkv";
    std::vector<std::string> extra = {"--video-codec=h265", "--audio-codec=flac"};
    if (forward) {
        extra.push_back("--force-adb-forward");
    }
    std::vector<std::string> args = session_args(*dev, recording(file, extra));
    // Relies on the order of session_args(): the selector takes places 0 and 1, and "--port="
    // place 2. A change of that order breaks this line and the erase in SessionOverTheWlanAddress.
    std::string port = args[2].substr(strlen("--port="));
    tvtest::ProcessResult r = run_tessview(args);
    ASSERT_EQ(r.status, 0) << output(r);
    EXPECT_TRUE(lines_in_order(r.out, {"DEBUG: Device serial: " + dev->serial(),
                                       "DEBUG: Using TESSVIEW_SERVER_PATH: " + server_file,
                                       "DEBUG: Server connected", "INFO: Time limit reached"}));

    json push = only(*dev, "push");
    EXPECT_EQ(push["path"], "/data/local/tmp/tessview-server.jar");
    // Equal sizes show that the whole server file arrived, not just that a push took place.
    EXPECT_EQ(push["size"], std::filesystem::file_size(server_file));

    // The launch line: the fixed words, the session id, then only what differs from the
    // defaults, in the order of the launch table.
    json start = only(*dev, "server_start");
    // Stops here if the field is missing, as converting null to a vector would throw instead of
    // giving a readable failure.
    ASSERT_TRUE(start.contains("args")) << start.dump();
    std::vector<std::string> launch = start["args"];
    // launch[3] is read next, so at least four words must be there.
    ASSERT_GE(launch.size(), 4u);
    std::smatch m;
    // The session id isn't known beforehand, so it is taken from the launch line: exactly eight
    // lowercase hex digits. The same id must then appear in the socket name, which ties the tunnel
    // to this launch.
    ASSERT_TRUE(std::regex_match(launch[3], m, std::regex("scid=([0-9a-f]{8})"))) << launch[3];
    std::string scid = m[1];
    // Options that concern only the program, such as --record, --no-window and --time-limit, must
    // not show up here. The whole list is compared, so an additional parameter fails the test just
    // as a missing one does.
    std::vector<std::string> want = {"/", "com.orbeline.tessview.Server", "5.0.1",
                                     "scid=" + scid, "log_level=debug", "video_codec=h265",
                                     "audio_codec=flac", "max_size=320"};
    if (forward) {
        want.push_back("tunnel_forward=true");
    }
    EXPECT_EQ(launch, want);
    auto shells = events(*dev, "shell");
    // Other shell commands may be logged too, so one match is enough. The text stops at "scid="
    // because the words after it are already checked through the launch list.
    EXPECT_TRUE(std::any_of(shells.begin(), shells.end(), [](const json &e) {
        return e["command"].get<std::string>().find(
                   "CLASSPATH=/data/local/tmp/tessview-server.jar app_process / "
                   "com.orbeline.tessview.Server 5.0.1 scid=") != std::string::npos;
    })) << "no launch command among the shell commands";

    std::string device_socket = "localabstract:tessview_" + scid;
    json connected = only(*dev, "server_connected");
    EXPECT_EQ(connected["ok"], true);
    EXPECT_EQ(connected["forward"], forward);
    EXPECT_EQ(connected["video"], true);
    EXPECT_EQ(connected["audio"], true);
    EXPECT_EQ(connected["control"], true);
    if (forward) {
        // Forward mode must not set up a reverse mapping, not even one that is removed later.
        EXPECT_TRUE(events(*dev, "reverse").empty());
        // Attempts before the device server listens fail; then video, audio and control.
        auto opens = events(*dev, "forward_open");
        ASSERT_GE(opens.size(), 3u);
        // Just the last three opens may succeed. With five opens, i + 3 >= 5 is false for 0 and 1,
        // the failed attempts, and true for 2, 3 and 4, the three sockets.
        for (size_t i = 0; i < opens.size(); i++) {
            EXPECT_EQ(opens[i]["destination"], device_socket);
            EXPECT_EQ(opens[i]["ok"], i + 3 >= opens.size()) << i;
        }
        // Only the last open is compared with the start, since earlier attempts may fall before
        // the device server is up.
        EXPECT_LT(at(start), at(opens.back()));
        EXPECT_NE(r.out.find("DEBUG: Remaining connection attempts: "), std::string::npos);
    } else {
        json reverse = only(*dev, "reverse");
        EXPECT_EQ(reverse["device"], device_socket);
        EXPECT_EQ(reverse["host"], "tcp:" + port);
        // The file must be on the device and the mapping in place before the server starts,
        // because in this mode the server connects back through the mapping.
        EXPECT_LT(at(push), at(reverse));
        EXPECT_LT(at(reverse), at(start));
        // The mapping goes once the sockets are connected, not at the end of the session.
        json removed = only(*dev, "reverse_remove");
        EXPECT_EQ(removed["device"], device_socket);
        EXPECT_LT(at(connected), at(removed));
    }
    EXPECT_EQ(events(*dev, "server_end").size(), 1u);
    // Both lists are checked in both modes, so a mapping left behind in either direction is
    // noticed.
    EXPECT_EQ(tunnel_list(*dev, "reverse"), "");
    EXPECT_EQ(tunnel_list(*dev, "forward"), "");

    json probed = tvtest::probe_file(file);
    EXPECT_EQ(probed["streams"].size(), 2u) << probed.dump();
    // The probe reports the codec requested as h265 under the name "hevc".
    EXPECT_EQ(tvtest::stream_of(probed, "video").value("codec_name", ""), "hevc");
    EXPECT_EQ(tvtest::stream_of(probed, "audio").value("codec_name", ""), "flac");
}

// The generated name ends the test name, so a failure shows as "/Reverse" or "/Forward" instead of
// an index.
INSTANTIATE_TEST_SUITE_P(Modes, DevsimTunnel, ::testing::Values(false, true),
                         [](const auto &info) { return info.param ? "Forward" : "Reverse"; });

// Streams switched off: the sockets that remain keep the order video, audio, control in both
// tunnel modes, and the first one carries the device name (a mix-up would break the streams).
struct StreamsCase {
    const char *name;
    std::vector<std::string> args;
    // A null pointer means that the case makes no recording, and the file checks are skipped.
    const char *record;  // extension of the recording, or none
    bool video, audio, control;
    // Written as "key=value". Only the listed keys are compared, so other launch parameters don't
    // disturb a case.
    std::vector<std::string> params;  // launch parameters for the streams
};

// Without this, GoogleTest would print the parameter as raw bytes in its messages.
void PrintTo(const StreamsCase &c, std::ostream *os) { *os << c.name; }

class DevsimStreams : public DevsimServer, public ::testing::WithParamInterface<StreamsCase> {};

// Compares three views of the same choice: the sockets the device saw, the launch parameters it
// got, and the streams that ended up in the file.
TEST_P(DevsimStreams, SocketsFollowTheEnabledStreams) {
    const StreamsCase &c = GetParam();
    devsim::Device *dev = add_device();
    ASSERT_NE(dev, nullptr);
    std::vector<std::string> args = c.args;
    std::string file;
    // The recorded cases take the common options from recording(). The others get the time limit
    // and debug log by hand, without which the run wouldn't end by itself.
    if (c.record) {
        file = dir + "/r." + c.record;
        args = recording(file, c.args);
    } else {
        args.insert(args.end(), {"--no-playback", "--time-limit=1", "-V", "debug"});
    }
    tvtest::ProcessResult r = run_tessview(session_args(*dev, args));
    ASSERT_EQ(r.status, 0) << output(r);

    json connected = only(*dev, "server_connected");
    EXPECT_EQ(connected["ok"], true);
    EXPECT_EQ(connected["video"], c.video);
    EXPECT_EQ(connected["audio"], c.audio);
    EXPECT_EQ(connected["control"], c.control);
    json params = only(*dev, "server_start")["params"];
    for (const std::string &p : c.params) {
        // Splits at the first '=': "tunnel_forward=true" gives the key "tunnel_forward" and the
        // value "true". A parameter absent from the launch reads as an empty string and fails the
        // comparison.
        std::string key = p.substr(0, p.find('='));
        EXPECT_EQ(params.value(key, ""), p.substr(p.find('=') + 1)) << params.dump();
    }
    if (c.record) {
        json probed = tvtest::probe_file(file);
        // Each enabled stream counts as one, so "NoAudio" expects 1 + 0 = 1 stream. Control is
        // never part of the file.
        EXPECT_EQ(probed["streams"].size(), size_t(c.video) + size_t(c.audio)) << probed.dump();
        // No codec is requested in these cases, so h264 and opus are what the program uses by
        // default. A stream that is not in the file reads as "none".
        EXPECT_EQ(tvtest::stream_of(probed, "video").value("codec_name", "none"),
                  c.video ? "h264" : "none");
        EXPECT_EQ(tvtest::stream_of(probed, "audio").value("codec_name", "none"),
                  c.audio ? "opus" : "none");
        tvtest::expect_decodes_cleanly(file);
    }
    // The message comes from --turn-screen-off, which both cases without a recording pass. A new
    // case with control and no recording needs that option as well, or the wait finds nothing.
    if (c.control && !c.record) {
        // Control alone: the message reaches the device on the one socket there is.
        auto power = wait_event(*dev, "control", [](const json &e) {
            return e["name"] == "set_display_power";
        });
        ASSERT_TRUE(power.has_value());
        EXPECT_EQ((*power)["on"], false);
    }
}

// Each row must agree with itself: the three flags and the parameters follow from its arguments.
// In "ForwardNoVideoNoControl" audio is the only socket, so it is also the first and carries the
// device name.
INSTANTIATE_TEST_SUITE_P(
    Streams, DevsimStreams,
    ::testing::Values(
        StreamsCase{"NoAudio", {"--no-audio"}, "mkv", true, false, true, {"audio=false"}},
        StreamsCase{"NoVideo", {"--no-video"}, "opus", false, true, true, {"video=false"}},
        StreamsCase{"NoControl", {"--no-control"}, "mp4", true, true, false, {"control=false"}},
        StreamsCase{"ForwardNoVideo", {"--no-video", "--force-adb-forward"}, "opus", false,
                    true, true, {"video=false", "tunnel_forward=true"}},
        StreamsCase{"ForwardNoVideoNoControl", {"--no-video", "--no-control",
                    "--force-adb-forward"}, "opus", false, true, false,
                    {"video=false", "control=false", "tunnel_forward=true"}},
        StreamsCase{"ControlOnly", {"--no-video", "--no-audio", "--turn-screen-off"}, nullptr,
                    false, false, true, {"video=false", "audio=false"}},
        StreamsCase{"ForwardControlOnly", {"--no-video", "--no-audio", "--turn-screen-off",
                    "--force-adb-forward"}, nullptr, false, false, true,
                    {"video=false", "audio=false", "tunnel_forward=true"}}),
    [](const auto &info) { return std::string(info.param.name); });

TEST_F(DevsimServer, TheDeviceNameBecomesTheTerminalTitle) {
    devsim::Device *dev = add_device();
    ASSERT_NE(dev, nullptr);
    // The title is written only to a terminal: script(1) gives the program one.
    std::string cmd;
    // script takes the command as one string for a shell, so each argument is put in single
    // quotes. This holds as long as no argument contains a single quote itself.
    for (const std::string &a : session_args(*dev, recording(dir + "/r.mkv"))) {
        cmd += " '" + a + "'";
    }
    // "-e" passes on the exit status of the program, without which the status check would say
    // nothing about it. "-q" keeps script's own messages out, and /dev/null takes the typescript.
    tvtest::ProcessResult r = tvtest::run_process(
        {"script", "-q", "-e", "-c", std::string(TV_TESSVIEW_PATH) + cmd, "/dev/null"});
    ASSERT_EQ(r.status, 0) << output(r);
    // ESC ]0; starts the terminal sequence that sets the title and BEL ends it. "Pixel 7" is the
    // name the device sends on its first socket.
    EXPECT_NE(r.out.find("\033]0;tessview - Pixel 7\007"), std::string::npos) << r.out;
}

TEST_F(DevsimServer, AShortDeviceNameFailsTheConnection) {
    devsim::DeviceOptions o = options();
    o.faults = {"short_name"};
    devsim::Device *dev = add_device(o);
    ASSERT_NE(dev, nullptr);
    // In forward mode every socket is connected before the device writes the name and leaves:
    // the short name is what the engine sees (in reverse mode the exit may come first).
    tvtest::ProcessResult r = run_tessview(
        session_args(*dev, recording(dir + "/r.mkv", {"--force-adb-forward"})));
    EXPECT_EQ(r.status, 1) << output(r);
    EXPECT_TRUE(lines_in_order(r.err, {"ERROR: Could not retrieve device information",
                                       "ERROR: Server connection failed"}));
    // The connection fails before recording begins, so not even an empty file may be left.
    EXPECT_FALSE(std::filesystem::exists(dir + "/r.mkv"));
}

TEST_F(DevsimServer, ListingsAndAFailingDeviceServer) {
    devsim::Device *dev = add_device();
    ASSERT_NE(dev, nullptr);
    // Listings run without session_args(): a selector and the listing option are enough.
    tvtest::ProcessResult r = run_tessview({"-s", dev->serial(), "--list-encoders"});
    EXPECT_EQ(r.status, 0) << output(r);
    EXPECT_TRUE(lines_in_order(r.out, {
        "[server] INFO: List of video encoders:",
        "    --video-codec=h264 --video-encoder=c2.devsim.h264.encoder",
        "    --video-codec=av1 --video-encoder=c2.devsim.av1.encoder",
        "[server] INFO: List of audio encoders:",
        "    --audio-codec=opus --audio-encoder=c2.devsim.opus.encoder"}));
    // Must stay ahead of the next run: only() expects a single server_start, and --list-apps
    // launches the server again on the same device.
    EXPECT_EQ(only(*dev, "server_start")["params"].value("list_encoders", ""), "true");

    r = run_tessview({"-s", dev->serial(), "--list-apps"});
    EXPECT_EQ(r.status, 0) << output(r);
    EXPECT_NE(r.out.find("com.google.android.apps.maps"), std::string::npos) << r.out;

    // A device server that fails: the listing ends with 1, and so does a session.
    ASSERT_EQ(dev->command("fault exit=1"), "ok");
    r = run_tessview({"-s", dev->serial(), "--list-encoders"});
    EXPECT_EQ(r.status, 1) << output(r);
    // The status alone isn't enough: no part of a listing may be printed either.
    EXPECT_EQ(r.out.find("List of video encoders"), std::string::npos);
    r = run_tessview(session_args(*dev, recording(dir + "/r.mkv")));
    EXPECT_EQ(r.status, 1) << output(r);
    EXPECT_NE(r.err.find("ERROR: Server connection failed"), std::string::npos) << output(r);
}

// --tcpip: an address without port connects to port 5555; without an address, a device that is
// not on TCP/IP yet (an emulator serial counts as cabled here) is switched first.
struct TcpipCase {
    const char *name;
    bool with_address;
    devsim::Register registration;
};

void PrintTo(const TcpipCase &c, std::ostream *os) { *os << c.name; }

class DevsimTcpip : public DevsimServer, public ::testing::WithParamInterface<TcpipCase> {};

// Three routes to the same kind of session: the test switches the device and gives the address,
// the program does the switch, or the device is used as it stands. The last one returns early, as
// it has no connection step to check.
TEST_P(DevsimTcpip, SessionOverTheWlanAddress) {
    const TcpipCase &c = GetParam();
    devsim::DeviceOptions o = options();
    o.registration = c.registration;
    devsim::Device *dev = add_device(o);
    ASSERT_NE(dev, nullptr);
    std::string wlan = tvtest::read_file(dev->tree() + "/data/devsim/wlan_addr");
    // Cuts newlines and spaces from the end. A file with nothing else becomes empty and is caught
    // by the next line.
    wlan.erase(wlan.find_last_not_of("\n ") + 1);
    ASSERT_FALSE(wlan.empty());
    std::string address = wlan + ":5555";

    std::vector<std::string> args = session_args(*dev, recording(dir + "/r.mkv"));
    std::vector<std::string> expected;
    // The device is already registered by connect and no address is given, so its serial stays the
    // same and adb must see no tcpip command.
    if (!c.with_address && c.registration == devsim::Register::connect) {
        // Already reached over TCP/IP: used as it is, nothing is switched.
        args.push_back("--tcpip");
        tvtest::ProcessResult r = run_tessview(args);
        ASSERT_EQ(r.status, 0) << output(r);
        EXPECT_TRUE(lines_in_order(r.out, {"INFO: Device already connected via TCP/IP: " +
                                               dev->serial(),
                                           "DEBUG: Device serial: " + dev->serial()}));
        EXPECT_TRUE(events(*dev, "tcpip").empty());
        EXPECT_EQ(r.out.find("Connecting to"), std::string::npos);
        return;
    }
    if (c.with_address) {
        // Given an address, the program only connects and doesn't switch the device, so the test
        // has to put it on port 5555 first.
        dstest::AdbRun sw = adb({"-s", dev->serial(), "tcpip", "5555"});
        ASSERT_EQ(sw.status, 0) << sw.out;
        // Removes "-s" and the serial, the first two entries of session_args().
        args.erase(args.begin(), args.begin() + 2);  // the address is the selector
        args.push_back("--tcpip=" + wlan);
    } else {
        args.push_back("--tcpip");
        expected = {"INFO: Switching device " + dev->serial() + " to TCP/IP...",
                    "INFO: Enabling TCP/IP mode on port 5555...",
                    "INFO: TCP/IP mode enabled on port 5555"};
    }
    // From here on the serial is the WLAN address and no longer dev->serial(), which shows that
    // the session runs over the new connection.
    expected.insert(expected.end(), {"INFO: Connecting to " + address + "...",
                                     "INFO: Connected to " + address,
                                     "DEBUG: Device serial: " + address,
                                     "INFO: Time limit reached"});
    tvtest::ProcessResult r = run_tessview(args);
    ASSERT_EQ(r.status, 0) << output(r);
    EXPECT_TRUE(lines_in_order(r.out, expected));
    // One switch is expected on both routes: the test's own adb call when an address is given, or
    // the program's when it isn't.
    json tcpip = only(*dev, "tcpip");
    EXPECT_EQ(tcpip["port"], 5555);
    EXPECT_EQ(only(*dev, "server_connected")["ok"], true);
    // The adb server knows the device by its address now.
    EXPECT_NE(adb({"devices"}).out.find(address + "\tdevice"), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(Destinations, DevsimTcpip,
                         ::testing::Values(
                             TcpipCase{"AddressWithoutPort", true, devsim::Register::connect},
                             TcpipCase{"SwitchFirst", false, devsim::Register::emulator},
                             TcpipCase{"AlreadyOverTcpip", false, devsim::Register::connect}),
                         [](const auto &info) { return std::string(info.param.name); });

// Selection among two devices with every selector, through Debian's adb.
TEST_F(DevsimServer, SelectionAmongTwoDevices) {
    // Has to run before any device is added. The newline in the expected text makes sure the
    // message ends there, with no selector named and no list of devices.
    tvtest::ProcessResult none = run_tessview({"--list-encoders"});
    EXPECT_EQ(none.status, 1);
    EXPECT_NE(none.err.find("ERROR: Could not find any ADB device\n"), std::string::npos)
        << output(none);

    devsim::Device *a = add_device();
    devsim::Device *b = add_device();
    ASSERT_TRUE(a && b);
    // Builds a line of the device list: an arrow for a device that matches the selector, three
    // spaces for one that doesn't, so the columns stay aligned.
    auto listed = [](const devsim::Device *d, bool selected) {
        return std::string(selected ? "-->" : "   ") + " (tcpip)  " + d->serial();
    };
    // The first entry of lines is the heading and the rest may come in any order. When several
    // devices match, all matches are marked; when none does, the devices are still listed, without
    // a mark.
    struct Case {
        std::vector<std::string> selector;
        std::vector<std::string> lines;
    } cases[] = {
        {{}, {"ERROR: Multiple (2) ADB devices:", listed(a, true), listed(b, true),
              "ERROR: Select a device via -s (--serial), -d (--select-usb) or -e "
              "(--select-tcpip)"}},
        {{"-e"}, {"ERROR: Multiple (2) ADB devices over TCP/IP:", listed(a, true),
                  listed(b, true), "ERROR: Select a device via"}},
        {{"-s", "127.0.0.1"}, {"ERROR: Multiple (2) ADB devices with serial 127.0.0.1:",
                               listed(a, true), listed(b, true), "ERROR: Select a device via"}},
        {{"-d"}, {"ERROR: Could not find any ADB device over USB:", listed(a, false),
                  listed(b, false)}},
        {{"-s", "nope"}, {"ERROR: Could not find ADB device nope:", listed(a, false),
                          listed(b, false)}},
    };
    for (const Case &c : cases) {
        std::vector<std::string> args = c.selector;
        args.push_back("--list-encoders");
        tvtest::ProcessResult r = run_tessview(args);
        EXPECT_EQ(r.status, 1) << output(r);
        // The heading first; adb lists the devices in an order of its own.
        EXPECT_EQ(r.err.rfind(c.lines[0], 0), 0u) << r.err;
        for (const std::string &line : c.lines) {
            EXPECT_NE(r.err.find(line), std::string::npos)
                << "selector " << ::testing::PrintToString(c.selector) << ": " << line << "\n"
                << r.err;
        }
    }
    // A failed selection must not touch a device. These checks also make the counts at the end
    // meaningful, since each device then starts from zero.
    EXPECT_TRUE(events(*a, "server_start").empty());
    EXPECT_TRUE(events(*b, "server_start").empty());

    // One of them by its serial, also through ANDROID_SERIAL.
    tvtest::ProcessResult r = run_tessview({"-s", b->serial(), "--list-encoders"});
    EXPECT_EQ(r.status, 0) << output(r);
    EXPECT_TRUE(lines_in_order(r.out, {"INFO: ADB device found:", listed(b, true)}));
    // The child process inherits the variable. It is removed right after the run, with no ASSERT
    // in between that could leave it set for later tests.
    setenv("ANDROID_SERIAL", a->serial().c_str(), 1);
    r = run_tessview({"--list-encoders"});
    unsetenv("ANDROID_SERIAL");
    EXPECT_EQ(r.status, 0) << output(r);
    EXPECT_NE(r.out.find("INFO: Using ANDROID_SERIAL: " + a->serial()), std::string::npos);
    // One launch on each device: b through "-s" and a through ANDROID_SERIAL. A run that picked
    // the wrong one would give 2 and 0.
    EXPECT_EQ(events(*a, "server_start").size(), 1u);
    EXPECT_EQ(events(*b, "server_start").size(), 1u);
}

TEST_F(DevsimServer, UnauthorizedAndOfflineDevices) {
    devsim::DeviceOptions o = options();
    o.state = devsim::State::unauthorized;
    devsim::Device *unauthorized = add_device(o);
    // The same options object is used again, so whatever isn't changed here carries over from the
    // first device.
    o.state = devsim::State::offline;
    o.registration = devsim::Register::emulator;
    devsim::Device *offline = add_device(o);
    ASSERT_TRUE(unauthorized && offline);

    tvtest::ProcessResult r = run_tessview({"-s", unauthorized->serial(), "--list-encoders"});
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(lines_in_order(r.err, {
        "ERROR: Device is unauthorized:",
        "-->" + std::string(" (tcpip)  ") + unauthorized->serial(),
        "ERROR: A popup should open on the device to request authorization."})) << output(r);
    r = run_tessview({"-s", offline->serial(), "--list-encoders"});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("ERROR: Device could not be connected (state=offline)"),
              std::string::npos) << output(r);
    // The state is checked before anything is sent, so neither device may see a push.
    EXPECT_TRUE(events(*unauthorized, "push").empty());
    EXPECT_TRUE(events(*offline, "push").empty());
}

TEST_F(DevsimServer, AStopDuringForwardAttemptsEndsThemAtOnce) {
    devsim::DeviceOptions o = options();
    // Nothing ever listens on the device side, so the program keeps retrying until it is stopped.
    o.faults = {"forward_listener=absent"};
    devsim::Device *dev = add_device(o);
    ASSERT_NE(dev, nullptr);
    auto child = start_tessview(session_args(*dev, recording(dir + "/r.mkv",
                                                             {"--force-adb-forward"})));
    // Waiting for this line makes sure the signal arrives in the middle of the attempts and not
    // before the first one.
    ASSERT_TRUE(child->wait_output("DEBUG: Remaining connection attempts: 98", 20000));
    auto t0 = std::chrono::steady_clock::now();
    ASSERT_TRUE(child->signal(SIGINT));
    tvtest::ProcessResult r = child->wait(10000);
    // Two seconds is the limit for the stop itself, much tighter than the ten seconds given to
    // wait(), which only keeps the test from hanging.
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(2));
    EXPECT_FALSE(r.timed_out);
    // A stop by the user is a normal end, so the status is 0 although no connection was made.
    EXPECT_EQ(r.status, 0) << output(r);
    EXPECT_TRUE(lines_in_order(r.out, {"DEBUG: User requested to quit",
                                       "INFO: Connection attempt stopped"}));
    // The counter goes down, so reaching 90 would mean that attempts went on after the signal.
    EXPECT_EQ(r.out.find("Remaining connection attempts: 90"), std::string::npos);
}

}  // namespace

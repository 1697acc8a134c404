/*
 * Runs the engine's start of the device server against a scripted adb, and checks the adb commands
 * in their order, the log and the sockets that come out connected. A test first sets the answers
 * of its FakeAdb, then makes a ServerRun and calls run() for a complete start, or start() when it
 * has to stop the engine while something blocks. Tests about choosing or reaching a device often
 * let the push fail, which ends the run before any tunnel is made. A FakeAdb sets process-wide
 * variables, so a test that makes its own, usually named fresh, uses that one in place of the
 * fixture's.
 */
#include <gtest/gtest.h>
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <string>
#include <vector>

#include <cstring>
#include <thread>

#include "adb/adb.h"
#include "fake_adb.h"
#include "server_run.h"
#include "server.h"
#include "tessview.h"
#include "test_support.h"
#include "util/log.h"
#include "util/net.h"

namespace {

using tvtest::FakeAdb;
using tvtest::LogCapture;
using tvtest::ServerRun;

// The launch command as far as the default parameters go, with the scid from params(). Options
// that differ from the defaults follow it, so a test compares with this text alone or with its own
// options appended, such as "[video=false]".
const std::string kLaunchPrefix =
    "[shell][CLASSPATH=/data/local/tmp/tessview-server.jar][app_process][/]"
    "[com.orbeline.tessview.Server][5.0.1][scid=12345678][log_level=info]";

// Runs are local to the test bodies and thus gone when TearDown counts the children, so a process
// still there is one that a run failed to end or reap.
class ServerFakeAdb : public ::testing::Test {
protected:
    void SetUp() override { tv_set_log_level(TV_LOG_LEVEL_DEBUG); }
    void TearDown() override {
        EXPECT_TRUE(tvtest::no_children_left()) << "an adb child or device server is left";
        tv_set_log_level(TV_LOG_LEVEL_INFO);
    }

    // The range holds a single port, so the expected commands can name it and the engine cannot
    // move on to another. The default port is for runs that need no connection through it; the
    // others pass a free one. The scid also ends the device socket's name, tessview_12345678.
    tv_server_params params(uint16_t port = 27183) {
        tv_server_params p = tv_server_params_default;
        p.scid = 0x12345678;
        p.port_range = {port, port};
        return p;
    }
    // The log line expected for the push, built from the placeholder file that
    // TESSVIEW_SERVER_PATH names.
    std::string push_call(const std::string &serial = "0123456789ABCDEF") {
        return "[-s][" + serial + "][push][" + adb.server_file() +
               "][/data/local/tmp/tessview-server.jar]";
    }

    FakeAdb adb;
};

TEST_F(ServerFakeAdb, ReverseTunnelConnectsTheThreeSocketsInOrder) {
    adb.one_usb_device();
    // The name ends in a character of three UTF-8 bytes, which must arrive unchanged.
    adb.device_server("Pixel 7 \xE2\x9C\x93");
    uint16_t port = tvtest::free_port();
    LogCapture capture;
    {
        ServerRun run(params(port));
        ASSERT_TRUE(run.run());
        EXPECT_STREQ(run.server.info.device_name, "Pixel 7 \xE2\x9C\x93");
        EXPECT_STREQ(run.server.serial, "0123456789ABCDEF");
        EXPECT_STREQ(run.server.device_socket_name, "tessview_12345678");
        // The device server writes one tag into each socket, by the order in which it joined them.
        // Finding V, A and C here shows that the engine gave each accepted connection to the right
        // stream, and that reading the name took no byte too many.
        EXPECT_EQ(ServerRun::tag(run.server.video_socket), "V");
        EXPECT_EQ(ServerRun::tag(run.server.audio_socket), "A");
        EXPECT_EQ(ServerRun::tag(run.server.control_socket), "C");
        EXPECT_FALSE(run.server.tunnel.enabled) << "the tunnel is closed once connected";
        run.stop_and_join();
        EXPECT_EQ(run.disconnected(), 1) << "the device server ended at end of stream";
    }
    std::string p = std::to_string(port);
    // The whole list can be compared because the order is forced: the launch must have been logged
    // for the sockets to connect, and the tunnel is removed only after that.
    EXPECT_EQ(adb.calls(), (std::vector<std::string>{
                               "[start-server]",
                               "[devices][-l]",
                               push_call(),
                               "[-s][0123456789ABCDEF][reverse][localabstract:tessview_12345678]"
                               "[tcp:" + p + "]",
                               "[-s][0123456789ABCDEF]" + kLaunchPrefix,
                               "[-s][0123456789ABCDEF][reverse][--remove]"
                               "[localabstract:tessview_12345678]",
                           }));
    EXPECT_TRUE(capture.contains("INFO: ADB device found:"));
    EXPECT_TRUE(capture.contains("DEBUG: Device serial: 0123456789ABCDEF"));
    EXPECT_TRUE(capture.contains("DEBUG: Using TESSVIEW_SERVER_PATH: " + adb.server_file()));
    EXPECT_TRUE(capture.contains("DEBUG: Server terminated"));
    // The server left by itself at end of stream, so the engine had no reason to kill it.
    EXPECT_FALSE(capture.contains("Killing the server..."));
}

TEST_F(ServerFakeAdb, SocketOrderFollowsTheEnabledStreamsInBothModes) {
    // A dash stands for a socket that must not exist. In "-AC" the first connection belongs to the
    // audio, so the sockets cannot be assigned by a fixed position.
    struct Case {
        bool forward, video, audio, control;
        const char *tags;  // video, audio, control socket
    } cases[] = {
        {false, true, true, true, "VAC"},   {false, false, true, true, "-AC"},
        {false, false, false, true, "--C"}, {false, true, false, false, "V--"},
        {true, true, true, true, "VAC"},    {true, false, true, true, "-AC"},
        {true, false, false, true, "--C"},  {true, true, false, true, "V-C"},
    };
    adb.one_usb_device();
    adb.device_server("Phone");
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.forward ? "forward " : "reverse ") + c.tags);
        // Each case takes a port of its own, so it does not depend on the one before having fully
        // released its port.
        tv_server_params p = params(tvtest::free_port());
        p.force_adb_forward = c.forward;
        p.video = c.video;
        p.audio = c.audio;
        p.control = c.control;
        ServerRun run(p);
        ASSERT_TRUE(run.run());
        EXPECT_STREQ(run.server.info.device_name, "Phone");
        // The three tags are joined into one word: forward without audio gives "V" + "-" + "C".
        EXPECT_EQ(ServerRun::tag(run.server.video_socket) + ServerRun::tag(run.server.audio_socket) +
                      ServerRun::tag(run.server.control_socket),
                  c.tags);
        // Without a forced forward the reverse tunnel must have been used, so a silent fallback
        // would fail here.
        EXPECT_EQ(run.server.tunnel.forward, c.forward);
        run.stop_and_join();
    }
}

TEST_F(ServerFakeAdb, ForwardTunnelCommandsAndLaunch) {
    adb.one_usb_device();
    adb.device_server("Phone");
    uint16_t port = tvtest::free_port();
    std::string p = std::to_string(port);
    tv_server_params sp = params(port);
    sp.force_adb_forward = true;
    sp.video = false;
    {
        // The inner block ends the run before the calls are read, so its commands are all in the
        // log.
        ServerRun run(sp);
        ASSERT_TRUE(run.run());
        EXPECT_EQ(ServerRun::tag(run.server.audio_socket), "A");
        EXPECT_EQ(ServerRun::tag(run.server.control_socket), "C");
    }
    std::vector<std::string> calls = adb.calls();
    // The six calls are start-server, devices, push, forward, launch and the removal; the indexes
    // below rely on this.
    ASSERT_EQ(calls.size(), 6u);
    // A forward names the local port first and then the device socket, the reverse tunnel the
    // other way round. Its removal below goes by the port too, not by the socket name.
    EXPECT_EQ(calls[3], "[-s][0123456789ABCDEF][forward][tcp:" + p +
                            "][localabstract:tessview_12345678]");
    // The server has to be told that it must listen, which is what tunnel_forward=true does; a
    // reverse launch carries no such option.
    EXPECT_EQ(calls[4], "[-s][0123456789ABCDEF]" + kLaunchPrefix +
                            "[video=false][tunnel_forward=true]");
    EXPECT_EQ(calls[5], "[-s][0123456789ABCDEF][forward][--remove][tcp:" + p + "]");
}

TEST_F(ServerFakeAdb, ForwardToTheTunnelHostAndPort) {
    adb.one_usb_device();
    adb.device_server("Phone");
    uint16_t port = tvtest::free_port();
    // The server listens on the port that the engine will connect to, not on the one in the adb
    // command.
    adb.device_server_port(port);
    tv_server_params p = params(27183);  // the adb forward port, unused here
    p.force_adb_forward = true;
    p.tunnel_host = IPV4_LOCALHOST;
    p.tunnel_port = port;
    ServerRun run(p);
    ASSERT_TRUE(run.run());
    EXPECT_EQ(ServerRun::tag(run.server.video_socket), "V");
    // The forward is still made with the port from the range. That the sockets connected shows
    // that tunnel_host and tunnel_port were used for the connection.
    EXPECT_EQ(adb.calls()[3],
              "[-s][0123456789ABCDEF][forward][tcp:27183][localabstract:tessview_12345678]");
}

TEST_F(ServerFakeAdb, ReverseFailureFallsBackToForward) {
    adb.one_usb_device();
    adb.device_server("Phone");
    // Only the reverse command fails; its removal has a key of its own, "reverse-remove".
    adb.exit_code("reverse", 1);
    uint16_t port = tvtest::free_port();
    std::string p = std::to_string(port);
    LogCapture capture;
    {
        ServerRun run(params(port));
        ASSERT_TRUE(run.run());
        EXPECT_TRUE(run.server.tunnel.forward);
        EXPECT_EQ(ServerRun::tag(run.server.video_socket), "V");
    }
    std::vector<std::string> calls = adb.calls();
    // One call more than a plain forward start: the failed reverse at index 3 moves the forward,
    // the launch and the removal to 4, 5 and 6.
    ASSERT_EQ(calls.size(), 7u);
    EXPECT_EQ(calls[3], "[-s][0123456789ABCDEF][reverse][localabstract:tessview_12345678][tcp:" +
                            p + "]");
    EXPECT_EQ(calls[4], "[-s][0123456789ABCDEF][forward][tcp:" + p +
                            "][localabstract:tessview_12345678]");
    // The launch has to follow the tunnel that was really made: no forward was asked for, yet the
    // option must be there. No reverse removal is expected either, as that tunnel never existed.
    EXPECT_EQ(calls[5], "[-s][0123456789ABCDEF]" + kLaunchPrefix + "[tunnel_forward=true]");
    EXPECT_EQ(calls[6], "[-s][0123456789ABCDEF][forward][--remove][tcp:" + p + "]");
    EXPECT_TRUE(capture.contains("ERROR: \"adb reverse\" returned with value 1"));
    EXPECT_TRUE(capture.contains("WARN: 'adb reverse' failed, fallback to 'adb forward'"));
}

TEST_F(ServerFakeAdb, TcpipDestinations) {
    // An address without a port gets 5555, and a leading "+" asks for a disconnect first. There is
    // no "[devices][-l]" in these lists, since the address itself serves as the serial.
    struct Case {
        const char *dst;
        std::vector<std::string> calls;  // up to the push
        const char *serial;
    } cases[] = {
        {"192.168.1.42", {"[start-server]", "[connect][192.168.1.42:5555]"}, "192.168.1.42:5555"},
        {"+192.168.1.42:5556",
         {"[start-server]", "[disconnect][192.168.1.42:5556]", "[connect][192.168.1.42:5556]"},
         "192.168.1.42:5556"},
        {"10.0.0.7:5557", {"[start-server]", "[connect][10.0.0.7:5557]"}, "10.0.0.7:5557"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.dst);
        // A new fake for each case gives an empty call log, so the complete list can be compared.
        FakeAdb fresh;
        fresh.output("connect", std::string("connected to ") + c.serial + "\n");
        fresh.exit_code("push", 1);  // ends the run after the push
        tv_server_params p = params();
        p.tcpip = true;
        p.tcpip_dst = c.dst;
        LogCapture capture;
        ServerRun run(p);
        EXPECT_FALSE(run.run());
        std::vector<std::string> expected = c.calls;
        expected.push_back("[-s][" + std::string(c.serial) + "][push][" + fresh.server_file() +
                           "][/data/local/tmp/tessview-server.jar]");
        EXPECT_EQ(fresh.calls(), expected);
        EXPECT_TRUE(capture.contains(std::string("INFO: Connecting to ") + c.serial + "..."));
        EXPECT_TRUE(capture.contains(std::string("INFO: Connected to ") + c.serial));
        EXPECT_TRUE(capture.contains("ERROR: \"adb push\" returned with value 1"));
    }
}

TEST_F(ServerFakeAdb, TcpipConnectNeedsTheSuccessWords) {
    // No exit code is set for this command, so the failure has to be recognized by its text.
    adb.output("connect", "failed to connect to '192.168.1.42:5555': Connection refused\n");
    tv_server_params p = params();
    p.tcpip = true;
    p.tcpip_dst = "192.168.1.42";
    LogCapture capture;
    ServerRun run(p);
    EXPECT_FALSE(run.run());
    EXPECT_EQ(adb.calls(), (std::vector<std::string>{"[start-server]",
                                                     "[connect][192.168.1.42:5555]"}));
    EXPECT_TRUE(capture.contains("ERROR: Could not connect to 192.168.1.42:5555"));

    FakeAdb already;
    // An existing connection is as good as a new one: the run must go on to the push.
    already.output("connect", "already connected to 192.168.1.42:5555\n");
    already.exit_code("push", 1);
    ServerRun again(p);
    EXPECT_FALSE(again.run());
    EXPECT_EQ(already.calls().back(), "[-s][192.168.1.42:5555][push][" + already.server_file() +
                                          "][/data/local/tmp/tessview-server.jar]");
}

// The second route has the address that the tests expect to be used. The first one, on eth0, has
// to be passed over although it comes earlier.
const char kRoutes[] =
    "10.0.2.0/24 dev eth0 proto kernel scope link src 10.0.2.15\n"
    "192.168.1.0/24 dev wlan0 proto kernel scope link src 192.168.1.42\n";

TEST_F(ServerFakeAdb, TcpipSwitchOfAUsbDevice) {
    // The property read tells whether adbd already listens: a port number skips the switch and is
    // used for the connection, as 5556 in the second case, while an empty line or 0 means that it
    // does not. In the third case read 1 leads to the tcpip command, reads 2 and 3 are still
    // negative, and read 4 gives 5555.
    struct Case {
        const char *name;
        std::vector<std::pair<int, std::string>> getprop;  // call number, output
        int tcpip_rc;
        bool connects;
        std::vector<std::string> calls;  // after "[devices][-l]"
        std::vector<std::string> logs;
    } cases[] = {
        {"already on 5555, no restart of adbd",
         {{0, "5555\n"}},
         0,
         true,
         {"[-s][SER][shell][ip][route]", "[-s][SER][shell][getprop][service.adb.tcp.port]",
          "[connect][192.168.1.42:5555]"},
         {"INFO: Switching device SER to TCP/IP...",
          "INFO: TCP/IP mode already enabled on port 5555"}},
        {"already on another port",
         {{0, "5556\r\n"}},
         0,
         true,
         {"[-s][SER][shell][ip][route]", "[-s][SER][shell][getprop][service.adb.tcp.port]",
          "[connect][192.168.1.42:5556]"},
         {"INFO: TCP/IP mode already enabled on port 5556"}},
        {"enabled after polls",
         {{1, "\n"}, {2, "\n"}, {3, "0\n"}, {4, "5555\n"}},
         0,
         true,
         {"[-s][SER][shell][ip][route]", "[-s][SER][shell][getprop][service.adb.tcp.port]",
          "[-s][SER][tcpip][5555]", "[-s][SER][shell][getprop][service.adb.tcp.port]",
          "[-s][SER][shell][getprop][service.adb.tcp.port]",
          "[-s][SER][shell][getprop][service.adb.tcp.port]", "[connect][192.168.1.42:5555]"},
         {"INFO: Enabling TCP/IP mode on port 5555...", "INFO: Waiting for TCP/IP mode enabled...",
          "INFO: TCP/IP mode enabled on port 5555"}},
        {"adbd does not restart",
         {{0, "\n"}},
         1,
         false,
         {"[-s][SER][shell][ip][route]", "[-s][SER][shell][getprop][service.adb.tcp.port]",
          "[-s][SER][tcpip][5555]"},
         {"ERROR: Could not restart adbd in TCP/IP mode"}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        FakeAdb fresh;
        fresh.one_usb_device("SER");
        fresh.output("ip-route", kRoutes);
        // Call number 0 sets the answer for all reads; a positive number sets it for that read
        // only.
        for (const auto &[call, text] : c.getprop) {
            fresh.output("getprop", text, call);
        }
        fresh.exit_code("tcpip", c.tcpip_rc);
        fresh.output("connect", "connected\n");
        // The push ends the run, so the cases need neither a tunnel nor a device server.
        fresh.exit_code("push", 1);
        tv_server_params p = params();
        p.tcpip = true;
        LogCapture capture;
        ServerRun run(p);
        EXPECT_FALSE(run.run());
        std::vector<std::string> expected = {"[start-server]", "[devices][-l]"};
        expected.insert(expected.end(), c.calls.begin(), c.calls.end());
        // After a failed switch there is no address to connect to, so the list ends with the tcpip
        // command.
        if (c.connects) {
            const std::string &connect = c.calls.back();  // "[connect][ADDRESS]"
            expected.push_back("[-s][" + connect.substr(10, connect.size() - 11) +
                               "][push][" + fresh.server_file() +
                               "][/data/local/tmp/tessview-server.jar]");
        }
        EXPECT_EQ(fresh.calls(), expected);
        for (const std::string &line : c.logs) {
            EXPECT_TRUE(capture.contains(line)) << line;
        }
    }
}

TEST_F(ServerFakeAdb, TcpipSwitchFailures) {
    {
        // A serial of the form address:port is already a network device, so neither the route nor
        // the property is asked for.
        adb.output("devices", "List of devices attached\n192.168.1.42:5555\tdevice\n");
        adb.exit_code("push", 1);
        tv_server_params p = params();
        p.tcpip = true;
        LogCapture capture;
        ServerRun run(p);
        EXPECT_FALSE(run.run());
        EXPECT_TRUE(capture.contains("INFO: Device already connected via TCP/IP: 192.168.1.42:5555"));
        // Index 2 directly follows start-server and devices. rfind from position 0 returns 0 only
        // if the call begins with this text.
        EXPECT_EQ(adb.calls()[2].rfind("[-s][192.168.1.42:5555][push]", 0), 0u);
    }
    {
        FakeAdb fresh;
        fresh.one_usb_device("SER");
        // With the eth0 route alone no address is accepted, and the run ends before the property
        // is read.
        fresh.output("ip-route", "10.0.2.0/24 dev eth0 proto kernel scope link src 10.0.2.15\n");
        tv_server_params p = params();
        p.tcpip = true;
        LogCapture capture;
        ServerRun run(p);
        EXPECT_FALSE(run.run());
        EXPECT_TRUE(capture.contains("ERROR: Device IP not found"));
        EXPECT_EQ(fresh.calls().back(), "[-s][SER][shell][ip][route]");
    }
    {
        // 40 reads after the switch without 5555: the switch gives up without a message.
        FakeAdb fresh;
        fresh.one_usb_device("SER");
        fresh.output("ip-route", kRoutes);
        tv_server_params p = params();
        p.tcpip = true;
        ServerRun run(p);
        EXPECT_FALSE(run.run());
        std::vector<std::string> calls = fresh.calls();
        size_t getprops = 0;
        for (const std::string &call : calls) {
            // The comparison adds 1 for a property read and 0 for other calls.
            getprops += call == "[-s][SER][shell][getprop][service.adb.tcp.port]";
        }
        EXPECT_EQ(getprops, 1u + 1u + 40u);
        // That the last call is a read shows that no connection was tried after giving up.
        EXPECT_EQ(calls.back(), "[-s][SER][shell][getprop][service.adb.tcp.port]");
    }
}

TEST_F(ServerFakeAdb, StopEndsTheTcpipWait) {
    adb.one_usb_device("SER");
    adb.output("ip-route", kRoutes);
    tv_server_params p = params();
    p.tcpip = true;
    LogCapture capture;
    ServerRun run(p);
    // Set before start(), so that the run begins with it. A delay of 60 s makes sure that the
    // engine is waiting between two polls when the stop comes.
    run.server.tcpip_poll_delay = TV_TICK_FROM_SEC(60);
    run.start();
    // The stop must not come before the wait has begun, or it would end the run at an earlier
    // step.
    ASSERT_TRUE(tvtest::wait_log(capture, "INFO: Waiting for TCP/IP mode enabled..."));
    // The property never reads 5555 here, so only the stop can end the wait.
    run.stop_ends_run();
    EXPECT_TRUE(capture.contains("INFO: TCP/IP mode waiting interrupted"));
}

TEST_F(ServerFakeAdb, SelectionErrorsEndTheRun) {
    // The header line decides whether the output is a device list at all. With the header and no
    // entries no device was found; "garbage" exits with 0 but has no header, so the listing itself
    // failed.
    struct Case {
        std::string devices;
        int rc;
        std::vector<std::string> logs;
    } cases[] = {
        {"List of devices attached\n\n", 0, {"ERROR: Could not find any ADB device"}},
        {"List of devices attached\nA1\tdevice\n192.168.1.2:5555\tdevice\n", 0,
         {"ERROR: Multiple (2) ADB devices:",
          "ERROR: Select a device via -s (--serial), -d (--select-usb) or -e (--select-tcpip)"}},
        {"List of devices attached\nA1\tunauthorized usb:1-1 transport_id:2\n", 0,
         {"ERROR: Device is unauthorized:",
          "ERROR: A popup should open on the device to request authorization."}},
        {"error: cannot connect to daemon\n", 1,
         {"ERROR: \"adb devices -l\" returned with value 1", "ERROR: Could not list ADB devices"}},
        {"garbage\n", 0, {"ERROR: Could not list ADB devices"}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.logs.front());
        FakeAdb fresh;
        fresh.output("devices", c.devices);
        fresh.exit_code("devices", c.rc);
        LogCapture capture;
        ServerRun run(params());
        EXPECT_FALSE(run.run());
        for (const std::string &line : c.logs) {
            EXPECT_TRUE(capture.contains(line)) << line;
        }
        // No case may go further than the list: nothing is pushed when no single usable device was
        // found.
        EXPECT_EQ(fresh.calls(), (std::vector<std::string>{"[start-server]", "[devices][-l]"}));
    }
}

TEST_F(ServerFakeAdb, SerialRequestAndAndroidSerial) {
    adb.output("devices", "List of devices attached\nA1\tdevice\n192.168.1.2:5555\tdevice\n");
    // The push fails in the three runs below, but the serial was chosen before it and can still be
    // read from the server.
    adb.exit_code("push", 1);
    {
        tv_server_params p = params();
        // A requested address without a port matches a listed serial that has one.
        p.req_serial = "192.168.1.2";
        ServerRun run(p);
        EXPECT_FALSE(run.run());
        EXPECT_STREQ(run.server.serial, "192.168.1.2:5555");
    }
    {
        // The variable belongs to the whole process, so it is removed as soon as the run is over.
        // Left set, it could influence the choice in the next block and in later tests.
        setenv("ANDROID_SERIAL", "A1", 1);
        LogCapture capture;
        ServerRun run(params());
        EXPECT_FALSE(run.run());
        unsetenv("ANDROID_SERIAL");
        EXPECT_STREQ(run.server.serial, "A1");
        EXPECT_TRUE(capture.contains("INFO: Using ANDROID_SERIAL: A1"));
    }
    {
        tv_server_params p = params();
        // One of the two listed devices is on the network, so this choice is unique where no
        // choice at all would be an error.
        p.select_tcpip = true;
        ServerRun run(p);
        EXPECT_FALSE(run.run());
        EXPECT_STREQ(run.server.serial, "192.168.1.2:5555");
    }
}

TEST_F(ServerFakeAdb, KillAdbOnClose) {
    adb.one_usb_device();
    adb.device_server("Phone");
    tv_server_params p = params(tvtest::free_port());
    p.kill_adb_on_close = true;
    LogCapture capture;
    {
        // The adb server is killed when the run ends, so the log is read after the block.
        ServerRun run(p);
        ASSERT_TRUE(run.run());
    }
    EXPECT_EQ(adb.calls().back(), "[kill-server]");
    EXPECT_TRUE(capture.contains("INFO: Killing adb server..."));

    FakeAdb failing;
    failing.exit_code("start-server", 1);
    LogCapture capture2;
    ServerRun run(p);
    EXPECT_FALSE(run.run());
    // The kill is expected even when the adb server could not be started: the option holds for
    // failed runs too.
    EXPECT_EQ(failing.calls(), (std::vector<std::string>{"[start-server]", "[kill-server]"}));
    EXPECT_TRUE(capture2.contains("ERROR: Could not start adb server"));
}

TEST_F(ServerFakeAdb, ListModeReportsTheServerExit) {
    adb.one_usb_device();
    tv_server_params p = params();
    p.list = TV_OPTION_LIST_ENCODERS;
    {
        ServerRun run(p);
        EXPECT_TRUE(run.run());
    }
    EXPECT_EQ(adb.calls().back(), "[-s][0123456789ABCDEF]" + kLaunchPrefix + "[list_encoders=true]");
    // The four calls are start-server, devices, push and launch.
    EXPECT_EQ(adb.calls().size(), 4u) << "no tunnel in list mode";

    // The same fake goes on with a failing launch. In list mode the exit code of the server is the
    // result of the run, as there is no connection to judge it by.
    adb.exit_code("server", 1);
    LogCapture capture;
    ServerRun run(p);
    EXPECT_FALSE(run.run()) << "a failed listing is a failed start";
    EXPECT_TRUE(capture.contains("ERROR: \"tessview-server\" returned with value 1"));
}

TEST_F(ServerFakeAdb, ForwardAttemptsAgainstAnAbsentServer) {
    adb.one_usb_device();
    adb.hang("server");  // launched, but never listens
    tv_server_params p = params(tvtest::free_port());
    p.force_adb_forward = true;
    LogCapture capture;
    {
        ServerRun run(p);
        // No delay between attempts, so that all 100 failures pass quickly.
        run.server.connect_retry_delay = 0;
        EXPECT_FALSE(run.run());
    }
    EXPECT_TRUE(capture.contains("DEBUG: Remaining connection attempts: 100"));
    EXPECT_TRUE(capture.contains("DEBUG: Remaining connection attempts: 1"));
    // The counter in the message runs from 100 down to 1, which makes 100 lines; the prefix test
    // leaves the number out.
    size_t attempts = 0;
    for (const std::string &line : capture.lines()) {
        attempts += line.rfind("DEBUG: Remaining connection attempts: ", 0) == 0;
    }
    EXPECT_EQ(attempts, 100u);
    // (the launch logs itself from its own process: its line may come last)
    std::vector<std::string> calls = adb.calls();
    EXPECT_NE(std::find(calls.begin(), calls.end(),
                        "[-s][0123456789ABCDEF][forward][--remove][tcp:" +
                            std::to_string(p.port_range.first) + "]"),
              calls.end());
}

TEST_F(ServerFakeAdb, StopDuringForwardAttempts) {
    adb.one_usb_device();
    adb.hang("server");
    tv_server_params p = params(tvtest::free_port());
    p.force_adb_forward = true;
    LogCapture capture;
    ServerRun run(p);
    // With 60 s between attempts, the engine is sure to be in its first pause when the stop comes.
    run.server.connect_retry_delay = TV_TICK_FROM_SEC(60);
    run.start();
    ASSERT_TRUE(tvtest::wait_log(capture, "DEBUG: Remaining connection attempts: 100"));
    run.stop_ends_run();
    EXPECT_TRUE(capture.contains("INFO: Connection attempt stopped"));
    // A message with 99 would mean that the stop had let another attempt through.
    EXPECT_FALSE(capture.contains("Remaining connection attempts: 99"));
}

TEST_F(ServerFakeAdb, StopWhileAnAdbCommandOrTheAcceptBlocks) {
    // Each key hangs one step of the start, so the stop is tested at each place where the engine
    // waits for a child, and last where it waits for a connection.
    struct Case {
        const char *key;     // the command that blocks
        const char *needle;  // in its logged call
    } cases[] = {
        {"start-server", "[start-server]"},
        {"devices", "[devices]"},
        {"push", "[push]"},
        {"reverse", "[reverse]"},
        {"server", "[app_process]"},  // launched; the engine then blocks in accept
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.key);
        FakeAdb fresh;
        fresh.one_usb_device();
        fresh.hang(c.key);
        ServerRun run(params(tvtest::free_port()));
        run.start();
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        // The last logged call shows which step the engine has reached. The test for an empty log
        // must come first, because back() needs an element. If the call never appears, the loop
        // gives up after 10 s.
        while (std::chrono::steady_clock::now() < deadline &&
               (fresh.calls().empty() || fresh.calls().back().find(c.needle) == std::string::npos)) {
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        run.stop_ends_run();
        // Checked for each command and not only in TearDown, so that a child left behind is
        // reported with its key.
        EXPECT_TRUE(tvtest::no_children_left());
    }
}

TEST_F(ServerFakeAdb, AServerThatOutlivesItsSocketsIsKilled) {
    adb.one_usb_device();
    adb.device_server("Phone", FakeAdb::Fault::Lingers);
    LogCapture capture;
    {
        ServerRun run(params(tvtest::free_port()));
        // The time granted to the server after its sockets are closed; 100 ms keeps the test
        // short, since this server never uses it to leave.
        run.server.exit_timeout = TV_TICK_FROM_MS(100);
        ASSERT_TRUE(run.run());
        run.stop_and_join();
    }
    // The call must return and TearDown must find no child, so the lingering process was killed
    // and reaped too.
    EXPECT_TRUE(capture.contains("WARN: Killing the server..."));
}

TEST_F(ServerFakeAdb, ShortDeviceNameFails) {
    adb.one_usb_device();
    // The stream ends after 5 bytes of the name. A partial name has to fail the start, even though
    // the sockets themselves were connected.
    adb.device_server("Phone", FakeAdb::Fault::TruncatedName);
    LogCapture capture;
    ServerRun run(params(tvtest::free_port()));
    EXPECT_FALSE(run.run());
    EXPECT_TRUE(capture.contains("ERROR: Could not retrieve device information"));
    // The tunnel was closed once the sockets were joined, before the name was read.
    EXPECT_EQ(adb.calls().back(),
              "[-s][0123456789ABCDEF][reverse][--remove][localabstract:tessview_12345678]");
}

// A device server that joins only its first socket ends the start, the tunnel removed and the
// server killed: when it closed that socket at once, when it stalls only after the wait.
TEST_F(ServerFakeAdb, ADeviceThatJoinsOnlyItsFirstSocketEndsTheStart) {
    struct Case {
        FakeAdb::Fault fault;
        const char *error;
    } cases[] = {
        {FakeAdb::Fault::HalfConnected,
         "ERROR: The device closed the video socket before connecting the audio socket"},
        {FakeAdb::Fault::Stalls, "ERROR: The device did not connect the audio socket within 300 ms"},
    };
    for (const Case &c : cases) {
        FakeAdb fresh;
        fresh.one_usb_device();
        fresh.device_server("Phone", c.fault);
        LogCapture capture;
        ServerRun run(params(tvtest::free_port()));
        // The closed socket must be noticed long before this.
        run.server.next_socket_timeout =
            c.fault == FakeAdb::Fault::Stalls ? TV_TICK_FROM_MS(300) : TV_TICK_FROM_SEC(60);
        auto t0 = std::chrono::steady_clock::now();
        EXPECT_FALSE(run.run());
        EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(20));
        EXPECT_TRUE(capture.contains(c.error)) << ::testing::PrintToString(capture.lines());
        // The tunnel is removed although the start failed, and nothing is sent to adb after that.
        EXPECT_EQ(fresh.calls().back(),
                  "[-s][0123456789ABCDEF][reverse][--remove][localabstract:tessview_12345678]");
        run.stop_and_join();
    }
}

TEST_F(ServerFakeAdb, AFullNameFieldOfTwoByteCharactersIsCutBetweenThem) {
    adb.one_usb_device();
    std::string e32;
    // 32 characters of 2 bytes fill the 64 bytes of the name field. Keeping 63 would leave half of
    // the last character, so the name is cut to 31 characters, which are 62 bytes.
    for (int i = 0; i < 32; i++) {
        e32 += "\xc3\xa9";
    }
    adb.device_server(e32);
    ServerRun run(params(tvtest::free_port()));
    ASSERT_TRUE(run.run());
    EXPECT_EQ(std::string(run.server.info.device_name), e32.substr(0, 62));
}

TEST_F(ServerFakeAdb, AFullNameFieldKeepsItsFirst63Bytes) {
    adb.one_usb_device();
    // 70 bytes are more than the field of 64 can hold, and the last of those makes room for the
    // terminating zero. One-byte characters need no further cut, so 63 remain.
    adb.device_server(std::string(70, 'x'));
    ServerRun run(params(tvtest::free_port()));
    ASSERT_TRUE(run.run());
    EXPECT_EQ(std::string(run.server.info.device_name), std::string(63, 'x'));
    EXPECT_EQ(ServerRun::tag(run.server.video_socket), "V") << "exactly 64 bytes were read";
}

TEST_F(ServerFakeAdb, MissingServerFile) {
    adb.one_usb_device();
    // The second path exists but is a directory, so a test for existence alone would not be
    // enough.
    for (std::string path : {adb.dir() + "/absent", adb.dir()}) {
        // Replaces the placeholder file that the fixture's FakeAdb had set.
        setenv("TESSVIEW_SERVER_PATH", path.c_str(), 1);
        LogCapture capture;
        ServerRun run(params());
        EXPECT_FALSE(run.run());
        // (SDL drops the message's final line end)
        EXPECT_TRUE(capture.contains("ERROR: '" + path +
                                     "' does not exist or is not a regular file"));
    }
    // The file is looked at only after a device was chosen, so the list of devices is the last
    // call.
    EXPECT_EQ(adb.calls().back(), "[devices][-l]") << "nothing pushed";
}

TEST_F(ServerFakeAdb, InvalidParameterRunsNothingOnTheDevice) {
    adb.one_usb_device();
    tv_server_params p = params(tvtest::free_port());
    // The semicolon would end the command in the device's shell and start another one. The value
    // is refused and not quoted.
    p.max_fps = "60;reboot";
    LogCapture capture;
    ServerRun run(p);
    EXPECT_FALSE(run.run());
    EXPECT_TRUE(capture.contains("ERROR: Invalid server param: [60;reboot]"));
    // Not even start-server was run, so the parameters are checked before the first adb command.
    EXPECT_TRUE(adb.calls().empty());
}

// Uses no fixture, because the fixture's FakeAdb would provide a working adb.
TEST(AdbRunner, MissingAdbProgram) {
    tvtest::TempDir dir;
    std::string path = dir.file("no-adb");
    // Points into the local string and is not a copy, so it has to be reset before the string goes
    // away and must not be freed.
    adb_executable = path.data();
    LogCapture capture;
    EXPECT_FALSE(tv_adb_start_server(nullptr));
    adb_executable = nullptr;
    std::vector<std::string> lines = capture.lines();
    // The first two lines and the last one are fixed; comparing with back() leaves room for others
    // in between.
    ASSERT_GE(lines.size(), 3u);
    EXPECT_EQ(lines[0], "ERROR: Command not found: [" + path + "], [start-server]");
    EXPECT_EQ(lines[1], "ERROR: (make 'adb' accessible from your PATH or define its fullpath in "
                        "the ADB environment variable)");
    EXPECT_EQ(lines.back(), "ERROR: Could not execute \"adb start-server\"");
}

}  // namespace

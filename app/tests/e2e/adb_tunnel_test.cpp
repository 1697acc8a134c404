/*
 * Opens and closes adb tunnels against a fake adb, which records its command lines and fails where
 * a test tells it to. Tests set the exit codes before they open the tunnel, then compare its
 * fields, the recorded calls and the log with what they expect. They go from a reverse tunnel,
 * where the client listens on a local port, through the fallback to a forward one, to the cases in
 * which no command may run at all.
 */
#include <gtest/gtest.h>
#include <string>
#include <vector>

#include "adb/adb_tunnel.h"
#include "fake_adb.h"
#include "test_support.h"
#include "util/intr.h"
#include "util/net.h"

namespace {

using tvtest::FakeAdb;
using tvtest::LogCapture;

// The serial is always SER, which is why it appears in each expected command. TearDown also checks
// that no child process was left unreaped.
class AdbTunnel : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(tv_intr_init(&intr));
        tv_adb_tunnel_init(&tunnel);
    }
    void TearDown() override {
        tv_intr_destroy(&intr);
        EXPECT_TRUE(tvtest::no_children_left());
    }
    // The range includes both ends, so equal values mean a single port to try.
    bool open(uint16_t first, uint16_t last, bool force_forward,
              const char *name = "tessview_0000abcd") {
        return tv_adb_tunnel_open(&tunnel, &intr, "SER", name, {first, last}, force_forward);
    }

    FakeAdb adb;
    struct tv_intr intr;
    struct tv_adb_tunnel tunnel;
};

TEST_F(AdbTunnel, ReverseListensOnTheLocalPortAndCloses) {
    uint16_t port = tvtest::free_port();
    std::string p = std::to_string(port);
    ASSERT_TRUE(open(port, port, false));
    EXPECT_TRUE(tunnel.enabled);
    EXPECT_FALSE(tunnel.forward);
    EXPECT_EQ(tunnel.local_port, port);
    ASSERT_NE(tunnel.server_socket, nullptr);
    EXPECT_EQ(net_local_port(tunnel.server_socket), port);

    EXPECT_TRUE(tv_adb_tunnel_close(&tunnel, &intr, "SER", "tessview_0000abcd"));
    EXPECT_FALSE(tunnel.enabled);
    EXPECT_EQ(tunnel.server_socket, nullptr);
    // The whole list is compared, so an extra command or another order fails too.
    EXPECT_EQ(adb.calls(), (std::vector<std::string>{
                               "[-s][SER][reverse][localabstract:tessview_0000abcd][tcp:" + p + "]",
                               "[-s][SER][reverse][--remove][localabstract:tessview_0000abcd]",
                           }));
}

TEST_F(AdbTunnel, APortThatCannotBeListenedOnFallsBackToForwardOnTheSamePort) {
    // The port is taken by another listener.
    struct tv_socket *taken = net_socket();
    // Port 0 lets the system choose a free port, which is then read back from the socket.
    ASSERT_TRUE(net_listen(taken, IPV4_LOCALHOST, 0, 1));
    uint16_t port = net_local_port(taken);
    std::string p = std::to_string(port);
    // The removal of the reverse tunnel fails as well, to show that this only adds a warning and
    // does not prevent the fallback.
    adb.exit_code("reverse-remove", 1);
    LogCapture capture;
    ASSERT_TRUE(open(port, port, false));
    // The other listener has to live until open has returned, or the port would be free for the
    // reverse tunnel.
    net_socket_destroy(taken);
    EXPECT_TRUE(tunnel.enabled);
    EXPECT_TRUE(tunnel.forward);
    EXPECT_EQ(tunnel.local_port, port);
    EXPECT_EQ(adb.calls(), (std::vector<std::string>{
                               "[-s][SER][reverse][localabstract:tessview_0000abcd][tcp:" + p + "]",
                               "[-s][SER][reverse][--remove][localabstract:tessview_0000abcd]",
                               "[-s][SER][forward][tcp:" + p + "][localabstract:tessview_0000abcd]",
                           }));
    std::vector<std::string> expected = {
        "ERROR: \"adb reverse --remove\" returned with value 1",
        "WARN: Could not remove reverse tunnel on port " + p,
        "ERROR: Could not listen on port " + p,
        "WARN: 'adb reverse' failed, fallback to 'adb forward'",
    };
    EXPECT_EQ(capture.lines(), expected);

    EXPECT_TRUE(tv_adb_tunnel_close(&tunnel, &intr, "SER", "tessview_0000abcd"));
    EXPECT_FALSE(tunnel.enabled);
    EXPECT_TRUE(tunnel.forward) << "the mode stays readable after closing";
    // A forward tunnel is removed by its local port, a reverse one by its socket name.
    EXPECT_EQ(adb.calls().back(), "[-s][SER][forward][--remove][tcp:" + p + "]");
}

TEST_F(AdbTunnel, AFailedReverseCommandEndsTheReverseAttempts) {
    // The range has 17 ports, yet one reverse command is expected: when the command itself fails,
    // another port is not tried.
    adb.exit_code("reverse", 1);
    ASSERT_TRUE(open(27183, 27199, false));
    EXPECT_EQ(tunnel.local_port, 27183);
    EXPECT_EQ(adb.calls(), (std::vector<std::string>{
                               "[-s][SER][reverse][localabstract:tessview_0000abcd][tcp:27183]",
                               "[-s][SER][forward][tcp:27183][localabstract:tessview_0000abcd]",
                           }));
}

TEST_F(AdbTunnel, ForwardTriesEachPortOfTheRange) {
    // The third argument picks the call that fails. The first and second do, for 27183 and 27184,
    // so the third call succeeds on 27185.
    adb.exit_code("forward", 1, 1);
    adb.exit_code("forward", 1, 2);
    LogCapture capture;
    ASSERT_TRUE(open(27183, 27190, true));
    EXPECT_EQ(tunnel.local_port, 27185);
    EXPECT_TRUE(tunnel.forward);
    EXPECT_EQ(adb.calls().size(), 3u);
    EXPECT_EQ(adb.calls().back(), "[-s][SER][forward][tcp:27185][localabstract:tessview_0000abcd]");
    EXPECT_TRUE(capture.contains("WARN: Could not forward port 27183, retrying on 27184"));
    EXPECT_TRUE(capture.contains("WARN: Could not forward port 27184, retrying on 27185"));
}

TEST_F(AdbTunnel, ForwardFailures) {
    // Without a call number every forward command fails.
    adb.exit_code("forward", 1);
    {
        LogCapture capture;
        EXPECT_FALSE(open(27183, 27184, true));
        EXPECT_FALSE(tunnel.enabled);
        // A range is named in full in the error, while a single port, as below, gets a message of
        // its own.
        EXPECT_EQ(capture.lines().back(), "ERROR: Could not forward any port in range 27183:27184");
    }
    {
        LogCapture capture;
        EXPECT_FALSE(open(27183, 27183, true));
        EXPECT_EQ(capture.lines().back(), "ERROR: Could not forward port 27183");
    }
    // Two calls for the range of two ports and one for the single port.
    EXPECT_EQ(adb.calls().size(), 3u);
}

TEST_F(AdbTunnel, ATooLongSocketNameRunsNothing) {
    std::string name(109, 'n');  // "localabstract:" + 109 characters is one too many
    LogCapture capture;
    EXPECT_FALSE(open(27183, 27183, false, name.c_str()));
    // The name error comes twice because the reverse attempt and the forward fallback each build
    // the name.
    EXPECT_EQ(capture.lines(), (std::vector<std::string>{
                                   "ERROR: Could not write socket name",
                                   "WARN: 'adb reverse' failed, fallback to 'adb forward'",
                                   "ERROR: Could not write socket name",
                                   "ERROR: Could not forward port 27183",
                               }));
    EXPECT_TRUE(adb.calls().empty());

    // 108 characters fit.
    std::string fits(108, 'n');
    // Makes the reverse attempt end after its command, so the test needs no listening socket on
    // this port.
    adb.exit_code("reverse", 1);
    ASSERT_TRUE(open(27183, 27183, false, fits.c_str()));
    EXPECT_EQ(adb.calls().front(), "[-s][SER][reverse][localabstract:" + fits + "][tcp:27183]");
}

TEST_F(AdbTunnel, AnInterruptedTunnelRunsNothing) {
    // Interrupted before opening: neither the reverse attempt nor the fallback may start a
    // process.
    tv_intr_interrupt(&intr);
    EXPECT_FALSE(open(27183, 27199, false));
    EXPECT_FALSE(tunnel.enabled);
    EXPECT_TRUE(adb.calls().empty());
}

}  // namespace

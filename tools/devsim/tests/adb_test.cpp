// devsim's fake adbd as Debian's adb client and server see it.
#include <algorithm>
#include <chrono>
#include <thread>
#include <vector>
#include <cstring>
#include <sys/socket.h>
#include <netinet/in.h>
#include <arpa/inet.h>

#include "helpers.h"

using namespace dstest;
using namespace std::string_literals;

namespace {

// Runs the adb client against simulated devices and compares what it prints with the profile's
// values, the files in the device's tree and the logged events. Most tests start a device inside
// the test process; two run the devsim program as a child and steer it by commands, and one speaks
// the adb protocol over raw sockets. A device has to be started before its serial or port is used.
// Events may arrive after the adb command has returned, so the tests wait for them with a time
// limit.
class AdbTest : public AdbEnv {};


TEST_F(AdbTest, ListedWithModelAndShellAnswersFromTheProfile) {
    auto o = options("realwear-navigator-520");
    o.registration = devsim::Register::none;  // the adb client connects it itself
    devsim::Device dev(o);
    std::string error;
    ASSERT_TRUE(dev.start(&error)) << error;
    // The serial of this device is also the address to connect to, which is why it can be passed
    // to connect unchanged.
    AdbRun conn = adb({"connect", dev.serial()});
    EXPECT_EQ(conn.out, "connected to " + dev.serial() + "\n");

    AdbRun list = adb({"devices", "-l"});
    EXPECT_EQ(list.status, 0);
    EXPECT_TRUE(listed(list.out, dev.serial(), "device")) << list.out;
    EXPECT_NE(list.out.find("model:T21G"), std::string::npos) << list.out;

    // shell v2 (stdout, stderr and the exit status apart), with $(...), pipes and loops.
    AdbRun r = adb({"-s", dev.serial(), "shell",
                 "echo M=$(getprop ro.product.manufacturer)/$(getprop ro.product.model); "
                 "wm size; for i in 1 2 3; do echo $i; done | wc -l; echo oops >&2; exit 7"});
    // The 7 can only get here through shell v2, as the legacy protocol carries no exit status.
    EXPECT_EQ(r.status, 7);
    EXPECT_NE(r.out.find("M=RealWear inc./T21G\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("Physical size: 1280x720\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("3\n"), std::string::npos) << r.out;
    // The word was written to stderr, so the captured output holds both streams; that is why these
    // checks search it instead of comparing the whole.
    EXPECT_NE(r.out.find("oops"), std::string::npos) << r.out;

    // legacy shell (-x) and exec-out
    AdbRun v1 = adb({"-s", dev.serial(), "shell", "-x", "getprop ro.serialno; settings get global device_name"});
    EXPECT_EQ(v1.out, "MPA2240100123\nNavigator 520\n");
    AdbRun ex = adb({"-s", dev.serial(), "exec-out", "setprop persist.x 42; getprop persist.x; ip route"});
    EXPECT_NE(ex.out.find("42\n"), std::string::npos) << ex.out;
    // The simulated wlan address lies in the loopback range, and only its first part is fixed
    // here.
    EXPECT_NE(ex.out.find("dev wlan0 proto kernel scope link src 127."), std::string::npos) << ex.out;

    // The tools' calls reach the event log.
    auto ev = dev.wait_event(
        [](const nlohmann::json &e) {
            return e["event"] == "tool" && e["name"] == "setprop" &&
                   e["args"] == nlohmann::json::array({"persist.x", "42"});
        },
        std::chrono::seconds(5));
    EXPECT_TRUE(ev.has_value());
    // The same events are read back from the log file, which checks the file as well as the
    // waiting call above.
    auto logged = devsim::read_event_log(dir + "/events.jsonl");
    bool found = false;
    for (auto &e : logged)
        if (e["event"] == "shell" && e["protocol"] == "v1") found = true;
    EXPECT_TRUE(found) << "no v1 shell event in the log file";
}

TEST_F(AdbTest, PushAndPullKeepEveryByte) {
    devsim::Device dev(options());
    std::string error;
    ASSERT_TRUE(dev.start(&error)) << error;
    // 5242897 bytes: 80 full sync chunks of 64 KiB and a last one of 17 bytes, so a short final
    // chunk is covered too.
    std::string data(5 * 1024 * 1024 + 17, '\0');
    uint32_t x = 12345;
    // A generator with a fixed start gives the same bytes on each run. The unsigned arithmetic
    // wraps by definition, and the shift takes the better mixed middle bits.
    for (auto &c : data) c = static_cast<char>((x = x * 1103515245 + 12345) >> 16);
    // The temporary stream is closed at the end of the statement, so the whole file is on disk
    // before adb reads it.
    std::ofstream(dir + "/in.bin", std::ios::binary) << data;

    AdbRun push = adb({"-s", dev.serial(), "push", dir + "/in.bin", "/sdcard/Download/new/in.bin"});
    ASSERT_EQ(push.status, 0) << push.out;
    // /sdcard is a link into /storage/emulated/0, resolved inside the tree.
    EXPECT_EQ(slurp(dev.tree() + "/storage/emulated/0/Download/new/in.bin"), data);
    AdbRun pull = adb({"-s", dev.serial(), "pull", "/sdcard/Download/new/in.bin", dir + "/out.bin"});
    ASSERT_EQ(pull.status, 0) << pull.out;
    EXPECT_EQ(slurp(dir + "/out.bin"), data);

    AdbRun missing = adb({"-s", dev.serial(), "pull", "/sdcard/none.bin", dir + "/none.bin"});
    EXPECT_NE(missing.status, 0);
    // A path that climbs out stays inside the tree.
    std::ofstream(dir + "/small.txt") << "inside";
    AdbRun climb = adb({"-s", dev.serial(), "push", dir + "/small.txt", "/../../../../escape.txt"});
    EXPECT_EQ(climb.status, 0) << climb.out;
    EXPECT_EQ(slurp(dev.tree() + "/escape.txt"), "inside");
    EXPECT_FALSE(std::filesystem::exists(std::filesystem::path(dev.tree()).parent_path() / "escape.txt"));

    // Two pushes have happened by now and the checks below expect the first, so the wait has to
    // look through past events from the oldest on.
    auto ev = dev.wait_event([](const nlohmann::json &e) { return e["event"] == "push"; },
                             std::chrono::seconds(2));
    ASSERT_TRUE(ev.has_value());
    EXPECT_EQ((*ev)["path"], "/sdcard/Download/new/in.bin");
    EXPECT_EQ((*ev)["size"], data.size());
}

std::string pattern(size_t n, uint32_t seed) {
    // The same length and seed give the same bytes, so a test can use another seed for each
    // transfer and notice data that came from the wrong one.
    std::string s(n, '\0');
    for (auto &c : s) c = static_cast<char>((seed = seed * 1103515245 + 12345) >> 16);
    return s;
}

// Sends data from one socket while the other reads it: larger than any window on the way.
void carries(int from, int to, const std::string &data) {
    // Writing needs its own thread: once the buffers on the way are full the send blocks until the
    // other end reads, and a single thread would wait for itself.
    std::thread writer([&] { EXPECT_TRUE(send_all(from, data)); });
    std::string got(data.size(), '\0');
    EXPECT_TRUE(read_exact(to, got.data(), got.size()));
    writer.join();
    // Compared with == inside EXPECT_TRUE, so that a failure does not print both strings in full.
    EXPECT_TRUE(got == data) << "bytes differ";
}

TEST_F(AdbTest, ReverseAndForwardCarryBytesBothWays) {
    devsim::Device dev(options());
    std::string error;
    ASSERT_TRUE(dev.start(&error)) << error;

    // reverse: a device program connects to its abstract name and reaches the computer's port.
    uint16_t port;
    // The computer's side listens before the reverse is used, since the connection made through it
    // has to find an open port.
    int lfd = listen_local(&port);
    ASSERT_GE(lfd, 0);
    ASSERT_EQ(adb({"-s", dev.serial(), "reverse", "localabstract:rev_test", "tcp:" + std::to_string(port)}).status, 0);
    AdbRun list = adb({"-s", dev.serial(), "reverse", "--list"});
    EXPECT_NE(list.out.find("localabstract:rev_test tcp:" + std::to_string(port)), std::string::npos) << list.out;
    int dfd = dev.connect_abstract("rev_test");
    ASSERT_GE(dfd, 0);
    set_timeout(dfd);
    int hfd = accept_one(lfd);
    ASSERT_GE(hfd, 0);
    carries(dfd, hfd, pattern(300000, 1));
    carries(hfd, dfd, pattern(300000, 2));
    char buf[1];
    close(hfd);
    EXPECT_EQ(read(dfd, buf, 1), 0);  // the computer's close reaches the device side
    close(dfd);
    close(lfd);
    EXPECT_EQ(adb({"-s", dev.serial(), "reverse", "--remove", "localabstract:rev_test"}).status, 0);
    // The second removal must fail, which shows that the first one really took the entry away.
    EXPECT_NE(adb({"-s", dev.serial(), "reverse", "--remove", "localabstract:rev_test"}).status, 0);

    // forward: the computer's port reaches a device program listening on an abstract name.
    int dl = dev.listen_abstract("fwd_test");
    ASSERT_GE(dl, 0);
    AdbRun fwd = adb({"-s", dev.serial(), "forward", "tcp:0", "localabstract:fwd_test"});
    ASSERT_EQ(fwd.status, 0) << fwd.out;
    // With tcp:0 adb picks a free port and prints it, and that number is the only way to learn it.
    int fport = atoi(fwd.out.c_str());
    ASSERT_GT(fport, 0) << fwd.out;
    int cfd = connect_local(static_cast<uint16_t>(fport));
    ASSERT_GE(cfd, 0);
    set_timeout(cfd);
    ASSERT_TRUE(send_all(cfd, "x"));  // the adb server opens the device stream on first use
    int afd = accept_one(dl);
    ASSERT_GE(afd, 0);
    // Takes the leading "x" out of the stream; left there, it would shift the bytes compared next
    // by one.
    ASSERT_TRUE(read_exact(afd, buf, 1));
    carries(cfd, afd, pattern(300000, 3));
    carries(afd, cfd, pattern(300000, 4));
    close(afd);
    close(cfd);
    close(dl);
    // A forward to a name nobody listens on is refused by the device: the connection just ends.
    AdbRun fwd2 = adb({"-s", dev.serial(), "forward", "tcp:0", "localabstract:nobody"});
    int nfd = connect_local(static_cast<uint16_t>(atoi(fwd2.out.c_str())));
    ASSERT_GE(nfd, 0);
    set_timeout(nfd);
    // The result is ignored, because the connection may already be ending. The byte is still
    // needed to make the server open the stream.
    send_all(nfd, "x");
    // The connect above succeeds because the adb server accepts it, so the refusal shows only
    // here, as 0 for a close or -1 for a reset. The event below proves that the device was asked.
    EXPECT_LE(read(nfd, buf, 1), 0);
    close(nfd);
    auto ev = dev.wait_event([](const nlohmann::json &e) {
        return e["event"] == "forward_open" && e["destination"] == "localabstract:nobody";
    }, std::chrono::seconds(5));
    ASSERT_TRUE(ev.has_value());
    EXPECT_EQ((*ev)["ok"], false);
}

// A device program's writes paced like video frames reach the computer without waiting for
// acknowledgements on the way (a held-back write costs the delayed-ACK time, 40 ms or more).
TEST_F(AdbTest, PacedWritesArriveWithoutDelay) {
    devsim::Device dev(options());
    std::string error;
    ASSERT_TRUE(dev.start(&error)) << error;
    uint16_t port;
    int lfd = listen_local(&port);
    ASSERT_GE(lfd, 0);
    ASSERT_EQ(adb({"-s", dev.serial(), "reverse", "localabstract:paced", "tcp:" + std::to_string(port)}).status, 0);
    int dfd = dev.connect_abstract("paced");
    ASSERT_GE(dfd, 0);
    set_timeout(dfd);
    int hfd = accept_one(lfd);
    ASSERT_GE(hfd, 0);
    set_timeout(hfd);
    // Both ends run in this process and use the same steady clock, so a send time can be
    // subtracted from an arrival time directly.
    auto now_us = [] {
        return std::chrono::duration_cast<std::chrono::microseconds>(
                   std::chrono::steady_clock::now().time_since_epoch()).count();
    };
    // Small and frame-sized writes, 16 ms apart; each starts with its send time.
    const size_t sizes[] = {100, 17000, 3000, 40000};
    // Fifteen rounds of the four sizes, close to a second of writing at 16 ms each.
    const int count = 60;
    std::thread writer([&] {
        for (int i = 0; i < count; i++) {
            // Reader and writer both derive the size from i, so the stream needs no length field.
            // The message is built before the clock is read, which keeps that work out of the
            // delay.
            std::string msg = pattern(sizes[i % 4], static_cast<uint32_t>(i));
            int64_t t = now_us();
            // Overwrites the first 8 bytes of the pattern; the smallest message has 100, so the
            // time fits in each.
            memcpy(msg.data(), &t, sizeof t);
            if (!send_all(dfd, msg)) return;
            std::this_thread::sleep_for(std::chrono::milliseconds(16));
        }
    });
    std::vector<double> delays_ms;
    for (int i = 0; i < count; i++) {
        std::string got(sizes[i % 4], '\0');
        // Leaves the loop instead of the test: returning with the writer not yet joined would
        // destroy a running std::thread and end the program.
        if (!read_exact(hfd, got.data(), got.size())) break;
        int64_t sent;
        memcpy(&sent, got.data(), sizeof sent);
        delays_ms.push_back((double) (now_us() - sent) / 1000.0);
    }
    writer.join();
    // Has to come before the median, which indexes element 30 and would read past the end if
    // messages were missing.
    ASSERT_EQ(delays_ms.size(), (size_t) count);
    std::sort(delays_ms.begin(), delays_ms.end());
    // The limit lies below the 16 ms pace and far below a delayed acknowledgement. The median lets
    // a few slow messages on a busy machine pass.
    EXPECT_LT(delays_ms[count / 2], 15.0) << "median; the slowest took " << delays_ms.back() << " ms";
    close(hfd);
    close(dfd);
    close(lfd);
}

TEST_F(AdbTest, UnauthorizedOfflineAndEmulatorDevices) {
    auto o1 = options(), o2 = options(), o3 = options();
    o1.state = devsim::State::unauthorized;
    o2.state = devsim::State::offline;
    o3.registration = devsim::Register::emulator;
    devsim::Device unauthorized(o1), offline(o2), emulator(o3);
    std::string error;
    ASSERT_TRUE(unauthorized.start(&error)) << error;
    ASSERT_TRUE(offline.start(&error)) << error;
    ASSERT_TRUE(emulator.start(&error)) << error;
    // adb names an emulator after its console port, one below its adb port: adb port 5555 gives
    // emulator-5554.
    EXPECT_EQ(emulator.serial(), "emulator-" + std::to_string(emulator.port() - 1));
    AdbRun list = adb({"devices"});
    EXPECT_TRUE(listed(list.out, unauthorized.serial(), "unauthorized")) << list.out;
    EXPECT_TRUE(listed(list.out, offline.serial(), "offline")) << list.out;
    EXPECT_TRUE(listed(list.out, emulator.serial(), "device")) << list.out;
    AdbRun denied = adb({"-s", unauthorized.serial(), "shell", "echo hi"});
    EXPECT_NE(denied.status, 0);
    EXPECT_NE(denied.out.find("unauthorized"), std::string::npos) << denied.out;
    // The newline matters, as the letters "hi" may also stand inside a word of adb's error
    // message.
    EXPECT_EQ(denied.out.find("hi\n"), std::string::npos) << denied.out;
    EXPECT_EQ(adb({"-s", emulator.serial(), "shell", "getprop ro.product.model"}).out, "Pixel 7\n");
}

TEST_F(AdbTest, UnplugAndPlugAgain) {
    auto cabled = options(), tcp = options();
    cabled.registration = devsim::Register::emulator;
    // Each round has its own device, destroyed at the end of the body, so the second kind starts
    // with the first one gone.
    for (auto *o : {&cabled, &tcp}) {
        devsim::Device dev(*o);
        std::string error;
        ASSERT_TRUE(dev.start(&error)) << error;
        SCOPED_TRACE(dev.serial());
        EXPECT_EQ(dev.command("unplug"), "ok");
        bool gone = false;  // an emulator disappears, a TCP/IP device turns offline
        // Up to 250 looks with 20 ms between them, so at least 5 seconds pass before the test
        // gives up.
        for (int i = 0; i < 250 && !gone; i++) {
            gone = !listed(adb({"devices"}).out, dev.serial(), "device");
            if (!gone) std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        EXPECT_TRUE(gone);
        EXPECT_NE(adb({"-s", dev.serial(), "shell", "echo gone"}).status, 0);
        EXPECT_EQ(dev.command("plug"), "ok");
        // Not polled, unlike the unplug: plug has to return only when adb lists the device again.
        EXPECT_TRUE(listed(adb({"devices"}).out, dev.serial(), "device"));
        EXPECT_EQ(adb({"-s", dev.serial(), "shell", "echo back"}).out, "back\n");
    }
}

TEST_F(AdbTest, TcpipListensOnTheWlanAddress) {
    devsim::Device dev(options());
    std::string error;
    ASSERT_TRUE(dev.start(&error)) << error;
    AdbRun route = adb({"-s", dev.serial(), "shell", "ip route"});
    std::istringstream words(route.out);
    std::vector<std::string> w;
    for (std::string t; words >> t;) w.push_back(t);
    ASSERT_GE(w.size(), 9u) << route.out;
    // The route reads "NET dev wlan0 proto kernel scope link src ADDRESS", so counted from 0 the
    // address is word 8.
    std::string addr = w[8];
    // A kernel-given port stands in for 5555, which parallel tests would share.
    uint16_t port;
    int probe = listen_local(&port);
    // Closed at once, as only the number is wanted and the device must be able to bind it.
    close(probe);
    AdbRun tcpip = adb({"-s", dev.serial(), "tcpip", std::to_string(port)});
    EXPECT_NE(tcpip.out.find("restarting in TCP mode port: " + std::to_string(port)), std::string::npos) << tcpip.out;
    // The old serial is still used here, so the first connection has to go on working after the
    // switch.
    EXPECT_EQ(adb({"-s", dev.serial(), "shell", "getprop service.adb.tcp.port"}).out, std::to_string(port) + "\n");
    std::string target = addr + ":" + std::to_string(port);
    AdbRun conn = adb({"connect", target});
    EXPECT_NE(conn.out.find("connected to " + target), std::string::npos) << conn.out;
    EXPECT_EQ(adb({"-s", target, "shell", "getprop ro.product.model"}).out, "Pixel 7\n");
    adb({"disconnect", target});
}

TEST_F(AdbTest, FarmOfTwentyListedWithinTenSeconds) {
    devsim::DevsimProcess farm;
    std::string error;
    // Taken before the start, so the ten seconds cover launching all twenty devices and listing
    // them.
    auto t0 = std::chrono::steady_clock::now();
    ASSERT_TRUE(farm.start(DEVSIM_PROGRAM,
                           {"farm", "--profile", "phone", "--count", "20", "--adb-port",
                            std::to_string(adb_port), "--root", dir, "--log", dir + "/farm.jsonl"},
                           20, std::chrono::seconds(10), &error))
        << error;
    AdbRun list = adb({"devices", "-l"});
    auto elapsed = std::chrono::steady_clock::now() - t0;
    EXPECT_LT(elapsed, std::chrono::seconds(10));
    for (auto &r : farm.ready()) EXPECT_TRUE(listed(list.out, r.serial, "device")) << r.serial;
    EXPECT_EQ(farm.ready().size(), 20u);
    // Commands route by serial; with no server running there is no session to send to.
    EXPECT_EQ(farm.command(farm.ready()[3].serial + " clipboard hi"), "error: no server session");
    EXPECT_EQ(farm.stop(), 0);
    // Stopping removes the trees.
    int trees = 0;
    // The farm was given this folder as its root, so a tree left behind would show up here under
    // its device- name.
    for (auto &e : std::filesystem::directory_iterator(dir))
        if (e.path().filename().string().rfind("device-", 0) == 0) trees++;
    EXPECT_EQ(trees, 0);
}

// An adb peer that ends its connection while a reverse forward it asked for is being set up
// (the adb server killed, an unplug, a bad packet): the device lives on, without a listener left
// behind. Raw connections straight to the fake adbd, many times, so that some end inside it.
TEST_F(AdbTest, AConnectionEndingDuringAReverseForwardLeavesTheDeviceRunning) {
    auto o = options();
    o.adb_port = 0;  // no adb server: this test is the peer
    devsim::Device dev(o);
    std::string error;
    ASSERT_TRUE(dev.start(&error)) << error;
    auto le32 = [](std::string *out, uint32_t v) {
        // Low byte first, as adb sends its numbers: 0x4e584e43 becomes 43 4e 58 4e, which reads
        // CNXN.
        for (int i = 0; i < 4; i++) out->push_back(static_cast<char>((v >> (8 * i)) & 0xff));
    };
    auto packet = [&](uint32_t cmd, uint32_t a0, uint32_t a1, const std::string &data) {
        std::string p;
        uint32_t sum = 0;
        // The loop variable is unsigned so that bytes from 0x80 up add their full value instead of
        // a negative one.
        for (unsigned char c : data) sum += c;
        // The 24-byte header: command, two arguments, data length, sum of the data bytes, and the
        // command with all bits inverted as a check.
        for (uint32_t v : {cmd, a0, a1, static_cast<uint32_t>(data.size()), sum, cmd ^ 0xffffffffu})
            le32(&p, v);
        return p + data;
    };
    const uint32_t CNXN = 0x4e584e43, OPEN = 0x4e45504f;
    // Even rounds close at once and odd ones wait 0 to 1200 microseconds, so the closes fall at
    // different points: round 7 waits 0, round 13 waits 1200.
    for (int i = 0; i < 100; i++) {
        int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons(dev.port());
        ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a), 0);
        // Three names take turns, so each comes back after three rounds and meets whatever an
        // earlier connection left behind.
        std::string spec = "reverse:forward:localabstract:race" + std::to_string(i % 3) + ";tcp:1";
        // Both packets go out in one send, without waiting for the device's own CNXN. The s suffix
        // keeps the final zero byte, which a plain literal would lose when made into a string.
        std::string out = packet(CNXN, 0x01000001, 256 * 1024, "host::\0"s) +
                          packet(OPEN, 1, 0, spec + std::string(1, '\0'));
        ASSERT_EQ(::send(fd, out.data(), out.size(), MSG_NOSIGNAL), static_cast<ssize_t>(out.size()));
        // Ends at once, or a little later, inside the handling.
        if (i % 2) std::this_thread::sleep_for(std::chrono::microseconds(200 * (i % 7)));
        ::close(fd);
    }
    // Still there and answering.
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(dev.port());
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a), 0);
    std::string hello = packet(CNXN, 0x01000001, 256 * 1024, "host::\0"s);
    // MSG_NOSIGNAL turns a write to a closed connection into an error; without it SIGPIPE would
    // kill the test program.
    ASSERT_EQ(::send(fd, hello.data(), hello.size(), MSG_NOSIGNAL), static_cast<ssize_t>(hello.size()));
    char h[24];
    // MSG_WAITALL waits for the whole header, which could otherwise arrive in pieces.
    EXPECT_EQ(::recv(fd, h, sizeof h, MSG_WAITALL), 24);
    uint32_t cmd = 0;
    memcpy(&cmd, h, 4);
    EXPECT_EQ(cmd, CNXN);
    ::close(fd);
}

}  // namespace

namespace {

// The program as a child: a server session launched through adb, a device message asked for on
// its standard input, and the event log file that records both.
TEST_F(AdbTest, ProgramSendsDeviceMessagesOnCommand) {
    std::string log = dir + "/program.jsonl";
    devsim::DevsimProcess sim;
    std::string error;
    ASSERT_TRUE(sim.start(DEVSIM_PROGRAM,
                          {"device", "--profile", "realwear-navigator-520", "--adb-port",
                           std::to_string(adb_port), "--root", dir, "--log", log},
                          1, std::chrono::seconds(10), &error))
        << error;
    std::string serial = sim.ready()[0].serial;
    // The content does not matter, as the simulated device is expected to play the server itself;
    // only the file's presence is set up.
    std::ofstream(dir + "/server.jar") << "placeholder";
    ASSERT_EQ(adb({"-s", serial, "push", dir + "/server.jar", "/data/local/tmp/tessview-server.jar"}).status, 0);
    uint16_t port;
    int lfd = listen_local(&port);
    // Must stand before the server is launched, because the server connects to this name. Its
    // ending matches the scid argument below.
    ASSERT_EQ(adb({"-s", serial, "reverse", "localabstract:tessview_00000001", "tcp:" + std::to_string(port)}).status, 0);
    int out;
    // Started in the background, as the shell command lasts as long as the session and its status
    // is collected at the end.
    pid_t shell = spawn_adb({"-s", serial, "shell", "CLASSPATH=/data/local/tmp/tessview-server.jar", "app_process",
                             "/", "com.orbeline.tessview.Server", DEVSIM_SERVER_VERSION, "scid=00000001",
                             "log_level=info", "video=false", "audio=false"},
                            &out);
    // With video and audio off, this one connection carries both the device name and the messages.
    int k = accept_one(lfd);
    ASSERT_GE(k, 0);
    char name[64];
    ASSERT_TRUE(read_exact(k, name, 64));
    // The name comes in a fixed field of 64 bytes, and the comparison stops at the first zero byte
    // in it.
    EXPECT_STREQ(name, "T21G");
    EXPECT_EQ(sim.command("clipboard two words"), "ok");
    char msg[14];
    ASSERT_TRUE(read_exact(k, msg, 14));
    // One type byte of 0, the length 9 in four bytes with the high byte first, and the 9 letters
    // of the text: 14 bytes in all.
    EXPECT_EQ(std::string(msg, 14), std::string("\0\0\0\0\x09two words", 14));
    auto ev = devsim::wait_event_in_log(log, [](const nlohmann::json &e) {
        return e["event"] == "device_msg" && e["name"] == "clipboard";
    }, std::chrono::seconds(5));
    ASSERT_TRUE(ev.has_value());
    EXPECT_EQ((*ev)["hex"], "000000000974776f20776f726473");
    EXPECT_EQ((*ev)["serial"], serial);
    EXPECT_EQ(sim.command("bogus"), "error: unknown command bogus");
    // Closing this connection ends the session, which lets the shell command return; waiting for
    // it first would hang.
    close(k);
    close(lfd);
    EXPECT_EQ(finish(shell, out).status, 0);
    EXPECT_EQ(sim.stop(), 0);
}

}  // namespace

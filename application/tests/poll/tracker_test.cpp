// The device tracker against a small adb host server of the test's own: which lists reach the
// callback, broken streams, frames split across receive time-outs, reconnection on the clock,
// and the main thread's reaction to a changed list.
#include "FMDeviceTracker.h"
#include "FMFakeDevices.h"
#include "FMTestSupport.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <condition_variable>
#include <filesystem>
#include <thread>

using namespace std::chrono_literals;

namespace {

// Listens on a kernel-given port of 127.0.0.1; each accepted client must send the tracking
// request and is answered "OKAY".
class FakeAdbHost {
public:
    FakeAdbHost() {
        m_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        ::bind(m_fd, reinterpret_cast<sockaddr *>(&a), sizeof a);
        ::listen(m_fd, 4);
        ::getsockname(m_fd, reinterpret_cast<sockaddr *>(&a), &len);
        m_port = ntohs(a.sin_port);
    }
    ~FakeAdbHost() {
        drop();
        ::close(m_fd);
    }
    int port() const { return m_port; }

    // Waits (briefly) for a client; true with the request read and the status sent.
    bool accept(int waitMs = 50, const std::string &status = "OKAY") {
        pollfd p{m_fd, POLLIN, 0};
        if (::poll(&p, 1, waitMs) <= 0)
            return false;
        drop();
        m_client = ::accept4(m_fd, nullptr, nullptr, SOCK_CLOEXEC);
        char request[22];
        std::size_t got = 0;
        while (got < sizeof request) {
            const ssize_t n = ::recv(m_client, request + got, sizeof request - got, 0);
            if (n <= 0)
                return false;
            got += static_cast<std::size_t>(n);
        }
        m_requests.push_back(std::string(request, sizeof request));
        return send(status);
    }
    bool send(const std::string &bytes) {
        return ::send(m_client, bytes.data(), bytes.size(), MSG_NOSIGNAL) ==
               static_cast<ssize_t>(bytes.size());
    }
    bool frame(const std::string &list) {
        char head[5];
        std::snprintf(head, sizeof head, "%04zx", list.size());
        return send(head + list);
    }
    // Ends the current connection.
    void drop() {
        if (m_client >= 0)
            ::close(m_client);
        m_client = -1;
    }
    // True once the client has closed its end.
    bool clientClosed(int waitMs = 5000) {
        pollfd p{m_client, POLLIN, 0};
        char c;
        if (::poll(&p, 1, waitMs) <= 0)
            return false;
        const ssize_t n = ::recv(m_client, &c, 1, MSG_DONTWAIT);
        return n == 0 || (n < 0 && errno != EAGAIN);
    }
    const std::vector<std::string> &requests() const { return m_requests; }

private:
    int m_fd = -1;
    int m_port = 0;
    int m_client = -1;
    std::vector<std::string> m_requests;
};

// Polls `done` until it holds or a guard of 5 s passed (the tracker runs on its own thread).
bool eventually(const std::function<bool()> &done) {
    const auto guard = std::chrono::steady_clock::now() + 5s;
    while (!done()) {
        if (std::chrono::steady_clock::now() > guard)
            return false;
        std::this_thread::yield();
    }
    return true;
}

}  // namespace

class Tracker : public ::testing::Test {
protected:
    void start(std::chrono::milliseconds receiveTimeout = 2000ms) {
        FMDeviceTracker::Options o;
        o.port = host.port();
        o.quitting = [this] { return quitting.load(); };
        o.changed = [this](QStringList lines) {
            std::lock_guard g(mutex);
            lists << lines.join("|");
            cv.notify_all();
        };
        o.clock = &clock;
        o.receiveTimeout = receiveTimeout;
        tracker = std::make_unique<FMDeviceTracker>(std::move(o));
        tracker->start();
        ASSERT_TRUE(host.accept(5000));
    }
    // Moves the clock on until the tracker has come back.
    bool reconnect(const std::string &status = "OKAY") {
        for (int i = 0; i < 200; ++i) {
            clock.advance(1s);
            if (host.accept(50, status))
                return true;
        }
        return false;
    }
    // Waits until `n` lists have been reported (a guard, not a rule of time).
    QStringList waitLists(int n) {
        std::unique_lock g(mutex);
        cv.wait_for(g, 5s, [&] { return lists.size() >= n; });
        return lists;
    }

    FakeAdbHost host;
    FMManualClock clock;
    std::atomic<bool> quitting{false};
    std::mutex mutex;
    std::condition_variable cv;
    QStringList lists;
    std::unique_ptr<FMDeviceTracker> tracker;
};

TEST_F(Tracker, OnlyAChangedUSBListIsReportedAcrossReconnections) {
    start();
    EXPECT_EQ(host.requests().front(), "0012host:track-devices");
    host.frame("B\tdevice\nA\tunauthorized\n");  // the first list of the run: a baseline only
    host.frame("A\tunauthorized\nB\tdevice\n");  // the same, in another order
    host.frame("A\tunauthorized\nB\tdevice\n127.0.0.1:5555\tdevice\nadb-X._adb-tls._tcp\tdevice\n");
    host.frame("A\tdevice\nB\tdevice\n");        // A authorised: one call
    EXPECT_EQ(waitLists(1), QStringList{"A\tdevice|B\tdevice"});

    // The server goes and comes back with the same devices: nothing; then a change: one call.
    host.drop();
    ASSERT_TRUE(reconnect());
    EXPECT_TRUE(eventually([&] { return tracker->sessions() == 2; }));
    host.frame("B\tdevice\nA\tdevice\n");
    host.frame("B\tdevice\n");
    EXPECT_EQ(waitLists(2), (QStringList{"A\tdevice|B\tdevice", "B\tdevice"}));

    // An empty list (length 0) is a list too.
    host.send("0000");
    EXPECT_EQ(waitLists(3).last(), "");
}

TEST_F(Tracker, ABrokenStreamIsClosedAndReopened) {
    start();
    host.frame("A\tdevice\n");
    // Lengths that are not four hex digits are no list (and never an empty one).
    for (const char *head : {"00zz", "+0a1", " 1a2", "0x1a"}) {
        SCOPED_TRACE(head);
        host.send(std::string(head) + "A\tdevice\n");
        EXPECT_TRUE(host.clientClosed());
        ASSERT_TRUE(reconnect());
    }
    // A status other than OKAY ends the attempt as well.
    host.drop();
    ASSERT_TRUE(reconnect("FAIL"));
    EXPECT_TRUE(host.clientClosed());
    ASSERT_TRUE(reconnect());
    EXPECT_TRUE(eventually([&] { return tracker->sessions() == 6; })) << tracker->sessions();
    host.frame("B\tdevice\n");
    EXPECT_EQ(waitLists(1), QStringList{"B\tdevice"}) << "the last list survived every reconnection";
}

TEST_F(Tracker, AFrameSplitAcrossTimeOutsIsOneWholeList) {
    start(20ms);
    host.frame("A\tdevice\n");
    host.send("0012B\tdev");
    const int before = tracker->timeouts();
    ASSERT_TRUE(eventually([&] { return tracker->timeouts() >= before + 2; }));
    host.send("ice\nA\tdevice\n");
    EXPECT_EQ(waitLists(1), QStringList{"A\tdevice|B\tdevice"});
    EXPECT_EQ(tracker->sessions(), 1) << "no reconnection";

    // The quit flag is looked at on every time-out: the loop ends by itself.
    quitting = true;
    EXPECT_TRUE(eventually([&] { return !tracker->running(); }));
}

TEST(TrackerLines, KeepsUSBDevicesSorted) {
    const QByteArray list = "R3CN\tdevice\n"
                            "emulator-5554\tdevice\n"
                            "192.168.1.20:5555\tdevice\n"
                            "adb-R3CN-abc._adb-tls-connect._tcp\tdevice\n"
                            "lonely\n"
                            "\n"
                            "MPA1\toffline\n"
                            "bad\xff\tdevice\n";
    EXPECT_EQ(FMTrackerUSBLines(list),
              (QStringList{"MPA1\toffline", "R3CN\tdevice", QString::fromUtf8("bad\xEF\xBF\xBD\tdevice"),
                           "emulator-5554\tdevice"}));
}

class TrackerMain : public FMTestEnv {
protected:
    void SetUp() override {
        FMTestEnv::SetUp();
        FMTestApp();
        d.setUpSupportFolder();
    }
    FMManualClock clock;
    FMFakeDevices d{nullptr, clock};
};

TEST_F(TrackerMain, AChangedListMarksSessionsBackOnUSBAndStartsARound) {
    for (const char *s : {"A", "B", "C"})
        std::filesystem::create_directories(d.path(QString("dev/") + s).toStdString());
    d._sessions = {{"A", 100}, {"B", 101}};
    d.usbDevicesChanged({"A\tdevice", "B\toffline", "C\tdevice"});
    EXPECT_TRUE(d.exists("dev/A/usbnow"));
    EXPECT_FALSE(d.exists("dev/B/usbnow")) << "not ready";
    EXPECT_FALSE(d.exists("dev/C/usbnow")) << "no session";
    EXPECT_TRUE(d._polling) << "a round started at once";
    ASSERT_TRUE(FMPumpUntil([&] { return !d._polling; }));

    // During a round: one more round afterwards.
    d.poll();
    d.usbDevicesChanged({"A\tdevice"});
    d.usbDevicesChanged({"A\tdevice"});
    EXPECT_TRUE(d._pollAgain);
    ASSERT_TRUE(FMPumpUntil([&] { return !d._polling && !d._pollAgain; }));
    EXPECT_EQ(d.calls.count("checkAndroidRotation"), 3);

    d.remove("dev/A/usbnow");
    d._quitting = true;
    d.usbDevicesChanged({"A\tdevice"});
    EXPECT_FALSE(d.exists("dev/A/usbnow"));
}

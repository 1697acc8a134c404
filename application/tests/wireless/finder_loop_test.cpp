// The finder loop on an injected clock: the refresh interval, the cards and their keep-alive,
// takeovers of lost sessions on the same network, and the Wi-Fi start with its identity check.
#include "FMSilentBrowser.h"
#include "FMTestSupport.h"

#include "FMDelegate.h"
#include "FMLog.h"
#include "FMMenu.h"
#include "platform/FMNetInterfaces.h"
#include "platform/FMPaths.h"
#include "platform/FMServiceBrowser.h"
#include "wireless/FMWifiFinder.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <mutex>

using namespace std::chrono_literals;

namespace {

// Listens on a port the kernel picks, because `a.sin_port` stays 0 for the bind and getsockname
// reads the real one back. Nothing ever calls accept: the kernel completes connections into the
// backlog, which is enough for a reachability check to succeed. Closing the socket in the
// destructor ends the headset's presence at that address.
struct Listener {
    explicit Listener(const char *addr) {
        fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        ::inet_pton(AF_INET, addr, &a.sin_addr);
        socklen_t len = sizeof a;
        ::bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a);
        ::listen(fd, 8);
        ::getsockname(fd, reinterpret_cast<sockaddr *>(&a), &len);
        port = ntohs(a.sin_port);
        address = QString::fromLatin1(addr) + ":" + QString::number(port);
    }
    ~Listener() { ::close(fd); }
    int fd, port;
    QString address;
};

// Replaces the delegate's outer edges (the finder's sources, adb and the session start), so that
// the tests drive the real loop logic without a network, an adb server or a mirroring process.
class LoopDelegate : public FMDelegate {
public:
    using FMDelegate::FMDelegate;
    // Held wherever the finder's scan reads `hits` and the tests change it, and inside runADB, so
    // those calls may come from another thread than the test's.
    std::mutex mutex;
    QList<FMUnicastScanHit> hits;           // what the probe finds
    QHash<QString, QString> serialAt;       // address -> ro.serialno answered there
    QStringList started;                    // startSession calls
    QList<QStringList> adbCalls;

    // No announcements: the probe's hits are what the test says.
    std::shared_ptr<FMWifiFinder> makeFinder() override {
        auto f = std::make_shared<FMWifiFinder>(std::make_unique<FMSilentBrowser>());
        // The lambda keeps a plain pointer to the delegate, so the finder must not run a scan
        // after the delegate is gone.
        f->scan = [this] {
            std::lock_guard g(mutex);
            return hits;
        };
        return f;
    }
    QString runADB(const QStringList &args) override {
        std::lock_guard g(mutex);
        adbCalls << args;
        // Only the identity query gets a real answer, with the trailing newline a shell command
        // prints. An address without an entry in `serialAt` answers with an empty serial; every
        // other adb call, a connect included, gets "connected".
        if (args.size() == 4 && args[0] == "-s" && args[3] == "getprop ro.serialno")
            return serialAt.value(args[1]) + "\n";
        return "connected";
    }
    // Records "serial address" instead of starting anything; the tests wait for this list to fill
    // or check that it stays empty.
    void startSession(const QString &serial, const QString &wifi) override { started << serial + " " + wifi; }
};

}  // namespace

class FinderLoop : public FMTestEnv {
protected:
    void SetUp() override {
        FMTestEnv::SetUp();
        FMTestApp();
        // The /24 puts every 127.0.0.x listener on the computer's own network, while 127.0.1.x
        // lies outside it. The takeover rules depend on that difference.
        fake.list = {FMFakeInterfaces::iface("eth0", "127.0.0.1", 24)};
        FMSetInterfaces(&fake);
        d = std::make_unique<LoopDelegate>(nullptr, clock);
        d->setUpSupportFolder();
        d->write("1", "wifistart");
    }
    void TearDown() override {
        // The delegate goes first, while the interfaces it was set up with are still installed.
        d.reset();
        // Only children that have not been reaped are left here, since terminated() removes the
        // pids it has collected. Signalling a reaped pid could hit an unrelated process that was
        // given the same number.
        for (pid_t p : children) {
            ::kill(p, SIGKILL);
            ::waitpid(p, nullptr, 0);
        }
        FMSetInterfaces(nullptr);
        FMTestEnv::TearDown();
    }
    // The folder under dev/ is what makes a headset known to the loop; its kind is stored beside
    // it.
    void headset(const QString &serial, const QString &kind = "realwear") {
        std::filesystem::create_directories(d->path("dev/" + serial).toStdString());
        d->write(kind, FMDelegate::devKey(serial, "kind"));
    }
    void found(const QString &serial, const Listener &l) {
        std::lock_guard g(d->mutex);
        d->hits = {{"adb-" + serial + "-x", "127.0.0." + l.address.section('.', 3).section(':', 0, 0), l.port}};
    }
    void nothingFound() {
        std::lock_guard g(d->mutex);
        d->hits.clear();
    }
    // One poll round's step; true when it ran a refresh (which is then run to its end).
    bool poll() {
        d->updateWifiFinder();
        // The count is 0 only right after a refresh started (otherwise it was just raised).
        const bool refreshed = d->_finder && d->_finderTick == 0;
        // The finder may be null here, because a poll with Wi-Fi start switched off drops it. A
        // running refresh is waited for, so that the caller sees its result and not a
        // half-finished round.
        if (d->_finder && d->_finder->busy()) {
            EXPECT_TRUE(FMPumpUntil([&] { return !d->_finder->busy(); }));
        }
        // A condition that never holds turns the wait into a fixed 20 ms of event handling.
        FMPumpUntil([] { return false; }, 20);  // results handed to the main thread
        return refreshed;
    }
    // Polls until the next refresh; the number of polls it took.
    int pollsToRefresh() {
        for (int n = 1; n <= 200; ++n) {
            // Each poll stands for 2 s on the manual clock, so 30 polls are 60 s of card age
            // although hardly any real time passes.
            clock.advance(2s);
            if (poll())
                return n;
        }
        // 200 polls lie above the longest interval the tests expect (150), so -1 means that no
        // refresh came at all.
        return -1;
    }
    // A real child process, so that a takeover's SIGTERM can be observed through waitpid. It is
    // noted in `children` at once, so that TearDown collects it even if the test fails early.
    pid_t sessionProcess() {
        pid_t pid;
        const char *argv[] = {"/bin/sleep", "60", nullptr};
        EXPECT_EQ(posix_spawn(&pid, "/bin/sleep", nullptr, nullptr, const_cast<char **>(argv), environ), 0);
        children << pid;
        return pid;
    }
    // Waits about 2 s at most (200 rounds of 10 ms) and keeps the event loop running meanwhile, so
    // that queued work of the delegate can still send the signal. A child that exited by itself or
    // died of another signal counts as false.
    bool terminated(pid_t pid) {
        int st = 0;
        for (int i = 0; i < 200; ++i) {
            if (::waitpid(pid, &st, WNOHANG) == pid) {
                children.removeAll(pid);
                return WIFSIGNALED(st) && WTERMSIG(st) == SIGTERM;
            }
            FMPumpUntil([] { return false; }, 10);
        }
        return false;
    }
    std::string log() {
        FMLogFlush();
        return FMReadFile(FMPaths::logFile());
    }
    // Used to prove that a message was written exactly once over several rounds, which a plain
    // search could not show.
    int count(const std::string &text) {
        const std::string l = log();
        int n = 0;
        for (size_t at = l.find(text); at != std::string::npos; at = l.find(text, at + 1))
            ++n;
        return n;
    }

    FMManualClock clock;
    // Installed by pointer, so a later change of `fake.list` takes effect without installing it
    // again. Like the clock it is declared before `d` and therefore outlives it.
    FMFakeInterfaces fake;
    std::unique_ptr<LoopDelegate> d;
    QList<pid_t> children;
};

TEST_F(FinderLoop, TheIntervalGrowsWithoutHeadsetsAndTheFirstRefreshComesAtOnce) {
    headset("HS1");
    EXPECT_TRUE(poll()) << "the first refresh happens in the call that starts the finder";
    ASSERT_TRUE(d->_finder);
    EXPECT_EQ(d->_finderEvery, 30);
    std::vector<int> sequence;
    for (int i = 0; i < 3; ++i) {
        sequence.push_back(pollsToRefresh());
    }
    // Each refresh that finds nothing adds 60 polls to the wait until it reaches 150: 30, 90, 150,
    // then 150 again.
    EXPECT_EQ(sequence, (std::vector<int>{30, 90, 150}));
    EXPECT_EQ(d->_finderEvery, 150);
    EXPECT_EQ(pollsToRefresh(), 150);
    // A newly lost session pulls the next refresh forward.
    d->_sessions.insert("HS1", 1);
    // The key's presence marks the session as lost; its text is empty.
    d->write("", FMDelegate::devKey("HS1", "lost"));
    EXPECT_TRUE(poll());
    EXPECT_NE(log().find("HS1… lost – Wi-Fi start checks for it now"), std::string::npos);
    // The early refresh also puts the interval back to 30, where it would otherwise have stayed at
    // 150.
    EXPECT_EQ(pollsToRefresh(), 30);
}

TEST_F(FinderLoop, CardsStayFor75SecondsAfterTheyWereLastFound) {
    headset("HS1");
    Listener l("127.0.0.31");
    found("HS1", l);
    poll();
    EXPECT_EQ(d->_wifiAvail.value("HS1"), l.address);
    // The found address is saved as the last known one too, and later refreshes try that address
    // themselves.
    EXPECT_EQ(d->read(FMDelegate::devKey("HS1", "wifi_tls")), l.address);
    EXPECT_EQ(d->_finderEvery, 30);
    EXPECT_NE(log().find("wifi start: 1 listed (0 kept from an earlier round)"), std::string::npos);
    nothingFound();
    d->remove(FMDelegate::devKey("HS1", "wifi_tls"));  // else the last address still answers
    EXPECT_EQ(pollsToRefresh(), 30);                   // 60 s later: kept
    EXPECT_EQ(d->_wifiAvail.value("HS1"), l.address);
    EXPECT_NE(log().find("wifi start: 1 listed (1 kept from an earlier round)"), std::string::npos);
    EXPECT_EQ(pollsToRefresh(), 30);  // 120 s after it was last found
    EXPECT_TRUE(d->_wifiAvail.isEmpty());
    EXPECT_TRUE(d->_wifiSeen.isEmpty());
    // Switched off: the finder and the cards go.
    found("HS1", l);
    pollsToRefresh();
    ASSERT_FALSE(d->_wifiAvail.isEmpty());
    // Removing the key switches Wi-Fi start off, and a single poll must be enough to clear up.
    d->remove("wifistart");
    poll();
    EXPECT_FALSE(d->_finder);
    EXPECT_TRUE(d->_wifiAvail.isEmpty());
}

TEST_F(FinderLoop, HeadsetsOnUsbOrInASessionGetNoCard) {
    headset("USB1");
    headset("RUN1");
    headset("HW1");
    d->write("HW1", FMDelegate::devKey("HW1", "hwserial"));  // equal to the serial: no alias
    d->_lastUSB.insert("USB1", "device");
    d->_sessions.insert("RUN1", 1);
    Listener l("127.0.0.32");
    {
        std::lock_guard g(d->mutex);
        // All three hits point at the same open port, so reachability cannot tell them apart: only
        // the USB entry and the running session keep USB1 and RUN1 off the list.
        d->hits = {{"adb-USB1-x", "127.0.0.32", l.port}, {"adb-RUN1-x", "127.0.0.32", l.port}, {"adb-HW1-x", "127.0.0.32", l.port}};
    }
    poll();
    EXPECT_EQ(d->_wifiAvail.keys(), QStringList{"HW1"});
}

TEST_F(FinderLoop, ALostSessionIsTakenOverOnTheSameNetworkOnly) {
    headset("HS1");
    d->write("HSHW1", FMDelegate::devKey("HS1", "hwserial"));
    d->write("127.0.0.20", FMDelegate::devKey("HS1", "last_ip"));
    d->write("", FMDelegate::devKey("HS1", "lost"));
    const pid_t session = sessionProcess();
    d->_sessions.insert("HS1", session);
    Listener l("127.0.0.33");
    d->serialAt.insert(l.address, "HSHW1");
    found("HSHW1", l);  // it announces under its hardware serial
    poll();
    EXPECT_TRUE(terminated(session));
    // The session is ended first and the new address is kept here for the restart; meanwhile the
    // headset must not show up as a card as well.
    EXPECT_EQ(d->_takeover.value("HS1"), l.address);
    EXPECT_TRUE(d->_wifiAvail.isEmpty());
    EXPECT_EQ(count("HS1… back over Wireless debugging – taking over the lost session"), 1);
    // While that SIGTERM is pending, the next refresh only drops the card again.
    pollsToRefresh();
    EXPECT_EQ(count("taking over the lost session"), 1);
    EXPECT_TRUE(d->_wifiAvail.isEmpty());

    // Another network: refused once per new host, and offered as a card.
    d->_takeover.clear();
    d->write("127.0.1.20", FMDelegate::devKey("HS1", "last_ip"));
    const pid_t second = sessionProcess();
    d->_sessions.insert("HS1", second);
    pollsToRefresh();
    // The second refresh meets the same host again and must not log the refusal a second time.
    pollsToRefresh();
    EXPECT_EQ(count("HS1… back over Wireless debugging, but on another network than before – not taken over automatically"), 1);
    EXPECT_EQ(d->_wifiAvail.value("HS1"), l.address);
    EXPECT_FALSE(d->_takeover.contains("HS1"));
    // With WNOHANG, 0 means that the child is still running; a terminated one would return its
    // pid.
    EXPECT_EQ(::waitpid(second, nullptr, WNOHANG), 0) << "not signalled";
}

TEST_F(FinderLoop, SameNetworkRules) {
    headset("HS1");
    auto same = [&](const char *lastIp, const char *address) {
        d->write(lastIp, FMDelegate::devKey("HS1", "last_ip"));
        return d->sameNetwork("HS1", address);
    };
    // Only the first 24 bits are compared, so .20 and .99 match here, and the port plays no part.
    EXPECT_TRUE(same("127.0.0.20", "127.0.0.99:5555"));
    EXPECT_FALSE(same("127.0.1.20", "127.0.0.99:5555"));
    EXPECT_TRUE(same("", "127.0.0.99:5555")) << "nothing known before";
    EXPECT_TRUE(same("fe80::1", "127.0.0.99:5555")) << "not IPv4";
    // Without a usable interface, the first three parts decide.
    fake.list = {};
    EXPECT_TRUE(same("192.168.4.20", "192.168.4.99:5555"));
    EXPECT_FALSE(same("192.168.4.20", "192.168.5.99:5555"));
    // The old host can come from wifi_tls.
    d->write("", FMDelegate::devKey("HS1", "last_ip"));
    d->write("10.1.2.3:40000", FMDelegate::devKey("HS1", "wifi_tls"));
    EXPECT_FALSE(d->sameNetwork("HS1", "10.1.3.3:5555"));
}

TEST_F(FinderLoop, AWifiStartMirrorsOnlyTheDeviceItClaimsToBe) {
    headset("HS1");
    d->write("MODEL-HW", FMDelegate::devKey("HS1", "hwserial"));
    d->write("RealWear Navigator 500", FMDelegate::devKey("HS1", "model"));
    d->_wifiAvail.insert("HS1", "127.0.0.40:5555");
    d->serialAt.insert("127.0.0.40:5555", "SOMEONE-ELSE");
    d->startWifiSessionFor("HS1");
    // The first start took the card away, so it is put back for a second attempt at the same
    // address.
    d->_wifiAvail.insert("HS1", "127.0.0.40:5555");
    d->startWifiSessionFor("HS1");
    // Waits for a second message that is not expected, so it normally runs its full second and
    // gives both identity checks time to finish.
    FMPumpUntil([&] { return count("not mirrored") >= 2; }, 1000);
    EXPECT_TRUE(d->started.isEmpty());
    EXPECT_EQ(count("wifi start: 127.0.0.40:5555 answers as SOMEONE-ELSE, not as HS1 – not mirrored"), 1);
    EXPECT_FALSE(d->_wifiAvail.contains("HS1")) << "started from its card";

    // The answer now equals the stored hwserial. That is accepted for HS1 although it differs from
    // the folder's serial.
    d->serialAt.insert("127.0.0.40:5555", "MODEL-HW");
    d->_wifiAvail.insert("HS1", "127.0.0.40:5555");
    d->startWifiSessionFor("HS1");
    ASSERT_TRUE(FMPumpUntil([&] { return !d->started.isEmpty(); }));
    EXPECT_EQ(d->started, QStringList{"HS1 127.0.0.40:5555"});
    EXPECT_TRUE(d->_isFM.contains("HS1")) << "the identity of the earlier cable run";
    // Derived from the stored model "RealWear Navigator 500", as no cable is connected to ask.
    EXPECT_EQ(d->_short.value("HS1"), "N500");

    // Without a card it tries the last address; with a running session it does nothing.
    d->started.clear();
    d->write("127.0.0.40:5555", FMDelegate::devKey("HS1", "wifi_tls"));
    d->startWifiSessionFor("HS1");
    ASSERT_TRUE(FMPumpUntil([&] { return !d->started.isEmpty(); }));
    EXPECT_NE(log().find("HS1…: card no longer listed – trying its last address"), std::string::npos);
    d->started.clear();
    d->_sessions.insert("HS1", 1);
    d->_wifiAvail.insert("HS1", "127.0.0.40:5555");
    d->startWifiSessionFor("HS1");
    // Gives a wrongly started session time to appear before the list is checked.
    FMPumpUntil([] { return false; }, 200);
    EXPECT_TRUE(d->started.isEmpty());
}

TEST_F(FinderLoop, AMenuItemStartsItsSerial) {
    headset("HS1");
    d->_wifiAvail.insert("HS1", "127.0.0.41:5555");
    // No hwserial is stored here, so the device has to answer with the folder's own serial.
    d->serialAt.insert("127.0.0.41:5555", "HS1");
    FMMenuItem item;
    item.representedObject = QString("HS1");
    d->startWifiSession(&item);
    ASSERT_TRUE(FMPumpUntil([&] { return !d->started.isEmpty(); }));
    EXPECT_EQ(d->started, QStringList{"HS1 127.0.0.41:5555"});
}

// Bluetooth wake of known RealWear headsets and the RealWear click start, on the fake Bluetooth
// backend with fake Ari headsets whose adb port is a listener on 127.0.0.1.
#include "FMFakeAri.h"
#include "FMTestSupport.h"

#include "FMDelegate.h"
#include "FMLog.h"
#include "platform/FMPaths.h"
#include "wireless/FMBLEFinder.h"
#include "wireless/FMTCPReachable.h"

#include <QCoreApplication>
#include <QDir>
#include <QTcpServer>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

using namespace std::chrono_literals;

namespace {

// A listening socket on 127.0.0.1:port, or -1.
int FMTestListen(int port) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(quint16(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (::bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 || ::listen(fd, 4) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// The shared timers bind to the first clock they see: this one, for every test of the program.
FMManualClock &testClock() {
    static FMManualClock clock;
    return clock;
}

class WakeDelegate : public FMDelegate {
public:
    WakeDelegate() : FMDelegate(nullptr, testClock()) {}
    QStringList sessions;
    int soon = 0;
    void startSession(const QString &serial, const QString &wifi) override { sessions << serial + " " + wifi; }
    void finderSoon() override { ++soon; }
};

struct Answer {
    bool done = false;
    std::optional<QString> found;
    bool answered = false;
};

class BLEWake : public FMTestEnv {
protected:
    void SetUp() override {
        FMTestEnv::SetUp();
        FMSetClock(&testClock());
        FMTestApp();
        world = FMFakeBLEWorld::create();
        FMSetBLEFactory(world->factory());
        // The headsets' addresses are on 127.0.0.1, which counts as the local network here.
        FMSetInterfaceAddresses([] { return QList<FMInterfaceAddress>{{"127.0.0.1", "255.0.0.0", true, false}}; });
        d = std::make_unique<WakeDelegate>();
        d->setUpSupportFolder();
        d->write("", "ble");
        // Made as the finder loop makes it.
        d->startBleFinder();
        ASSERT_TRUE(d->bleFinderRunning());
        // The Wi-Fi finder only has to exist.
        static int token;
        d->_finder = std::shared_ptr<FMWifiFinder>(std::shared_ptr<void>(), reinterpret_cast<FMWifiFinder *>(&token));
        ASSERT_TRUE(adbPort.listen(QHostAddress("127.0.0.1"), 0));
        QTcpServer closed;
        ASSERT_TRUE(closed.listen(QHostAddress("127.0.0.1"), 0));
        stalePort = closed.serverPort();
    }
    void TearDown() override {
        d->_ble->stop();
        settle();
        d.reset();
        FMSetBLEFactory({});
        FMSetInterfaceAddresses({});
        FMTestEnv::TearDown();
    }
    void settle() {
        if (d && d->_ble)
            for (int i = 0; i < 5; ++i)
                d->_ble->queue()->sync([] {});
        QCoreApplication::processEvents();
    }
    // A known headset: its device folder and a fake Ari headset in range.
    void headset(const QString &serial, const QString &btname, bool inRange = true, const QString &ip = "127.0.0.1") {
        QDir().mkpath(d->path("dev/" + serial));
        d->write(btname, FMDelegate::devKey(serial, "btname"));
        if (inRange) {
            world->add(FMFakeAri{"bt-" + serial, FMBLEAdvForm(btname), serial, ip}.peer(world));
            settle();
        }
    }
    std::shared_ptr<Answer> round(const QStringList &known, const QHash<QString, QString> &last = {},
                                  const QString &force = {}) {
        auto a = std::make_shared<Answer>();
        d->bleAugment(known, {}, last, {}, force, [a](std::optional<QString> f, bool w) {
            a->done = true, a->found = f, a->answered = w;
        });
        return a;
    }
    QString target(int port) const { return QString("127.0.0.1:%1").arg(port); }
    QString log() {
        FMLogFlush();
        return QString::fromStdString(FMReadFile(FMPaths::logFile()));
    }
    int launches() const {
        int n = 0;
        for (const auto &e : world->events())
            n += e.startsWith("write " + FMAriLaunchChar);
        return n;
    }

    std::shared_ptr<FMFakeBLEWorld> world;
    std::unique_ptr<WakeDelegate> d;
    QTcpServer adbPort;
    int stalePort = 0;
};

}  // namespace

TEST_F(BLEWake, AllowedAndCooldown) {
    EXPECT_TRUE(d->bleAllowed());
    d->write("", "ble_off");
    EXPECT_FALSE(d->bleAllowed());
    d->remove("ble");
    d->remove("ble_off");
    EXPECT_FALSE(d->bleAllowed());

    struct Case {
        int misses;
        bool onDemand;
        double cooldown;
    } cases[] = {{0, false, 600}, {1, false, 600}, {2, false, 1800}, {3, false, 3600},
                 {7, false, 3600}, {1, true, 1800}, {3, true, 3600}};
    for (const auto &c : cases) {
        d->_bleMisses["S"] = c.misses;
        if (c.onDemand)
            d->write("", "helper_ondemand");
        else
            d->remove("helper_ondemand");
        EXPECT_EQ(d->bleCooldownFor("S"), c.cooldown) << c.misses << " " << c.onDemand;
    }
}

TEST_F(BLEWake, RoundPicksHeadsetsLaunchesByHelperVersionAndStoresTheReachableAddress) {
    headset("A1", "___");              // nothing of the name alphabet: skipped
    headset("B1", "HMT-1 B");          // on USB, unauthorised: left alone, its name excluded
    headset("C1", "HMT-1 C");          // helper 12: probed, not launched
    headset("D1", "HMT-1 D");          // helper 10: launched
    d->_lastUSB["B1"] = "unauthorized";
    d->_helper["C1"] = 12;
    d->_helper["D1"] = 10;
    auto a = round({"A1", "B1", "C1", "D1"}, {{"D1", target(adbPort.serverPort())}, {"C1", target(stalePort)}});
    ASSERT_TRUE(FMPumpUntil([&] { return a->done; }));
    EXPECT_FALSE(a->found);
    EXPECT_FALSE(a->answered);
    EXPECT_EQ(world->count("connect bt-B1"), 0);
    EXPECT_EQ(world->count("connect bt-C1"), 1);
    EXPECT_EQ(world->count("connect bt-D1"), 1);
    EXPECT_EQ(launches(), 1);
    // D1's last port answers; C1's does not, and neither does 5555 here.
    EXPECT_EQ(d->read("dev/D1/wifi_tls"), target(adbPort.serverPort()));
    if (!FMTCPReachable("127.0.0.1", 5555, 500)) {
        EXPECT_FALSE(d->exists("dev/C1/wifi_tls"));
    }
    EXPECT_TRUE(log().contains("wifi start: Bluetooth reached 2 headset(s) (woke Wireless debugging)\n"));
    EXPECT_EQ(d->soon, 1);
    EXPECT_EQ(d->_bleMisses.value("C1"), 1);
    EXPECT_EQ(d->_bleMisses.value("D1"), 1);
    EXPECT_FALSE(d->_bleBusy);

    // Both wait 600 s now, unless forced.
    auto again = round({"C1", "D1"}, {}, "D1");
    ASSERT_TRUE(FMPumpUntil([&] { return again->done; }));
    EXPECT_EQ(world->count("connect bt-C1"), 1);
    EXPECT_EQ(world->count("connect bt-D1"), 2);
    testClock().advance(600s);
    auto later = round({"C1", "D1"});
    ASSERT_TRUE(FMPumpUntil([&] { return later->done; }));
    EXPECT_EQ(world->count("connect bt-C1"), 2);
    EXPECT_EQ(world->count("connect bt-D1"), 2);  // two rounds read it: 1800 s now
    EXPECT_EQ(d->bleCooldownFor("D1"), 1800);
}

TEST_F(BLEWake, ForcedHeadsetWithoutOpenPortAnswersWithoutAddress) {
    if (FMTCPReachable("127.0.0.1", 5555, 500))
        GTEST_SKIP() << "something listens on 127.0.0.1:5555 on this machine";
    headset("F1", "HMT-1 F");
    auto a = round({"F1"}, {{"F1", target(stalePort)}}, "F1");
    ASSERT_TRUE(FMPumpUntil([&] { return a->done; }));
    EXPECT_FALSE(a->found);
    EXPECT_TRUE(a->answered);
    EXPECT_FALSE(d->exists("dev/F1/wifi_tls"));
}

TEST_F(BLEWake, NoFinderBusyOrOffAnswersAtOnce) {
    headset("G1", "HMT-1 G");
    std::shared_ptr<FMBLEFinder> parked;
    struct Case {
        const char *what;
        std::function<void()> set, reset;
    } cases[] = {
        {"busy", [&] { d->_bleBusy = true; }, [&] { d->_bleBusy = false; }},
        {"off", [&] { world->setState(FMBLEState::PoweredOff); settle(); }, [&] { world->setState(FMBLEState::PoweredOn); settle(); }},
        {"no finder", [&] { std::swap(d->_ble, parked); }, [&] { std::swap(d->_ble, parked); }},
    };
    for (const auto &c : cases) {
        c.set();
        auto a = round({"G1"}, {}, "G1");
        EXPECT_TRUE(a->done) << c.what;  // synchronously, before any event loop ran
        EXPECT_FALSE(a->found || a->answered) << c.what;
        c.reset();
    }
    EXPECT_EQ(world->count("connect bt-G1"), 0);
}

TEST_F(BLEWake, ClickOnAnsweringCardStartsAtOnce) {
    headset("H1", "HMT-1 H");
    d->fmClickStart("H1", target(adbPort.serverPort()));
    ASSERT_TRUE(FMPumpUntil([&] { return !d->sessions.isEmpty(); }));
    EXPECT_EQ(d->sessions, QStringList{"H1 " + target(adbPort.serverPort())});
    EXPECT_EQ(world->count("connect bt-H1"), 0);
    EXPECT_TRUE(d->_fmClicking.isEmpty());
}

TEST_F(BLEWake, ClickOnStaleCardWakesAndStartsAtTheNewAddress) {
    QDir().mkpath(d->path("dev/K1"));
    d->write("HMT-1 K", "dev/K1/btname");
    d->write("K1", "dev/K1/hwserial");  // equal to the serial: no alias
    d->_helper["K1"] = 11;
    // The card's address does not answer until the headset is woken: the launch opens its adb
    // port (on the Bluetooth queue, before the round's result reaches the main thread).
    const QString card = target(stalePort);
    int fd = -1;
    FMFakeBLEPeer p = FMFakeAri{"bt-K1", "HMT-1K", "K1", "127.0.0.1"}.peer(world);
    auto inner = p.onWrite;
    const int port = stalePort;
    p.onWrite = [inner, &fd, port](const QString &uuid, const QByteArray &v, FMBLEWrite t) {
        if (uuid == FMAriLaunchChar)
            fd = FMTestListen(port);
        return inner(uuid, v, t);
    };
    world->add(p);
    settle();
    d->fmClickStart("K1", card);
    ASSERT_TRUE(FMPumpUntil([&] { return !d->sessions.isEmpty(); }));
    ASSERT_GE(fd, 0);
    ::close(fd);
    EXPECT_EQ(d->sessions, QStringList{"K1 " + card});
    const QString l = log();
    EXPECT_TRUE(l.contains("wifi start: card address not answering – waking the headset over Bluetooth\n"));
    EXPECT_TRUE(l.contains("wifi start: Bluetooth wake after click – starting (0.0 s)\n"));
    EXPECT_TRUE(l.contains("wifi start: Bluetooth reached 1 headset(s) (woke Wireless debugging)\n"));
    EXPECT_EQ(launches(), 1);
    EXPECT_TRUE(d->_fmClicking.isEmpty());
    EXPECT_EQ(d->read("dev/K1/wifi_tls"), card);
}

TEST_F(BLEWake, WokenWithoutPortWaitsForTheNewAddress) {
    if (FMTCPReachable("127.0.0.1", 5555, 500))
        GTEST_SKIP() << "something listens on 127.0.0.1:5555 on this machine";
    struct Case {
        const char *what;
        QString newAddress;  // "" or the card's: no new address
        QString started;
        const char *line;
    } cases[] = {
        {"announced after 4 s", "127.0.0.1:4711", "127.0.0.1:4711",
         "wifi start: new address announced – starting (4.0 s)\n"},
        {"same as the card", "card", "card", "wifi start: no new address announced – starting the normal way\n"},
    };
    int n = 0;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        const QString serial = QString("W%1").arg(n++);
        headset(serial, "HMT-1 W" + serial);
        const QString card = target(stalePort);
        d->sessions.clear();
        d->fmClickStart(serial, card);
        ASSERT_TRUE(FMPumpUntil([&] {
            return log().count("wifi start: Bluetooth wake after click – woken, waiting for the new address\n") == n &&
                   !d->_bleBusy;
        }));
        const bool announced = c.newAddress != "card";
        for (int second = 1; second <= 16 && d->sessions.isEmpty(); ++second) {
            if (second == 4)
                d->_wifiAvail[serial] = announced ? c.newAddress : card;
            testClock().advance(1s);
            QCoreApplication::processEvents();  // the test that came due
            if (second < (announced ? 4 : 16)) {
                EXPECT_TRUE(d->sessions.isEmpty()) << "second " << second;
            }
        }
        ASSERT_TRUE(FMPumpUntil([&] { return !d->sessions.isEmpty(); }));
        EXPECT_EQ(d->sessions, QStringList{serial + " " + (announced ? c.started : card)});
        EXPECT_TRUE(log().contains(c.line));
        EXPECT_TRUE(d->_fmClicking.isEmpty());
        world->remove("bt-" + serial);
        settle();
    }
}

TEST_F(BLEWake, ClickDuringARoundWaitsForItsEnd) {
    FMFakeAri slow{"bt-M1", "HMT-1M", "M1", "127.0.0.1"};
    slow.notifyIp = false;  // the round only ends by the finder's watchdog
    QDir().mkpath(d->path("dev/M1"));
    d->write("HMT-1 M", "dev/M1/btname");
    world->add(slow.peer(world));
    settle();
    auto a = round({"M1"});
    ASSERT_TRUE(FMPumpUntil([&] { return world->count("connect bt-M1") == 1; }));
    EXPECT_TRUE(d->_bleBusy);
    d->fmClickStart("N1", target(stalePort));
    EXPECT_EQ(d->_fmStarting.value("N1"), target(stalePort));
    EXPECT_TRUE(log().contains("wifi start: click waits for the Bluetooth round in progress\n"));
    // The finder lists N1 by the time the round ends: the click goes on with that address.
    d->_wifiAvail["N1"] = target(adbPort.serverPort());
    settle();
    testClock().advance(6s);
    ASSERT_TRUE(FMPumpUntil([&] { return a->done && !d->sessions.isEmpty(); }));
    EXPECT_EQ(d->sessions, QStringList{"N1 " + target(adbPort.serverPort())});
    EXPECT_TRUE(d->_fmStarting.isEmpty());
}

TEST_F(BLEWake, ClickWithNoAnswerStartsWithTheCard) {
    headset("Z1", "HMT-1 Z", /*inRange=*/false);
    d->fmClickStart("Z1", target(stalePort));
    ASSERT_TRUE(FMPumpUntil([&] { return !d->sessions.isEmpty(); }));
    EXPECT_EQ(d->sessions, QStringList{"Z1 " + target(stalePort)});
    EXPECT_TRUE(log().contains("wifi start: Bluetooth wake after click – no answer\n"));
    // On USB meanwhile: nothing starts.
    d->sessions.clear();
    d->_lastUSB["Z1"] = "device";
    d->fmClickStart("Z1", target(stalePort));
    ASSERT_TRUE(FMPumpUntil([&] { return d->_fmClicking.isEmpty(); }));
    EXPECT_TRUE(d->sessions.isEmpty());
}

// Vuzix wake and click start on the fake Bluetooth backend, with a fake linked Vuzix headset
// speaking the real link protocol; the headset's adb port is a listener on 127.0.0.1.
#include "FMFakeVuzix.h"
#include "FMTestSupport.h"

#include "FMDelegate.h"
#include "FMLog.h"
#include "platform/FMPaths.h"
#include "platform/FMServiceBrowser.h"
#include "wireless/FMBLEFinder.h"
#include "wireless/FMTCPReachable.h"
#include "wireless/FMWifiFinder.h"

#include <QCoreApplication>
#include <QDir>
#include <QRegularExpression>
#include <QTcpServer>

#include <sys/socket.h>

#include <mutex>

using namespace std::chrono_literals;


namespace {

// The Wi-Fi finder's browse: what the test announces is resolved at once to a fixed address.
class ScriptedBrowser : public FMServiceBrowser {
public:
    void start(const QString &, const QString &) override {}
    void stop() override {}
    void resolve(const QString &, int, std::function<void(const QList<FMResolvedAddress> &)> resolved,
                 std::function<void()>) override {
        resolved({{AF_INET, "127.0.0.9", 5555}});
    }
    void cancelResolve(const QString &) override {}
};

FMManualClock &testClock() {
    static FMManualClock clock;
    return clock;
}

class VzxDelegate : public FMDelegate {
public:
    VzxDelegate() : FMDelegate(nullptr, testClock()) {}
    QStringList sessions;
    int soon = 0;
    void startSession(const QString &serial, const QString &wifi) override { sessions << serial + " " + wifi; }
    void finderSoon() override { ++soon; }
    // A cabled headset's Bluetooth switch: its successive `bluetooth_on` answers (the last one
    // repeats), and the switch-ons asked for.
    std::mutex lock;
    QHash<QString, QStringList> bluetoothOn;
    QStringList enabled;
    QString runADB(const QStringList &args) override {
        std::lock_guard g(lock);
        if (args.size() != 4 || args[0] != "-s" || args[2] != "shell")
            return {};
        if (args[3] == "settings get global bluetooth_on") {
            QStringList &answers = bluetoothOn[args[1]];
            return answers.size() > 1 ? answers.takeFirst() + "\n" : answers.value(0) + "\n";
        }
        if (args[3] == "cmd bluetooth_manager enable")
            enabled << args[1];
        return {};
    }
};

class VzxWake : public FMTestEnv {
protected:
    void SetUp() override {
        FMTestEnv::SetUp();
        FMSetClock(&testClock());
        FMTestApp();
        world = FMFakeBLEWorld::create();
        FMSetBLEFactory(world->factory());
        FMSetInterfaceAddresses([] { return QList<FMInterfaceAddress>{{"127.0.0.1", "255.0.0.0", true, false}}; });
        d = std::make_unique<VzxDelegate>();
        d->setUpSupportFolder();
        d->write("", "ble");
        // A Wi-Fi finder that browses but never refreshes: only its announcements count here.
        auto browser = std::make_unique<ScriptedBrowser>();
        announce = browser.get();
        d->_finder = std::make_shared<FMWifiFinder>(std::move(browser));
        d->_finder->start();
        ASSERT_TRUE(adb.listen(QHostAddress("127.0.0.1"), 0));
        QTcpServer closed;
        ASSERT_TRUE(closed.listen(QHostAddress("127.0.0.1"), 0));
        stale = QString("127.0.0.1:%1").arg(closed.serverPort());
        live = QString("127.0.0.1:%1").arg(adb.serverPort());
    }
    void TearDown() override {
        if (d->_vzx) {
            d->_vzx->cancel();
            d->_vzx->queue()->sync([] {});
        }
        d.reset();
        FMSetBLEFactory({});
        FMSetInterfaceAddresses({});
        FMTestEnv::TearDown();
    }
    // A linked headset (its link cached, as after set-up) in range, replying with the live port.
    FMFakeVuzix linked(const QString &serial, bool inRange = true) {
        FMFakeVuzix v;
        v.id = "vz-" + serial;
        v.reply["extras"]["v"]["port"]["v"] = adb.serverPort();
        QDir().mkpath(d->path("dev/" + serial));
        d->write("1", FMDelegate::devKey(serial, "vzx_linked"));
        d->_helper[serial] = 12;
        d->_vzxLinks.insert(serial, FMVzxLink{v.uid, QString::fromLatin1(v.key.toBase64())});
        if (inRange)
            world->add(v.peer(world));
        return v;
    }
    // Steps time until the condition holds: the 2 s gate, the 0.3 s pause, time-outs.
    bool stepUntil(const std::function<bool()> &cond, FMDuration step = 100ms, int steps = 400) {
        for (int i = 0; i < steps; ++i) {
            if (FMPumpUntil(cond, 5))
                return true;
            if (d->_vzx)
                d->_vzx->queue()->sync([] {});
            testClock().advance(step);
        }
        return cond();
    }
    QString log() {
        FMLogFlush();
        return QString::fromStdString(FMReadFile(FMPaths::logFile()));
    }

    std::shared_ptr<FMFakeBLEWorld> world;
    std::unique_ptr<VzxDelegate> d;
    ScriptedBrowser *announce = nullptr;
    QTcpServer adb;
    QString stale, live;
};

}  // namespace

TEST(VzxWakeRules, PortsAndCooldown) {
    EXPECT_EQ(FMVzxWakePorts(37000, "10.0.0.5:41000"), (QList<int>{37000, 41000, 5555}));
    EXPECT_EQ(FMVzxWakePorts(5555, ""), (QList<int>{5555}));
    EXPECT_EQ(FMVzxWakePorts(0, "10.0.0.5:41000"), (QList<int>{41000, 5555}));
    EXPECT_EQ(FMVzxWakePorts(41000, "[fe80::1]:41000"), (QList<int>{41000, 5555}));
    EXPECT_EQ(FMVzxWakePorts(0, "10.0.0.5:99999"), (QList<int>{5555}));  // above 65535: unknown
}

TEST_F(VzxWake, Cooldown) {
    struct Case {
        int misses;
        double seconds;
    } cases[] = {{0, 120}, {1, 120}, {2, 600}, {3, 1800}, {9, 1800}};
    for (const auto &c : cases) {
        d->_vzxMisses["S"] = c.misses;
        EXPECT_EQ(d->vzxCooldownFor("S"), c.seconds);
    }
}

TEST_F(VzxWake, AugmentWakesALinkedHeadsetAndStoresItsAddress) {
    linked("V1");
    d->vuzixAugment({"V1"}, {{"V1", stale}}, {});
    EXPECT_TRUE(d->_vzxBusy);
    ASSERT_TRUE(stepUntil([&] { return !d->_vzxBusy; }));
    EXPECT_EQ(d->read("dev/V1/wifi_tls"), live);
    const QString l = log();
    EXPECT_TRUE(l.contains("wifi start: linked Vuzix not found over Wi-Fi – trying Bluetooth\n"));
    EXPECT_TRUE(l.contains("wifi start: Vuzix woken over Bluetooth\n"));
    EXPECT_EQ(d->soon, 1);
    EXPECT_EQ(d->_vzxMisses.value("V1"), 1);
    // The next try waits 120 s.
    d->vuzixAugment({"V1"}, {{"V1", stale}}, {});
    EXPECT_FALSE(d->_vzxBusy);
}

TEST_F(VzxWake, AugmentLeavesAloneWhatAnswersOrAnnounces) {
    linked("V2");
    d->vuzixAugment({"V2"}, {{"V2", live}}, {});  // its address still answers
    ASSERT_TRUE(stepUntil([&] { return !d->_vzxBusy; }));
    // Announced under its hardware serial, whose alias it is.
    announce->onFound("adb-HW2-devsim");
    ASSERT_TRUE(d->finderAnnounces("V2", {{"HW2", "V2"}}));
    d->vuzixAugment({"V2"}, {{"V2", stale}}, {{"HW2", "V2"}});
    ASSERT_TRUE(stepUntil([&] { return !d->_vzxBusy; }));
    EXPECT_EQ(world->count("connect vz-V2"), 0);
    EXPECT_FALSE(d->exists("dev/V2/wifi_tls"));
}

TEST_F(VzxWake, MissingKeyUnmarksTheLink) {
    linked("V3", false);
    d->_vzxLinks["V3"].key = "AAAA";
    d->vuzixAugment({"V3"}, {{"V3", stale}}, {});
    ASSERT_TRUE(stepUntil([&] { return !d->_vzxBusy; }));
    EXPECT_FALSE(d->vzxLinked("V3"));
    EXPECT_TRUE(log().contains("vuzix bluetooth: link key missing – marked as not set up\n"));
}

TEST_F(VzxWake, ProtocolTurnsWakesOffAndOtherNetworkIsNotUsed) {
    FMFakeVuzix v = linked("V4", false);
    v.version = "3/1";
    world->add(v.peer(world));
    d->vuzixAugment({"V4"}, {{"V4", stale}}, {});
    ASSERT_TRUE(stepUntil([&] { return !d->_vzxBusy; }));
    EXPECT_TRUE(d->_vzxProtoBad);
    EXPECT_TRUE(log().contains("vuzix bluetooth: protocol changed – off for this run\n"));
    // A later protocol failure (a click) logs the plain no-wake line.
    d->vzxClickStart("V4", stale);
    ASSERT_TRUE(stepUntil([&] { return !d->sessions.isEmpty(); }));
    EXPECT_TRUE(log().contains("vuzix bluetooth: no wake (protocol)\n"));
    EXPECT_EQ(d->sessions, QStringList{"V4 " + stale});
    world->remove(v.id);

    FMFakeVuzix far = linked("V5", false);
    far.reply["extras"]["v"]["ip"]["v"] = "10.99.0.7";
    world->add(far.peer(world));
    d->sessions.clear();
    d->vzxClickStart("V5", stale);
    ASSERT_TRUE(stepUntil([&] { return !d->sessions.isEmpty(); }));
    EXPECT_TRUE(log().contains("vuzix bluetooth: headset is on another network\n"));
    EXPECT_EQ(d->sessions, QStringList{"V5 " + stale});
    EXPECT_FALSE(d->exists("dev/V5/wifi_tls"));
}

TEST_F(VzxWake, ClickStarts) {
    // The card answers: no Bluetooth.
    linked("C1");
    d->vzxClickStart("C1", live);
    ASSERT_TRUE(stepUntil([&] { return !d->sessions.isEmpty(); }));
    EXPECT_EQ(d->sessions, QStringList{"C1 " + live});
    EXPECT_EQ(world->count("connect vz-C1"), 0);

    // A stale card: woken, started at the woken address.
    d->sessions.clear();
    d->vzxClickStart("C1", stale);
    ASSERT_TRUE(stepUntil([&] { return !d->sessions.isEmpty(); }));
    EXPECT_EQ(d->sessions, QStringList{"C1 " + live});
    EXPECT_EQ(d->read("dev/C1/wifi_tls"), live);
    EXPECT_TRUE(log().contains(QRegularExpression("wifi start: Bluetooth wake after click – starting \\(\\d+\\.\\d s\\)\n")));
    EXPECT_FALSE(d->_vzxBusy);

    // A key that is not 16 bytes: started directly, nothing queued.
    d->sessions.clear();
    d->_vzxLinks["C2"] = FMVzxLink{"5b0e1c2a-9d4f-4e3b-8a61-2f7c9d0e1a23", "AAAA"};
    d->vzxClickStart("C2", stale);
    EXPECT_EQ(d->sessions, QStringList{"C2 " + stale});
    EXPECT_TRUE(d->_vzxStarting.isEmpty());
}

TEST_F(VzxWake, ClicksDuringAWakeWaitAndResume) {
    linked("Q1");
    QDir().mkpath(d->path("dev/Q2"));
    d->_vzxLinks.insert("Q2", d->_vzxLinks.value("Q1"));
    QDir().mkpath(d->path("dev/Q3"));
    d->_vzxLinks.insert("Q3", d->_vzxLinks.value("Q1"));
    d->vzxClickStart("Q1", stale);
    EXPECT_TRUE(d->_vzxBusy);
    d->vzxClickStart("Q2", stale);  // resumed with the finder's address
    d->vzxClickStart("Q3", stale);  // no address known then
    d->_wifiAvail["Q2"] = live;
    EXPECT_EQ(log().count("wifi start: click waits for the Bluetooth wake in progress\n"), 2);
    ASSERT_TRUE(stepUntil([&] { return d->sessions.size() == 3; }));
    EXPECT_TRUE(d->sessions.contains("Q1 " + live));
    EXPECT_TRUE(d->sessions.contains("Q2 " + live));
    EXPECT_TRUE(d->sessions.contains("Q3 "));
    EXPECT_TRUE(log().contains("Q3… click after the Bluetooth wake: no address known – normal start (MAC3-11)\n"));
    EXPECT_TRUE(d->_vzxStarting.isEmpty());
    EXPECT_FALSE(d->_vzxBusy);
}

TEST_F(VzxWake, CableCheckSwitchesBluetoothOnAndKeepsItsState) {
    struct Case {
        const char *serial;
        QStringList answers;
        bool enable;
        QString marker;  // null: none stored
        const char *line;
    } cases[] = {
        {"K1", {"1"}, false, "1", nullptr},
        {"K2", {"0", "1"}, true, "1", "vuzix bluetooth: was off on the headset – switched on\n"},
        {"K3", {"0", "0"}, true, "0", "vuzix bluetooth: was off on the headset – could not switch it on\n"},
        {"K4", {""}, false, QString(), nullptr},  // no answer
    };
    // All at once: the two that are switched on wait their 2 s side by side.
    for (const auto &c : cases) {
        QDir().mkpath(d->path(QString("dev/") + c.serial));
        d->bluetoothOn[c.serial] = c.answers;
        d->vzxCableCheck(HeadsetInfo{{"serial", c.serial}, {"target", c.serial}});
    }
    ASSERT_TRUE(FMPumpUntil([&] {
        return d->exists("dev/K1/vzx_bt") && d->exists("dev/K2/vzx_bt") && d->exists("dev/K3/vzx_bt");
    }, 20000));
    const QString l = log();
    for (const auto &c : cases) {
        SCOPED_TRACE(c.serial);
        EXPECT_EQ(d->enabled.count(c.serial), c.enable ? 1 : 0);
        const QString key = QString("dev/") + c.serial + "/vzx_bt";
        EXPECT_EQ(d->exists(key), !c.marker.isNull());
        if (!c.marker.isNull()) {
            EXPECT_EQ(d->read(key), c.marker);
        }
        if (c.line) {
            EXPECT_EQ(l.count(c.line), 1);
        }
    }
    EXPECT_EQ(l.count("vuzix bluetooth: was off on the headset"), 2);
}

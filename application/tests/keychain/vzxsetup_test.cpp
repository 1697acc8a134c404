// Vuzix link set-up and removal: the alerts answered from inside their modal loops, the QR code
// read back with zbarimg and scanned by a fake Vuzix headset on the fake Bluetooth backend, the
// link stored in a real Secret Service.
#include "FMFakeVuzix.h"
#include "FMKeyringFixture.h"
#include "FMRecordingDelegate.h"

#include "FMLocalize.h"
#include "FMLog.h"
#include "platform/FMPaths.h"

#include <QDir>
#include <QLabel>
#include <QPushButton>

#include <mutex>

using namespace std::chrono_literals;

namespace {

FMManualClock &testClock() {
    static FMManualClock clock;
    return clock;
}

class SetupDelegate : public FMRecordingDelegate {
public:
    SetupDelegate() : FMRecordingDelegate(nullptr, testClock()) {}
    QStringList features;
    void setFeature(const QString &flag, bool on) override {
        features << flag;
        FMDelegate::setFeature(flag, on);
    }
    // The helper app's answer to "vzx-get" ("" for none at all); "vzx-set" echoes the link it
    // was given when setWorks. Every other adb call answers nothing.
    QByteArray runADBData(const QStringList &args, double) override {
        std::lock_guard g(lock);
        const QString cmd = args.value(13);
        QString answer;
        if (cmd == "vzx-get")
            answer = get;
        if (cmd == "vzx-set") {
            setUid = args.value(args.indexOf("uid") + 1);
            if (setWorks)
                answer = setUid + " " + args.value(args.indexOf("key") + 1);
        }
        return answer.isEmpty() ? QByteArray() : ("Broadcast completed: result=-1, data=\"vzx=" + answer + "\"").toUtf8();
    }
    std::mutex lock;
    QString get, setUid;
    bool setWorks = false;
};

class VzxSetup : public Keychain {
protected:
    void SetUp() override {
        Keychain::SetUp();
        FMSetClock(&testClock());
        startKeyring();
        world = FMFakeBLEWorld::create();
        FMSetBLEFactory(world->factory());
        d = std::make_unique<SetupDelegate>();
        d->setUpSupportFolder();
        QDir().mkpath(d->path("dev/VZ1"));
        d->_helper["VZ1"] = 10;  // a helper that cannot hold links: no adb questions
    }
    void TearDown() override {
        if (d->_vzx) {
            d->_vzx->cancel();
            d->_vzx->queue()->sync([] {});
        }
        d.reset();
        FMSetBLEFactory({});
        Keychain::TearDown();
    }
    QObject *item(const QString &target = "VZ1") {
        auto *i = new FMMenuItem(QString(), &menu);
        i->representedObject = HeadsetInfo{{"serial", "VZ1"}, {"target", target}, {"name", "M400"}};
        return i;
    }
    // The payload read back from the QR alert's image with zbarimg.
    QString scan(FMAlert &alert) {
        auto *qr = alert.findChild<QLabel *>("vzx.qr");
        if (!qr)
            return {};
        const QString file = QString::fromStdString(root + "/tmp/qr.png");
        qr->pixmap().save(file);
        QProcess z;
        z.start("zbarimg", {"--raw", "-q", file});
        z.waitForFinished(20000);
        QFile::remove(file);
        return QString::fromUtf8(z.readAllStandardOutput()).trimmed();
    }
    QString log() {
        FMLogFlush();
        return QString::fromStdString(FMReadFile(FMPaths::logFile()));
    }
    static void click(FMAlert &a, int i) { a.buttons().value(i)->click(); }
    // The headset scans the QR alert's code and advertises the new uid, holding the key; the
    // alert closes itself once the client authenticated. The payload read back.
    QString headsetScans(FMAlert &a) {
        const QString payload = scan(a);
        FMFakeVuzix v;
        v.uid = payload.section("U:", 1).section(';', 0, 0);
        v.key = QByteArray::fromBase64(payload.section("K:", 1).section(';', 0, 0).toLatin1());
        world->add(v.peer(world));
        return payload;
    }

    std::shared_ptr<FMFakeBLEWorld> world;
    std::unique_ptr<SetupDelegate> d;
    FMMenu menu;
};

}  // namespace

TEST_F(VzxSetup, MenuItems) {
    FMMenu m1;
    d->addVuzixItems(HeadsetInfo{{"serial", "VZ1"}, {"target", "10.0.0.5:5555"}}, &m1);
    ASSERT_EQ(m1.items().size(), 1);
    EXPECT_EQ(m1.items()[0]->title, L("vzx.menuSetup"));
    EXPECT_FALSE(m1.items()[0]->action);  // over Wi-Fi: no action
    EXPECT_EQ(m1.items()[0]->subtitle, L("vzx.menuSetupCable"));

    d->write("1", "dev/VZ1/vzx_linked");
    d->write("0", "dev/VZ1/vzx_bt");
    d->write("", "ble");
    FMMenu m2;
    d->addVuzixItems(HeadsetInfo{{"serial", "VZ1"}, {"target", "VZ1"}}, &m2);
    ASSERT_EQ(m2.items().size(), 2);
    EXPECT_EQ(m2.items()[0]->subtitle, L("vzx.statusBtOff"));
    EXPECT_EQ(m2.items()[1]->action, &FMDelegate::removeVuzixBle);
    d->remove("ble");
    FMMenu m3;
    d->addVuzixItems(HeadsetInfo{{"serial", "VZ1"}, {"target", "VZ1"}}, &m3);
    EXPECT_EQ(m3.items()[0]->subtitle, L("vzx.statusAppOff"));
}

TEST_F(VzxSetup, LinksThroughTheQrCode) {
    QString payload;
    QStringList alerts;
    FMAlertAnswerer answer([&](FMAlert &a) {
        alerts << a.messageText();
        if (a.objectName() == "vzx.scan") {
            payload = headsetScans(a);
        } else {
            click(a, 0);
        }
    });
    d->setupVuzixBle(item());
    EXPECT_EQ(alerts, (QStringList{L("vzx.setupTitle", {"M400"}), L("vzx.scanTitle"),
                                   L("vzx.doneTitle")}));
    EXPECT_TRUE(payload.startsWith("VUZIX:U:"));
    EXPECT_TRUE(payload.contains(";N:Brisko%20Mirror;K:"));
    EXPECT_TRUE(d->vzxLinked("VZ1"));
    EXPECT_EQ(d->read("dev/VZ1/vzx_bt"), "1");
    EXPECT_FALSE(d->exists("dev/VZ1/vzx_shared"));  // helper 10: no copy
    const auto stored = FMVzxLinkGet("VZ1");
    ASSERT_TRUE(stored);
    EXPECT_TRUE(payload.contains("U:" + stored->uid + ";"));
    EXPECT_TRUE(payload.contains("K:" + stored->key + ";"));
    EXPECT_EQ(d->features, QStringList{"wifistart"});
    const QString l = log();
    EXPECT_TRUE(l.contains("vuzix bluetooth: linked\n"));
    EXPECT_FALSE(l.contains(stored->key));  // the payload and key appear in no log line
    EXPECT_TRUE(d->_vzxSetup.isEmpty());

    // Removal forgets it everywhere here.
    FMAlertAnswerer yes([](FMAlert &a) { click(a, 0); });
    d->removeVuzixBle(item());
    EXPECT_FALSE(d->vzxLinked("VZ1"));
    EXPECT_FALSE(FMVzxLinkGet("VZ1"));
    EXPECT_TRUE(log().contains("vuzix bluetooth: link removed\n"));
}

TEST_F(VzxSetup, FailuresAndCancel) {
    struct Case {
        const char *what;
        bool off;
        bool cancel;
        QStringList alerts;
        const char *logLine;
    } cases[] = {
        {"Bluetooth off", true, false,
         {L("vzx.setupTitle", {"M400"}), L("vzx.failedTitle")},
         "vuzix bluetooth: link failed (off)\n"},
        {"never scanned", false, false,
         {L("vzx.setupTitle", {"M400"}), L("vzx.failedTitle")},
         "vuzix bluetooth: link failed (notfound)\n"},
        {"cancelled", false, true, {L("vzx.setupTitle", {"M400"}), L("vzx.scanTitle")},
         "vuzix bluetooth: link cancelled\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        world->setState(c.off ? FMBLEState::PoweredOff : FMBLEState::PoweredOn);
        QStringList alerts, infos;
        FMAlertAnswerer answer([&](FMAlert &a) {
            alerts << a.messageText();
            infos << a.informativeText();
            if (a.objectName() != "vzx.scan")
                return click(a, 0);
            if (c.cancel)
                return click(a, 0);
            if (!c.off) {
                // Nobody scans: the 180 s run ends "notfound" and closes the alert. The run's
                // deadline may be set only after the alert opens, so time moves on until it closes.
                auto *later = new QTimer(&a);
                QObject::connect(later, &QTimer::timeout, [&a] {
                    if (a.isVisible())
                        testClock().advance(181s);
                });
                later->start(20);
            }
        });
        d->setupVuzixBle(item());
        // The QR alert may close before anyone looked at it (Bluetooth off ends the run at once).
        if (!c.cancel)
            alerts.removeAll(L("vzx.scanTitle"));
        EXPECT_EQ(alerts, c.alerts) << alerts.join(" / ").toStdString();
        EXPECT_TRUE(log().contains(c.logLine));
        if (!c.cancel) {
            EXPECT_EQ(infos.last(), c.off ? L("vzx.failedMacBt") : L("vzx.failedNotFound"));
        }
        EXPECT_FALSE(d->vzxLinked("VZ1"));
        EXPECT_TRUE(d->_vzxSetup.isEmpty());
    }
    // A cancelled run that ends later shows nothing more.
    testClock().advance(200s);
    FMPumpUntil([] { return false; }, 100);
    EXPECT_EQ(log().count("vuzix bluetooth: link failed"), 2);
}

TEST_F(VzxSetup, OldHelperOnlyOffersItsInstall) {
    d->_helper["VZ1"] = 9;
    QStringList alerts;
    FMAlertAnswerer answer([&](FMAlert &a) {
        alerts << a.messageText();
        click(a, 1);  // not now
    });
    d->setupVuzixBle(item());
    EXPECT_EQ(alerts, QStringList{L("vzx.needHelperTitle")});
    EXPECT_TRUE(d->_vzxSetup.isEmpty());
    EXPECT_FALSE(d->vzxLinked("VZ1"));
}

TEST_F(VzxSetup, HelperAboveTenHoldsTheLink) {
    const FMVzxLink theirs{"0f6c3e5d-1111-4222-8333-444455556666", "/////////////////////w=="};
    struct Case {
        const char *what;
        QString get;
        bool setWorks;
        QStringList alerts;
        const char *logLine;
    } cases[] = {
        {"copied into the helper", "none", true,
         {L("vzx.setupTitle", {"M400"}), L("vzx.scanTitle"), L("vzx.doneTitle")},
         "vuzix bluetooth: link stored in Brisko Helper\n"},
        {"the helper cannot take it", "none", false,
         {L("vzx.setupTitle", {"M400"}), L("vzx.scanTitle"), L("vzx.doneTitle")},
         "vuzix bluetooth: link could not be stored in Brisko Helper – moved on the next connection\n"},
        {"the helper's own link taken", theirs.uid + " " + theirs.key, false, {L("vzx.doneTitle")},
         "vuzix bluetooth: set up with the shared link (no QR)\n"},
    };
    d->_helper["VZ1"] = 11;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        FMVzxLinkRemove("VZ1");
        for (const char *k : {"vzx_linked", "vzx_bt", "vzx_shared"})
            d->remove(QString("dev/VZ1/") + k);
        d->get = c.get;
        d->setWorks = c.setWorks;
        const qsizetype logFrom = log().size();
        QStringList alerts;
        FMAlertAnswerer answer([&](FMAlert &a) {
            alerts << a.messageText();
            if (a.objectName() == "vzx.scan")
                headsetScans(a);
            else
                click(a, 0);
        });
        d->setupVuzixBle(item());  // asks the helper in the background first
        ASSERT_TRUE(FMPumpUntil([&] { return log().mid(logFrom).contains(c.logLine); }, 20000)) << log().toStdString();
        ASSERT_TRUE(FMPumpUntil([&] { return alerts.contains(L("vzx.doneTitle")); }, 5000));
        EXPECT_EQ(alerts, c.alerts);
        const auto stored = FMVzxLinkGet("VZ1");
        ASSERT_TRUE(stored);
        EXPECT_TRUE(d->vzxLinked("VZ1"));
        if (c.get == "none") {
            EXPECT_EQ(d->setUid, stored->uid);  // the new link went to the helper
            // The marker follows the helper's answer on the main thread.
            EXPECT_TRUE(FMPumpUntil([&] { return d->exists("dev/VZ1/vzx_shared") == c.setWorks; }, 2000));
            EXPECT_EQ(d->read("dev/VZ1/vzx_bt"), "1");
        } else {
            EXPECT_EQ(*stored, theirs);
            EXPECT_EQ(d->read("dev/VZ1/vzx_shared"), "1");
        }
        EXPECT_FALSE(log().contains(stored->key));
        EXPECT_TRUE(d->_vzxSetup.isEmpty());
    }
}

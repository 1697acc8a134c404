// Moving headsets onto the computer's Wi-Fi: the network name from NetworkManager (dbusmock on a
// bus of the test's own), the tool's report parser, and the decisions driven end to end through
// a cabled devsim headset's HeadsetWifi answers.
#include "FMPrivateBus.h"
#include "FMRecordingDelegate.h"
#include "FMTestAdbServer.h"
#include "FMTestSupport.h"

#include "FMDelegate.h"
#include "FMLog.h"
#include "devsim/devsim.h"
#include "platform/FMNetInterfaces.h"
#include "platform/FMNotifier.h"
#include "platform/FMPaths.h"
#include "platform/FMWifiNetwork.h"
#include "wireless/FMHeadsetWifi.h"

#include <QDBusObjectPath>
#include <QDBusVariant>

#include <filesystem>

using namespace std::chrono_literals;

TEST(HeadsetWifiReport, Parse) {
    const FMHeadsetWifi w = FMParseHeadsetWifi(
        "CUR\tFirst\r\nSAVED\t7\tHome\nSAVED\t8\tHome\nSAVED\t1234567890\tTooLong\nSAVED\tx1\tLetters\n"
        "SAVED\t\tEmpty\nSEEN\tHome\t-70\nSEEN\tHome\t-55\nSEEN\tNoLevel\nSEEN\tBad\tloud\nCUR\tOffice\n");
    ASSERT_TRUE(w.cur);
    EXPECT_EQ(*w.cur, "Office") << "the last CUR line wins";
    // Five SAVED lines leave one entry: the second Home repeats a name, and the lines with a
    // ten-digit id, an id with a letter and an empty id are dropped.
    ASSERT_EQ(w.saved.size(), 1);
    EXPECT_EQ(w.savedId("Home"), "7") << "the first id per name";
    // A network that was dropped gives an empty id, so a caller must test for that before using
    // the id to connect.
    EXPECT_EQ(w.savedId("TooLong"), "");
    EXPECT_EQ(w.seen.value("Home"), -55) << "the strongest";
    // A network seen without a readable level stays in the list at -999, below any real signal, so
    // it loses every comparison by strength.
    EXPECT_EQ(w.seen.value("NoLevel"), -999);
    EXPECT_EQ(w.seen.value("Bad"), -999);
    // The last item has no CUR line at all, yet its SAVED line proves that the tool answered, so
    // it counts as being on no network. Only a report with nothing in it counts as no answer.
    for (const char *none : {"CUR\t", "CUR\t-", "CUR\t<unknown ssid>", "CUR", "SAVED\t1\tX"})
        EXPECT_TRUE(FMParseHeadsetWifi(none).onNoNetwork()) << none;
    EXPECT_FALSE(FMParseHeadsetWifi("").cur) << "no answer";
    EXPECT_FALSE(FMParseHeadsetWifi("CUR\tHome").onNoNetwork());
}

TEST(HeadsetWifiReport, ManySavedNetworksKeepTheirOrderAndFirstIds) {
    QString report = "\r\r\rCUR\tNet2\n";
    // Each name comes three times: Net2 has the ids 2, 1002 and 2002, and the first must stay. The
    // 3000 lines therefore shrink to 1000 entries.
    for (int i = 0; i < 3000; ++i)
        report += QString("SAVED\t%1\tNet%2\r\n").arg(i).arg(i % 1000);
    const FMHeadsetWifi w = FMParseHeadsetWifi(report);
    ASSERT_TRUE(w.cur);
    EXPECT_EQ(*w.cur, "Net2") << "carriage returns before a line are dropped";
    ASSERT_EQ(w.saved.size(), 1000);
    // Steps of 111 sample ten entries and reach both ends, 0 and 999.
    for (int i = 0; i < 1000; i += 111) {
        EXPECT_EQ(w.saved[i].first, QString::number(i));
        EXPECT_EQ(w.saved[i].second, QString("Net%1").arg(i));
    }
    EXPECT_EQ(w.savedId("Net999"), "999") << "a later id for a saved name is not taken";
}

// Runs the NetworkManager reader against a private bus, so the computer's own network state has no
// influence. The manual clock decides when the delegate's stored name grows old.
class MacWifiName : public FMTestEnv {
protected:
    void SetUp() override {
        FMTestEnv::SetUp();
        FMTestApp();
        std::string error;
        ASSERT_TRUE(bus.start(root, &error)) << error;
    }
    FMPrivateBus bus;
    FMManualClock clock;
};

TEST_F(MacWifiName, FromNetworkManagerAndNoneWithoutIt) {
    FMDelegate d(nullptr, clock);
    d._wifiNet = std::make_unique<FMNetworkManagerWifi>(bus.bus());
    // This empty result is also remembered by the delegate, which is why it still has no name
    // further down, after the access point has appeared.
    EXPECT_FALSE(d.macSSID()) << "no NetworkManager on the bus";

    std::string error;
    ASSERT_TRUE(bus.startMock("networkmanager", "org.freedesktop.NetworkManager", &error)) << error;
    const QString nm = "org.freedesktop.NetworkManager", root = "/org/freedesktop/NetworkManager";
    const QString device =
        bus.mockCall(nm, root, "AddWiFiDevice", {"mock_WiFi", "wlan0", 100u}).arguments().value(0).toString();
    ASSERT_FALSE(device.isEmpty());
    // A reader of its own on the same bus has no ten-second memory in front of it, so it shows
    // each change of the mock at once.
    FMNetworkManagerWifi wifi(bus.bus());
    EXPECT_FALSE(wifi.currentSSID()) << "a Wi-Fi device without an access point";
    const QString ap = bus.mockCall(nm, root, "AddAccessPoint",
                                    {device, "Mock_AP1", "Büro 5G", "00:11:22:33:44:55", 2u, 2412u, 54000u,
                                     QVariant::fromValue(uchar(80)), 1u})
                           .arguments().value(0).toString();
    ASSERT_FALSE(ap.isEmpty());
    // The property holds a D-Bus object path, so the path is wrapped as one inside a variant. A
    // bare QString would be sent as a string type instead.
    const QDBusMessage set = bus.mockCall(nm, device, "AddProperty",
                                          {"org.freedesktop.NetworkManager.Device.Wireless", "ActiveAccessPoint",
                                           QVariant::fromValue(QDBusVariant(QVariant::fromValue(QDBusObjectPath(ap))))});
    ASSERT_EQ(set.type(), QDBusMessage::ReplyMessage) << set.errorMessage().toStdString();
    EXPECT_EQ(wifi.currentSSID().value_or("none"), "Büro 5G");

    // The delegate reads it at most every 10 s.
    EXPECT_FALSE(d.macSSID()) << "still the answer of a moment ago";
    // Exactly ten seconds are enough for a new read; the limit itself already counts as old.
    clock.advance(10s);
    EXPECT_EQ(d.macSSID().value_or("none"), "Büro 5G");
}

namespace {
// Replaces the list of connected headsets by one that the test fills in, so checkWifiJoin sees
// just the simulated device.
class JoinDelegate : public FMDelegate {
public:
    using FMDelegate::FMDelegate;
    QList<HeadsetInfo> infos;
    QList<HeadsetInfo> headsetInfos() override { return infos; }
};
class FixedWifi : public FMWifiNetwork {
public:
    // Left empty, it plays a computer whose Wi-Fi name can't be read.
    std::optional<QString> name;
    std::optional<QString> currentSSID() override { return name; }
};
}  // namespace

// Joins a real adb server, a simulated headset and a delegate. The test writes the headset's Wi-Fi
// state into the device's file tree, lets the delegate ask for it over adb, and then reads the
// outcome from three places: the log, the delivered notes and the device's recorded events.
class WifiJoin : public FMTestEnv {
protected:
    void SetUp() override {
        FMTestEnv::SetUp();
        FMTestApp();
        fake.list = {FMFakeInterfaces::iface("eth0", "10.99.0.1", 24)};  // the headset is not in it
        FMSetInterfaces(&fake);
        FMPaths::setBundleDir(BM_BUNDLE_DIR);  // the tool's resource
        const std::string adb = std::string(BM_BUNDLE_DIR) + "/Contents/Resources/adb";
        ASSERT_TRUE(server.start(adb, root + "/adb-server.log"));
        devsim::DeviceOptions o;
        o.profile = "realwear-navigator-520";
        o.registration = devsim::Register::emulator;
        o.adb = adb;
        // The server must be running before this, as its port is read here and handed to the
        // device.
        o.adb_port = uint16_t(server.port());
        o.root = root;
        dev = std::make_unique<devsim::Device>(o);
        std::string error;
        ASSERT_TRUE(dev->start(&error)) << error;
        serial = QString::fromStdString(dev->serial());

        d = std::make_unique<JoinDelegate>(nullptr, clock);
        d->_adb = QString::fromStdString(adb);
        d->setUpSupportFolder();
        std::filesystem::create_directories(d->path("dev/" + serial).toStdString());
        auto n = std::make_unique<FMFakeNotifier>();
        // The delegate takes ownership of the notifier, and of the Wi-Fi source below. The raw
        // pointers kept here are only for looking and changing, and they dangle once d is reset.
        notifier = n.get();
        d->setNotifier(std::move(n));
        d->refreshNotifStatus();
        auto w = std::make_unique<FixedWifi>();
        w->name = "Office";
        wifi = w.get();
        d->_wifiNet = std::move(w);
        // This is the file that toggleWifiJoin creates and removes, so the feature starts switched
        // on without going through its alerts.
        d->write("1", "wifijoin");
        // Target and serial are equal, which marks a cable session; a headset reached over Wi-Fi
        // has an address as its target.
        d->infos = {{{"serial", serial}, {"target", serial}, {"kind", "realwear"}, {"name", "Nav 520"}}};
        std::filesystem::create_directories(dev->tree() + "/data/devsim/wifi");
    }
    void TearDown() override {
        // The delegate goes first, while the device, the server and the clock it works with still
        // exist. The base class comes last because the paths above lie under its root.
        d.reset();
        dev.reset();
        FMSetInterfaces(nullptr);
        FMPaths::setBundleDir("");
        FMTestEnv::TearDown();
    }
    void report(const std::string &text) { FMWriteFile(dev->tree() + "/data/devsim/wifi/status", text); }
    std::string log() {
        FMLogFlush();
        return FMReadFile(FMPaths::logFile());
    }
    // One check of the headset, run until the log shows `line` and, after a switch, the fallback
    // re-arm (whose pauses run on the test's clock).
    void check(const std::string &line, bool switches = false) {
        // A headset that was already looked at for this network is remembered here. Without
        // clearing it, a second check of the same headset would be skipped and the wait below
        // would time out.
        d->_joinChecked.clear();
        // Only text after this offset counts. DecisionTable expects the same line twice in a row,
        // and the older one would otherwise satisfy the second wait at once.
        const size_t from = log().size();
        d->checkWifiJoin();
        // A failed ASSERT leaves only this helper, not the calling test, so the message carries
        // the sought line and the new part of the log.
        ASSERT_TRUE(FMPumpUntil([&] {
            const std::string l = log();
            // Nothing else moves the manual clock, so each poll after a switch pushes it 1.5 s on;
            // otherwise the pauses of the re-arm would never end.
            if (l.find("wifi join: switched", from) != std::string::npos)
                clock.advance(1500ms);
            return l.find(line, from) != std::string::npos &&
                   (!switches || l.find("wifi join: Wi-Fi fallback", from) != std::string::npos);
        }, 30000)) << line << "\n" << log().substr(from);
        // The condition never holds, so this pumps events for the full 100 ms and gives notes that
        // follow the log line time to arrive before they are counted.
        FMPumpUntil([] { return false; }, 100);
    }
    QStringList notes() {
        QStringList out;
        // Nothing is cleared between checks, so the list grows through a test and its counts are
        // running totals.
        for (const FMNoteRequest &r : notifier->delivered)
            out << r.body;
        return out;
    }
    QStringList connects() {
        QStringList out;
        // Only connect commands with an argument are kept, and that argument is the saved
        // network's id: a switch to Office saved as 3 adds "3". Status queries leave no trace
        // here.
        for (const auto &e : dev->events())
            if (e["event"] == "headset_wifi" && e["args"].size() == 2 && e["args"][0] == "connect")
                out << QString::fromStdString(e["args"][1].get<std::string>());
        return out;
    }

    FMManualClock clock;
    FMFakeInterfaces fake;
    FMTestAdbServer server;
    std::unique_ptr<devsim::Device> dev;
    std::unique_ptr<JoinDelegate> d;
    FMFakeNotifier *notifier = nullptr;
    FixedWifi *wifi = nullptr;
    QString serial;
};

// The steps build on each other through the running totals of notes and connects, so moving or
// adding one shifts the expected numbers after it.
TEST_F(WifiJoin, DecisionTable) {
    // Already on the computer's network: one line and nothing else.
    report("CUR\tOffice\nSAVED\t1\tOffice\nSEEN\tOffice\t-50\n");
    check("wifi join: already on the Mac's network");
    EXPECT_TRUE(connects().isEmpty());
    EXPECT_TRUE(notes().isEmpty());

    // On no network, the computer's network saved but out of range: still told to join it.
    report("CUR\t<unknown ssid>\nSAVED\t3\tOffice\nSEEN\tCafe\t-40\n");
    check("wifi join: headset on no Wi-Fi – joining the Mac's network", true);
    EXPECT_EQ(connects(), QStringList{"3"});
    ASSERT_EQ(notes().size(), 1);
    EXPECT_TRUE(notes()[0].contains("“Office”")) << notes()[0].toStdString();

    // On no network, the computer's not saved, two saved ones in range: the stronger.
    report("CUR\t-\nSAVED\t4\tHome\nSAVED\t5\tLab\nSEEN\tHome\t-70\nSEEN\tLab\t-55\n");
    check("wifi join: headset on no Wi-Fi – joining another saved network in range", true);
    // Lab at -55 beats Home at -70, so its id 5 follows the 3 of the step before.
    EXPECT_EQ(connects(), (QStringList{"3", "5"}));
    ASSERT_EQ(notes().size(), 2);
    EXPECT_TRUE(notes()[1].contains("“Lab”")) << notes()[1].toStdString();

    // On another network, the computer's saved but not in range: told once for this network.
    report("CUR\tCafe\nSAVED\t1\tOffice\nSEEN\tCafe\t-40\n");
    check("wifi join: the Mac's network is saved on the headset but not in its range");
    // The repeat logs its line again but adds no note, so the total rises from 2 to 3 and stays
    // there.
    check("wifi join: the Mac's network is saved on the headset but not in its range");
    EXPECT_EQ(notes().size(), 3);
    EXPECT_TRUE(notes()[2].contains("doesn't see it")) << notes()[2].toStdString();

    // The computer's network not saved: the note with its action, once per network.
    report("CUR\tCafe\nSAVED\t2\tHome\nSEEN\tOffice\t-60\n");
    check("wifi join: the Mac's network is not saved on the headset");
    check("wifi join: the Mac's network is not saved on the headset");
    ASSERT_EQ(notes().size(), 4);
    EXPECT_EQ(d->_messages.first().action, "show:headset-wifi:" + serial);
    wifi->name = "Other";
    // The delegate keeps the computer's network name for ten seconds, so without this step the
    // check would still compare against Office.
    clock.advance(10s);
    check("wifi join: the Mac's network is not saved on the headset");
    // The note is delivered after the log line; on a busy machine that can take a while.
    FMPumpUntil([&] { return notes().size() >= 5; }, 5000);
    EXPECT_EQ(notes().size(), 5) << "a new network tells again";
    // Still the two switches from the first steps: while the headset is on another network the
    // delegate only tells and never moves it.
    EXPECT_EQ(connects().size(), 2);
}

TEST_F(WifiJoin, FailedSwitchesAndSilence) {
    // A failure answer is logged up to its details.
    report("CUR\t-\nSAVED\t3\tOffice\nSEEN\tOffice\t-40\n");
    FMWriteFile(dev->tree() + "/data/devsim/wifi/connect_answer", "FAIL association rejected (status 17)\n");
    // The line break in the sought text is what proves the cut: with "(status 17)" still in the
    // log line, it would not match.
    check("wifi join: FAIL association rejected\n");
    EXPECT_EQ(d->_joinTries.value(serial), 1);
    // An empty answer stands for a headset that stays silent, and it counts as a failure like a
    // refusal does.
    FMWriteFile(dev->tree() + "/data/devsim/wifi/connect_answer", "");
    check("wifi join: no answer (Wi-Fi off?)");
    check("wifi join: no answer (Wi-Fi off?)");
    // One refusal and two silent tries make three, and only then does a note appear.
    EXPECT_EQ(notes().size(), 1) << "the third counted failure tells";
    EXPECT_TRUE(notes()[0].contains("could not be moved")) << notes()[0].toStdString();

    // No Wi-Fi name: one line, and the note only without location permission.
    wifi->name.reset();
    clock.advance(10s);
    auto loc = std::make_unique<FMFakeLocation>();
    // 2 is a denied permission; further down 0 is undecided and 3 is allowed.
    loc->value = 2;
    d->_loc = std::move(loc);
    d->checkWifiJoin();
    d->checkWifiJoin();
    FMPumpUntil([] { return false; }, 100);
    EXPECT_EQ(notes().size(), 2);
    FMLogFlush();
    const std::string l = log();
    const std::string skipped = "wifi join: the Mac's Wi-Fi name is unknown (location not allowed) – skipped";
    ASSERT_NE(l.find(skipped), std::string::npos);
    // First and last position are the same, so the second of the two calls added no further line.
    EXPECT_EQ(l.find(skipped), l.rfind(skipped)) << "once";
}

namespace {
class GuideDelegate : public FMRecordingDelegate {
public:
    using FMRecordingDelegate::FMRecordingDelegate;
    void openSettingsGuide(const QString &kind) override { calls << "guide " + kind; }
};
}  // namespace

// Covers only the switch itself, with a fake location permission and no headset or adb server.
class WifiJoinSwitch : public FMTestEnv {
protected:
    void SetUp() override {
        FMTestEnv::SetUp();
        FMTestApp();
        d.setUpSupportFolder();
        auto l = std::make_unique<FMFakeLocation>();
        loc = l.get();
        d._loc = std::move(l);
    }
    GuideDelegate d;
    FMFakeLocation *loc = nullptr;
};

TEST_F(WifiJoinSwitch, DeniedLocationKeepsItOffAndOffersTheGuide) {
    loc->value = 2;
    int alerts = 0;
    FMAlertAnswerer answer([&](FMAlert &alert) {
        ++alerts;
        alert.buttons().at(0)->click();  // continue; then "Open System Settings"
    });
    d.toggleWifiJoin(true);
    // The first alert explains the feature; the second follows because the permission is denied,
    // and its first button leads to the guide.
    EXPECT_EQ(alerts, 2);
    EXPECT_FALSE(d.exists("wifijoin"));
    EXPECT_FALSE(d._wifiJoinBoxOn);
    EXPECT_TRUE(d.calls.contains("guide location"));
}

TEST_F(WifiJoinSwitch, AnUndecidedPermissionIsAskedAndItsAnswerSwitchesIt) {
    loc->value = 0;
    // An entry from an earlier check, planted to show that switching on empties the list.
    d._joinChecked.insert("S1", "S1|Office");
    {
        // The answerer lives only in this block, so it is gone before the permission is decided
        // and before the cancelling one below takes over.
        FMAlertAnswerer answer([&](FMAlert &alert) { alert.buttons().at(0)->click(); });
        d.toggleWifiJoin(true);
    }
    EXPECT_EQ(loc->asked, 1);
    EXPECT_TRUE(d._wifiJoinAsking);
    // Asking alone must not switch anything on; the file appears only when the answer is yes.
    EXPECT_FALSE(d.exists("wifijoin"));
    loc->decide(3);
    EXPECT_FALSE(d._wifiJoinAsking);
    EXPECT_TRUE(d.exists("wifijoin"));
    EXPECT_TRUE(d._wifiJoinBoxOn);
    EXPECT_TRUE(d._joinChecked.isEmpty()) << "every cabled headset is looked at again";
    d.toggleWifiJoin(false);
    EXPECT_FALSE(d.exists("wifijoin"));
    // Cancelled: nothing changes.
    FMAlertAnswerer cancel([&](FMAlert &alert) { alert.buttons().at(1)->click(); });
    // Even with the permission granted, the first alert comes up and its second button stops the
    // switch.
    loc->value = 3;
    d.toggleWifiJoin(true);
    EXPECT_FALSE(d.exists("wifijoin"));
}

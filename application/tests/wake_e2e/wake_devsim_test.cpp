// Bluetooth wakes end to end: the application's poll round and finder loop list a known devsim
// headset as a Wi-Fi card, the headset leaves wireless debugging, a click on its card in the
// status menu (rendered as the tray renders it) wakes it over Bluetooth LE on the fake backend,
// and its session (the bundle's session script, devsim's stub engine, the bundle's adb) starts at
// the address the headset woke on.
#include "../keychain/FMKeyringFixture.h"
#include "FMTestSupport.h"
#include "FMFakeAri.h"
#include "FMFakeVuzix.h"

#include "FMDelegate.h"
#include "FMEntry.h"
#include "FMLocalize.h"
#include "FMLog.h"
#include "platform/FMNetInterfaces.h"
#include "platform/FMPaths.h"
#include "platform/FMProcess.h"
#include "wireless/FMBLEFinder.h"
#include "wireless/FMUnicastScan.h"
#include "wireless/FMVuzixLinks.h"

#include "devsim/devsim.h"

#include <QAction>
#include <QDir>
#include <QMenu>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>

namespace fs = std::filesystem;

namespace {

const std::string kBundleAdb = BM_BUNDLE_DIR "/Contents/Resources/adb";

// Holds host:port bound without listening: connecting is refused, and nobody else gets the port.
struct HeldPort {
    HeldPort(const QString &host, int port) {
        fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(quint16(port));
        ::inet_pton(AF_INET, host.toLatin1().constData(), &a.sin_addr);
        bound = ::bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0;
    }
    ~HeldPort() { ::close(fd); }
    int fd = -1;
    bool bound = false;
};

// The application as it runs, save for the process scan: the other developers' adb servers on
// this machine are not its concern.
class App : public FMDelegate {
public:
    ~App() override { _pollWork->wait(); }
    ProcessScan scanProcesses() override { return {}; }
};

}  // namespace

class WakeRoad : public Keychain {
protected:
    void SetUp() override {
        Keychain::SetUp();
        ::signal(SIGPIPE, SIG_IGN);
        world = FMFakeBLEWorld::create();
        FMSetBLEFactory(world->factory());
        FMPaths::setBundleDir(BM_BUNDLE_DIR);  // the texts
        app = std::make_unique<App>();
        app->setUpSupportFolder();
        app->_adb = QString::fromStdString(kBundleAdb);
        for (int attempt = 0; attempt < 5 && !app->ourAdbServer(); ++attempt) {
            port = FMFreeLoopbackPort(SOCK_STREAM);
            FMAdbPort = port;
            FMExportChildEnvironment(port);
            app->ensureAdbServer();
        }
        ASSERT_GT(app->ourAdbServer(), 0) << "the bundle's adb server did not start";

        // A bundle of the test's own: the session script, the stub engine and the bundle's adb.
        const std::string contents = root + "/b/Brisko Mirror.app/Contents";
        fs::create_directories(contents + "/MacOS");
        fs::create_directories(contents + "/Resources");
        fs::copy_file(BM_STUB_TESSVIEW, contents + "/MacOS/tessview");
        fs::copy_file(BM_SOURCE_DIR "/application/resources/fieldmirror.sh", contents + "/Resources/fieldmirror.sh");
        fs::create_symlink(kBundleAdb, contents + "/Resources/adb");
        app->_script = QString::fromStdString(contents + "/Resources/fieldmirror.sh");
        stubRecord = root + "/stub.jsonl";
        fs::create_directories(root + "/stub-control");
        setenv("BM_SUPPORT_DIR", FMPaths::supportDir().c_str(), 1);
        setenv("BM_LOG", FMPaths::logFile().c_str(), 1);
        setenv("TESSVIEW_STUB_RECORD", stubRecord.c_str(), 1);
        setenv("TESSVIEW_STUB_CONTROL", (root + "/stub-control").c_str(), 1);
        app->exportScriptStrings();
        // Wi-Fi start and Bluetooth use on, as the settings leave them.
        app->write("1", "wifistart");
        app->write("", "ble");
    }

    void TearDown() override {
        if (app) {
            app->timers().cancel(app->_timer);
            for (const pid_t pid : app->_sessions)
                ::kill(pid, SIGTERM);
            FMPumpUntil([&] { return app->_sessions.isEmpty(); }, 20000);
            app->_quitting = true;
            app->_pollWork->wait();
            app->stopBleFinder();
            if (app->_vzx)
                app->_vzx->cancel();
            FMPumpUntil([] { return false; }, 200);
            if (HasFailure())
                std::printf("log:\n%s\n", log().c_str());
            app.reset();
        }
        FMSetBLEFactory({});
        FMSetInterfaceAddresses({});
        FMSetInterfaces(nullptr);
        FMSetUnicastScanPort(5353);
        if (port) {
            FMSpawnSpec k;
            k.argv = {kBundleAdb, "-P", std::to_string(port), "kill-server"};
            FMRun(k, {});
        }
        FMAdbPort = FMAdbDefaultPort;
        device.reset();
        for (const char *v : {"BM_SUPPORT_DIR", "BM_LOG", "TESSVIEW_STUB_RECORD", "TESSVIEW_STUB_CONTROL"})
            unsetenv(v);
        FMPaths::setBundleDir("");
        Keychain::TearDown();
    }

    // A headset that is on no cable and no adb server, with its wireless-debugging responder on a
    // port of the test's own, on a network that is the computer's (its /24 holds the wlan address).
    void startDevice(const std::string &profile) {
        devsim::DeviceOptions o;
        o.profile = profile;
        o.registration = devsim::Register::none;
        o.root = root + "/devices";
        o.log_file = root + "/events.jsonl";
        o.mdns_port = uint16_t(FMFreeLoopbackPort(SOCK_DGRAM));
        fs::create_directories(o.root);
        device = std::make_unique<devsim::Device>(o);
        std::string error;
        ASSERT_TRUE(device->start(&error)) << error;
        wlan = QString::fromStdString(device->wlan_address());
        serial = QString::fromStdString(deviceFile("props/ro.serialno"));
        ASSERT_FALSE(serial.isEmpty());
        const QString computer = wlan.section('.', 0, 2) + ".1";
        network.list = {FMFakeInterfaces::iface("eth0", computer, 24)};
        FMSetInterfaces(&network);
        FMSetInterfaceAddresses([computer] { return QList<FMInterfaceAddress>{{computer, "255.255.255.0", true, false}}; });
        FMSetUnicastScanPort(o.mdns_port);
    }
    std::string deviceFile(const std::string &state) {
        std::string v = FMReadFile(device->tree() + "/data/devsim/" + state);
        while (!v.empty() && (v.back() == '\n' || v.back() == '\r'))
            v.pop_back();
        return v;
    }
    // What the folder holds after an earlier cable session.
    void knownHeadset(const QHash<QString, QString> &files) {
        QDir().mkpath(app->path("dev/" + serial));
        app->write(serial, FMDelegate::devKey(serial, "hwserial"));
        for (auto it = files.cbegin(); it != files.cend(); ++it)
            app->write(it.value(), FMDelegate::devKey(serial, it.key()));
    }
    QString wirelessOn() {
        EXPECT_EQ(device->command("wireless on"), "ok");
        return wlan + ":" + QString::number(device->wireless_port());
    }
    // Start-up's poll timer: a first round now (the finder loop starts in it), then every 2 s.
    void startApp() { app->startPollTimer(app->timers()); }

    // Opens the status menu as the tray does and clicks the headset's card.
    bool clickCard() {
        QMenu tray;
        app->rebuildStatusQMenu(&tray);
        QList<QAction *> cards;
        for (QAction *a : tray.actions())
            if (a->text() == app->wifiName(serial) && a->toolTip() == L("menu.wifiAvailable"))
                cards << a;
        if (cards.size() != 1 || !cards[0]->isEnabled())
            return false;
        cards[0]->trigger();
        return true;
    }
    // The serial (its -s argument) of each stub engine that recorded the event.
    QStringList stubEvents(const std::string &event) {
        QStringList out;
        for (const QString &line : QString::fromStdString(FMReadFile(stubRecord)).split('\n', Qt::SkipEmptyParts)) {
            const nlohmann::json e = nlohmann::json::parse(line.toStdString(), nullptr, false);
            if (e.is_object() && e.value("event", "") == event)
                out << QString::fromStdString(e.value("serial", ""));
        }
        return out;
    }
    QStringList engineTargets() { return stubEvents("start"); }
    std::string log() {
        FMLogFlush();
        return FMReadFile(FMPaths::logFile());
    }
    bool logged(const std::string &line) { return log().find(line + "\n") != std::string::npos; }

    // The headset is listed as a card at `stale`, then leaves wireless debugging; its old port
    // stays taken, so that the address it wakes on is a new one. The card is clicked.
    void cardGoesStaleAndIsClicked(const QString &stale) {
        ASSERT_TRUE(FMPumpUntil([&] { return app->_wifiAvail.value(serial) == stale; }, 30000))
            << "cards: " << QStringList(app->_wifiAvail.values()).join(", ").toStdString();
        ASSERT_EQ(device->command("wireless off"), "ok");
        held = std::make_unique<HeldPort>(stale.section(':', 0, 0), stale.section(':', 1).toInt());
        ASSERT_TRUE(held->bound);
        ASSERT_TRUE(clickCard());
    }
    // The session started at the address the headset woke on, through the script's adb connect.
    void startedAtTheWokenAddress(const QString &stale) {
        ASSERT_TRUE(FMPumpUntil([&] { return !engineTargets().isEmpty(); }, 60000));
        ASSERT_GT(device->wireless_port(), 0) << "woken";
        const std::string woken = (wlan + ":" + QString::number(device->wireless_port())).toStdString();
        EXPECT_NE(woken, stale.toStdString());
        EXPECT_EQ(engineTargets().join(" ").toStdString(), woken);
        EXPECT_TRUE(app->_sessions.contains(serial));
        EXPECT_EQ(app->read(FMDelegate::devKey(serial, "target")).toStdString(), woken);
        EXPECT_EQ(app->read(FMDelegate::devKey(serial, "wifi_tls")).toStdString(), woken);
        // The stub engine watches its device once the application's adb server lists it there.
        EXPECT_TRUE(FMPumpUntil([&] { return stubEvents("watching").contains(QString::fromStdString(woken)); }, 20000))
            << "adb reached the headset at the woken address";
    }

    std::shared_ptr<FMFakeBLEWorld> world;
    std::unique_ptr<App> app;
    std::unique_ptr<devsim::Device> device;
    std::unique_ptr<HeldPort> held;
    FMFakeInterfaces network;
    QString wlan, serial;
    std::string stubRecord;
    int port = 0;
};

TEST_F(WakeRoad, ARealWearOffWirelessDebuggingIsWokenByItsCardAndMirroredAtItsNewAddress) {
    ASSERT_NO_FATAL_FAILURE(startDevice("realwear-navigator-500"));
    const QString btname = QString::fromStdString(deviceFile("settings/secure/bluetooth_name"));
    ASSERT_FALSE(FMBLEAdvForm(btname).isEmpty());
    // Companion app 10: a wake launches it through the Ari launcher.
    knownHeadset({{"kind", "realwear"}, {"short", "N500"}, {"btname", btname}, {"helper_code", "10"}});

    // The Ari launcher in range; its launch starts the companion app, which switches wireless
    // debugging on.
    FMFakeBLEPeer ari = FMFakeAri{"bt-" + serial, FMBLEAdvForm(btname), serial, wlan}.peer(world);
    auto answer = ari.onWrite;
    devsim::Device *headset = device.get();
    ari.onWrite = [answer, headset](const QString &uuid, const QByteArray &v, FMBLEWrite t) {
        const FMBLEError e = answer(uuid, v, t);
        if (uuid == FMAriLaunchChar && !e)
            headset->command("wireless on");
        return e;
    };
    world->add(ari);

    const QString stale = wirelessOn();
    startApp();
    ASSERT_TRUE(app->bleFinderRunning()) << "the finder loop keeps the Bluetooth finder";
    ASSERT_NO_FATAL_FAILURE(cardGoesStaleAndIsClicked(stale));
    ASSERT_NO_FATAL_FAILURE(startedAtTheWokenAddress(stale));

    EXPECT_EQ(world->count("connect bt-" + serial), 1);
    int launches = 0;
    for (const QString &e : world->events())
        launches += e.startsWith("write " + FMAriLaunchChar);
    EXPECT_EQ(launches, 1);
    EXPECT_TRUE(logged("wifi start: card address not answering – waking the headset over Bluetooth"));
    EXPECT_TRUE(logged("wifi start: Bluetooth reached 1 headset(s) (woke Wireless debugging)"));
    EXPECT_TRUE(logged("wifi start: Bluetooth wake after click – woken, waiting for the new address"));
    EXPECT_NE(log().find("wifi start: new address announced – starting ("), std::string::npos);
}

TEST_F(WakeRoad, ALinkedVuzixOffTheNetworkIsWokenByItsCardAndMirroredAtTheWokenAddress) {
    ASSERT_NO_FATAL_FAILURE(startKeyring());
    ASSERT_NO_FATAL_FAILURE(startDevice("vuzix-m400"));
    FMFakeVuzix vuzix;
    vuzix.id = "vz-" + serial;
    // The link that set-up left in the keychain.
    ASSERT_TRUE(FMVzxLinkSet(serial, FMVzxLink{vuzix.uid, QString::fromLatin1(vuzix.key.toBase64())}));
    knownHeadset({{"kind", "vuzix"}, {"short", "M400"}, {"vzx_linked", "1"}, {"vzx_bt", "1"}, {"helper_code", "12"}});

    // The helper app switches wireless debugging on as the wake arrives and answers with its
    // address.
    devsim::Device *headset = device.get();
    const QString ip = wlan;
    vuzix.onWake = [headset, ip](nlohmann::json &reply) {
        headset->command("wireless on");
        reply["extras"]["v"]["ip"]["v"] = ip.toStdString();
        reply["extras"]["v"]["port"]["v"] = headset->wireless_port();
    };
    world->add(vuzix.peer(world));

    // Its last address answers at first: no wake before the click.
    const QString stale = wirelessOn();
    app->write(stale, FMDelegate::devKey(serial, "wifi_tls"));
    startApp();
    ASSERT_NO_FATAL_FAILURE(cardGoesStaleAndIsClicked(stale));
    ASSERT_NO_FATAL_FAILURE(startedAtTheWokenAddress(stale));

    EXPECT_EQ(world->count("connect vz-" + serial), 1);
    {
        std::lock_guard g(vuzix.seen->m);
        EXPECT_TRUE(vuzix.seen->authed);
        EXPECT_FALSE(vuzix.seen->wake.is_null()) << "the wake reached the headset";
    }
    EXPECT_TRUE(logged("wifi start: card address not answering – waking the linked Vuzix over Bluetooth"));
    EXPECT_NE(log().find("wifi start: Bluetooth wake after click – starting ("), std::string::npos);
}

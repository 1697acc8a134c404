// The status menu as a Linux desktop shows it: the test plays the panel on a session bus of its
// own (an org.kde.StatusNotifierWatcher with a registered host), the real BriskoMirror runs under
// Xvfb with Qt's xcb platform and exports its item and menu there, and the test opens the menu
// over com.canonical.dbusmenu and clicks. The headset is a devsim RealWear on the bundle's adb;
// its wireless-debugging announcement comes from Avahi (dbusmock on a private system bus), and
// BM_NET_INTERFACES declares the headset's loopback /24 as the computer's network.
#include "FMRoad.h"
#include "FMSession.h"
#include "FMPrivateBus.h"
#include "FMTestSupport.h"
#include "platform/FMPaths.h"
#include "platform/FMProcFS.h"
#include "platform/FMProcess.h"

#include "devsim/devsim.h"

#include <QDBusArgument>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusObjectPath>
#include <QDBusVariant>
#include <QObject>
#include <QStringList>

#include <signal.h>
#include <sys/wait.h>

#include <filesystem>
#include <sstream>

namespace {

const std::string kBundle = BM_BUNDLE_DIR;
const QString kWatcherName = QStringLiteral("org.kde.StatusNotifierWatcher");

// The panel's watcher: items register with it, and it says that a host shows them.
class Watcher : public QObject {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.kde.StatusNotifierWatcher")
    Q_PROPERTY(bool IsStatusNotifierHostRegistered READ hostRegistered)
    Q_PROPERTY(int ProtocolVersion READ protocolVersion)
    Q_PROPERTY(QStringList RegisteredStatusNotifierItems READ registeredItems)
public:
    bool hostRegistered() const { return true; }
    int protocolVersion() const { return 0; }
    QStringList registeredItems() const { return items; }
    QStringList items;  // bus names of the items

public Q_SLOTS:
    void RegisterStatusNotifierItem(const QString &service, const QDBusMessage &message) {
        // An item gives its bus name, or only its object path on the caller's connection.
        const QString name = service.startsWith('/') ? message.service() : service;
        items << name;
        Q_EMIT StatusNotifierItemRegistered(name);
    }
    void RegisterStatusNotifierHost(const QString &) {}

Q_SIGNALS:
    void StatusNotifierItemRegistered(const QString &service);
    void StatusNotifierItemUnregistered(const QString &service);
    void StatusNotifierHostRegistered();
};

// One entry of a dbusmenu layout.
struct MenuNode {
    int id = 0;
    QVariantMap props;
    std::vector<MenuNode> children;
    QString label() const { return props.value("label").toString(); }
    bool isSubmenu() const { return props.value("children-display").toString() == "submenu"; }
};

MenuNode parseLayout(const QDBusArgument &arg) {
    MenuNode n;
    arg.beginStructure();
    arg >> n.id >> n.props;
    arg.beginArray();
    while (!arg.atEnd()) {
        QDBusVariant child;
        arg >> child;
        n.children.push_back(parseLayout(child.variant().value<QDBusArgument>()));
    }
    arg.endArray();
    arg.endStructure();
    return n;
}

// The desktop panel on the test's session bus. Calls wait with the event loop running, so that
// the watcher answers the application meanwhile.
class Panel {
public:
    explicit Panel(QDBusConnection bus) : m_bus(std::move(bus)) {}
    ~Panel() {
        m_bus.unregisterService(kWatcherName);
        m_bus.unregisterObject("/StatusNotifierWatcher");
    }

    bool appear() {
        return m_bus.registerObject("/StatusNotifierWatcher", &m_watcher,
                                    QDBusConnection::ExportAllSlots | QDBusConnection::ExportAllSignals |
                                        QDBusConnection::ExportAllProperties) &&
               m_bus.registerService(kWatcherName);
    }
    bool waitForItem(int guardMs) {
        return FMPumpUntil([&] { return !m_watcher.items.isEmpty(); }, guardMs) && !menuPath().isEmpty();
    }
    QString item() const { return m_watcher.items.value(0); }
    QString menuPath() {
        QDBusMessage get = QDBusMessage::createMethodCall(item(), "/StatusNotifierItem", "org.freedesktop.DBus.Properties", "Get");
        get << QString("org.kde.StatusNotifierItem") << QString("Menu");
        const QDBusMessage r = m_bus.call(get, QDBus::BlockWithGui);
        if (r.type() != QDBusMessage::ReplyMessage || r.arguments().isEmpty())
            return {};
        return qvariant_cast<QDBusObjectPath>(r.arguments().first().value<QDBusVariant>().variant()).path();
    }
    // Opens the menu as a panel does: AboutToShow, then the whole layout.
    std::optional<MenuNode> open() {
        const QString path = menuPath();
        QDBusMessage about = QDBusMessage::createMethodCall(item(), path, "com.canonical.dbusmenu", "AboutToShow");
        about << 0;
        if (m_bus.call(about, QDBus::BlockWithGui).type() != QDBusMessage::ReplyMessage)
            return std::nullopt;
        QDBusMessage layout = QDBusMessage::createMethodCall(item(), path, "com.canonical.dbusmenu", "GetLayout");
        layout << 0 << -1 << QStringList();
        const QDBusMessage r = m_bus.call(layout, QDBus::BlockWithGui);
        if (r.type() != QDBusMessage::ReplyMessage || r.arguments().size() != 2)
            return std::nullopt;
        return parseLayout(r.arguments().at(1).value<QDBusArgument>());
    }
    bool click(int id) {
        QDBusMessage event = QDBusMessage::createMethodCall(item(), menuPath(), "com.canonical.dbusmenu", "Event");
        event << id << QString("clicked") << QVariant::fromValue(QDBusVariant(0)) << 0u;
        return m_bus.call(event, QDBus::BlockWithGui).type() == QDBusMessage::ReplyMessage;
    }

private:
    QDBusConnection m_bus;
    Watcher m_watcher;
};

// The top-level entry with this label, nullptr when there is none.
const MenuNode *entry(const MenuNode &menu, const QString &label) {
    for (const MenuNode &n : menu.children)
        if (n.label() == label)
            return &n;
    return nullptr;
}

std::string labels(const MenuNode &menu) {
    std::string out;
    for (const MenuNode &n : menu.children)
        out += "[" + n.label().toStdString() + (n.isSubmenu() ? " >" : "") + "] ";
    return out;
}

class TrayRoad : public FMTestEnv {
protected:
    void SetUp() override {
        FMTestEnv::SetUp();
        ::signal(SIGPIPE, SIG_IGN);
        setenv("QT_QPA_PLATFORM", "offscreen", 1);
        FMTestApp();
        adb = kBundle + "/Contents/Resources/adb";
        port = FMFreeLoopbackPort();
        ASSERT_GT(port, 0);
        ASSERT_TRUE(xvfb.start()) << "Xvfb did not start";
        std::string error;
        for (const char *dir : {"/session-bus", "/system-bus"})
            std::filesystem::create_directories(root + dir);
        ASSERT_TRUE(sessionBus.start(root + "/session-bus", &error)) << error;
        ASSERT_TRUE(systemBus.start(root + "/system-bus", &error)) << error;
        ASSERT_TRUE(systemBus.startMock(BM_AVAHI_TEMPLATE, "org.freedesktop.Avahi", &error)) << error;
        panel = std::make_unique<Panel>(sessionBus.bus());

        devsim::DeviceOptions o;
        o.profile = "realwear-navigator-520";
        o.registration = devsim::Register::emulator;
        o.adb = adb;
        o.adb_port = static_cast<uint16_t>(port);
        o.root = root + "/devices";
        o.log_file = events = root + "/events.jsonl";
        // Its own unicast responder stays off the probe's port: Avahi is what announces it here.
        o.mdns_port = static_cast<uint16_t>(FMFreeLoopbackPort(SOCK_DGRAM));
        device = std::make_unique<devsim::Device>(o);
        ASSERT_TRUE(device->start(&error)) << error;
        serial = device->serial();
        hw = FMReadFile(device->tree() + "/data/devsim/props/ro.serialno");
        while (!hw.empty() && (hw.back() == '\n' || hw.back() == ' '))
            hw.pop_back();
        devDir = FMPaths::supportDir() + "/dev/" + serial;
        std::filesystem::create_directories(devDir);
        FMWriteFile(FMPaths::supportDir() + "/wifistart", "1");
        // The computer's network is the /16 of the headset's address.
        const QStringList wlan = QString::fromStdString(device->wlan_address()).split('.');
        net16 = (wlan[0] + "." + wlan[1] + ".").toStdString();
        wlan24 = wlan[2].toInt();
        interfaces = root + "/interfaces";
        FMWriteFile(interfaces, "lo 127.0.0.1/8\neth0 " + net16 + "0.1/16\n");
    }

    void TearDown() override {
        // The application ends its sessions on SIGTERM; whatever is left is killed.
        if (app > 0) {
            ::kill(app, SIGTERM);
            if (!FMPumpUntil([&] { return ::waitpid(app, nullptr, WNOHANG) == app; }, 20000)) {
                ::kill(app, SIGKILL);
                ::waitpid(app, nullptr, 0);
            }
        }
        const pid_t script = pidFile("lock/pid");
        const pid_t engine = pidFile("tessview.pid");
        if (script > 0 && FMIsSessionScript(script))
            ::kill(script, SIGTERM);
        FMPumpUntil([&] { return engine <= 0 || !FMIsEngine(engine); }, 5000);
        if (engine > 0 && FMIsEngine(engine))
            ::kill(engine, SIGKILL);
        FMSpawnSpec k;
        k.argv = {adb, "-P", std::to_string(port), "kill-server"};
        FMRun(k);
        if (device)
            device->stop();
        panel.reset();
        xvfb.stop();
        if (HasFailure())
            std::printf("log:\n%s\n", FMReadFile(FMPaths::logFile()).c_str());
        FMTestEnv::TearDown();
    }

    void startApp() {
        FMSpawnSpec a;
        a.argv = {kBundle + "/Contents/MacOS/BriskoMirror"};
        const char *asan = std::getenv("ASAN_OPTIONS");
        a.env = FMEnvironWith({{"QT_QPA_PLATFORM", "xcb"},
                               {"DISPLAY", xvfb.display},
                               {"BM_ADB_PORT", std::to_string(port)},
                               {"DBUS_SESSION_BUS_ADDRESS", sessionBus.address().toStdString()},
                               {"DBUS_SYSTEM_BUS_ADDRESS", systemBus.address().toStdString()},
                               {"BM_NET_INTERFACES", interfaces},
                               {"SDL_AUDIODRIVER", "dummy"},
                               // The engine's GL driver stays mapped at its exit for the leak checker.
                               {"LD_PRELOAD", TV_KEEP_MODULES_PATH},
                               // xkbcommon's strndup of a counted X reply trips the strict
                               // string check at the xcb platform's start.
                               {"ASAN_OPTIONS", std::string(asan ? asan : "") +
                                                    ":verify_asan_link_order=0:strict_string_checks=0"}});
        FMChild child;
        ASSERT_TRUE(FMSpawn(a, child));
        app = child.pid;
    }

    // The headset answers over wireless debugging, and Avahi announces it under its hardware serial.
    std::string announce() {
        EXPECT_EQ(device->command("wireless on"), "ok");
        const std::string address = device->wlan_address() + ":" + std::to_string(device->wireless_port());
        const QDBusMessage r = systemBus.mockCall(
            "org.freedesktop.Avahi", "/", "AddService",
            {QString::fromStdString("adb-" + hw + "-devsim"), QVariant::fromValue<ushort>(device->wireless_port()),
             QStringList{QString::fromStdString("4:" + device->wlan_address())}});
        EXPECT_EQ(r.type(), QDBusMessage::ReplyMessage) << r.errorMessage().toStdString();
        return address;
    }

    pid_t pidFile(const std::string &name) const {
        return static_cast<pid_t>(std::atol(FMReadFile(devDir + "/" + name).c_str()));
    }
    std::string log() const { return FMReadFile(FMPaths::logFile()); }
    static std::size_t count(const std::string &text, const std::string &what) {
        std::size_t n = 0;
        for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
            ++n;
        return n;
    }
    // Connections to the headset since its cable was pulled: the finder's reachability probes
    // and adb's connects, all over wireless debugging.
    std::size_t wirelessConnections() const {
        std::istringstream in(FMReadFile(events));
        std::size_t n = 0;
        bool unplugged = false;
        for (std::string line; std::getline(in, line);) {
            unplugged = unplugged || line.find("\"event\":\"unplug\"") != std::string::npos;
            n += unplugged && line.find("\"event\":\"adb_connection\"") != std::string::npos;
        }
        return n;
    }

    // The Wi-Fi session mirrors: the script connected adb to the address and the engine shows
    // the device's picture.
    void expectMirroredOverWifi(const std::string &address) {
        pid_t engine = 0;
        ASSERT_TRUE(FMPumpUntil([&] {
            engine = pidFile("tessview.pid");
            return FMReadFile(devDir + "/target") == address + "\n" && engine > 0 && FMIsEngine(engine);
        }, 60000)) << FMReadFile(devDir + "/target");
        const pid_t script = pidFile("lock/pid");
        const std::vector<std::string> cmd = FMProcCmdline(script);
        ASSERT_GE(cmd.size(), 6u);
        EXPECT_EQ(std::vector<std::string>(cmd.begin(), cmd.begin() + 6),
                  (std::vector<std::string>{"/bin/bash", kBundle + "/Contents/Resources/fieldmirror.sh", serial, "0",
                                            "wifi", address}));
        EXPECT_TRUE(FMProcHasArg(engine, address));
        const std::string win = FMEngineWindow(xvfb.display, engine);
        ASSERT_FALSE(win.empty());
        EXPECT_TRUE(FMPumpUntil([&] {
            auto strip = FMPatternIn(xvfb.display, win);
            return strip && strip->frame > 0;
        }, 60000)) << "the engine shows the device's picture";
    }

    std::string adb;
    int port = 0;
    FMXvfb xvfb;
    FMPrivateBus sessionBus, systemBus;
    std::unique_ptr<Panel> panel;
    std::unique_ptr<devsim::Device> device;
    std::string serial, hw, devDir, events, interfaces;
    std::string net16;  // "a.b." of the computer's network
    int wlan24 = 0;     // the third part of the headset's address
    pid_t app = -1;
};

}  // namespace

TEST_F(TrayRoad, AHeadsetOffItsCableIsAWifiCardInThePanelsMenuAndAClickMirrorsItOverWifi) {
    // Seen on the cable by an earlier run; now unplugged and reachable over wireless debugging.
    FMWriteFile(devDir + "/kind", "realwear");
    FMWriteFile(devDir + "/hwserial", hw + "\n");
    FMWriteFile(devDir + "/short", "N520");
    ASSERT_EQ(device->command("unplug"), "ok");
    const std::string address = announce();

    // The application starts before the panel, as at a login.
    ASSERT_NO_FATAL_FAILURE(startApp());
    ASSERT_TRUE(FMPumpUntil([&] { return log().find("[app] adb server started") != std::string::npos; }, 30000));
    ASSERT_TRUE(panel->appear());
    ASSERT_TRUE(panel->waitForItem(30000)) << "the application's item never came to the panel";

    // Each opening asks for a Wi-Fi refresh; one of the next shows the card.
    std::optional<MenuNode> menu;
    ASSERT_TRUE(FMPumpUntil([&] {
        menu = panel->open();
        FMPumpUntil([] { return false; }, 1000);
        return menu && entry(*menu, "N520");
    }, 60000)) << (menu ? labels(*menu) : "the menu did not open");
    EXPECT_EQ(FMReadFile(devDir + "/wifi_tls"), address);
    const MenuNode card = *entry(*menu, "N520");
    EXPECT_FALSE(card.isSubmenu());
    EXPECT_NE(card.props.value("enabled", true), QVariant(false));
    ASSERT_TRUE(panel->click(card.id));
    ASSERT_NO_FATAL_FAILURE(expectMirroredOverWifi(address));

    // Mirrored, it is a headset row with its submenu, no longer a card.
    ASSERT_TRUE(FMPumpUntil([&] {
        menu = panel->open();
        const MenuNode *row = menu ? entry(*menu, "N520") : nullptr;
        return row && row->isSubmenu();
    }, 30000)) << (menu ? labels(*menu) : "the menu did not open");
}

TEST_F(TrayRoad, ALostCableSessionIsTakenOverOnlyOnTheLocalNetworkAndARefusalIsLoggedOnce) {
    // The panel is there first this time; the headset is on the cable and gets its session.
    ASSERT_TRUE(panel->appear());
    ASSERT_NO_FATAL_FAILURE(startApp());
    ASSERT_TRUE(panel->waitForItem(30000)) << "no item registered";
    pid_t engine = 0;
    ASSERT_TRUE(FMPumpUntil([&] {
        engine = pidFile("tessview.pid");
        return engine > 0 && FMIsEngine(engine) && !FMReadFile(devDir + "/kind").empty() &&
               !FMReadFile(devDir + "/hwserial").empty();
    }, 90000)) << "no cable session";
    const pid_t cableScript = pidFile("lock/pid");
    ASSERT_TRUE(FMIsSessionScript(cableScript));
    const std::string cableWindow = FMEngineWindow(xvfb.display, engine);
    ASSERT_FALSE(cableWindow.empty());
    ASSERT_TRUE(FMPumpUntil([&] {
        auto strip = FMPatternIn(xvfb.display, cableWindow);
        return strip && strip->frame > 0;
    }, 60000)) << "the cable session never showed the device";
    EXPECT_EQ(FMReadFile(devDir + "/target"), serial + "\n");

    // Its last Wi-Fi address was on another network. The cable is pulled: the session waits for
    // the headset, which answers over wireless debugging.
    FMWriteFile(devDir + "/last_ip", "10.20.30.40");
    const std::string address = announce();
    ASSERT_EQ(device->command("unplug"), "ok");
    ASSERT_TRUE(FMPumpUntil([&] { return std::filesystem::exists(devDir + "/lost"); }, 30000))
        << "the script does not wait for its device";
    const std::string short4 = serial.substr(0, 4) + "…";
    const std::string refused = short4 + " back over Wireless debugging, but on another network than before – not taken over automatically";
    ASSERT_TRUE(FMPumpUntil([&] { return log().find(refused) != std::string::npos; }, 60000));
    EXPECT_NE(log().find(short4 + " lost – Wi-Fi start checks for it now"), std::string::npos);

    // Two more refreshes (each opening of the menu asks for one) find it again: still one line.
    const std::size_t seen = wirelessConnections();
    ASSERT_TRUE(FMPumpUntil([&] {
        panel->open();
        FMPumpUntil([] { return false; }, 1000);
        return wirelessConnections() >= seen + 2;
    }, 60000)) << "no further refresh";
    EXPECT_EQ(count(log(), refused), 1u);
    EXPECT_EQ(pidFile("lock/pid"), cableScript) << "not taken over";
    EXPECT_TRUE(FMIsSessionScript(cableScript));
    EXPECT_TRUE(std::filesystem::exists(devDir + "/lost"));

    // Its last address on the computer's network (another /24 of it, which only the computer's
    // interface list makes the same network): the next refresh takes the session over.
    FMWriteFile(devDir + "/last_ip", net16 + std::to_string((wlan24 + 1) % 256) + ".7");
    panel->open();
    ASSERT_TRUE(FMPumpUntil([&] {
        const pid_t now = pidFile("lock/pid");
        return now > 0 && now != cableScript && FMIsSessionScript(now) && !FMIsSessionScript(cableScript);
    }, 60000)) << "not taken over";
    EXPECT_NE(log().find(short4 + " back over Wireless debugging – taking over the lost session"), std::string::npos);
    EXPECT_TRUE(std::filesystem::exists(devDir + "/auto")) << "an automatic takeover is marked";
    ASSERT_NO_FATAL_FAILURE(expectMirroredOverWifi(address));
    EXPECT_FALSE(std::filesystem::exists(devDir + "/lost"));
}

#include "tray_e2e_test.moc"

// The announcement probe of Wi-Fi sessions and the silent restart of wireless debugging, against
// a devsim headset reached over TCP/IP through Debian's adb, on an injected clock.
#include "FMTestAdbServer.h"
#include "FMSilentBrowser.h"
#include "FMTestSupport.h"

#include "FMDelegate.h"
#include "FMLog.h"
#include "devsim/devsim.h"
#include "platform/FMNetInterfaces.h"
#include "platform/FMPaths.h"
#include "platform/FMServiceBrowser.h"
#include "wireless/FMWifiFinder.h"
#include "wireless/FMLocalNet.h"
#include "wireless/FMUnicastScan.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// The session script's pid as the exit watch reports it (no process: the test plays the watch).
constexpr pid_t kSessionPid = 999999;

// Feeds FMJudgeSilentState canned headset output, so its rules are checked without a device. The
// first line holds the port, the Wi-Fi debugging switch and the adb daemon's listening ports; a
// connection table follows. A restart needs a port and no foreign connection to it.
TEST(SilentState, Verdicts) {
    const QString header = "Proto Recv-Q Send-Q Local Address Foreign Address State\n";
    struct Case {
        const char *what;
        QString output;
        // Addresses of this computer. A connection from one of them does not block the restart;
        // with an empty list even the computer's own connection does.
        QStringList own;
        const char *result;
        int port;
    };
    // TLSPORT is used when it is given. Otherwise the port comes from the hexadecimal ADBD list:
    // 15B3 is 5555 and is skipped, 9C41 is 40001 and is taken. A refusal because of another device
    // still reports the port. The last case has 370001, which must not match 37000 by its
    // beginning.
    const Case cases[] = {
        {"no answer", "", {}, "not restarted, no answer from the headset", 0},
        {"off", "TLSPORT= WIFI=0 ADBD=\n" + header, {}, "not restarted, Wireless debugging is off", 0},
        {"port from the adb daemon's listeners, 5555 skipped",
         "TLSPORT= WIFI=1 ADBD=15B3,9C41,\n" + header, {}, "restarted", 0x9C41},
        {"only 5555 listening", "TLSPORT= WIFI=1 ADBD=15B3,\n" + header, {}, "not restarted, Wireless debugging is off", 0},
        {"another device", "TLSPORT=37000 WIFI=1 ADBD=\n" + header +
                                "tcp 0 0 192.168.1.20:37000 192.168.1.50:40000 ESTABLISHED\n",
         {"192.168.1.7"}, "not restarted, another device is connected", 37000},
        {"the computer itself", "TLSPORT=37000 WIFI=1 ADBD=\n" + header +
                                    "tcp 0 0 192.168.1.20:37000 192.168.1.7:40000 ESTABLISHED\n",
         {"192.168.1.7"}, "restarted", 37000},
        {"the computer itself, strict", "TLSPORT=37000 WIFI=1 ADBD=\n" + header +
                                            "tcp 0 0 192.168.1.20:37000 192.168.1.7:40000 ESTABLISHED\n",
         {}, "not restarted, another device is connected", 37000},
        {"mapped IPv4", "TLSPORT=37000\n" + header +
                            "tcp6 0 0 ::ffff:192.168.1.20:37000 ::ffff:192.168.1.7:40000 ESTABLISHED\n",
         {"192.168.1.7"}, "restarted", 37000},
        {"loopback never counts", "TLSPORT=37000\n" + header +
                                      "tcp 0 0 127.0.0.1:37000 127.0.0.1:40000 ESTABLISHED\n"
                                      "tcp6 0 0 ::1:37000 ::1:40001 ESTABLISHED\n",
         {}, "restarted", 37000},
        {"other ports and states do not count", "TLSPORT=37000\n" + header +
                                                    "tcp 0 0 192.168.1.20:5555 192.168.1.50:40000 ESTABLISHED\n"
                                                    "tcp 0 0 192.168.1.20:37000 192.168.1.50:40000 TIME_WAIT\n"
                                                    "tcp 0 0 192.168.1.20:370001 192.168.1.50:40000 ESTABLISHED\n",
         {}, "restarted", 37000},
    };
    for (const Case &c : cases) {
        const FMSilentVerdict v = FMJudgeSilentState(c.output, c.own);
        EXPECT_EQ(v.result.toStdString(), c.result) << c.what;
        EXPECT_EQ(v.port, c.port) << c.what;
        // The flag and the text must agree: "restarted" is the one result that goes with a
        // restart.
        EXPECT_EQ(v.restart, QString(c.result) == "restarted") << c.what;
    }
}

namespace {
// Binds to port 0, which lets the kernel choose a free port, reads the choice back and closes the
// socket so that the simulated headset can bind the port itself.
int freeUdpPort(const char *addr) {
    int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    ::inet_pton(AF_INET, addr, &a.sin_addr);
    // Also an output: getsockname writes the real length back.
    socklen_t len = sizeof a;
    ::bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a);
    ::getsockname(fd, reinterpret_cast<sockaddr *>(&a), &len);
    ::close(fd);
    // The port is in network byte order in the structure.
    return ntohs(a.sin_port);
}
}  // namespace

// Runs the delegate against a real adb server and a simulated headset. The delegate's time stands
// still unless a test advances the clock, while adb and the headset work in real time; hence the
// polling with generous limits.
class WifiSessionProbe : public FMTestEnv {
protected:
    void SetUp() override {
        FMTestEnv::SetUp();
        FMTestApp();
        // The /8 makes the whole 127.x.x.x range the computer's own network.
        fake.list = {FMFakeInterfaces::iface("eth0", "127.0.0.1", 8)};
        FMSetInterfaces(&fake);
        const std::string adb = std::string(BM_BUNDLE_DIR) + "/Contents/Resources/adb";
        ASSERT_TRUE(server.start(adb, root + "/adb-server.log"));
        d = std::make_unique<FMDelegate>(nullptr, clock);
        // The delegate must use the same adb program that the test server was started with.
        d->_adb = QString::fromStdString(adb);
        d->setUpSupportFolder();

        devsim::DeviceOptions o;
        o.profile = "realwear-navigator-520";
        o.registration = devsim::Register::none;
        o.root = root;
        o.log_file = root + "/events.jsonl";
        // A port of its own for this headset's announcements, so nothing else on the machine
        // answers in its place.
        o.mdns_port = uint16_t(freeUdpPort("127.0.0.1"));
        dev = std::make_unique<devsim::Device>(o);
        std::string error;
        ASSERT_TRUE(dev->start(&error)) << error;
        // Must come before the target is put together below, which needs the wireless debugging
        // port.
        ASSERT_EQ(dev->command("wireless on"), "ok");
        // The probe has to ask on the port the headset was given instead of the standard one.
        FMSetUnicastScanPort(o.mdns_port);
        target = QString::fromStdString(dev->wlan_address()) + ":" + QString::number(dev->wireless_port());
        serial = QString::fromStdString(hardwareSerial());
    }
    void TearDown() override {
        dev.reset();
        d.reset();
        // Back to the standard mDNS port, since the setting is global and would otherwise reach
        // later tests.
        FMSetUnicastScanPort(5353);
        FMSetInterfaces(nullptr);
        FMTestEnv::TearDown();
    }
    // Read from the simulated device's own property file, so the expected serial is the one the
    // headset reports.
    std::string hardwareSerial() {
        return FMReadFile(dev->tree() + "/data/devsim/props/ro.serialno");
    }
    // One poll round's probe, run to its end.
    void probe() {
        // The probe only starts here and goes on in the background; its result in _annMiss may be
        // read once _annBusy is false.
        d->checkAnnouncements();
        ASSERT_TRUE(FMPumpUntil([&] { return !d->_annBusy; }));
    }
    // Counts the restarts from the headset's side, by the shell command that switches wireless
    // debugging off, so a log line alone can't pass for a restart.
    int restartCommands() {
        int n = 0;
        for (const auto &e : dev->events())
            if (e["event"] == "shell" &&
                e["command"].get<std::string>().find("settings put global adb_wifi_enabled 0; sleep 1") != std::string::npos)
                ++n;
        return n;
    }
    std::string log() {
        FMLogFlush();
        return FMReadFile(FMPaths::logFile());
    }

    FMManualClock clock;
    FMFakeInterfaces fake;
    FMTestAdbServer server;
    std::unique_ptr<FMDelegate> d;
    std::unique_ptr<devsim::Device> dev;
    QString target, serial;
};

// On the injected clock: an answer at 0 s, a probe held back at 10 s, the first miss at 20 s,
// further misses at 40, 60 and 80 s. The session then ends exactly 60 s after the first miss,
// which is long enough for the restart.
TEST_F(WifiSessionProbe, SilentForSixtySecondsEndsWithOneRestart) {
    // The Wi-Fi session: adb connected to the wireless-debugging address, its target known.
    ASSERT_TRUE(d->runADB({"connect", target}).contains("connected to")) << target.toStdString();
    // Marks the session as one over wireless debugging; the restart must remove this key again.
    d->write(target, FMDelegate::devKey(serial, "wifi_tls"));
    d->_annTarget.insert(serial, target);
    // The pid has to match the one handed to sessionEnded below.
    d->_sessions.insert(serial, kSessionPid);

    probe();
    EXPECT_FALSE(d->_annMiss.contains(serial)) << "it answers while it announces";
    ASSERT_EQ(dev->command("announce off"), "ok");
    clock.advance(10s);
    probe();
    EXPECT_FALSE(d->_annMiss.contains(serial)) << "probed at most every 20 s";
    clock.advance(10s);
    probe();
    ASSERT_TRUE(d->_annMiss.contains(serial));
    // Kept to show that later misses don't move the time: if they did, the silence would count as
    // 0 s at the end instead of 60 s.
    const auto firstMiss = d->_annMiss.value(serial);
    for (int i = 0; i < 3; ++i) {
        clock.advance(20s);
        probe();
    }
    EXPECT_EQ(d->_annMiss.value(serial), firstMiss) << "the first miss stays";

    // The session ends normally 60 s after the first miss.
    d->sessionEnded(serial, kSessionPid, 0);
    // Both entries go as soon as the session ends, without waiting for the restart, so a new
    // session starts with a fresh count.
    EXPECT_TRUE(d->_annTarget.isEmpty());
    EXPECT_TRUE(d->_annMiss.isEmpty());
    const std::string line = "[" + serial.toStdString() + "] wireless debugging was silent for 60 s – restarted";
    // Up to 30 s of real time: the restart talks to the headset through adb, and its command alone
    // sleeps for a second.
    ASSERT_TRUE(FMPumpUntil([&] { return log().find(line) != std::string::npos; }, 30000)) << log();
    EXPECT_EQ(restartCommands(), 1);
    EXPECT_FALSE(d->exists(FMDelegate::devKey(serial, "wifi_tls")));
    // The headset ran it: wireless debugging went off and on again.
    EXPECT_TRUE(dev->wait_event([](const nlohmann::json &e) { return e["event"] == "adb_wifi" && e["enabled"] == false; }, 10s));
    // Off without on again would leave the headset out of reach over Wi-Fi, so both events are
    // required.
    EXPECT_TRUE(dev->wait_event([](const nlohmann::json &e) { return e["event"] == "adb_wifi" && e["enabled"] == true; }, 10s));
    // No session runs any more: the address was disconnected.
    ASSERT_TRUE(FMPumpUntil([&] { return !d->runADB({"devices"}).contains(target); }, 10000));
}

// Two sessions that each miss one condition: the first ends normally but after 59 s, the second is
// silent for 90 s but ends with status 3.
TEST_F(WifiSessionProbe, NoRestartWhenTheSessionEndedOtherwiseOrTooSoon) {
    d->_annTarget.insert(serial, target);
    ASSERT_EQ(dev->command("announce off"), "ok");
    probe();
    ASSERT_TRUE(d->_annMiss.contains(serial));
    clock.advance(59s);
    d->sessionEnded(serial, kSessionPid, 0);  // 59 s: too soon
    // The end of the first session cleared the entry. The last probe was 59 s ago, beyond the 20 s
    // gap, so the next one is really sent and records a new first miss.
    d->_annTarget.insert(serial, target);
    probe();
    clock.advance(90s);
    d->sessionEnded(serial, kSessionPid, 3);  // not a normal end
    // Half a second of real time for a wrongly started restart to show up in the log or at the
    // headset.
    FMPumpUntil([] { return false; }, 500);
    EXPECT_EQ(log().find("wireless debugging was silent"), std::string::npos);
    EXPECT_EQ(restartCommands(), 0);
}

TEST_F(WifiSessionProbe, AnswersAreJudgedByHostAndAcceptedNames) {
    // The headset announces under its hardware serial; its folder has another name.
    fs::create_directories(d->path("dev/FOLDER1").toStdString());
    // The stored hardware serial makes an announcement under that name count for FOLDER1.
    d->write(QString::fromStdString(hardwareSerial()), FMDelegate::devKey("FOLDER1", "hwserial"));
    d->_annTarget.insert("FOLDER1", target);
    // A second headset behind the same address, announcing nothing of its own.
    d->_annTarget.insert("OTHER", target);
    // A session whose host is no IPv4 address is never sent a query, and so misses.
    d->_annTarget.insert("V6", "[::1]:5555");
    probe();
    EXPECT_FALSE(d->_annMiss.contains("FOLDER1"));
    // The headset at this address does answer, but under a name that does not belong to OTHER.
    // Judging by address alone would hide the silence.
    EXPECT_TRUE(d->_annMiss.contains("OTHER"));
    EXPECT_TRUE(d->_annMiss.contains("V6"));
    // An answer from another host does not count for the probed one.
    d->_annTarget.clear();
    d->_annMiss.clear();
    // The clock has not moved since the last probe, so without this the 20 s limit would hold the
    // next one back.
    d->_annProbeAt.clear();
    // The serial and the port are right and the headset still announces; just the host differs, so
    // the miss can come from nothing else.
    d->_annTarget.insert(QString::fromStdString(hardwareSerial()), "127.0.0.1:" + QString::number(dev->wireless_port()));
    probe();
    EXPECT_TRUE(d->_annMiss.contains(QString::fromStdString(hardwareSerial())));
}

namespace {
// Finds headsets through the real unicast probe only, and notes the sessions it would start.
class ProbeOnlyDelegate : public FMDelegate {
public:
    using FMDelegate::FMDelegate;
    // One entry for each session, as "serial address".
    QStringList started;
    std::shared_ptr<FMWifiFinder> makeFinder() override {
        // The silent browser contributes nothing, which leaves the scan as the one source of
        // headsets.
        auto f = std::make_shared<FMWifiFinder>(std::make_unique<FMSilentBrowser>());
        f->scan = [] { return FMUnicastScanHosts(std::nullopt, 1.5); };
        return f;
    }
    // Replaces the real start, so no session script runs; an entry shows that the identity check
    // let the address through.
    void startSession(const QString &serial, const QString &wifi) override { started << serial + " " + wifi; }
};
}  // namespace

// An announced name is just a claim. The headset is listed under the name it announces, but before
// mirroring, the serial it answers with is compared with the one stored for the folder.
TEST_F(WifiSessionProbe, ADeviceClaimingAnotherSerialIsNotMirrored) {
    // The computer's network is the /24 of the device's wlan address.
    const QString wlan = QString::fromStdString(dev->wlan_address());
    fake.list = {FMFakeInterfaces::iface("eth0", wlan.section('.', 0, 2) + ".1", 24)};
    ProbeOnlyDelegate p(nullptr, clock);
    p._adb = d->_adb;
    p.setUpSupportFolder();
    p.write("1", "wifistart");
    std::filesystem::create_directories(p.path("dev/HS1").toStdString());
    p.write("realwear", FMDelegate::devKey("HS1", "kind"));
    // HS1 is known to be the device REALHW1, which the simulated headset is not.
    p.write("REALHW1", FMDelegate::devKey("HS1", "hwserial"));
    // The name carries the folder's serial, so the finder files the address under HS1.
    ASSERT_EQ(dev->command("announce name adb-HS1-spoof"), "ok");

    p.updateWifiFinder();
    ASSERT_TRUE(FMPumpUntil([&] { return !p._wifiAvail.isEmpty(); }, 20000)) << "found through the probe";
    EXPECT_EQ(p._wifiAvail.value("HS1"), target);
    p.startWifiSessionFor("HS1");
    // Expected in full: the address, the serial that answered and the one that was claimed.
    const std::string refused = "wifi start: " + target.toStdString() + " answers as " + serial.toStdString() +
                                ", not as HS1 – not mirrored";
    ASSERT_TRUE(FMPumpUntil([&] { return log().find(refused) != std::string::npos; }, 20000)) << log();
    EXPECT_TRUE(p.started.isEmpty());

    // The same address is mirrored once the folder knows the device it really is.
    p.write(serial, FMDelegate::devKey("HS1", "hwserial"));
    // Entered by hand, so the second attempt does not depend on another scan.
    p._wifiAvail.insert("HS1", target);
    p.startWifiSessionFor("HS1");
    ASSERT_TRUE(FMPumpUntil([&] { return !p.started.isEmpty(); }, 20000));
    EXPECT_EQ(p.started, QStringList{"HS1 " + target});
    // The adb server belongs to the fixture and outlives this delegate, so the connection made for
    // the check is closed here.
    p.runADB({"disconnect", target});
}

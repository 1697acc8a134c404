#include "FMSessionFixture.h"

#include "FMEntry.h"
#include "FMLocalize.h"
#include "FMMenu.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>

#include <thread>

namespace {

std::unique_ptr<FMMenuItem> itemWith(const QVariant &object) {
    auto item = std::make_unique<FMMenuItem>();
    item->representedObject = object;
    return item;
}

}  // namespace

// Engines started by the test itself (a "tessview" that is no script's child), so that restarts
// and their markers show without a session script in between.
class Restarts : public SessionEnv {
protected:
    void TearDown() override {
        for (pid_t p : engines)
            if (::kill(p, SIGKILL) == 0)
                ::waitpid(p, nullptr, 0);
        d->_sessions.clear();  // table entries of engines without a script
        SessionEnv::TearDown();
    }

    // A device folder with a running session (the table entry) and an engine.
    pid_t engineFor(const QString &serial) {
        std::filesystem::create_directories(dev(serial));
        FMSpawnSpec spec;
        spec.argv = {engine};
        spec.env = FMEnvironWith({{"BRISKO_DEV_DIR", dev(serial)}});
        FMChild child;
        EXPECT_TRUE(FMSpawn(spec, child));
        engines.push_back(child.pid);
        put(serial, "tessview.pid", std::to_string(child.pid) + "\n");
        d->_sessions.insert(serial, 1);
        // Its record is written once it handles SIGTERM.
        EXPECT_TRUE(FMPumpUntil([&] {
            const auto r = records();
            return std::any_of(r.begin(), r.end(), [&](auto &j) { return j["pid"] == child.pid; });
        }));
        return child.pid;
    }
    // True when the engine ended by the SIGTERM of a restart (and was reaped here).
    bool stopped(pid_t pid) {
        int st = 0;
        const bool ended = FMPumpUntil([&] { return ::waitpid(pid, &st, WNOHANG) == pid; }, 5000);
        return ended && WIFEXITED(st) && WEXITSTATUS(st) == 0;
    }
    bool running(pid_t pid) { return ::waitpid(pid, nullptr, WNOHANG) == 0; }

    std::vector<pid_t> engines;
};

TEST_F(Restarts, TheMarkerIsWrittenBeforeTheEngineIsStoppedAndOnlyForARunningEngine) {
    const pid_t a = engineFor("A1");
    d->restartSerial("A1");
    EXPECT_EQ(get("A1", "restart"), std::to_string(a));
    EXPECT_TRUE(stopped(a));

    // 0, garbage, and a pid that another program took: no marker, no signal.
    put("B1", "tessview.pid", "0");
    FMSpawnSpec sleeper;
    sleeper.argv = {"/bin/sleep", "30"};
    FMChild other;
    ASSERT_TRUE(FMSpawn(sleeper, other));
    engines.push_back(other.pid);
    put("C1", "tessview.pid", std::to_string(other.pid));
    put("D1", "tessview.pid", "12x");
    for (const char *s : {"B1", "C1", "D1", "none"}) {
        d->restartSerial(s);
        EXPECT_FALSE(std::filesystem::exists(dev(s, "restart"))) << s;
    }
    d->stopTessview(other.pid);
    d->stopTessview(0);
    d->stopTessview(-1);
    EXPECT_TRUE(running(other.pid));

    // restartSessions: every running session, not a folder without one.
    const pid_t e = engineFor("E1");
    const pid_t f = engineFor("F1");
    d->_sessions.remove("F1");
    d->restartSessions();
    EXPECT_TRUE(stopped(e));
    EXPECT_TRUE(running(f));
    EXPECT_FALSE(std::filesystem::exists(dev("F1", "restart")));
}

TEST_F(Restarts, OptionsTakeEffectThroughRestartsOfTheEnginesConcerned) {
    // Global quality: already standard with no override restarts nothing.
    const pid_t a = engineFor("A2");
    auto standard = itemWith("standard");
    d->chooseQuality(standard.get());
    EXPECT_TRUE(running(a));

    // An override of a device that does not run goes too; every engine restarts.
    put("OFF", "quality", "standard");
    put("A2", "quality", "high");
    auto high = itemWith("high");
    d->chooseQuality(high.get());
    EXPECT_EQ(FMReadFile(sup + "/quality"), "high");
    EXPECT_FALSE(std::filesystem::exists(dev("OFF", "quality")));
    EXPECT_FALSE(std::filesystem::exists(dev("A2", "quality")));
    EXPECT_TRUE(stopped(a));

    // Per headset: "" without a file does nothing; with one it removes it and restarts.
    const pid_t b = engineFor("B2");
    auto follow = itemWith(QVariantMap{{"serial", "B2"}, {"q", ""}});
    d->chooseHeadsetQuality(follow.get());
    EXPECT_TRUE(running(b));
    auto same = itemWith(QVariantMap{{"serial", "B2"}, {"q", "high"}});
    d->chooseHeadsetQuality(same.get());
    EXPECT_EQ(get("B2", "quality"), "high");
    EXPECT_TRUE(stopped(b));
    const pid_t b2 = engineFor("B2");
    d->chooseHeadsetQuality(same.get());  // already "high"
    EXPECT_TRUE(running(b2));
    d->chooseHeadsetQuality(follow.get());
    EXPECT_FALSE(std::filesystem::exists(dev("B2", "quality")));
    EXPECT_TRUE(stopped(b2));

    // Full screen on a display, then off; the tile goes and the dashboard is laid out again.
    const pid_t c = engineFor("C2");
    put("C2", "tile", "0 0 10 10");
    auto on = itemWith(QVariantMap{{"serial", "C2"}, {"name", "DP-1"}, {"pos", "1920 0"}});
    d->chooseFullScreen(on.get());
    EXPECT_EQ(get("C2", "fullscreen"), "1920 0");
    EXPECT_EQ(get("C2", "fullscreen_name"), "DP-1");
    EXPECT_TRUE(d->isFullScreen("C2"));
    EXPECT_FALSE(std::filesystem::exists(dev("C2", "tile")));
    EXPECT_TRUE(d->calls.contains("tiles 1"));
    EXPECT_TRUE(stopped(c));
    auto off = itemWith(QVariantMap{{"serial", "C2"}, {"name", ""}, {"pos", ""}});
    d->chooseFullScreen(off.get());
    EXPECT_FALSE(d->isFullScreen("C2"));
    EXPECT_FALSE(std::filesystem::exists(dev("C2", "fullscreen_name")));

    // Audio of one headset, on top for all.
    const pid_t e = engineFor("E2");
    auto serial = itemWith("E2");
    d->toggleHeadsetAudio(serial.get());
    EXPECT_EQ(get("E2", "audio"), "1");
    EXPECT_TRUE(stopped(e));
    const pid_t e2 = engineFor("E2");
    d->toggleHeadsetAudio(serial.get());
    EXPECT_FALSE(std::filesystem::exists(dev("E2", "audio")));
    EXPECT_TRUE(stopped(e2));
    const pid_t e3 = engineFor("E2");
    d->toggleOnTop(nullptr);
    EXPECT_EQ(FMReadFile(sup + "/ontop"), "1");
    EXPECT_TRUE(stopped(e3));
    d->toggleOnTop(nullptr);
    EXPECT_FALSE(std::filesystem::exists(sup + "/ontop"));
}

TEST_F(Restarts, RecordingOnAndOffForOneAndForAll) {
    const pid_t a = engineFor("R1");
    auto serial = itemWith("R1");
    d->toggleHeadsetRecording(serial.get());
    EXPECT_TRUE(d->isRecording("R1"));
    EXPECT_TRUE(d->anyRecording());
    EXPECT_TRUE(stopped(a));

    // Something records: the global switch turns every recording off.
    const pid_t a2 = engineFor("R1");
    d->toggleRecording(nullptr);
    EXPECT_FALSE(d->anyRecording());
    EXPECT_FALSE(std::filesystem::exists(dev("R1", "recording")));
    EXPECT_TRUE(stopped(a2));
    // Nothing records: on for all (a second press after the switch's 0.5 s guard).
    const pid_t a3 = engineFor("R1");
    clock.advance(std::chrono::seconds(1));
    d->toggleRecording(nullptr);
    EXPECT_EQ(FMReadFile(sup + "/recording"), "1");
    EXPECT_TRUE(d->isRecording("R1"));
    EXPECT_TRUE(stopped(a3));
}

TEST_F(Restarts, IdentityMergeMovesTheKeysEndsTheOldScriptAndRestartsANamedEngine) {
    // The headset mirrored over the cable now, and its earlier wireless-debugging id, whose
    // session waits for the device.
    const QString cur = "emulator-5580";
    const QString old = "adb-HW123-x1._adb-tls-connect._tcp";
    put(cur, "quality", "standard");
    ASSERT_TRUE(start(old));
    ASSERT_TRUE(start(cur));
    ASSERT_TRUE(FMPumpUntil([&] { return get(old, "hwserial") == "HW123" && get(cur, "hwserial") == "HW123"; }));
    put(old, "lost", "");
    const char *moved[] = {"name",   "quality",      "audio",       "fullscreen",   "fullscreen_name",
                           "orig_timeout", "locale", "helper_told", "wifijoin_told"};
    for (const char *key : moved)
        put(old, key, std::string("old ") + key);
    put(old, "battery", "50 0");  // not one of the moved keys
    const std::size_t before = records().size();

    d->reconcileHeadsetIdentities();

    for (const char *key : moved) {
        // The current id keeps what it has.
        const std::string expected = std::string(key) == "quality" ? "standard" : std::string("old ") + key;
        EXPECT_EQ(get(cur, key), expected) << key;
    }
    EXPECT_NE(get(cur, "battery"), "50 0");
    EXPECT_FALSE(std::filesystem::exists(dev(old)));
    ASSERT_TRUE(FMPumpUntil([&] { return d->ended.size() == 1; }));
    EXPECT_EQ(d->ended.first(), qMakePair(old, 143));
    // The current engine comes back with the custom name in its window title.
    ASSERT_TRUE(FMPumpUntil([&] { return records().size() == before + 1; }));
    EXPECT_EQ(argWithPrefix(records().back(), "--window-title="), "--window-title=[RW 2] old name");
    const std::string l = log();
    EXPECT_NE(l.find("[app] adb-… is emul… under a new id: settings moved over\n"), std::string::npos);
    EXPECT_EQ(l.find("under a new id"), l.rfind("under a new id"));
}

TEST_F(Restarts, IdentityMergeLeavesGroupsWithoutOneCurrentIdAndLiveSessionsAlone) {
    struct Case {
        const char *name;
        bool aSession, aLost, aTarget;
        bool bSession, bLost;
        bool merged;  // b into a
    } cases[] = {
        {"both live and not lost", true, false, true, true, false, false},
        {"the only session is lost", true, true, true, false, false, false},
        {"the current id has no target", true, false, false, false, false, false},
        {"an old folder without a session", true, false, true, false, false, true},
        {"an old session that is lost", true, false, true, true, true, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove_all(sup + "/dev");
        d->_sessions.clear();
        put("a", "hwserial", "H1");
        put("b", "hwserial", "H1");
        put("b", "name", "Kit 4");
        put("z", "hwserial", "OTHER");
        if (c.aTarget)
            put("a", "target", "a");
        if (c.aLost)
            put("a", "lost", "");
        if (c.bLost)
            put("b", "lost", "");
        // Table entries only: pids that are no session script are never signalled.
        if (c.aSession)
            d->_sessions.insert("a", 1);
        if (c.bSession)
            d->_sessions.insert("b", 1);
        d->reconcileHeadsetIdentities();
        EXPECT_EQ(std::filesystem::exists(dev("b")), !c.merged);
        EXPECT_EQ(get("a", "name") == "Kit 4", c.merged);
        EXPECT_TRUE(std::filesystem::exists(dev("z")));
    }
    d->_sessions.clear();
}

TEST_F(Restarts, LeftoverPortsAreClosedOnlyForIdleDevicesOffTheCable) {
    put("emulator-5590", "port_open", "");  // idle, off the cable: closed
    put("emulator-5592", "port_open", "");  // on USB
    put("emulator-5594", "port_open", "");  // mirrored
    put("emulator-5596", "target", "x");    // no marker
    d->_lastUSB = {{"emulator-5592", "device"}};
    d->_sessions.insert("emulator-5594", 1);
    d->closeLeftoverPorts();
    ASSERT_TRUE(FMPumpUntil([&] { return !std::filesystem::exists(dev("emulator-5590", "port_open")); }));
    ASSERT_TRUE(FMPumpUntil([&] { return d->_procSources.empty(); }));  // reaped
    const std::string adb = FMReadFile(root + "/adb.log");
    EXPECT_NE(adb.find("-s emulator-5590 usb\n"), std::string::npos) << adb;
    for (const char *s : {"emulator-5592", "emulator-5594", "emulator-5596"})
        EXPECT_EQ(adb.find(s), std::string::npos) << s;
    EXPECT_TRUE(std::filesystem::exists(dev("emulator-5592", "port_open")));
    EXPECT_TRUE(std::filesystem::exists(dev("emulator-5594", "port_open")));
    const std::string l = log();
    EXPECT_NE(l.find("[app] emul… port 5555 marker left from an unclean end – checking\n"), std::string::npos);
    EXPECT_EQ(l.find("marker left"), l.rfind("marker left"));
    d->_sessions.clear();
}

// ---- Records and queues ------------------------------------------------------------------------

TEST_F(Restarts, HeadsetInfosDescribeRunningAndWaitingHeadsets) {
    // Cabled, running, Wi-Fi ready, charging.
    put("S1", "status", "[N500 2] Lobby headset · USB · recording");
    put("S1", "target", "S1");
    put("S1", "wifiready", "");
    put("S1", "battery", "85 1");
    put("S1", "short", "N500");
    // Waiting for its device (lost), over Wi-Fi, a Vuzix, with a custom name.
    put("S2", "status", "[M400] M400 · Wi-Fi · waiting");
    put("S2", "target", "10.0.0.4:5555");
    put("S2", "wifiready", "");
    put("S2", "lost", "");
    d->_vuzix.insert("S2");
    put("S2", "name", "Ward 3");
    put("S2", "battery", "12 0");
    // Written its target but no status yet: no record.
    put("S3", "target", "S3");
    for (const char *s : {"S1", "S2", "S3"})
        d->_sessions.insert(s, 1);

    const QList<HeadsetInfo> infos = d->headsetInfos();
    ASSERT_EQ(infos.size(), 2);
    EXPECT_EQ(infos[0], (HeadsetInfo{{"serial", "S1"},
                                     {"target", "S1"},
                                     {"name", "Lobby headset"},
                                     {"details", "N500 · USB · Wi-Fi ready · recording · 85% ⚡"},
                                     {"fm", 1},
                                     {"kind", "realwear"},
                                     {"voice", "realwear"}}));
    EXPECT_EQ(infos[1], (HeadsetInfo{{"serial", "S2"},
                                     {"target", "10.0.0.4:5555"},
                                     {"name", "Ward 3"},
                                     {"details", "RW · Wi-Fi · waiting · 12%"},
                                     {"fm", 0},
                                     {"kind", "vuzix"},
                                     {"voice", "vuzix"}}));
    // The reason why Wi-Fi is not ready stands in for the readiness text on the cable.
    std::filesystem::remove(dev("S1", "wifiready"));
    put("S1", "wifiwhy", "isolated");
    EXPECT_EQ(d->headsetInfos()[0]["details"].toString(),
              "N500 · USB · " + L("menu.wifiIsolated") + " · recording · 85% ⚡");
    EXPECT_EQ(d->activeTargets(),
              (QList<QStringList>{{"S1", "Lobby headset", "S1"}, {"10.0.0.4:5555", "M400", "S2"}, {"S3", "", "S3"}}));
    d->_sessions.clear();
}

TEST_F(Restarts, BatteryTextForChargingFullLowAndUnusableFiles) {
    struct {
        const char *file;
        const char *text;
    } cases[] = {
        {"85 1", " · 85% ⚡"}, {"100 0", " · 100%"}, {"5 0", " · 5%"}, {"1 1", " · 1% ⚡"},
        {"0 0", ""},          {"85", ""},           {"x 1", ""},     {"", ""},
    };
    for (const auto &c : cases) {
        put("B", "battery", c.file);
        EXPECT_EQ(d->batteryText("dev/B").toStdString(), c.text) << c.file;
    }
    EXPECT_EQ(d->batteryText("dev/none"), "");
}

TEST_F(Restarts, EachHeadsetHasOneQueueWhicheverThreadAsks) {
    FMQueueRef fromThread;
    std::thread t([&] { fromThread = d->headsetQueue("Q1"); });
    const FMQueueRef here = d->headsetQueue("Q1");
    t.join();
    EXPECT_EQ(here, fromThread);
    EXPECT_EQ(here->label(), "com.brisko.mirror.headset");
    EXPECT_NE(d->headsetQueue("Q2"), here);
    EXPECT_EQ(d->headsetQueue(QString()), d->headsetQueue(""));
}

TEST_F(Restarts, KeysAreSentToEveryTargetAndOnlyDigitsAreAccepted) {
    // Something listens on the adb port, so the runner starts no server.
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a), 0);
    ASSERT_EQ(::listen(fd, 8), 0);
    ::getsockname(fd, reinterpret_cast<sockaddr *>(&a), &len);
    const int savedPort = FMAdbPort;
    FMAdbPort = ntohs(a.sin_port);
    d->_adb = QString::fromStdString(std::filesystem::path(script).parent_path().string() + "/adb");

    for (const char *bad : {"26; reboot", "", "-1", "3 4", "1234567"}) {
        auto item = itemWith(QVariantMap{{"targets", QVariantList{"T1"}}, {"key", bad}});
        d->sendKey(item.get());
    }
    auto item = itemWith(QVariantMap{{"targets", QVariantList{"T1", "10.0.0.5:5555"}}, {"key", "26"}});
    d->sendKey(item.get());
    const std::string adb = root + "/adb.log";
    EXPECT_TRUE(FMPumpUntil([&] { return FMReadFile(adb).find("10.0.0.5") != std::string::npos; }));
    EXPECT_EQ(FMReadFile(adb), "-s T1 shell input keyevent 26\n-s 10.0.0.5:5555 shell input keyevent 26\n");
    FMAdbPort = savedPort;
    ::close(fd);
}

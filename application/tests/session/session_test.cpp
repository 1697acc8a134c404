/*
 * Checks the session layer from plain functions up to real processes. The first tests call the
 * helpers that vet Wi-Fi targets and build the script's environment and texts. The ExitHandling
 * tests put made-up pids into the delegate's maps and call sessionEnded themselves, so each
 * outcome depends only on the state they set. The Sessions tests run the real script with a stub
 * engine: options go in as small files in the device and support folders, and results come back as
 * pid files, marker files, log lines and the engine's recorded arguments. The last test covers
 * scripts left by an earlier run.
 */
#include "FMSessionFixture.h"

#include "FMLocalize.h"

#include <QElapsedTimer>

#include <sys/wait.h>

#include <algorithm>

using namespace std::chrono_literals;

namespace {

// Keeps the order and the duplicates of the environment block, because the callers check which
// entry comes last and how often a name occurs. Entries end in a NUL byte, so the last one leaves
// no empty string behind it.
std::vector<std::string> procEnviron(pid_t pid) {
    std::vector<std::string> out;
    std::istringstream in(FMReadFile("/proc/" + std::to_string(pid) + "/environ"));
    for (std::string e; std::getline(in, e, '\0');)
        out.push_back(e);
    return out;
}

}  // namespace

// ---- What reaches the script -------------------------------------------------------------------

TEST(SessionChecks, WifiTargetsAreNumericAddressesWithAPort) {
    // An IPv6 address needs its brackets: in "fe80::1:5555" nothing tells the port from the last
    // group of the address. A scope such as %wlan0 is accepted inside them. Ports run from 1 to
    // 65535, and host names are refused however well formed.
    struct {
        const char *target;
        bool ok;
    } cases[] = {
        {"192.168.1.20:5555", true},      {"[fe80::1]:40123", true},
        {"[fe80::1%wlan0]:40123", true},  {"10.0.0.1:65535", true},
        {"10.0.0.1", false},              {"10.0.0.1:0", false},
        {"10.0.0.1:65536", false},        {"256.1.1.1:5555", false},
        {"headset.local:5555", false},    {"fe80::1:5555", false},
        {"[fe80::1]", false},             {"[fe80::1%wl an]:5555", false},
        {"-s:5555", false},               {"1.2.3.4:55 55", false},
        {"1.2.3.4:5555;reboot", false},   {"", false},
    };
    for (const auto &c : cases)
        EXPECT_EQ(FMIsWifiTarget(QString::fromUtf8(c.target)), c.ok) << c.target;
}

TEST(SessionChecks, EnvironmentCarriesOnlyTheComputedScreenSizeLast) {
    const std::vector<std::string> base = {"A=1", "BM_SCREENWH=1 1", "B=2", "BM_SCREENWH=9 9"};
    // Both inherited BM_SCREENWH entries go, wherever they stand, and one new entry is appended.
    // The size is rounded, not cut: 1439.5 gives 1440 and 899.4 gives 899.
    EXPECT_EQ(FMSessionEnvironment(base, QSizeF(1439.5, 899.4)),
              (std::vector<std::string>{"A=1", "B=2", "BM_SCREENWH=1440 899"}));
    // A size with a zero side counts as no size. The inherited values are still removed, so the
    // script gets no BM_SCREENWH at all rather than a stale one.
    EXPECT_EQ(FMSessionEnvironment(base, QSizeF(0, 900)), (std::vector<std::string>{"A=1", "B=2"}));
    EXPECT_EQ(FMSessionEnvironment(base, std::nullopt), (std::vector<std::string>{"A=1", "B=2"}));
}

TEST(SessionChecks, ScriptStringsKeepPositionsAndBecomeOneLineEach) {
    // A QHash has no fixed key order, so the sorted lines expected below can only come from
    // FMScriptStringsText itself.
    const QHash<QString, QString> table = {
        {"script.b", "%2$@ before %1$@"},
        {"script.a", "two\nlines\tand 100%%"},
        {"menu.other", "not exported"},
        {"script.c", "%10$@ stays"},
    };
    // Only keys starting with "script." are exported. Each text must fit one tab-separated line,
    // so a newline becomes the two characters \n and a tab becomes a space. %2$@ turns into {2},
    // which lets a translation reorder its arguments, and %% into a single %. The two-digit %10$@
    // is passed through unchanged.
    const QString text = FMScriptStringsText(
        table.keys(), [&](const QString &k) { return table.value(k); }, "~/Videos/Brisko Mirror");
    EXPECT_EQ(text.toStdString(),
              "script.a\ttwo\\nlines and 100%\n"
              "script.b\t{2} before {1}\n"
              "script.c\t%10$@ stays\n"
              "script.moviesFolder\t~/Videos/Brisko Mirror\n");
    // Without a table only the movies-folder line is left.
    EXPECT_EQ(FMScriptStringsText({}, [](const QString &k) { return k; }, "M").toStdString(),
              "script.moviesFolder\tM\n");
}

// ---- The exit handling, without processes ------------------------------------------------------

class ExitHandling : public SessionEnv {
protected:
    // A session of `serial` as the start records it.
    void running(const QString &serial, pid_t pid, int slot) {
        // No process stands behind the pid. Tests must pass the same serial and pid to
        // sessionEnded, and the device folder has to exist for the marker files that some of them
        // place there.
        d->_sessions.insert(serial, pid);
        d->_slots.insert(serial, slot);
        std::filesystem::create_directories(dev(serial));
    }
};

TEST_F(ExitHandling, SlotsAreTheLowestFreeOnes) {
    running("a", 101, 0);
    running("c", 103, 2);
    // Slots 0 and 2 are taken, so the gap at 1 is filled before 3 would be used.
    EXPECT_EQ(d->freeSlot(), 1);
    d->sessionEnded("a", 101, 2);
    d->sessionEnded("c", 103, 2);
    EXPECT_EQ(d->freeSlot(), 0);
    EXPECT_TRUE(d->_slots.isEmpty());
}

// The status decides whether the end counts as the user closing the window: 0, 1 and 5 do; 2, 143
// and a signal do not, and neither does any end while quitting. Only for a closed window does the
// cable state then choose between waiting for an unplug and reopening at the next plug-in.
TEST_F(ExitHandling, OnlyAClosedWindowDismissesAndTheCableDecidesTheReopening) {
    struct Case {
        const char *name;
        // The exit status as sessionEnded receives it; -1 stands for a script killed by a signal.
        int status;
        bool quitting;
        bool onBus;
        bool lastUSB;
        // Age of the last USB sighting, empty for none. A sighting 3 s old still counts as cabled
        // and one 6 s old does not, which covers a device that drops off the bus for a moment as
        // its window closes.
        std::optional<FMDuration> seenAgo;
        // The unplugged_at_close file. It outranks every sign of a cable, even a device that is on
        // the bus at that moment.
        bool marker;
        bool dismissed;
        // Only compared when the window counts as closed by the user; in the other cases the entry
        // set beforehand must survive untouched.
        bool unplugged;
        bool watched;
    } cases[] = {
        {"engine closed, off cable", 0, false, false, false, {}, false, true, true, false},
        {"status 5", 5, false, false, false, {}, false, true, true, false},
        {"status 1", 1, false, false, false, {}, false, true, true, false},
        {"status 2 (disconnected)", 2, false, false, false, {}, false, false, false, false},
        {"killed by a signal", -1, false, true, false, {}, false, false, false, false},
        {"143 (ended by SIGTERM)", 143, false, true, false, {}, false, false, false, false},
        {"quitting", 0, true, true, false, {}, false, false, false, false},
        {"on the bus", 0, false, true, false, {}, false, true, false, true},
        {"in the last round", 0, false, false, true, {}, false, true, false, true},
        {"seen 3 s ago", 0, false, false, false, 3s, false, true, false, true},
        {"seen 6 s ago", 0, false, false, false, 6s, false, true, true, false},
        {"marker wins over the cable", 0, false, true, true, 1s, true, true, true, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const QString s = "SER1";
        running(s, 200, 0);
        d->_quitting = c.quitting;
        d->onBus = c.onBus;
        d->_lastUSB = c.lastUSB ? QHash<QString, QString>{{s, "device"}} : QHash<QString, QString>{};
        d->_usbSeenAt.clear();
        if (c.seenAgo) {
            // Recording the sighting first and then moving the test clock gives an exact age
            // without waiting.
            d->_usbSeenAt.insert(s, clock.now());
            clock.advance(*c.seenAgo);
        }
        if (c.marker)
            put(s, "unplugged_at_close", "");
        d->_dismissed.clear();
        // The serial starts out as unplugged so that both results show: a close with the cable in
        // has to remove it, and an end that is no dismissal has to leave it.
        d->_unplugged = {s};
        d->calls.clear();

        d->sessionEnded(s, 200, c.status);

        EXPECT_FALSE(d->_sessions.contains(s));
        EXPECT_EQ(d->_dismissed.contains(s), c.dismissed);
        EXPECT_EQ(d->_unplugged.contains(s), c.dismissed ? c.unplugged : true);
        EXPECT_EQ(d->calls.contains("watchUnplug " + s), c.watched);
        // The marker holds for one end only. If it stayed, the next close with the cable in would
        // be taken for an unplugged one.
        EXPECT_FALSE(std::filesystem::exists(dev(s, "unplugged_at_close")));
        EXPECT_TRUE(d->calls.contains(c.quitting ? "tiles 0" : "tiles 1"));
    }
    d->_quitting = false;
    const std::string l = log();
    EXPECT_NE(l.find("[app] [SER1] window closed with the cable in – waits for a re-plug or a click\n"),
              std::string::npos);
    EXPECT_NE(l.find("[app] [SER1] window closed while not on the cable – the next plug-in reopens it\n"),
              std::string::npos);
}

TEST_F(ExitHandling, ASilentWifiHeadsetIsHandedToTheWirelessRestartAfter60s) {
    // Both conditions are needed. 61 s of silence with status 0 hands the headset over, 59 s is
    // too short, and 120 s with status 4 is long enough but not a closed window.
    for (auto [ago, status, expected] :
         {std::tuple{61s, 0, true}, {59s, 0, false}, {120s, 4, false}}) {
        running("wifi1", 300, 0);
        d->_annTarget.insert("wifi1", "10.0.0.7:40000");
        // The time the headset went silent; the clock then moves on by the case's amount, and the
        // whole seconds between appear in the expected call.
        d->_annMiss.insert("wifi1", clock.now());
        clock.advance(ago);
        d->calls.clear();
        d->sessionEnded("wifi1", 300, status);
        EXPECT_EQ(d->calls.contains(QStringLiteral("silent wifi1 10.0.0.7:40000 %1 0")
                                        .arg(std::chrono::duration_cast<std::chrono::seconds>(ago).count())),
                  expected);
        // The watch entries go in every case, handed over or not, so a later session of the same
        // serial does not inherit an old silence.
        EXPECT_FALSE(d->_annTarget.contains("wifi1"));
        EXPECT_FALSE(d->_annMiss.contains("wifi1"));
    }
}

TEST_F(ExitHandling, TakeoversStartOverWifiAndOnlyAFinderTakeoverIsMarkedAuto) {
    // A takeover is noted before the old script is ended, and sessionEnded picks it up. If the
    // device is back on USB by then, the takeover is dropped and no Wi-Fi session starts.
    struct {
        bool click;
        bool onUSB;
        bool started;
        bool autoFile;
    } cases[] = {{false, false, true, true}, {true, false, true, false}, {false, true, false, false}};
    for (const auto &c : cases) {
        running("T1", 400, 0);
        // The first case leaves this file behind, and the second must show that a clicked takeover
        // does not write it.
        std::filesystem::remove(dev("T1", "auto"));
        d->_takeover.insert("T1", "10.0.0.9:41000");
        if (c.click)
            d->_takeoverClick.insert("T1");
        d->_lastUSB = c.onUSB ? QHash<QString, QString>{{"T1", "device"}} : QHash<QString, QString>{};
        d->_wifiAvail.clear();
        d->calls.clear();
        d->sessionEnded("T1", 400, 143);
        EXPECT_FALSE(d->_takeover.contains("T1"));
        EXPECT_FALSE(d->_takeoverClick.contains("T1"));
        EXPECT_EQ(d->calls.contains("startWifiSession T1"), c.started);
        EXPECT_EQ(std::filesystem::exists(dev("T1", "auto")), c.autoFile);
        // The address is listed as available only when the takeover goes ahead; a dropped one
        // leaves no entry.
        EXPECT_EQ(d->_wifiAvail.value("T1"), c.started ? "10.0.0.9:41000" : "");
    }
}

TEST_F(ExitHandling, TheStatisticsQuestionComesOnceAfterASessionAndNeverWhileQuitting) {
    FMWriteFile(sup + "/stats_after_session", "1");
    running("q", 601, 0);
    // An end while quitting must not set the done flag, or the question would be used up without
    // being asked. The next ordinary end sets it, even with status 4.
    d->_quitting = true;
    d->sessionEnded("q", 601, 0);
    EXPECT_FALSE(d->_statsSessionDone);
    d->_quitting = false;
    running("q", 602, 0);
    d->sessionEnded("q", 602, 4);
    EXPECT_TRUE(d->_statsSessionDone);
}

TEST_F(ExitHandling, AWaitingTerminationIsAnsweredWhenTheLastSessionEnds) {
    running("a", 501, 0);
    running("b", 502, 1);
    // The reply to the pending termination has to wait for the last session. Answering after "a"
    // would let the application go while "b" still runs.
    d->_termPending = true;
    d->_quitting = true;
    d->sessionEnded("a", 501, 143);
    EXPECT_FALSE(d->calls.contains("replyTerminate"));
    d->sessionEnded("b", 502, 143);
    EXPECT_TRUE(d->calls.contains("replyTerminate"));
    EXPECT_TRUE(d->_dismissed.isEmpty());
}

// ---- Real scripts with the stub engine ---------------------------------------------------------

class Sessions : public SessionEnv {};

TEST_F(Sessions, TheScriptKeepsItsFilesAndStartsTheEngineAsTheOptionFilesSay) {
    const QString s = "emulator-5554";
    // The label the label pass gives it (its short name), so that the script reads it as is.
    put(s, "short", "N500");
    put(s, "label", "N500");
    put(s, "name", "Lobby headset");
    // The order is x, y, width, height, as the four --window options below show.
    put(s, "tile", "10 20 640 360");
    put(s, "quality", "high");
    put(s, "audio", "1");
    put(s, "recording", "1");
    // This option and recdir sit in the support folder and apply to all devices; the files put
    // above belong to this device alone.
    FMWriteFile(sup + "/ontop", "1");
    FMWriteFile(sup + "/recdir", root + "/rec");
    std::filesystem::create_directories(root + "/rec");
    setenv("BM_SCREENWH", "1 1", 1);  // an inherited value never reaches the script
    ASSERT_TRUE(start(s));
    unsetenv("BM_SCREENWH");

    const pid_t scriptPid = d->_sessions.value(s);
    EXPECT_EQ(d->_slots.value(s), 0);
    // Two processes are tracked per session: lock/pid names the bash script, which lives as long
    // as the session, and tessview.pid the engine, which can be replaced under it.
    EXPECT_EQ(pidIn(s, "lock/pid"), scriptPid);
    const nlohmann::json rec = records().back();
    EXPECT_EQ(pidIn(s, "tessview.pid"), rec["pid"].get<pid_t>());
    EXPECT_EQ(get(s, "target"), "emulator-5554");
    // The script writes the status on its own schedule, so it may not be there when start()
    // returns. The later reads rely on this wait.
    EXPECT_TRUE(FMPumpUntil([&] { return !get(s, "status").empty(); }));
    EXPECT_EQ(get(s, "status"), "[N500] Lobby headset · USB · recording");
    EXPECT_EQ(get(s, "battery"), "85 1");
    EXPECT_EQ(get(s, "hwserial"), "HW123");

    // The argument vector of the script, and its environment with the screen size last.
    EXPECT_EQ(FMProcCmdline(scriptPid), (std::vector<std::string>{"/bin/bash", script, s.toStdString(), "0"}));
    const auto env = procEnviron(scriptPid);
    ASSERT_FALSE(env.empty());
    const QSize screen = FMMainScreenVisibleSize().value_or(QSizeF()).toSize();
    ASSERT_GT(screen.width(), 0);
    EXPECT_EQ(env.back(), QStringLiteral("BM_SCREENWH=%1 %2").arg(screen.width()).arg(screen.height()).toStdString());
    // Exactly one entry, although this process had its own BM_SCREENWH set when the session
    // started.
    EXPECT_EQ(std::count_if(env.begin(), env.end(), [](auto &e) { return e.starts_with("BM_SCREENWH="); }), 1);
    // Only the null device on the standard streams (bash keeps the script itself open).
    for (const auto &ent : std::filesystem::directory_iterator("/proc/" + std::to_string(scriptPid) + "/fd")) {
        const std::string fd = ent.path().filename();
        const std::string target = std::filesystem::read_symlink(ent.path());
        EXPECT_TRUE(target == "/dev/null" || target == script) << fd << " -> " << target;
    }

    // The engine: target, title, tile, quality, on top, audio, recording, environment.
    for (const char *a : {"-s", "emulator-5554", "--window-title=[N500] Lobby headset",
                          "--window-borderless", "--window-x=10", "--window-y=20",
                          "--window-width=640", "--window-height=360", "--video-bit-rate=16M",
                          "--max-size=1920", "--always-on-top"})
        EXPECT_TRUE(hasArg(rec, a)) << a << "\n" << rec["args"].dump();
    EXPECT_FALSE(hasArg(rec, "--no-audio"));
    // Only the folder and the device name are checked, since the rest of the file name is not
    // fixed by this test.
    EXPECT_TRUE(argWithPrefix(rec, "--record=").starts_with("--record=" + root + "/rec/Lobby headset "));
    EXPECT_EQ(rec["env"]["BRISKO_SERIAL"], "emulator-5554");
    EXPECT_EQ(rec["env"]["BRISKO_DEV_DIR"], dev(s));
    EXPECT_EQ(rec["env"]["TESSVIEW_ICON_DIR"], dev(s, "icon"));
    EXPECT_EQ(rec["env"]["ADB"], std::filesystem::path(script).parent_path().string() + "/adb");
    for (auto &[fd, target] : rec["fds"].items())
        EXPECT_EQ(target, "/dev/null") << "engine fd " << fd;

    // The model backfill's line: " · " within 60 characters of the "(".
    const std::string l = log();
    // This line names the model T21G, not the given name "Lobby headset" that the window title and
    // the status show.
    const std::string start = "[script] tessview -> emulator-5554 ([N500] T21G · USB)";
    ASSERT_NE(l.find(start), std::string::npos) << l;
}

TEST_F(Sessions, TheRestartMarkerStartsANewEngineWithTheNewOptionsInTheSameScript) {
    const QString s = "emulator-5556";
    put(s, "label", "A");
    ASSERT_TRUE(start(s));
    const pid_t scriptPid = d->_sessions.value(s);
    const pid_t first = pidIn(s, "tessview.pid");
    // These are the defaults without option files, and the checks after the restart look for the
    // opposite values.
    EXPECT_TRUE(hasArg(records().back(), "--video-bit-rate=8M"));
    EXPECT_TRUE(hasArg(records().back(), "--no-audio"));

    put(s, "quality", "high");
    put(s, "audio", "1");
    // The marker holds the pid of the engine to be replaced and must be written before the signal.
    // The stub answers SIGTERM with status 0, which without the marker reads as a closed window
    // and would end the session.
    put(s, "restart", std::to_string(first));
    ASSERT_EQ(::kill(first, SIGTERM), 0);
    // The engine writes the record and the script writes the pid file, in no fixed order, so both
    // have to be awaited before they are compared.
    ASSERT_TRUE(FMPumpUntil([&] { return records().size() == 2 && pidIn(s, "tessview.pid") > 0; }));

    const nlohmann::json rec = records().back();
    EXPECT_NE(rec["pid"].get<pid_t>(), first);
    EXPECT_EQ(pidIn(s, "tessview.pid"), rec["pid"].get<pid_t>());
    EXPECT_EQ(d->_sessions.value(s), scriptPid);
    EXPECT_EQ(pidIn(s, "lock/pid"), scriptPid);
    EXPECT_TRUE(hasArg(rec, "--video-bit-rate=16M"));
    EXPECT_FALSE(hasArg(rec, "--no-audio"));
    // The script consumes the marker; left in place, it could turn a later real close into another
    // restart.
    EXPECT_FALSE(std::filesystem::exists(dev(s, "restart")));
    EXPECT_TRUE(d->ended.isEmpty());
}

TEST_F(Sessions, SigtermEndsTheEngineAndTheScriptWith143Promptly) {
    const QString s = "emulator-5558";
    ASSERT_TRUE(start(s));
    const pid_t scriptPid = d->_sessions.value(s);
    const pid_t engine = pidIn(s, "tessview.pid");
    QElapsedTimer t;
    t.start();
    ASSERT_EQ(::kill(scriptPid, SIGTERM), 0);
    ASSERT_TRUE(FMPumpUntil([&] { return !d->ended.isEmpty(); }, 5000));
    EXPECT_LT(t.elapsed(), 2000);
    // 143 is 128 plus 15, the number of SIGTERM. sessionEnded relies on it to tell an end that was
    // asked for from a closed window, so the script's trap has to keep this status.
    EXPECT_EQ(d->ended.value(0), qMakePair(s, 143));
    // By the time the end is reported the engine must be gone as well, so that a new session of
    // the device does not meet the old engine.
    EXPECT_FALSE(FMIsEngine(engine));
    EXPECT_FALSE(std::filesystem::exists(dev(s, "tessview.pid")));
    EXPECT_FALSE(std::filesystem::exists(dev(s, "lock/pid")));
    EXPECT_FALSE(d->_dismissed.contains(s));
    // The watch on the child process is released together with its session.
    EXPECT_TRUE(d->_procSources.empty());
}

TEST_F(Sessions, SigtermIsHandledAtOnceWhileAdbDoesNotAnswer) {
    FMWriteFile(root + "/adb.log.hang", "");
    const QString s = "emulator-5560";
    std::filesystem::create_directories(dev(s));
    started << s;
    d->startSession(s);
    // Once the lock is held and adb has been called, the script is known to be waiting on adb when
    // the signal arrives.
    ASSERT_TRUE(FMPumpUntil([&] { return pidIn(s, "lock/pid") > 0 && FMReadFile(root + "/adb.log").size() > 0; }));
    QElapsedTimer t;
    t.start();
    ASSERT_EQ(::kill(d->_sessions.value(s), SIGTERM), 0);
    ASSERT_TRUE(FMPumpUntil([&] { return !d->ended.isEmpty(); }, 8000));
    // Bash runs a trap only after the current foreground command returns. An adb call made that
    // way would hold up the end for as long as adb hangs, so the script has to wait in a form that
    // a signal interrupts.
    EXPECT_LT(t.elapsed(), 2000);
    EXPECT_EQ(d->ended.value(0), qMakePair(s, 143));
    EXPECT_TRUE(records().empty());  // no engine was started
}

TEST_F(Sessions, EngineOptionsFollowTheDeviceAndSupportFolderFiles) {
    struct Case {
        const char *name;
        // Files for the device folder and for the support folder. Where both hold a quality, the
        // device's wins.
        std::vector<std::pair<std::string, std::string>> device, support;
        // Whole arguments that must or must not occur. A presentation time-out of 30500 ms gives
        // 31 s, so the half second is not cut off, and a malformed tile gives no window option at
        // all instead of a partly parsed one.
        std::vector<std::string> present, absent;
    } cases[] = {
        {"full screen wins over a tile", {{"fullscreen", "1920 0"}, {"tile", "1 2 3 4"}}, {},
         {"--fullscreen", "--window-x=1920", "--window-y=0"}, {"--window-borderless", "--window-width=3"}},
        {"a tile that is not four numbers is no tile", {{"tile", "1 2 3; rm -rf /"}}, {},
         {}, {"--window-borderless", "--window-x=1"}},
        {"the device's quality wins over the global one", {{"quality", "standard"}}, {{"quality", "high"}},
         {"--video-bit-rate=8M", "--max-size=1280"}, {"--video-bit-rate=16M"}},
        {"the global quality", {}, {{"quality", "high"}}, {"--video-bit-rate=16M", "--max-fps=60"}, {}},
        {"no on top during a presentation", {}, {{"ontop", "1"}, {"presentation_notop", "1"}}, {},
         {"--always-on-top"}},
        {"presentation screen time-out in seconds", {}, {{"presentation_timeout", "30500"}},
         {"--screen-off-timeout=31"}, {}},
        {"audio off by default", {}, {}, {"--no-audio"}, {"--fullscreen", "--always-on-top"}},
    };
    int n = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const QString s = QStringLiteral("emulator-57%1").arg(n++);
        // Each case has its own serial and so a fresh device folder, but the support folder is
        // shared and would carry one case's options into the next.
        for (const char *f : {"quality", "ontop", "presentation_notop", "presentation_timeout"})
            std::filesystem::remove(sup + "/" + f);
        for (const auto &[k, v] : c.device)
            put(s, k, v);
        for (const auto &[k, v] : c.support)
            FMWriteFile(sup + "/" + k, v);
        ASSERT_TRUE(start(s));
        const nlohmann::json rec = records().back();
        for (const std::string &a : c.present)
            EXPECT_TRUE(hasArg(rec, a)) << a << " in " << rec["args"].dump();
        for (const std::string &a : c.absent)
            EXPECT_FALSE(hasArg(rec, a)) << a << " in " << rec["args"].dump();
        ::kill(d->_sessions.value(s), SIGTERM);
        ASSERT_TRUE(FMPumpUntil([&] { return !d->_sessions.contains(s); }));
    }
}

// The script translates the engine's status: 0 stays 0 and dismisses the device, a disconnect (2)
// becomes 4 once the wait runs out, and a start failure (1) becomes 3 after the last try. The
// device is dismissed only in the first case.
TEST_F(Sessions, HowTheEngineEndsDecidesTheScriptStatusAndTheDismissal) {
    struct {
        const char *engineExit;  // "kill" kills the script instead
        int script;
        bool dismissed;
    } cases[] = {{"0", 0, true}, {"2", 4, false}, {"1", 3, false}, {"kill", -1, false}};
    // A disconnected device that does not come back within the wait.
    FMWriteFile(root + "/adb.log.gone", "");
    // Shortens the script's wait for a lost device to one second; it reaches the script through
    // the inherited environment.
    setenv("BM_LOST_SECONDS", "1", 1);
    int n = 0;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.engineExit);
        const QString s = QStringLiteral("emulator-56%1").arg(n++);
        // The name holds text that a substitution could misread: {2} looks like a placeholder of
        // the strings table, \n like its escaped line break, and & can stand for the matched text
        // in a Bash replacement.
        put(s, "name", "Lab & {2} \\n kit");
        ASSERT_TRUE(start(s));
        const pid_t engine = pidIn(s, "tessview.pid");
        if (std::string(c.engineExit) == "kill") {
            ::kill(d->_sessions.value(s), SIGKILL);
        } else {
            // A start failure is tried three times in all.
            for (int i = 0; i < (c.script == 3 ? 3 : 1); ++i) {
                ASSERT_TRUE(FMPumpUntil([&] { return pidIn(s, "tessview.pid") > 0; }));
                endEngine(s, c.engineExit);
                FMPumpUntil([&] { return !std::filesystem::exists(root + "/control/" + s.toStdString()); });
            }
        }
        // The list of ends grows over the cases, so the last entry has to belong to this serial
        // before its status is read.
        ASSERT_TRUE(FMPumpUntil([&] { return !d->ended.isEmpty() && d->ended.last().first == s; }));
        EXPECT_EQ(d->ended.last().second, c.script);
        EXPECT_EQ(d->_dismissed.contains(s), c.dismissed);
        if (c.script == 3) {
            // The note names the device as it is, placeholders and all.
            std::string note;
            for (const auto &e : std::filesystem::directory_iterator(sup + "/notify"))
                note = FMReadFile(e.path());
            EXPECT_EQ(note, "Lab & {2} \\n kit could not be mirrored. Unplug it and plug it in again.");
        }
        // SIGKILL gives the script no chance to run its trap, so its engine lives on and the test
        // has to end it. The other cases check that the script cleaned up after itself.
        if (std::string(c.engineExit) == "kill")
            ::kill(engine, SIGKILL);
        else
            EXPECT_FALSE(std::filesystem::exists(dev(s, "lost"))) << "an ended session waits for nothing";
    }
    unsetenv("BM_LOST_SECONDS");
}

TEST_F(Sessions, ASessionWaitsForItsDisconnectedDeviceUnderTheLostMarkerAndGoesOnWhenItIsBack) {
    const QString s = "emulator-5570";
    ASSERT_TRUE(start(s));
    const pid_t scriptPid = d->_sessions.value(s);
    // The device has to be gone before the engine reports the disconnect; otherwise the script
    // could find it still there and start a new engine without ever waiting.
    FMWriteFile(root + "/adb.log.gone", "");
    endEngine(s, "2");
    ASSERT_TRUE(FMPumpUntil([&] { return std::filesystem::exists(dev(s, "lost")); }));
    // No pid file while waiting, so nothing can signal a pid that no longer belongs to an engine.
    EXPECT_FALSE(std::filesystem::exists(dev(s, "tessview.pid")));
    EXPECT_EQ(d->_sessions.value(s), scriptPid);

    // Back on the cable: a new engine in the same script, and no longer lost.
    std::filesystem::remove(root + "/adb.log.gone");
    ASSERT_TRUE(FMPumpUntil([&] { return records().size() == 2 && pidIn(s, "tessview.pid") == records().back()["pid"]; }));
    EXPECT_FALSE(std::filesystem::exists(dev(s, "lost")));
    EXPECT_EQ(pidIn(s, "lock/pid"), scriptPid);
    EXPECT_TRUE(d->ended.isEmpty());
    EXPECT_NE(log().find("[emulator-5570] device lost – waiting for it"), std::string::npos);

    // Lost again, then ended (a takeover): 143, and the marker goes with the script.
    FMWriteFile(root + "/adb.log.gone", "");
    endEngine(s, "2");
    ASSERT_TRUE(FMPumpUntil([&] { return std::filesystem::exists(dev(s, "lost")); }));
    ::kill(scriptPid, SIGTERM);
    ASSERT_TRUE(FMPumpUntil([&] { return !d->ended.isEmpty(); }, 5000));
    // The trap also has to work during the wait for the device, where there is no engine to end.
    EXPECT_EQ(d->ended.value(0), qMakePair(s, 143));
    EXPECT_FALSE(std::filesystem::exists(dev(s, "lost")));
}

TEST_F(Sessions, AWifiSessionWaitingForItsDeviceSwitchesToTheCableWhenItIsOnUsb) {
    const QString s = "emulator-5572";
    ASSERT_TRUE(start(s, "127.0.0.9:5555"));
    FMWriteFile(root + "/adb.log.gone", "");
    endEngine("127.0.0.9:5555", "2");  // the stub engine knows its device by the target
    ASSERT_TRUE(FMPumpUntil([&] { return std::filesystem::exists(dev(s, "lost")); }));
    // The poll round saw it on USB; the cable answers from then on.
    put(s, "usbnow", "");
    // The script removes usbnow when it has taken note of it. Only then may the device answer
    // again, or the script could reconnect to the old Wi-Fi address before it switches to the
    // cable.
    ASSERT_TRUE(FMPumpUntil([&] { return !std::filesystem::exists(dev(s, "usbnow")); }));
    std::filesystem::remove(root + "/adb.log.gone");
    ASSERT_TRUE(FMPumpUntil([&] { return records().size() == 2 && pidIn(s, "tessview.pid") == records().back()["pid"]; }));
    // The target file changes from the address to the serial, and readers of it now see a cable
    // session.
    EXPECT_EQ(get(s, "target"), s.toStdString());
    EXPECT_EQ(argWithPrefix(records().back(), "emulator-"), s.toStdString()) << "-s names the serial";
}

TEST_F(Sessions, WifiSessionsConnectToTheTargetAndOnlyIPv4IsWatched) {
    put("w4", "name", "Ward headset");
    ASSERT_TRUE(start("w4", "10.1.2.3:40111"));
    EXPECT_EQ(d->_annTarget.value("w4"), "10.1.2.3:40111");
    // The test clock has not moved since the start, so the times can be compared exactly.
    EXPECT_EQ(d->_annProbeAt.value("w4"), clock.now());
    // A Wi-Fi start adds three arguments after the slot: the word wifi, the address and the
    // device's name. A cable start has only the serial and the slot.
    EXPECT_EQ(FMProcCmdline(d->_sessions.value("w4")),
              (std::vector<std::string>{"/bin/bash", script, "w4", "0", "wifi", "10.1.2.3:40111",
                                        "Ward headset"}));
    EXPECT_EQ(get("w4", "target"), "10.1.2.3:40111");
    EXPECT_TRUE(hasArg(records().back(), "10.1.2.3:40111"));
    EXPECT_NE(FMReadFile(root + "/adb.log").find("connect 10.1.2.3:40111\n"), std::string::npos);

    ASSERT_TRUE(start("w6", "[fe80::2]:40222"));
    EXPECT_EQ(d->_slots.value("w6"), 1);
    // The IPv6 session runs like the other one, in the next free slot, but gets no entry in the
    // silence watch, so the 60 s handover does not apply to it.
    EXPECT_FALSE(d->_annTarget.contains("w6"));

    // A host name never reaches the script.
    d->startSession("w7", "headset.example:5555");
    EXPECT_FALSE(d->_sessions.contains("w7"));
    EXPECT_NE(log().find("[w7] Wi-Fi target refused: not an address with a port"), std::string::npos);
}

TEST_F(Sessions, AFailedSpawnIsLoggedOncePerDeviceAndLeavesNoSession) {
    // With an empty script path the spawn itself fails, which must leave neither a session entry
    // nor a process watch behind.
    d->_script.clear();
    d->startSession("emulator-5570");
    d->startSession("emulator-5570");
    d->startSession("../x");
    EXPECT_TRUE(d->_sessions.isEmpty());
    EXPECT_TRUE(d->_procSources.empty());
    const std::string l = log();
    const std::string line = "[emulator-5570] session script could not be started";
    EXPECT_NE(l.find(line), std::string::npos);
    // The first and the last match are the same, so the second attempt for this device added no
    // line.
    EXPECT_EQ(l.find(line), l.rfind(line));
}

TEST_F(Sessions, StringsTableHoldsTheScriptTextsInOrder) {
    const std::string tsv = FMReadFile(sup + "/strings.tsv");
    EXPECT_NE(tsv.find("script.startFailed\t{1} could not be mirrored."), std::string::npos);
    EXPECT_NE(tsv.find("script.usb\tUSB\n"), std::string::npos);
    // The lines are sorted by key, except that the movies folder is appended after all of them, as
    // the next check shows.
    EXPECT_LT(tsv.find("script.recording"), tsv.find("script.usb"));
    EXPECT_TRUE(tsv.ends_with("script.moviesFolder\tVideos › Brisko Mirror\n")) << tsv;
}

TEST(SessionScript, PassesShellcheck) {
    FMSpawnSpec spec;
    spec.argv = {"/usr/bin/shellcheck", std::string(BM_SOURCE_DIR) + "/application/resources/fieldmirror.sh"};
    spec.out = FMStdio::Pipe;
    spec.err = FMStdio::Pipe;
    FMRunOptions opts;
    opts.timeout = std::chrono::seconds(60);
    const FMRunResult r = FMRun(spec, opts);
    // A missing shellcheck fails the test instead of skipping it, so the script cannot go
    // unchecked unnoticed.
    ASSERT_TRUE(r.started) << "shellcheck is not installed";
    EXPECT_EQ(r.status.termination(), 0) << r.out << r.err;
    EXPECT_EQ(r.out, "");
}

// ---- Orphans -----------------------------------------------------------------------------------

TEST_F(Sessions, OrphanScriptsAreEndedAndAnUnrelatedProcessOnARecordedPidIsLeftAlone) {
    // No orphans: no line and no wait.
    QElapsedTimer t;
    t.start();
    d->endOrphanSessions();
    EXPECT_LT(t.elapsed(), 500);
    EXPECT_EQ(log().find("left over"), std::string::npos);

    // A leftover script (a session script of an earlier run, by its name) and a process that
    // took the pid of another folder's lock.
    const std::string orphanScript = root + "/old/" + FMScriptName;
    std::filesystem::create_directories(root + "/old");
    // The ready file is written after the trap is set. A SIGTERM before that would kill bash by
    // signal instead of giving 143, so the test waits for the file. The short sleeps matter
    // because the trap runs only between commands.
    FMWriteFile(orphanScript, "trap 'exit 143' TERM\n: >\"$0.ready\"\nwhile :; do sleep 0.05; done\n");
    FMSpawnSpec o;
    o.argv = {"/bin/bash", orphanScript, "old1", "0"};
    FMChild orphan, other;
    ASSERT_TRUE(FMSpawn(o, orphan));
    FMSpawnSpec u;
    u.argv = {"/bin/sleep", "30"};
    ASSERT_TRUE(FMSpawn(u, other));
    put("old1", "lock/pid", std::to_string(orphan.pid));
    put("old2", "lock/pid", std::to_string(other.pid));
    // A lock without a number must be passed over, neither signalled nor counted.
    put("old3", "lock/pid", "not a pid");
    ASSERT_TRUE(FMPumpUntil([&] { return std::filesystem::exists(orphanScript + ".ready"); }));

    t.restart();
    d->endOrphanSessions();
    EXPECT_LT(t.elapsed(), 8000);
    int st = 0;
    // WNOHANG does not wait, so getting the pid back shows that the script had already ended when
    // endOrphanSessions returned. It is a child of this process and stays a zombie until reaped
    // here, which must not count as still running.
    ASSERT_EQ(::waitpid(orphan.pid, &st, WNOHANG), orphan.pid);
    EXPECT_EQ(WEXITSTATUS(st), 143);
    EXPECT_EQ(::waitpid(other.pid, &st, WNOHANG), 0);  // still running
    ::kill(other.pid, SIGKILL);
    ::waitpid(other.pid, &st, 0);
    const std::string l = log();
    // One session, though three locks exist: the sleep process has a live pid but not the script's
    // name, and the third lock holds no pid.
    EXPECT_NE(l.find("[app] ending 1 session(s) left over from a previous run\n"), std::string::npos);

    // Two orphans, one that ends at once and one that takes a second: the wait ends with the
    // slower one.
    std::vector<pid_t> pids;
    for (const char *onTerm : {"exit 143", "sleep 1; exit 143"}) {
        // Gives old2 and old3, so each script has a folder and a ready file of its own while
        // keeping the file name by which it is recognised.
        const std::string dir = root + "/old" + std::to_string(pids.size() + 2);
        std::filesystem::create_directories(dir);
        const std::string path = dir + "/" + FMScriptName;
        FMWriteFile(path, std::string("trap '") + onTerm + "' TERM\n: >\"$0.ready\"\nwhile :; do sleep 0.05; done\n");
        FMSpawnSpec spec;
        spec.argv = {"/bin/bash", path, "x", "0"};
        FMChild c;
        ASSERT_TRUE(FMSpawn(spec, c));
        pids.push_back(c.pid);
        put(QStringLiteral("two%1").arg(pids.size()), "lock/pid", std::to_string(c.pid));
        ASSERT_TRUE(FMPumpUntil([&] { return std::filesystem::exists(path + ".ready"); }));
    }
    t.restart();
    d->endOrphanSessions();
    // The lower bound shows that the wait lasts for the script that sleeps a second, with some
    // room for timing; the upper one that it stops once both are gone.
    EXPECT_GE(t.elapsed(), 900);
    EXPECT_LT(t.elapsed(), 3000);
    for (pid_t p : pids)
        EXPECT_EQ(::waitpid(p, &st, WNOHANG), p);
    // The locks old1 to old3 are still in place, but the first two name processes that have been
    // reaped, so only the two new scripts count.
    EXPECT_NE(log().find("[app] ending 2 session(s) left over from a previous run\n"), std::string::npos);
}

// The whole road of a session: the real BriskoMirror (offscreen, with its own adb server from the
// bundle on a private port) finds a cabled devsim headset and mirrors it through the bundle's
// session script and the real engine, whose window opens on an X server of the test's own.
#include "FMDelegate.h"
#include "FMEntry.h"
#include "FMLog.h"
#include "FMMenu.h"
#include "FMSession.h"
#include "FMRoad.h"
#include "FMSilentBrowser.h"
#include "FMTestSupport.h"
#include "platform/FMNetInterfaces.h"
#include "platform/FMPaths.h"
#include "platform/FMServiceBrowser.h"
#include "wireless/FMUnicastScan.h"
#include "wireless/FMWifiFinder.h"
#include "platform/FMProcFS.h"
#include "platform/FMProcess.h"

#include "devsim/devsim.h"

#include <QDBusArgument>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusVariant>
#include <QProcess>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <thread>

namespace {

const std::string kBundle = BM_BUNDLE_DIR;

pid_t parentOf(pid_t pid) {
    const std::string stat = FMReadFile("/proc/" + std::to_string(pid) + "/stat");
    const auto close = stat.rfind(')');
    if (close == std::string::npos)
        return 0;
    char state = 0;
    int ppid = 0;
    std::sscanf(stat.c_str() + close + 1, " %c %d", &state, &ppid);
    return ppid;
}

uint32_t monotonicMs() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<uint32_t>(static_cast<uint64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000);
}

class SessionRoad : public FMTestEnv {
protected:
    void SetUp() override {
        FMTestEnv::SetUp();
        ::signal(SIGPIPE, SIG_IGN);
        adb = kBundle + "/Contents/Resources/adb";
        port = FMFreeLoopbackPort();
        ASSERT_GT(port, 0);

        // An X server of the test's own.
        ASSERT_TRUE(xvfb.start()) << "Xvfb did not start";
        display = xvfb.display;
    }

    void TearDown() override {
        // The sessions first (their engines end with them), then the application, its adb
        // server, the device and the X server.
        if (delegate) {
            for (pid_t p : delegate->_sessions)
                if (FMIsSessionScript(p))
                    ::kill(p, SIGTERM);
            FMPumpUntil([&] { return delegate->_sessions.isEmpty(); }, 10000);
            delegate.reset();
            FMPaths::setBundleDir("");
        }
        const pid_t script = static_cast<pid_t>(std::atol(FMReadFile(devDir + "/lock/pid").c_str()));
        const pid_t engine = static_cast<pid_t>(std::atol(FMReadFile(devDir + "/tessview.pid").c_str()));
        if (script > 0 && FMIsSessionScript(script))
            ::kill(script, SIGTERM);
        for (int i = 0; i < 100 && engine > 0 && FMIsEngine(engine); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        if (engine > 0 && FMIsEngine(engine))
            ::kill(engine, SIGKILL);
        if (app > 0) {
            ::kill(app, SIGKILL);
            ::waitpid(app, nullptr, 0);
        }
        if (port > 0) {
            FMSpawnSpec k;
            k.argv = {adb, "-P", std::to_string(port), "kill-server"};
            FMRun(k);
        }
        if (device)
            device->stop();
        xvfb.stop();
        if (HasFailure())
            std::printf("log:\n%s\n", FMReadFile(FMPaths::logFile()).c_str());
        FMTestEnv::TearDown();
    }

    std::string window(const std::string &titleRegex) {
        for (int i = 0; i < 1200; ++i) {
            const FMRunResult r = FMRunOnDisplay(display, {"/usr/bin/xdotool", "search", "--name", "^" + titleRegex + "$"});
            if (r.status.termination() == 0 && !r.out.empty())
                return r.out.substr(0, r.out.find('\n'));
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return "";
    }

    // A cabled RealWear on this test's adb server, which the bundle's adb runs.
    void startDevice() {
        devsim::DeviceOptions o;
        o.profile = "realwear-navigator-520";
        o.registration = devsim::Register::emulator;
        o.adb = adb;
        o.adb_port = static_cast<uint16_t>(port);
        o.root = root + "/devices";
        o.log_file = root + "/events.jsonl";
        device = std::make_unique<devsim::Device>(o);
        std::string error;
        ASSERT_TRUE(device->start(&error)) << error;
        devDir = FMPaths::supportDir() + "/dev/" + device->serial();
        std::filesystem::create_directories(devDir);
    }

    pid_t pidFile(const std::string &name) {
        return static_cast<pid_t>(std::atol(FMReadFile(devDir + "/" + name).c_str()));
    }

    std::string windowOf(pid_t pid) { return FMEngineWindow(display, pid); }

    // "X Y WxH" of the window as the X server has it.
    std::string geometry(const std::string &win) {
        const std::string info = FMRunOnDisplay(display, {"/usr/bin/xwininfo", "-id", win}).out;
        int x = 0, y = 0, w = 0, h = 0;
        auto field = [&](const char *name, int *v) {
            const auto at = info.find(name);
            if (at != std::string::npos)
                std::sscanf(info.c_str() + at + std::strlen(name), "%d", v);
        };
        field("Absolute upper-left X:", &x);
        field("Absolute upper-left Y:", &y);
        field("Width:", &w);
        field("Height:", &h);
        return std::to_string(x) + " " + std::to_string(y) + " " + std::to_string(w) + "x" + std::to_string(h);
    }

    std::unique_ptr<FMDelegate> delegate;
    std::string adb;
    int port = 0;
    std::string display;
    FMXvfb xvfb;
    std::unique_ptr<devsim::Device> device;
    pid_t app = -1;
    std::string devDir;
};

bool waitFor(const std::function<bool()> &done, int guardMs) {
    for (int waited = 0; waited < guardMs; waited += 50) {
        if (done())
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return done();
}

// A private bus standing in for the system bus, with python3-dbusmock's logind on it.
class MockLogind {
public:
    ~MockLogind() {
        if (m_bus)
            QDBusConnection::disconnectFromBus(kConnection);
        for (QProcess *p : {&m_mock, &m_daemon})
            if (p->state() != QProcess::NotRunning) {
                p->terminate();
                p->waitForFinished();
            }
    }

    // Returns the bus's address, "" when the bus or the mock did not come up.
    QString start(const std::string &dir) {
        const std::string config = dir + "/system-bus.conf";
        FMWriteFile(config,
                    "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\" "
                    "\"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
                    "<busconfig><type>session</type><listen>unix:dir=" + dir + "</listen>"
                    "<auth>EXTERNAL</auth><policy context=\"default\"><allow send_destination=\"*\"/>"
                    "<allow receive_sender=\"*\"/><allow own=\"*\"/></policy></busconfig>\n");
        m_daemon.start("dbus-daemon", {QString::fromStdString("--config-file=" + config), "--nofork", "--print-address=1"});
        if (!m_daemon.waitForStarted() || !FMPumpUntil([&] { return m_daemon.canReadLine(); }))
            return {};
        const QString address = QString::fromUtf8(m_daemon.readLine()).trimmed();
        m_bus = std::make_unique<QDBusConnection>(QDBusConnection::connectToBus(address, kConnection));
        if (!m_bus->isConnected())
            return {};
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert("DBUS_SYSTEM_BUS_ADDRESS", address);
        m_mock.setProcessEnvironment(env);
        m_mock.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        m_mock.start("/usr/bin/python3", {"-m", "dbusmock", "--system", "--template", "logind"});
        if (!m_mock.waitForStarted() ||
            !FMPumpUntil([&] { return m_bus->interface()->isServiceRegistered("org.freedesktop.login1").value(); }))
            return {};
        return address;
    }

    // logind itself announces the sleep (true) or the wake (false).
    bool prepareForSleep(bool start) {
        QDBusMessage call = QDBusMessage::createMethodCall("org.freedesktop.login1", "/org/freedesktop/login1",
                                                           "org.freedesktop.DBus.Mock", "EmitSignal");
        call << QString("org.freedesktop.login1.Manager") << QString("PrepareForSleep") << QString("b")
             << QVariant::fromValue(QVariantList{QVariant::fromValue(QDBusVariant(start))});
        return m_bus->call(call).type() == QDBusMessage::ReplyMessage;
    }

private:
    static inline const QString kConnection = QStringLiteral("bm-mock-logind");
    QProcess m_daemon, m_mock;
    std::unique_ptr<QDBusConnection> m_bus;
};

}  // namespace

TEST_F(SessionRoad, TheApplicationMirrorsACabledHeadsetThroughTheScriptAndTheEngine) {
    ASSERT_NO_FATAL_FAILURE(startDevice());
    const std::string serial = device->serial();

    // Option files as the menus leave them: a dashboard tile and windows on top.
    const std::string sup = FMPaths::supportDir();
    FMWriteFile(devDir + "/tile", "40 30 640 360\n");
    FMWriteFile(sup + "/ontop", "1");

    FMSpawnSpec a;
    a.argv = {kBundle + "/Contents/MacOS/BriskoMirror"};
    const char *asan = std::getenv("ASAN_OPTIONS");
    a.env = FMEnvironWith({{"QT_QPA_PLATFORM", "offscreen"},
                           {"DISPLAY", display},
                           {"BM_ADB_PORT", std::to_string(port)},
                           // The engine's GL driver stays mapped at its exit for the leak checker.
                           {"LD_PRELOAD", TV_KEEP_MODULES_PATH},
                           {"ASAN_OPTIONS", std::string(asan ? asan : "") + ":verify_asan_link_order=0"}});
    FMChild child;
    ASSERT_TRUE(FMSpawn(a, child));
    app = child.pid;

    pid_t engine = 0;
    ASSERT_TRUE(waitFor([&] {
        engine = static_cast<pid_t>(std::atol(FMReadFile(devDir + "/tessview.pid").c_str()));
        return engine > 0 && FMIsEngine(engine);
    }, 60000)) << "no engine started";

    // The adb server on the private port is the bundle's adb.
    EXPECT_EQ(FMProcExe(FMProcTCPListener(port)), std::filesystem::canonical(adb).string());

    // lock/pid is the application's session script; tessview.pid its engine.
    const pid_t script = static_cast<pid_t>(std::atol(FMReadFile(devDir + "/lock/pid").c_str()));
    EXPECT_TRUE(FMIsSessionScript(script));
    EXPECT_EQ(parentOf(script), app);
    EXPECT_EQ(parentOf(engine), script);
    EXPECT_EQ(FMProcCmdline(script),
              (std::vector<std::string>{"/bin/bash", kBundle + "/Contents/Resources/fieldmirror.sh", serial, "0"}));
    EXPECT_EQ(FMProcExe(engine), std::filesystem::canonical(kBundle + "/Contents/MacOS/tessview").string());
    EXPECT_EQ(FMReadFile(devDir + "/target"), serial + "\n");
    ASSERT_TRUE(waitFor([&] { return !FMReadFile(devDir + "/status").empty(); }, 10000));
    EXPECT_EQ(FMReadFile(devDir + "/status"), "[N520] T21G · USB\n");
    EXPECT_EQ(FMReadFile(devDir + "/hwserial"), "MPA2240100123\n");

    // The engine's arguments follow the option files.
    const std::vector<std::string> args = FMProcCmdline(engine);
    const std::vector<std::string> expected = {
        "-s", serial, "--window-title=[N520] T21G", "--video-bit-rate=8M", "--max-size=1280",
        "--max-fps=30", "--window-borderless", "--window-x=40", "--window-y=30",
        "--window-width=640", "--window-height=360", "--always-on-top", "--no-audio"};
    EXPECT_EQ(std::vector<std::string>(args.begin() + 1, args.end()), expected);
    const auto env = FMProcEnviron(engine);
    EXPECT_EQ(env.count("BRISKO_SERIAL") ? env.at("BRISKO_SERIAL") : "", serial);
    EXPECT_EQ(env.count("BRISKO_DEV_DIR") ? env.at("BRISKO_DEV_DIR") : "", devDir);
    EXPECT_EQ(env.count("ANDROID_ADB_SERVER_PORT") ? env.at("ANDROID_ADB_SERVER_PORT") : "",
              std::to_string(port));

    // The device's test pattern is on the screen and moving: later frames, sent just now.
    const std::string win = window("\\[N520\\] T21G");  // a regular expression
    ASSERT_FALSE(win.empty()) << FMRunOnDisplay(display, {"/usr/bin/xwininfo", "-root", "-tree"}).out;
    std::optional<devsim::PatternStrip> first, later;
    ASSERT_TRUE(waitFor([&] {
        auto s = FMPatternIn(display, win);
        if (s && s->frame > 0 && monotonicMs() - s->send_time_ms < 30000) {
            if (!first)
                first = s;
            else if (s->frame > first->frame)
                later = s;
        }
        return later.has_value();
    }, 30000)) << "the window does not show the device's pattern";
    EXPECT_GT(later->frame, first->frame);

    // The engine start line that the model backfill reads.
    const std::string log = FMReadFile(FMPaths::logFile());
    EXPECT_NE(log.find("[script] tessview -> " + serial + " ([N520] T21G · USB)"), std::string::npos);
}

// The left channel of SDL's interleaved float stereo disk output.
std::vector<float> leftChannel(const std::string &bytes) {
    std::vector<float> out;
    for (std::size_t i = 0; i + 8 <= bytes.size(); i += 8) {
        float v;
        std::memcpy(&v, &bytes[i], 4);
        out.push_back(v);
    }
    return out;
}

TEST_F(SessionRoad, OptionsRestartTheEngineInPlaceAndAudioPlaysTheDevicesTone) {
    // The delegate in this process, with the bundle's script and engine; SDL plays into a file.
    setenv("QT_QPA_PLATFORM", "offscreen", 1);
    FMTestApp();
    ASSERT_NO_FATAL_FAILURE(startDevice());
    const QString serial = QString::fromStdString(device->serial());
    const std::string audio = root + "/audio.raw";
    FMExportChildEnvironment(port);
    FMAdbPort = port;
    setenv("DISPLAY", display.c_str(), 1);
    setenv("SDL_AUDIODRIVER", "disk", 1);
    setenv("SDL_DISKAUDIOFILE", audio.c_str(), 1);
    setenv("LD_PRELOAD", TV_KEEP_MODULES_PATH, 1);
    const char *asan = std::getenv("ASAN_OPTIONS");
    setenv("ASAN_OPTIONS", (std::string(asan ? asan : "") + ":verify_asan_link_order=0").c_str(), 1);
    FMPaths::setBundleDir(kBundle);
    delegate = std::make_unique<FMDelegate>();
    delegate->setUpSupportFolder();
    delegate->_adb = QString::fromStdString(adb);
    delegate->_script = QString::fromStdString(kBundle + "/Contents/Resources/fieldmirror.sh");
    delegate->exportScriptStrings();
    unsetenv("LD_PRELOAD");  // for the children only

    delegate->startSession(serial);
    ASSERT_TRUE(FMPumpUntil([&] { return FMIsEngine(pidFile("tessview.pid")); }, 60000));
    const pid_t script = delegate->_sessions.value(serial);
    const pid_t first = pidFile("tessview.pid");
    EXPECT_EQ(pidFile("lock/pid"), script);
    // Where the window stands once it shows the device's picture.
    const std::string win = windowOf(first);
    ASSERT_FALSE(win.empty());
    ASSERT_TRUE(FMPumpUntil([&] {
        auto strip = FMPatternIn(display, win);
        return strip && strip->frame > 0;
    }, 60000));
    const std::string place = geometry(win);

    // "High" for this headset: a new engine in the same script, with the new bit rate and size.
    FMMenuItem high;
    high.representedObject = QVariantMap{{"serial", serial}, {"q", "high"}};
    delegate->chooseHeadsetQuality(&high);
    EXPECT_EQ(FMReadFile(devDir + "/restart"), std::to_string(first));
    pid_t second = 0;
    std::vector<std::string> args;
    ASSERT_TRUE(FMPumpUntil([&] {
        second = pidFile("tessview.pid");
        args = second != first && FMIsEngine(second) ? FMProcCmdline(second) : std::vector<std::string>{};
        return !args.empty();
    }, 60000));
    EXPECT_EQ(delegate->_sessions.value(serial), script);
    EXPECT_EQ(pidFile("lock/pid"), script);
    EXPECT_FALSE(FMIsEngine(first));
    std::string shown;
    for (const std::string &a : args)
        shown += a + " ";
    for (const char *a : {"--video-bit-rate=16M", "--max-size=1920", "--max-fps=60"})
        EXPECT_NE(std::find(args.begin(), args.end(), a), args.end()) << a << " not in " << shown;
    EXPECT_EQ(std::find(args.begin(), args.end(), "--video-bit-rate=8M"), args.end()) << shown;
    // The new engine's window comes back where the old one was.
    std::string again;
    ASSERT_TRUE(FMPumpUntil([&] {
        const std::string w = windowOf(second);
        again = w.empty() ? "" : geometry(w);
        return again == place;
    }, 30000)) << "was " << place << ", now " << again;

    // Audio on: the next engine forwards the device's tone, which SDL's disk driver writes.
    FMMenuItem audioItem;
    audioItem.representedObject = serial;
    delegate->toggleHeadsetAudio(&audioItem);
    pid_t third = 0;
    std::vector<std::string> args3;
    ASSERT_TRUE(FMPumpUntil([&] {
        third = pidFile("tessview.pid");
        args3 = third != second && FMIsEngine(third) ? FMProcCmdline(third) : std::vector<std::string>{};
        return !args3.empty();
    }, 60000));
    EXPECT_EQ(std::find(args3.begin(), args3.end(), "--no-audio"), args3.end());
    // Somewhere in what SDL wrote, a quarter second is the 440 Hz tone at a quarter of full
    // scale (a loaded machine may leave a gap now and then, which no window may span).
    auto toneIn = [](const std::vector<float> &s) {
        const std::size_t span = 12000;
        for (std::size_t from = 1; from + span <= s.size(); from += 2400) {
            double sum2 = 0;
            int crossings = 0;
            for (std::size_t i = from; i < from + span; ++i) {
                sum2 += double(s[i]) * s[i];
                crossings += (s[i - 1] < 0) != (s[i] < 0);
            }
            const double hz = crossings / 2.0 / (double(span) / 48000);
            const double rms = std::sqrt(sum2 / double(span));
            if (std::fabs(hz - 440.0) < 10.0 && std::fabs(rms - 0.177) < 0.03)
                return true;
        }
        return false;
    };
    EXPECT_TRUE(FMPumpUntil([&] { return toneIn(leftChannel(FMReadFile(audio))); }, 60000))
        << FMReadFile(audio).size() << " bytes in " << audio;
}

// The application's life around a session: a first start writes the first-run files and the
// version it saw; SIGTERM ends the script and the engine and stops the application's adb server
// within termination's bounds, and no process of the bundle is left.
TEST_F(SessionRoad, AFirstStartMirrorsAndSigtermLeavesNoProcessOfOurs) {
    ASSERT_NO_FATAL_FAILURE(startDevice());
    std::filesystem::remove_all(FMPaths::supportDir());  // a first start: no device folder yet
    setenv("QT_QPA_PLATFORM", "offscreen", 1);
    FMTestApp();  // the test's own bus connection
    std::filesystem::create_directories(root + "/system-bus");
    MockLogind logind;
    const QString systemBus = logind.start(root + "/system-bus");
    ASSERT_FALSE(systemBus.isEmpty()) << "no private system bus with dbusmock's logind";
    FMSpawnSpec a;
    a.argv = {kBundle + "/Contents/MacOS/BriskoMirror"};
    const char *asan = std::getenv("ASAN_OPTIONS");
    a.env = FMEnvironWith({{"QT_QPA_PLATFORM", "offscreen"},
                           {"DISPLAY", display},
                           {"BM_ADB_PORT", std::to_string(port)},
                           {"DBUS_SYSTEM_BUS_ADDRESS", systemBus.toStdString()},
                           {"LD_PRELOAD", TV_KEEP_MODULES_PATH},
                           {"ASAN_OPTIONS", std::string(asan ? asan : "") + ":verify_asan_link_order=0"}});
    FMChild child;
    ASSERT_TRUE(FMSpawn(a, child));
    app = child.pid;
    pid_t engine = 0;
    ASSERT_TRUE(waitFor([&] {
        engine = pidFile("tessview.pid");
        return engine > 0 && FMIsEngine(engine);
    }, 60000)) << "no engine started";
    const pid_t script = pidFile("lock/pid");
    EXPECT_TRUE(FMIsSessionScript(script));
    const std::string sup = FMPaths::supportDir();
    for (const char *flag : {"helperauto", "wifistart", "ariauto", "stats_after_session",
                             "setup_wifistart_default", "setup_then_headsets"})
        EXPECT_EQ(FMReadFile(sup + "/" + flag), "1") << flag;
    EXPECT_EQ(FMReadFile(sup + "/seen_version"), BM_VERSION);

    // Sleep, wake and sleep again at once, from logind (the observers are installed before the
    // poll round that started the session).
    const std::string sleepFlag = sup + "/sleep";
    ASSERT_TRUE(logind.prepareForSleep(true));
    EXPECT_TRUE(waitFor([&] { return FMReadFile(sleepFlag) == "1"; }, 10000)) << "the sleep was not seen";
    // With the flag gone, its return shows that the second sleep was handled, and the wake sent
    // before it on the same connection was handled first.
    std::filesystem::remove(sleepFlag);
    ASSERT_TRUE(logind.prepareForSleep(false));
    ASSERT_TRUE(logind.prepareForSleep(true));
    EXPECT_TRUE(waitFor([&] { return FMReadFile(sleepFlag) == "1"; }, 10000)) << "the second sleep was not seen";

    // Start-up listens for the engines' Dock menus: an "open" on the session bus is answered with
    // the headset's menu in its device folder.
    const std::string dockMenu = devDir + "/dockmenu.json";
    std::filesystem::remove(dockMenu);
    QDBusMessage open = QDBusMessage::createSignal("/com/brisko/mirror/dock", "com.brisko.mirror.dock", "Notify");
    QDBusArgument info;
    info.beginMap(QMetaType::fromType<QString>(), QMetaType::fromType<QString>());
    for (const auto &[key, value] : {std::pair<QString, QString>{"op", "open"},
                                     {"serial", QString::fromStdString(device->serial())}}) {
        info.beginMapEntry();
        info << key << value;
        info.endMapEntry();
    }
    info.endMap();
    open << QString::fromStdString(device->serial()) << QVariant::fromValue(info);
    ASSERT_TRUE(QDBusConnection::sessionBus().send(open));
    EXPECT_TRUE(waitFor([&] { return FMReadFile(dockMenu).find("\"items\"") != std::string::npos; }, 10000))
        << "no Dock menu answered";

    // The application's own adb server: the bundle's adb on the test's port.
    auto ourServers = [&] {
        std::vector<pid_t> out;
        const pid_t pid = FMProcTCPListener(port);
        if (pid > 0 && FMProcIsProgram(pid, adb) && FMProcHasArg(pid, "fork-server"))
            out.push_back(pid);
        return out;
    };
    const std::vector<pid_t> servers = ourServers();
    ASSERT_EQ(servers.size(), 1u);

    const auto start = std::chrono::steady_clock::now();
    ::kill(app, SIGTERM);
    int status = 0;
    ASSERT_TRUE(waitFor([&] { return ::waitpid(app, &status, WNOHANG) == app; }, 30000));
    const auto took = std::chrono::steady_clock::now() - start;
    app = -1;
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_LT(took, std::chrono::seconds(13)) << "10 s for the sessions, 3 s for the adb server";
    EXPECT_TRUE(waitFor([&] { return !FMIsEngine(engine) && !FMIsSessionScript(script); }, 5000));
    // The server it used is stopped (devsim's device may start a new one to come back on).
    EXPECT_TRUE(waitFor([&] { return !FMProcIsProgram(servers[0], adb); }, 5000)) << "the adb server was stopped";
    // Nothing of the bundle runs any more (other tests' processes of the same bundle aside,
    // which run with other ports).
    std::vector<std::string> left;
    for (pid_t pid : FMProcPids()) {
        const std::string exe = FMProcExe(pid);
        if (exe.rfind(std::filesystem::canonical(kBundle).string(), 0) != 0 && !FMProcHasArg(pid, kBundle + "/Contents/Resources/fieldmirror.sh"))
            continue;
        // Other tests' processes of the same bundle run with other ports.
        const auto env = FMProcEnviron(pid);
        if (env.count("BM_APP_PID") && env.at("BM_APP_PID") == std::to_string(child.pid))
            left.push_back(std::to_string(pid) + " " + exe);
    }
    EXPECT_TRUE(left.empty()) << left.front();
    const std::string log = FMReadFile(FMPaths::logFile());
    EXPECT_NE(log.find("[app] adb server stopped"), std::string::npos);
}

namespace {

// No multicast browse here: the headset is found by the unicast probe of the test's network.
class ProbeFinderDelegate : public FMDelegate {
public:
    std::shared_ptr<FMWifiFinder> makeFinder() override {
        auto f = std::make_shared<FMWifiFinder>(std::make_unique<FMSilentBrowser>());
        f->scan = [] { return FMUnicastScanHosts(std::nullopt, 1.5); };
        return f;
    }
};

// The application in this process with Wi-Fi start on, its finder probing by unicast only, the
// bundle's script and the real engine on the test's display.
void startWifiStartDelegate(std::unique_ptr<FMDelegate> &delegate, int port, const std::string &display,
                            const std::string &adb) {
    FMExportChildEnvironment(port);
    FMAdbPort = port;
    setenv("DISPLAY", display.c_str(), 1);
    setenv("SDL_AUDIODRIVER", "dummy", 1);
    setenv("LD_PRELOAD", TV_KEEP_MODULES_PATH, 1);
    const char *asan = std::getenv("ASAN_OPTIONS");
    setenv("ASAN_OPTIONS", (std::string(asan ? asan : "") + ":verify_asan_link_order=0").c_str(), 1);
    FMPaths::setBundleDir(kBundle);
    delegate = std::make_unique<ProbeFinderDelegate>();
    delegate->setUpSupportFolder();
    delegate->_adb = QString::fromStdString(adb);
    delegate->_script = QString::fromStdString(kBundle + "/Contents/Resources/fieldmirror.sh");
    delegate->exportScriptStrings();
    unsetenv("LD_PRELOAD");  // for the children only
    delegate->write("1", "wifistart");
}

}  // namespace

TEST_F(SessionRoad, AHeadsetOffItsCableIsAWifiCardAndAClickMirrorsItOverWifi) {
    setenv("QT_QPA_PLATFORM", "offscreen", 1);
    FMTestApp();
    devsim::DeviceOptions o;
    o.profile = "realwear-navigator-520";
    o.registration = devsim::Register::emulator;
    o.adb = adb;
    o.adb_port = static_cast<uint16_t>(port);
    o.root = root + "/devices";
    o.log_file = root + "/events.jsonl";
    o.mdns_port = static_cast<uint16_t>(FMFreeLoopbackPort(SOCK_DGRAM));
    device = std::make_unique<devsim::Device>(o);
    std::string error;
    ASSERT_TRUE(device->start(&error)) << error;
    const QString serial = QString::fromStdString(device->serial());
    devDir = FMPaths::supportDir() + "/dev/" + device->serial();
    const std::string hw = FMReadFile(device->tree() + "/data/devsim/props/ro.serialno");

    // First seen on the cable: its folder knows its kind and hardware serial. Then it is unplugged
    // and reachable over wireless debugging on the test's network.
    std::filesystem::create_directories(devDir);
    FMWriteFile(devDir + "/kind", "realwear");
    FMWriteFile(devDir + "/hwserial", hw);
    FMWriteFile(devDir + "/short", "N520");
    ASSERT_EQ(device->command("unplug"), "ok");
    ASSERT_EQ(device->command("wireless on"), "ok");
    const QString wlan = QString::fromStdString(device->wlan_address());
    const QString address = wlan + ":" + QString::number(device->wireless_port());
    FMFakeInterfaces network;
    network.list = {FMFakeInterfaces::iface("eth0", wlan.section('.', 0, 2) + ".1", 24)};
    FMSetInterfaces(&network);
    FMSetUnicastScanPort(o.mdns_port);

    startWifiStartDelegate(delegate, port, display, adb);

    // The poll round's finder step lists it as a Wi-Fi card under its folder's serial.
    delegate->updateWifiFinder();
    ASSERT_TRUE(FMPumpUntil([&] { return delegate->_wifiAvail.value(serial) == address; }, 20000))
        << address.toStdString();
    EXPECT_EQ(delegate->read(FMDelegate::devKey(serial, "wifi_tls")), address);

    // A click on the card: the script connects adb to that address and the engine mirrors it.
    FMMenuItem card;
    card.representedObject = serial;
    delegate->startWifiSession(&card);
    ASSERT_TRUE(FMPumpUntil([&] { return FMIsEngine(pidFile("tessview.pid")); }, 60000));
    EXPECT_TRUE(delegate->_annTarget.contains(serial));
    ASSERT_TRUE(FMPumpUntil([&] { return delegate->read(FMDelegate::devKey(serial, "target")) == address; }, 20000))
        << FMReadFile(devDir + "/target");
    const pid_t engine = pidFile("tessview.pid");
    EXPECT_TRUE(FMProcHasArg(engine, address.toStdString()));
    ASSERT_TRUE(device->wait_event([](const nlohmann::json &e) { return e["event"] == "server_connected" && e["ok"] == true; },
                                   std::chrono::seconds(30)));
    const std::string win = windowOf(engine);
    ASSERT_FALSE(win.empty());
    EXPECT_TRUE(FMPumpUntil([&] {
        auto strip = FMPatternIn(display, win);
        return strip && strip->frame > 0;
    }, 30000)) << "the engine shows the device's picture";
    FMSetUnicastScanPort(5353);
    FMSetInterfaces(nullptr);
}

TEST_F(SessionRoad, ALostCableSessionIsTakenOverOverWifiOnTheLocalNetworkOnly) {
    setenv("QT_QPA_PLATFORM", "offscreen", 1);
    FMTestApp();
    devsim::DeviceOptions o;
    o.profile = "realwear-navigator-520";
    o.registration = devsim::Register::emulator;
    o.adb = adb;
    o.adb_port = static_cast<uint16_t>(port);
    o.root = root + "/devices";
    o.log_file = root + "/events.jsonl";
    o.mdns_port = static_cast<uint16_t>(FMFreeLoopbackPort(SOCK_DGRAM));
    device = std::make_unique<devsim::Device>(o);
    std::string error;
    ASSERT_TRUE(device->start(&error)) << error;
    const QString serial = QString::fromStdString(device->serial());
    devDir = FMPaths::supportDir() + "/dev/" + device->serial();
    std::filesystem::create_directories(devDir);
    FMWriteFile(devDir + "/kind", "realwear");
    FMWriteFile(devDir + "/hwserial", FMReadFile(device->tree() + "/data/devsim/props/ro.serialno"));
    const QString wlan = QString::fromStdString(device->wlan_address());
    FMFakeInterfaces network;
    network.list = {FMFakeInterfaces::iface("eth0", wlan.section('.', 0, 2) + ".1", 24)};
    FMSetInterfaces(&network);
    FMSetUnicastScanPort(o.mdns_port);

    startWifiStartDelegate(delegate, port, display, adb);

    // The cable session runs; then it waits for its device as after a pulled cable: the `lost`
    // marker (put here by hand, so the cable stays in), the device on no USB list, its last Wi-Fi
    // address on another network first.
    delegate->startSession(serial);
    ASSERT_TRUE(FMPumpUntil([&] { return FMIsEngine(pidFile("tessview.pid")); }, 60000));
    const pid_t cableScript = delegate->_sessions.value(serial);
    ASSERT_EQ(device->command("wireless on"), "ok");
    const QString address = wlan + ":" + QString::number(device->wireless_port());
    FMWriteFile(devDir + "/lost", "");
    FMWriteFile(devDir + "/last_ip", "10.20.30.40");
    const std::string refused = serial.left(4).toStdString() +
                                "… back over Wireless debugging, but on another network than before – not taken over automatically";
    auto refreshes = [&](int n) {
        for (int i = 0; i < n; ++i) {
            delegate->finderSoon();
            delegate->updateWifiFinder();
            FMPumpUntil([&] { return !delegate->_finder->busy(); }, 20000);
            FMPumpUntil([] { return false; }, 50);
        }
    };
    refreshes(2);
    FMLogFlush();
    const std::string log = FMReadFile(FMPaths::logFile());
    ASSERT_NE(log.find(refused), std::string::npos) << log;
    EXPECT_EQ(log.find(refused), log.rfind(refused)) << "logged once";
    EXPECT_EQ(delegate->_wifiAvail.value(serial), address) << "offered as a card instead";
    EXPECT_EQ(delegate->_sessions.value(serial), cableScript) << "not taken over";

    // Its last address on the computer's network: taken over, the session goes on over Wi-Fi.
    FMWriteFile(devDir + "/last_ip", wlan.toStdString());
    refreshes(1);
    ASSERT_TRUE(FMPumpUntil([&] {
        return delegate->_sessions.contains(serial) && delegate->_sessions.value(serial) != cableScript &&
               delegate->read(FMDelegate::devKey(serial, "target")) == address && FMIsEngine(pidFile("tessview.pid"));
    }, 60000)) << FMReadFile(FMPaths::logFile());
    EXPECT_TRUE(FMProcHasArg(pidFile("tessview.pid"), address.toStdString()));
    FMLogFlush();
    EXPECT_NE(FMReadFile(FMPaths::logFile()).find(serial.left(4).toStdString() +
                                                  "… back over Wireless debugging – taking over the lost session"),
              std::string::npos);
    FMSetUnicastScanPort(5353);
    FMSetInterfaces(nullptr);
}

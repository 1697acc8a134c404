// The whole road of a session: the real BriskoMirror (offscreen, with its own adb server from the
// bundle on a private port) finds a cabled devsim headset and mirrors it through the bundle's
// session script and the real engine, whose window opens on an X server of the test's own.
#include "FMDelegate.h"
#include "FMEntry.h"
#include "FMMenu.h"
#include "FMSession.h"
#include "FMTestSupport.h"
#include "platform/FMPaths.h"
#include "platform/FMProcFS.h"
#include "platform/FMProcess.h"

#include "devsim/devsim.h"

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

// A port the kernel gives, free again for the adb server to take.
int freePort() {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (::bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr *>(&a), &len) != 0) {
        ::close(fd);
        return 0;
    }
    ::close(fd);
    return ntohs(a.sin_port);
}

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

FMRunResult runOn(const std::string &display, std::vector<std::string> argv) {
    FMSpawnSpec spec;
    spec.argv = std::move(argv);
    spec.env = FMEnvironWith({{"DISPLAY", display}});
    spec.out = FMStdio::Pipe;
    spec.err = FMStdio::Pipe;
    FMRunOptions o;
    o.timeout = std::chrono::seconds(20);
    return FMRun(spec, o);
}

// The frame number and send time that devsim's pattern shows in the window, from its pixels.
std::optional<devsim::PatternStrip> patternIn(const std::string &display, const std::string &window) {
    const FMRunResult r = runOn(display, {"/usr/bin/import", "-window", window, "-depth", "8", "ppm:-"});
    int w = 0, h = 0, maxval = 0, consumed = 0;
    if (r.status.termination() != 0 ||
        std::sscanf(r.out.c_str(), "P6 %d %d %d%n", &w, &h, &maxval, &consumed) != 3 || maxval != 255)
        return std::nullopt;
    const std::size_t size = static_cast<std::size_t>(w) * h * 3;
    if (r.out.size() < static_cast<std::size_t>(consumed) + 1 + size)
        return std::nullopt;
    const auto *rgb = reinterpret_cast<const uint8_t *>(r.out.data() + consumed + 1);
    std::vector<uint8_t> luma(static_cast<std::size_t>(w) * h);
    for (std::size_t i = 0; i < luma.size(); ++i)
        luma[i] = static_cast<uint8_t>((rgb[3 * i] * 299 + rgb[3 * i + 1] * 587 + rgb[3 * i + 2] * 114) / 1000);
    return devsim::read_pattern_strip(luma.data(), w, w, h);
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
        port = freePort();
        ASSERT_GT(port, 0);

        // An X server of the test's own, which tells its display number on a pipe.
        FMSpawnSpec x;
        x.argv = {"/usr/bin/Xvfb", "-displayfd", "1", "-screen", "0", "1280x1024x24", "-nolisten", "tcp"};
        x.out = FMStdio::Pipe;
        ASSERT_TRUE(FMSpawn(x, xvfb));
        std::string number;
        pollfd p{xvfb.outFd, POLLIN, 0};
        char c;
        while (::poll(&p, 1, 20000) == 1 && ::read(xvfb.outFd, &c, 1) == 1 && c != '\n')
            number += c;
        ASSERT_FALSE(number.empty()) << "Xvfb did not start";
        display = ":" + number;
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
        if (xvfb.pid > 0) {
            ::kill(xvfb.pid, SIGTERM);
            ::waitpid(xvfb.pid, nullptr, 0);
            ::close(xvfb.outFd);
        }
        if (HasFailure())
            std::printf("log:\n%s\n", FMReadFile(FMPaths::logFile()).c_str());
        FMTestEnv::TearDown();
    }

    std::string window(const std::string &titleRegex) {
        for (int i = 0; i < 1200; ++i) {
            const FMRunResult r = runOn(display, {"/usr/bin/xdotool", "search", "--name", "^" + titleRegex + "$"});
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

    // The visible window of a process (SDL marks its windows with the pid), "" while there is none.
    std::string windowOf(pid_t pid) {
        // Up to a minute: a loaded machine runs the sanitized engine slowly.
        for (int i = 0; i < 1200 && FMIsEngine(pid); ++i) {
            const FMRunResult r = runOn(display, {"/usr/bin/xdotool", "search", "--onlyvisible", "--pid", std::to_string(pid)});
            if (r.status.termination() == 0 && !r.out.empty())
                return r.out.substr(0, r.out.find('\n'));
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return "";
    }

    // "X Y WxH" of the window as the X server has it.
    std::string geometry(const std::string &win) {
        const std::string info = runOn(display, {"/usr/bin/xwininfo", "-id", win}).out;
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
    FMChild xvfb;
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
    ASSERT_FALSE(win.empty()) << runOn(display, {"/usr/bin/xwininfo", "-root", "-tree"}).out;
    std::optional<devsim::PatternStrip> first, later;
    ASSERT_TRUE(waitFor([&] {
        auto s = patternIn(display, win);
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
        auto strip = patternIn(display, win);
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

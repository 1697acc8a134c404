// Autostart on USB end to end: devsim headsets registered with the application's own adb server
// (the bundle's copy of Debian's adb), their USB entries in a sysfs-like tree, the poll round,
// and a session script of the test's own that stands in for a session and its engine.
#include "../usb/usb_support.h"

#include "FMEntry.h"
#include "FMLocalize.h"
#include "platform/FMProcess.h"
#include "platform/FMProcFS.h"

#include "devsim/devsim.h"

#include <sys/stat.h>

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

const std::string kBundleAdb = BM_BUNDLE_DIR "/Contents/Resources/adb";

}  // namespace

class UsbDevsim : public FMUSBTest {
protected:
    void SetUp() override {
        FMUSBTest::SetUp();
        d._adb = QString::fromStdString(kBundleAdb);
        // The port counts once our own server holds it.
        for (int attempt = 0; attempt < 5 && !d.ourAdbServer(); ++attempt) {
            { FMDeadAdbPort probe; port = probe.port; }
            FMAdbPort = port;
            FMExportChildEnvironment(port);
            d.ensureAdbServer();
        }
        ASSERT_GT(d.ourAdbServer(), 0) << "the bundle's adb server did not start";
        // The session: records its arguments, writes its target, ends with 0 when the test
        // closes its window (the `close` file) and with 143 on SIGTERM.
        sessions = root + "/sessions";
        const std::string script = root + "/fieldmirror.sh";
        FMWriteFile(script, "D=\"$BM_SUPPORT_DIR/dev/$1\"\n"
                            "mkdir -p \"$D\"\n"
                            "echo \"$@\" >> '" + sessions + "'\n"
                            "printf '%s' \"$1\" > \"$D/target\"\n"
                            "trap 'exit 143' TERM\n"
                            "while [ ! -e \"$D/close\" ]; do sleep 0.05; done\n"
                            "rm -f \"$D/close\"\n"
                            "exit 0\n");
        d._script = QString::fromStdString(script);
        setenv("BM_SUPPORT_DIR", d._sup.toLocal8Bit().constData(), 1);
        d.spawn = true;
        d.realStop = true;
    }
    void TearDown() override {
        for (const pid_t pid : d._sessions)
            ::kill(pid, SIGTERM);
        FMPumpUntil([&] { return d._sessions.isEmpty(); });
        devices.clear();
        FMSpawnSpec spec;
        spec.argv = {kBundleAdb, "kill-server"};
        FMRun(spec, {});
        FMAdbPort = FMAdbDefaultPort;
        unsetenv("BM_SUPPORT_DIR");
        FMUSBTest::TearDown();
    }
    devsim::Device &device(const std::string &profile, devsim::State state = devsim::State::device) {
        devsim::DeviceOptions o;
        const std::string own = BM_SOURCE_DIR "/application/tests/poll_e2e/profiles/" + profile + ".json";
        o.profile = fs::exists(own) ? own : profile;
        o.registration = devsim::Register::emulator;
        o.state = state;
        o.adb = kBundleAdb;
        o.adb_port = static_cast<uint16_t>(port);
        o.root = root + "/devices";
        fs::create_directories(o.root);
        devices.push_back(std::make_unique<devsim::Device>(o));
        std::string error;
        EXPECT_TRUE(devices.back()->start(&error)) << error;
        return *devices.back();
    }
    // One poll round, `seconds` after the last one.
    void round(double seconds = 2) {
        clock.advance(std::chrono::duration_cast<FMDuration>(std::chrono::duration<double>(seconds)));
        d.poll();
        ASSERT_TRUE(FMPumpUntil([&] { return !d._polling; }, 30000));
    }
    QStringList started() const {
        return QString::fromStdString(FMReadFile(sessions)).split('\n', Qt::SkipEmptyParts);
    }

    int port = 0;
    std::string sessions;
    std::vector<std::unique_ptr<devsim::Device>> devices;
};

TEST_F(UsbDevsim, PlugCloseUnplugAndPlugAgain) {
    devsim::Device &rw = device("realwear-navigator-520");
    ASSERT_FALSE(HasFailure());
    const QString serial = QString::fromStdString(rw.serial());
    plug(1, "RealWear", "RealWear Navigator 520 SN:1", serial.toStdString(), {kAdbIf, kMtpIf});

    // Plugged in: the round identifies it and starts its session by itself.
    round();
    ASSERT_TRUE(d._sessions.contains(serial));
    ASSERT_TRUE(FMPumpUntil([&] { return started() == QStringList{serial + " 0"}; }));

    // The user closes the window (status 0) with the cable in: it stays closed.
    FMWriteFile(d.path("dev/" + serial + "/close").toStdString(), "");
    ASSERT_TRUE(FMPumpUntil([&] { return !d._sessions.contains(serial); }));
    EXPECT_TRUE(d._dismissed.contains(serial));
    for (int i = 0; i < 5; ++i)
        round();
    EXPECT_EQ(started().size(), 1);
    EXPECT_TRUE(d._sessions.isEmpty());
    EXPECT_EQ(d.closedOnCable(), QStringList{serial});

    // Unplugged for more than 6 s, then plugged again: it starts again.
    ASSERT_EQ(rw.command("unplug"), "ok");
    unplug(1);
    ASSERT_TRUE(FMPumpUntil([&] {
        round(0);
        return !d._lastUSB.contains(serial);
    }, 20000));
    round(7);
    EXPECT_TRUE(d._unplugged.contains(serial));
    EXPECT_TRUE(d._sessions.isEmpty());
    ASSERT_EQ(rw.command("plug"), "ok");
    plug(1, "RealWear", "RealWear Navigator 520 SN:1", serial.toStdString(), {kAdbIf, kMtpIf});
    ASSERT_TRUE(FMPumpUntil([&] {
        round();
        return d._sessions.contains(serial);
    }, 20000));
    ASSERT_TRUE(FMPumpUntil([&] { return started().size() == 2; }));
    EXPECT_FALSE(d._dismissed.contains(serial));
}

TEST_F(UsbDevsim, UnauthorizedAndNoAdbAreToldOnce) {
    devsim::Device &locked = device("realwear-navigator-520", devsim::State::unauthorized);
    ASSERT_FALSE(HasFailure());
    const QString serial = QString::fromStdString(locked.serial());
    plug(1, "RealWear", "Navigator 520", serial.toStdString(), {kAdbIf});
    // A headset with USB debugging off: on the bus, never listed by adb.
    plug(2, "RealWear", "RealWear Navigator 500 SN:9", "OFF1", {kMtpIf});

    round(0);
    for (int t = 2; t <= 8; t += 2) {
        round();
        EXPECT_EQ(d._noAdb.contains("OFF1"), t >= 8) << t;
    }
    for (int t = 10; t <= 60; t += 2)
        round();
    QStringList actions;
    for (const auto &m : d._messages)
        actions << m.action;
    actions.sort();
    EXPECT_EQ(actions, QStringList({"guide:OFF1", "show:usb-allow:" + serial}));
    EXPECT_EQ(d._lastUSB.value(serial), "unauthorized");
    EXPECT_TRUE(d._sessions.isEmpty());
}

// An adb interface that adb does not list: the application's adb server is restarted once.
TEST_F(UsbDevsim, AStuckServerIsRestartedOnce) {
    d.spawn = false;
    plug(1, "RealWear", "Navigator 520", "STUCK1", {kAdbIf, kMtpIf});
    const pid_t first = d.ourAdbServer();
    round(0);
    for (int i = 0; i < 6; ++i)
        round();
    EXPECT_EQ(d.ourAdbServer(), first);
    round(1);  // 13 s on the bus without being listed
    ASSERT_TRUE(FMPumpUntil([&] { return !logLines("restarting the adb server").isEmpty(); }));
    // The stopped server is gone and a new one serves the next rounds.
    ASSERT_TRUE(FMPumpUntil([&] { return FMProcExe(first).empty(); }, 20000));
    round();
    const pid_t second = d.ourAdbServer();
    ASSERT_GT(second, 0);
    EXPECT_NE(second, first);
    for (int i = 0; i < 100; ++i)
        round();
    EXPECT_EQ(d.ourAdbServer(), second);
    EXPECT_EQ(logLines("(B24)").size(), 2);
}

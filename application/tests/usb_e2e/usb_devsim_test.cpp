// Autostart on USB end to end: devsim headsets registered with the application's own adb server
// (the bundle's copy of Debian's adb), their USB entries in devsim's sysfs-like tree, the poll
// round, the bundle's session script and the stub engine.
#include "../usb/usb_support.h"

#include "FMEntry.h"
#include "FMLocalize.h"
#include "platform/FMProcess.h"
#include "platform/FMProcFS.h"
#include "platform/FMUSBRegistry.h"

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
        // A bundle of the test's own: the session script, the stub engine, and the bundle's adb.
        const std::string contents = root + "/b/Brisko Mirror.app/Contents";
        fs::create_directories(contents + "/MacOS");
        fs::create_directories(contents + "/Resources");
        fs::copy_file(BM_STUB_TESSVIEW, contents + "/MacOS/tessview");
        fs::copy_file(BM_SOURCE_DIR "/application/resources/fieldmirror.sh", contents + "/Resources/fieldmirror.sh");
        fs::create_symlink(kBundleAdb, contents + "/Resources/adb");
        d._script = QString::fromStdString(contents + "/Resources/fieldmirror.sh");
        stubRecord = root + "/stub.jsonl";
        stubControl = root + "/stub-control";
        fs::create_directories(stubControl);
        setenv("BM_SUPPORT_DIR", d._sup.toLocal8Bit().constData(), 1);
        setenv("BM_LOG", FMPaths::logFile().c_str(), 1);
        setenv("TESSVIEW_STUB_RECORD", stubRecord.c_str(), 1);
        setenv("TESSVIEW_STUB_CONTROL", stubControl.c_str(), 1);
        d.exportScriptStrings();
        d.spawn = true;
        d.realStop = true;
        d.seeOtherAdb = false;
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
        for (const char *v : {"BM_SUPPORT_DIR", "BM_LOG", "TESSVIEW_STUB_RECORD", "TESSVIEW_STUB_CONTROL"})
            unsetenv(v);
        FMUSBTest::TearDown();
    }
    devsim::Device &device(const std::string &profile, devsim::State state = devsim::State::device) {
        devsim::DeviceOptions o;
        o.profile = profile;
        o.registration = devsim::Register::emulator;
        o.state = state;
        o.adb = kBundleAdb;
        o.adb_port = static_cast<uint16_t>(port);
        o.root = root + "/devices";
        o.usb_root = usbRoot;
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
    // How often the stub engine was started for the serial.
    int engineStarts(const QString &serial) {
        int n = 0;
        for (const QString &line : QString::fromStdString(FMReadFile(stubRecord)).split('\n', Qt::SkipEmptyParts)) {
            const nlohmann::json e = nlohmann::json::parse(line.toStdString());
            n += e.value("event", "") == "start" && e["env"].value("BRISKO_SERIAL", "") == serial.toStdString();
        }
        return n;
    }

    int port = 0;
    std::string stubRecord;
    std::string stubControl;  // <dir>/<serial> holds the status the stub engine ends with
    std::vector<std::unique_ptr<devsim::Device>> devices;
};

TEST_F(UsbDevsim, PlugCloseUnplugAndPlugAgain) {
    devsim::Device &rw = device("realwear-navigator-520");
    ASSERT_FALSE(HasFailure());
    const QString serial = QString::fromStdString(rw.serial());
    ASSERT_TRUE(FMUSBOnBus(serial)) << "devsim's USB entry";

    // Plugged in: the round identifies it and its session starts the engine by itself.
    round();
    ASSERT_TRUE(d._sessions.contains(serial));
    ASSERT_TRUE(FMPumpUntil([&] { return engineStarts(serial) >= 1 && d.exists("dev/" + serial + "/tessview.pid"); }));

    // The user closes the window (the engine ends with 0) with the cable in: it stays closed.
    FMWriteFile(stubControl + "/" + serial.toStdString(), "0");
    ASSERT_TRUE(FMPumpUntil([&] { return !d._sessions.contains(serial); }));
    EXPECT_TRUE(d._dismissed.contains(serial));
    const int started = engineStarts(serial);
    for (int i = 0; i < 5; ++i)
        round();
    EXPECT_EQ(engineStarts(serial), started);
    EXPECT_TRUE(d._sessions.isEmpty());
    EXPECT_EQ(d.closedOnCable(), QStringList{serial});

    // Unplugged for more than 6 s, then plugged again: it starts again.
    ASSERT_EQ(rw.command("unplug"), "ok");
    EXPECT_FALSE(FMUSBOnBus(serial));
    ASSERT_TRUE(FMPumpUntil([&] {
        round(0);
        return !d._lastUSB.contains(serial);
    }, 20000));
    round(7);
    EXPECT_TRUE(d._unplugged.contains(serial));
    EXPECT_TRUE(d._sessions.isEmpty());
    ASSERT_EQ(rw.command("plug"), "ok");
    ASSERT_TRUE(FMPumpUntil([&] {
        round();
        return d._sessions.contains(serial);
    }, 20000));
    ASSERT_TRUE(FMPumpUntil([&] { return engineStarts(serial) > started; }));
    EXPECT_FALSE(d._dismissed.contains(serial));
}

TEST_F(UsbDevsim, UnauthorizedAndNoAdbAreToldOnce) {
    devsim::Device &locked = device("realwear-navigator-520", devsim::State::unauthorized);
    devsim::Device &off = device("realwear-navigator-500");
    ASSERT_FALSE(HasFailure());
    const QString serial = QString::fromStdString(locked.serial());
    const QString offSerial = QString::fromStdString(off.serial());
    // USB debugging off: on the bus with MTP only, never listed by adb.
    ASSERT_EQ(off.command("usb noadb"), "ok");
    // The adb server lets go of it (a cable just pulled and put back without debugging).
    ASSERT_TRUE(FMPumpUntil([&] {
        round(0);
        return !d._lastUSB.contains(offSerial);
    }, 20000)) << d._lastUSB.value(offSerial).toStdString();
    round(0);  // the first round that finds it on the bus but not listed
    for (int t = 2; t <= 60; t += 2) {
        round();
        if (t < 8)
            EXPECT_FALSE(d._noAdb.contains(offSerial)) << t;
        else
            EXPECT_TRUE(d._noAdb.contains(offSerial)) << t;
    }
    QStringList actions;
    for (const auto &m : d._messages)
        actions << m.action;
    // One note each (the first rounds may also have started the headset while adb still listed it).
    EXPECT_EQ(actions.count("guide:" + offSerial), 1) << actions.join(", ").toStdString();
    EXPECT_EQ(actions.count("show:usb-allow:" + serial), 1) << actions.join(", ").toStdString();
    EXPECT_EQ(d._noAdb.value(offSerial).name, "RealWear Navigator");
    EXPECT_EQ(d._lastUSB.value(serial), "unauthorized");
    EXPECT_TRUE(d._sessions.isEmpty());
}

// An adb interface that adb does not list: the application's adb server is restarted once.
TEST_F(UsbDevsim, AStuckServerIsRestartedOnce) {
    devsim::Device &stuck = device("realwear-navigator-520");
    ASSERT_FALSE(HasFailure());
    ASSERT_EQ(stuck.command("usb stuck"), "ok");
    const pid_t first = d.ourAdbServer();
    ASSERT_TRUE(FMPumpUntil([&] {
        round(0);
        return !d._lastUSB.contains(QString::fromStdString(stuck.serial()));
    }, 20000));
    round(0);  // the first round that finds it on the bus but not listed
    for (int i = 0; i < 6; ++i)
        round();
    EXPECT_EQ(d.ourAdbServer(), first);
    round(1);  // 13 s on the bus without being listed
    ASSERT_TRUE(FMPumpUntil([&] { return !logLines("restarting the adb server").isEmpty(); }))
        << "other adb: " << d._otherAdb.size() << ", sessions: " << d._sessions.size() << ", B24: "
        << logLines("(B24)").join(" | ").toStdString();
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
    EXPECT_EQ(logLines("still not listed").size(), 1);
}

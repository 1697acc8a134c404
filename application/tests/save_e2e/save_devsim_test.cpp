// Screenshots and app installs against devsim headsets through the application's own adb server
// (the bundle's copy of Debian's adb).
#include "../usb/usb_support.h"

#include "FMEntry.h"
#include "FMLocalize.h"
#include "core/usb/FMSave.h"
#include "platform/FMProcess.h"

#include "devsim/devsim.h"

#include <QDir>
#include <QImage>

namespace fs = std::filesystem;

namespace {

const std::string kBundleAdb = BM_BUNDLE_DIR "/Contents/Resources/adb";

}  // namespace

// Each test has an adb server on a port of its own: SetUp starts it, headset() attaches simulated
// devices to it, and TearDown stops it and restores the default port.
class SaveDevsim : public FMUSBTest {
protected:
    void SetUp() override {
        FMUSBTest::SetUp();
        d._adb = QString::fromStdString(kBundleAdb);
        // Each try takes a new port number, and the probe is destroyed before the server starts.
        // The loop ends once ourAdbServer() is no longer 0, or after five tries.
        for (int attempt = 0; attempt < 5 && !d.ourAdbServer(); ++attempt) {
            { FMDeadAdbPort probe; port = probe.port; }
            FMAdbPort = port;
            FMExportChildEnvironment(port);
            d.ensureAdbServer();
        }
        ASSERT_GT(d.ourAdbServer(), 0) << "the bundle's adb server did not start";
        // Built as local time: the screenshot test expects exactly these digits, 07.08.09, in its
        // file names.
        QDateTime local(QDate(2026, 5, 6), QTime(7, 8, 9));
        clock.setWall(FMWall::time_point(std::chrono::milliseconds(local.toMSecsSinceEpoch())));
    }
    void TearDown() override {
        // The devices end first, while the server they registered with still runs.
        devices.clear();
        FMSpawnSpec spec;
        spec.argv = {kBundleAdb, "kill-server"};
        FMRun(spec, {});
        FMAdbPort = FMAdbDefaultPort;
        FMUSBTest::TearDown();
    }
    // A mirrored headset: devsim device, device folder with target and status, a session entry.
    devsim::Device &headset(const std::string &profile, const QString &name) {
        devsim::DeviceOptions o;
        o.profile = profile;
        o.registration = devsim::Register::emulator;
        o.adb = kBundleAdb;
        o.adb_port = static_cast<uint16_t>(port);
        o.root = root + "/devices";
        fs::create_directories(o.root);
        devices.push_back(std::make_unique<devsim::Device>(o));
        std::string error;
        // EXPECT, because ASSERT needs a function that returns void. A failed start therefore
        // still returns a device, and callers must check HasFailure() before going on.
        EXPECT_TRUE(devices.back()->start(&error)) << error;
        const QString serial = QString::fromStdString(devices.back()->serial());
        fs::create_directories(d.path("dev/" + serial).toStdString());
        d.write(serial, "dev/" + serial + "/target");
        d.write("[N520] " + name + " · USB", "dev/" + serial + "/status");
        // No session process is started; the table entry alone marks the headset as mirrored. The
        // device is already in the list, so the first gets 7001 and the second 7002.
        d._sessions.insert(serial, 7000 + int(devices.size()));
        return *devices.back();
    }
    int port = 0;
    // Held by pointer, so a reference returned by headset() stays valid when a later call makes
    // the vector grow.
    std::vector<std::unique_ptr<devsim::Device>> devices;
};

TEST_F(SaveDevsim, AScreenshotIsTheDevicesPictureAndASecondGetsItsOwnFile) {
    headset("realwear-navigator-520", "Lobby: left");
    ASSERT_FALSE(HasFailure());
    d.screenshot(nullptr);
    ASSERT_TRUE(FMPumpUntil([&] { return !d._messages.isEmpty(); }, 30000));
    EXPECT_EQ(d._messages[0].text, L("note.screenshotSaved"));
    clock.advance(std::chrono::milliseconds(600));  // the same second, after the 0.5 s guard
    d.screenshot(nullptr);
    ASSERT_TRUE(FMPumpUntil([&] { return d._messages.size() == 2; }, 30000));

    const QString folder = FMDefaultSaveDir("shot");
    // The colon of "Lobby: left" becomes a dash, and the tag and "USB" of the status line are left
    // out. The "(2)" file sorts first because a space comes before a dot.
    EXPECT_EQ(QDir(folder).entryList(QDir::Files, QDir::Name),
              QStringList({"Lobby- left 2026-05-06 07.08.09 (2).png", "Lobby- left 2026-05-06 07.08.09.png"}));
    const QImage shot(folder + "/Lobby- left 2026-05-06 07.08.09.png", "PNG");
    ASSERT_FALSE(shot.isNull());
    EXPECT_EQ(shot.size(), QSize(1280, 720));
    // The test pattern: moving bars and the strip of blocks, not a flat picture.
    QSet<QRgb> colours;
    // Every eighth pixel both ways gives 160 x 90 samples, enough to tell a pattern from one flat
    // colour.
    for (int y = 0; y < shot.height(); y += 8)
        for (int x = 0; x < shot.width(); x += 8)
            colours.insert(shot.pixel(x, y));
    EXPECT_GT(colours.size(), 8);
    int captures = 0;
    for (const nlohmann::json &e : devices[0]->events())
        captures += e.value("event", "") == "screencap";
    // Two captures on the device show that the second file is a new picture and not a copy of the
    // first.
    EXPECT_EQ(captures, 2);
}

TEST_F(SaveDevsim, AnAppOnTwoHeadsetsAtOnceAndARefusal) {
    devsim::Device &a = headset("realwear-navigator-520", "Left");
    devsim::Device &b = headset("realwear-navigator-500", "Right");
    ASSERT_FALSE(HasFailure());
    // A small package: a zip holding the manifest that the device reads.
    const std::string apk = root + "/Tiny App.apk";
    FMSpawnSpec zip;
    // The path is passed as an argument of its own with no shell between, so the space in "Tiny
    // App.apk" needs no quoting.
    zip.argv = {"/usr/bin/python3", "-c",
                "import sys, zipfile\n"
                "with zipfile.ZipFile(sys.argv[1], 'w') as z:\n"
                "    z.writestr('AndroidManifest.xml', '<manifest package=\"com.example.tiny\" "
                "android:versionCode=\"3\" android:versionName=\"1.2\"/>')\n"
                "    z.writestr('classes.dex', 'dex\\n035')\n",
                apk};
    ASSERT_EQ(FMRun(zip, {}).status.termination(), 0);

    // Clicks the first button of the alerts that come up. It lives until the test ends, so it
    // serves both installs.
    FMAlertAnswerer answer([](FMAlert &alert) { alert.buttons().at(0)->click(); });
    d.installAPK(QString::fromStdString(apk));
    // Each install adds two messages, the newest at index 0, so the summary is read from there
    // after two and again after four.
    ASSERT_TRUE(FMPumpUntil([&] { return d._messages.size() == 2; }, 60000));
    EXPECT_EQ(d._messages[0].text, L("note.installedAll", {"Tiny App.apk", "2", "2"}));
    // The version code from the manifest must be in both device trees, so the summary text is not
    // the only evidence.
    for (devsim::Device *dev : {&a, &b})
        EXPECT_EQ(FMReadFile(dev->tree() + "/data/devsim/pkg/com.example.tiny/versionCode"), "3");

    // The second one refuses: its reason in the summary.
    ASSERT_EQ(b.command("install-fail INSTALL_FAILED_INSUFFICIENT_STORAGE"), "ok");
    d.installAPK(QString::fromStdString(apk));
    ASSERT_TRUE(FMPumpUntil([&] { return d._messages.size() == 4; }, 60000));
    EXPECT_EQ(d._messages[0].text,
              L("note.installedSome", {"1", "2", "Right (" + L("script.why.INSTALL_FAILED_INSUFFICIENT_STORAGE") + ")"}));
}

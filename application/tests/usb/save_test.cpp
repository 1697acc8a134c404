// Save folders, screenshots through adb and the window data cache.
#include "usb_support.h"

#include "FMEntry.h"
#include "FMLocalize.h"
#include "FMIdentity.h"
#include "core/usb/FMSave.h"

#include <QBuffer>
#include <QClipboard>
#include <QDir>
#include <QImage>
#include <QLabel>
#include <QVBoxLayout>

#include <sys/stat.h>

namespace fs = std::filesystem;

class SaveDirs : public FMUSBTest {};

// Walks one chosen folder through its states: none chosen, usable, gone, back, gone again,
// read-only, and equal to the default. The steps build on each other, because the choice files and
// the warning marker stay in the support folder between them.
TEST_F(SaveDirs, ChosenFoldersAndTheOneWarningPerUnusablePath) {
    const QString pictures = FMDefaultSaveDir("shot");
    const QString movies = FMDefaultSaveDir("rec");
    EXPECT_EQ(pictures, QString::fromStdString(home + "/Pictures"));
    EXPECT_EQ(movies, QString::fromStdString(home + "/Videos/Brisko Mirror"));
    EXPECT_EQ(d.saveDirFor("shot"), pictures);
    EXPECT_EQ(d.savedNote("shot"), L("note.screenshotSaved"));

    const std::string shots = root + "/shots";
    fs::create_directories(shots);
    // The choice is stored with a trailing newline, and the expected path below has none, so the
    // reader has to trim it.
    d.write(QString::fromStdString(shots) + "\n", "shotdir");
    EXPECT_EQ(d.saveDirFor("shot"), QString::fromStdString(shots));
    EXPECT_EQ(d.savedNote("shot"), L("note.screenshotSavedTo", {"shots"}));
    EXPECT_TRUE(fs::is_empty(shots));  // the probe is gone again

    // A chosen folder that went away: the default, one log line and one note however often.
    const std::string rec = home + "/Rec";
    // The folder does not exist yet, so the three calls below have to fall back to the default.
    d.write(QString::fromStdString(rec), "recdir");
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(d.saveDirFor("rec"), movies);
    EXPECT_EQ(logLines("not available"),
              QStringList{"recordings folder ~/Rec not available – saving to ~/Videos/Brisko Mirror"});
    EXPECT_EQ(d._messages.size(), 1);
    // The marker holds the path that was warned about, which is how repeated calls stay silent. A
    // usable folder clears it, so losing the same folder a second time is logged again and the
    // count reaches 2.
    EXPECT_EQ(d.read("recdir_warned"), QString::fromStdString(rec));
    fs::create_directories(rec);
    EXPECT_EQ(d.saveDirFor("rec"), QString::fromStdString(rec));
    EXPECT_FALSE(d.exists("recdir_warned"));
    // This removes an empty directory but throws on a filled one, so it also depends on the probe
    // leaving nothing in the folder.
    fs::remove(rec);
    d.saveDirFor("rec");
    EXPECT_EQ(logLines("not available").size(), 2);

    // A folder that cannot be written counts as unusable too (root writes anywhere).
    if (geteuid() != 0) {
        fs::create_directories(rec);
        // Mode 0555 still lets the folder be listed and entered, so a check for mere existence
        // would accept it.
        chmod(rec.c_str(), 0555);
        EXPECT_EQ(FMSaveDir(d._sup, "rec"), movies);
        chmod(rec.c_str(), 0755);
    }
    // The default named as the choice is used without a probe or a warning.
    d.write(movies, "recdir");
    QString unusable;
    EXPECT_EQ(FMSaveDir(d._sup, "rec", &unusable), movies);
    EXPECT_TRUE(unusable.isEmpty());
    // The display name drops the home folder and joins the remaining parts with ›.
    EXPECT_EQ(FMDelegate::saveDirName(movies), "Videos › Brisko Mirror");
}

TEST_F(SaveDirs, NewFilesNeverReplaceOldOnes) {
    // The time in the name contains dots, so the extension is passed separately: a counter goes
    // before ".png" and not after "03.04".
    const QString base = QString::fromStdString(root) + "/N500 2026-01-02 03.04.05";
    EXPECT_EQ(FMWriteNewFile(base, ".png", "one"), base + ".png");
    EXPECT_EQ(FMWriteNewFile(base, ".png", "two"), base + " (2).png");
    EXPECT_EQ(FMWriteNewFile(base, ".png", "three"), base + " (3).png");
    EXPECT_EQ(FMReadFile((base + ".png").toStdString()), "one");
    EXPECT_EQ(FMReadFile((base + " (3).png").toStdString()), "three");
    // A missing folder is reported by an empty path and is not created. The file count below
    // relies on that, and on the fixture keeping no plain files directly in root.
    EXPECT_TRUE(FMWriteNewFile(QString::fromStdString(root) + "/missing/x", ".png", "x").isEmpty());
    // No temporary file is left behind.
    EXPECT_EQ(QDir(QString::fromStdString(root)).entryList(QDir::Files | QDir::Hidden).size(), 3);
}

// adb stands in as a script: screencap prints the target's picture file, install answers from
// the target's answer file; every call is recorded one argument a line.
class AdbScript : public FMUSBTest {
protected:
    void SetUp() override {
        FMUSBTest::SetUp();
        FMAdbPort = adbPort.port;
        calls = root + "/calls";
        const std::string script = root + "/adb";
        // The calls have the form "-s SERIAL COMMAND …", so $2 picks the answer file and $3 the
        // command. A missing answer file gives empty output, and a line with "--" closes the
        // record of a call.
        FMWriteFile(script, "#!/bin/sh\n"
                            "for a in \"$@\"; do printf '%s\\n' \"$a\"; done >> '" + calls + "'\n"
                            "echo -- >> '" + calls + "'\n"
                            "case \"$3\" in\n"
                            "  exec-out) cat '" + root + "'/screen-\"$2\" 2>/dev/null;;\n"
                            "  install) cat '" + root + "'/answer-\"$2\" 2>/dev/null;;\n"
                            "esac\n");
        chmod(script.c_str(), 0755);
        d._adb = QString::fromStdString(script);
        // The time is built as local time because file names show local time; 10:20:30 becomes
        // "10.20.30" in whatever time zone the test runs.
        QDateTime local(QDate(2026, 3, 4), QTime(10, 20, 30));
        clock.setWall(FMWall::time_point(std::chrono::milliseconds(local.toMSecsSinceEpoch())));
    }
    void TearDown() override {
        // The port is a global that outlives the test, so a later test would otherwise inherit the
        // dead one.
        FMAdbPort = FMAdbDefaultPort;
        FMUSBTest::TearDown();
    }
    // Registers a session without starting a process; the pid is just a number in the map. The
    // target equals the serial, so the picture for RW1 is read from screen-RW1.
    void session(const QString &serial, const QString &status, pid_t pid = 4242) {
        fs::create_directories(d.path("dev/" + serial).toStdString());
        d.write(serial, "dev/" + serial + "/target");
        d.write(status, "dev/" + serial + "/status");
        d._sessions.insert(serial, pid);
    }
    // A PNG of the device's size with a pattern that does not compress to nothing.
    QByteArray png(int w, int h) {
        QImage image(w, h, QImage::Format_RGB32);
        for (int y = 0; y < h; ++y)
            for (int x = 0; x < w; ++x)
                image.setPixel(x, y, qRgb((x * 7) & 255, (y * 13) & 255, (x ^ y) & 255));
        QByteArray bytes;
        QBuffer b(&bytes);
        b.open(QIODevice::WriteOnly);
        image.save(&b, "PNG");
        return bytes;
    }
    QStringList shots() const {
        // A folder that was never created gives an empty list, so this also works before the first
        // screenshot.
        return QDir(FMDefaultSaveDir("shot")).entryList(QDir::Files, QDir::Name);
    }
    FMDeadAdbPort adbPort;
    std::string calls;
};

TEST_F(AdbScript, ScreenshotsOfEveryDeviceWithTheirNames) {
    // The file name comes from the status: the label in brackets is dropped and the text up to the
    // first " · " is kept, giving "Navigator 520". An empty status gives "Headset".
    session("RW1", "[N500] Navigator 520 · USB · 80 %");
    session("RW2", "");
    FMWriteFile(root + "/screen-RW1", png(320, 240).toStdString());
    FMWriteFile(root + "/screen-RW2", png(640, 400).toStdString());
    d.screenshot(nullptr);
    // Two devices share one message, so its arrival means that both pictures are done.
    ASSERT_TRUE(FMPumpUntil([&] { return d._messages.size() == 1; }));
    EXPECT_EQ(shots(), QStringList({"Headset 2026-03-04 10.20.30.png", "Navigator 520 2026-03-04 10.20.30.png"}))
        << shots().join(",").toStdString();
    EXPECT_EQ(d._messages[0].text, L("note.screenshotSaved"));
    const QImage saved(FMDefaultSaveDir("shot") + "/Navigator 520 2026-03-04 10.20.30.png");
    EXPECT_EQ(saved.size(), QSize(320, 240));
    // Of the two pictures, the clipboard holds the one of RW1, recognised by its size.
    EXPECT_EQ(QApplication::clipboard()->image().size(), QSize(320, 240));
    EXPECT_NE(FMReadFile(calls).find("-s\nRW1\nexec-out\nscreencap\n-p\n--"), std::string::npos);

    // Within 0.5 s a second press does nothing; in the same second later, the next free name.
    d.screenshot(nullptr);
    // 600 ms is past the 0.5 s limit, yet 10:20:30.6 still gives the same name, which forces the
    // "(2)".
    clock.advance(std::chrono::milliseconds(600));
    FMMenuItem one;
    // The serial in the menu item limits the screenshot to RW1, so one file is added to the two,
    // not two.
    one.representedObject = QString("RW1");
    d.screenshot(&one);
    ASSERT_TRUE(FMPumpUntil([&] { return d._messages.size() == 2; }));
    EXPECT_EQ(shots().size(), 3);
    EXPECT_TRUE(shots().contains("Navigator 520 2026-03-04 10.20.30 (2).png"));
}

TEST_F(AdbScript, FailedAndQuietScreenshots) {
    d.screenshot(nullptr);
    ASSERT_EQ(d._messages.size(), 1);
    EXPECT_EQ(d._messages[0].text, L("note.noHeadset"));

    // A hot-key screenshot with no device shows nothing.
    d._quiet = true;
    // Moves past the 0.5 s limit, so that the unchanged count is due to _quiet and not to an
    // ignored press.
    clock.advance(std::chrono::seconds(1));
    d.screenshot(nullptr);
    EXPECT_EQ(d._messages.size(), 1);

    // A device that sends fewer than 1000 bytes gives no file; quiet, only the system log.
    QStringList system;
    // The sink refers to a local list, so it is taken out again at the end of the test.
    FMSetSystemLogSink([&](const QString &l) { system << l; });
    session("RW1", "N500 · USB");
    // One byte below the limit of 1000.
    FMWriteFile(root + "/screen-RW1", std::string(999, 'x'));
    clock.advance(std::chrono::seconds(1));
    d.screenshot(nullptr);
    ASSERT_TRUE(FMPumpUntil([&] { return system.contains("Brisko Mirror: screenshot failed"); }));
    d._quiet = false;
    clock.advance(std::chrono::seconds(1));
    d.screenshot(nullptr);
    ASSERT_TRUE(FMPumpUntil([&] { return d._messages.size() == 2; }));
    // New messages go to the front: index 0 held the missing-headset note before and now holds the
    // failure.
    EXPECT_EQ(d._messages[0].text, L("note.screenshotFailed"));
    EXPECT_TRUE(shots().isEmpty());
    FMSetSystemLogSink({});
}

TEST_F(AdbScript, AnUnwritableFolderKeepsTheClipboardAndSaysSo) {
    if (geteuid() == 0)
        GTEST_SKIP() << "root writes into any folder";
    session("RW1", "N500 · USB");
    FMWriteFile(root + "/screen-RW1", png(64, 64).toStdString());
    // The folder has to exist before it can be made read-only.
    fs::create_directories(FMDefaultSaveDir("shot").toStdString());
    chmod(FMDefaultSaveDir("shot").toLocal8Bit().constData(), 0555);
    FMAlertAnswerer answer([](FMAlert &a) { a.buttons().at(1)->click(); });
    d.screenshot(nullptr);
    ASSERT_TRUE(FMPumpUntil([&] { return answer.count == 1; }));
    chmod(FMDefaultSaveDir("shot").toLocal8Bit().constData(), 0755);
    // The picture reaches the clipboard even though no file could be written.
    EXPECT_EQ(QApplication::clipboard()->image().size(), QSize(64, 64));
    EXPECT_TRUE(shots().isEmpty());
}

class WindowData : public FMUSBTest {
protected:
    void SetUp() override {
        FMUSBTest::SetUp();
        res = root + "/B.app/Contents/Resources";
        fs::create_directories(res + "/guides");
        // The bundle folder is global to the process, so TearDown sets the real one again for the
        // tests that follow.
        FMPaths::setBundleDir(root + "/B.app");
    }
    void TearDown() override {
        FMPaths::setBundleDir(BM_BUNDLE_DIR);
        FMUSBTest::TearDown();
    }
    std::string res;
};

TEST_F(WindowData, LoadedOnceAndReleasedWhenNoWindowShows) {
    FMWriteFile(res + "/whatsnew.json", R"({"items": [1]})");
    FMWriteFile(res + "/guides/whatsnew.json", R"({"other": true})");
    FMWriteFile(res + "/voice-commands.json", "[1, 2]");
    FMWriteFile(res + "/guide-labels.json", "{broken");
    EXPECT_EQ(d.windowJSON("whatsnew")["items"][0], 1);
    // The file changes on disk, but the cached value 1 must still be returned; 2 may appear only
    // after a release.
    FMWriteFile(res + "/whatsnew.json", R"({"items": [2]})");
    EXPECT_EQ(d.windowJSON("whatsnew")["items"][0], 1);
    // One entry per name, whatever the folder.
    EXPECT_EQ(d.windowJSON("whatsnew", "guides")["items"][0], 1);
    // This file is valid JSON but an array. It gives an empty object, just like a broken or a
    // missing file, so callers can look up keys without checking first.
    EXPECT_EQ(d.windowJSON("voice-commands"), nlohmann::json::object());
    EXPECT_EQ(d.windowJSON("guide-labels"), nlohmann::json::object());
    EXPECT_EQ(d.windowJSON("missing"), nlohmann::json::object());

    // The guide window lives on the stack, so the release may delete its content but not the
    // window itself.
    QWidget guide, whatsNew;
    auto *content = new QLabel("page", &guide);
    (void)content;
    auto *voice = new QWidget;
    d._guideWin = &guide;
    d._whatsNewWin = new QWidget;
    d._voiceWins.insert("RW1", voice);
    // A single visible window is enough to keep the cached data and the content of the hidden
    // windows.
    voice->show();
    d.releaseWindowData();
    EXPECT_EQ(d.windowJSON("whatsnew")["items"][0], 1);
    EXPECT_EQ(guide.findChildren<QLabel *>().size(), 1);

    voice->hide();
    d.releaseWindowData();
    // The cache is empty now, so the file is read again and the changed value appears.
    EXPECT_EQ(d.windowJSON("whatsnew")["items"][0], 2);
    EXPECT_TRUE(guide.findChildren<QLabel *>().isEmpty());
    EXPECT_TRUE(d._whatsNewWin.isNull());
    EXPECT_TRUE(d._voiceWins.isEmpty());
    // Objects handed to deleteLater are destroyed here, before the test's own objects go away.
    ASSERT_TRUE(FMPumpUntil([&] { QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
                                  return true; }));
}

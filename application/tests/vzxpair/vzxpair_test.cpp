#include "FMDelegate.h"
#include "FMTestSupport.h"

#include "wireless/FMVuzixPairing.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <mutex>

using namespace std::chrono_literals;

namespace {

QByteArray fixture(const char *name) {
    return QByteArray::fromStdString(FMReadFile(std::string(BM_SOURCE_DIR) + "/application/tests/vzxpair/fixtures/" + name));
}

}  // namespace

TEST(VuzixPairing, UiBounds) {
    struct Case {
        const char *text;
        QRect rect;
    } cases[] = {
        {"[0,0][640,360]", QRect(0, 0, 640, 360)},
        {"[16,150][48,182]", QRect(16, 150, 32, 32)},
        {"[10,5][10,50]", QRect()},   // zero width
        {"[10,50][20,50]", QRect()},  // zero height
        {"[30,5][10,50]", QRect()},   // corners swapped
        {"[1,2][3]", QRect()},
        {"[-2000000000,0][2000000000,10]", QRect()},  // wider than an int
        {"[0,-2000000000][10,2000000000]", QRect()},  // higher than an int
        {"[-1000,0][2147483000,10]", QRect()},
        {"[-5,-5][2147483640,2147483640]", QRect(-5, -5, 2147483645, 2147483645)},
        {"", QRect()},
    };
    for (const auto &c : cases)
        EXPECT_EQ(FMUiBounds(c.text), c.rect) << c.text;
}

TEST(VuzixPairing, ScreensFromDumps) {
    const FMUiScreen settings = FMUiReadScreen(fixture("settings.xml"));
    EXPECT_EQ(settings.root, QRect(0, 0, 640, 360));
    EXPECT_EQ(settings.pairingRow, QRect(0, 140, 640, 50));  // the second row with an icon
    EXPECT_TRUE(settings.crashClose.isNull());

    const FMUiScreen crash = FMUiReadScreen(fixture("crash.xml"));
    EXPECT_EQ(crash.crashClose, QRect(100, 200, 440, 48));
    EXPECT_TRUE(crash.pairingRow.isNull());

    // A dump that ends early, or is no XML, tells nothing.
    const FMUiScreen cut = FMUiReadScreen(fixture("settings.xml").left(200));
    EXPECT_TRUE(cut.root.isNull() && cut.pairingRow.isNull());
    EXPECT_TRUE(FMUiReadScreen("ERROR: null root node returned by UiTestAutomationBridge.").root.isNull());
}

TEST(VuzixPairing, DialogCodeAndNearestAddress) {
    const FMUiPairDialog d = FMUiReadPairDialog(fixture("dialog.xml"));
    EXPECT_EQ(d.code, "482913");
    EXPECT_EQ(d.address, "192.168.7.31:37819");  // the one inside the dialog, not the screen's

    const FMUiPairDialog bad = FMUiReadPairDialog(fixture("dialog-bad.xml"));
    EXPECT_EQ(bad.code, "");  // seven digits
    EXPECT_EQ(bad.address, "");

    // A port of one digit is no pairing address.
    const FMUiPairDialog shortPort = FMUiReadPairDialog(
        R"(<hierarchy><node text="123456" bounds="[0,0][9,9]"><node text="192.168.7.31:5" /></node></hierarchy>)");
    EXPECT_EQ(shortPort.code, "123456");
    EXPECT_EQ(shortPort.address, "");

    // A document type with an external entity is refused outright.
    const FMUiPairDialog entity = FMUiReadPairDialog(fixture("entity.xml"));
    EXPECT_EQ(entity.code, "");
    EXPECT_TRUE(FMUiReadScreen(fixture("entity.xml")).root.isNull());
}

TEST(VuzixPairing, MacKeyTrustAndCrashDialogs) {
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const QString home = dir.path();
    const QString key(200, 'Q');
    struct KeyCase {
        const char *file;  // nullptr: no file
        QString key;
    } keys[] = {
        {nullptr, ""},
        {"short user@mac\n", ""},
        {"  \n", ""},
    };
    QDir().mkpath(home + "/.android");
    for (const auto &c : keys) {
        QFile::remove(home + "/.android/adbkey.pub");
        if (c.file)
            FMWriteFile((home + "/.android/adbkey.pub").toStdString(), c.file);
        EXPECT_EQ(FMMacAdbKey(home), c.key) << (c.file ? c.file : "(none)");
    }
    FMWriteFile((home + "/.android/adbkey.pub").toStdString(), "\n" + key.toStdString() + " user@mac\n");
    EXPECT_EQ(FMMacAdbKey(home), key);

    struct TrustCase {
        QString dump;
        bool trusted;
    } trust[] = {
        {"  debugging_manager={\n    user_keys=" + key + " user@mac\n    keystore=<keyStore/>\n", true},
        {"    user_keys=other user@pc\n    keystore=<adbKey key=\"" + key + "\"/>\n", false},  // only in the keystore
        {"  debugging_manager={\n    connected_to_adb=true\n", false},
        {"", false},
    };
    for (const auto &c : trust)
        EXPECT_EQ(FMAdbTrusts(c.dump, key), c.trusted) << c.dump.toStdString();
    EXPECT_FALSE(FMAdbTrusts("user_keys=", ""));

    struct CrashCase {
        const char *window;
        const char *app;
    } crashes[] = {
        {"  mCurrentFocus=Window{9f8e7d u0 Application Error: com.vuzix.hud.actionmenu}\r\n", "com.vuzix.hud.actionmenu"},
        {"  mCurrentFocus=Window{9f8e7d u0 Application Error: com.android.phone}\n", ""},
        {"  mCurrentFocus=Window{4f1c2d u0 com.android.settings/com.android.settings.SubSettings}\n", ""},
    };
    for (const auto &c : crashes)
        EXPECT_EQ(FMUiCrashedVuzixApp(c.window), c.app) << c.window;
}

namespace {

// Attempts answered from a list, counted; the scheduling and the back-off file are the real ones.
class ScriptedPairing : public FMDelegate {
public:
    using FMDelegate::FMDelegate;
    QString vzxAutoPair(const QString &serial) override {
        std::lock_guard g(lock);
        attempts << serial;
        return results.isEmpty() ? QString("trusted") : results.takeFirst();
    }
    int attemptsOf(const QString &serial) {
        std::lock_guard g(lock);
        return int(attempts.count(serial));
    }
    std::mutex lock;
    QStringList results, attempts;
};

class VuzixPairingSchedule : public FMTestEnv {
protected:
    void SetUp() override {
        FMTestEnv::SetUp();
        FMTestApp();
        clock.setWall(FMWall::now());  // the back-off file is dated by the file system
        d.setUpSupportFolder();
    }
    void settle() {
        ASSERT_TRUE(FMPumpUntil([&] { return d._vzxPairing.isEmpty(); }, 5000));
    }
    QString fail(const QString &serial) { return d.read(FMDelegate::devKey(serial, "vzx_pair_fail")); }
    FMManualClock clock;
    ScriptedPairing d{nullptr, clock};
};

}  // namespace

TEST_F(VuzixPairingSchedule, OneAttemptAtATimeAndADayAfterAFailure) {
    QDir().mkpath(d.path("dev/VZ1"));
    d.results = {"failed pairing row not found", "paired"};
    d.vzxAutoPairSoon("VZ1");
    d.vzxAutoPairSoon("VZ1");  // already scheduled
    clock.advance(5s);
    FMPumpUntil([] { return false; }, 50);
    EXPECT_EQ(d.attemptsOf("VZ1"), 0);  // 6 s after it was asked for
    clock.advance(1s);
    settle();
    EXPECT_EQ(d.attemptsOf("VZ1"), 1);
    EXPECT_EQ(fail("VZ1"), "failed pairing row not found");

    // Plugged in again within the day: nothing.
    clock.setWall(FMWall::now() + 23h);
    d.vzxAutoPairSoon("VZ1");
    EXPECT_TRUE(d._vzxPairing.isEmpty());
    clock.advance(7s);
    FMPumpUntil([] { return false; }, 50);
    EXPECT_EQ(d.attemptsOf("VZ1"), 1);

    // After the day: a new attempt, whose success removes the file.
    clock.setWall(FMWall::now() + 24h + 1s);
    d.vzxAutoPairSoon("VZ1");
    clock.advance(6s);
    settle();
    EXPECT_EQ(d.attemptsOf("VZ1"), 2);
    EXPECT_FALSE(d.exists(FMDelegate::devKey("VZ1", "vzx_pair_fail")));
}

TEST_F(VuzixPairingSchedule, ResultsThatBackOff) {
    struct Case {
        const char *result;
        bool backsOff;
    } cases[] = {
        {"backoff headset on another network", true},
        {"failed adb pair refused", true},
        {"skipped wireless debugging off", false},
        {"trusted", false},
    };
    int n = 0;
    for (const auto &c : cases) {
        const QString serial = QString("VZ%1").arg(n++);
        QDir().mkpath(d.path("dev/" + serial));
        d.write("older failure", FMDelegate::devKey(serial, "vzx_pair_fail"));
        // An old failure lets the attempt run.
        QFile f(d.path(FMDelegate::devKey(serial, "vzx_pair_fail")));
        ASSERT_TRUE(f.open(QIODevice::ReadWrite));
        f.setFileTime(QDateTime::currentDateTime().addDays(-2), QFileDevice::FileModificationTime);
        f.close();
        d.results = {c.result};
        d.vzxAutoPairSoon(serial);
        clock.advance(6s);
        settle();
        EXPECT_EQ(fail(serial), c.backsOff ? QString(c.result) : QString()) << c.result;
    }
}

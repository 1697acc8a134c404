// The companion app's rules against a delegate whose adb answers from a script: the gates, the
// control broadcast's arguments, reading the mode, the keep-alive on a manual clock, the install
// flag for old adb, and the removal's Wireless-debugging rule.
#include "FMLog.h"
#include "FMRecordingDelegate.h"
#include "FMShellQuote.h"
#include "FMTestSupport.h"
#include "platform/FMPaths.h"

#include "../../wireless/FMHelper.h"

#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

#include <sstream>

using namespace std::chrono_literals;

namespace {

// Checks the companion app's logic with no headset: ScriptedDelegate records the arguments of an
// adb call and returns what the test's `answer` gives for them. A test fills the delegate's tables
// and per-headset files, calls one method, waits for its work with drain() or FMPumpUntil, and
// compares taken() with the expected words in order. Questions to the user are answered by an
// FMAlertAnswerer, and time passes only when a test advances the manual clock. The Helper fixture
// holds the clock and the delegate, so they are new for each test.
class ScriptedDelegate : public FMDelegate {
public:
    using FMDelegate::FMDelegate;
    // The script runs with the mutex held, so an answer must not run adb or call taken() itself:
    // std::mutex is not recursive. With no script set the result is empty, which stands for a
    // headset that says nothing.
    QByteArray runADBData(const QStringList &args, double) override {
        std::lock_guard g(lock);
        calls << args;
        return answer ? answer(args) : QByteArray();
    }
    QList<HeadsetInfo> headsetInfos() override { return infos; }
    // Empties the list as it returns it, so a check sees only the calls made since the one before.
    // The shared lock puts a call that arrives meanwhile in this list or the next, never half in
    // both.
    QList<QStringList> taken() {
        std::lock_guard g(lock);
        return std::exchange(calls, {});
    }
    // Guards `calls` and the running of `answer`, not the assignment of a new `answer`: replace
    // the script only when no queued call can still be using it.
    std::mutex lock;
    QList<QStringList> calls;
    std::function<QByteArray(const QStringList &)> answer;
    QList<HeadsetInfo> infos;
};

class Helper : public FMTestEnv {
protected:
    // The delegate is a member and so is constructed before SetUp runs; its support folder has to
    // wait until FMTestEnv::SetUp has prepared the environment.
    void SetUp() override {
        FMPaths::setBundleDir(BM_BUNDLE_DIR);  // the texts and the package are the bundle's
        FMTestEnv::SetUp();
        FMTestApp();
        d.setUpSupportFolder();
    }
    // An empty job run synchronously on the control queue: when it returns, the control calls
    // queued before it have been made and taken() can see them.
    void drain() { d.helperCtlQ()->sync([] {}); }
    // Writes one value into a headset's own folder, which must exist first; set("D",
    // "helper_name", "2.3.0") ends up under the key dev/D/helper_name.
    void set(const QString &serial, const char *file, const QString &value) {
        std::filesystem::create_directories(d.path(FMDelegate::devKey(serial)).toStdString());
        d.write(value, FMDelegate::devKey(serial, file));
    }
    // Must stay above `d`: members are built in the order of declaration and destroyed in reverse,
    // and the delegate is given this clock.
    FMManualClock clock;
    ScriptedDelegate d{nullptr, clock};
};

// On sdk 35 a patch of 2026-04-01 is vulnerable and 2026-05-01 is not, so the boundary date itself
// counts as patched. A missing or malformed date there is neither vulnerable nor safe: it gives no
// ground for a warning and none for an automatic install. On 33 and 37 even an old date is safe.
TEST_F(Helper, GatesFollowTheSdkLevelAndThePatchDate) {
    struct Row {
        int sdk;  // 0: unknown
        const char *patch;
        bool supported, vulnerable, safe;
    } rows[] = {
        {29, "2026-01-05", false, false, true},
        {0, "", true, false, false},
        {30, "", true, false, true},
        {33, "2020-01-01", true, false, true},
        {34, "2026-01-05", true, true, false},
        {35, "2026-04-01", true, true, false},
        {35, "2026-05-01", true, false, true},
        {36, "2026-06-05", true, false, true},
        {35, "", true, false, false},
        // Not a date: neither compared nor trusted ("2026-0" would sort below "2026-05-01").
        {35, "2026-0x-01", true, false, false},
        {35, "9999-99-99", true, false, false},
        {37, "2024-01-01", true, false, true},
    };
    int i = 0;
    for (const Row &r : rows) {
        // A serial for each row, S0 to S11, keeps the sdk entry and patch file of one row out of
        // the next. A row with sdk 0 gets no table entry at all.
        const QString s = QStringLiteral("S%1").arg(i++);
        if (r.sdk)
            d._sdk[s] = r.sdk;
        set(s, "security_patch", r.patch);
        SCOPED_TRACE(testing::Message() << r.sdk << " " << r.patch);
        EXPECT_EQ(d.helperSupported(s), r.supported);
        EXPECT_EQ(d.patchVulnerable(s), r.vulnerable);
        EXPECT_EQ(d.patchSafeForAuto(s), r.safe);
    }
    // The sdk file stands in for an unknown table entry.
    set("F", "sdk", "29");
    // An unknown level counts as supported (the row with sdk 0), so false here shows that the 29
    // was read from the file.
    EXPECT_FALSE(d.helperSupported("F"));
}

TEST_F(Helper, ControlBroadcastArgumentsQuoteWhatTheDeviceShellWouldSplit) {
    // Thirteen words, at indexes 0 to 12: the command is therefore word 13 of a call, and a mode,
    // after "--es mode", is word 16. Later tests pick these positions out of the recorded calls.
    const QStringList head{"-s", "T:5555", "shell", "am", "broadcast", "-f", "0x20", "-n",
                           "com.brisko.wifidebug/.ControlReceiver", "-a", "com.brisko.wifidebug.CONTROL",
                           "--es", "cmd"};
    // adb joins the words after "shell" with spaces and the device's shell splits them again, so
    // unquoted "on demand; reboot" would run reboot as a second command. A quote inside a word
    // closes the quoting, is escaped, and opens it again: it's becomes 'it'\''s'. Plain words stay
    // bare, and a null or empty mode adds nothing.
    struct Row {
        QString cmd, mode;
        QStringList tail;
    } rows[] = {
        {"status", QString(), {"status"}},
        {"wake", "", {"wake"}},
        {"mode", "ondemand", {"mode", "--es", "mode", "ondemand"}},
        {"mode", "on demand; reboot", {"mode", "--es", "mode", "'on demand; reboot'"}},
        {"it's", "", {"'it'\\''s'"}},
    };
    for (const Row &r : rows) {
        const QStringList args = FMDelegate::helperArgs("T:5555", r.cmd, r.mode);
        EXPECT_EQ(args, head + r.tail) << args.join(' ').toStdString();
    }
    EXPECT_EQ(FMDelegate::helperArgs("T", "status").size(), 14);
    EXPECT_EQ(FMDelegate::helperArgs("T", "mode", "ondemand").size(), 17);
}

// A mode counts only if it is a known word followed by white space or the end of the output.
// Anything else gives nullopt, which callers must keep apart from a mode that was really reported.
TEST_F(Helper, TheModeIsTheWordAfterTheFirstModeEquals) {
    struct Row {
        const char *out;
        std::optional<QString> mode;
    } rows[] = {
        {"Broadcast completed: result=-1, data=\"mode=always version=15\"", "always"},
        {"Broadcast completed: result=-1, data=\"mode=ondemand\nnext", "ondemand"},
        {"x mode=always", "always"},
        {"data=\"mode=always\"", std::nullopt},  // a quote, not white space, after the mode
        {"data=\"mode=sleeping version=15\"", std::nullopt},
        {"Broadcast completed: result=0", std::nullopt},
        {"", std::nullopt},
    };
    for (const Row &r : rows) {
        d.answer = [&](const QStringList &) { return QByteArray(r.out); };
        EXPECT_EQ(d.helperModeNow("T"), r.mode) << r.out;
    }
    EXPECT_EQ(d.helperModeNow(""), std::nullopt);
}

TEST_F(Helper, OnDemandWifiGetsWakeModeWakeAndCableOnlyTheMode) {
    d.helperSetMode("ondemand", "10.0.0.2:5555", true);
    d.helperSetMode("ondemand", "SER", false);
    // There is no drain() before taken(): the test relies on helperSetMode having made its calls
    // by the time it returns. Word 16 is read only from calls longer than 14 words, as a wake has
    // no mode.
    QStringList cmds;
    for (const QStringList &c : d.taken())
        cmds << c[1] + " " + c[13] + (c.size() > 14 ? " " + c[16] : QString());
    EXPECT_EQ(cmds, (QStringList{"10.0.0.2:5555 wake", "10.0.0.2:5555 mode ondemand", "10.0.0.2:5555 wake",
                                 "SER mode ondemand"}));
}

TEST_F(Helper, KeepAliveWakesOnDemandWifiHeadsetsEvery300Seconds) {
    d.write("1", "helper_ondemand");
    d.answer = [](const QStringList &) { return QByteArray("Broadcast completed: result=0"); };
    // The two codes lie on either side of the limit: 9 understands the wake command, 8 does not,
    // though both headsets have a Wi-Fi target.
    d._helper = {{"A", 9}, {"B", 8}};
    d._wdTarget = {{"A", "10.0.0.2:5555"}, {"B", "10.0.0.3:5555"}};
    d._wakeAt["A"] = clock.now();  // the session's start has just woken it
    // Runs one keep-alive round and returns its calls as "target command". Without the drain a
    // wake still in the queue would show up in the next round's list.
    auto wakes = [&] {
        d.helperKeepAlive();
        drain();
        QStringList out;
        for (const QStringList &c : d.taken())
            out << c[1] + " " + c[13];
        return out;
    };
    EXPECT_TRUE(wakes().isEmpty());
    clock.advance(299s);
    EXPECT_TRUE(wakes().isEmpty());
    clock.advance(1s);
    EXPECT_EQ(wakes(), QStringList{"10.0.0.2:5555 wake"});  // B's app (8) knows no wake
    // The wake just sent has renewed A's time, so a second round at the same moment sends nothing;
    // the next wake is due 300 s after this one, not after the session's start.
    EXPECT_TRUE(wakes().isEmpty());
    clock.advance(300s);
    EXPECT_EQ(wakes(), QStringList{"10.0.0.2:5555 wake"});
    // In the mode "always" nothing is woken.
    d.remove("helper_ondemand");
    // Twice the interval, so a wake would be overdue; only the missing helper_ondemand file holds
    // it back.
    clock.advance(600s);
    EXPECT_TRUE(wakes().isEmpty());
}

TEST_F(Helper, SwitchingToAlwaysTakesEveryHeadsetOutOfWaking) {
    d._helper = {{"A", 9}, {"B", 3}};
    d._wdTarget = {{"A", "h:1"}, {"B", "h:2"}};
    d._wakeAt = {{"A", clock.now()}, {"B", clock.now()}};
    // helper_ondemand is not written in this test, so the mode to apply is "always". Both tables
    // must end up empty, also for B, whose app is older than the wake command.
    d.syncHelperMode();
    EXPECT_TRUE(d._wdTarget.isEmpty());
    EXPECT_TRUE(d._wakeAt.isEmpty());
}

TEST_F(Helper, AFailedWakeIsLoggedWithItsWayAndTheAnswersFirstLineButNeverALinkAnswer) {
    d.answer = [](const QStringList &) {
        return QByteArray("error: device '10.0.0.2:5555' not found " + QByteArray(200, 'x') + "\nsecond line");
    };
    d.helperControl("10.0.0.2:5555", "wake");
    // The answer to vzx-get can carry the link's key, so the log may say that the command failed
    // but not what came back.
    d.helperControl("SER", "vzx-get");
    // The first two commands must have been answered before the script is taken away, or they
    // would be logged as "no answer" too.
    drain();
    d.answer = nullptr;
    d.helperControl("SER", "status");
    drain();
    FMLogFlush();
    const std::string log = FMReadFile(FMPaths::logFile());
    // The log keeps at most 120 characters of the answer: the text up to the first x is 40 long,
    // so 80 of the 200 x remain.
    const std::string first = ("error: device '10.0.0.2:5555' not found " + std::string(200, 'x')).substr(0, 120);
    EXPECT_NE(log.find("helper wake over Wi-Fi failed (headset: " + first + ")\n"), std::string::npos) << log;
    EXPECT_NE(log.find("helper vzx-get over USB failed (headset: answer withheld)"), std::string::npos) << log;
    EXPECT_NE(log.find("helper status over USB failed (headset: no answer)"), std::string::npos) << log;
    EXPECT_EQ(log.find("second line"), std::string::npos);
}

TEST_F(Helper, InstallLeavesNoIncrementalOutForAdbBefore30) {
    // The version that decides is the one on the second line (29.0.6, 34.0.4); 1.0.41 on the first
    // line is the same for both. When adb tells no version, the flag is given.
    struct Row {
        const char *version;
        bool flag;
    } rows[] = {
        {"Android Debug Bridge version 1.0.41\nVersion 29.0.6-debian\nInstalled as /usr/lib/android-sdk/platform-tools/adb\n", false},
        {"Android Debug Bridge version 1.0.41\nVersion 34.0.4-10411341\n", true},
        {"", true},
    };
    for (const Row &r : rows) {
        // A delegate for each row, so that nothing learned about one adb can answer for the next.
        ScriptedDelegate fresh{nullptr, clock};
        fresh.answer = [&](const QStringList &) { return QByteArray(r.version); };
        const QStringList args = fresh.helperInstallArgs("SER", "/b/brisko-wifidebug.apk");
        // Index 3 is "-r", so the flag is inserted directly after "install", where adb expects its
        // options.
        QStringList want{"-s", "SER", "install", "-r", "/b/brisko-wifidebug.apk"};
        if (r.flag)
            want.insert(3, "--no-incremental");
        EXPECT_EQ(args, want) << r.version;
    }
}

TEST_F(Helper, RemovalKeepsWirelessDebuggingOnlyWhileMirroringOverIt) {
    // Port 5555 is adb's classic TCP mode, which does not depend on Wireless debugging, so that
    // can be switched off as on a cable. A target such as port 37123 is a Wireless debugging
    // connection, and switching it off would cut the mirroring.
    struct Row {
        QString target;
        bool switchedOff;
        const char *suffix;
    } rows[] = {
        {"SER", true, ", Wireless debugging off"},
        {"10.0.0.2:5555", true, ", Wireless debugging off"},
        {"10.0.0.2:37123", false, " (Wireless debugging left on: mirroring over it)"},
    };
    d.answer = [](const QStringList &a) { return a.contains("uninstall") ? QByteArray("Success\n") : QByteArray(); };
    // Every alert is answered with its first button: the question and the result (no
    // notifications are allowed here, so the result is an alert).
    FMAlertAnswerer yes([](FMAlert &a) { a.buttons()[0]->click(); });
    for (const Row &r : rows) {
        SCOPED_TRACE(r.target.toStdString());
        set("SER", "name", "Nav");
        d._helper["SER"] = 15;
        QPushButton b;
        // adb is addressed by the target, while tables and files go by the serial; over Wi-Fi the
        // two differ, so the button carries both.
        b.setProperty("headset", QVariant(HeadsetInfo{{"serial", "SER"}, {"target", r.target}, {"name", "Nav"}}));
        d.removeHelper(&b);
        // The removal goes on after the click. Starting from code 15 keeps this condition false
        // until the removal has really set the code to 0 and released the headset.
        ASSERT_TRUE(FMPumpUntil([&] { return d._helper.value("SER") == 0 && d._helperBusy.isEmpty(); }));
        QStringList shell;
        // Drops "-s" and the target, so one expected list serves all three rows.
        for (const QStringList &c : d.taken())
            shell << c.mid(2).join(' ');
        QStringList want{"shell cmd deviceidle whitelist -com.brisko.wifidebug", "uninstall com.brisko.wifidebug",
                         "shell settings delete global adb_allowed_connection_time"};
        if (r.switchedOff)
            want << "shell settings put global adb_wifi_enabled 0";
        EXPECT_EQ(shell, want);
        EXPECT_EQ(d.read(FMDelegate::devKey("SER", "helper_auto")), "1");
        FMLogFlush();
        EXPECT_NE(FMReadFile(FMPaths::logFile())
                      .find(std::string("helper removed: trust expiry back to Android's default") + r.suffix + "\n"),
                  std::string::npos);
        // Cleared so that the next row passes only if its own removal writes the mark.
        d.remove(FMDelegate::devKey("SER", "helper_auto"));
    }
    // A removal that does not succeed changes no setting.
    d.answer = [](const QStringList &) { return QByteArray("Failure [DELETE_FAILED_INTERNAL_ERROR]"); };
    d._helper["SER"] = 15;
    QPushButton b;
    b.setProperty("headset", QVariant(HeadsetInfo{{"serial", "SER"}, {"target", "SER"}}));
    d.removeHelper(&b);
    // A failed removal leaves the code alone, so there is no change to wait for. _helperBusy may
    // also be empty before the work starts; the two calls, whitelist and uninstall, show that it
    // has run.
    ASSERT_TRUE(FMPumpUntil([&] { return d._helperBusy.isEmpty() && d.calls.size() >= 2; }));
    EXPECT_EQ(d._helper.value("SER"), 15);
    EXPECT_EQ(d.taken().size(), 2);
}

TEST_F(Helper, TheInstallQuestionListsOnlyHeadsetsThatNeedTheAppAndWarnsOfOldPatches) {
    // Only C is left to ask about: A already has code 15 and B is busy. C's sdk 34 with a January
    // 2026 patch is in the vulnerable range, which brings the warning and makes Cancel the
    // default.
    d._sdk = {{"A", 30}, {"B", 30}, {"C", 34}};
    d._helper = {{"A", 15}, {"C", 0}};
    d._helperBusy = {"B"};
    set("C", "security_patch", "2026-01-05");
    for (const char *s : {"A", "B", "C"})
        d.infos << HeadsetInfo{{"serial", s}, {"target", s}, {"name", QString("Head ") + s}};
    QString message, info;
    QStringList buttons;
    bool cancelIsDefault = false;
    FMAlertAnswerer answer([&](FMAlert &a) {
        message = a.messageText();
        info = a.informativeText();
        for (QPushButton *b : a.buttons())
            buttons << b->text();
        cancelIsDefault = a.buttons().size() == 2 && a.buttons()[1]->isDefault() && !a.buttons()[0]->isDefault();
        a.buttons().back()->click();  // cancel: nothing is installed
    });
    d.installHelperMenu(nullptr);  // every headset
    EXPECT_EQ(message, "Install Brisko Helper on Head C?");
    EXPECT_NE(info.indexOf("known risk: Head C."), -1) << info.toStdString();
    EXPECT_EQ(buttons, (QStringList{"Install Anyway", "Cancel"}));
    EXPECT_TRUE(cancelIsDefault);  // Return cancels
    EXPECT_TRUE(d.taken().isEmpty());
}

// The check of a current app over Wi-Fi in on-demand mode: the mode is pushed only when the app
// reports another one, and the headset is woken either way.
TEST_F(Helper, ACurrentAppOverWifiGetsItsModeOnlyWhenItDiffersAndAWake) {
    d.write("1", "helper_ondemand");
    set("S", "sdk", "30");
    d._sessions["S"] = 1;
    d.infos << HeadsetInfo{{"serial", "S"}, {"target", "10.0.0.2:37123"}, {"name", "Nav"}, {"kind", "vuzix"}};
    for (const char *reported : {"ondemand", "always"}) {
        SCOPED_TRACE(reported);
        // Forgets the result of the first round, so that the second one checks the headset from
        // the start.
        d._helperTarget.clear();
        d._helper.remove("S");
        d.answer = [&](const QStringList &a) -> QByteArray {
            if (a.contains("dumpsys") && a.contains("com.brisko.wifidebug"))
                return "Packages:\n    versionCode=15 minSdk=24 targetSdk=33\n    versionName=2.3.0\n";
            if (a.contains("status"))
                return QByteArray("Broadcast completed: result=-1, data=\"mode=") + reported + " version=15\"";
            return "Broadcast completed: result=0";
        };
        d.checkHelpers();
        ASSERT_TRUE(FMPumpUntil([&] { return d._helper.value("S") == 15; }));
        // The version is known before the control commands have finished, so waiting for _helper
        // alone would miss some of them.
        drain();
        QStringList sent;
        // Keeps only the control broadcasts; the length is tested first, as shorter calls have no
        // word 13 and perhaps no word 4. What remains is the command and its extras.
        for (const QStringList &c : d.taken())
            if (c.size() >= 14 && c[4] == "broadcast")
                sent << c.mid(13).join(' ');
        // With "ondemand" reported, the status question is followed by one wake. With "always",
        // setting the mode over Wi-Fi adds its own wake, mode, wake, and the wake that comes
        // either way is the last.
        if (std::string(reported) == "ondemand")
            EXPECT_EQ(sent, (QStringList{"status", "wake"}));
        else
            EXPECT_EQ(sent, (QStringList{"status", "wake", "mode --es mode ondemand", "wake", "wake"}));
        EXPECT_EQ(d._wdTarget.value("S"), "10.0.0.2:37123");
        EXPECT_EQ(d.read("dev/S/helper_name"), "2.3.0");
    }
}

TEST_F(Helper, ListShowsEachHeadsetsStateAndItsButtons) {
    QWidget pane;
    auto *list = new QVBoxLayout(&pane);
    d._helperList = list;
    // Lists all labels first and then all buttons, in brackets, so the order is not that on the
    // screen. The pane is never shown, hence isVisibleTo instead of isVisible.
    auto texts = [&] {
        QStringList out;
        for (QLabel *l : pane.findChildren<QLabel *>())
            if (!l->text().isEmpty() && l->isVisibleTo(&pane))
                out << l->text();
        for (QPushButton *b : pane.findChildren<QPushButton *>())
            out << "[" + b->text() + "]";
        return out;
    };
    d.refreshHelperList();
    // Widgets of the earlier list may still wait for deleteLater; without this, findChildren would
    // return them along with the new ones.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_EQ(texts(), QStringList{"No headset is mirrored."});

    d._sdk = {{"A", 30}, {"B", 30}, {"C", 29}, {"D", 31}, {"E", 30}};
    d._helper = {{"A", 0}, {"B", 0}, {"D", 15}};
    d._helperBusy = {"E"};
    set("D", "helper_name", "2.3.0");
    for (const char *s : {"A", "B", "C", "D", "E"})
        d.infos << HeadsetInfo{{"serial", s}, {"target", s}, {"name", QString("Head ") + s}, {"kind", "realwear"}};
    d.refreshHelperList();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    // Five headsets give three buttons of their own: A and B can be installed, D can be removed,
    // while C (sdk 29) is too old and E is busy.
    EXPECT_EQ(texts(), (QStringList{"Head A", "Brisko Helper not installed", "Head B", "Brisko Helper not installed",
                                    "Head C", "Needs Android 11 or later", "Head D", "Brisko Helper 2.3.0 installed",
                                    "Head E", "Working…", "[Install]", "[Install]", "[Remove]",
                                    "[Install on All Headsets]", "[Prepare for the iPad App…]"}));
}

}  // namespace

// The poll round against devices that answer from tables: what reaches the device folders and the
// tables, the order of the calls, the probe back-off on a manual clock, quitting mid-round and the
// extra round asked for during one.
#include "FMFakeDevices.h"
#include "FMLog.h"
#include "FMTestSupport.h"
#include "platform/FMPaths.h"

#include <QCoreApplication>

#include <filesystem>
#include <map>
#include <sstream>

using namespace std::chrono_literals;

// Runs whole poll rounds against FMFakeDevices and compares the files, tables and recorded calls
// they leave behind. A test fills the answer tables, calls round(), and then reads the results;
// poll() does its front half before it returns, asks adb in the background, and merges on the main
// thread. The answer tables are shared with that background half, so changes to them between
// rounds are made under d.lock. Time passes for the delays only when a test advances the manual
// clock.
class PollRound : public FMTestEnv {
protected:
    void SetUp() override {
        FMTestEnv::SetUp();
        FMTestApp();
        d.setUpSupportFolder();
    }
    // One whole round: front half, background half, merge.
    void round() {
        // poll() returns with the background half still under way; pumping the main queue lets the
        // merge run, which ends with _polling cleared.
        d.poll();
        // A fatal assertion leaves only this helper, so after a time-out the calling test goes on
        // and its own checks fail too.
        ASSERT_TRUE(FMPumpUntil([&] { return !d._polling; }));
    }
    void addDevice(const QString &serial, const QString &state = "device") {
        std::lock_guard g(d.lock);
        // Same form as a line of `adb devices`: serial, tab, state.
        d.devices += serial + "\t" + state + "\n";
    }
    std::string file(const QString &serial, const char *name) {
        return d.read(FMDelegate::devKey(serial, name)).toStdString();
    }
    bool hasFile(const QString &serial, const char *name) {
        return d.exists(FMDelegate::devKey(serial, name));
    }
    std::vector<std::string> logLines(const std::string &needle) {
        // Lines may still be waiting to be written, so the log is flushed before the file is read.
        FMLogFlush();
        std::vector<std::string> lines;
        std::istringstream in(FMReadFile(FMPaths::logFile()));
        for (std::string l; std::getline(in, l);)
            if (l.find(needle) != std::string::npos)
                lines.push_back(l);
        return lines;
    }

    // Must stay above d: members are built in this order and destroyed in reverse, so the clock
    // exists for as long as d does.
    FMManualClock clock;
    FMFakeDevices d{nullptr, clock};
};

TEST_F(PollRound, EachKindOfDeviceGetsItsFolderFiles) {
    const QString rw = "MPA2240100123", n500 = "MPA2240100456", arc = "MPA31G", vuzix = "V400",
                  mozi = "MZ1", samsung = "R3CN70ABCDE", pixel = "2B061FDH";
    // rw and n500 report the same model and differ only in screen size, which decides the short
    // name: 1280x720 gives N520 and 854x480 gives N500. The last device reports "x" as its SDK,
    // which is no number and must be stored as 0.
    d.identity = {
        {rw, FMProbeOutput("RealWear", "T21G", "30", "1", "1280x720")},
        {n500, FMProbeOutput("RealWear", "T21G", "30", "1", "854x480")},
        {arc, FMProbeOutput("RealWear", "A31G", "33", "1", "1280x720")},
        {vuzix, FMProbeOutput("Vuzix", "Vuzix M400", "30", "1", "640x360")},
        {mozi, FMProbeOutput("MOZIWARE", "cimo", "27", "1", "854x480")},
        {samsung, FMProbeOutput("samsung", "SM-S911B", "34", "1", "1080x2340")},
        {pixel, FMProbeOutput("Google", "Pixel 8", "x", "1", "1080x2400")},
    };
    // The full name is the brand with a capital plus the market name, or plus the model where
    // there is no market name, as for the second device.
    d.names = {
        {samsung, "ro.product.brand=samsung\nro.product.marketname=Galaxy S23\n"
                  "ro.product.model=SM-S911B\ndn=Galaxy S23\n"},
        {pixel, "ro.product.brand=google\nro.product.model=Pixel 8\ndn=Pixel 8\n"},
    };
    d.btnames = {{rw, "HMT Navigator-520 0123\n"}, {n500, "null\n"}, {arc, "Arc 3 9"}};
    for (const QString &s : {rw, n500, arc, vuzix, mozi, samsung, pixel})
        addDevice(QString(s));

    // A null model means that neither a model nor an android_name file may be written.
    struct Row {
        QString serial;
        const char *shortName, *kind, *sdk, *model;
    } rows[] = {
        {rw, "N520", "realwear", "30", nullptr},
        {n500, "N500", "realwear", "30", nullptr},
        {arc, "Arc 3", "realwear", "33", nullptr},
        {vuzix, "M400", "vuzix", "30", nullptr},
        {mozi, "c\u0131m\u014D", "moziware", "27", nullptr},
        {samsung, "S23", "android", "34", "Samsung Galaxy S23"},
        {pixel, "Pixel 8", "android", "0", "Google Pixel 8"},
    };
    // The sessions that the merge starts already find the folders written (the writes run off
    // the main thread).
    auto folder = [&](const Row &r) {
        return file(r.serial, "short") + "|" + file(r.serial, "kind") + "|" + file(r.serial, "sdk") +
               "|" + file(r.serial, "model") + "|" + d.headsetName(r.serial).toStdString();
    };
    std::map<QString, std::string> atSessionStart;
    // Runs inside the merge, at the point where sessions are handled, and keeps what a session
    // would read there. Comparing it with the state after the round catches a file written too
    // late.
    d.onHandleUSB = [&] {
        for (const Row &r : rows)
            atSessionStart[r.serial] = folder(r);
    };
    round();

    for (const Row &r : rows) {
        SCOPED_TRACE(r.serial.toStdString());
        EXPECT_EQ(atSessionStart[r.serial], folder(r));
        EXPECT_EQ(file(r.serial, "short"), r.shortName);
        EXPECT_EQ(file(r.serial, "kind"), r.kind);
        EXPECT_EQ(file(r.serial, "sdk"), r.sdk);
        if (r.model) {
            EXPECT_EQ(file(r.serial, "model"), r.model);
            EXPECT_EQ(file(r.serial, "android_name"), r.model);
        } else {
            EXPECT_FALSE(hasFile(r.serial, "model"));
            EXPECT_FALSE(hasFile(r.serial, "android_name"));
        }
        // Set for phones as well as headsets, so it marks a device as identified, not as one kind.
        EXPECT_TRUE(d._isFM.contains(r.serial));
    }
    EXPECT_EQ(d._adbModel.value(vuzix), "Vuzix M400");
    EXPECT_EQ(d.voiceOf(vuzix), "vuzix");

    // The Bluetooth name is asked of N520, N500 and Arc 3 only, and kept unless "null".
    ASSERT_TRUE(FMPumpUntil([&] { return hasFile(rw, "btname") && hasFile(arc, "btname"); }));
    // Taking the calls also empties the record, so the next round is counted from zero.
    const QStringList calls = d.takeAdbCalls();
    EXPECT_EQ(calls.filter("bt ").size(), 3) << calls.join(", ").toStdString();
    EXPECT_EQ(file(rw, "btname"), "HMT Navigator-520 0123");
    EXPECT_EQ(file(arc, "btname"), "Arc 3 9");
    EXPECT_FALSE(hasFile(n500, "btname"));
    EXPECT_EQ(calls.filter("names ").size(), 2) << "only generic devices are asked for names";
    EXPECT_EQ(calls.filter("probe ").size(), 7);

    // Identified devices are never probed again, and the tables outlive the device list.
    {
        std::lock_guard g(d.lock);
        // Six of the seven devices leave the list, yet _isFM must still hold all seven after the
        // round.
        d.devices = "List of devices attached\n" + vuzix + "\tdevice\n";
    }
    round();
    EXPECT_EQ(d.takeAdbCalls(), QStringList{"devices"});
    EXPECT_EQ(d._isFM.size(), 7);
}

// Three rounds compare the recorded calls: one with an answer from adb, one with an error, and one
// where adb is not asked at all.
TEST_F(PollRound, CallsTheOtherSubsystemsInOrderAndJudgesSessionsOnlyOnAnAnswer) {
    d.dashboard = true;
    d.gettingStarted = true;
    // One entry and two entries, which come back as the counts in "updateVysor 1" and
    // "updateOtherAdb 2".
    d.scan.vysor = {41};
    d.scan.adb = {42, 43};
    addDevice("A1", "unauthorized");
    round();
    // The front half runs in every round, whatever adb does, so this list is used again for the
    // round without adb.
    const QStringList front = {"updateIdleCheck",  "releaseWindowData", "reconcileHeadsetIdentities",
                               "updateWifiFinder", "checkPrepNet",      "checkWifiJoin",
                               "checkHelpers",     "helperKeepAlive",   "checkAnnouncements",
                               "checkUSBWithoutADB"};
    const QStringList merge = {"updateVysor 1",  "updateOtherAdb 2",        "adbAnswered 1",
                               "handleUSB",      "raiseNewWindows",         "updateEscKey",
                               "updateAwake",    "updateTilesRestarting 1", "refreshHeadsetsWindow",
                               "updateStatusIcon", "checkIPads",            "checkAndroidRotation"};
    EXPECT_EQ(d.calls, front + merge);
    ASSERT_EQ(d.usb.size(), 1);
    // The state is passed on with the serial, so a device that is not ready still reaches
    // handleUSB.
    EXPECT_EQ(d.usb[0], (QHash<QString, QString>{{"A1", "unauthorized"}}));
    EXPECT_TRUE(d.takeAdbCalls() == QStringList{"devices"}) << "a device that is not ready is not probed";

    // adb without an answer: counted, but no session is judged on the list.
    d.calls.clear();
    d.dashboard = d.gettingStarted = false;
    {
        std::lock_guard g(d.lock);
        // This is an error text and not an empty list. Taken as a list, it would look as if every
        // device had been unplugged.
        d.devices = "error: cannot connect to daemon\n";
    }
    round();
    EXPECT_TRUE(d.calls.contains("adbAnswered 0"));
    EXPECT_FALSE(d.calls.contains("handleUSB"));
    EXPECT_FALSE(d.calls.contains("updateTilesRestarting 1"));
    EXPECT_FALSE(d.calls.contains("refreshHeadsetsWindow"));

    // During the adb retry delay: no `adb devices`, no verdict either way; the rest runs.
    d.calls.clear();
    d.takeAdbCalls();
    d._adbRetryAt = clock.now() + 4s;
    round();
    EXPECT_TRUE(d.takeAdbCalls().isEmpty());
    // Neither "adbAnswered 1" nor "adbAnswered 0" may appear, since nothing was asked. The scan
    // counts stay, because they do not depend on the device list.
    const QStringList withoutAdb = {"updateVysor 1", "updateOtherAdb 2", "raiseNewWindows",
                                    "updateEscKey",  "updateAwake",      "updateStatusIcon",
                                    "checkIPads",    "checkAndroidRotation"};
    EXPECT_EQ(d.calls, front + withoutAdb);
    // Lands exactly on _adbRetryAt, so a delay counts as over at its end time and not only after
    // it.
    clock.advance(4s);
    round();
    EXPECT_EQ(d.takeAdbCalls(), QStringList{"devices"}) << "the delay has passed";
}

TEST_F(PollRound, ADeviceThatIsNotReadyIsAskedAgainWithAGrowingDelayAndLoggedTwice) {
    const QString serial = "MPA2240100999";
    // The fourth value is the boot flag; 0 means that the device answers but has not finished
    // starting.
    d.identity = {{serial, FMProbeOutput("RealWear", "T21G", "30", "0", "1280x720")}};
    addDevice(serial);
    std::vector<int> probedAt;
    // One round per second, so the seconds with a probe show the delay and not the pace of the
    // rounds.
    for (int t = 0; t <= 182; ++t) {
        round();
        if (d.takeAdbCalls().contains("probe " + serial))
            probedAt.push_back(t);
        clock.advance(1s);
    }
    // The gaps are 2, 4, 8, 16, 32, 60 and 60 s: doubled each time, with 60 s in place of 64.
    EXPECT_EQ(probedAt, (std::vector<int>{0, 2, 6, 14, 30, 62, 122, 182}));
    // Eight probes failed but the count stops at 6, the step at which the delay reaches its limit.
    EXPECT_EQ(d._probeRetry.value(serial).n, 6);
    EXPECT_EQ(d._adbModel.value(serial), "T21G") << "the model is known while it boots";
    EXPECT_FALSE(d._isFM.contains(serial));
    // No folder is made before the device is identified, so a half-started device leaves nothing
    // on disk.
    EXPECT_FALSE(d.exists(FMDelegate::devKey(serial)));

    const auto lines = logLines("not answering yet");
    // Eight failures give two lines, for the first and second only, which keeps a device that
    // never answers from filling the log.
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_NE(lines[0].find("[" + serial.toStdString() + "] not answering yet (booting, adbd "
                            "restarting or busy) \u2013 asked again in 2 s"),
              std::string::npos)
        << lines[0];
    EXPECT_NE(lines[1].find("asked again in 4 s"), std::string::npos) << lines[1];

    // Booted: identified at its next turn, and the retry entry goes.
    {
        std::lock_guard g(d.lock);
        d.identity[serial] = FMProbeOutput("RealWear", "T21G", "30", "1", "1280x720");
    }
    // The last probe was at 182 s, so the next is due at 242 s. The loop left the clock at 183 s,
    // and 60 s more makes 243 s.
    clock.advance(60s);
    round();
    EXPECT_TRUE(d._isFM.contains(serial));
    EXPECT_FALSE(d._probeRetry.contains(serial));
    EXPECT_EQ(file(serial, "short"), "N520");
}

TEST_F(PollRound, FailuresOfEveryKindAreRetriedAndForgottenWhenTheDeviceLeaves) {
    // No manufacturer, no model line, an Android device whose names cannot be read yet.
    d.identity = {{"A", "M=\nD=X\nB=1\n"},
                  {"B", "M=samsung\nB=1\n"},
                  {"C", FMProbeOutput("samsung", "SM-S911B", "34", "1", "")}};
    d.names = {{"C", "error: closed\n"}};
    for (const char *s : {"A", "B", "C"})
        addDevice(QString(s));
    round();
    for (const char *s : {"A", "B", "C"}) {
        EXPECT_EQ(d._probeRetry.value(s).n, 1) << s;
        EXPECT_FALSE(d._isFM.contains(s));
    }
    {
        std::lock_guard g(d.lock);
        d.devices = "List of devices attached\nA\tdevice\n";
    }
    // The first delay is 2 s, so A is due again and fails a second time, while B and C are no
    // longer listed and lose their entries.
    clock.advance(2s);
    round();
    EXPECT_EQ(d._probeRetry.keys(), QStringList{"A"});
    EXPECT_EQ(d._probeRetry.value("A").n, 2);

    // A round without adb lists nothing, so every entry goes.
    d._adbRetryAt = clock.now() + 10s;
    round();
    EXPECT_TRUE(d._probeRetry.isEmpty());
}

TEST_F(PollRound, QuittingDuringTheBackgroundHalfChangesNothing) {
    d.identity = {{"MPA1", FMProbeOutput("RealWear", "T21G", "30", "1", "854x480")}};
    addDevice("MPA1");
    // The flag is set while adb is being asked, after the front half and before the merge, so the
    // merge has to notice it by itself.
    d.duringDevices = [&] { d._quitting = true; };
    round();
    EXPECT_TRUE(d._isFM.isEmpty());
    EXPECT_TRUE(d._short.isEmpty());
    EXPECT_FALSE(d.exists("dev/MPA1"));
    // Ten is the length of the front list in the test of the call order.
    EXPECT_EQ(d.calls.size(), 10) << "only the front half ran: " << d.calls.join(", ").toStdString();
    EXPECT_FALSE(d._polling);

    d.calls.clear();
    // The front half still runs when quitting, hence ten calls again, but no background half may
    // follow.
    d.poll();
    EXPECT_FALSE(d._polling) << "no round starts once quitting";
    EXPECT_EQ(d.calls.size(), 10);
}

TEST_F(PollRound, RequestsDuringARoundGiveExactlyOneMoreRound) {
    // Atomic because the hook counts on the background thread while the wait below reads it on the
    // main thread.
    std::atomic<int> requests{0};
    d.duringDevices = [&] {
        // Three requests while the first round's background half runs: the tracker's way.
        if (requests++ == 0)
            FMMainQueue()->sync([&] {
                for (int i = 0; i < 3; ++i) {
                    // With a round under way this runs the front half only; the flag on the next
                    // line is what asks for another round.
                    d.poll();
                    d._pollAgain = true;
                }
            });
    };
    d.poll();
    // A third round would keep `_polling` set and ask adb a third time.
    ASSERT_TRUE(FMPumpUntil([&] { return requests == 2 && !d._polling; }));
    // Three requests share one flag, and the extra round uses it up; left set, it would start
    // round after round.
    EXPECT_FALSE(d._pollAgain);
    // Front halves: the first round, the three requests (front half only) and the extra round.
    EXPECT_EQ(d.calls.count("updateIdleCheck"), 5);
    // Called at the end of a merge, so it counts finished rounds: the first and the extra one.
    EXPECT_EQ(d.calls.count("checkAndroidRotation"), 2);
}

TEST_F(PollRound, TheTimerRunsAFirstRoundAtOnceAndOneEveryTwoSeconds) {
    // Uses the same manual clock as d, so the two seconds pass only through advance().
    FMTimers timers(clock);
    d.startPollTimer(timers);
    EXPECT_TRUE(d._polling) << "the first round starts at once";
    ASSERT_TRUE(FMPumpUntil([&] { return !d._polling; }));
    EXPECT_EQ(d.takeAdbCalls(), QStringList{"devices"});
    // A timer that comes due is handed to the main queue before advance() returns.
    clock.advance(1900ms);
    // Gives a timer that fired too early the chance to run, so that the count of 1 below means
    // something.
    QCoreApplication::processEvents();
    EXPECT_EQ(d.calls.count("updateIdleCheck"), 1);
    // Completes 2000 ms since the start, the moment at which the second round is due.
    clock.advance(100ms);
    ASSERT_TRUE(FMPumpUntil([&] { return d.calls.count("updateIdleCheck") == 2 && !d._polling; }));
    EXPECT_EQ(d.takeAdbCalls(), QStringList{"devices"});
}

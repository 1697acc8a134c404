/*
 * Follows a quit from its request to the moment the application would end, with real child
 * processes as sessions and a manual clock for the time limits. A quit first closes a running
 * modal window, then undoes a presentation and restores the headsets, then sends the sessions
 * SIGTERM, and answers when they have ended or time is up. The delegate's terminator sets a flag
 * instead of ending the process, so each stage can be checked from outside. Requests that come
 * from Qt or from a signal are led into the same termination.
 */
#include "FMAlert.h"
#include "FMLocalize.h"
#include "FMLog.h"
#include "FMRecordingDelegate.h"
#include "FMTestSupport.h"
#include "platform/FMPaths.h"
#include "platform/FMProcess.h"

#include <QApplication>
#include <QPushButton>

#include <signal.h>
#include <sys/wait.h>

#include <filesystem>
#include <future>

using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

// A delegate whose termination ends nothing but a flag, and whose headset restores are recorded.
class QuitDelegate : public FMRecordingDelegate {
public:
    // Replaces the inherited terminator by one with the same two delegate callbacks, whose last
    // step sets a flag instead of ending the test process.
    explicit QuitDelegate(FMClock &clock) : FMRecordingDelegate(nullptr, clock) {
        _terminator = std::make_unique<FMTerminator>([this] { return applicationShouldTerminate(); },
                                                     [this] { applicationWillTerminate(); },
                                                     [this] { ended = true; });
    }
    bool ended = false;
    QStringList restored;
    std::function<void()> restoreWork;  // queued on the headset's queue, as a restore would be
    // Records the serial at once and in call order, then queues the optional work on that
    // headset's queue. A test can therefore block the queue while it still sees which restores
    // were requested.
    void restorePresetOn(const HeadsetInfo &info) override {
        const QString serial = info.value("serial").toString();
        restored << serial;
        if (restoreWork)
            headsetQueue(serial)->async(restoreWork);
    }
};

std::string logText() {
    // Flushed first, so that lines logged just before the call are in the file when it is read.
    FMLogFlush();
    return FMReadFile(FMPaths::logFile());
}

}  // namespace

class Termination : public FMTestEnv {
protected:
    void SetUp() override {
        FMTestEnv::SetUp();
        FMTestApp();
        d = std::make_unique<QuitDelegate>(clock);
        d->setUpSupportFolder();
    }
    void TearDown() override {
        // The delegate goes first, while its clock and the test's folders still exist.
        d.reset();
        for (pid_t pid : children) {
            // Only children not reaped yet: their pids cannot have been reused.
            if (pid > 0 && ::waitpid(pid, nullptr, WNOHANG) == 0) {
                // SIGKILL, because some of these shells ignore SIGTERM and the blocking waitpid
                // after it would not return.
                FMSignalChild(pid, SIGKILL);
                ::waitpid(pid, nullptr, 0);
            }
        }
        FMTestEnv::TearDown();
    }
    // A session script stand-in: `trapTerm` ends it on SIGTERM, otherwise it ignores SIGTERM.
    pid_t session(bool endsOnTerm) {
        FMChild c;
        FMSpawnSpec spec;
        // A shell runs its trap after the current command has finished, so the short sleeps keep
        // the answer to SIGTERM within about 50 ms.
        spec.argv = {"/bin/sh", "-c",
                     endsOnTerm ? "trap 'exit 0' TERM; while :; do sleep 0.05; done"
                                : "trap '' TERM; while :; do sleep 0.05; done"};
        EXPECT_TRUE(FMSpawn(spec, c));
        if (c.pid > 0)
            children.push_back(c.pid);
        // Ready once the shell has set its trap: SIGTERM is caught or ignored.
        const std::string status = "/proc/" + std::to_string(c.pid) + "/status";
        // Reads the signal masks from /proc: each label with its tab is 8 characters long and is
        // followed by 16 hex digits. Signal n is bit n - 1, so SIGTERM, 15, is bit 14 or 0x4000.
        // Without this wait a SIGTERM could reach the shell before its trap is set and end even
        // the session that is meant to ignore it.
        auto handled = [&] {
            const std::string text = FMReadFile(status);
            for (const char *field : {"SigCgt:\t", "SigIgn:\t"}) {
                const auto at = text.find(field);
                if (at != std::string::npos &&
                    (std::stoull(text.substr(at + 8, 16), nullptr, 16) & (1ULL << (SIGTERM - 1))))
                    return true;
            }
            return false;
        };
        EXPECT_TRUE(FMPumpUntil(handled));
        return c.pid;
    }
    // Moves the clock, waits for a block queued after that, then handles events for some rounds,
    // so that work which posts further events is done before the caller checks.
    void advance(FMDuration by) {
        clock.advance(by);
        bool turned = false;
        FMMainQueue()->async([&] { turned = true; });
        ASSERT_TRUE(FMPumpUntil([&] { return turned; }));
        for (int i = 0; i < 20; ++i)
            QCoreApplication::processEvents();
    }
    FMManualClock clock;
    std::unique_ptr<QuitDelegate> d;
    std::vector<pid_t> children;
};

// Quitting while an alert runs closes it with -1001, whatever its buttons, and quits 0.3 s later.
TEST_F(Termination, QuitWithAnAlertOpenClosesItWithAbortAndQuitsAfterwards) {
    for (const QStringList &buttons : {QStringList{"OK"}, QStringList{"OK", L("button.cancel")}}) {
        SCOPED_TRACE(buttons.join(",").toStdString());
        // A new delegate for each pass, since the quit flags of the first pass would otherwise
        // still be set.
        d = std::make_unique<QuitDelegate>(clock);
        FMAlert alert;
        alert.setMessageText("Something to read");
        for (const QString &b : buttons)
            alert.addButton(b);
        // Asks to quit from inside the running alert and clicks no button, so the alert can end
        // just through the quit.
        FMAlertAnswerer answerer([&](FMAlert &) { d->quit(nullptr); });
        EXPECT_EQ(d->runAlert(alert), FMModalResponseAbort);
        EXPECT_TRUE(d->_quitAfterModal);
        EXPECT_FALSE(d->ended);
        EXPECT_NE(logText().find("[app] quit with an alert open: closing it first\n"), std::string::npos);
        // Stops 1 ms short of the 300 ms delay, so that a quit which comes too early is noticed as
        // well.
        advance(299ms);
        EXPECT_FALSE(d->ended);
        advance(1ms);
        EXPECT_TRUE(d->ended);
        EXPECT_TRUE(d->_quitting);
    }
}

TEST_F(Termination, QtsOwnQuitGoesThroughTermination) {
    // A modal window of someone else's is closed too, and Qt's quit does not close windows itself.
    d->terminator().routeQtQuit();
    QDialog dialog;
    dialog.setModal(true);
    int result = 0;
    // What QCoreApplication::quit() and a session manager's quit post.
    QTimer::singleShot(0, [&] { QCoreApplication::postEvent(qApp, new QEvent(QEvent::Quit)); });
    // The timer fires in this nested event loop, so the quit arrives while the dialog is open.
    // exec() returns because termination closes the dialog with the abort code.
    result = dialog.exec();
    EXPECT_EQ(result, FMModalResponseAbort);
    advance(300ms);
    EXPECT_TRUE(d->ended);
}

TEST_F(Termination, SessionsGetSigtermAndTheAnswerComesWithinTenSeconds) {
    const pid_t ends = session(true), stays = session(false);
    d->_sessions = {{"AAA1", ends}, {"BBB2", stays}};
    d->quit(nullptr);
    EXPECT_TRUE(d->_quitting);
    EXPECT_TRUE(d->_termPending);
    EXPECT_TRUE(d->terminator().replyPending());
    int st = 0;
    // Waits in real time while the manual clock stands still, so nothing of the ten seconds is
    // used up here. An exit status of 0 shows that the trap ran; an untrapped SIGTERM would show
    // as death by signal.
    ASSERT_EQ(::waitpid(ends, &st, 0), ends);
    EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << "the session script got SIGTERM";
    // 9.9 s and then 0.1 s reach the limit exactly. The session that ignores SIGTERM is still
    // running, so it is the time limit that gives the answer.
    advance(9900ms);
    EXPECT_FALSE(d->ended) << "one session still runs";
    advance(100ms);
    EXPECT_TRUE(d->ended);
    // Answered once: later paths do nothing.
    d->ended = false;
    d->replyTerminate();
    advance(10s);
    EXPECT_FALSE(d->ended);
}

TEST_F(Termination, ASecondQuitWhileSessionsEndAnswersNow) {
    d->_sessions = {{"BBB2", session(false)}};
    d->quit(nullptr);
    EXPECT_FALSE(d->ended);
    // The clock has not moved since the first quit, so the answer can come from this call alone.
    d->quit(nullptr);
    EXPECT_TRUE(d->ended);
}

TEST_F(Termination, PresentationIsUndoneAndHeadsetsRestoredBeforeSessionsEnd) {
    for (const char *key : {"presentation", "presentation_preset", "presentation_token",
                            "presentation_timeout", "presentation_notop"})
        d->write("1", key);
    // The saved original names the dashboard's display from before the presentation. The quit has
    // to put it back over "Built-in" and then remove the file.
    d->write(R"({"dashboard":"DELL U2720Q"})", "preset-mac-original.json");
    d->write("Built-in", "dashboard");
    for (const char *serial : {"AAA1", "BBB2"}) {
        fs::create_directories(root + "/data/BriskoMirror/dev/" + serial);
        d->infos << HeadsetInfo{{"serial", serial}, {"target", serial}, {"kind", "realwear"}};
    }
    d->infos << HeadsetInfo{{"serial", "PHONE"}, {"target", "PHONE"}, {"kind", "android"}};
    d->_sessions = {{"AAA1", session(true)}};
    std::promise<void> restoreDone;
    // Shared, because both headsets' queues wait on the same future and std::function needs a
    // callable that can be copied.
    std::shared_future<void> done = restoreDone.get_future().share();
    d->restoreWork = [done] { done.wait(); };

    d->quit(nullptr);
    EXPECT_TRUE(d->_quitRestoreStarted);
    EXPECT_NE(logText().find("[app] quit during a presentation: restoring the headsets first\n"), std::string::npos);
    for (const char *key : {"presentation", "presentation_preset", "presentation_token",
                            "presentation_timeout", "presentation_notop", "preset-mac-original.json"})
        EXPECT_FALSE(d->exists(key)) << key;
    EXPECT_EQ(d->read("dashboard"), "DELL U2720Q");
    EXPECT_EQ(d->restored, (QStringList{"AAA1", "BBB2"}));  // not the phone
    // Quitting again meanwhile waits for the restore.
    d->quit(nullptr);
    // Unlike a second quit while sessions end, this one does not cut the wait short: no session
    // has been ended yet.
    EXPECT_FALSE(d->_quitting);
    // The restores end: the sessions are ended next.
    restoreDone.set_value();
    // The end of the restores is reported from other queues, so the event loop has to run before
    // the sessions get their SIGTERM.
    ASSERT_TRUE(FMPumpUntil([&] { return d->_termPending; }));
    EXPECT_TRUE(d->_quitting);
}

TEST_F(Termination, AHeadsetThatNeverFinishesItsRestoreHoldsTheQuitForTwentySeconds) {
    fs::create_directories(root + "/data/BriskoMirror/dev/AAA1");
    d->write("{}", "dev/AAA1/preset-original.json");  // saved originals, no presentation
    d->infos << HeadsetInfo{{"serial", "AAA1"}, {"target", "AAA1"}, {"kind", "vuzix"}};
    std::promise<void> never;
    std::shared_future<void> blocked = never.get_future().share();
    d->restoreWork = [blocked] { blocked.wait(); };
    d->quit(nullptr);
    EXPECT_EQ(d->restored, QStringList{"AAA1"});
    // 19 s and then 1 s reach the limit of twenty while the restore is still blocked.
    advance(19s);
    EXPECT_FALSE(d->_quitting);
    advance(1s);
    EXPECT_TRUE(d->ended);  // no session: the answer comes at once
    // Releases the queue that is still blocked before the fixture takes the delegate down.
    never.set_value();
}

// SIGTERM, SIGINT and SIGHUP ask for termination instead of ending the process.
TEST(QuitSignals, EachQuitSignalBecomesATerminateRequest) {
    FMTestApp();
    int asked = 0;
    // Answering Cancel keeps the process going, so one terminator can take the three signals in
    // turn.
    FMTerminator t([&] { ++asked; return FMTerminateReply::Cancel; }, {}, [] {});
    t.routeQuitSignals();
    for (int sig : {SIGTERM, SIGINT, SIGHUP}) {
        const int before = asked;
        ASSERT_EQ(::raise(sig), 0);
        // The request comes through the event loop and not from within raise(), so it has to be
        // awaited. Sending one signal at a time also ties lastSignal() to the signal just raised.
        ASSERT_TRUE(FMPumpUntil([&] { return asked == before + 1; })) << sig;
        EXPECT_EQ(t.lastSignal(), sig);
    }
}

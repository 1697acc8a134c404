/*
 * Sends notes through the delegate and checks the three places they can end up: the notifier, the
 * list of recent messages and, where a banner is not possible, an alert or the system log. A fake
 * notifier records the requests and plays back a chosen permission status. The tests then cover
 * Presentation Mode, the spool folder and the actions behind a clicked note, which the recording
 * delegate notes down as calls. Much of this runs through the main queue, so results are awaited
 * with FMPumpUntil().
 */
#include "FMLog.h"
#include "FMLocalize.h"
#include "FMRecordingDelegate.h"
#include "FMTestSupport.h"

#include "platform/FMDispatch.h"
#include "platform/FMNotifier.h"
#include "platform/FMPaths.h"

#include <QDir>
#include <QUuid>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <thread>

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// Seconds since 2001-01-01 UTC of the manual clock's wall time.
double referenceSeconds(FMClock &c) {
    // 978307200 is the number of seconds from 1970-01-01 to 2001-01-01 UTC. The fixture's time
    // 1772600767 becomes 794293567.
    return std::chrono::duration<double>(c.wallNow().time_since_epoch()).count() - 978307200.0;
}

}  // namespace

class Notes : public FMTestEnv {
protected:
    void SetUp() override {
        FMTestEnv::SetUp();
        FMTestApp();
        clock.setWall(FMWall::time_point{} + 1772600767s);
        d.setUpSupportFolder();
        auto n = std::make_unique<FMFakeNotifier>();
        // The delegate takes ownership below, so this pointer is good only as long as that
        // notifier stays set; do not use it after setNotifier(nullptr).
        fake = n.get();
        d.setNotifier(std::move(n));
        allow(FMNotifAuthorized);
    }
    // Sets the permission the fake reports and waits until the delegate has taken it over; a note
    // sent earlier would be judged by the old status.
    void allow(int status) {
        fake->status = status;
        d.refreshNotifStatus();
        ASSERT_TRUE(FMPumpUntil([&] { return d._notifStatus == status; }));
    }
    // Oldest first, in the order of delivery, whereas texts() gives the newest first.
    QStringList bodies() const {
        QStringList out;
        for (const FMNoteRequest &r : fake->delivered)
            out << r.body;
        return out;
    }
    QStringList texts() const {
        QStringList out;
        for (const auto &m : d._messages)
            out << m.text;
        return out;
    }
    std::string spool() { return d.path("notify").toStdString(); }

    // Has to precede the delegate, which is constructed with it.
    FMManualClock clock;
    FMRecordingDelegate d{nullptr, clock};
    FMFakeNotifier *fake = nullptr;
};

TEST_F(Notes, RequestCarriesTitleBodyAndTheActionOnlyWhenThereIsOne) {
    d.noteAction("Plug <b>in</b> & go", "tour");
    d.note("second");
    d.noteAction("third", "");
    ASSERT_EQ(fake->delivered.size(), 3);
    const FMNoteRequest &a = fake->delivered[0];
    EXPECT_EQ(a.title, "Brisko Mirror");
    EXPECT_EQ(a.body, "Plug <b>in</b> & go");
    EXPECT_EQ(a.userInfo, (QVariantMap{{"action", "tour"}}));
    // QUuid::fromString() gives a null UUID for malformed text, so this checks that the identifier
    // is a real one.
    EXPECT_FALSE(QUuid::fromString(a.identifier).isNull());
    EXPECT_TRUE(fake->delivered[1].userInfo.isEmpty());
    EXPECT_TRUE(fake->delivered[2].userInfo.isEmpty());
    EXPECT_NE(fake->delivered[0].identifier, fake->delivered[1].identifier);
    // Kept as recent messages, newest first, "" for no action.
    ASSERT_EQ(d._messages.size(), 3);
    EXPECT_EQ(d._messages[2].action, "tour");
    EXPECT_EQ(d._messages[1].action, "");
    // A null QString compares equal to "", so the check above would not tell the two apart.
    EXPECT_FALSE(d._messages[1].action.isNull());
    EXPECT_EQ(d._messages[0].date.toSecsSinceEpoch(), 1772600767);
    EXPECT_FALSE(d._unreadMsg);
}

TEST_F(Notes, TheSixthMessagePushesTheOldestOut) {
    for (int i = 1; i <= 7; ++i)
        d.note(QString("m%1").arg(i));
    // Five messages are kept: of seven, m1 and m2 are gone.
    EXPECT_EQ(texts(), (QStringList{"m7", "m6", "m5", "m4", "m3"}));
}

TEST_F(Notes, NotesFromOtherThreadsArriveInOrderOnTheMainThread) {
    std::thread t([&] {
        for (int i = 0; i < 3; ++i)
            d.noteAction(QString("bg%1").arg(i), "update");
        // Only kept, not delivered, which is why four messages but three requests are awaited
        // below. The null action is passed on purpose, next to the real ones.
        d.keepMessage("kept only", QString());
    });
    // The main thread does not run its event loop while it waits here; what the other thread
    // handed over is worked off by the pumping that follows.
    t.join();
    ASSERT_TRUE(FMPumpUntil([&] { return d._messages.size() == 4; }));
    EXPECT_EQ(texts(), (QStringList{"kept only", "bg2", "bg1", "bg0"}));
    ASSERT_TRUE(FMPumpUntil([&] { return fake->delivered.size() == 3; }));
    EXPECT_EQ(bodies(), (QStringList{"bg0", "bg1", "bg2"}));
}

TEST_F(Notes, WhileNotAllowedMessagesAreMarkedUnreadAndBadged) {
    struct Case {
        int status;
        bool unread;
    };
    // Provisional permission counts as allowed. Not determined counts as not allowed, and is the
    // one status for which _notifAsked stays false.
    for (const Case c : {Case{FMNotifAuthorized, false}, Case{FMNotifProvisional, false},
                         Case{FMNotifDenied, true}, Case{FMNotifNotDetermined, true}}) {
        // Cleared in each round, or a mark left by an earlier one would hide a missing one.
        d._unreadMsg = false;
        d._badge = false;
        allow(c.status);
        EXPECT_EQ(d._notifAsked, c.status != FMNotifNotDetermined);
        d.note("x");
        EXPECT_EQ(d._unreadMsg, c.unread) << c.status;
        EXPECT_EQ(d._badge, c.unread) << c.status;
    }
}

TEST_F(Notes, WithoutANotifierNotificationsCountAsNotAllowed) {
    d.setNotifier(nullptr);
    d.refreshNotifStatus();
    // No pumping is needed: without a notifier there is no answer to wait for, and the status is
    // set when refreshNotifStatus() returns.
    EXPECT_EQ(d._notifStatus, FMNotifDenied);
    EXPECT_FALSE(d.notificationsOn());
    QStringList system;
    FMSetSystemLogSink([&](const QString &l) { system << l; });
    d.note("lost");
    // The sink refers to a local list, so it is removed before an ASSERT can leave the test.
    FMSetSystemLogSink(nullptr);
    EXPECT_EQ(texts(), QStringList{"lost"});
    EXPECT_TRUE(d._unreadMsg);
    ASSERT_EQ(system.size(), 1);
    EXPECT_TRUE(system[0].startsWith("Brisko Mirror notification not shown: ")) << system[0].toStdString();
}

TEST_F(Notes, ARejectedRequestIsLoggedToTheSystemLogAndStaysARecentMessage) {
    fake->failWith = "No permission";
    QStringList system;
    FMSetSystemLogSink([&](const QString &l) { system << l; });
    d.note("Recording saved");
    FMSetSystemLogSink(nullptr);
    // The line gives the notifier's reason first, then an en dash and the text of the note.
    EXPECT_EQ(system, QStringList{QString::fromUtf8("Brisko Mirror notification not shown: No permission \u2013 Recording saved")});
    EXPECT_EQ(texts(), QStringList{"Recording saved"});
}

TEST_F(Notes, ResultIsABannerWhenAllowedElseAnAlertOnceNothingIsModal) {
    QStringList alerts;
    // Stays in place for the whole test. As the final list holds only the screenshot's alert, it
    // also proves that the permitted result raised none.
    FMAlertAnswerer answer([&](FMAlert &a) {
        alerts << a.messageText() + " [" + a.buttons().at(0)->text() + "]";
        a.buttons().at(0)->click();
    });
    d.result("Installed on N500");
    EXPECT_EQ(bodies(), QStringList{"Installed on N500"});

    allow(FMNotifDenied);
    {
        // With the gate closed the alert has to wait, however often the event loop turns.
        FMGateClosed menu;
        d.result("Screenshot saved");
        for (int i = 0; i < 50; ++i)
            QCoreApplication::processEvents();
        EXPECT_TRUE(alerts.isEmpty());
    }
    ASSERT_TRUE(FMPumpUntil([&] { return !alerts.isEmpty(); }));
    EXPECT_EQ(alerts, QStringList{"Screenshot saved [" + L("button.ok") + "]"});
    EXPECT_EQ(bodies(), QStringList{"Installed on N500"});
    // Both results are kept as recent messages, whichever way they were shown.
    EXPECT_EQ(texts(), (QStringList{"Screenshot saved", "Installed on N500"}));
}

TEST_F(Notes, PresentationModeHoldsSupportNotesAndDropsOthersAfterItsOpenWindow) {
    // The stored "presentation" entry switches the mode on, and removing it further down switches
    // it off.
    d.write("1", "presentation");
    // The end of the open window is in seconds since 2001. Ten seconds ahead the window is still
    // open, so "early" is delivered at once despite the mode.
    d._noteOpenUntil = referenceSeconds(clock) + 10;
    d.noteAction("early", "support:1");
    EXPECT_EQ(bodies(), QStringList{"early"});

    // The window closed a second ago, so from here on notes are held back.
    d._noteOpenUntil = referenceSeconds(clock) - 1;
    d.noteAction("answer", "support:42");
    d.noteAction("plug in", "tour");
    d.note("plain");
    FMLogFlush();
    EXPECT_EQ(bodies(), QStringList{"early"});
    // Of the three notes only the one with a support action is held for later; the other two lose
    // their banner but remain recent messages.
    ASSERT_EQ(d._heldNotes.size(), 1);
    EXPECT_EQ(d._heldNotes[0], (QPair<QString, QString>{"answer", "support:42"}));
    EXPECT_EQ(texts(), (QStringList{"plain", "plug in", "answer", "early"}));
    const std::string log = FMReadFile(FMPaths::logFile());
    size_t held = 0;
    for (size_t at = log.find("[app] notification held (Presentation Mode)\n"); at != std::string::npos;
         at = log.find("[app] notification held (Presentation Mode)\n", at + 1))
        ++held;
    // Each of the three suppressed notes leaves a line, including the two that are not kept in
    // _heldNotes.
    EXPECT_EQ(held, 3u) << log;

    d.remove("presentation");
    d.note("after");
    // Removing the entry and sending another note does not release "answer"; it is not among the
    // delivered ones.
    EXPECT_EQ(bodies(), (QStringList{"early", "after"}));
}

TEST_F(Notes, SpoolDeliversRegularFilesInNameOrderAndLeavesTheRest) {
    // Start-up makes the spool folder.
    const std::string dir = spool();
    fs::create_directories(dir);
    // Written before "a", so that the order of delivery must come from the names and not from the
    // time of creation.
    FMWriteFile(dir + "/b", "second");
    FMWriteFile(dir + "/a", "  first, untrimmed\n");
    FMWriteFile(dir + "/a.tmp", "being written");
    FMWriteFile(dir + "/.x", "hidden");
    FMWriteFile(dir + "/bb-bom", "\xEF\xBB\xBFmarked UTF-8");  // the byte-order mark is no text
    FMWriteFile(dir + "/c-bom-only", "\xEF\xBB\xBF");
    FMWriteFile(dir + "/c-empty", "");
    FMWriteFile(dir + "/d-bad", "\xff\xfe not UTF-8");
    // The limit is 16 KiB inclusive: 16385 bytes are refused, 16384 are delivered.
    FMWriteFile(dir + "/e-big", std::string(16 * 1024 + 1, 'x'));
    FMWriteFile(dir + "/f-cap", std::string(16 * 1024, 'y'));
    FMWriteFile(root + "/secret", "outside the spool");
    // The link must not be followed: neither may the target's text be delivered nor the target be
    // removed.
    fs::create_symlink(root + "/secret", dir + "/g-link");
    fs::create_directory(dir + "/h-dir");
    // Opening a FIFO for reading normally blocks until a writer comes, so the spool has to
    // recognise it before reading or the test would hang.
    ASSERT_EQ(::mkfifo((dir + "/i-fifo").c_str(), 0600), 0);
    // Names sort by character code, which puts "B" ahead of "a".
    FMWriteFile(dir + "/B", "upper case sorts first");

    d.deliverSpooledNotes();

    EXPECT_EQ(bodies(), (QStringList{"upper case sorts first", "  first, untrimmed\n", "second",
                                     "marked UTF-8", QString(16 * 1024, 'y')}));
    std::set<std::string> left;
    for (const auto &e : fs::directory_iterator(dir))
        left.insert(e.path().filename().string());
    // Refused files are removed as well as delivered ones: the empty, malformed and oversized
    // files and the link are gone. Names ending in .tmp, hidden files, folders and FIFOs stay.
    EXPECT_EQ(left, (std::set<std::string>{"a.tmp", ".x", "h-dir", "i-fifo"}));
    EXPECT_EQ(FMReadFile(root + "/secret"), "outside the spool");
    for (const FMNoteRequest &r : fake->delivered)
        EXPECT_TRUE(r.userInfo.isEmpty());

    // An empty spool, and one that is gone, deliver nothing.
    d.deliverSpooledNotes();
    fs::remove_all(dir);
    d.deliverSpooledNotes();
    // Still the five from the first round, so nothing was delivered twice.
    EXPECT_EQ(fake->delivered.size(), 5);
}

TEST_F(Notes, NoteActionsOpenWhatTheyName) {
    // C's target differs from its serial, and Z in the cases below belongs to no headset.
    d.infos = {HeadsetInfo{{"serial", "A"}, {"target", "A"}}, HeadsetInfo{{"serial", "B"}, {"target", "B"}},
               HeadsetInfo{{"serial", "C"}, {"target", "10.0.0.7:5555"}}};
    // A's value 2 leads "ari:A" to the settings, while B with 1 and C without an entry are
    // toggled.
    d._ari = {{"A", 2}, {"B", 1}};
    struct Case {
        QString action, call;  // "" for no call
    };
    for (const Case &c : {
             Case{"support:c-77", "showSupportConversation c-77"},
             Case{"guide", "showHeadsets"},
             Case{"tour", "showSetup"},
             Case{"guide:R3CN80", "showGuide R3CN80"},
             Case{"show:usb-allow:R3CN80", "showGuideKind usb-allow R3CN80"},
             Case{"show:headset-wifi:10.0.0.7:5555", "showGuideKind headset-wifi 10.0.0.7:5555"},
             Case{"show:presentation-mic", "showGuideKind presentation-mic (no serial)"},
             Case{"update", "showUpdate"},
             Case{"restart-app", "restartApp"},
             Case{"presets", "showPresetEditor"},
             Case{"ari:A", "showHelperSettings"},
             Case{"ari:B", "toggleAri B"},
             Case{"ari:C", "toggleAri C"},
             Case{"ari:Z", "showHelperSettings"},
             Case{"helper:B", "installHelperMenu B"},
             Case{"helper:Z", "showHelperSettings"},
             Case{"guides", ""},
             Case{"Tour", ""},
             Case{"tour ", ""},
             Case{"open:/etc/passwd", ""},
             Case{"", ""},
         }) {
        d.calls.clear();
        d.performNoteAction(c.action);
        EXPECT_EQ(d.calls, c.call.isEmpty() ? QStringList{} : QStringList{c.call}) << c.action.toStdString();
    }
}

// A note action's operation that finishes its work later still has its payload: it gets the
// record itself, not a menu item that is gone once the operation returns.
TEST_F(Notes, NoteActionPayloadsOutliveTheAction) {
    struct Deferring : FMRecordingDelegate {
        using FMRecordingDelegate::FMRecordingDelegate;
        QStringList later;
        void toggleAriFor(const HeadsetInfo &info) override {
            // Copies the record into the task, because the reference is only sure to be valid
            // during the call.
            FMMainQueue()->async([this, info] { later << info.value("serial").toString(); });
        }
        void showGuideFor(const QString &serial) override {
            FMMainQueue()->async([this, serial] { later << "guide " + serial; });
        }
    } deferring;
    deferring.infos = {HeadsetInfo{{"serial", "B"}, {"target", "B"}}};
    deferring.performNoteAction("ari:B");
    deferring.performNoteAction("guide:R3CN80");
    // The menu action of the same name hands its item's payload on the same way.
    {
        // The item is gone at the end of this block, before the queued task runs, so the payload
        // must have been taken from it by then.
        FMMenuItem item;
        item.representedObject = QVariant(deferring.infos.first());
        deferring.toggleAri(&item);
    }
    ASSERT_TRUE(FMPumpUntil([&] { return deferring.later.size() == 3; }));
    // Tasks on the main queue run in the order they were posted, so the menu's "B" comes last.
    EXPECT_EQ(deferring.later, (QStringList{"B", "guide R3CN80", "B"}));
}

TEST_F(Notes, RecentMessageWithoutActionShowsItsTextAndAClickedNotificationItsAction) {
    QStringList alerts;
    FMAlertAnswerer answer([&](FMAlert &a) {
        // The button count shows that a plain message gets a single button to close it.
        alerts << a.messageText() + QString(" [%1]").arg(a.buttons().size());
        a.buttons().at(0)->click();
    });
    FMMenuItem item;
    // The "text:" prefix marks an entry without an action; it is cut off before the text is shown.
    item.representedObject = QString("text:adb answers again");
    d.messageClicked(&item);
    EXPECT_EQ(alerts, QStringList{"adb answers again [1]"});

    d.noteAction("Set up your headset", "tour");
    d.note("no action");
    // The note without an action is clicked first, so that anything it wrongly called would stand
    // ahead of showSetup.
    ASSERT_TRUE(fake->click(fake->delivered[1].identifier));
    ASSERT_TRUE(fake->click(fake->delivered[0].identifier));
    ASSERT_TRUE(FMPumpUntil([&] { return !d.calls.isEmpty(); }));
    // A task posted behind the clicks gives a late extra call time to show up before the list is
    // compared.
    bool later = false;
    FMMainQueue()->async([&] { later = true; });
    ASSERT_TRUE(FMPumpUntil([&] { return later; }));
    EXPECT_EQ(d.calls, QStringList{"showSetup"});
}

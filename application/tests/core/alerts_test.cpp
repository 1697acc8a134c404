/*
 * Runs alerts through the delegate's runAlert() and checks the responses, layout and texts, and
 * what becomes of work handed to afterModal(). runAlert() blocks in an event loop of its own, so a
 * test arranges the answer beforehand, with an FMAlertAnswerer or a zero timer that fires inside
 * that loop. Deferred work waits while an alert is up or the gate is closed, and is dropped once
 * either quit flag is set. FMPumpUntil() waits for what must happen, while spin() gives what must
 * not happen its chance.
 */
#include "FMAlert.h"
#include "FMLocalize.h"
#include "FMRecordingDelegate.h"
#include "FMTestSupport.h"

#include "platform/FMDispatch.h"

#include <QApplication>
#include <QLabel>
#include <QPushButton>
#include <QTimer>

namespace {

// Counts how often the watched widget is shown, which also catches an alert that appeared and
// vanished again before a check.
class ShowCounter : public QObject {
public:
    int shows = 0;
    bool eventFilter(QObject *, QEvent *e) override {
        if (e->type() == QEvent::Show)
            ++shows;
        // False passes the event on, so that watching a widget does not change how it behaves.
        return false;
    }
};

// Lets the event loop run without waiting for anything: what should not happen gets every
// chance to.
void spin() {
    // Several passes, since work run in one pass may post more work that only a later pass picks
    // up.
    for (int i = 0; i < 50; ++i)
        QCoreApplication::processEvents();
}

// Buttons keep the order of the list, and the response follows the index: 0 answers 1000, 1
// answers 1001, 2 answers 1002.
std::unique_ptr<FMAlert> alertWith(const QString &text, const QStringList &buttons) {
    auto a = std::make_unique<FMAlert>();
    a->setMessageText(text);
    for (const QString &b : buttons)
        a->addButton(b);
    return a;
}

}  // namespace

class Alerts : public FMTestEnv {
protected:
    void SetUp() override {
        FMTestEnv::SetUp();
        FMTestApp();
    }
    // Must stay declared before the delegate, which is constructed with it and destroyed before
    // it.
    FMManualClock clock;
    FMRecordingDelegate d{nullptr, clock};
};

TEST_F(Alerts, EachButtonAnswersItsResponseAndEscapeAnswersAsCancel) {
    struct Case {
        int press;  // button index, or -1 for Escape
        int response;
    };
    // Escape is expected to answer 1001 because the cancel button stands at index 1; it has no
    // response of its own.
    for (const Case c : {Case{0, 1000}, Case{1, 1001}, Case{2, 1002}, Case{-1, 1001}}) {
        auto a = alertWith("Remove?", {"Remove", L("button.cancel"), "Later"});
        FMAlertAnswerer answer([&](FMAlert &alert) {
            if (c.press >= 0)
                alert.buttons().at(c.press)->click();
            else
                alert.reject();
        });
        EXPECT_EQ(d.runAlert(*a), c.response) << c.press;
        EXPECT_FALSE(a->isVisible());
    }
}

TEST_F(Alerts, TheAccessoryViewStandsBetweenTheTextsAndTheButtons) {
    auto a = alertWith("Name the headset", {"OK", "Cancel"});
    a->setInformativeText("Shown in menus");
    // Made without a parent: the alert becomes its parent, as checked below, and so deletes it.
    auto *field = new QWidget;
    field->setFixedSize(200, 24);
    a->setAccessoryView(field);
    QRect fieldAt, okAt, infoAt;
    // The positions are read while the alert is up, when its layout has placed the widgets.
    FMAlertAnswerer answer([&](FMAlert &alert) {
        fieldAt = field->geometry();
        okAt = alert.buttons().at(0)->geometry();
        for (QLabel *l : alert.findChildren<QLabel *>())
            if (l->text() == "Shown in menus")
                infoAt = l->geometry();
        alert.buttons().at(0)->click();
    });
    EXPECT_EQ(d.runAlert(*a), 1000);
    EXPECT_EQ(field->parentWidget(), a.get());
    // Qt's y axis runs downwards, so a greater top means further down.
    EXPECT_GT(fieldAt.top(), infoAt.bottom());
    EXPECT_GT(okAt.top(), fieldAt.bottom());
    // The first button stands rightmost and is the default.
    EXPECT_GT(okAt.left(), a->buttons().at(1)->geometry().right());
    EXPECT_TRUE(a->buttons().at(0)->isDefault());
}

TEST_F(Alerts, EscapeWithoutCancelButtonKeepsTheAlertUp) {
    auto a = alertWith("Done", {"OK"});
    bool stillUp = false;
    FMAlertAnswerer answer([&](FMAlert &alert) {
        // Without a cancel button reject() must do nothing. The click afterwards is what ends the
        // alert; without it runAlert() would not return.
        alert.reject();
        stillUp = QApplication::activeModalWidget() == &alert && alert.isVisible();
        alert.buttons().at(0)->click();
    });
    EXPECT_EQ(d.runAlert(*a), 1000);
    EXPECT_TRUE(stillUp);
}

TEST_F(Alerts, SecondAlertWhileOneIsUpAnswersAbortAtOnceAndIsNeverShown) {
    auto first = alertWith("first", {"OK", "Cancel"});
    auto second = alertWith("second", {"OK"});
    ShowCounter counter;
    second->installEventFilter(&counter);
    int secondResponse = 0;
    bool firstStillModal = false;
    // The timer cannot fire before an event loop runs, and the next one is that of
    // runAlert(*first). The second alert is therefore asked for while the first is up.
    QTimer::singleShot(0, [&] {
        secondResponse = d.runAlert(*second);
        firstStillModal = QApplication::activeModalWidget() == first.get() && first->isVisible();
        // Answering with the second button gives 1001, which shows that the refused alert left the
        // first one's response alone.
        first->buttons().at(1)->click();
    });
    EXPECT_EQ(d.runAlert(*first), 1001);
    EXPECT_EQ(secondResponse, FMModalResponseAbort);
    EXPECT_TRUE(firstStillModal);
    EXPECT_EQ(counter.shows, 0);
    // With the first one gone, an alert is shown again.
    FMAlertAnswerer answer([](FMAlert &a) { a.buttons().at(0)->click(); });
    EXPECT_EQ(d.runAlert(*second), 1000);
    EXPECT_EQ(counter.shows, 1);
}

TEST_F(Alerts, TerminationEndsARunningAlertWithAbortAndTheCallerGoesOn) {
    auto a = alertWith("Waiting", {"OK"});
    // Ends the alert from inside its own loop without pressing a button.
    FMAlertAnswerer answer([](FMAlert &alert) { alert.abort(); });
    bool after = false;
    const int response = d.runAlert(*a);
    after = true;
    EXPECT_EQ(response, FMModalResponseAbort);
    EXPECT_TRUE(after);
    EXPECT_EQ(QApplication::activeModalWidget(), nullptr);
}

TEST_F(Alerts, WiFiGetsTheNonBreakingHyphenInBothTextsAndNothingElseChanges) {
    auto a = alertWith("Join Wi-Fi now", {"OK"});
    // The match is case-sensitive and also applies inside longer words: "Wi-Fix" changes, "WI-FI"
    // does not, and in "Wi-Fi-Direct" only the first hyphen is replaced.
    a->setInformativeText("Wi-Fi-Direct, WI-FI, Wi-Fix and wifi");
    QString shownMessage, shownInfo;
    FMAlertAnswerer answer([&](FMAlert &alert) {
        shownMessage = alert.messageText();
        shownInfo = alert.informativeText();
        alert.buttons().at(0)->click();
    });
    d.runAlert(*a);
    EXPECT_EQ(shownMessage, QString::fromUtf8("Join Wi\u2011Fi now"));
    EXPECT_EQ(shownInfo, QString::fromUtf8("Wi\u2011Fi-Direct, WI-FI, Wi\u2011Fix and wifi"));
}

TEST_F(Alerts, DeferredWorkWaitsForTheAlertToCloseThenRuns) {
    auto a = alertWith("busy", {"OK"});
    bool ran = false, ranWhileModal = false;
    // Starts as true so that the test also fails if the timer never runs.
    bool ranEarly = true;
    QTimer::singleShot(0, [&] {
        d.afterModal([&] {
            ran = true;
            ranWhileModal = QApplication::activeModalWidget() != nullptr;
        });
        // Turns the loop while the alert is still up; the work must stay held even so.
        spin();
        ranEarly = ran;
        a->buttons().at(0)->click();
    });
    d.runAlert(*a);
    EXPECT_FALSE(ranEarly);
    EXPECT_TRUE(FMPumpUntil([&] { return ran; }));
    EXPECT_FALSE(ranWhileModal);
}

TEST_F(Alerts, DeferredWorkWaitsWhileAMenuIsOpen) {
    bool ran = false;
    {
        // Keeps the gate closed for this block, standing in for an open menu. Leaving the block
        // opens it again.
        FMGateClosed menu;
        d.afterModal([&] { ran = true; });
        spin();
        EXPECT_FALSE(ran);
    }
    EXPECT_TRUE(FMPumpUntil([&] { return ran; }));
}

TEST_F(Alerts, DeferredWorkIsDroppedOnceQuittingHasBegun) {
    for (bool afterModalFlag : {true, false}) {
        // Both rounds share the fixture's delegate, so the flags of the previous round are cleared
        // first.
        d._quitting = false;
        d._quitAfterModal = false;
        auto a = alertWith("busy", {"OK"});
        bool ran = false;
        QTimer::singleShot(0, [&] {
            d.afterModal([&] { ran = true; });
            // The flag is set after the work was accepted, so it has to be looked at when the work
            // is due, not only when it is scheduled.
            if (afterModalFlag)
                d._quitAfterModal = true;
            else
                d._quitting = true;
            a->buttons().at(0)->click();
        });
        d.runAlert(*a);
        // Held work runs in order: once the later task has run, the earlier one had its turn.
        bool later = false;
        FMGate::shared().whenOpen([&] { later = true; });
        ASSERT_TRUE(FMPumpUntil([&] { return later; }));
        EXPECT_FALSE(ran) << afterModalFlag;
    }
    // Also when quitting begins between scheduling and running with nothing modal.
    bool ran = false, later = false;
    d._quitting = false;
    d._quitAfterModal = false;
    d.afterModal([&] { ran = true; });
    // No event loop has run since the work was scheduled, so it is still pending when the flag
    // changes.
    d._quitting = true;
    FMGate::shared().whenOpen([&] { later = true; });
    ASSERT_TRUE(FMPumpUntil([&] { return later; }));
    EXPECT_FALSE(ran);
}

TEST_F(Alerts, DeferredWorkThatRunsAnAlertGetsItShown) {
    auto first = alertWith("first", {"OK"});
    // Zero means not answered yet; the awaited answer is 1001, from the button at index 1.
    int deferredResponse = 0;
    QTimer::singleShot(0, [&] {
        d.afterModal([&] {
            auto second = alertWith("second", {"Yes", "No"});
            // Created inside the deferred work so that it answers the second alert; the first is
            // closed by the timer.
            FMAlertAnswerer answer([](FMAlert &a) { a.buttons().at(1)->click(); });
            deferredResponse = d.runAlert(*second);
        });
        first->buttons().at(0)->click();
    });
    d.runAlert(*first);
    EXPECT_TRUE(FMPumpUntil([&] { return deferredResponse != 0; }));
    EXPECT_EQ(deferredResponse, 1001);
}

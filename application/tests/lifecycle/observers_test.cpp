/*
 * Drives a delegate through sleep, wake and display changes and checks what it does and when.
 * Sleep signals travel over a real bus to the delegate's sleep watch, while display changes are
 * direct calls. The delays run on a manual clock, so a test moves time itself and lets the main
 * queue turn before it looks at the recorded calls. A signal's effect has to be awaited before the
 * clock moves, because the bus runs in real time.
 */
#include "FMRecordingDelegate.h"
#include "FMTestSupport.h"
#include "platform/FMObservers.h"

#include <QDBusConnection>
#include <QDBusMessage>

using namespace std::chrono_literals;

namespace {

class ObservedDelegate : public FMRecordingDelegate {
public:
    using FMRecordingDelegate::FMRecordingDelegate;
    QStringList checkIns;
    int screens = 0;
    void checkInIfNeeded(const QString &reason) override { checkIns << reason; }
    void screensChanged() override { ++screens; }
    int wakes = 0;
    void machineDidWake() override {
        ++wakes;
        // Counting must not replace the inherited handling of a wake.
        FMRecordingDelegate::machineDidWake();
    }
};

}  // namespace

class Observers : public FMTestEnv {
protected:
    void SetUp() override {
        FMTestEnv::SetUp();
        FMTestApp();
        d = std::make_unique<ObservedDelegate>(nullptr, clock);
        d->setUpSupportFolder();
    }
    void advance(FMDuration by) {
        clock.advance(by);
        bool turned = false;
        FMMainQueue()->async([&] { turned = true; });
        ASSERT_TRUE(FMPumpUntil([&] { return turned; }));
    }
    // Declared before the delegate, which is built with this clock, so the clock is destroyed
    // after it.
    FMManualClock clock;
    std::unique_ptr<ObservedDelegate> d;
};

// logind's PrepareForSleep on the system bus (here the test's private bus, owned under logind's
// name): sleep, wake and sleep again within 30 s leave "sleep" in place and check in for no wake;
// a wake that lasts removes it after 45 s and checks in after 30 s.
TEST_F(Observers, SleepAndWakeFromLogind) {
    const char *session = std::getenv("DBUS_SESSION_BUS_ADDRESS");
    if (!session || !*session)
        GTEST_SKIP() << "no private bus";
    // Has to be set before installObservers(), so that the watch's system bus is the private one.
    setenv("DBUS_SYSTEM_BUS_ADDRESS", session, 1);
    QDBusConnection logind = QDBusConnection::connectToBus(QString::fromLocal8Bit(session), "test-logind");
    ASSERT_TRUE(logind.registerService("org.freedesktop.login1"));
    d->installObservers();
    ASSERT_TRUE(d->_sleepWatch->listening());
    auto prepare = [&](bool start) {
        QDBusMessage m = QDBusMessage::createSignal("/org/freedesktop/login1", "org.freedesktop.login1.Manager",
                                                    "PrepareForSleep");
        m << start;
        ASSERT_TRUE(logind.send(m));
    };
    prepare(true);
    ASSERT_TRUE(FMPumpUntil([&] { return d->exists("sleep"); }));
    prepare(false);
    ASSERT_TRUE(FMPumpUntil([&] { return d->wakes == 1; }));
    advance(10s);
    const int gen = d->_sleepGen;
    prepare(true);
    // The second sleep must have arrived before time moves on, or the first wake would still count
    // as lasting.
    ASSERT_TRUE(FMPumpUntil([&] { return d->_sleepGen == gen + 1; }));
    // Now 70 s after the first wake, past both its 30 s and its 45 s delay.
    advance(60s);
    EXPECT_TRUE(d->exists("sleep"));
    EXPECT_TRUE(d->checkIns.isEmpty());

    prepare(false);
    ASSERT_TRUE(FMPumpUntil([&] { return d->wakes == 2; }));
    advance(30s);
    EXPECT_EQ(d->checkIns, QStringList{"wake"});
    EXPECT_TRUE(d->exists("sleep"));
    advance(15s);
    EXPECT_FALSE(d->exists("sleep"));
    logind.unregisterService("org.freedesktop.login1");
}

TEST_F(Observers, ABurstOfDisplayChangesGivesOneCallAfterItsLastChange) {
    for (int i = 0; i < 3; ++i) {
        d->displaysChanged();
        advance(300ms);
    }
    // The changes came at 0, 300 and 600 ms and the clock stood at 900 ms. This makes 2000 ms,
    // 1400 ms after the last change; the next 100 ms complete the 1.5 s of quiet. Counted from the
    // first change, the call would already have come at 1500 ms.
    advance(1100ms);
    EXPECT_EQ(d->screens, 0);
    advance(100ms);
    EXPECT_EQ(d->screens, 1);
    advance(10s);
    EXPECT_EQ(d->screens, 1);
}

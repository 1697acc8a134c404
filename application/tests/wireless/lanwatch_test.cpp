// The local-network permission watch on an injected clock with a scripted window list.
#include "FMTestSupport.h"

#include "FMDelegate.h"
#include "wireless/FMLanWatch.h"

#include <unistd.h>

using namespace std::chrono_literals;

namespace {
// A browser that reports searching as soon as it is started and finds nothing, so the outcome
// depends on the clock and the window list alone. It counts stops to show that the watch ends the
// browse.
class Quiet : public FMServiceBrowser {
public:
    void start(const QString &, const QString &) override {
        if (onSearching)
            onSearching();
    }
    void stop() override { ++stops; }
    void resolve(const QString &, int, std::function<void(const QList<FMResolvedAddress> &)>,
                 std::function<void()>) override {}
    void cancelResolve(const QString &) override {}
    int stops = 0;
};
class Screen : public FMWindowList {
public:
    // Set by the test between ticks; the watch sees the change the next time it asks.
    QList<FMScreenWindow> windows;
    QList<FMScreenWindow> onScreen() override { return windows; }
};
// Owner name, process id and window layer; the log shows the layer after the @, as in
// UserNotificationCenter@20.
const FMScreenWindow kAlert{"UserNotificationCenter", 4242, 20};
}  // namespace

class LanWatch : public ::testing::Test {
protected:
    void SetUp() override {
        FMTestApp();
        auto b = std::make_unique<Quiet>();
        auto s = std::make_unique<Screen>();
        // The watch takes ownership of both fakes, so the plain pointers are taken before the move
        // and are valid as long as the watch is.
        browser = b.get();
        screen = s.get();
        watch = std::make_unique<FMLanWatch>(clock, std::move(b), std::move(s));
        watch->start([this](const QString &l) { log << l; }, [this](const QString &r) { results << r; });
    }
    // Moves the clock by `by` in half-second ticks, running each tick's work.
    void run(FMDuration by) {
        // run(10s) makes 20 ticks; a duration that is no multiple of 500 ms is rounded up. One big
        // jump would not show in which tick something happened.
        for (FMDuration done{}; done < by; done += 500ms) {
            clock.advance(500ms);
            FMPumpUntil([] { return false; }, 2);
        }
    }
    // Reads the seconds from the log line: the first word behind " after ", for example 10.5.
    // Without such a line the result is -1, which no check accepts.
    double answeredAfter() {
        for (const QString &l : log)
            if (l.startsWith("local network: answered"))
                return l.section(" after ", 1).section(' ', 0, 0).toDouble();
        return -1;
    }
    // Declared before the watch and so destroyed after it, as the watch holds on to the clock.
    FMManualClock clock;
    Quiet *browser = nullptr;
    Screen *screen = nullptr;
    std::unique_ptr<FMLanWatch> watch;
    QStringList log, results;
};

TEST_F(LanWatch, NoAlertAfterJustOverTenSeconds) {
    run(10s);
    EXPECT_TRUE(results.isEmpty());
    run(1s);
    EXPECT_EQ(results, QStringList{"no alert"});
    // At exactly 10 s nothing is reported yet; the next half-second tick is the first one past the
    // limit.
    EXPECT_EQ(answeredAfter(), 10.5);
    EXPECT_GE(browser->stops, 1) << "the browse ends with the watch";
    EXPECT_TRUE(log.contains("local network: browse searching"));
    run(5s);
    EXPECT_EQ(results.size(), 1) << "reported once";
}

TEST_F(LanWatch, AnAlertAnsweredLaterIsWaitedFor) {
    run(3s);
    screen->windows = {kAlert};
    run(17s);
    EXPECT_TRUE(results.isEmpty()) << "past the 10 s limit while the alert is up";
    // It flickers away for one tick and comes back.
    screen->windows = {};
    // One tick without the window is too short to count as an answer, so a redraw does not end the
    // watch.
    run(500ms);
    screen->windows = {kAlert};
    run(2s);
    EXPECT_TRUE(results.isEmpty());
    screen->windows = {};
    run(2s);
    EXPECT_EQ(results, QStringList{"alert closed"});
    // Gone just before the tick at 23 s.
    const double after = answeredAfter();
    // The alert must stay away for about a second. Of the half-second ticks only 24.0 lies between
    // 23.8 and 24.3.
    EXPECT_GE(after, 23.0 + 0.8);
    EXPECT_LE(after, 23.0 + 1.3);
    EXPECT_TRUE(log.contains("local network: window UserNotificationCenter@20"));
}

TEST_F(LanWatch, AnAlertLeftOpenTimesOut) {
    // Beside the alert: a window of this very process, one on layer 0, one on layer 1000 and one
    // without an owner name. The first three must stay out of the log; the last is logged as "?".
    screen->windows = {kAlert, {"Ours", getpid(), 20}, {"Desk", 7, 0}, {"Shield", 8, 1000}, {"", 9, 3}};
    // The open alert lifts the 10 s limit, but not for good: still pending at 180 s, given up
    // within the next second.
    run(180s);
    EXPECT_TRUE(results.isEmpty());
    run(1s);
    EXPECT_EQ(results, QStringList{"timeout"});
    EXPECT_FALSE(log.filter("Ours").size() + log.filter("Desk").size() + log.filter("Shield").size());
    EXPECT_TRUE(log.contains("local network: window ?@3"));
}

TEST(LanWatchLinux, TheSetupWaitsForNoAlertThenStartsTheFinder) {
    FMTestApp();
    FMManualClock clock;
    FMDelegate d(nullptr, clock);
    // No window list is passed, so the platform's own one is used.
    d.startLanWatch(std::make_unique<FMLanWatch>(clock, std::make_unique<Quiet>()));
    EXPECT_TRUE(d._bleWaitsForLan);
    // 22 ticks are 11 s, just past the 10.5 s at which a missing alert is reported.
    for (int i = 0; i < 22; ++i) {
        clock.advance(500ms);
        FMPumpUntil([] { return false; }, 2);
    }
    EXPECT_FALSE(d._bleWaitsForLan) << "Linux lists no permission window: no alert";
    // The delegate lets go of the watch a little later than it clears the flag, so this is polled.
    EXPECT_TRUE(FMPumpUntil([&] { return !d._lanWatch; }));
}

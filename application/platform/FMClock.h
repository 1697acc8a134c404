// Time for every decision of the application. Code asks a clock instead of the system so that
// tests can move time forward without sleeping.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <vector>

using FMSteady = std::chrono::steady_clock;
using FMWall = std::chrono::system_clock;
using FMDuration = std::chrono::nanoseconds;

class FMClock {
public:
    virtual ~FMClock() = default;
    // Monotonic time: deadlines, intervals, ages.
    virtual FMSteady::time_point now() const = 0;
    // Calendar time: time stamps and dated names.
    virtual FMWall::time_point wallNow() const = 0;
    // Blocks until `deadline` (in this clock's monotonic time) has come, or `cv` is notified.
    // The lock is held on return, as with condition_variable::wait_until.
    virtual void waitUntil(std::condition_variable &cv, std::unique_lock<std::mutex> &lock,
                           FMSteady::time_point deadline) = 0;
    // `listener` is called after the clock moved by itself (manual clocks only; real clocks
    // never call it). The returned id removes it again.
    virtual int addAdvanceListener(std::function<void()> listener) {
        (void)listener;
        return 0;
    }
    virtual void removeAdvanceListener(int id) { (void)id; }
};

// The machine's clocks.
class FMSystemClock final : public FMClock {
public:
    FMSteady::time_point now() const override { return FMSteady::now(); }
    FMWall::time_point wallNow() const override { return FMWall::now(); }
    void waitUntil(std::condition_variable &cv, std::unique_lock<std::mutex> &lock,
                   FMSteady::time_point deadline) override {
        cv.wait_until(lock, deadline);
    }
};

// A clock that stands still until advance() moves it. Timers that come due are fired by the
// advancing thread before advance() returns, so a test sees their effect deterministically.
class FMManualClock final : public FMClock {
public:
    FMManualClock();
    FMSteady::time_point now() const override;
    FMWall::time_point wallNow() const override;
    void waitUntil(std::condition_variable &cv, std::unique_lock<std::mutex> &lock,
                   FMSteady::time_point deadline) override;
    int addAdvanceListener(std::function<void()> listener) override;
    void removeAdvanceListener(int id) override;

    void advance(FMDuration by);
    void setWall(FMWall::time_point wall);

private:
    mutable std::mutex m_mutex;
    FMSteady::time_point m_now;
    FMWall::time_point m_wall;
    std::vector<std::pair<int, std::function<void()>>> m_listeners;
    int m_nextId = 1;
};

// The process-wide clock: the system clock unless a test installed another one with FMSetClock
// before the first use of the shared timers (FMTimers::shared binds to the clock it first sees).
FMClock &FMClockNow();
// nullptr restores the system clock. The caller keeps ownership.
void FMSetClock(FMClock *clock);
// The system clock itself, whatever FMSetClock installed.
FMClock &FMRealClock();

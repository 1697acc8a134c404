/*
 * Gives callers the current clock: an installed one, or else the system clock. The manual clock
 * stands still until advance moves both of its times and then runs the listeners, which must wake
 * anyone blocked in waitUntil.
 */
#include "FMClock.h"

#include <algorithm>
#include <atomic>

// Starting an hour in leaves room to subtract shorter intervals without going below the epoch.
FMManualClock::FMManualClock()
    : m_now(FMSteady::time_point{} + std::chrono::hours(1)),
      m_wall(FMWall::time_point{} + std::chrono::seconds(1767225600)) {}  // 2026-01-01 00:00 UTC

FMSteady::time_point FMManualClock::now() const {
    std::lock_guard g(m_mutex);
    return m_now;
}

FMWall::time_point FMManualClock::wallNow() const {
    std::lock_guard g(m_mutex);
    return m_wall;
}

// This can return before the deadline, so the caller must check the time and its condition again
// in a loop.
void FMManualClock::waitUntil(std::condition_variable &cv, std::unique_lock<std::mutex> &lock,
                              FMSteady::time_point deadline) {
    // Time only moves through advance(), whose listeners notify the waiters.
    (void)deadline;
    cv.wait(lock);
}

int FMManualClock::addAdvanceListener(std::function<void()> listener) {
    std::lock_guard g(m_mutex);
    int id = m_nextId++;
    m_listeners.emplace_back(id, std::move(listener));
    return id;
}

void FMManualClock::removeAdvanceListener(int id) {
    std::lock_guard g(m_mutex);
    std::erase_if(m_listeners, [id](const auto &l) { return l.first == id; });
}

void FMManualClock::advance(FMDuration by) {
    // Listeners are copied and run after the mutex is released, so they can call now() or remove
    // themselves without deadlock.
    std::vector<std::function<void()>> listeners;
    {
        std::lock_guard g(m_mutex);
        m_now += by;
        m_wall += std::chrono::duration_cast<FMWall::duration>(by);
        for (auto &l : m_listeners)
            listeners.push_back(l.second);
    }
    for (auto &l : listeners)
        l();
}

// Moves wall time only; no listener runs.
void FMManualClock::setWall(FMWall::time_point wall) {
    std::lock_guard g(m_mutex);
    m_wall = wall;
}

// Never destroyed: detached pool threads may still ask it for the time while the process exits.
static FMClock &systemClock() {
    static FMSystemClock *clock = new FMSystemClock;
    return *clock;
}
static std::atomic<FMClock *> s_clock{nullptr};

FMClock &FMClockNow() {
    FMClock *c = s_clock.load(std::memory_order_acquire);
    return c ? *c : systemClock();
}

// Null brings back the system clock. The pointer is not owned, so the clock must outlive its use.
void FMSetClock(FMClock *clock) { s_clock.store(clock, std::memory_order_release); }

FMClock &FMRealClock() { return systemClock(); }

// The application's dispatch layer: where work runs and when.
//
// - The main queue runs tasks on the Qt event loop of the main thread. Nested loops (dialogs,
//   menus) deliver them too, so device handling goes on while an alert or a menu is open.
// - Global queues are pools that start a new thread whenever every thread is busy (up to a cap)
//   and retire threads that stayed idle: the application blocks for seconds on adb, TCP and
//   probes, and waits for groups of such tasks.
// - Serial queues run one task at a time in FIFO order on the pools; a thread queue is a serial
//   queue with a thread and event loop of its own, for work that hosts Qt objects.
// - Groups collect tasks and tell when all have finished.
// - Timers run tasks after a delay or repeatedly, on any queue, by an FMClock that tests drive.
// - The default-mode gate holds work that must not run while one of our alerts or menus (or any
//   modal or popup widget) is up, and releases it once none is.
#pragma once

#include "FMClock.h"

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

using FMTask = std::function<void()>;

class FMQueue : public std::enable_shared_from_this<FMQueue> {
public:
    virtual ~FMQueue() = default;
    // Hands the task to the queue and returns at once. Callable from any thread.
    virtual void async(FMTask task) = 0;
    // True when the calling thread is running a task of this queue (or is the main thread, for
    // the main queue).
    virtual bool isCurrent() const = 0;
    virtual std::string label() const = 0;
    // Runs the task on the queue and waits for it. Called from inside the same queue, the task
    // runs at once in place instead of deadlocking. The caller is released however the task
    // ends; an exception it throws is thrown again here.
    void sync(const FMTask &task);
};
using FMQueueRef = std::shared_ptr<FMQueue>;

enum class FMQoS { UserInitiated, Default, Utility, Background };

// The main queue. Tasks posted before the QCoreApplication exists run once its loop runs.
FMQueueRef FMMainQueue();
bool FMIsMainThread();
// The global queue of a quality class; one growing pool per class.
FMQueueRef FMGlobalQueue(FMQoS qos = FMQoS::Default);
// A new serial queue running on the global pool of `qos`.
FMQueueRef FMSerialQueue(std::string label, FMQoS qos = FMQoS::Default);
// A new serial queue with a QThread and event loop of its own; Qt objects created by its tasks
// live in that thread. Needs a QCoreApplication. The thread ends when the last reference goes.
FMQueueRef FMThreadQueue(std::string label);
// A dedicated thread for a loop that runs until the process ends or the loop returns (the device
// tracker). The name is cut to the 15 bytes that Linux keeps.
std::thread FMStartThread(const std::string &name, FMTask loop);

// A growing pool of threads. Exposed for tests and for the global queues.
//
// The cap bounds the threads that run tasks. A task that waits for other work (a group's wait,
// a sync, or any FMBlockingWait) does not count against it while it waits, so that tasks waiting
// for tasks queued on the same pool never starve them: the pool starts a thread for the queued
// work instead. `hardLimit` bounds all threads, waiting ones included.
class FMPool {
public:
    // A thread that found no work for `idleRetire` on `clock` ends.
    FMPool(std::string name, std::size_t cap = 64,
           FMDuration idleRetire = std::chrono::seconds(15), FMClock &clock = FMRealClock(),
           std::size_t hardLimit = 1024);
    ~FMPool();
    FMPool(const FMPool &) = delete;
    FMPool &operator=(const FMPool &) = delete;

    void submit(FMTask task);
    std::size_t threadCount() const;
    std::size_t idleCount() const;
    // Threads whose task is inside a blocking wait.
    std::size_t waitingCount() const;
    const std::string &name() const { return m_name; }

    // The pool whose worker runs on the calling thread, or null.
    static FMPool *current();
    // The calling worker's task starts or ends a wait for other work.
    void beginWait();
    void endWait();

private:
    void worker();
    // With the lock held: starts a thread when queued work has no idle thread to take it and the
    // running (not waiting) threads are under the cap.
    void growLocked();

    std::string m_name;
    std::size_t m_cap;
    FMDuration m_idleRetire;
    FMClock &m_clock;
    int m_listener = 0;
    mutable std::mutex m_mutex;
    std::condition_variable m_cv;
    std::condition_variable m_exitCv;
    std::deque<FMTask> m_tasks;
    std::size_t m_hardLimit;
    std::size_t m_threads = 0;
    std::size_t m_idle = 0;
    std::size_t m_waiting = 0;
    bool m_stop = false;
};

// Marks the calling pool task as waiting for other work for its lifetime (nothing on a thread
// that is no pool's). Groups and sync use it; wrap any other wait on pool work in one.
class FMBlockingWait {
public:
    FMBlockingWait() : m_pool(FMPool::current()) {
        if (m_pool)
            m_pool->beginWait();
    }
    ~FMBlockingWait() {
        if (m_pool)
            m_pool->endWait();
    }
    FMBlockingWait(const FMBlockingWait &) = delete;
    FMBlockingWait &operator=(const FMBlockingWait &) = delete;

private:
    FMPool *m_pool;
};

// A set of tasks to wait for, as a whole.
class FMGroup : public std::enable_shared_from_this<FMGroup> {
public:
    static std::shared_ptr<FMGroup> create();

    void enter();
    void leave();
    // enter(), run the task on the queue, leave().
    void async(const FMQueueRef &queue, FMTask task);
    // Runs the task on the queue once every entered task has left (at once when none is in).
    void notify(const FMQueueRef &queue, FMTask task);
    // Waits until every entered task has left or `timeout` has passed on `clock`; true when
    // the group emptied.
    bool wait(FMDuration timeout, FMClock &clock = FMClockNow());
    // The same with a deadline in `clock`'s monotonic time.
    bool waitUntil(FMSteady::time_point deadline, FMClock &clock = FMClockNow());
    void wait();

private:
    FMGroup() = default;
    std::mutex m_mutex;
    std::condition_variable m_cv;
    long m_count = 0;
    std::vector<std::pair<FMQueueRef, FMTask>> m_notify;
};
using FMGroupRef = std::shared_ptr<FMGroup>;

// Whether a timer may fire while one of our alerts or menus runs.
enum class FMRunMode {
    Common,   // any time, also inside nested loops
    Default,  // main queue only: held by the default-mode gate while it is closed
};

// Timers by a clock. A timer thread watches the deadlines of the real clock; with a manual clock,
// advance() fires what came due before it returns (the tasks themselves run on their queues).
class FMTimers {
public:
    using Id = std::uint64_t;

    explicit FMTimers(FMClock &clock);
    ~FMTimers();
    FMTimers(const FMTimers &) = delete;
    FMTimers &operator=(const FMTimers &) = delete;

    // The process-wide timers, on FMClockNow() as it was at their first use.
    static FMTimers &shared();

    // Runs the task on the queue once, `delay` from now.
    Id after(FMDuration delay, FMQueueRef queue, FMTask task, FMRunMode mode = FMRunMode::Common);
    // Runs the task every `interval`, the first time `interval` from now. A repeating timer
    // whose previous run has not started yet (held by the gate, or a busy queue) skips the
    // firing instead of piling runs up.
    Id every(FMDuration interval, FMQueueRef queue, FMTask task,
             FMRunMode mode = FMRunMode::Common);
    // Stops the timer; a firing that is already queued does not run.
    void cancel(Id id);
    FMClock &clock() const { return m_clock; }

private:
    struct Entry;
    Id schedule(FMSteady::time_point when, FMDuration interval, FMQueueRef queue, FMTask task,
                FMRunMode mode);
    void thread();
    void fireDue();
    void fire(const std::shared_ptr<Entry> &entry);

    FMClock &m_clock;
    int m_listener = 0;
    std::mutex m_mutex;
    std::mutex m_fireMutex;
    std::condition_variable m_cv;
    std::multimap<FMSteady::time_point, std::shared_ptr<Entry>> m_due;
    std::map<Id, std::shared_ptr<Entry>> m_byId;
    Id m_nextId = 1;
    bool m_stop = false;
    std::thread m_thread;
};

// Shorthand for FMTimers::shared().after(...).
FMTimers::Id FMAfter(FMDuration delay, FMQueueRef queue, FMTask task,
                     FMRunMode mode = FMRunMode::Common);

// The default-mode gate, main thread only. It is closed while one of our alerts or menus runs
// (an FMGateClosed is alive) or while Qt has an active modal or popup widget.
class FMGate {
public:
    static FMGate &shared();

    bool isOpen() const;
    // Runs the task on the main queue when the gate is open; otherwise holds it, in order, until
    // the gate opens. Callable from any thread.
    void whenOpen(FMTask task);

    void close();
    void open();

private:
    void flush();
    void scheduleFlush(int delayMs);

    int m_closed = 0;
    bool m_flushScheduled = false;
    std::deque<FMTask> m_held;
};

// Closes the gate for its lifetime: wrap the exec() of an alert or a menu in one.
class FMGateClosed {
public:
    FMGateClosed() { FMGate::shared().close(); }
    ~FMGateClosed() { FMGate::shared().open(); }
    FMGateClosed(const FMGateClosed &) = delete;
    FMGateClosed &operator=(const FMGateClosed &) = delete;
};

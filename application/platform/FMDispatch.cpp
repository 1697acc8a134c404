/*
 * Runs closures on the Qt main loop, on growing thread pools, on serial queues laid over those
 * pools, and on threads with their own event loop. Pools count threads blocked in FMBlockingWait
 * apart from running ones, so a task can wait for work queued behind it; sync and the group waits
 * report themselves that way. Thread-local pointers tell a queue whether the caller is already
 * inside it. Timers collect due entries under a lock, then hand them to queues, with Default mode
 * passing through the gate on the main thread. Waits measured by an FMClock register a listener
 * that wakes them when a manual clock moves.
 */
#include "FMDispatch.h"

#include <QApplication>
#include <QCoreApplication>
#include <QMetaObject>
#include <QObject>
#include <QPointer>
#include <QThread>
#include <QTimer>

#include <pthread.h>

#include <algorithm>
#include <cstdio>
#include <exception>
#include <future>
#include <vector>

namespace {

// Compared by address only, never dereferenced. Serial and thread queues set it around their tasks
// and put the outer value back afterwards; isCurrent, and through it sync, depends on that.
thread_local const void *t_currentQueue = nullptr;  // serial queue running on this thread
// Set once when a worker starts and kept for the thread's life. It stays null on threads that
// belong to no pool, which turns FMBlockingWait into a no-op there.
thread_local FMPool *t_currentPool = nullptr;  // pool owning this thread

void setThreadName(const std::string &name) {
    // Linux allows 16 bytes including the terminator and refuses a longer name outright instead of
    // shortening it, so without the cut a long label would leave the thread unnamed.
    std::string cut = name.substr(0, 15);
    pthread_setname_np(pthread_self(), cut.c_str());
}

// An exception that left a worker's thread function would end the process, and one that left a
// group task would skip its leave(). It is therefore logged and dropped here; a caller who needs
// it must use FMQueue::sync, which catches it earlier.
void runGuarded(const FMTask &task, const char *where) {
    try {
        task();
    } catch (const std::exception &e) {
        std::fprintf(stderr, "BriskoMirror: task on %s threw: %s\n", where, e.what());
    } catch (...) {
        std::fprintf(stderr, "BriskoMirror: task on %s threw\n", where);
    }
}

// ---- main queue ----------------------------------------------------------------------------

class MainQueue final : public FMQueue {
public:
    void async(FMTask task) override {
        QCoreApplication *app = QCoreApplication::instance();
        std::vector<FMTask> early;
        {
            std::lock_guard g(m_mutex);
            if (!app) {
                // Held until the application object exists; its constructor runs the routine.
                m_early.push_back(std::move(task));
                if (!m_routineAdded) {
                    // One registration is enough, because postEarly takes the whole list at once.
                    m_routineAdded = true;
                    qAddPreRoutine(&MainQueue::postEarly);
                }
                return;
            }
            // Whatever is still held from before the application existed is posted ahead of the
            // new task, which keeps the order of submission.
            early.swap(m_early);
        }
        for (auto &t : early)
            post(app, std::move(t));
        post(app, std::move(task));
    }
    bool isCurrent() const override { return FMIsMainThread(); }
    std::string label() const override { return "com.apple.main-thread"; }

private:
    static void post(QCoreApplication *app, FMTask task) {
        // The queued connection makes even a call from the main thread return before the task
        // runs, so a task cannot start in the middle of its poster's code.
        QMetaObject::invokeMethod(
            app, [t = std::move(task)] { runGuarded(t, "main queue"); }, Qt::QueuedConnection);
    }
    static void postEarly();
    std::mutex m_mutex;
    std::vector<FMTask> m_early;
    bool m_routineAdded = false;
};

void MainQueue::postEarly() {
    auto *q = static_cast<MainQueue *>(FMMainQueue().get());
    std::vector<FMTask> early;
    {
        // The list is swapped out under the lock and posted after it is released, so m_mutex is
        // not held while Qt takes over the tasks.
        std::lock_guard g(q->m_mutex);
        early.swap(q->m_early);
    }
    for (auto &t : early)
        post(QCoreApplication::instance(), std::move(t));
}

// ---- global queues -------------------------------------------------------------------------

class GlobalQueue final : public FMQueue {
public:
    explicit GlobalQueue(FMPool &pool) : m_pool(pool) {}
    void async(FMTask task) override { m_pool.submit(std::move(task)); }
    // True on any worker of the pool, whichever task it runs. A serial queue's task on the same
    // pool therefore also counts as inside, and a sync to the global queue from there runs in
    // place.
    bool isCurrent() const override { return t_currentPool == &m_pool; }
    std::string label() const override { return m_pool.name(); }

private:
    FMPool &m_pool;
};

FMPool &poolFor(FMQoS qos) {
    // Never destroyed: detached workers may still be finishing tasks while the process exits.
    static FMPool *pools[4] = {
        new FMPool("bm-user"), new FMPool("bm-default"), new FMPool("bm-utility"),
        new FMPool("bm-background")};
    // The enum value is the index, so the pools must stay in the order of FMQoS: Utility is 2 and
    // picks "bm-utility".
    return *pools[static_cast<int>(qos)];
}

// ---- serial queues -------------------------------------------------------------------------

class SerialQueue final : public FMQueue {
public:
    SerialQueue(std::string label, FMPool &pool) : m_label(std::move(label)), m_pool(pool) {}

    // At most one drain() is submitted or running at a time, which is what makes the queue serial
    // on a pool of many threads. The first task sets m_draining and submits the drain; tasks added
    // meanwhile are only appended, and the running drain picks them up.
    void async(FMTask task) override {
        {
            std::lock_guard g(m_mutex);
            m_tasks.push_back(std::move(task));
            if (m_draining)
                return;
            m_draining = true;
        }
        // The reference held by the pool task keeps the queue alive until it is drained, so tasks
        // already queued still run after the last outside reference is dropped. It also means the
        // queue must be owned by a shared_ptr.
        auto self = std::static_pointer_cast<SerialQueue>(shared_from_this());
        m_pool.submit([self] { self->drain(); });
    }
    bool isCurrent() const override { return t_currentQueue == this; }
    std::string label() const override { return m_label; }

private:
    void drain() {
        const void *outer = t_currentQueue;
        t_currentQueue = this;
        for (;;) {
            FMTask task;
            {
                std::lock_guard g(m_mutex);
                if (m_tasks.empty()) {
                    // Cleared under the same lock that found the list empty. With a gap between
                    // the two, async could append a task, see a drain still marked as running and
                    // submit none, and the task would be stranded.
                    m_draining = false;
                    break;
                }
                task = std::move(m_tasks.front());
                m_tasks.pop_front();
            }
            // Runs without the lock, so the task may post to its own queue. An exception is
            // dropped here and the loop goes on with the next task.
            runGuarded(task, m_label.c_str());
        }
        t_currentQueue = outer;
    }

    std::string m_label;
    FMPool &m_pool;
    std::mutex m_mutex;
    std::deque<FMTask> m_tasks;
    bool m_draining = false;
};

// ---- thread queues -------------------------------------------------------------------------

class QueueThread final : public QThread {
public:
    explicit QueueThread(std::string label) : m_label(std::move(label)) {}
    void run() override {
        setThreadName(m_label);
        exec();
    }

private:
    std::string m_label;
};

class ThreadQueue final : public FMQueue {
public:
    // m_label must stay declared before m_thread, because the thread's name is copied from it. The
    // context moves to the thread before the start; tasks posted before the loop runs wait in its
    // event queue.
    explicit ThreadQueue(std::string label) : m_label(std::move(label)), m_thread(m_label) {
        m_context = new QObject;
        m_context->moveToThread(&m_thread);
        m_thread.start();
    }
    // The last reference must not be dropped by a task of this queue itself.
    ~ThreadQueue() override {
        // Tasks posted earlier run first; then the context goes in its own thread and the loop
        // ends.
        QObject *context = m_context;
        QMetaObject::invokeMethod(
            context,
            [context] {
                delete context;
                QThread::currentThread()->quit();
            },
            Qt::QueuedConnection);
        // Blocks until the loop has ended. The closures made by async hold a bare `this`, so the
        // members must not go away while one can still run.
        m_thread.wait();
    }
    void async(FMTask task) override {
        QMetaObject::invokeMethod(
            m_context,
            [this, t = std::move(task)] {
                const void *outer = t_currentQueue;
                // The context only delivers events; this mark is what lets isCurrent() recognise a
                // task of the queue, and so lets sync run in place.
                t_currentQueue = this;
                runGuarded(t, m_label.c_str());
                t_currentQueue = outer;
            },
            Qt::QueuedConnection);
    }
    bool isCurrent() const override { return t_currentQueue == this; }
    std::string label() const override { return m_label; }

private:
    std::string m_label;
    QueueThread m_thread;
    QObject *m_context;
};

}  // namespace

// ---- FMQueue -------------------------------------------------------------------------------

void FMQueue::sync(const FMTask &task) {
    // Only the innermost queue is recognised. If a task of serial queue A syncs to B, B's task
    // must not sync back to A: A's thread is blocked and B would wait for it forever. In place, an
    // exception goes straight to the caller.
    if (isCurrent()) {
        task();
        return;
    }
    // The promise is shared with the task: should the caller ever stop waiting, the task still
    // has something to set.
    auto done = std::make_shared<std::promise<void>>();
    std::future<void> result = done->get_future();
    // The task is captured by reference, which holds because the caller blocks below until it has
    // finished. Catching here keeps the exception from reaching the queue's own guard, which would
    // log it and leave the caller with nothing.
    async([&task, done] {
        try {
            task();
            done->set_value();
        } catch (...) {
            done->set_exception(std::current_exception());
        }
    });
    {
        // On a pool thread this frees a place under the cap, so the awaited task can get a thread
        // even when the pool is full. The scope ends before get(), so the thread counts as running
        // again before an exception is rethrown.
        FMBlockingWait waiting;
        result.wait();
    }
    result.get();
}

// The queue objects below are never destroyed, for the same reason as the pools: a worker that
// finishes a task while the process exits may still post to them.
FMQueueRef FMMainQueue() {
    static FMQueueRef *q = new FMQueueRef(std::make_shared<MainQueue>());
    return *q;
}

bool FMIsMainThread() {
    QCoreApplication *app = QCoreApplication::instance();
    // False on every thread while no application object exists, even on the one that will later
    // create it.
    return app && QThread::currentThread() == app->thread();
}

FMQueueRef FMGlobalQueue(FMQoS qos) {
    // Indexed like the pools, so these entries too must follow the order of FMQoS.
    static FMQueueRef *queues = new FMQueueRef[4]{
        std::make_shared<GlobalQueue>(poolFor(FMQoS::UserInitiated)),
        std::make_shared<GlobalQueue>(poolFor(FMQoS::Default)),
        std::make_shared<GlobalQueue>(poolFor(FMQoS::Utility)),
        std::make_shared<GlobalQueue>(poolFor(FMQoS::Background))};
    return queues[static_cast<int>(qos)];
}

FMQueueRef FMSerialQueue(std::string label, FMQoS qos) {
    return std::make_shared<SerialQueue>(std::move(label), poolFor(qos));
}

FMQueueRef FMThreadQueue(std::string label) { return std::make_shared<ThreadQueue>(std::move(label)); }

std::thread FMStartThread(const std::string &name, FMTask loop) {
    // The name is copied into the closure because the caller's string may be gone when the thread
    // starts. The caller must join or detach the returned thread; destroying it while joinable
    // terminates the process.
    return std::thread([name, loop = std::move(loop)] {
        setThreadName(name);
        runGuarded(loop, name.c_str());
    });
}

// ---- FMPool --------------------------------------------------------------------------------

FMPool::FMPool(std::string name, std::size_t cap, FMDuration idleRetire, FMClock &clock,
               std::size_t hardLimit)
    : m_name(std::move(name)), m_cap(std::max<std::size_t>(cap, 1)), m_idleRetire(idleRetire),
      m_clock(clock), m_hardLimit(std::max(hardLimit, m_cap)) {
    // Taking and releasing the mutex before the notify closes a gap: a worker that has just read
    // the old time still holds it until it blocks. Without this the notify could fall between its
    // check and its wait and be lost.
    m_listener = m_clock.addAdvanceListener([this] {
        { std::lock_guard g(m_mutex); }
        m_cv.notify_all();
    });
}

// Tasks already queued still run, since a worker leaves only when it finds the list empty. The
// threads are detached and cannot be joined, so the destructor waits for their count to reach zero
// instead.
FMPool::~FMPool() {
    m_clock.removeAdvanceListener(m_listener);
    std::unique_lock lk(m_mutex);
    m_stop = true;
    m_cv.notify_all();
    m_exitCv.wait(lk, [this] { return m_threads == 0; });
}

void FMPool::submit(FMTask task) {
    std::lock_guard g(m_mutex);
    m_tasks.push_back(std::move(task));
    growLocked();
}

// Compares queue length with idle threads, as a woken thread counts as idle until it holds the
// lock again. With 2 idle and 3 tasks queued, the third task gets a new thread if the limits
// allow; with 2 tasks, one idle thread is notified.
void FMPool::growLocked() {
    // Every idle thread takes one task; tasks beyond them get a new thread while the threads that
    // run (not wait) are under the cap.
    if (m_tasks.size() > m_idle && m_threads - m_waiting < m_cap && m_threads < m_hardLimit) {
        // Counted before the thread exists, so the next submit already sees it in the limits and
        // the destructor waits for it.
        ++m_threads;
        std::thread([this] { worker(); }).detach();
    } else if (!m_tasks.empty()) {
        // At a limit with nobody idle this wakes no one. The task then waits until a busy worker
        // finishes and looks at the list again.
        m_cv.notify_one();
    }
}

FMPool *FMPool::current() { return t_currentPool; }

// With a cap of 64 and 64 busy threads, one wait leaves 63 running, so a queued task gets a 65th
// thread, as long as the hard limit allows it.
void FMPool::beginWait() {
    std::lock_guard g(m_mutex);
    ++m_waiting;
    // The work waited for may be queued behind this very task: it gets a thread now.
    if (!m_tasks.empty())
        growLocked();
}

// Nothing is stopped when the wait ends, so more threads than the cap may run for a while. That
// only holds back new threads until the number falls.
void FMPool::endWait() {
    std::lock_guard g(m_mutex);
    --m_waiting;
}

std::size_t FMPool::waitingCount() const {
    std::lock_guard g(m_mutex);
    return m_waiting;
}

std::size_t FMPool::threadCount() const {
    std::lock_guard g(m_mutex);
    return m_threads;
}

std::size_t FMPool::idleCount() const {
    std::lock_guard g(m_mutex);
    return m_idle;
}

void FMPool::worker() {
    setThreadName(m_name);
    t_currentPool = this;
    std::unique_lock lk(m_mutex);
    for (;;) {
        if (m_tasks.empty() && !m_stop) {
            ++m_idle;
            // Fixed once per idle spell, so a wakeup that brings no task does not extend the
            // thread's life.
            const FMSteady::time_point retireAt = m_clock.now() + m_idleRetire;
            while (m_tasks.empty() && !m_stop && m_clock.now() < retireAt)
                m_clock.waitUntil(m_cv, lk, retireAt);
            --m_idle;
        }
        // Tested after the stop flag has ended the idle wait, so a stopping pool first empties its
        // list.
        if (m_tasks.empty())
            break;  // retired after idling, or the pool stops
        FMTask task = std::move(m_tasks.front());
        m_tasks.pop_front();
        lk.unlock();
        runGuarded(task, m_name.c_str());
        task = nullptr;  // release captures outside the lock
        lk.lock();
    }
    --m_threads;
    // Notified with the lock still held: the destructor needs that lock to return from its wait,
    // so it cannot destroy the condition variable during this call.
    m_exitCv.notify_all();
}

// ---- FMGroup -------------------------------------------------------------------------------

std::shared_ptr<FMGroup> FMGroup::create() { return std::shared_ptr<FMGroup>(new FMGroup); }

void FMGroup::enter() {
    std::lock_guard g(m_mutex);
    ++m_count;
}

// Every enter() needs exactly one leave(). The call that brings the count to zero takes the whole
// notify list, so each registered task is posted once and a later round of enter() and leave()
// starts with an empty list.
void FMGroup::leave() {
    std::vector<std::pair<FMQueueRef, FMTask>> notify;
    {
        std::lock_guard g(m_mutex);
        if (--m_count > 0)
            return;
        m_count = 0;
        notify.swap(m_notify);
        m_cv.notify_all();
    }
    // Posted after the group's lock is released, so no queue's lock is taken while it is held.
    for (auto &[q, t] : notify)
        q->async(std::move(t));
}

void FMGroup::async(const FMQueueRef &queue, FMTask task) {
    // Entered on the calling thread before the task is queued, so a wait or notify that follows at
    // once already counts it.
    enter();
    // The closure owns a reference to the group, so a caller may drop its own while tasks are
    // still out.
    queue->async([self = shared_from_this(), t = std::move(task)] {
        runGuarded(t, "group");
        self->leave();
    });
}

void FMGroup::notify(const FMQueueRef &queue, FMTask task) {
    {
        std::lock_guard g(m_mutex);
        // Checked and appended under the lock that leave() uses to take the list; otherwise the
        // last leave could slip in between and the task would never be posted.
        if (m_count > 0) {
            m_notify.emplace_back(queue, std::move(task));
            return;
        }
    }
    queue->async(std::move(task));
}

bool FMGroup::wait(FMDuration timeout, FMClock &clock) {
    return waitUntil(clock.now() + timeout, clock);
}

bool FMGroup::waitUntil(FMSteady::time_point deadline, FMClock &clock) {
    FMBlockingWait waiting;
    // Wakes the wait when a manual clock moves, with the same lock step as in the pool so that the
    // notify is not missed.
    int listener = clock.addAdvanceListener([this] {
        { std::lock_guard g(m_mutex); }
        m_cv.notify_all();
    });
    std::unique_lock lk(m_mutex);
    while (m_count > 0 && clock.now() < deadline)
        clock.waitUntil(m_cv, lk, deadline);
    // Read from the count rather than the clock, so a group that empties just as the deadline
    // passes still reports true.
    bool empty = m_count == 0;
    // Released before the listener is removed, because the listener takes this mutex itself.
    lk.unlock();
    clock.removeAdvanceListener(listener);
    return empty;
}

void FMGroup::wait() {
    FMBlockingWait waiting;
    std::unique_lock lk(m_mutex);
    m_cv.wait(lk, [this] { return m_count == 0; });
}

// ---- FMTimers ------------------------------------------------------------------------------

struct FMTimers::Entry {
    Id id;
    // Also the entry's key in m_due. It changes only in fireDue, under m_mutex and while the entry
    // is out of the map.
    FMSteady::time_point when;
    FMDuration interval;  // zero: one-shot
    FMQueueRef queue;
    FMTask task;
    FMRunMode mode;
    // Atomic because the queued closure reads it on the queue's thread without m_mutex.
    std::atomic<bool> cancelled{false};
    std::atomic<bool> pending{false};  // a firing is queued and has not started
};

FMTimers::FMTimers(FMClock &clock) : m_clock(clock) {
    // The thread that moves the clock does the firing itself, so due tasks are on their queues
    // when the listener returns. Only then is the timer thread woken to work out its next
    // deadline.
    m_listener = m_clock.addAdvanceListener([this] {
        fireDue();
        { std::lock_guard g(m_mutex); }
        m_cv.notify_all();
    });
    m_thread = std::thread([this] { thread(); });
}

// Entries that are not yet due are dropped. A firing already handed to a queue owns its entry and
// can still run after this object is gone.
FMTimers::~FMTimers() {
    m_clock.removeAdvanceListener(m_listener);
    {
        std::lock_guard g(m_mutex);
        m_stop = true;
    }
    m_cv.notify_all();
    m_thread.join();
}

FMTimers &FMTimers::shared() {
    static FMTimers *timers = new FMTimers(FMClockNow());  // lives as long as the process
    return *timers;
}

FMTimers::Id FMTimers::after(FMDuration delay, FMQueueRef queue, FMTask task, FMRunMode mode) {
    return schedule(m_clock.now() + delay, FMDuration::zero(), std::move(queue), std::move(task),
                    mode);
}

FMTimers::Id FMTimers::every(FMDuration interval, FMQueueRef queue, FMTask task, FMRunMode mode) {
    // Zero marks a one-shot entry, so a repeating timer with no positive interval is raised to 1
    // ms.
    if (interval <= FMDuration::zero())
        interval = std::chrono::milliseconds(1);
    return schedule(m_clock.now() + interval, interval, std::move(queue), std::move(task), mode);
}

FMTimers::Id FMTimers::schedule(FMSteady::time_point when, FMDuration interval, FMQueueRef queue,
                                FMTask task, FMRunMode mode) {
    auto e = std::make_shared<Entry>();
    e->when = when;
    e->interval = interval;
    // Default mode ignores the caller's queue, since the gate works on the main thread.
    e->queue = mode == FMRunMode::Default ? FMMainQueue() : std::move(queue);
    e->task = std::move(task);
    e->mode = mode;
    {
        std::lock_guard g(m_mutex);
        e->id = m_nextId++;
        m_byId[e->id] = e;
        m_due.emplace(when, e);
    }
    // The new deadline may be earlier than the one the timer thread sleeps towards, so it has to
    // look again.
    m_cv.notify_all();
    return e->id;
}

// An unknown id is ignored. The entry stays in m_due until its deadline, where fireDue sees the
// flag and discards it, so the task and its captures may live until then.
void FMTimers::cancel(Id id) {
    std::lock_guard g(m_mutex);
    auto it = m_byId.find(id);
    if (it == m_byId.end())
        return;
    it->second->cancelled = true;
    m_byId.erase(it);
}

void FMTimers::thread() {
    setThreadName("bm-timers");
    std::unique_lock lk(m_mutex);
    while (!m_stop) {
        if (m_due.empty()) {
            m_cv.wait(lk);
            continue;
        }
        // Read afresh on each pass, because the wait can end through a new timer, a stop or a
        // clock move as well as through the deadline.
        FMSteady::time_point next = m_due.begin()->first;
        if (m_clock.now() < next) {
            m_clock.waitUntil(m_cv, lk, next);
            continue;
        }
        // fireDue takes m_fireMutex and then m_mutex, so entering it with m_mutex held would
        // deadlock.
        lk.unlock();
        fireDue();
        lk.lock();
    }
}

void FMTimers::fireDue() {
    // One firer at a time keeps firings in deadline order between the timer thread and advance().
    std::lock_guard f(m_fireMutex);
    // Collected first and fired after m_mutex is released, so no queue is called under it and
    // other threads can schedule or cancel meanwhile.
    std::vector<std::shared_ptr<Entry>> due;
    {
        std::lock_guard g(m_mutex);
        const FMSteady::time_point now = m_clock.now();
        while (!m_due.empty() && m_due.begin()->first <= now) {
            auto e = m_due.begin()->second;
            m_due.erase(m_due.begin());
            if (e->cancelled)
                continue;
            due.push_back(e);
            if (e->interval > FMDuration::zero()) {
                // Missed periods are skipped: the next firing is the next period after now.
                e->when += e->interval;
                // Due at 100 with interval 10 and now 104, the next time is 110. With now 135, 110
                // has passed too, so it becomes 145, counted from now. Either way it lies after
                // now, which keeps this loop from picking the entry up again.
                if (e->when <= now)
                    e->when = now + e->interval;
                m_due.emplace(e->when, e);
            } else {
                m_byId.erase(e->id);
            }
        }
    }
    for (auto &e : due)
        fire(e);
}

// At most one firing of an entry waits at a time. For Default mode the flag stays set while the
// gate holds the closure, so a timer that comes due many times during a dialog runs once
// afterwards.
void FMTimers::fire(const std::shared_ptr<Entry> &e) {
    if (e->pending.exchange(true))
        return;  // the previous firing has not run yet
    auto run = [e] {
        // Cleared before the task runs, so a period that comes due during a long run queues one
        // more.
        e->pending = false;
        if (!e->cancelled)
            runGuarded(e->task, "timer");
    };
    if (e->mode == FMRunMode::Default)
        e->queue->async([run] { FMGate::shared().whenOpen(run); });
    else
        e->queue->async(run);
}

FMTimers::Id FMAfter(FMDuration delay, FMQueueRef queue, FMTask task, FMRunMode mode) {
    return FMTimers::shared().after(delay, std::move(queue), std::move(task), mode);
}

// ---- FMGate --------------------------------------------------------------------------------

FMGate &FMGate::shared() {
    static FMGate *gate = new FMGate;
    return *gate;
}

// m_closed counts the open scopes of our own. The widget checks need a QApplication; with a plain
// QCoreApplication the count alone decides.
bool FMGate::isOpen() const {
    if (m_closed > 0)
        return false;
    if (qobject_cast<QApplication *>(QCoreApplication::instance()))
        return !QApplication::activeModalWidget() && !QApplication::activePopupWidget();
    return true;
}

void FMGate::whenOpen(FMTask task) {
    // m_held and the counters have no lock and belong to the main thread, so other threads send
    // the task over first.
    if (!FMIsMainThread()) {
        FMMainQueue()->async([t = std::move(task)]() mutable { FMGate::shared().whenOpen(std::move(t)); });
        return;
    }
    // Even with the gate open the task goes through the list and a timer, so it keeps its place
    // behind earlier ones and does not run inside the caller.
    m_held.push_back(std::move(task));
    scheduleFlush(0);
}

void FMGate::close() { ++m_closed; }

void FMGate::open() {
    // Scopes may nest: only the last one to end starts a flush, and an open() without a close()
    // changes nothing.
    if (m_closed > 0 && --m_closed == 0 && !m_held.empty())
        scheduleFlush(0);
}

void FMGate::scheduleFlush(int delayMs) {
    // One flush is pending at a time, and a further request joins it. A gate that opens during a
    // 100 ms recheck is therefore flushed when that recheck comes.
    if (m_flushScheduled)
        return;
    m_flushScheduled = true;
    QTimer::singleShot(delayMs, QCoreApplication::instance(), [this] {
        // Reset before the flush, because a task may run a nested event loop and tasks held
        // meanwhile need a flush of their own.
        m_flushScheduled = false;
        flush();
    });
}

void FMGate::flush() {
    while (!m_held.empty()) {
        // Asked again before each task, since the one just run may have closed the gate or opened
        // a dialog; the rest then stay held in order.
        if (!isOpen()) {
            // Our own scopes reopen the gate through open(); a modal or popup widget of someone
            // else gives no such sign, so look again shortly.
            if (m_closed == 0)
                scheduleFlush(100);
            return;
        }
        FMTask task = std::move(m_held.front());
        // Removed before it runs, so a flush from a nested loop inside the task does not run it a
        // second time.
        m_held.pop_front();
        runGuarded(task, "default mode");
    }
}

#include "FMTestSupport.h"
#include "platform/FMDispatch.h"

#include <QCoreApplication>
#include <QDialog>
#include <QEventLoop>
#include <QThread>
#include <QTimer>

#include <sched.h>

#include <future>
#include <latch>
#include <mutex>
#include <vector>

using namespace std::chrono_literals;

namespace {

// Collects labels from any thread.
struct Trace {
    std::mutex m;
    std::vector<std::string> items;
    void add(std::string s) {
        std::lock_guard g(m);
        items.push_back(std::move(s));
    }
    std::vector<std::string> get() {
        std::lock_guard g(m);
        return items;
    }
    bool has(const std::string &s) {
        auto v = get();
        return std::find(v.begin(), v.end(), s) != v.end();
    }
};

}  // namespace

TEST(Dispatch, SerialQueueRunsInOrderOneAtATime) {
    auto q = FMSerialQueue("test.serial");
    std::vector<int> order;
    std::atomic<int> running{0};
    std::atomic<bool> overlapped{false};
    auto group = FMGroup::create();
    // Posting from several threads: each poster's tasks stay in its order.
    std::vector<std::thread> posters;
    std::mutex orderMutex;
    for (int t = 0; t < 4; ++t) {
        posters.emplace_back([&, t] {
            for (int i = 0; i < 250; ++i) {
                group->async(q, [&, t, i] {
                    if (running.fetch_add(1) != 0)
                        overlapped = true;
                    {
                        std::lock_guard g(orderMutex);
                        order.push_back(t * 1000 + i);
                    }
                    running.fetch_sub(1);
                });
            }
        });
    }
    for (auto &p : posters)
        p.join();
    FMSystemClock clock;
    ASSERT_TRUE(group->wait(30s, clock));
    EXPECT_FALSE(overlapped);
    ASSERT_EQ(order.size(), 1000u);
    int last[4] = {-1, -1, -1, -1};
    for (int v : order) {
        int t = v / 1000, i = v % 1000;
        EXPECT_EQ(i, last[t] + 1) << "poster " << t;
        last[t] = i;
    }
}

TEST(Dispatch, SerialQueuesDoNotBlockEachOther) {
    // Each strand's task waits until the other strand's task has started.
    auto a = FMSerialQueue("test.a");
    auto b = FMSerialQueue("test.b");
    std::latch both(2);
    auto group = FMGroup::create();
    group->async(a, [&] { both.arrive_and_wait(); });
    group->async(b, [&] { both.arrive_and_wait(); });
    FMSystemClock clock;
    EXPECT_TRUE(group->wait(30s, clock));
}

TEST(Dispatch, FortyBlockingTasksFinishOnTwoCores) {
    cpu_set_t set;
    CPU_ZERO(&set);
    CPU_SET(0, &set);
    CPU_SET(1, &set);
    ASSERT_EQ(sched_setaffinity(0, sizeof set, &set), 0);
    // Every task blocks until all 40 run at once: only a pool that grows past the core count
    // gets there.
    std::latch all(40);
    auto group = FMGroup::create();
    for (int i = 0; i < 40; ++i)
        group->async(FMGlobalQueue(FMQoS::Utility), [&] { all.arrive_and_wait(); });
    FMSystemClock clock;
    EXPECT_TRUE(group->wait(30s, clock));
}

TEST(Dispatch, PoolStopsGrowingAtItsCapAndRetiresIdleThreadsByItsClock) {
    FMManualClock clock;
    FMPool pool("test-pool", 3, 10s, clock);
    std::promise<void> release;
    std::shared_future<void> go = release.get_future().share();
    std::atomic<int> running{0}, done{0};
    for (int i = 0; i < 5; ++i)
        pool.submit([&, go] {
            running.fetch_add(1);
            go.wait();
            done.fetch_add(1);
        });
    auto spinUntil = [](const std::function<bool()> &c) {
        for (int i = 0; i < 20000 && !c(); ++i)
            std::this_thread::sleep_for(1ms);  // polls a state, bounded; no rule of time
        return c();
    };
    ASSERT_TRUE(spinUntil([&] { return running.load() == 3; }));
    EXPECT_EQ(pool.threadCount(), 3u);
    release.set_value();
    // The two queued tasks run on the same three threads.
    ASSERT_TRUE(spinUntil([&] { return done.load() == 5 && pool.idleCount() == 3; }));
    EXPECT_EQ(pool.threadCount(), 3u);
    clock.advance(9s);
    EXPECT_EQ(pool.threadCount(), 3u);
    clock.advance(1s);
    EXPECT_TRUE(spinUntil([&] { return pool.threadCount() == 0; }));
    // A task after the retirement starts a thread again.
    std::promise<void> ran;
    pool.submit([&] { ran.set_value(); });
    EXPECT_EQ(ran.get_future().wait_for(10s), std::future_status::ready);
}

TEST(Dispatch, GroupNotifyRunsAfterTheLastTaskOnItsQueue) {
    FMTestApp();
    auto group = FMGroup::create();
    std::atomic<int> done{0};
    int seen = -1;
    bool onMain = false;
    std::latch release(1);
    for (int i = 0; i < 10; ++i)
        group->async(FMGlobalQueue(), [&] {
            release.wait();
            done.fetch_add(1);
        });
    group->notify(FMMainQueue(), [&] {
        seen = done.load();
        onMain = FMIsMainThread();
    });
    QCoreApplication::processEvents();
    EXPECT_EQ(seen, -1) << "notify ran before the tasks finished";
    release.count_down();
    ASSERT_TRUE(FMPumpUntil([&] { return seen >= 0; }));
    EXPECT_EQ(seen, 10);
    EXPECT_TRUE(onMain);

    // An empty group notifies at once (on the next turn of the queue).
    bool empty = false;
    FMGroup::create()->notify(FMMainQueue(), [&] { empty = true; });
    EXPECT_TRUE(FMPumpUntil([&] { return empty; }));
}

TEST(Dispatch, GroupWaitTimesOutByTheDrivenClock) {
    FMManualClock clock;
    auto group = FMGroup::create();
    group->enter();
    std::atomic<int> result{-1};
    const auto deadline = clock.now() + 10s;
    std::thread waiter([&] { result = group->waitUntil(deadline, clock) ? 1 : 0; });
    clock.advance(9s);
    // Still waiting: the deadline is on the manual clock, which has not reached it.
    EXPECT_EQ(result.load(), -1);
    clock.advance(1s);
    waiter.join();
    EXPECT_EQ(result.load(), 0);
    group->leave();
    EXPECT_TRUE(group->wait(0s, clock));
}

TEST(Dispatch, TimersFireByTheDrivenClockInDeadlineOrder) {
    FMManualClock clock;
    FMTimers timers(clock);
    auto q = FMSerialQueue("test.timers");
    Trace trace;
    timers.after(3s, q, [&] { trace.add("3s"); });
    timers.after(1s, q, [&] { trace.add("1s"); });
    auto cancelled = timers.after(2s, q, [&] { trace.add("cancelled"); });
    timers.cancel(cancelled);

    clock.advance(999ms);
    q->sync([] {});  // whatever came due has been posted by advance(); let it run
    EXPECT_TRUE(trace.get().empty());
    clock.advance(1ms);
    q->sync([] {});
    EXPECT_EQ(trace.get(), std::vector<std::string>{"1s"});
    clock.advance(5s);
    q->sync([] {});
    EXPECT_EQ(trace.get(), (std::vector<std::string>{"1s", "3s"}));
}

TEST(Dispatch, RepeatingTimerSkipsMissedPeriodsAndStopsWhenCancelled) {
    FMManualClock clock;
    FMTimers timers(clock);
    auto q = FMSerialQueue("test.repeat");
    std::atomic<int> fired{0};
    auto id = timers.every(2s, q, [&] { fired.fetch_add(1); });
    for (int i = 0; i < 3; ++i) {
        clock.advance(2s);
        q->sync([] {});
    }
    EXPECT_EQ(fired.load(), 3);
    clock.advance(10s);  // five periods at once: one firing, as a late run loop would give
    q->sync([] {});
    EXPECT_EQ(fired.load(), 4);
    clock.advance(2s);
    q->sync([] {});
    EXPECT_EQ(fired.load(), 5);
    timers.cancel(id);
    clock.advance(20s);
    q->sync([] {});
    EXPECT_EQ(fired.load(), 5);
}

TEST(Dispatch, MainQueueKeepsTasksPostedBeforeTheApplicationExists) {
    // Run alone (as ctest does) this test posts before any application object exists.
    std::vector<int> order;
    FMMainQueue()->async([&] { order.push_back(1); });
    FMMainQueue()->async([&] { order.push_back(2); });
    FMTestApp();
    ASSERT_TRUE(FMPumpUntil([&] { return order.size() == 2; }));
    EXPECT_EQ(order, (std::vector<int>{1, 2}));
    FMMainQueue()->async([&] { order.push_back(3); });
    ASSERT_TRUE(FMPumpUntil([&] { return order.size() == 3; }));
}

TEST(Dispatch, RealClockTimerFiresOnTheMainQueue) {
    FMTestApp();
    FMSystemClock clock;
    FMTimers timers(clock);
    bool fired = false, onMain = false;
    timers.after(10ms, FMMainQueue(), [&] {
        fired = true;
        onMain = FMIsMainThread();
    });
    ASSERT_TRUE(FMPumpUntil([&] { return fired; }));
    EXPECT_TRUE(onMain);
}

TEST(Dispatch, MainQueueRunsInNestedLoopWhileDefaultModeTimerWaits) {
    FMTestApp();
    FMManualClock clock;
    FMTimers timers(clock);
    Trace trace;
    timers.after(1s, FMMainQueue(), [&] { trace.add("default timer"); }, FMRunMode::Default);
    timers.after(1s, FMMainQueue(), [&] { trace.add("common timer"); }, FMRunMode::Common);
    bool held = false;
    {
        // As an alert of ours runs its loop.
        FMGateClosed alert;
        QEventLoop nested;
        FMMainQueue()->async([&] {
            trace.add("main task");
            clock.advance(1s);
            // Quit only after the timers' posts have been delivered inside this loop.
            FMMainQueue()->async([&] {
                FMMainQueue()->async([&] {
                    FMGate::shared().whenOpen([&] { trace.add("deferred"); });
                    held = !trace.has("default timer");
                    nested.quit();
                });
            });
        });
        nested.exec();
    }
    EXPECT_EQ(trace.get(), (std::vector<std::string>{"main task", "common timer"}));
    EXPECT_TRUE(held);
    ASSERT_TRUE(FMPumpUntil([&] { return trace.get().size() == 4; }));
    EXPECT_EQ(trace.get(),
              (std::vector<std::string>{"main task", "common timer", "default timer", "deferred"}));
}

TEST(Dispatch, DefaultModeTimerHeldByTheGateRunsOnceWhenItOpens) {
    FMTestApp();
    FMManualClock clock;
    FMTimers timers(clock);
    int runs = 0;
    timers.every(1s, FMMainQueue(), [&] { ++runs; }, FMRunMode::Default);
    {
        FMGateClosed menu;
        for (int i = 0; i < 3; ++i) {
            clock.advance(1s);
            QCoreApplication::processEvents();
        }
        EXPECT_EQ(runs, 0);
    }
    ASSERT_TRUE(FMPumpUntil([&] { return runs > 0; }));
    // Nothing else is due: the three periods that passed while closed gave one run.
    bool turned = false;
    FMMainQueue()->async([&] { FMMainQueue()->async([&] { turned = true; }); });
    ASSERT_TRUE(FMPumpUntil([&] { return turned; }));
    EXPECT_EQ(runs, 1);
    clock.advance(1s);
    ASSERT_TRUE(FMPumpUntil([&] { return runs == 2; }));
}

TEST(Dispatch, GateWaitsForAModalDialogOfQt) {
    FMTestApp();
    Trace trace;
    QDialog dialog;
    dialog.setModal(true);
    QTimer::singleShot(0, &dialog, [&] {
        EXPECT_FALSE(FMGate::shared().isOpen());
        FMGate::shared().whenOpen([&] { trace.add("deferred"); });
        FMMainQueue()->async([&] {
            trace.add("common");
            dialog.accept();
        });
    });
    dialog.exec();
    trace.add("closed");
    ASSERT_TRUE(FMPumpUntil([&] { return trace.has("deferred"); }));
    EXPECT_EQ(trace.get(), (std::vector<std::string>{"common", "closed", "deferred"}));
}

TEST(Dispatch, ThreadQueueHostsAnEventLoop) {
    FMTestApp();
    auto q = FMThreadQueue("test.thread");
    std::promise<QThread *> timerThread;
    QThread *taskThread = nullptr;
    bool current = false;
    q->sync([&] {
        taskThread = QThread::currentThread();
        current = q->isCurrent();
        // A Qt timer fires only on a thread that runs its own event loop.
        QTimer::singleShot(1, [&] { timerThread.set_value(QThread::currentThread()); });
    });
    auto f = timerThread.get_future();
    ASSERT_EQ(f.wait_for(10s), std::future_status::ready);
    EXPECT_EQ(f.get(), taskThread);
    EXPECT_NE(taskThread, QCoreApplication::instance()->thread());
    EXPECT_TRUE(current);
    EXPECT_FALSE(q->isCurrent());
}

TEST(Dispatch, SyncInsideItsOwnQueueRunsInPlace) {
    auto q = FMSerialQueue("test.sync");
    int inner = 0;
    q->sync([&] { q->sync([&] { inner = 1; }); });
    EXPECT_EQ(inner, 1);
}

namespace {

// A queue over one pool of the test's own, so that its cap is small.
class PoolQueue final : public FMQueue {
public:
    explicit PoolQueue(FMPool &pool) : m_pool(pool) {}
    void async(FMTask task) override { m_pool.submit(std::move(task)); }
    // Never the caller's queue, so that sync always goes through the pool.
    bool isCurrent() const override { return false; }
    std::string label() const override { return m_pool.name(); }

private:
    FMPool &m_pool;
};

}  // namespace

// Parents that wait for a child queued on their own pool, far more of them than its cap: every
// parent is queued before any runs (the pool's threads are all held until then), so each child
// is queued behind all the parents, and the waiting parents must not hold the threads against
// their children.
TEST(Dispatch, ParentsWaitingForChildrenOnTheirOwnPoolNeverStarveThem) {
    enum class Wait { Group, GroupWithDeadline, Sync };
    for (Wait how : {Wait::Group, Wait::GroupWithDeadline, Wait::Sync}) {
        SCOPED_TRACE(static_cast<int>(how));
        constexpr int kCap = 8, kParents = 100;
        FMPool pool("test-parents", kCap);
        auto queue = std::make_shared<PoolQueue>(pool);
        std::promise<void> release;
        std::shared_future<void> go = release.get_future().share();
        std::latch holding(kCap);
        for (int i = 0; i < kCap; ++i)
            pool.submit([&holding, go] {
                holding.count_down();
                go.wait();
            });
        holding.wait();
        std::atomic<int> children{0};
        auto parents = FMGroup::create();
        for (int i = 0; i < kParents; ++i) {
            parents->async(queue, [&, how] {
                auto child = [&] { children.fetch_add(1); };
                FMSystemClock clock;
                auto g = FMGroup::create();
                switch (how) {
                case Wait::Sync:
                    queue->sync(child);
                    break;
                case Wait::Group:
                    g->async(queue, child);
                    g->wait();
                    break;
                case Wait::GroupWithDeadline:
                    g->async(queue, child);
                    EXPECT_TRUE(g->wait(60s, clock));
                    break;
                }
            });
        }
        release.set_value();
        FMSystemClock clock;
        ASSERT_TRUE(parents->wait(60s, clock)) << children.load() << " children ran";
        EXPECT_EQ(children.load(), kParents);
        EXPECT_EQ(pool.waitingCount(), 0u);
    }
}

TEST(Dispatch, SyncReleasesItsCallerWhenTheTaskThrows) {
    auto q = FMSerialQueue("test.sync.throws");
    EXPECT_THROW(q->sync([] { throw std::runtime_error("task failed"); }), std::runtime_error);
    // The queue goes on with the next task.
    int after = 0;
    q->sync([&] { after = 1; });
    EXPECT_EQ(after, 1);
}

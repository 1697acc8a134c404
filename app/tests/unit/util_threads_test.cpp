/*
 * Exercises the timed waits and the timeout thread, then the SDL event queue with the main-thread
 * tasks and the event loop, and last the text built for titles. Time checks compare ticks read
 * around a call, with a deadline as the lower bound and some slack above it. The event tests share
 * one SDL instance and its queue, so tests that run the loop flush the queue first.
 */
#include <atomic>
#include <gtest/gtest.h>
#include <vector>

#include <SDL2/SDL.h>

#include "events.h"
#include "tessview.h"
#include "util/sdl_compat.h"
#include "util/thread.h"
#include "util/tick.h"
#include "util/timeout.h"

namespace {

TEST(Thread, TimedWaitEndsAtItsDeadline) {
    struct tv_mutex mutex;
    struct tv_cond cond;
    ASSERT_TRUE(tv_mutex_init(&mutex));
    ASSERT_TRUE(tv_cond_init(&cond));

    tv_mutex_lock(&mutex);
    tv_tick deadline = tv_tick_now() + TV_TICK_FROM_MS(60);
    // The mutex must be held here: the wait releases it while blocked and holds it again on
    // return. Nobody signals the condition, so only the deadline can end the wait.
    bool signalled = tv_cond_timedwait(&cond, &mutex, deadline);
    tv_tick now = tv_tick_now();
    EXPECT_FALSE(signalled);
    EXPECT_GE(now, deadline);
    EXPECT_LT(now, deadline + TV_TICK_FROM_MS(50));

    // A deadline already passed is not waited for.
    tv_tick before = tv_tick_now();
    EXPECT_FALSE(tv_cond_timedwait(&cond, &mutex, before - 1000));
    EXPECT_LT(tv_tick_now() - before, TV_TICK_FROM_MS(5));
    tv_mutex_unlock(&mutex);

    tv_cond_destroy(&cond);
    tv_mutex_destroy(&mutex);
}

TEST(Tick, MillisecondsUntilRoundUp) {
    tv_tick now = tv_tick_now();
    EXPECT_EQ(tv_tick_ms_until(now - 1), 0u);
    // Rounding up gives 2 while fewer than 500 ticks have passed since now was read, and 1 after
    // that.
    uint32_t ms = tv_tick_ms_until(now + 1500);  // 1.5 ms ahead, minus the time since now
    EXPECT_GE(ms, 1u);
    EXPECT_LE(ms, 2u);
}

// Atomic because the timeout's thread writes these while the test's thread owns the probe.
struct TimeoutProbe {
    std::atomic<int> calls{0};
    std::atomic<tv_tick> at{0};
};

void on_timeout(struct tv_timeout *, void *userdata) {
    auto *probe = static_cast<TimeoutProbe *>(userdata);
    // The tick is stored before the count goes up, so whoever sees the call counted also sees its
    // tick.
    probe->at = tv_tick_now();
    ++probe->calls;
}

const struct tv_timeout_callbacks timeout_cbs = {on_timeout};

TEST(Timeout, FiresOnceAtDeadlineOrWhenStopped) {
    struct tv_timeout timeout;
    TimeoutProbe probe;
    ASSERT_TRUE(tv_timeout_init(&timeout));
    tv_tick deadline = tv_tick_now() + TV_TICK_FROM_MS(40);
    ASSERT_TRUE(tv_timeout_start(&timeout, deadline, &timeout_cbs, &probe));
    // The join must come before the checks, as it waits for the callback to finish with the probe,
    // which lives on this stack.
    tv_timeout_join(&timeout);
    EXPECT_EQ(probe.calls, 1);
    EXPECT_GE(probe.at.load(), deadline);
    tv_timeout_destroy(&timeout);

    // Stopped long before its deadline: the thread ends at once.
    TimeoutProbe stopped;
    // Destroyed above, so the same struct needs a new init before it can start again.
    ASSERT_TRUE(tv_timeout_init(&timeout));
    tv_tick start = tv_tick_now();
    ASSERT_TRUE(tv_timeout_start(&timeout, start + TV_TICK_FROM_SEC(60), &timeout_cbs, &stopped));
    tv_timeout_stop(&timeout);
    tv_timeout_join(&timeout);
    // A join that slept until the deadline would take 60 seconds, so 5 leaves ample room on a slow
    // machine.
    EXPECT_LT(tv_tick_now() - start, TV_TICK_FROM_SEC(5));
    tv_timeout_destroy(&timeout);
}

class SdlEvents : public ::testing::Test {
protected:
    // Runs once for the suite, not per test, so events left by one test are still queued in the
    // next.
    static void SetUpTestSuite() {
        ASSERT_EQ(SDL_Init(SDL_INIT_EVENTS), 0) << SDL_GetError();
        ASSERT_TRUE(tv_register_events());
    }
    static void TearDownTestSuite() { SDL_Quit(); }
};

// Pushes the size the vector had before, so n runs leave 0 to n - 1. The vector has no lock: two
// tasks must not run at once on different threads.
void record(void *userdata) {
    auto *v = static_cast<std::vector<int> *>(userdata);
    v->push_back((int) v->size());
}

TEST_F(SdlEvents, EngineEventsStartAtUserEvent) {
    // SDL gives applications the event numbers from 0x8000 up. The offsets 8 and 12 pin the order
    // of the engine's events, so inserting one before them shows here.
    EXPECT_EQ(TV_EVENT_NEW_FRAME, 0x8000);
    EXPECT_EQ(TV_EVENT_TIME_LIMIT_REACHED, 0x8008);
    EXPECT_EQ(TV_EVENT_DISCONNECTED_TIMEOUT, 0x800C);
}

TEST_F(SdlEvents, MainThreadTasksRunInOrderAndAllRunAtStop) {
    ASSERT_TRUE(tv_main_thread_init());
    std::vector<int> ran;
    std::vector<int> order;
    // Tasks posted from several threads before the stop: all run, each thread's in order.
    struct Poster {
        std::vector<int> *log;
        static int run(void *data) {
            for (int i = 0; i < 50; ++i) {
                tv_main_thread_post(record, static_cast<Poster *>(data)->log);
            }
            return 0;
        }
    } poster{&ran};
    for (int i = 0; i < 3; ++i) {
        ASSERT_TRUE(tv_main_thread_post(record, &order));
    }
    struct tv_thread thread;
    ASSERT_TRUE(tv_thread_create(&thread, Poster::run, "tessview-test", &poster));
    // Once the poster has ended, its 50 tasks are all queued, so a single drain below can be
    // expected to run every one.
    tv_thread_join(&thread, nullptr);

    // The event loop drains on its wake-up event...
    SDL_Event event;
    // Peeking leaves the event in the queue. The result is at most 1, the room given, however many
    // wake-ups are queued.
    ASSERT_EQ(SDL_PeepEvents(&event, 1, SDL_PEEKEVENT, TV_EVENT_RUN_ON_MAIN_THREAD,
                             TV_EVENT_RUN_ON_MAIN_THREAD), 1);
    tv_main_thread_run_pending();
    EXPECT_EQ(order, (std::vector<int>{0, 1, 2}));
    EXPECT_EQ(ran.size(), 50u);

    // ...and the stop runs whatever is left, then refuses new tasks.
    ASSERT_TRUE(tv_main_thread_post(record, &order));
    tv_main_thread_stop();
    EXPECT_EQ(order.size(), 4u);
    // A refused task is not kept either: the drain that follows still leaves four entries.
    EXPECT_FALSE(tv_main_thread_post(record, &order));
    tv_main_thread_run_pending();
    EXPECT_EQ(order.size(), 4u);
    tv_main_thread_destroy();
}

TEST_F(SdlEvents, EventLoopStatuses) {
    struct Case {
        uint32_t type;
        tessview_exit_code status;
    } cases[] = {
        {SDL_QUIT, TV_EXIT_SUCCESS},
        {TV_EVENT_TIME_LIMIT_REACHED, TV_EXIT_SUCCESS},
        {TV_EVENT_DEVICE_DISCONNECTED, TV_EXIT_DISCONNECTED},
        {TV_EVENT_DEMUXER_ERROR, TV_EXIT_FAILURE},
        {TV_EVENT_DECODER_ERROR, TV_EXIT_FAILURE},
        {TV_EVENT_RECORDER_ERROR, TV_EXIT_FAILURE},
        {TV_EVENT_CONTROLLER_ERROR, TV_EXIT_FAILURE},
    };
    for (const Case &c : cases) {
        // The loop returns at the first ending event, so one left from an earlier test or case
        // would decide the status.
        SDL_FlushEvents(SDL_FIRSTEVENT, SDL_LASTEVENT);
        // Events that do not end the loop are skipped on the way.
        ASSERT_TRUE(tv_push_event(TV_EVENT_OPEN_WINDOW));
        ASSERT_TRUE(tv_push_event_impl(c.type, nullptr, "test"));
        EXPECT_EQ(event_loop(false), c.status) << std::hex << c.type;
    }
}

TEST_F(SdlEvents, SigtermEndsTheLoopWithSuccess) {
    SDL_FlushEvents(SDL_FIRSTEVENT, SDL_LASTEVENT);
    // SDL's event subsystem catches SIGTERM and turns it into SDL_QUIT; without its handler the
    // signal would kill the test process.
    ASSERT_EQ(raise(SIGTERM), 0);
    EXPECT_EQ(event_loop(false), TV_EXIT_SUCCESS);
}

TEST(Session, ScidHas31BitsAndTitleIsCutOnUtf8Boundaries) {
    // If the top bit were left to chance, one call would pass half the time; a hundred in a row
    // practically never would.
    for (int i = 0; i < 100; ++i) {
        EXPECT_EQ(tessview_generate_scid() & 0x80000000u, 0u);
    }
    char title[256];
    tessview_build_terminal_title("Pixel 8", title, sizeof(title));
    EXPECT_STREQ(title, "tessview - Pixel 8");

    // The name is 119 bytes, and byte 118 is the first half of é. The whole character is dropped,
    // which leaves 117.
    std::string name(117, 'x');
    name += "\xc3\xa9";  // é across the 118-byte limit
    tessview_build_terminal_title(name.c_str(), title, sizeof(title));
    EXPECT_EQ(std::string(title), "tessview - " + std::string(117, 'x'));
}

// Only the control characters go; the printable rest of an escape sequence stays. U+009B is
// removed as a two-byte character, while U+00A0, with the same lead byte, is kept.
TEST(Session, DeviceNameLosesItsControlCharactersForTheTitles) {
    struct Case {
        const char *name;
        const char *title;
    } cases[] = {
        {"Pixel 8", "Pixel 8"},
        {"Bad\x1b]0;owned\x07Phone", "Bad]0;ownedPhone"},
        {"tab\there\nline\x7f", "tabhereline"},
        {"csi\xc2\x9b" "31m \xc2\xa0nbsp \xc3\xa9", "csi31m \xc2\xa0nbsp \xc3\xa9"},
        {"", ""},
    };
    for (const Case &c : cases) {
        char out[64];
        tessview_remove_control_chars(c.name, out, sizeof(out));
        EXPECT_STREQ(out, c.title) << c.name;
    }
    // Cut to the buffer, always terminated.
    char small[4];
    // The literal is split because \x would also take the letters a to f as hex digits. The
    // removed character uses no room: four bytes hold "abc" and the terminator.
    tessview_remove_control_chars("\x01" "abcdef", small, sizeof(small));
    EXPECT_STREQ(small, "abc");
}

}  // namespace

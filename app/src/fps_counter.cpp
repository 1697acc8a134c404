/*
 * Counts rendered and skipped frames under one mutex and logs the totals about once a second from
 * a thread of its own. The thread is created by the first start and then lives through stops,
 * sleeping on the condition until counting resumes or it is interrupted. Both the thread and the
 * callers that add frames test whether the second has run out, so whichever comes first makes the
 * report. Shutdown goes interrupt, join, destroy, since the thread uses the mutex and the
 * condition until it returns.
 */
#include "fps_counter.h"

#include "util/log.h"

#define TV_FPS_COUNTER_INTERVAL TV_TICK_FROM_SEC(1)

// On failure nothing stays initialised, so destroy belongs only after a successful init.
bool tv_fps_counter_init(struct tv_fps_counter *counter) {
    if (!tv_mutex_init(&counter->mutex)) {
        return false;
    }
    if (!tv_cond_init(&counter->cond)) {
        tv_mutex_destroy(&counter->mutex);
        return false;
    }
    counter->thread.thread = nullptr;
    counter->thread_started = false;
    counter->started.store(false);
    counter->interrupted = false;
    counter->nr_rendered = 0;
    counter->nr_skipped = 0;
    counter->next_timestamp = 0;
    counter->now = tv_tick_now;
    return true;
}

void tv_fps_counter_destroy(struct tv_fps_counter *counter) {
    tv_cond_destroy(&counter->cond);
    tv_mutex_destroy(&counter->mutex);
}

// Called with the mutex held.
static void display_fps(struct tv_fps_counter *counter) {
    if (counter->nr_skipped) {
        LOGI("%u fps (+%u frames skipped)", counter->nr_rendered, counter->nr_skipped);
    } else {
        LOGI("%u fps", counter->nr_rendered);
    }
}

// Called with the mutex held; true when a report was made.
static bool check_interval_expired(struct tv_fps_counter *counter, tv_tick now) {
    if (now < counter->next_timestamp) {
        return false;
    }
    display_fps(counter);
    counter->nr_rendered = 0;
    counter->nr_skipped = 0;
    // The next report at the first whole second (since the start) after now.
    tv_tick elapsed = (now - counter->next_timestamp) / TV_FPS_COUNTER_INTERVAL;
    // With next_timestamp at 5 s and now at 7.3 s, elapsed is 2 and the next report falls at 8 s;
    // the seconds missed in between get no report of their own.
    counter->next_timestamp += (elapsed + 1) * TV_FPS_COUNTER_INTERVAL;
    return true;
}

static int run_fps_counter(void *data) {
    auto *counter = (struct tv_fps_counter *) data;
    tv_mutex_lock(&counter->mutex);
    while (!counter->interrupted) {
        // Idle wait without a timeout. Both waits sit in loops because a condition can wake up
        // with nothing changed.
        while (!counter->interrupted && !counter->started.load()) {
            tv_cond_wait(&counter->cond, &counter->mutex);
        }
        while (!counter->interrupted && counter->started.load()) {
            check_interval_expired(counter, counter->now());
            // The clock may be a test's: wait by its own reckoning of the remaining time.
            tv_tick remaining = counter->next_timestamp - counter->now();
            tv_cond_timedwait(&counter->cond, &counter->mutex, tv_tick_now() + remaining);
        }
    }
    tv_mutex_unlock(&counter->mutex);
    return 0;
}

bool tv_fps_counter_start(struct tv_fps_counter *counter) {
    tv_mutex_lock(&counter->mutex);
    counter->interrupted = false;
    counter->next_timestamp = counter->now() + TV_FPS_COUNTER_INTERVAL;
    counter->nr_rendered = 0;
    counter->nr_skipped = 0;
    tv_mutex_unlock(&counter->mutex);

    // Set after the reset, so that on a start from the stopped state add_frame lets frames in only
    // once the old totals are gone.
    counter->started.store(true);
    tv_cond_signal(&counter->cond);

    // thread_started is a plain bool used without the mutex here, in interrupt and in join, so
    // these calls must not run concurrently.
    if (!counter->thread_started) {
        if (!tv_thread_create(&counter->thread, run_fps_counter, "tessview-fps", counter)) {
            LOGE("Could not start FPS counter thread");
            return false;
        }
        counter->thread_started = true;
    }
    LOGI("FPS counter started");
    return true;
}

void tv_fps_counter_stop(struct tv_fps_counter *counter) {
    counter->started.store(false);
    tv_cond_signal(&counter->cond);
    LOGI("FPS counter stopped");
}

bool tv_fps_counter_is_started(struct tv_fps_counter *counter) {
    return counter->started.load();
}

static void add_frame(struct tv_fps_counter *counter, bool rendered) {
    if (!counter->started.load()) {
        return;
    }
    tv_mutex_lock(&counter->mutex);
    // After a report this frame is the first of the new second.
    check_interval_expired(counter, counter->now());
    if (rendered) {
        ++counter->nr_rendered;
    } else {
        ++counter->nr_skipped;
    }
    tv_mutex_unlock(&counter->mutex);
}

void tv_fps_counter_add_rendered_frame(struct tv_fps_counter *counter) {
    add_frame(counter, true);
}

void tv_fps_counter_add_skipped_frame(struct tv_fps_counter *counter) {
    add_frame(counter, false);
}

void tv_fps_counter_interrupt(struct tv_fps_counter *counter) {
    if (!counter->thread_started) {
        return;
    }
    tv_mutex_lock(&counter->mutex);
    // Changed under the mutex, so the thread cannot test the old value and then miss the signal
    // before it sleeps.
    counter->interrupted = true;
    tv_cond_signal(&counter->cond);
    tv_mutex_unlock(&counter->mutex);
}

void tv_fps_counter_join(struct tv_fps_counter *counter) {
    if (counter->thread_started) {
        tv_thread_join(&counter->thread, nullptr);
    }
}

// The frame-rate counter: logs rendered and skipped frames once a second while started.
#pragma once

#include <atomic>
#include <cstdint>

#include "util/thread.h"
#include "util/tick.h"

struct tv_fps_counter {
    struct tv_thread thread;
    struct tv_mutex mutex;
    struct tv_cond cond;
    bool thread_started;
    // Read without the mutex by the screen for every frame.
    std::atomic<bool> started;
    bool interrupted;
    uint32_t nr_rendered;
    uint32_t nr_skipped;
    tv_tick next_timestamp;
    // The clock (tv_tick_now; tests set their own).
    tv_tick (*now)(void);
};

bool tv_fps_counter_init(struct tv_fps_counter *counter);
void tv_fps_counter_destroy(struct tv_fps_counter *counter);

// Resets the counts and the report time; starts the thread the first time.
bool tv_fps_counter_start(struct tv_fps_counter *counter);
void tv_fps_counter_stop(struct tv_fps_counter *counter);
bool tv_fps_counter_is_started(struct tv_fps_counter *counter);

// Only while started.
void tv_fps_counter_add_rendered_frame(struct tv_fps_counter *counter);
void tv_fps_counter_add_skipped_frame(struct tv_fps_counter *counter);

// Only acts when the thread was started.
void tv_fps_counter_interrupt(struct tv_fps_counter *counter);
void tv_fps_counter_join(struct tv_fps_counter *counter);

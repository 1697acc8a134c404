#include "util/sdl_compat.h"

#include <deque>
#include <utility>

#include "events.h"
#include "util/log.h"
#include "util/thread.h"

namespace {

struct main_task {
    tv_main_task_fn *fn;
    void *userdata;
};

struct tv_main_thread_gate {
    struct tv_mutex mutex;
    bool stopped;
    std::deque<main_task> tasks;
};

tv_main_thread_gate gate;

}  // namespace

bool tv_main_thread_init(void) {
    gate.stopped = false;
    gate.tasks.clear();
    return tv_mutex_init(&gate.mutex);
}

void tv_main_thread_destroy(void) {
    tv_mutex_destroy(&gate.mutex);
}

bool tv_main_thread_post(tv_main_task_fn *fn, void *userdata) {
    tv_mutex_lock(&gate.mutex);
    bool ok = !gate.stopped;
    if (ok) {
        bool was_empty = gate.tasks.empty();
        gate.tasks.push_back({fn, userdata});
        // One wake-up per batch: the loop drains everything queued when it handles it.
        if (was_empty) {
            tv_push_event(TV_EVENT_RUN_ON_MAIN_THREAD);
        }
    }
    tv_mutex_unlock(&gate.mutex);
    return ok;
}

void tv_main_thread_run_pending(void) {
    std::deque<main_task> tasks;
    tv_mutex_lock(&gate.mutex);
    std::swap(tasks, gate.tasks);
    tv_mutex_unlock(&gate.mutex);
    for (const main_task &task : tasks) {
        task.fn(task.userdata);
    }
}

void tv_main_thread_stop(void) {
    tv_mutex_lock(&gate.mutex);
    gate.stopped = true;
    tv_mutex_unlock(&gate.mutex);
    // Nothing can be queued after this point: run what was handed over before.
    tv_main_thread_run_pending();
    SDL_FlushEvent(TV_EVENT_RUN_ON_MAIN_THREAD);
}

// Facilities SDL2 lacks: running tasks on the main thread (the event loop drains them).
#pragma once

typedef void tv_main_task_fn(void *userdata);

// Resets the gate (stopped = false); false when its mutex cannot be created.
bool tv_main_thread_init(void);
void tv_main_thread_destroy(void);
// Queues the task without waiting, unless the gate is stopped (then it is dropped: false).
bool tv_main_thread_post(tv_main_task_fn *fn, void *userdata);
// Runs the queued tasks in order; called by the event loop on its wake-up event.
void tv_main_thread_run_pending(void);
// Closes the gate, then runs every task queued before it closed.
void tv_main_thread_stop(void);

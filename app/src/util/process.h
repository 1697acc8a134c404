// Child processes: kill, wait, observe their end, read their output interruptibly.
#pragma once
#include <cstddef>
#include <sys/types.h>

#include "util/thread.h"

struct tv_intr;

// SIGKILL; a pid of 0 or less is a bug and stops the program.
void tv_process_terminate(pid_t pid);
// Waits for the exit; with close the child is reaped, else it stays waitable.
// Returns the exit code of a normal exit, else -1.
int tv_process_wait(pid_t pid, bool close);

struct tv_process_listener {
    void (*on_terminated)(void *userdata);
};

struct tv_process_observer {
    pid_t pid;
    struct tv_mutex mutex;
    struct tv_cond cond;
    bool terminated;
    struct tv_thread thread;
    const struct tv_process_listener *listener;
    void *listener_userdata;
};

bool tv_process_observer_init(struct tv_process_observer *observer, pid_t pid,
                              const struct tv_process_listener *listener, void *userdata);
// True when the process ended before the deadline.
bool tv_process_observer_timedwait(struct tv_process_observer *observer, tv_tick deadline);
// Joins the thread and frees the primitives; the caller reaps the process.
void tv_process_observer_join(struct tv_process_observer *observer);
void tv_process_observer_destroy(struct tv_process_observer *observer);

// Reads until end of file, an error or size bytes; the process is killed if interrupted meanwhile.
ssize_t tv_pipe_read_all_intr(struct tv_intr *intr, pid_t pid, int fd, char *buf, size_t size);

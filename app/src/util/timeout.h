// The time-limit thread: calls on_timeout once when the deadline passes or when stopped.
#pragma once
#include "util/thread.h"
#include "util/tick.h"

struct tv_timeout_callbacks {
    void (*on_timeout)(struct tv_timeout *timeout, void *userdata);
};

struct tv_timeout {
    struct tv_thread thread;
    tv_tick deadline;
    struct tv_mutex mutex;
    struct tv_cond cond;
    bool stopped;
    const struct tv_timeout_callbacks *cbs;
    void *cbs_userdata;
};

bool tv_timeout_init(struct tv_timeout *timeout);
bool tv_timeout_start(struct tv_timeout *timeout, tv_tick deadline,
                      const struct tv_timeout_callbacks *cbs, void *cbs_userdata);
void tv_timeout_stop(struct tv_timeout *timeout);
void tv_timeout_join(struct tv_timeout *timeout);
void tv_timeout_destroy(struct tv_timeout *timeout);

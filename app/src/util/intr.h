// An interrupter: the socket or process one thread blocks on, so that another thread can wake it.
// Interrupting is final.
#pragma once

#include <atomic>
#include <sys/types.h>

#include "util/thread.h"

struct tv_socket;

struct tv_intr {
    struct tv_mutex mutex;
    struct tv_socket *socket;
    pid_t process;
    std::atomic<bool> interrupted;
};

bool tv_intr_init(struct tv_intr *intr);
void tv_intr_destroy(struct tv_intr *intr);

// Register what the caller is about to block on (none: nullptr / -1); false when already
// interrupted, in which case nothing is registered and the caller must not block.
bool tv_intr_set_socket(struct tv_intr *intr, struct tv_socket *socket);
bool tv_intr_set_process(struct tv_intr *intr, pid_t pid);

void tv_intr_interrupt(struct tv_intr *intr);

static inline bool tv_intr_is_interrupted(struct tv_intr *intr) {
    return intr->interrupted.load();
}

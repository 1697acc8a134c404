/*
 * Lets one thread break another out of a blocking call. The blocking thread registers its socket
 * or process before the call and clears it afterwards; the mutex orders both steps against the
 * interruption.
 */
#include "util/intr.h"

#include <cassert>

#include "util/log.h"
#include "util/net.h"
#include "util/process.h"

bool tv_intr_init(struct tv_intr *intr) {
    if (!tv_mutex_init(&intr->mutex)) {
        return false;
    }
    intr->socket = nullptr;
    intr->process = -1;
    intr->interrupted = false;
    return true;
}

void tv_intr_destroy(struct tv_intr *intr) {
    // The owner must have cleared both registrations, or been interrupted, before destroying.
    assert(!intr->socket);
    assert(intr->process == -1);
    tv_mutex_destroy(&intr->mutex);
}

bool tv_intr_set_socket(struct tv_intr *intr, struct tv_socket *socket) {
    tv_mutex_lock(&intr->mutex);
    // Tested under the same lock that stores the socket, so an interruption either sees the socket
    // or makes this call fail.
    bool interrupted = intr->interrupted;
    if (!interrupted) {
        intr->socket = socket;
    }
    tv_mutex_unlock(&intr->mutex);
    return !interrupted;
}

bool tv_intr_set_process(struct tv_intr *intr, pid_t pid) {
    tv_mutex_lock(&intr->mutex);
    bool interrupted = intr->interrupted;
    if (!interrupted) {
        intr->process = pid;
    }
    tv_mutex_unlock(&intr->mutex);
    return !interrupted;
}

void tv_intr_interrupt(struct tv_intr *intr) {
    tv_mutex_lock(&intr->mutex);
    intr->interrupted = true;
    if (intr->socket) {
        LOGD("Interrupting socket");
        // Runs with the mutex held: once the owner's clearing call has returned, the socket is no
        // longer touched here and can be destroyed.
        net_interrupt(intr->socket);
        intr->socket = nullptr;
    }
    if (intr->process != -1) {
        LOGD("Interrupting process");
        tv_process_terminate(intr->process);
        intr->process = -1;
    }
    tv_mutex_unlock(&intr->mutex);
}

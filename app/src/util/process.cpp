#include "util/process.h"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <sys/wait.h>
#include <unistd.h>

#include "util/intr.h"
#include "util/log.h"

void tv_process_terminate(pid_t pid) {
    if (pid <= 0) {
        LOGC("Requested to kill %d, this is an error. Please report the bug.\n", (int) pid);
        abort();
    }
    kill(pid, SIGKILL);
}

int tv_process_wait(pid_t pid, bool close) {
    siginfo_t info = {};
    int options = WEXITED;
    if (!close) {
        options |= WNOWAIT;
    }
    int r;
    do {
        r = waitid(P_PID, pid, &info, options);
    } while (r == -1 && errno == EINTR);
    if (r == -1 || info.si_code != CLD_EXITED) {
        return -1;
    }
    return info.si_status;
}

static int run_observer(void *data) {
    auto *observer = static_cast<struct tv_process_observer *>(data);
    tv_process_wait(observer->pid, false);

    tv_mutex_lock(&observer->mutex);
    observer->terminated = true;
    tv_cond_signal(&observer->cond);
    tv_mutex_unlock(&observer->mutex);

    if (observer->listener && observer->listener->on_terminated) {
        observer->listener->on_terminated(observer->listener_userdata);
    }
    return 0;
}

bool tv_process_observer_init(struct tv_process_observer *observer, pid_t pid,
                              const struct tv_process_listener *listener, void *userdata) {
    if (!tv_mutex_init(&observer->mutex)) {
        return false;
    }
    if (!tv_cond_init(&observer->cond)) {
        tv_mutex_destroy(&observer->mutex);
        return false;
    }
    observer->pid = pid;
    observer->listener = listener;
    observer->listener_userdata = userdata;
    observer->terminated = false;
    if (!tv_thread_create(&observer->thread, run_observer, "tessview-proc", observer)) {
        tv_cond_destroy(&observer->cond);
        tv_mutex_destroy(&observer->mutex);
        return false;
    }
    return true;
}

bool tv_process_observer_timedwait(struct tv_process_observer *observer, tv_tick deadline) {
    tv_mutex_lock(&observer->mutex);
    bool timed_out = false;
    while (!observer->terminated && !timed_out) {
        timed_out = !tv_cond_timedwait(&observer->cond, &observer->mutex, deadline);
    }
    bool terminated = observer->terminated;
    tv_mutex_unlock(&observer->mutex);
    return terminated;
}

void tv_process_observer_join(struct tv_process_observer *observer) {
    tv_thread_join(&observer->thread, nullptr);
}

void tv_process_observer_destroy(struct tv_process_observer *observer) {
    tv_cond_destroy(&observer->cond);
    tv_mutex_destroy(&observer->mutex);
}

static ssize_t read_all(int fd, char *buf, size_t size) {
    size_t done = 0;
    ssize_t r = 0;
    while (done < size) {
        r = read(fd, buf + done, size - done);
        if (r == -1 && errno == EINTR) {
            continue;
        }
        if (r <= 0) {
            break;
        }
        done += (size_t) r;
    }
    return done ? (ssize_t) done : r;
}

ssize_t tv_pipe_read_all_intr(struct tv_intr *intr, pid_t pid, int fd, char *buf, size_t size) {
    if (!intr) {
        return read_all(fd, buf, size);
    }
    if (!tv_intr_set_process(intr, pid)) {
        return -1;
    }
    ssize_t r = read_all(fd, buf, size);
    tv_intr_set_process(intr, -1);
    return r;
}

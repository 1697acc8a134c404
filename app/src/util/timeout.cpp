#include "util/timeout.h"

#include "util/log.h"

bool tv_timeout_init(struct tv_timeout *timeout) {
    if (!tv_mutex_init(&timeout->mutex)) {
        return false;
    }
    if (!tv_cond_init(&timeout->cond)) {
        tv_mutex_destroy(&timeout->mutex);
        return false;
    }
    timeout->stopped = false;
    return true;
}

static int run_timeout(void *data) {
    auto *timeout = static_cast<struct tv_timeout *>(data);
    tv_mutex_lock(&timeout->mutex);
    bool timed_out = false;
    while (!timeout->stopped && !timed_out) {
        timed_out = !tv_cond_timedwait(&timeout->cond, &timeout->mutex, timeout->deadline);
    }
    tv_mutex_unlock(&timeout->mutex);
    timeout->cbs->on_timeout(timeout, timeout->cbs_userdata);
    return 0;
}

bool tv_timeout_start(struct tv_timeout *timeout, tv_tick deadline,
                      const struct tv_timeout_callbacks *cbs, void *cbs_userdata) {
    timeout->deadline = deadline;
    timeout->cbs = cbs;
    timeout->cbs_userdata = cbs_userdata;
    if (!tv_thread_create(&timeout->thread, run_timeout, "tessview-timeout", timeout)) {
        LOGE("Timeout: could not start thread");
        return false;
    }
    return true;
}

void tv_timeout_stop(struct tv_timeout *timeout) {
    tv_mutex_lock(&timeout->mutex);
    timeout->stopped = true;
    tv_cond_signal(&timeout->cond);
    tv_mutex_unlock(&timeout->mutex);
}

void tv_timeout_join(struct tv_timeout *timeout) {
    tv_thread_join(&timeout->thread, nullptr);
}

void tv_timeout_destroy(struct tv_timeout *timeout) {
    tv_cond_destroy(&timeout->cond);
    tv_mutex_destroy(&timeout->mutex);
}

#include "disconnect.h"

#include "icon.h"
#include "util/log.h"

static int run(void *data) {
    auto *d = (struct tv_disconnect *) data;

    SDL_Surface *icon = tv_icon_load("disconnected.png");
    if (icon) {
        d->cbs->on_icon_loaded(d, icon, d->cbs_userdata);
    } else {
        LOGE("Could not load disconnected icon");
    }

    tv_mutex_lock(&d->mutex);
    bool timed_out = false;
    while (!d->interrupted) {
        if (!tv_cond_timedwait(&d->cond, &d->mutex, d->deadline)) {
            timed_out = true;
            break;
        }
    }
    bool interrupted = d->interrupted;
    tv_mutex_unlock(&d->mutex);

    if (!interrupted && timed_out) {
        d->cbs->on_timeout(d, d->cbs_userdata);
    }
    return 0;
}

bool tv_disconnect_start(struct tv_disconnect *d, tv_tick deadline,
                         const struct tv_disconnect_callbacks *cbs, void *cbs_userdata) {
    if (!tv_mutex_init(&d->mutex)) {
        return false;
    }
    if (!tv_cond_init(&d->cond)) {
        tv_mutex_destroy(&d->mutex);
        return false;
    }
    d->deadline = deadline;
    d->interrupted = false;
    d->cbs = cbs;
    d->cbs_userdata = cbs_userdata;
    if (!tv_thread_create(&d->thread, run, "tessview-dis", d)) {
        tv_cond_destroy(&d->cond);
        tv_mutex_destroy(&d->mutex);
        return false;
    }
    return true;
}

void tv_disconnect_interrupt(struct tv_disconnect *d) {
    tv_mutex_lock(&d->mutex);
    d->interrupted = true;
    tv_cond_signal(&d->cond);
    tv_mutex_unlock(&d->mutex);
}

void tv_disconnect_join(struct tv_disconnect *d) {
    tv_thread_join(&d->thread, nullptr);
}

void tv_disconnect_destroy(struct tv_disconnect *d) {
    tv_cond_destroy(&d->cond);
    tv_mutex_destroy(&d->mutex);
}

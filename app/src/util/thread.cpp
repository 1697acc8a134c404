#include "util/thread.h"

#include <cassert>
#include <cstring>

#include "util/log.h"

bool tv_thread_create(struct tv_thread *thread, tv_thread_fn fn, const char *name, void *userdata) {
    assert(!strncmp(name, "tessview-", 9));
    SDL_Thread *t = SDL_CreateThread(fn, name, userdata);
    if (!t) {
        LOG_OOM();
        return false;
    }
    thread->thread = t;
    return true;
}

void tv_thread_join(struct tv_thread *thread, int *status) {
    SDL_WaitThread(thread->thread, status);
    thread->thread = nullptr;
}

bool tv_mutex_init(struct tv_mutex *mutex) {
    SDL_mutex *m = SDL_CreateMutex();
    if (!m) {
        LOG_OOM();
        return false;
    }
    mutex->mutex = m;
    return true;
}

void tv_mutex_destroy(struct tv_mutex *mutex) {
    SDL_DestroyMutex(mutex->mutex);
    mutex->mutex = nullptr;
}

void tv_mutex_lock(struct tv_mutex *mutex) {
    int r = SDL_LockMutex(mutex->mutex);
    assert(!r);
    (void) r;
}

void tv_mutex_unlock(struct tv_mutex *mutex) {
    int r = SDL_UnlockMutex(mutex->mutex);
    assert(!r);
    (void) r;
}

bool tv_cond_init(struct tv_cond *cond) {
    SDL_cond *c = SDL_CreateCond();
    if (!c) {
        LOG_OOM();
        return false;
    }
    cond->cond = c;
    return true;
}

void tv_cond_destroy(struct tv_cond *cond) {
    SDL_DestroyCond(cond->cond);
    cond->cond = nullptr;
}

void tv_cond_wait(struct tv_cond *cond, struct tv_mutex *mutex) {
    int r = SDL_CondWait(cond->cond, mutex->mutex);
    assert(!r);
    (void) r;
}

bool tv_cond_timedwait(struct tv_cond *cond, struct tv_mutex *mutex, tv_tick deadline) {
    uint32_t ms = tv_tick_ms_until(deadline);
    if (!ms) {
        return false;
    }
    int r = SDL_CondWaitTimeout(cond->cond, mutex->mutex, ms);
    assert(r >= 0);
    // A wake-up close to the deadline counts as a time-out only when the deadline really passed.
    return r == 0 || tv_tick_now() < deadline;
}

void tv_cond_signal(struct tv_cond *cond) {
    SDL_CondSignal(cond->cond);
}

void tv_cond_broadcast(struct tv_cond *cond) {
    SDL_CondBroadcast(cond->cond);
}

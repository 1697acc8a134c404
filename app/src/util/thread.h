// SDL threads, mutexes and condition variables with the engine's naming and deadline rules.
#pragma once

#include <SDL2/SDL_mutex.h>
#include <SDL2/SDL_thread.h>

#include "util/tick.h"

struct tv_thread {
    SDL_Thread *thread;
};

struct tv_mutex {
    SDL_mutex *mutex;
};

struct tv_cond {
    SDL_cond *cond;
};

typedef int tv_thread_fn(void *);

// The name must begin with "tessview-"; Linux cuts it to 15 characters.
bool tv_thread_create(struct tv_thread *thread, tv_thread_fn fn, const char *name, void *userdata);
void tv_thread_join(struct tv_thread *thread, int *status);

bool tv_mutex_init(struct tv_mutex *mutex);
void tv_mutex_destroy(struct tv_mutex *mutex);
void tv_mutex_lock(struct tv_mutex *mutex);
void tv_mutex_unlock(struct tv_mutex *mutex);

bool tv_cond_init(struct tv_cond *cond);
void tv_cond_destroy(struct tv_cond *cond);
void tv_cond_wait(struct tv_cond *cond, struct tv_mutex *mutex);
// Waits until signalled or the deadline; returns false when the deadline passed.
bool tv_cond_timedwait(struct tv_cond *cond, struct tv_mutex *mutex, tv_tick deadline);
void tv_cond_signal(struct tv_cond *cond);
void tv_cond_broadcast(struct tv_cond *cond);

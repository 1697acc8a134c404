// The disconnection display thread: loads the disconnected picture, then waits out the time the
// window shows it.
#pragma once

#include <SDL2/SDL_surface.h>

#include "util/thread.h"
#include "util/tick.h"

struct tv_disconnect;

struct tv_disconnect_callbacks {
    // Takes ownership of the icon (free with tv_icon_destroy).
    void (*on_icon_loaded)(struct tv_disconnect *d, SDL_Surface *icon, void *userdata);
    void (*on_timeout)(struct tv_disconnect *d, void *userdata);
};

struct tv_disconnect {
    tv_tick deadline;
    struct tv_mutex mutex;
    struct tv_cond cond;
    bool interrupted;
    struct tv_thread thread;
    const struct tv_disconnect_callbacks *cbs;
    void *cbs_userdata;
};

// Creates the mutex and condition and starts "tessview-dis"; false on failure (logged, nothing
// left to destroy).
bool tv_disconnect_start(struct tv_disconnect *d, tv_tick deadline,
                         const struct tv_disconnect_callbacks *cbs, void *cbs_userdata);
// The user quit during the display: the thread ends without on_timeout.
void tv_disconnect_interrupt(struct tv_disconnect *d);
void tv_disconnect_join(struct tv_disconnect *d);
void tv_disconnect_destroy(struct tv_disconnect *d);

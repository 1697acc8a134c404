#include "events.h"

#include "util/log.h"

bool tv_register_events(void) {
    int count = (int) (TV_EVENT_COUNT_END - TV_EVENT_NEW_FRAME);
    uint32_t first = SDL_RegisterEvents(count);
    if (first != TV_EVENT_NEW_FRAME) {
        LOGE("Could not register user events (first is 0x%x)", (unsigned) first);
        return false;
    }
    return true;
}

bool tv_push_event_impl(uint32_t type, void *data, const char *name) {
    SDL_Event event = {};
    event.type = type;
    event.user.data1 = data;
    int r = SDL_PushEvent(&event);
    if (r < 0) {
        LOGE("Could not post %s event: %s", name, SDL_GetError());
        return false;
    }
    return true;
}

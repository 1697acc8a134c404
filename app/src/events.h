// The engine's SDL user events. They are registered at start and must begin at SDL_USEREVENT.
#pragma once
#include <SDL2/SDL_events.h>
#include <cstdint>

enum : uint32_t {
    TV_EVENT_NEW_FRAME = 0x8000,  // SDL_USEREVENT
    TV_EVENT_OPEN_WINDOW,
    TV_EVENT_DEVICE_DISCONNECTED,
    TV_EVENT_SERVER_CONNECTION_FAILED,
    TV_EVENT_SERVER_CONNECTED,
    TV_EVENT_DEMUXER_ERROR,
    TV_EVENT_DECODER_ERROR,
    TV_EVENT_RECORDER_ERROR,
    TV_EVENT_TIME_LIMIT_REACHED,
    TV_EVENT_CONTROLLER_ERROR,
    TV_EVENT_UNASSIGNED_800A,
    TV_EVENT_DISCONNECTED_ICON_LOADED,
    TV_EVENT_DISCONNECTED_TIMEOUT,
    // Wakes the loop to run tasks handed to the main thread.
    TV_EVENT_RUN_ON_MAIN_THREAD,
    TV_EVENT_COUNT_END,
};

// Registers the engine's events with SDL; false when SDL gave other numbers.
bool tv_register_events(void);

bool tv_push_event_impl(uint32_t type, void *data, const char *name);
#define tv_push_event(TYPE) tv_push_event_impl(TYPE, nullptr, #TYPE)
#define tv_push_event_with_data(TYPE, DATA) tv_push_event_impl(TYPE, DATA, #TYPE)

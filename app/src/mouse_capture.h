// Mouse capture for a relative mouse (the UHID mouse): a click captures the pointer, a press and
// release of a shortcut modifier key alone toggles the capture, losing the focus releases it.
// The screen applies it before the input manager, only when the mouse processor is relative:
//     if (!(mp && mp->relative_mode && tv_mouse_capture_handle_event(&mc, event)))
//         tv_input_manager_handle_event(&im, event);
// Main thread only.
#pragma once
#include <SDL2/SDL_events.h>
#include <cstdint>

struct tv_mouse_capture {
    uint16_t sdl_mouse_capture_keys;  // SDL modifier bits of the shortcut modifiers
    // The capture key held alone, 0 when none.
    SDL_Keycode mouse_capture_key_pressed;
};

// shortcut_mods: the set of tv_shortcut_mod.
void tv_mouse_capture_init(struct tv_mouse_capture *mc, uint8_t shortcut_mods);

void tv_mouse_capture_set_active(struct tv_mouse_capture *mc, bool capture);
bool tv_mouse_capture_is_active(struct tv_mouse_capture *mc);

// True when the event was consumed here and must not reach the input manager.
bool tv_mouse_capture_handle_event(struct tv_mouse_capture *mc, const SDL_Event *event);

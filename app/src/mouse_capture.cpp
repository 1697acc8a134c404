/*
 * Turns focus, key, mouse and touch events into switches of SDL's relative mouse mode and tells
 * the caller which events to withhold. SDL alone holds whether the pointer is captured, and it is
 * asked each time; the struct keeps only the modifier mask and the key that may still toggle. Init
 * must set both before the first event.
 */
#include "mouse_capture.h"

#include <SDL2/SDL_error.h>
#include <SDL2/SDL_mouse.h>

#include "input_manager.h"
#include "util/log.h"

static bool is_capture_key(struct tv_mouse_capture *mc, SDL_Keycode key) {
    return mc->sdl_mouse_capture_keys & tv_sdl_mod_of_key(key);
}

void tv_mouse_capture_init(struct tv_mouse_capture *mc, uint8_t shortcut_mods) {
    mc->sdl_mouse_capture_keys = tv_shortcut_mods_to_sdl(shortcut_mods);
    mc->mouse_capture_key_pressed = 0;
}

void tv_mouse_capture_set_active(struct tv_mouse_capture *mc, bool capture) {
    (void) mc;
    // A failure is only logged. As the state is read back from SDL, later decisions still follow
    // the mode really in force.
    if (SDL_SetRelativeMouseMode(capture ? SDL_TRUE : SDL_FALSE)) {
        LOGE("Could not set relative mouse mode to %s: %s", capture ? "true" : "false",
             SDL_GetError());
    }
}

bool tv_mouse_capture_is_active(struct tv_mouse_capture *mc) {
    (void) mc;
    return SDL_GetRelativeMouseMode();
}

bool tv_mouse_capture_handle_event(struct tv_mouse_capture *mc, const SDL_Event *event) {
    switch (event->type) {
        case SDL_WINDOWEVENT:
            if (event->window.event == SDL_WINDOWEVENT_FOCUS_LOST) {
                tv_mouse_capture_set_active(mc, false);
            }
            // Not consumed, so the input manager sees the window event too.
            return false;
        case SDL_KEYDOWN: {
            SDL_Keycode key = event->key.keysym.sym;
            if (!is_capture_key(mc, key)) {
                return false;
            }
            // An auto-repeat of the held key matches neither branch and changes nothing.
            if (!mc->mouse_capture_key_pressed) {
                mc->mouse_capture_key_pressed = key;
            } else if (mc->mouse_capture_key_pressed != key) {
                // Two capture keys: no toggle.
                mc->mouse_capture_key_pressed = 0;
            }
            // Never forwarded to the device.
            return true;
        }
        case SDL_KEYUP: {
            // Any release forgets the held key: a shortcut (modifier + key) toggles nothing.
            SDL_Keycode key = event->key.keysym.sym;
            // With left Alt as a capture key, take Alt down, C down, C up, Alt up: C up clears the
            // held key, so at Alt up held is 0 and nothing toggles.
            SDL_Keycode held = mc->mouse_capture_key_pressed;
            mc->mouse_capture_key_pressed = 0;
            if (!is_capture_key(mc, key)) {
                return false;
            }
            if (key == held) {
                tv_mouse_capture_set_active(mc, !tv_mouse_capture_is_active(mc));
            }
            return true;
        }
        case SDL_MOUSEWHEEL:
        case SDL_MOUSEMOTION:
        case SDL_MOUSEBUTTONDOWN:
            // Forwarded only while captured.
            return !tv_mouse_capture_is_active(mc);
        // The press was already withheld while uncaptured, so the device sees neither half of this
        // click.
        case SDL_MOUSEBUTTONUP:
            if (!tv_mouse_capture_is_active(mc)) {
                // The click captures the pointer and goes no further.
                tv_mouse_capture_set_active(mc, true);
                return true;
            }
            return false;
        case SDL_FINGERMOTION:
        case SDL_FINGERDOWN:
        case SDL_FINGERUP:
            return true;
        default:
            return false;
    }
}

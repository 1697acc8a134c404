#include "util/window.h"

#include <cstdlib>

#include "util/log.h"

struct tv_window_size tv_sdl_get_window_size(SDL_Window *window) {
    int w = 0;
    int h = 0;
    SDL_GetWindowSize(window, &w, &h);
    if (w <= 0 || h <= 0 || w > 0xFFFF || h > 0xFFFF) {
        LOGC("Could not get window size: %s", SDL_GetError());
        LOGC("Please report the error");
        abort();
    }
    return {(uint16_t) w, (uint16_t) h};
}

void tv_sdl_show_window(SDL_Window *window) {
    // SDL2's show cannot report a failure; SDL3's can ("Could not show window: %s").
    SDL_ShowWindow(window);
}

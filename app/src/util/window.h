// Small SDL window wrappers whose failures are fatal or only logged.
#pragma once
#include <SDL2/SDL_video.h>
#include <cstdint>

struct tv_window_size {
    uint16_t width;
    uint16_t height;
};

struct tv_window_size tv_sdl_get_window_size(SDL_Window *window);
void tv_sdl_show_window(SDL_Window *window);

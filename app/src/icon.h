// Window icons: a PNG decoded by FFmpeg into an SDL surface.
#pragma once

#include <SDL2/SDL_surface.h>

extern "C" {
#include <libavutil/pixfmt.h>
}

// The icon from TESSVIEW_ICON_DIR, or from the executable's folder. The surface's userdata
// holds the decoded AVFrame that owns its pixels. nullptr on failure (logged).
SDL_Surface *tv_icon_load(const char *name);
// Frees the frame kept with the surface and destroys the surface.
void tv_icon_destroy(SDL_Surface *icon);

// The SDL format of a packed FFmpeg format, or SDL_PIXELFORMAT_UNKNOWN.
SDL_PixelFormatEnum tv_icon_sdl_format(enum AVPixelFormat fmt);

// Engine logging: SDL's log for every line, FFmpeg's messages bridged into it.
#pragma once

#include <SDL2/SDL_log.h>
#include <cstdarg>

// SDL's custom category used for FFmpeg's messages; its priority follows the engine's log level.
#define TV_LOG_CATEGORY_FFMPEG (SDL_LOG_CATEGORY_CUSTOM)

#define LOGV(...) SDL_LogVerbose(SDL_LOG_CATEGORY_APPLICATION, __VA_ARGS__)
#define LOGD(...) SDL_LogDebug(SDL_LOG_CATEGORY_APPLICATION, __VA_ARGS__)
#define LOGI(...) SDL_LogInfo(SDL_LOG_CATEGORY_APPLICATION, __VA_ARGS__)
#define LOGW(...) SDL_LogWarn(SDL_LOG_CATEGORY_APPLICATION, __VA_ARGS__)
#define LOGE(...) SDL_LogError(SDL_LOG_CATEGORY_APPLICATION, __VA_ARGS__)
#define LOGC(...) SDL_LogCritical(SDL_LOG_CATEGORY_APPLICATION, __VA_ARGS__)

#define LOG_OOM() LOGE("OOM: %s:%d %s()", __FILE__, __LINE__, __func__)

enum tv_log_level {
    TV_LOG_LEVEL_VERBOSE,
    TV_LOG_LEVEL_DEBUG,
    TV_LOG_LEVEL_INFO,
    TV_LOG_LEVEL_WARN,
    TV_LOG_LEVEL_ERROR,
};

extern const char *const tv_sdl_log_priority_names[SDL_NUM_LOG_PRIORITIES];

SDL_LogPriority tv_log_level_to_sdl(enum tv_log_level level);

// Sets the priority of the application category and of the FFmpeg category.
void tv_set_log_level(enum tv_log_level level);

// SDL's output function: below warn to stdout, from warn on to stderr, one write per line.
void tv_sdl_log_print(void *userdata, int category, SDL_LogPriority priority, const char *message);

// FFmpeg's log callback: only panic, fatal, error, warning and info pass, prefixed "[FFmpeg] ".
void tv_av_log_callback(void *avcl, int level, const char *fmt, va_list vl);

// Installs both routes.
void tv_log_configure(void);

// A line of the device list: "    %s %s  %-20s  %16s  %s" (marker, "(tcpip)" or "  (usb)",
// serial, state, model).
void tv_log(enum tv_log_level level, const char *selected, const char *kind, const char *serial,
            const char *state, const char *model);

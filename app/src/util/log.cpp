/*
 * Sends the program's and FFmpeg's messages through SDL's logger to one printing function. FFmpeg
 * messages are mapped to an SDL priority, prefixed and logged under their own category, where SDL
 * filters them by the level set here. tv_log_configure must run before either route takes effect.
 */
#include "util/log.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

extern "C" {
#include <libavutil/log.h>
}

// Indexed by SDL priority; SDL's values start at 1, so slot 0 is a placeholder.
const char *const tv_sdl_log_priority_names[SDL_NUM_LOG_PRIORITIES] = {
    nullptr, "VERBOSE", "DEBUG", "INFO", "WARN", "ERROR", "CRITICAL",
};

SDL_LogPriority tv_log_level_to_sdl(enum tv_log_level level) {
    switch (level) {
        case TV_LOG_LEVEL_VERBOSE: return SDL_LOG_PRIORITY_VERBOSE;
        case TV_LOG_LEVEL_DEBUG: return SDL_LOG_PRIORITY_DEBUG;
        case TV_LOG_LEVEL_INFO: return SDL_LOG_PRIORITY_INFO;
        case TV_LOG_LEVEL_WARN: return SDL_LOG_PRIORITY_WARN;
        case TV_LOG_LEVEL_ERROR: return SDL_LOG_PRIORITY_ERROR;
    }
    // Reached only by a value outside the enum.
    return SDL_LOG_PRIORITY_INFO;
}

void tv_set_log_level(enum tv_log_level level) {
    SDL_LogPriority p = tv_log_level_to_sdl(level);
    SDL_LogSetPriority(SDL_LOG_CATEGORY_APPLICATION, p);
    SDL_LogSetPriority(TV_LOG_CATEGORY_FFMPEG, p);
}

void tv_sdl_log_print(void *userdata, int category, SDL_LogPriority priority, const char *message) {
    (void) userdata;
    (void) category;
    // Keeps the table lookup in bounds and away from the null name in slot 0.
    if (priority < SDL_LOG_PRIORITY_VERBOSE || priority >= SDL_NUM_LOG_PRIORITIES) {
        priority = SDL_LOG_PRIORITY_CRITICAL;
    }
    FILE *out = priority < SDL_LOG_PRIORITY_WARN ? stdout : stderr;
    // One formatted write per line so that lines of concurrent threads never interleave.
    fprintf(out, "%s: %s\n", tv_sdl_log_priority_names[priority], message);
    // stdout is block-buffered when it is a pipe or file, so lines would otherwise appear late;
    // stderr is unbuffered.
    if (out == stdout) {
        fflush(stdout);
    }
}

// Matches exact levels only. For others, such as verbose and debug, it returns false and leaves
// out unset, so the caller must not read it.
static bool av_level_to_priority(int level, SDL_LogPriority *out) {
    switch (level) {
        case AV_LOG_PANIC:
        case AV_LOG_FATAL: *out = SDL_LOG_PRIORITY_CRITICAL; return true;
        case AV_LOG_ERROR: *out = SDL_LOG_PRIORITY_ERROR; return true;
        case AV_LOG_WARNING: *out = SDL_LOG_PRIORITY_WARN; return true;
        case AV_LOG_INFO: *out = SDL_LOG_PRIORITY_INFO; return true;
        default: return false;
    }
}

void tv_av_log_callback(void *avcl, int level, const char *fmt, va_list vl) {
    (void) avcl;
    SDL_LogPriority priority;
    if (!av_level_to_priority(level, &priority)) {
        return;
    }
    size_t fmt_len = strlen(fmt);
    // sizeof counts the prefix's terminator, which provides the byte for the final one: a
    // 3-character format needs 10 + 3 = 13 bytes.
    char *prefixed = (char *) malloc(sizeof "[FFmpeg] " + fmt_len);
    if (!prefixed) {
        LOG_OOM();
        return;
    }
    memcpy(prefixed, "[FFmpeg] ", sizeof "[FFmpeg] " - 1);
    memcpy(prefixed + sizeof "[FFmpeg] " - 1, fmt, fmt_len + 1);
    // The prefix goes into the format, not the finished text; it holds no percent sign, so the
    // arguments in vl still line up.
    SDL_LogMessageV(TV_LOG_CATEGORY_FFMPEG, priority, prefixed, vl);
    free(prefixed);
}

void tv_log_configure(void) {
    SDL_LogSetOutputFunction(tv_sdl_log_print, nullptr);
    av_log_set_callback(tv_av_log_callback);
}

void tv_log(enum tv_log_level level, const char *selected, const char *kind, const char *serial,
            const char *state, const char *model) {
    SDL_LogMessage(SDL_LOG_CATEGORY_APPLICATION, tv_log_level_to_sdl(level),
                   "    %s %s  %-20s  %16s  %s", selected, kind, serial, state, model);
}

// The engine logs every refused input; fuzzing makes millions of them. Nothing is printed but
// libFuzzer's own lines.
#pragma once
#include <SDL2/SDL_log.h>

#include "util/log.h"

inline void fuzz_quiet_engine_logs() {
    tv_set_log_level(TV_LOG_LEVEL_ERROR);
    SDL_LogSetOutputFunction([](void *, int, SDL_LogPriority, const char *) {}, nullptr);
}

// The engine's settings, filled from tessview_options_default and the command line.
#pragma once
#include <cstdint>

#include "util/log.h"

enum tessview_pause_on_exit {
    TV_PAUSE_ON_EXIT_UNSET,
    TV_PAUSE_ON_EXIT_TRUE,
    TV_PAUSE_ON_EXIT_FALSE,
    TV_PAUSE_ON_EXIT_IF_ERROR,
};

struct tessview_options {
    const char *serial;
    enum tv_log_level log_level;
    const char *render_driver;
    bool disable_screensaver;
    bool terminal_title;
    uint8_t list;  // bit set of listings
};

extern const struct tessview_options tessview_options_default;

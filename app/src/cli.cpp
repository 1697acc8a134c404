#include "cli.h"

#include <cstdio>
#include <cstring>
#include <getopt.h>

#include <SDL2/SDL_version.h>
extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/avutil.h>
}

const struct tessview_options tessview_options_default = {
    .serial = nullptr,
    .log_level = TV_LOG_LEVEL_INFO,
    .render_driver = nullptr,
    .disable_screensaver = false,
    .terminal_title = true,
    .list = 0,
};

// A first cut of the option table; the full table replaces it.
enum { OPT_NO_TERMINAL_TITLE = 1000, OPT_PAUSE_ON_EXIT };

static const struct option long_options[] = {
    {"help", no_argument, nullptr, 'h'},
    {"version", no_argument, nullptr, 'v'},
    {"verbosity", required_argument, nullptr, 'V'},
    {"serial", required_argument, nullptr, 's'},
    {"no-terminal-title", no_argument, nullptr, OPT_NO_TERMINAL_TITLE},
    {"pause-on-exit", optional_argument, nullptr, OPT_PAUSE_ON_EXIT},
    {nullptr, 0, nullptr, 0},
};

static bool parse_log_level(const char *s, enum tv_log_level *level) {
    static const char *const names[] = {"verbose", "debug", "info", "warn", "error"};
    for (int i = 0; i < 5; ++i) {
        if (!strcmp(s, names[i])) {
            *level = (enum tv_log_level) i;
            return true;
        }
    }
    LOGE("Could not parse log level: %s", s);
    return false;
}

static bool parse_pause_on_exit(const char *s, enum tessview_pause_on_exit *mode) {
    if (!s || !strcmp(s, "true")) {
        *mode = TV_PAUSE_ON_EXIT_TRUE;
    } else if (!strcmp(s, "false")) {
        *mode = TV_PAUSE_ON_EXIT_FALSE;
    } else if (!strcmp(s, "if-error")) {
        *mode = TV_PAUSE_ON_EXIT_IF_ERROR;
    } else {
        LOGE("Unsupported pause on exit mode: %s (expected true, false or if-error)", s);
        return false;
    }
    return true;
}

bool tessview_parse_args(struct tessview_args *args, int argc, char *argv[]) {
    optind = 0;
    int c;
    while ((c = getopt_long(argc, argv, "hvV:s:", long_options, nullptr)) != -1) {
        switch (c) {
            case 'h': args->help = true; break;
            case 'v': args->version = true; break;
            case 'V':
                if (!parse_log_level(optarg, &args->opts.log_level)) return false;
                break;
            case 's': args->opts.serial = optarg; break;
            case OPT_NO_TERMINAL_TITLE: args->opts.terminal_title = false; break;
            case OPT_PAUSE_ON_EXIT:
                if (!parse_pause_on_exit(optarg, &args->pause_on_exit)) return false;
                break;
            default: return false;
        }
    }
    if (optind < argc) {
        LOGE("Unexpected additional argument: %s", argv[optind]);
        return false;
    }
    return true;
}

void tessview_print_usage(const char *arg0) {
    printf("Usage: %s [options]\n\n"
           "Options:\n\n"
           "    -h, --help\n        Print this help.\n\n"
           "    -s, --serial=serial\n        The device serial number.\n\n"
           "    -v, --version\n        Print the version of tessview.\n\n"
           "    -V, --verbosity=value\n        verbose, debug, info (default), warn or error.\n",
           arg0);
}

void tessview_print_version(void) {
    SDL_version compiled;
    SDL_version linked;
    SDL_VERSION(&compiled);
    SDL_GetVersion(&linked);
    printf("\nDependencies (compiled / linked):\n");
    printf(" - SDL: %u.%u.%u / %u.%u.%u\n", compiled.major, compiled.minor, compiled.patch,
           linked.major, linked.minor, linked.patch);
    unsigned v = avcodec_version();
    printf(" - libavcodec: %d.%d.%d / %u.%u.%u\n", LIBAVCODEC_VERSION_MAJOR,
           LIBAVCODEC_VERSION_MINOR, LIBAVCODEC_VERSION_MICRO, AV_VERSION_MAJOR(v),
           AV_VERSION_MINOR(v), AV_VERSION_MICRO(v));
    v = avformat_version();
    printf(" - libavformat: %d.%d.%d / %u.%u.%u\n", LIBAVFORMAT_VERSION_MAJOR,
           LIBAVFORMAT_VERSION_MINOR, LIBAVFORMAT_VERSION_MICRO, AV_VERSION_MAJOR(v),
           AV_VERSION_MINOR(v), AV_VERSION_MICRO(v));
    v = avutil_version();
    printf(" - libavutil: %d.%d.%d / %u.%u.%u\n", LIBAVUTIL_VERSION_MAJOR,
           LIBAVUTIL_VERSION_MINOR, LIBAVUTIL_VERSION_MICRO, AV_VERSION_MAJOR(v),
           AV_VERSION_MINOR(v), AV_VERSION_MICRO(v));
}

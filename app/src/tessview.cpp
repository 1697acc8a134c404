#include "tessview.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <unistd.h>

#include <SDL2/SDL.h>

#include "events.h"
#include "util/file.h"
#include "util/log.h"
#include "util/sdl_compat.h"
#include "util/str.h"
#include "util/tick.h"

char *adb_executable = nullptr;

uint32_t tessview_generate_scid(void) {
    uint64_t seed = (uint64_t) tv_tick_now();
    unsigned short state[3] = {
        (unsigned short) (seed & 0xFFFF),
        (unsigned short) ((seed >> 16) & 0xFFFF),
        (unsigned short) ((seed >> 32) & 0xFFFF),
    };
    long value = jrand48(state);
    return (uint32_t) value & 0x7FFFFFFF;
}

void tessview_set_terminal_title(const char *title) {
    if (!isatty(STDOUT_FILENO)) {
        return;
    }
    printf("\033]0;%s\007", title);
    fflush(stdout);
}

void tessview_build_terminal_title(const char *name, char *out, unsigned out_size) {
    static const char prefix[] = "tessview - ";
    size_t len = tv_str_utf8_truncation_index(name, 118);
    snprintf(out, out_size, "%s%.*s", prefix, (int) len, name);
}

void set_terminal_title_with_prefix(const char *name) {
    char title[sizeof("tessview - ") + 118];
    tessview_build_terminal_title(name, title, sizeof(title));
    tessview_set_terminal_title(title);
}

static char *find_adb(void) {
    const char *env = getenv("ADB");
    if (env && *env) {
        char *path = strdup(env);
        if (!path) {
            LOG_OOM();
            return nullptr;
        }
        LOGD("Using adb: %s", path);
        return path;
    }
    char *path = tv_file_get_local_path("adb");
    if (path) {
        LOGD("Using adb (portable): %s", path);
    }
    return path;
}

struct sdl_hint {
    const char *name;
    const char *value;
    const char *warning;
};

static void set_sdl_hints(const struct tessview_options *options) {
    if (options->render_driver && !SDL_SetHint("SDL_RENDER_DRIVER", options->render_driver)) {
        LOGW("Could not set render driver");
    }
    static const sdl_hint hints[] = {
        {"SDL_APP_NAME", "tessview", "Could not set app name"},
        {"SDL_MOUSE_FOCUS_CLICKTHROUGH", "1", "Could not enable mouse focus clickthrough"},
        {"SDL_TOUCH_MOUSE_EVENTS", "0", "Could not disable synthetic mouse events"},
        {"SDL_VIDEO_X11_NET_WM_BYPASS_COMPOSITOR", "0", "Could not disable X11 compositor bypass"},
        {"SDL_VIDEO_MINIMIZE_ON_FOCUS_LOSS", "0", "Could not disable minimize on focus loss"},
        {"SDL_JOYSTICK_ALLOW_BACKGROUND_EVENTS", "1",
         "Could not allow joystick background events"},
    };
    for (const sdl_hint &hint : hints) {
        if (!SDL_SetHint(hint.name, hint.value)) {
            LOGW("%s", hint.warning);
        }
    }
    if (!options->disable_screensaver && !SDL_SetHint("SDL_VIDEO_ALLOW_SCREENSAVER", "1")) {
        LOGW("Could not enable screensaver");
    }
    if (!SDL_SetHint("SDL_RENDER_DIRECT3D_THREADSAFE", "1")) {
        LOGW("Could not enable Direct3D thread safety");
    }
}

enum tessview_exit_code event_loop(bool has_window) {
    (void) has_window;
    SDL_Event event;
    while (SDL_WaitEvent(&event)) {
        switch (event.type) {
            case SDL_QUIT:
                LOGD("User requested to quit");
                return TV_EXIT_SUCCESS;
            case TV_EVENT_TIME_LIMIT_REACHED:
                LOGI("Time limit reached");
                return TV_EXIT_SUCCESS;
            case TV_EVENT_DEVICE_DISCONNECTED:
                LOGW("Device disconnected");
                return TV_EXIT_DISCONNECTED;
            case TV_EVENT_DEMUXER_ERROR:
                LOGE("Demuxer error");
                return TV_EXIT_FAILURE;
            case TV_EVENT_DECODER_ERROR:
                LOGE("Decoder error");
                return TV_EXIT_FAILURE;
            case TV_EVENT_RECORDER_ERROR:
                LOGE("Recorder error");
                return TV_EXIT_FAILURE;
            case TV_EVENT_CONTROLLER_ERROR:
                LOGE("Controller error");
                return TV_EXIT_FAILURE;
            case TV_EVENT_RUN_ON_MAIN_THREAD:
                tv_main_thread_run_pending();
                break;
            default:
                break;
        }
    }
    return TV_EXIT_FAILURE;
}

enum tessview_exit_code tessview(struct tessview_options *options) {
    uint32_t scid = tessview_generate_scid();
    LOGD("Session id: %08x", scid);

    adb_executable = find_adb();
    if (!adb_executable) {
        return TV_EXIT_FAILURE;
    }

    set_sdl_hints(options);

    // The device server and the media pipeline are not part of this build yet.
    LOGE("Could not start the session: the device server is not available in this build");

    free(adb_executable);
    adb_executable = nullptr;
    return TV_EXIT_FAILURE;
}

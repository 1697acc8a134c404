/*
 * Takes the program from its banner to its exit status: the command line is parsed into one
 * tessview_args, which then selects the usage text, the version text or a session. The session
 * gets the settings by pointer, while the pause mode is used only here. Once parsing has
 * succeeded, each outcome becomes a status instead of an early return, so the pause and the
 * restoring of the terminal title are reached on every such path.
 */
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <unistd.h>

#include <SDL2/SDL.h>

#include "cli.h"
#include "events.h"
#include "tessview.h"
#include "util/log.h"
#include "util/net.h"
#include "util/sdl_compat.h"

#define TV_PROJECT_ADDRESS "https://brisko.example/mirror"

// On a parse failure, a --pause-on-exit that getopt never reached still decides the pause.
// Returns false when the last such argument is malformed (then the program ends at once).
static bool scan_pause_on_exit(int argc, char *argv[], enum tessview_pause_on_exit *mode) {
    static const char name[] = "--pause-on-exit";
    const size_t len = sizeof(name) - 1;
    // Scanned from the end so that the last occurrence wins: "--pause-on-exit=false
    // --pause-on-exit" gives TRUE. Without an occurrence *mode keeps its value and the result is
    // still true.
    for (int i = argc - 1; i >= 1; --i) {
        const char *arg = argv[i];
        if (strncmp(arg, name, len)) {
            continue;
        }
        const char *rest = arg + len;
        if (!*rest) {
            *mode = TV_PAUSE_ON_EXIT_TRUE;
        } else if (!strcmp(rest, "=true")) {
            *mode = TV_PAUSE_ON_EXIT_TRUE;
        } else if (!strcmp(rest, "=if-error")) {
            *mode = TV_PAUSE_ON_EXIT_IF_ERROR;
        } else if (!strcmp(rest, "=false")) {
            *mode = TV_PAUSE_ON_EXIT_FALSE;
        } else {
            // Any other suffix lands here, such as "=yes", and so does a longer option that merely
            // begins with the name.
            return false;
        }
        return true;
    }
    return true;
}

static void pause_if_asked(enum tessview_pause_on_exit mode, int status) {
    if (mode == TV_PAUSE_ON_EXIT_TRUE || (mode == TV_PAUSE_ON_EXIT_IF_ERROR && status != 0)) {
        printf("Press Enter to continue...\n");
        fflush(stdout);
        getchar();
    }
}

static int run(int argc, char *argv[]) {
    struct tessview_args args = {
        .opts = tessview_options_default,
        .help = false,
        .version = false,
        .pause_on_exit = TV_PAUSE_ON_EXIT_UNSET,
    };

    if (!tessview_parse_args(&args, argc, argv)) {
        // A mode the parser stored before it failed is kept; the scan runs only for UNSET.
        if (args.pause_on_exit == TV_PAUSE_ON_EXIT_UNSET
                && !scan_pause_on_exit(argc, argv, &args.pause_on_exit)) {
            return 1;
        }
        pause_if_asked(args.pause_on_exit, 1);
        return 1;
    }
    if (args.pause_on_exit == TV_PAUSE_ON_EXIT_UNSET) {
        args.pause_on_exit = TV_PAUSE_ON_EXIT_FALSE;
    }
    tv_set_log_level(args.opts.log_level);

    // On redirected output the escape sequences would be stray bytes. The flag also pairs the
    // restore at the end with this save.
    bool title = args.opts.terminal_title && isatty(STDOUT_FILENO);
    if (title) {
        // Save the terminal's title, to restore it at the end.
        printf("\033[22;2t");
        tessview_set_terminal_title("tessview");
    }

    int status;
    if (args.help) {
        tessview_print_usage(argv[0]);
        status = 0;
    } else if (args.version) {
        tessview_print_version();
        status = 0;
    } else {
        tv_log_configure();
        net_init();
        if (!tv_main_thread_init()) {
            status = 1;
        } else {
            if (SDL_Init(SDL_INIT_EVENTS)) {
                LOGE("Could not initialize SDL: %s", SDL_GetError());
                status = 1;
            } else {
                // Registered only after SDL_Init succeeded; it runs at process exit, thus after
                // tv_main_thread_destroy.
                atexit(SDL_Quit);
                status = tv_register_events() ? tessview(&args.opts) : 1;
            }
            // Also reached when SDL_Init failed, but not when tv_main_thread_init did.
            tv_main_thread_destroy();
        }
    }

    pause_if_asked(args.pause_on_exit, status);

    if (title) {
        tessview_set_terminal_title("");
        printf("\033[23;2t");
        fflush(stdout);
    }
    return status;
}

int main(int argc, char *argv[]) {
    printf("tessview " TV_VERSION " <" TV_PROJECT_ADDRESS ">\n");
    fflush(stdout);
    return run(argc, argv);
}

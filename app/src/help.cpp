/*
 * Formats the help and version texts and writes them to a stream given by the caller. The option
 * section is generated from the caller's option table, while shortcuts, environment variables and
 * exit statuses come from constant tables here that must be kept in step by hand with the code
 * that implements them. Descriptions are wrapped to the given column count, which a caller can get
 * from the terminal beforehand. Running out of memory does not end the output: an <ERROR> line
 * replaces the piece that could not be built, and writing goes on.
 */
#include "help.h"

#include <cstdlib>
#include <cstring>
#include <sys/ioctl.h>
#include <unistd.h>

#include <SDL2/SDL_version.h>
extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/avutil.h>
}

#include "cli.h"
#include "util/str.h"

// One help entry: up to four alternative inputs with the same effect. Slots that an entry does not
// fill are null, because aggregate initialisation zeroes the rest, and the writer skips them. A
// fifth alternative needs a larger array.
struct tv_shortcut {
    const char *shortcuts[4];
    const char *text;
};

struct tv_envvar {
    const char *name;
    const char *text;
};

// value is unsigned to match the %3u it is printed with; a status of more than three digits would
// push its first line out of alignment.
struct tv_exit_status {
    unsigned value;
    const char *text;
};

// Documentation only: the input manager handles these keys.
static const struct tv_shortcut shortcuts[] = {
    {{"MOD+q"}, "Quit"},
    {{"MOD+f", "F11"}, "Switch fullscreen mode"},
    {{"MOD+Left"}, "Rotate display left"},
    {{"MOD+Right"}, "Rotate display right"},
    {{"MOD+Shift+Left", "MOD+Shift+Right"}, "Flip display horizontally"},
    {{"MOD+Shift+Up", "MOD+Shift+Down"}, "Flip display vertically"},
    {{"MOD+z"}, "Pause or re-pause display"},
    {{"MOD+Shift+z"}, "Unpause display"},
    {{"MOD+Shift+r"}, "Reset video capture/encoding"},
    {{"MOD+g"}, "Resize window to 1:1 (pixel-perfect)"},
    {{"MOD+w", "Double-click on black borders"}, "Resize window to remove black borders"},
    {{"MOD+h", "Middle-click"}, "Click on HOME"},
    {{"MOD+b", "MOD+Backspace", "Right-click (when screen is on)"}, "Click on BACK"},
    {{"MOD+s", "4th-click"}, "Click on APP_SWITCH"},
    {{"MOD+m"}, "Click on MENU"},
    {{"MOD+Up"}, "Click on VOLUME_UP"},
    {{"MOD+Down"}, "Click on VOLUME_DOWN"},
    {{"MOD+p"}, "Click on POWER (turn screen on/off)"},
    {{"Right-click (when screen is off)"}, "Power on"},
    {{"MOD+o"}, "Turn device screen off (keep mirroring)"},
    {{"MOD+Shift+o"}, "Turn device screen on"},
    {{"MOD+r"}, "Rotate device screen"},
    {{"MOD+n", "5th-click"}, "Expand notification panel"},
    {{"MOD+Shift+n"}, "Collapse notification panel"},
    {{"MOD+c"}, "Copy to clipboard (inject COPY keycode, Android >= 7 only)"},
    {{"MOD+x"}, "Cut to clipboard (inject CUT keycode, Android >= 7 only)"},
    {{"MOD+v"},
     "Copy computer clipboard to device, then paste (inject PASTE keycode, Android >= 7 only)"},
    {{"MOD+Shift+v"}, "Inject computer clipboard text as a sequence of key events"},
    {{"MOD+k"}, "Open keyboard settings on the device (for HID keyboard only)"},
    {{"MOD+i"}, "Enable/disable FPS counter (print frames/second in logs)"},
    {{"Ctrl+click-and-move"}, "Pinch-to-zoom and rotate from the center of the screen"},
    {{"Shift+click-and-move"}, "Tilt vertically (slide with 2 fingers)"},
    {{"Ctrl+Shift+click-and-move"}, "Tilt horizontally (slide with 2 fingers)"},
    {{"Drag & drop APK file"}, "Install APK from computer"},
    {{"Drag & drop non-APK file"}, "Push file to device (see --push-target)"},
    {{"MOD+t"}, "Turn on the camera torch (camera mode only)"},
    {{"MOD+Shift+t"}, "Turn off the camera torch (camera mode only)"},
    {{"MOD+Up"}, "Zoom camera in (camera mode only)"},
    {{"MOD+Down"}, "Zoom camera out (camera mode only)"},
};

static const struct tv_envvar envvars[] = {
    {"ADB", "Path to adb executable"},
    {"ANDROID_SERIAL",
     "Device serial to use if no selector (-s, -d, -e or --tcpip=<addr>) is specified"},
    {"TESSVIEW_ICON_DIR", "Path to the icon directory"},
    {"TESSVIEW_SERVER_PATH", "Path to the server binary"},
};

static const struct tv_exit_status exit_statuses[] = {
    {0, "Normal program termination"},
    {1, "Start failure"},
    {2, "Device disconnected while running"},
};

// Kept apart from the terminal queries so that the rule can be checked with plain numbers. With a
// terminal on standard error, -1 gives 80, 0 and 12 give 20, and 132 gives 132; without one the
// result is 80 whatever columns says. The negative case has to be handled before the cast, which
// would turn -1 into a huge width.
unsigned tv_help_columns_for(bool stderr_is_terminal, int columns) {
    if (!stderr_is_terminal || columns < 0) {
        return 80;
    }
    return columns < 20 ? 20 : (unsigned) columns;
}

unsigned tv_help_get_columns(void) {
    struct winsize ws;
    // The ioctl fails when standard output is a file or a pipe; ws is then not filled in, so -1
    // stands for an unknown size.
    int columns = ioctl(STDOUT_FILENO, TIOCGWINSZ, &ws) == 0 ? ws.ws_col : -1;
    return tv_help_columns_for(isatty(STDERR_FILENO), columns);
}

// Builds the label piece by piece, with ok carrying the first failure past the remaining steps to
// a single cleanup. For short option b, long option video-bit-rate and argdesc value, the pieces
// are "-b", ", ", "--video-bit-rate" and "=value". The caller frees the result.
char *tv_help_option_label(const struct tv_option *option) {
    struct tv_strbuf buf;
    if (!tv_strbuf_init(&buf, 64)) {
        return nullptr;
    }
    bool ok = true;
    if (option->shortopt) {
        ok = tv_strbuf_append_char(&buf, '-') && tv_strbuf_append_char(&buf, option->shortopt);
        // The separator is needed only between two names: an option with just a short name stays
        // "-G", and one with just a long name starts at "--".
        if (ok && option->longopt) {
            ok = tv_strbuf_append(&buf, ", ", 2);
        }
    }
    if (ok && option->longopt) {
        ok = tv_strbuf_append(&buf, "--", 2)
             && tv_strbuf_append(&buf, option->longopt, strlen(option->longopt));
    }
    if (ok && option->argdesc) {
        // The bracket opens before the equals sign because the sign is optional along with the
        // value: "--pause-on-exit[=mode]".
        if (option->optional_arg) {
            ok = tv_strbuf_append_char(&buf, '[');
        }
        ok = ok && tv_strbuf_append_char(&buf, '=')
             && tv_strbuf_append(&buf, option->argdesc, strlen(option->argdesc));
        if (ok && option->optional_arg) {
            ok = tv_strbuf_append_char(&buf, ']');
        }
    }
    if (!ok) {
        // The partly built text is still owned here, so it is freed before reporting failure.
        free(buf.s);
        return nullptr;
    }
    return buf.s;
}

// The text wrapped with the indent, minus the first skip characters, and a line end.
static void write_wrapped(FILE *out, const char *text, unsigned columns, unsigned indent,
                          size_t skip) {
    char *wrapped = tv_str_wrap_lines(text, columns, indent);
    if (!wrapped) {
        fputs("<ERROR>\n", out);
        return;
    }
    // skip must not exceed the length of the wrapped text, since it moves the start of the string
    // without a check. The original pointer is kept for free.
    fprintf(out, "%s\n", wrapped + skip);
    free(wrapped);
}

void tv_help_write(FILE *out, const char *arg0, const struct tv_option *options, size_t count,
                   unsigned columns) {
    fprintf(out, "Usage: %s [options]\n\nOptions:\n", arg0);
    for (size_t i = 0; i < count; ++i) {
        const struct tv_option *option = &options[i];
        // An option without a text is left out of the help altogether, label included.
        if (!option->text) {
            continue;
        }
        char *label = tv_help_option_label(option);
        if (label) {
            fprintf(out, "\n    %s\n", label);
            free(label);
        } else {
            fputs("<ERROR>\n", out);
        }
        // Written even when the label failed, so the description is not lost with it. The indent
        // of 8 sets it off from the label's 4.
        write_wrapped(out, option->text, columns, 8, 0);
    }

    fputs("\nShortcuts:\n", out);
    char *intro = tv_str_wrap_lines(
        "In the following list, MOD is the shortcut modifier. By default, it's (left) Alt or "
        "(left) Super, but it can be configured by --shortcut-mod (see above).", columns, 4);
    if (intro) {
        fprintf(out, "\n%s\n", intro);
        free(intro);
    } else {
        fputs("<ERROR>\n", out);
    }
    for (const struct tv_shortcut &shortcut : shortcuts) {
        fputc('\n', out);
        for (const char *key : shortcut.shortcuts) {
            if (key) {
                fprintf(out, "    %s\n", key);
            }
        }
        write_wrapped(out, shortcut.text, columns, 8, 0);
    }

    fputs("\nEnvironment variables:\n", out);
    for (const struct tv_envvar &var : envvars) {
        fprintf(out, "\n    %s\n", var.name);
        write_wrapped(out, var.text, columns, 8, 0);
    }

    fputs("\nExit status:\n", out);
    for (const struct tv_exit_status &status : exit_statuses) {
        // Continuation lines align under the text that follows "    %3d  ".
        char *wrapped = tv_str_wrap_lines(status.text, columns, 9);
        if (!wrapped) {
            fputs("<ERROR>\n", out);
            continue;
        }
        // The printed prefix takes 4 + 3 + 2 = 9 columns, for example "      2  " for status 2. It
        // replaces the 9 spaces of indent that begin the wrapped text, so the two widths must
        // change together.
        fprintf(out, "    %3u  %s\n", status.value, wrapped + 9);
        free(wrapped);
    }
}

void tv_version_write(FILE *out) {
    SDL_version compiled;
    SDL_version linked;
    // The macro takes the version from the headers at build time, while SDL_GetVersion asks the
    // library loaded at run time; the two can differ with a shared library.
    SDL_VERSION(&compiled);
    SDL_GetVersion(&linked);
    fprintf(out, "\nDependencies (compiled / linked):\n");
    fprintf(out, " - SDL: %u.%u.%u / %u.%u.%u\n", compiled.major, compiled.minor, compiled.patch,
            linked.major, linked.minor, linked.patch);
    struct {
        const char *name;
        unsigned compiled;
        unsigned linked;
    } const libs[] = {
        {"libavcodec", LIBAVCODEC_VERSION_INT, avcodec_version()},
        {"libavformat", LIBAVFORMAT_VERSION_INT, avformat_version()},
        {"libavutil", LIBAVUTIL_VERSION_INT, avutil_version()},
    };
    for (const auto &lib : libs) {
        fprintf(out, " - %s: %u.%u.%u / %u.%u.%u\n", lib.name, AV_VERSION_MAJOR(lib.compiled),
                AV_VERSION_MINOR(lib.compiled), AV_VERSION_MICRO(lib.compiled),
                AV_VERSION_MAJOR(lib.linked), AV_VERSION_MINOR(lib.linked),
                AV_VERSION_MICRO(lib.linked));
    }
}

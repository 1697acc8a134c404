/*
 * Runs one mirroring session from options to exit code. The tessview function starts the server
 * thread, waits for the connection, then builds a pipeline in which demuxers read the sockets and
 * feed the recorder and the decoders, and the decoders feed the screen and the audio player.
 * Component threads report back by pushing SDL events from small callbacks; the main thread turns
 * these into the result in event_loop. Components live in one static session, while local flags
 * record how far the setup got. Teardown depends on those flags and on its order: stops first,
 * then joins, then destruction of users before what they use.
 */
#include "tessview.h"

#include "dock_menu.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <unistd.h>

#include <SDL2/SDL.h>

#include "adb/adb.h"
#include "audio_player.h"
#include "controller.h"
#include "decoder.h"
#include "demuxer.h"
#include "events.h"
#include "file_pusher.h"
#include "hwdec.h"
#include "keyboard_sdk.h"
#include "mouse_sdk.h"
#include "recorder.h"
#include "screen.h"
#include "server.h"
#include "uhid/gamepad_uhid.h"
#include "uhid/keyboard_uhid.h"
#include "uhid/mouse_uhid.h"
#include "uhid/uhid_output.h"
#include "util/file.h"
#include "util/log.h"
#include "util/sdl_compat.h"
#include "util/str.h"
#include "util/tick.h"
#include "util/timeout.h"
#include "video_regulator.h"

// Owned by the running session: set before the server is initialised, and freed and reset to null
// on the ways out of tessview that follow.
char *adb_executable = nullptr;

// Spreads the low 48 bits of the current tick over the three 16-bit words that jrand48 takes as
// its state. jrand48 yields a signed 32-bit value, so the mask clears the top bit to keep the id
// within 31 bits: a result of -1 becomes 0x7FFFFFFF.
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

// Uses the terminal escape sequence that sets icon name and window title, ended by BEL. It prints
// nothing when stdout is redirected, so escape bytes do not end up in files or pipes. The flush is
// needed because the text has no newline that would push it out of the buffer.
void tessview_set_terminal_title(const char *title) {
    if (!isatty(STDOUT_FILENO)) {
        return;
    }
    printf("\033]0;%s\007", title);
    fflush(stdout);
}

// Cuts the name to at most 118 bytes, at a UTF-8 boundary so that no character is split. The
// prefix takes 11 bytes, so the longest result is 11 + 118 + 1 for the terminator = 130 bytes;
// with a smaller buffer snprintf cuts at a plain byte position instead.
void tessview_build_terminal_title(const char *name, char *out, unsigned out_size) {
    static const char prefix[] = "tessview - ";
    size_t len = tv_str_utf8_truncation_index(name, 118);
    snprintf(out, out_size, "%s%.*s", prefix, (int) len, name);
}

// Copies the name without C0 controls, DEL and C1 controls. Only the control itself goes, not what
// follows it: ESC followed by "[2J" leaves "[2J". The loop keeps one byte for the terminator and
// drops what does not fit; with an out_size of 0 nothing is written at all. The result is never
// longer than the input, so a buffer of the same size is enough.
void tessview_remove_control_chars(const char *name, char *out, unsigned out_size) {
    unsigned n = 0;
    for (const char *p = name; *p && n + 1 < out_size; ++p) {
        auto c = (unsigned char) *p;
        if (c < 0x20 || c == 0x7F) {
            continue;
        }
        // U+0080..U+009F (C1 controls, such as CSI) are 0xC2 0x80..0x9F in UTF-8.
        if (c == 0xC2 && (unsigned char) p[1] >= 0x80 && (unsigned char) p[1] <= 0x9F) {
            // Steps over the second byte of the pair, and the loop's own increment then moves to
            // the next character: C2 9B 41 gives just "A". Looking at p[1] stays within the text,
            // since p[0] is not the terminator.
            ++p;
            continue;
        }
        out[n++] = (char) c;
    }
    if (out_size) {
        out[n] = '\0';
    }
}

void set_terminal_title_with_prefix(const char *name) {
    // sizeof counts the prefix with its terminator, 12 bytes, so the buffer holds 130 bytes,
    // exactly the longest title that tessview_build_terminal_title makes.
    char title[sizeof("tessview - ") + 118];
    tessview_build_terminal_title(name, title, sizeof(title));
    tessview_set_terminal_title(title);
}

// One row of the table in set_sdl_hints; the warning is logged when SDL refuses the value.
struct sdl_hint {
    const char *name;
    const char *value;
    const char *warning;
};

// Has to run before the SDL subsystems are initialised, because several of these hints are read at
// that moment or at window creation. A refused hint, for example one overridden by an environment
// variable, is only logged and never ends the session.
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
    // SDL2 keeps the screensaver from starting by default, so it is the normal case, not the
    // disabling option, that needs a hint.
    if (!options->disable_screensaver && !SDL_SetHint("SDL_VIDEO_ALLOW_SCREENSAVER", "1")) {
        LOGW("Could not enable screensaver");
    }
    if (!SDL_SetHint("SDL_RENDER_DIRECT3D_THREADSAFE", "1")) {
        LOGW("Could not enable Direct3D thread safety");
    }
}

// One session per process: every component by value, with what was initialised and started.
struct tv_session {
    // Holds the sockets read by the demuxers and the controller, and the serial borrowed by the
    // file pusher, so it is destroyed after all of them.
    struct tv_server server;
    struct tv_demuxer video_demuxer;
    struct tv_demuxer audio_demuxer;
    struct tv_decoder video_decoder;
    struct tv_decoder audio_decoder;
    struct tv_hwdec hwdec;
    struct tv_recorder recorder;
    // Its address goes to the file pusher, the input processors and the screen, so it has to be
    // destroyed after the screen.
    struct tv_controller controller;
    struct tv_file_pusher file_pusher;
    struct tv_keyboard_sdk keyboard_sdk;
    struct tv_mouse_sdk mouse_sdk;
    struct tv_keyboard_uhid keyboard_uhid;
    struct tv_mouse_uhid mouse_uhid;
    struct tv_gamepad_uhid gamepad_uhid;
    struct tv_uhid_devices uhid_devices;
    // Supplies the interop used to set up hwdec and the frame sink that ends the video pipeline,
    // so it is initialised before both are used.
    struct tv_screen screen;
    struct tv_video_regulator video_regulator;
    struct tv_audio_player audio_player;
    struct tv_timeout timeout;
};

// Static rather than local, because event_loop and push_demuxer_error reach it without being
// handed a pointer, and because components keep the addresses of their neighbours in it.
static struct tv_session session_storage;
// Served on a thread of its own while the session runs (when the application started it).
static struct tv_dock_menu dock_menu_storage;

// Blocks on the SDL queue until an event settles the outcome, and returns the matching exit code.
// has_window must be false unless the screen was initialised, since events are otherwise passed to
// session_storage.screen.
enum tessview_exit_code event_loop(bool has_window) {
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
                // The screen sees the event while the loop still runs. The returned code then
                // makes the teardown in tessview call tv_screen_handle_disconnection.
                if (has_window) {
                    tv_screen_handle_event(&session_storage.screen, &event);
                }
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
            // Other threads queue work that must run on the main thread and wake the loop with
            // this event.
            case TV_EVENT_RUN_ON_MAIN_THREAD:
                tv_main_thread_run_pending();
                break;
            case SDL_DROPFILE:
            case SDL_DROPTEXT:
                // The handler runs before the name is freed below, so whatever it wants to keep of
                // event.drop.file it has to copy. Without a window the name is still freed.
                if (has_window) {
                    tv_screen_handle_event(&session_storage.screen, &event);
                }
                // SDL2 gives the dropped name to the application.
                SDL_free(event.drop.file);
                break;
            default:
                if (has_window) {
                    tv_screen_handle_event(&session_storage.screen, &event);
                }
                break;
        }
    }
    // Reached only when SDL_WaitEvent itself fails.
    return TV_EXIT_FAILURE;
}

// Runs on the server thread, so it only pushes an event; await_for_server or await_listing picks
// it up on the main thread. The same holds for the connected callback.
static void tv_server_on_connection_failed(struct tv_server *, void *) {
    tv_push_event(TV_EVENT_SERVER_CONNECTION_FAILED);
}

static void tv_server_on_connected(struct tv_server *, void *) {
    tv_push_event(TV_EVENT_SERVER_CONNECTED);
}

static void tv_server_on_disconnected(struct tv_server *, void *) {
    // A vanished device is noticed through its sockets.
    LOGD("Server disconnected");
}

// A stream that ended because the recording failed (its sink refused) is the recorder's failure,
// whichever thread noticed first.
static void push_demuxer_error(void) {
    // This is also asked in sessions that do not record, where the recorder is still zeroed static
    // storage.
    tv_push_event(tv_recorder_failed(&session_storage.recorder) ? TV_EVENT_RECORDER_ERROR
                                                                 : TV_EVENT_DEMUXER_ERROR);
}

// The end of the video stream means that the device went away. Any other status, a disabled stream
// included, ends the session as an error.
static void tv_video_demuxer_on_ended(struct tv_demuxer *, enum tv_demuxer_status status, void *) {
    if (status == TV_DEMUXER_STATUS_EOS) {
        tv_push_event(TV_EVENT_DEVICE_DISCONNECTED);
    } else {
        push_demuxer_error();
    }
}

// Differs from the video case in one status: when the device disabled audio and audio is not
// required, nothing is pushed and the session goes on without it. The options arrive as userdata,
// so they must live until the audio demuxer is joined.
static void tv_audio_demuxer_on_ended(struct tv_demuxer *, enum tv_demuxer_status status,
                                      void *userdata) {
    const auto *options = static_cast<const struct tessview_options *>(userdata);
    if (status == TV_DEMUXER_STATUS_EOS) {
        tv_push_event(TV_EVENT_DEVICE_DISCONNECTED);
    } else if (status == TV_DEMUXER_STATUS_ERROR
               || (status == TV_DEMUXER_STATUS_DISABLED && options->require_audio)) {
        push_demuxer_error();
    }
}

// Only a failure is reported. A regular end pushes nothing, so it does not by itself finish the
// event loop.
static void tv_decoder_on_ended(struct tv_decoder *, bool ok, void *) {
    if (!ok) {
        tv_push_event(TV_EVENT_DECODER_ERROR);
    }
}

static void tv_recorder_on_ended(struct tv_recorder *, bool success, void *) {
    if (!success) {
        tv_push_event(TV_EVENT_RECORDER_ERROR);
    }
}

// Unlike the decoder and the recorder, a controller that ends without error still ends the
// session: its closed socket counts as a disconnection.
static void tv_controller_on_ended(struct tv_controller *, bool error, void *) {
    if (error) {
        tv_push_event(TV_EVENT_CONTROLLER_ERROR);
    } else {
        tv_push_event(TV_EVENT_DEVICE_DISCONNECTED);
    }
}

static void tv_timeout_on_timeout(struct tv_timeout *, void *) {
    tv_push_event(TV_EVENT_TIME_LIMIT_REACHED);
}

// Starts from the defaults and overwrites them field by field, so a parameter without a line here
// silently keeps its default whatever the options say. Texts are copied as pointers, which ties
// the options' lifetime to the server's. The scid comes separately because it is generated for
// each session.
static void copy_server_params(const struct tessview_options *o, uint32_t scid,
                               struct tv_server_params *p) {
    *p = tv_server_params_default;
    p->scid = scid;
    p->req_serial = o->serial;
    p->log_level = o->log_level;
    p->video = o->video;
    p->audio = o->audio;
    p->video_codec = o->video_codec;
    p->audio_codec = o->audio_codec;
    p->video_source = o->video_source;
    p->audio_source = o->audio_source;
    p->audio_dup = o->audio_dup;
    p->video_bit_rate = o->video_bit_rate;
    p->audio_bit_rate = o->audio_bit_rate;
    p->max_size = o->max_size;
    p->max_fps = o->max_fps;
    p->min_size_alignment = o->min_size_alignment;
    p->angle = o->angle;
    p->capture_orientation = o->capture_orientation;
    p->capture_orientation_lock = o->capture_orientation_lock;
    p->crop = o->crop;
    p->display_id = o->display_id;
    p->new_display = o->new_display;
    p->flex_display = o->flex_display;
    p->display_ime_policy = o->display_ime_policy;
    p->vd_destroy_content = o->vd_destroy_content;
    p->vd_system_decorations = o->vd_system_decorations;
    p->ignore_video_encoder_constraints = o->ignore_video_encoder_constraints;
    p->downsize_on_error = o->downsize_on_error;
    p->video_codec_options = o->video_codec_options;
    p->audio_codec_options = o->audio_codec_options;
    p->video_encoder = o->video_encoder;
    p->audio_encoder = o->audio_encoder;
    p->camera_id = o->camera_id;
    p->camera_size = o->camera_size;
    p->camera_ar = o->camera_ar;
    p->camera_zoom = o->camera_zoom;
    p->camera_facing = o->camera_facing;
    p->camera_fps = o->camera_fps;
    p->camera_high_speed = o->camera_high_speed;
    p->camera_torch = o->camera_torch;
    p->control = o->control;
    p->show_touches = o->show_touches;
    p->stay_awake = o->stay_awake;
    p->screen_off_timeout = o->screen_off_timeout;
    p->power_off_on_close = o->power_off_on_close;
    p->power_on = o->power_on;
    p->keep_active = o->keep_active;
    p->clipboard_autosync = o->clipboard_autosync;
    p->cleanup = o->cleanup;
    p->port_range = o->port_range;
    p->tunnel_host = o->tunnel_host;
    p->tunnel_port = o->tunnel_port;
    p->force_adb_forward = o->force_adb_forward;
    p->tcpip = o->tcpip;
    p->tcpip_dst = o->tcpip_dst;
    p->select_usb = o->select_usb;
    p->select_tcpip = o->select_tcpip;
    p->kill_adb_on_close = o->kill_adb_on_close;
    p->list = o->list;
}

// Waits for the server's outcome while starting. Returns true to go on; otherwise *status is the
// session's result.
static bool await_for_server(enum tessview_exit_code *status) {
    SDL_Event event;
    while (SDL_WaitEvent(&event)) {
        switch (event.type) {
            case SDL_QUIT:
                LOGD("User requested to quit");
                *status = TV_EXIT_SUCCESS;
                return false;
            case TV_EVENT_SERVER_CONNECTION_FAILED:
                LOGE("Server connection failed");
                *status = TV_EXIT_FAILURE;
                return false;
            case TV_EVENT_SERVER_CONNECTED:
                LOGD("Server connected");
                // Here *status stays unset; the caller reads it only after a false return.
                return true;
            // Tasks for the main thread keep running while the connection is pending, so a thread
            // that waits for one is not held up until event_loop starts.
            case TV_EVENT_RUN_ON_MAIN_THREAD:
                tv_main_thread_run_pending();
                break;
            default:
                break;
        }
    }
    LOGE("SDL_WaitEvent() error: %s", SDL_GetError());
    LOGE("Server connection failed");
    *status = TV_EXIT_FAILURE;
    return false;
}

// List mode: the device server prints its listing and exits.
static enum tessview_exit_code await_listing(void) {
    SDL_Event event;
    while (SDL_WaitEvent(&event)) {
        switch (event.type) {
            case SDL_QUIT:
            // In list mode the connected event stands for a finished listing, with no sockets to
            // use. Quitting while waiting counts as success too.
            case TV_EVENT_SERVER_CONNECTED:
                return TV_EXIT_SUCCESS;
            case TV_EVENT_SERVER_CONNECTION_FAILED:
                return TV_EXIT_FAILURE;
            default:
                break;
        }
    }
    LOGE("SDL_WaitEvent() error: %s", SDL_GetError());
    return TV_EXIT_FAILURE;
}

// Asks for the count only to log an enumeration failure; the session continues either way.
static void init_sdl_gamepads(void) {
    int count = SDL_NumJoysticks();
    if (count < 0) {
        LOGE("Could not list joysticks: %s", SDL_GetError());
        return;
    }
    // SDL2 already queues a device-added event for every gamepad present at start (the input
    // manager ignores the instance ids it has open), so nothing needs pushing here.
    (void) count;
}

// The device display follows the window (--flex-display).
static void resize_display(void *userdata, struct tv_size size) {
    // The userdata is the controller that fill_screen_params stored next to this hook.
    auto *controller = static_cast<struct tv_controller *>(userdata);
    tv_controller_set_pending_resize(controller, size.width, size.height);
}

// The processors built for the session's modes (each null when disabled or without control).
struct session_processors {
    // These point into the session's keyboard, mouse and gamepad members, so nothing is to be
    // freed through them.
    struct tv_key_processor *kp;
    struct tv_mouse_processor *mp;
    struct tv_gamepad_processor *gp;
};

// Translates options and session state into the screen's parameters. Without control, the
// controller, the resize hook and its userdata are all null together, so resize_display never gets
// a null controller from here.
static void fill_screen_params(const struct tessview_options *o, struct tv_session *s,
                               bool control, struct tv_file_pusher *fp,
                               const struct session_processors *procs, const char *title,
                               struct tv_screen_params *p) {
    *p = {};
    p->video = o->video_playback;
    p->camera = o->video_source == TV_VIDEO_SOURCE_CAMERA;
    p->flex_display = o->flex_display;
    p->controller = control ? &s->controller : nullptr;
    p->fp = fp;
    p->kp = procs->kp;
    p->mp = procs->mp;
    p->gp = procs->gp;
    p->mouse_bindings = o->mouse_bindings;
    p->legacy_paste = o->legacy_paste;
    p->clipboard_autosync = o->clipboard_autosync;
    p->shortcut_mods = o->shortcut_mods;
    p->window_title = title;
    p->always_on_top = o->always_on_top;
    p->window_x = o->window_x;
    p->window_y = o->window_y;
    p->window_width = o->window_width;
    p->window_height = o->window_height;
    p->background_color = o->background_color;
    p->aspect_ratio_lock = o->window_aspect_ratio_lock;
    p->borderless = o->window_borderless;
    p->render_fit = o->render_fit;
    p->orientation = o->display_orientation;
    p->mipmaps = o->mipmaps;
    p->hwdec = o->hwdec;
    p->fullscreen = o->fullscreen;
    p->start_fps_counter = o->start_fps_counter;
    p->hooks.userdata = control ? &s->controller : nullptr;
    p->hooks.resize_display = control ? resize_display : nullptr;
}

// Each successful step sets its flag, and a failure jumps to the end label, where only the flagged
// steps are undone. ret starts as failure, so a jump from a failed step needs no assignment of its
// own.
enum tessview_exit_code tessview(struct tessview_options *options) {
    struct tv_session *s = &session_storage;
    // Zero-initialised static storage: the session runs once per process.
    enum tessview_exit_code ret = TV_EXIT_FAILURE;

    // The flags and other initialised locals stand before the first goto, since C++ forbids
    // jumping forward past such an initialisation into its scope. For the same reason later locals
    // are static or enclosed in a block.
    bool server_started = false;
    bool dock_menu_started = false;
    bool recorder_initialized = false;
    bool recorder_started = false;
    bool controller_initialized = false;
    bool controller_started = false;
    bool file_pusher_initialized = false;
    struct session_processors procs = {};
    bool screen_initialized = false;
    bool hwdec_initialized = false;
    bool video_decoder_initialized = false;
    bool video_decoder_started = false;
    bool audio_decoder_initialized = false;
    bool audio_decoder_started = false;
    bool video_regulator_initialized = false;
    bool video_demuxer_started = false;
    bool audio_demuxer_started = false;
    bool timeout_initialized = false;
    bool timeout_started = false;
    char device_name[TV_DEVICE_NAME_FIELD_LENGTH];
    bool audio_playback = options->audio_playback;
    const char *title = nullptr;

    struct tv_server_params params;
    copy_server_params(options, tessview_generate_scid(), &params);

    adb_executable = tv_adb_find_executable();
    if (!adb_executable) {
        return TV_EXIT_FAILURE;
    }

    static const struct tv_server_callbacks server_cbs = {
        .on_connection_failed = tv_server_on_connection_failed,
        .on_connected = tv_server_on_connected,
        .on_disconnected = tv_server_on_disconnected,
    };
    // Up to this point there is nothing but the adb path to release, so failures return directly.
    // Once the server is initialised, leaving has to go through the end label, which destroys it.
    if (!tv_server_init(&s->server, &params, &server_cbs, nullptr)) {
        free(adb_executable);
        adb_executable = nullptr;
        return TV_EXIT_FAILURE;
    }

    set_sdl_hints(options);

    // Started ahead of the SDL subsystems so that connecting to the device overlaps with their
    // initialisation. The outcome is collected later by await_for_server.
    if (!tv_server_start(&s->server)) {
        LOGE("Could not create server thread");
        goto end;
    }
    server_started = true;

    // A listing needs neither window, sound nor sockets, so it leaves before any of them is set
    // up.
    if (options->list) {
        ret = await_listing();
        goto end;
    }

    // Optional: the session goes on if the menu cannot be started.
    if (options->window && tv_dock_menu_init(&dock_menu_storage)) {
        dock_menu_started = tv_dock_menu_start(&dock_menu_storage);
    }

    // Clipboard synchronisation needs SDL's video subsystem even without a window.
    // SDL_InitSubSystem returns nonzero on failure, which is fatal only when video is to be
    // played.
    if (options->window || (options->control && options->clipboard_autosync)) {
        if (SDL_InitSubSystem(SDL_INIT_VIDEO)) {
            if (options->video_playback) {
                LOGE("Could not initialize SDL video: %s", SDL_GetError());
                goto end;
            }
            LOGW("Could not initialize SDL video: %s", SDL_GetError());
        }
    }

    // Without --require-audio, a computer without sound output still mirrors and records.
    if (audio_playback && SDL_InitSubSystem(SDL_INIT_AUDIO)) {
        if (options->require_audio) {
            LOGE("Could not initialize SDL audio: %s", SDL_GetError());
            goto end;
        }
        LOGW("Could not initialize SDL audio: %s", SDL_GetError());
        LOGW("Audio playback disabled");
        // Only the local copy changes. options->audio stays set, so the audio stream is still
        // demuxed and can still be recorded.
        audio_playback = false;
    }

    if (options->gamepad_input_mode != TV_GAMEPAD_INPUT_MODE_DISABLED
            && SDL_InitSubSystem(SDL_INIT_GAMECONTROLLER)) {
        LOGE("Could not initialize SDL gamepad: %s", SDL_GetError());
        goto end;
    }

    {
        // From a true return on, the server's info, serial and sockets may be used; everything
        // below relies on that.
        enum tessview_exit_code status;
        if (!await_for_server(&status)) {
            ret = status;
            goto end;
        }
    }

    // The device name is the device's text: no control character reaches a title.
    tessview_remove_control_chars(s->server.info.device_name, device_name, sizeof(device_name));
    // Points either into the options or into the local device_name, both of which outlive the
    // screen that receives it.
    title = options->window_title ? options->window_title : device_name;
    if (options->terminal_title) {
        set_terminal_title_with_prefix(title);
    }

    // The pusher gets the address of a controller that is not initialised yet; the address is
    // already good because the session is static. The serial is borrowed from the server.
    if (options->window && options->control) {
        struct tv_file_pusher_params fp_params = {
            .controller = &s->controller,
            .serial = s->server.serial,
            .push_target = options->push_target,
        };
        if (!tv_file_pusher_init(&s->file_pusher, &fp_params)) {
            goto end;
        }
        file_pusher_initialized = true;
    }

    static const struct tv_demuxer_callbacks video_demuxer_cbs = {tv_video_demuxer_on_ended};
    static const struct tv_demuxer_callbacks audio_demuxer_cbs = {tv_audio_demuxer_on_ended};
    // The demuxers are only prepared here. Their threads start further down, once the recorder and
    // the decoders are attached as sinks, so that no packet is read before its consumers are in
    // place.
    if (options->video) {
        tv_demuxer_init(&s->video_demuxer, "video", s->server.video_socket,
                        options->video_buffer > 0, &video_demuxer_cbs, nullptr);
    }
    if (options->audio) {
        tv_demuxer_init(&s->audio_demuxer, "audio", s->server.audio_socket, false,
                        &audio_demuxer_cbs, options);
    }

    if (options->record_filename) {
        static const struct tv_recorder_callbacks recorder_cbs = {tv_recorder_on_ended};
        if (!tv_recorder_init(&s->recorder, options->record_filename, options->record_format,
                              options->video, options->audio,
                              (unsigned) options->record_orientation, &recorder_cbs, nullptr)) {
            goto end;
        }
        recorder_initialized = true;
        // Started before the demuxers, so it is already running when the first packet arrives.
        if (!tv_recorder_start(&s->recorder)) {
            goto end;
        }
        recorder_started = true;
        if (options->video) {
            tv_demuxer_add_sink(&s->video_demuxer, &s->recorder.video_packet_sink);
        }
        if (options->audio) {
            tv_demuxer_add_sink(&s->audio_demuxer, &s->recorder.audio_packet_sink);
        }
    }

    // The input processors are built between the controller's initialisation and its start: they
    // need its address, and they are complete by the time it runs. A mode that is neither UHID nor
    // SDK leaves the processor null.
    if (options->control) {
        static const struct tv_controller_callbacks controller_cbs = {tv_controller_on_ended};
        if (!tv_controller_init(&s->controller, s->server.control_socket, &controller_cbs,
                                nullptr)) {
            goto end;
        }
        controller_initialized = true;

        if (options->keyboard_input_mode == TV_KEYBOARD_INPUT_MODE_UHID) {
            if (!tv_keyboard_uhid_init(&s->keyboard_uhid, &s->controller)) {
                goto end;
            }
            // The devices are handed to the receiver before tv_controller_start, so they are in
            // place when device messages begin to arrive.
            tv_uhid_devices_init(&s->uhid_devices, &s->keyboard_uhid);
            tv_receiver_set_uhid_devices(&s->controller.receiver, &s->uhid_devices);
            procs.kp = &s->keyboard_uhid.key_processor;
        } else if (options->keyboard_input_mode == TV_KEYBOARD_INPUT_MODE_SDK) {
            struct tv_keyboard_sdk_params kb_params = {
                .controller = &s->controller,
                .key_inject_mode = options->key_inject_mode,
                .forward_key_repeat = options->forward_key_repeat,
            };
            tv_keyboard_sdk_init(&s->keyboard_sdk, &kb_params);
            procs.kp = &s->keyboard_sdk.key_processor;
        }
        if (options->mouse_input_mode == TV_MOUSE_INPUT_MODE_UHID) {
            if (!tv_mouse_uhid_init(&s->mouse_uhid, &s->controller)) {
                goto end;
            }
            procs.mp = &s->mouse_uhid.mouse_processor;
        } else if (options->mouse_input_mode == TV_MOUSE_INPUT_MODE_SDK) {
            struct tv_mouse_sdk_params mouse_params = {
                .controller = &s->controller,
                .mouse_hover = options->mouse_hover,
            };
            tv_mouse_sdk_init(&s->mouse_sdk, &mouse_params);
            procs.mp = &s->mouse_sdk.mouse_processor;
        }
        if (options->gamepad_input_mode == TV_GAMEPAD_INPUT_MODE_UHID) {
            tv_gamepad_uhid_init(&s->gamepad_uhid, &s->controller);
            procs.gp = &s->gamepad_uhid.gamepad_processor;
        }

        if (!tv_controller_start(&s->controller)) {
            goto end;
        }
        controller_started = true;
    }

    // Comes after the controller, the file pusher and the processors, whose pointers it takes, and
    // before the video decoder, which needs the screen's interop.
    if (options->window) {
        struct tv_screen_params screen_params;
        fill_screen_params(options, s, controller_initialized,
                           file_pusher_initialized ? &s->file_pusher : nullptr, &procs, title,
                           &screen_params);
        if (!tv_screen_init(&s->screen, &screen_params)) {
            goto end;
        }
        screen_initialized = true;
    }

    // Expects a window as well, since the interop and later the frame sink belong to the screen
    // initialised just above.
    if (options->video_playback) {
        if (!tv_init_video_hwdec(&s->hwdec, options->hwdec, &s->screen.interop)) {
            goto end;
        }
        hwdec_initialized = true;

        static const struct tv_decoder_callbacks decoder_cbs = {tv_decoder_on_ended};
        if (!tv_decoder_init(&s->video_decoder, "video", &s->hwdec, options->video_buffer > 0,
                             &decoder_cbs, nullptr)) {
            goto end;
        }
        video_decoder_initialized = true;
        tv_demuxer_add_sink(&s->video_demuxer, &s->video_decoder.packet_sink);
        // The decoder can start before it has frame sinks: it gets no packets until the demuxers
        // start.
        if (!tv_decoder_start(&s->video_decoder)) {
            goto end;
        }
        video_decoder_started = true;
    }

    // Tests the local flag, not the option, so a failed sound initialisation skips both the
    // decoder and the player.
    if (audio_playback) {
        static const struct tv_decoder_callbacks decoder_cbs = {tv_decoder_on_ended};
        if (!tv_decoder_init(&s->audio_decoder, "audio", nullptr, false, &decoder_cbs,
                             nullptr)) {
            goto end;
        }
        audio_decoder_initialized = true;
        tv_demuxer_add_sink(&s->audio_demuxer, &s->audio_decoder.packet_sink);
        if (!tv_decoder_start(&s->audio_decoder)) {
            goto end;
        }
        audio_decoder_started = true;
    }

    if (options->video_playback) {
        struct tv_frame_sink *screen_sink = &s->screen.frame_sink;
        // With a buffer, frames go from the decoder to the regulator and on to the screen; with 0
        // the decoder feeds the screen directly and no regulator exists to be torn down.
        if (options->video_buffer > 0) {
            if (!tv_video_regulator_init(&s->video_regulator, options->video_buffer)) {
                goto end;
            }
            video_regulator_initialized = true;
            tv_video_regulator_add_sink(&s->video_regulator, screen_sink);
            tv_decoder_add_sink(&s->video_decoder, &s->video_regulator.frame_sink);
        } else {
            tv_decoder_add_sink(&s->video_decoder, screen_sink);
        }
    }

    if (audio_playback) {
        tv_audio_player_init(&s->audio_player, options->audio_buffer,
                             options->audio_output_buffer, options->require_audio);
        tv_decoder_add_sink(&s->audio_decoder, &s->audio_player.frame_sink);
    }

    // The sources start last, when each consumer is initialised and attached.
    if (options->video) {
        if (!tv_demuxer_start(&s->video_demuxer)) {
            goto end;
        }
        video_demuxer_started = true;
    }
    if (options->audio) {
        if (!tv_demuxer_start(&s->audio_demuxer)) {
            goto end;
        }
        audio_demuxer_started = true;
    }

    if (options->control && options->turn_screen_off) {
        struct tv_control_msg msg = {};
        msg.type = TV_CONTROL_MSG_TYPE_SET_DISPLAY_POWER;
        msg.set_display_power.on = false;
        // A refused message is only logged: the session works with the device's screen left on.
        if (!tv_controller_push_msg(&s->controller, &msg)) {
            LOGW("Could not request 'set display power'");
        }
    }

    if (options->time_limit) {
        if (!tv_timeout_init(&s->timeout)) {
            goto end;
        }
        timeout_initialized = true;
        static const struct tv_timeout_callbacks timeout_cbs = {tv_timeout_on_timeout};
        // The deadline is absolute and counted from here, so the time spent connecting is not
        // charged to the limit. With a tick of 5000 and a limit of 60000, it is 65000.
        if (!tv_timeout_start(&s->timeout, tv_tick_now() + options->time_limit, &timeout_cbs,
                              nullptr)) {
            goto end;
        }
        timeout_started = true;
    }

    if (options->control) {
        if (options->gamepad_input_mode != TV_GAMEPAD_INPUT_MODE_DISABLED) {
            init_sdl_gamepads();
        }
        if (options->start_app) {
            // The message needs a name of its own: once pushed, it belongs to the controller. If
            // the push is refused, ownership stays here and the copy is freed after it has been
            // logged.
            char *name = strdup(options->start_app);
            if (!name) {
                LOG_OOM();
                goto end;
            }
            struct tv_control_msg msg = {};
            msg.type = TV_CONTROL_MSG_TYPE_START_APP;
            msg.start_app.name = name;
            if (!tv_controller_push_msg(&s->controller, &msg)) {
                LOGW("Could not request start app '%s'", name);
                free(name);
            }
        }
    }

    ret = event_loop(screen_initialized);
    // With event_loop over, the main thread no longer runs queued tasks, and this has to be
    // announced before the joins below.
    tv_main_thread_stop();

// Reached after a normal run as well as from any failed step, so each action is guarded by the
// flag of the step it undoes.
end:
    // Stop everything first, then join: no join may wait on a thread that waits on another.
    if (dock_menu_started) {
        tv_dock_menu_stop(&dock_menu_storage);
    }
    if (timeout_started) {
        tv_timeout_stop(&s->timeout);
    }
    if (controller_started) {
        tv_controller_stop(&s->controller);
    }
    if (file_pusher_initialized) {
        tv_file_pusher_stop(&s->file_pusher);
    }
    if (video_decoder_started) {
        tv_decoder_stop(&s->video_decoder);
    }
    if (audio_decoder_started) {
        tv_decoder_stop(&s->audio_decoder);
    }
    if (video_regulator_initialized) {
        tv_video_regulator_stop(&s->video_regulator);
    }
    if (recorder_started) {
        tv_recorder_stop(&s->recorder);
    }
    // Both branches stop the server. With a screen, that happens before the disconnection is
    // handled, so the device side is already ending however long that handling takes.
    if (screen_initialized) {
        tv_screen_interrupt(&s->screen);
        if (server_started) {
            tv_server_stop(&s->server);
        }
        if (ret == TV_EXIT_DISCONNECTED) {
            tv_screen_handle_disconnection(&s->screen);
        }
        LOGD("Quit...");
        tv_screen_hide_window(&s->screen);
    } else if (server_started) {
        tv_server_stop(&s->server);
    }

    if (video_decoder_started) {
        tv_decoder_join(&s->video_decoder);
    }
    if (audio_decoder_started) {
        tv_decoder_join(&s->audio_decoder);
    }
    if (timeout_started) {
        tv_timeout_join(&s->timeout);
    }
    if (timeout_initialized) {
        tv_timeout_destroy(&s->timeout);
    }
    // The demuxers have no stop call above; their joins rely on the server having been stopped,
    // which ends the streams they read.
    if (video_demuxer_started) {
        tv_demuxer_join(&s->video_demuxer);
    }
    if (audio_demuxer_started) {
        tv_demuxer_join(&s->audio_demuxer);
    }
    // Its feeding decoder has been joined, so no frame can arrive any more.
    if (video_regulator_initialized) {
        tv_video_regulator_destroy(&s->video_regulator);
    }
    // The demuxer keeps a pointer to this decoder's packet sink, so the decoder may go only after
    // the demuxer's join.
    if (video_decoder_initialized) {
        tv_decoder_destroy(&s->video_decoder);
    }
    // Between its two neighbours on purpose: the video decoder uses it, and it was set up from the
    // interop of the screen destroyed below.
    if (hwdec_initialized) {
        tv_hwdec_destroy(&s->hwdec);
    }
    if (audio_decoder_initialized) {
        tv_decoder_destroy(&s->audio_decoder);
    }
    // Decoders and regulator, the sources of its frames, are finished by now, while the controller
    // it points to still exists.
    if (screen_initialized) {
        tv_screen_join(&s->screen);
        tv_screen_destroy(&s->screen);
    }
    if (controller_started) {
        tv_controller_join(&s->controller);
    }
    if (controller_initialized) {
        tv_controller_destroy(&s->controller);
    }
    // Both demuxers are joined, so no packet can reach the recorder's sinks while it is destroyed.
    if (recorder_started) {
        tv_recorder_join(&s->recorder);
    }
    if (recorder_initialized) {
        tv_recorder_destroy(&s->recorder);
    }
    if (file_pusher_initialized) {
        // Joins only a thread that was started (on the first drop).
        tv_file_pusher_join(&s->file_pusher);
        tv_file_pusher_destroy(&s->file_pusher);
    }

    // The server goes after the users of its sockets and serial. Destroying it is not guarded,
    // because this point is reached only with an initialised server, whether or not its thread
    // ever started.
    if (server_started) {
        tv_server_join(&s->server);
    }
    tv_server_destroy(&s->server);
    if (dock_menu_started) {
        tv_dock_menu_join(&dock_menu_storage);
        tv_dock_menu_destroy(&dock_menu_storage);
    }

    // Released last, when the server and file pusher threads are joined and can no longer use the
    // path.
    free(adb_executable);
    adb_executable = nullptr;
    return ret;
}

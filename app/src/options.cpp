/*
 * Holds the default settings and converts between option texts and enumeration values. One name
 * table per enumeration, indexed by the enumerator's value, serves the getters; the orientation
 * and record format tables are also searched the other way by the parsers. The parsers log what
 * they reject, whereas the record format lookups quietly fall back to AUTO. Nothing here changes
 * shared state, and the names returned are string literals that the caller must not free.
 */
#include "options.h"

#include <cstring>

// Designated initialisers must keep the order in which tessview_options declares its members, so a
// new setting goes at the same place in both. Several values are markers rather than settings:
// AUTO modes and the audio buffer's -1 wait to be resolved, a timeout of -1 is unset, and a bit
// rate of 0 leaves the choice to the device. The default shortcut set is left Alt and left Super,
// 4 | 16 = 20.
const struct tessview_options tessview_options_default = {
    .serial = nullptr,
    .select_usb = false,
    .select_tcpip = false,
    .tcpip = false,
    .tcpip_dst = nullptr,
    .port_range = {
        .first = TV_DEFAULT_LOCAL_PORT_RANGE_FIRST,
        .last = TV_DEFAULT_LOCAL_PORT_RANGE_LAST,
    },
    .tunnel_host = 0,
    .tunnel_port = 0,
    .force_adb_forward = false,
    .kill_adb_on_close = false,
    .cleanup = true,
    .list = 0,

    .video = true,
    .video_source = TV_VIDEO_SOURCE_DISPLAY,
    .video_codec = TV_CODEC_H264,
    .video_encoder = nullptr,
    .video_codec_options = nullptr,
    .video_bit_rate = 0,
    .max_size = 0,
    .max_fps = nullptr,
    .angle = nullptr,
    .min_size_alignment = 1,
    .crop = nullptr,
    .capture_orientation = TV_ORIENTATION_0,
    .capture_orientation_lock = TV_ORIENTATION_UNLOCKED,
    .display_id = 0,
    .new_display = nullptr,
    .flex_display = false,
    .display_ime_policy = TV_DISPLAY_IME_POLICY_UNDEFINED,
    .vd_destroy_content = true,
    .vd_system_decorations = true,
    .downsize_on_error = true,
    .ignore_video_encoder_constraints = false,

    .camera_id = nullptr,
    .camera_size = nullptr,
    .camera_ar = nullptr,
    .camera_zoom = nullptr,
    .camera_facing = TV_CAMERA_FACING_ANY,
    .camera_fps = 0,
    .camera_high_speed = false,
    .camera_torch = false,

    .audio = true,
    .audio_source = TV_AUDIO_SOURCE_AUTO,
    .audio_codec = TV_CODEC_OPUS,
    .audio_encoder = nullptr,
    .audio_codec_options = nullptr,
    .audio_bit_rate = 0,
    .audio_dup = false,
    .require_audio = false,
    .audio_buffer = -1,
    .audio_output_buffer = TV_TICK_FROM_MS(10),
    .audio_playback = true,

    .video_playback = true,
    .window = true,
    .window_title = nullptr,
    .window_x = TV_WINDOW_POSITION_UNDEFINED,
    .window_y = TV_WINDOW_POSITION_UNDEFINED,
    .window_width = 0,
    .window_height = 0,
    .window_borderless = false,
    .always_on_top = false,
    .fullscreen = false,
    .window_aspect_ratio_lock = true,
    .render_driver = nullptr,
    .render_fit = TV_RENDER_FIT_AUTO,
    .mipmaps = true,
    .background_color = 0x222222,
    .display_orientation = TV_ORIENTATION_0,
    .video_buffer = 0,
    .hwdec = TV_HWDEC_MODE_AUTO,
    .disable_screensaver = false,
    .start_fps_counter = false,

    .record_filename = nullptr,
    .record_format = TV_RECORD_FORMAT_AUTO,
    .record_orientation = TV_ORIENTATION_0,
    .time_limit = 0,

    .control = true,
    .keyboard_input_mode = TV_KEYBOARD_INPUT_MODE_AUTO,
    .mouse_input_mode = TV_MOUSE_INPUT_MODE_AUTO,
    .gamepad_input_mode = TV_GAMEPAD_INPUT_MODE_DISABLED,
    .mouse_bindings = {
        .pri = {TV_MOUSE_BINDING_AUTO, TV_MOUSE_BINDING_AUTO, TV_MOUSE_BINDING_AUTO,
                TV_MOUSE_BINDING_AUTO},
        .sec = {TV_MOUSE_BINDING_AUTO, TV_MOUSE_BINDING_AUTO, TV_MOUSE_BINDING_AUTO,
                TV_MOUSE_BINDING_AUTO},
    },
    .mouse_hover = true,
    .key_inject_mode = TV_KEY_INJECT_MODE_MIXED,
    .forward_key_repeat = true,
    .legacy_paste = false,
    .clipboard_autosync = true,
    .shortcut_mods = TV_SHORTCUT_MOD_LALT | TV_SHORTCUT_MOD_LSUPER,
    .push_target = nullptr,
    .start_app = nullptr,

    .turn_screen_off = false,
    .stay_awake = false,
    .show_touches = false,
    .power_off_on_close = false,
    .keep_active = false,
    .power_on = true,
    .screen_off_timeout = -1,

    .log_level = TV_LOG_LEVEL_INFO,
    .terminal_title = true,
};

// The index is the enumerator's value, in this and the following tables: inserting or reordering
// an enumerator without the same change here would give wrong names without a compile error.
static const char *const orientation_names[] = {
    "0", "90", "180", "270", "flip0", "flip90", "flip180", "flip270",
};

// AUTO, at index 0, has no text of its own; its null entry keeps the real formats aligned with
// their values.
static const char *const record_format_names[] = {
    nullptr, "mp4", "mkv", "m4a", "mka", "opus", "aac", "flac", "wav",
};

// Video and audio codecs share this table because they share one enumeration.
static const char *const codec_names[] = {
    "h264", "h265", "av1", "vp8", "vp9", "opus", "aac", "flac", "raw",
};

static const char *const audio_source_names[] = {
    "auto", "output", "mic", "playback", "mic-unprocessed", "mic-camcorder",
    "mic-voice-recognition", "mic-voice-communication", "voice-call", "voice-call-uplink",
    "voice-call-downlink", "voice-performance",
};

static const char *const camera_facing_names[] = {"any", "front", "back", "external"};

// The null entry stands for UNDEFINED, so a caller asking for its name must expect a null pointer.
static const char *const display_ime_policy_names[] = {nullptr, "local", "fallback", "hide"};

static const char *const log_level_names[] = {"verbose", "debug", "info", "warn", "error"};

// N is deduced from the table, so the bound follows its length. A value outside the table gives
// nullptr instead of a read past the end; a null entry gives nullptr as well.
template <size_t N>
static const char *name_of(const char *const (&names)[N], int value) {
    return value >= 0 && (size_t) value < N ? names[value] : nullptr;
}

// The matching index becomes the value: "flip90" is found at 5, which is TV_ORIENTATION_FLIP_90.
// The match is exact, and *out stays untouched on failure.
bool parse_orientation(const char *s, enum tv_orientation *out) {
    for (size_t i = 0; i < sizeof(orientation_names) / sizeof(orientation_names[0]); ++i) {
        if (!strcmp(s, orientation_names[i])) {
            *out = (enum tv_orientation) i;
            return true;
        }
    }
    LOGE("Unsupported orientation: %s (expected 0, 90, 180, 270, flip0, flip90, flip180 or "
         "flip270)", s);
    return false;
}

enum tv_record_format get_record_format(const char *name) {
    // Starts at 1 because entry 0 is null and strcmp must not be given a null pointer. "mka"
    // matches at 4, TV_RECORD_FORMAT_MKA.
    for (size_t i = 1; i < sizeof(record_format_names) / sizeof(record_format_names[0]); ++i) {
        if (!strcmp(name, record_format_names[i])) {
            return (enum tv_record_format) i;
        }
    }
    return TV_RECORD_FORMAT_AUTO;
}

enum tv_record_format guess_record_format(const char *file) {
    // Only the text after the last dot counts: "clip.old.mkv" gives MKV. "clip.MP4" gives AUTO
    // because case matters, and so does "my.dir/clip", where the text looked up is "dir/clip".
    const char *dot = strrchr(file, '.');
    return dot ? get_record_format(dot + 1) : TV_RECORD_FORMAT_AUTO;
}

// Maps one character to its binding. AUTO has no character, so it can come only from the defaults
// and never from a parsed text.
static bool parse_mouse_binding(char c, enum tv_mouse_binding *out) {
    switch (c) {
        case '+': *out = TV_MOUSE_BINDING_CLICK; return true;
        case '-': *out = TV_MOUSE_BINDING_DISABLED; return true;
        case 'b': *out = TV_MOUSE_BINDING_BACK; return true;
        case 'h': *out = TV_MOUSE_BINDING_HOME; return true;
        case 's': *out = TV_MOUSE_BINDING_APP_SWITCH; return true;
        case 'n': *out = TV_MOUSE_BINDING_EXPAND_NOTIFICATION_PANEL; return true;
        default:
            LOGE("Invalid mouse binding: '%c' (expected '+', '-', 'b', 'h', 's' or 'n')", c);
            return false;
    }
}

bool parse_mouse_binding_set(const char *s, struct tv_mouse_binding_set *out) {
    // Collected locally first, so a bad character at any place leaves *out wholly unchanged. "bh"
    // fails at its third character, the terminator, and nothing beyond it is read.
    enum tv_mouse_binding b[4];
    for (int i = 0; i < 4; ++i) {
        // A shorter text stops at its terminator, which is no binding character.
        if (!parse_mouse_binding(s[i], &b[i])) {
            return false;
        }
    }
    // The characters are positional: "+hsn" forwards the right click, binds the middle click to
    // HOME, the 4th to APP_SWITCH and the 5th to the notification panel.
    out->right_click = b[0];
    out->middle_click = b[1];
    out->click4 = b[2];
    out->click5 = b[3];
    return true;
}

const char *tv_orientation_get_name(enum tv_orientation orientation) {
    return name_of(orientation_names, orientation);
}

const char *tv_codec_get_name(enum tv_codec codec) {
    return name_of(codec_names, codec);
}

const char *tv_audio_source_get_name(enum tv_audio_source source) {
    return name_of(audio_source_names, source);
}

const char *tv_camera_facing_get_name(enum tv_camera_facing facing) {
    return name_of(camera_facing_names, facing);
}

const char *tv_display_ime_policy_get_name(enum tv_display_ime_policy policy) {
    return name_of(display_ime_policy_names, policy);
}

// Gives nullptr for TV_RECORD_FORMAT_AUTO, so the format should be settled before its name is
// printed or passed on.
const char *tv_record_format_get_name(enum tv_record_format format) {
    return name_of(record_format_names, format);
}

// Relies on tv_log_level counting up from 0 in the order of the table, verbose first.
const char *tv_log_level_get_name(enum tv_log_level level) {
    return name_of(log_level_names, level);
}

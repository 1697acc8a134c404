// The engine's settings, filled from tessview_options_default and the command line, and the
// enumerations that the server launch, recorder, screen and input modules share.
#pragma once
#include <cstdint>

#include "util/log.h"
#include "util/tick.h"

enum tessview_pause_on_exit {
    TV_PAUSE_ON_EXIT_UNSET,
    TV_PAUSE_ON_EXIT_TRUE,
    TV_PAUSE_ON_EXIT_FALSE,
    TV_PAUSE_ON_EXIT_IF_ERROR,
};

// Shared by the video and the audio stream.
enum tv_codec {
    TV_CODEC_H264,
    TV_CODEC_H265,
    TV_CODEC_AV1,
    TV_CODEC_VP8,
    TV_CODEC_VP9,
    TV_CODEC_OPUS,
    TV_CODEC_AAC,
    TV_CODEC_FLAC,
    TV_CODEC_RAW,
};

enum tv_video_source {
    TV_VIDEO_SOURCE_DISPLAY,
    TV_VIDEO_SOURCE_CAMERA,
};

enum tv_audio_source {
    TV_AUDIO_SOURCE_AUTO,  // resolved after parsing: mic (camera), playback (dup) or output
    TV_AUDIO_SOURCE_OUTPUT,
    TV_AUDIO_SOURCE_MIC,
    TV_AUDIO_SOURCE_PLAYBACK,
    TV_AUDIO_SOURCE_MIC_UNPROCESSED,
    TV_AUDIO_SOURCE_MIC_CAMCORDER,
    TV_AUDIO_SOURCE_MIC_VOICE_RECOGNITION,
    TV_AUDIO_SOURCE_MIC_VOICE_COMMUNICATION,
    TV_AUDIO_SOURCE_VOICE_CALL,
    TV_AUDIO_SOURCE_VOICE_CALL_UPLINK,
    TV_AUDIO_SOURCE_VOICE_CALL_DOWNLINK,
    TV_AUDIO_SOURCE_VOICE_PERFORMANCE,
};

enum tv_camera_facing {
    TV_CAMERA_FACING_ANY,
    TV_CAMERA_FACING_FRONT,
    TV_CAMERA_FACING_BACK,
    TV_CAMERA_FACING_EXTERNAL,
};

// UHID_OR_AOA (from -K/-M/-G) and AUTO are resolved after parsing.
enum tv_keyboard_input_mode {
    TV_KEYBOARD_INPUT_MODE_AUTO,
    TV_KEYBOARD_INPUT_MODE_UHID_OR_AOA,
    TV_KEYBOARD_INPUT_MODE_DISABLED,
    TV_KEYBOARD_INPUT_MODE_SDK,
    TV_KEYBOARD_INPUT_MODE_UHID,
};

enum tv_mouse_input_mode {
    TV_MOUSE_INPUT_MODE_AUTO,
    TV_MOUSE_INPUT_MODE_UHID_OR_AOA,
    TV_MOUSE_INPUT_MODE_DISABLED,
    TV_MOUSE_INPUT_MODE_SDK,
    TV_MOUSE_INPUT_MODE_UHID,
};

enum tv_gamepad_input_mode {
    TV_GAMEPAD_INPUT_MODE_DISABLED,
    TV_GAMEPAD_INPUT_MODE_UHID_OR_AOA,
    TV_GAMEPAD_INPUT_MODE_UHID,
};

enum tv_record_format {
    TV_RECORD_FORMAT_AUTO,
    TV_RECORD_FORMAT_MP4,
    TV_RECORD_FORMAT_MKV,
    TV_RECORD_FORMAT_M4A,
    TV_RECORD_FORMAT_MKA,
    TV_RECORD_FORMAT_OPUS,
    TV_RECORD_FORMAT_AAC,
    TV_RECORD_FORMAT_FLAC,
    TV_RECORD_FORMAT_WAV,
};

// 2 and 3 stand for VA-API and D3D11VA, which this build does not offer.
enum tv_hwdec_mode {
    TV_HWDEC_MODE_AUTO = 0,
    TV_HWDEC_MODE_DISABLED = 1,
    TV_HWDEC_MODE_VIDEOTOOLBOX = 4,
};

// The four rotations, then the same four applied after a horizontal flip.
enum tv_orientation {
    TV_ORIENTATION_0,
    TV_ORIENTATION_90,
    TV_ORIENTATION_180,
    TV_ORIENTATION_270,
    TV_ORIENTATION_FLIP_0,
    TV_ORIENTATION_FLIP_90,
    TV_ORIENTATION_FLIP_180,
    TV_ORIENTATION_FLIP_270,
};

enum tv_orientation_lock {
    TV_ORIENTATION_UNLOCKED,
    TV_ORIENTATION_LOCKED_VALUE,    // locked to capture_orientation
    TV_ORIENTATION_LOCKED_INITIAL,  // locked to the device's orientation at start
};

enum tv_render_fit {
    TV_RENDER_FIT_AUTO,
    TV_RENDER_FIT_LETTERBOX,
    TV_RENDER_FIT_STRETCHED,
    TV_RENDER_FIT_UNSCALED,
};

enum tv_display_ime_policy {
    TV_DISPLAY_IME_POLICY_UNDEFINED,
    TV_DISPLAY_IME_POLICY_LOCAL,
    TV_DISPLAY_IME_POLICY_FALLBACK,
    TV_DISPLAY_IME_POLICY_HIDE,
};

enum tv_key_inject_mode {
    TV_KEY_INJECT_MODE_MIXED,  // letters as text, other keys as key events
    TV_KEY_INJECT_MODE_TEXT,
    TV_KEY_INJECT_MODE_RAW,
};

enum tv_mouse_binding {
    TV_MOUSE_BINDING_AUTO,
    TV_MOUSE_BINDING_DISABLED,  // '-'
    TV_MOUSE_BINDING_CLICK,     // '+': forwarded to the device
    TV_MOUSE_BINDING_BACK,      // 'b'
    TV_MOUSE_BINDING_HOME,      // 'h'
    TV_MOUSE_BINDING_APP_SWITCH,  // 's'
    TV_MOUSE_BINDING_EXPAND_NOTIFICATION_PANEL,  // 'n'
};

// Bindings of the secondary buttons: right click, middle click, 4th click, 5th click.
struct tv_mouse_binding_set {
    enum tv_mouse_binding right_click;
    enum tv_mouse_binding middle_click;
    enum tv_mouse_binding click4;
    enum tv_mouse_binding click5;
};

struct tv_mouse_bindings {
    struct tv_mouse_binding_set pri;  // used alone
    struct tv_mouse_binding_set sec;  // used with Shift
};

enum tv_shortcut_mod {
    TV_SHORTCUT_MOD_LCTRL = 1 << 0,
    TV_SHORTCUT_MOD_RCTRL = 1 << 1,
    TV_SHORTCUT_MOD_LALT = 1 << 2,
    TV_SHORTCUT_MOD_RALT = 1 << 3,
    TV_SHORTCUT_MOD_LSUPER = 1 << 4,
    TV_SHORTCUT_MOD_RSUPER = 1 << 5,
};

enum tv_option_list {
    TV_OPTION_LIST_ENCODERS = 1 << 0,
    TV_OPTION_LIST_DISPLAYS = 1 << 1,
    TV_OPTION_LIST_CAMERAS = 1 << 2,
    TV_OPTION_LIST_CAMERA_SIZES = 1 << 3,
    TV_OPTION_LIST_APPS = 1 << 4,
};

struct tv_port_range {
    uint16_t first;
    uint16_t last;
};

#define TV_WINDOW_POSITION_UNDEFINED (-0x8000)
#define TV_DEFAULT_LOCAL_PORT_RANGE_FIRST 27183
#define TV_DEFAULT_LOCAL_PORT_RANGE_LAST 27199

struct tessview_options {
    // Device selection, connection and listings.
    const char *serial;
    bool select_usb;
    bool select_tcpip;
    bool tcpip;
    const char *tcpip_dst;  // "[+]ip[:port]", or none
    struct tv_port_range port_range;
    uint32_t tunnel_host;  // IPv4 in host order; 0 = none (127.0.0.1)
    uint16_t tunnel_port;  // 0 = the tunnel's own local port
    bool force_adb_forward;
    bool kill_adb_on_close;
    bool cleanup;
    uint8_t list;  // bit set of tv_option_list

    // Video capture and encoding.
    bool video;
    enum tv_video_source video_source;
    enum tv_codec video_codec;
    const char *video_encoder;
    const char *video_codec_options;
    uint32_t video_bit_rate;  // 0 = the device's default
    uint16_t max_size;        // 0 = no limit
    const char *max_fps;
    const char *angle;
    uint8_t min_size_alignment;
    const char *crop;
    enum tv_orientation capture_orientation;
    enum tv_orientation_lock capture_orientation_lock;
    uint32_t display_id;
    const char *new_display;  // none, or "[<width>x<height>][/<dpi>]" (may be empty)
    bool flex_display;
    enum tv_display_ime_policy display_ime_policy;
    bool vd_destroy_content;
    bool vd_system_decorations;
    bool downsize_on_error;
    bool ignore_video_encoder_constraints;

    // Camera.
    const char *camera_id;
    const char *camera_size;
    const char *camera_ar;
    const char *camera_zoom;
    enum tv_camera_facing camera_facing;
    uint16_t camera_fps;
    bool camera_high_speed;
    bool camera_torch;

    // Audio.
    bool audio;
    enum tv_audio_source audio_source;
    enum tv_codec audio_codec;
    const char *audio_encoder;
    const char *audio_codec_options;
    uint32_t audio_bit_rate;  // 0 = the device's default
    bool audio_dup;
    bool require_audio;
    tv_tick audio_buffer;  // -1 until resolved
    tv_tick audio_output_buffer;
    bool audio_playback;

    // Playback, window and rendering.
    bool video_playback;
    bool window;
    const char *window_title;  // none = the device name
    int16_t window_x;          // TV_WINDOW_POSITION_UNDEFINED = auto
    int16_t window_y;
    uint16_t window_width;  // 0 = automatic
    uint16_t window_height;
    bool window_borderless;
    bool always_on_top;
    bool fullscreen;
    bool window_aspect_ratio_lock;
    const char *render_driver;
    enum tv_render_fit render_fit;
    bool mipmaps;
    uint32_t background_color;  // 0xRRGGBB
    enum tv_orientation display_orientation;
    tv_tick video_buffer;
    enum tv_hwdec_mode hwdec;
    bool disable_screensaver;
    bool start_fps_counter;

    // Recording.
    const char *record_filename;
    enum tv_record_format record_format;
    enum tv_orientation record_orientation;
    tv_tick time_limit;  // 0 = none

    // Control and input.
    bool control;
    enum tv_keyboard_input_mode keyboard_input_mode;
    enum tv_mouse_input_mode mouse_input_mode;
    enum tv_gamepad_input_mode gamepad_input_mode;
    struct tv_mouse_bindings mouse_bindings;
    bool mouse_hover;
    enum tv_key_inject_mode key_inject_mode;
    bool forward_key_repeat;
    bool legacy_paste;
    bool clipboard_autosync;
    uint8_t shortcut_mods;  // bit set of tv_shortcut_mod
    const char *push_target;  // none = the file pusher's default folder
    const char *start_app;

    // Device state.
    bool turn_screen_off;
    bool stay_awake;
    bool show_touches;
    bool power_off_on_close;
    bool keep_active;
    bool power_on;
    tv_tick screen_off_timeout;  // -1 = unset

    // Program.
    enum tv_log_level log_level;
    bool terminal_title;
};

extern const struct tessview_options tessview_options_default;

// "0", "90", ..., "flip270"; false with the error logged for anything else.
bool parse_orientation(const char *s, enum tv_orientation *out);
// The exact lower-case format name; TV_RECORD_FORMAT_AUTO for anything else.
enum tv_record_format get_record_format(const char *name);
// From the file name's extension; TV_RECORD_FORMAT_AUTO when it has none or an unknown one.
enum tv_record_format guess_record_format(const char *file);
// Exactly four of '+', '-', 'b', 'h', 's', 'n'; false with the error logged otherwise.
bool parse_mouse_binding_set(const char *s, struct tv_mouse_binding_set *out);

// "0", "90", "180", "270", "flip0", "flip90", "flip180", "flip270".
const char *tv_orientation_get_name(enum tv_orientation orientation);
// Option texts of the enumerations, as the command line takes them.
const char *tv_codec_get_name(enum tv_codec codec);
const char *tv_audio_source_get_name(enum tv_audio_source source);
const char *tv_camera_facing_get_name(enum tv_camera_facing facing);
const char *tv_display_ime_policy_get_name(enum tv_display_ime_policy policy);
const char *tv_record_format_get_name(enum tv_record_format format);
const char *tv_log_level_get_name(enum tv_log_level level);

static inline bool tv_orientation_is_mirror(enum tv_orientation orientation) {
    return orientation >= TV_ORIENTATION_FLIP_0;
}

static inline bool tv_orientation_is_swap(enum tv_orientation orientation) {
    return orientation & 1;
}

static inline bool tv_record_format_is_audio_only(enum tv_record_format format) {
    return format == TV_RECORD_FORMAT_M4A || format == TV_RECORD_FORMAT_MKA
           || format == TV_RECORD_FORMAT_OPUS || format == TV_RECORD_FORMAT_AAC
           || format == TV_RECORD_FORMAT_FLAC || format == TV_RECORD_FORMAT_WAV;
}

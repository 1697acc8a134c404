// The device server: pushed to the device through adb, launched there, and joined by up to three
// sockets (video, audio, control) through the adb tunnel. Everything runs on the server thread.
#pragma once
#include <cstdint>

#include "adb/adb_tunnel.h"
#include "options.h"
#include "util/intr.h"
#include "util/log.h"
#include "util/thread.h"
#include "util/tick.h"

#define TV_DEVICE_NAME_FIELD_LENGTH 64

// Copied from the options by the session. Texts are borrowed: they must outlive the server;
// a text of nullptr is "not given".
struct tv_server_params {
    // identity
    uint32_t scid;  // 31 bits
    const char *req_serial;
    enum tv_log_level log_level;

    // streams
    bool video;
    bool audio;
    enum tv_codec video_codec;
    enum tv_codec audio_codec;
    enum tv_video_source video_source;
    enum tv_audio_source audio_source;
    bool audio_dup;
    uint32_t video_bit_rate;  // 0: the device's default
    uint32_t audio_bit_rate;  // 0: the device's default
    uint16_t max_size;        // 0: no limit
    const char *max_fps;
    uint8_t min_size_alignment;
    const char *angle;
    enum tv_orientation capture_orientation;
    enum tv_orientation_lock capture_orientation_lock;
    const char *crop;
    uint32_t display_id;
    const char *new_display;  // may be empty: a new display with the device's defaults
    bool flex_display;
    enum tv_display_ime_policy display_ime_policy;
    bool vd_destroy_content;
    bool vd_system_decorations;
    bool ignore_video_encoder_constraints;
    bool downsize_on_error;
    const char *video_codec_options;
    const char *audio_codec_options;
    const char *video_encoder;
    const char *audio_encoder;

    // camera
    const char *camera_id;
    const char *camera_size;
    const char *camera_ar;
    const char *camera_zoom;
    enum tv_camera_facing camera_facing;
    uint16_t camera_fps;  // 0: the device's default
    bool camera_high_speed;
    bool camera_torch;

    // device state
    bool control;
    bool show_touches;
    bool stay_awake;
    tv_tick screen_off_timeout;  // -1: unset
    bool power_off_on_close;
    bool power_on;
    bool keep_active;
    bool clipboard_autosync;
    bool cleanup;

    // connection
    struct tv_port_range port_range;
    uint32_t tunnel_host;  // IPv4 in host byte order, 0: none (127.0.0.1)
    uint16_t tunnel_port;  // 0: the tunnel's local port
    bool force_adb_forward;
    bool tcpip;              // --tcpip
    const char *tcpip_dst;   // its "[+]ip[:port]" argument, or nullptr
    bool select_usb;
    bool select_tcpip;
    bool kill_adb_on_close;
    uint8_t list;  // enum tv_option_list bits
};

// The values that send nothing to the device (the options' defaults).
extern const struct tv_server_params tv_server_params_default;

struct tv_server_info {
    char device_name[TV_DEVICE_NAME_FIELD_LENGTH];  // UTF-8, always terminated
};

struct tv_server;

struct tv_server_callbacks {
    // Exactly one of the first two is called. After on_connected (outside list mode) the sockets
    // are valid until the server is destroyed.
    void (*on_connection_failed)(struct tv_server *server, void *userdata);
    void (*on_connected)(struct tv_server *server, void *userdata);
    // The device server process ended (called on the process observer's thread).
    void (*on_disconnected)(struct tv_server *server, void *userdata);
};

struct tv_server {
    struct tv_server_params params;
    char *serial;              // the adb serial (or host:port) actually used
    char *device_socket_name;  // "tessview_%08x"
    struct tv_server_info info;

    struct tv_mutex mutex;
    struct tv_cond cond_stopped;
    bool stopped;

    struct tv_intr intr;
    struct tv_adb_tunnel tunnel;

    struct tv_socket *video_socket;
    struct tv_socket *audio_socket;
    struct tv_socket *control_socket;

    struct tv_thread thread;
    const struct tv_server_callbacks *cbs;
    void *cbs_userdata;

    // Waits of the server thread; each is cut short by a stop.
    tv_tick tcpip_poll_delay;     // between reads of the TCP port property (250 ms)
    tv_tick connect_retry_delay;  // between forward connection attempts (100 ms)
    // Reverse tunnel: from one socket of the device to the next (10 s).
    tv_tick next_socket_timeout;
    tv_tick exit_timeout;         // for the server process after the sockets closed (1 s)
};

bool tv_server_init(struct tv_server *server, const struct tv_server_params *params,
                    const struct tv_server_callbacks *cbs, void *cbs_userdata);
// Starts the thread "tessview-server".
bool tv_server_start(struct tv_server *server);
// Sets "stopped" and interrupts whatever the thread blocks on. Any thread, any state.
void tv_server_stop(struct tv_server *server);
void tv_server_join(struct tv_server *server);
// Closes the sockets still held and frees everything (after join, or when never started).
void tv_server_destroy(struct tv_server *server);

// False, logging "Invalid server param: [%s]", when the text holds a character that the device
// shell would interpret, a blank or any other control character.
bool validate_string(const char *s);

// The launch command line: adb, "-s", serial, "shell", ..., the parameters that differ from the
// defaults. Each argument is owned by the command.
#define TV_SERVER_COMMAND_MAX_ARGS 72
struct tv_server_command {
    char *argv[TV_SERVER_COMMAND_MAX_ARGS + 1];  // terminated by nullptr
    unsigned argc;
};

bool tv_server_build_command(const struct tv_server_params *params, const char *serial,
                             bool tunnel_forward, struct tv_server_command *cmd);
void tv_server_command_destroy(struct tv_server_command *cmd);

/*
 * Runs the device side of a session through adb: it picks a device, pushes the server jar, opens a
 * tunnel, launches the server with app_process and connects the video, audio and control sockets.
 * These steps run on one thread, run_server, which then sleeps until tv_server_stop sets stopped
 * under the mutex, signals cond_stopped and interrupts intr to break blocking calls. Outcomes
 * reach the owner through callbacks. The expected order is init, start, stop, join, destroy; the
 * serial, the socket name and the connected sockets belong to the tv_server until destroy.
 * tv_server_build_command turns parameters into arguments, leaving out options that still hold
 * their default, except scid and log_level.
 */
#include "server.h"

#include <cinttypes>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sys/stat.h>

#include "adb/adb.h"
#include "util/file.h"
#include "util/log.h"
#include "util/net.h"
#include "util/process.h"
#include "util/str.h"

#define SERVER_FILENAME "tessview-server"
// Used both as the push destination and as the CLASSPATH of the launch command, so the two cannot
// drift apart.
#define DEVICE_SERVER_PATH "/data/local/tmp/tessview-server.jar"
#define DEVICE_SERVER_CLASS "com.orbeline.tessview.Server"
// Appended to an address given without a port, and the port the device must report after a switch
// to TCP/IP.
#define ADB_TCPIP_PORT 5555
// With the 250 ms tcpip_poll_delay set in tv_server_init, 40 polls add up to about 10 s of
// waiting.
#define TCPIP_POLL_COUNT 40
// With the 100 ms connect_retry_delay, 100 attempts have 99 pauses between them: about 9.9 s, plus
// the time of the attempts themselves.
#define CONNECT_ATTEMPTS 100

// These values must agree with the conditions in tv_server_build_command, which omits an option
// when it holds its default. Fields not set here are zero from the empty initializer: null
// strings, false flags and 0 numbers, which are omitted too. Without a forward tunnel, the
// untouched defaults give 11 arguments, the last two being scid=00000000 and log_level=info.
const struct tv_server_params tv_server_params_default = []() constexpr {
    struct tv_server_params p = {};
    p.log_level = TV_LOG_LEVEL_INFO;
    p.video = true;
    p.audio = true;
    p.video_codec = TV_CODEC_H264;
    p.audio_codec = TV_CODEC_OPUS;
    p.video_source = TV_VIDEO_SOURCE_DISPLAY;
    p.audio_source = TV_AUDIO_SOURCE_OUTPUT;
    p.min_size_alignment = 1;
    p.capture_orientation = TV_ORIENTATION_0;
    p.capture_orientation_lock = TV_ORIENTATION_UNLOCKED;
    p.display_ime_policy = TV_DISPLAY_IME_POLICY_UNDEFINED;
    p.vd_destroy_content = true;
    p.vd_system_decorations = true;
    p.downsize_on_error = true;
    p.camera_facing = TV_CAMERA_FACING_ANY;
    p.control = true;
    // -1 is the unset value here, since 0 would be a real timeout and is sent as such.
    p.screen_off_timeout = -1;
    p.power_on = true;
    p.clipboard_autosync = true;
    p.cleanup = true;
    p.port_range = {27183, 27199};
    return p;
}();

// ---- launch command -------------------------------------------------------------------------

bool validate_string(const char *s) {
    // The device shell joins the arguments into one command line: nothing it would interpret.
    static const char forbidden[] = " ;'\"*$?&`#\\|<>[]{}()!~";
    // The loop ends at the terminator, so strchr never searches for 0, which it would find at the
    // end of the set. For example "bitrate-mode:int=1" passes, while "a b" is refused for its
    // space.
    for (const char *p = s; *p; ++p) {
        // Read as unsigned so that bytes from 0x80 up, as in UTF-8 text, are not taken for
        // negative values below 0x20 and refused.
        unsigned char c = (unsigned char) *p;
        if (c < 0x20 || c == 0x7F || strchr(forbidden, c)) {
            LOGE("Invalid server param: [%s]", s);
            return false;
        }
    }
    return true;
}

// There is no default label, so compilers that check enum switches can report an enumerator added
// without a case. The return after the switch only serves values outside the enum.
static const char *codec_name(enum tv_codec codec) {
    switch (codec) {
        case TV_CODEC_H264: return "h264";
        case TV_CODEC_H265: return "h265";
        case TV_CODEC_AV1: return "av1";
        case TV_CODEC_VP8: return "vp8";
        case TV_CODEC_VP9: return "vp9";
        case TV_CODEC_OPUS: return "opus";
        case TV_CODEC_AAC: return "aac";
        case TV_CODEC_FLAC: return "flac";
        case TV_CODEC_RAW: return "raw";
    }
    return "h264";
}

// A null result means that no audio_source argument is to be sent; AUTO is such a case.
static const char *audio_source_name(enum tv_audio_source source) {
    switch (source) {
        case TV_AUDIO_SOURCE_AUTO: return nullptr;
        case TV_AUDIO_SOURCE_OUTPUT: return "output";
        case TV_AUDIO_SOURCE_MIC: return "mic";
        case TV_AUDIO_SOURCE_PLAYBACK: return "playback";
        case TV_AUDIO_SOURCE_MIC_UNPROCESSED: return "mic-unprocessed";
        case TV_AUDIO_SOURCE_MIC_CAMCORDER: return "mic-camcorder";
        case TV_AUDIO_SOURCE_MIC_VOICE_RECOGNITION: return "mic-voice-recognition";
        case TV_AUDIO_SOURCE_MIC_VOICE_COMMUNICATION: return "mic-voice-communication";
        case TV_AUDIO_SOURCE_VOICE_CALL: return "voice-call";
        case TV_AUDIO_SOURCE_VOICE_CALL_UPLINK: return "voice-call-uplink";
        case TV_AUDIO_SOURCE_VOICE_CALL_DOWNLINK: return "voice-call-downlink";
        case TV_AUDIO_SOURCE_VOICE_PERFORMANCE: return "voice-performance";
    }
    return nullptr;
}

static const char *orientation_name(enum tv_orientation orientation) {
    switch (orientation) {
        case TV_ORIENTATION_0: return "0";
        case TV_ORIENTATION_90: return "90";
        case TV_ORIENTATION_180: return "180";
        case TV_ORIENTATION_270: return "270";
        case TV_ORIENTATION_FLIP_0: return "flip0";
        case TV_ORIENTATION_FLIP_90: return "flip90";
        case TV_ORIENTATION_FLIP_180: return "flip180";
        case TV_ORIENTATION_FLIP_270: return "flip270";
    }
    return "0";
}

// Null for ANY, which makes tv_server_build_command leave the option out and so put no constraint
// on the facing.
static const char *camera_facing_name(enum tv_camera_facing facing) {
    switch (facing) {
        case TV_CAMERA_FACING_ANY: return nullptr;
        case TV_CAMERA_FACING_FRONT: return "front";
        case TV_CAMERA_FACING_BACK: return "back";
        case TV_CAMERA_FACING_EXTERNAL: return "external";
    }
    return nullptr;
}

// Null for UNDEFINED: the policy is then not mentioned on the command line at all.
static const char *ime_policy_name(enum tv_display_ime_policy policy) {
    switch (policy) {
        case TV_DISPLAY_IME_POLICY_UNDEFINED: return nullptr;
        case TV_DISPLAY_IME_POLICY_LOCAL: return "local";
        case TV_DISPLAY_IME_POLICY_FALLBACK: return "fallback";
        case TV_DISPLAY_IME_POLICY_HIDE: return "hide";
    }
    return nullptr;
}

static const char *log_level_name(enum tv_log_level level) {
    switch (level) {
        case TV_LOG_LEVEL_VERBOSE: return "verbose";
        case TV_LOG_LEVEL_DEBUG: return "debug";
        case TV_LOG_LEVEL_INFO: return "info";
        case TV_LOG_LEVEL_WARN: return "warn";
        case TV_LOG_LEVEL_ERROR: return "error";
    }
    return "info";
}

// Formats one argument into a heap string owned by cmd and keeps argv null-terminated after each
// append, as exec-style calls expect. The attribute lets the compiler check the values against the
// format. On failure cmd is unchanged, and the caller still has to free the earlier arguments.
__attribute__((format(printf, 2, 3)))
static bool add_arg(struct tv_server_command *cmd, const char *fmt, ...) {
    // argc may reach TV_SERVER_COMMAND_MAX_ARGS and the null goes after the last argument, so argv
    // needs one slot more than that limit.
    if (cmd->argc >= TV_SERVER_COMMAND_MAX_ARGS) {
        LOGE("Too many server arguments");
        return false;
    }
    va_list ap;
    va_start(ap, fmt);
    char *arg;
    int r = vasprintf(&arg, fmt, ap);
    va_end(ap);
    // After a failed vasprintf the content of arg is undefined, so it is neither stored nor freed.
    if (r < 0) {
        LOG_OOM();
        return false;
    }
    cmd->argv[cmd->argc++] = arg;
    cmd->argv[cmd->argc] = nullptr;
    return true;
}

// Resets argc after freeing, so a second call frees nothing and the struct can be filled again.
void tv_server_command_destroy(struct tv_server_command *cmd) {
    for (unsigned i = 0; i < cmd->argc; ++i) {
        free(cmd->argv[i]);
    }
    cmd->argc = 0;
    cmd->argv[0] = nullptr;
}

// Checks the free-text options that end up on the device's command line; null ones are unset and
// skipped. A new text option has to be added to this list, or it would reach the device shell
// unchecked. Options made from numbers, flags and enums need no check, as their text is produced
// here.
static bool validate_params(const struct tv_server_params *p) {
    const char *const texts[] = {
        p->max_fps,     p->angle,         p->crop,        p->new_display,
        p->camera_id,   p->camera_size,   p->camera_ar,   p->camera_zoom,
        p->video_codec_options, p->audio_codec_options, p->video_encoder, p->audio_encoder,
    };
    for (const char *text : texts) {
        if (text && !validate_string(text)) {
            return false;
        }
    }
    return true;
}

// Fills cmd with the full adb command line. On success the caller owns the strings and must call
// tv_server_command_destroy; on failure cmd is already empty. tunnel_forward must reflect the
// tunnel actually opened, because it tells the device side which end connects.
bool tv_server_build_command(const struct tv_server_params *p, const char *serial,
                             bool tunnel_forward, struct tv_server_command *cmd) {
    // Done before the validation, so that a refused parameter also leaves a valid empty command.
    cmd->argc = 0;
    cmd->argv[0] = nullptr;
    if (!validate_params(p)) {
        return false;
    }

// Each append can fail, so the macro jumps to the cleanup that frees the arguments added so far.
// The do/while wrapper makes it a single statement, usable in an if without surprises.
#define ADD(...)                          \
    do {                                  \
        if (!add_arg(cmd, __VA_ARGS__)) { \
            goto error;                   \
        }                                 \
    } while (0)

    ADD("%s", tv_adb_get_executable());
    ADD("-s");
    ADD("%s", serial);
    ADD("shell");
    // From here on the arguments are for the device shell: a variable assignment, then the program
    // app_process with its directory, the class to run and that class's own arguments.
    ADD("CLASSPATH=" DEVICE_SERVER_PATH);
    ADD("app_process");
    ADD("/");
    ADD(DEVICE_SERVER_CLASS);
    ADD(TV_VERSION);
    // Eight hex digits with leading zeros, the same format as the socket name in run_server: a
    // scid of 0x1a2b gives scid=00001a2b here and tessview_00001a2b there. Changing one format
    // without the other would break the match.
    ADD("scid=%08x", p->scid);
    ADD("log_level=%s", log_level_name(p->log_level));

    if (!p->video) {
        ADD("video=false");
    }
    // 0 means unset for the numeric options, so they are sent only when non-zero.
    if (p->video_bit_rate) {
        ADD("video_bit_rate=%" PRIu32, p->video_bit_rate);
    }
    if (!p->audio) {
        ADD("audio=false");
    }
    if (p->audio_bit_rate) {
        ADD("audio_bit_rate=%" PRIu32, p->audio_bit_rate);
    }
    if (p->video_codec != TV_CODEC_H264) {
        ADD("video_codec=%s", codec_name(p->video_codec));
    }
    if (p->audio_codec != TV_CODEC_OPUS) {
        ADD("audio_codec=%s", codec_name(p->audio_codec));
    }
    if (p->video_source == TV_VIDEO_SOURCE_CAMERA) {
        ADD("video_source=camera");
    }
    // AUTO has no name and OUTPUT is the default, so neither is sent. With audio off the source is
    // irrelevant and is left out as well.
    if (p->audio && audio_source_name(p->audio_source) &&
        p->audio_source != TV_AUDIO_SOURCE_OUTPUT) {
        ADD("audio_source=%s", audio_source_name(p->audio_source));
    }
    if (p->audio_dup) {
        ADD("audio_dup=true");
    }
    if (p->max_size) {
        ADD("max_size=%hu", (unsigned short) p->max_size);
    }
    if (p->max_fps) {
        ADD("max_fps=%s", p->max_fps);
    }
    if (p->min_size_alignment != 1) {
        ADD("min_size_alignment=%hhu", (unsigned char) p->min_size_alignment);
    }
    if (p->angle) {
        ADD("angle=%s", p->angle);
    }
    // The @ prefix marks a locked orientation. Locked to the initial one gives a bare "@" and
    // ignores capture_orientation; locked to 90 gives "@90"; unlocked flip90 gives "flip90";
    // unlocked 0 is the default and is omitted.
    if (p->capture_orientation_lock == TV_ORIENTATION_LOCKED_INITIAL) {
        ADD("capture_orientation=@");
    } else if (p->capture_orientation_lock == TV_ORIENTATION_LOCKED_VALUE) {
        ADD("capture_orientation=%s%s", "@", orientation_name(p->capture_orientation));
    } else if (p->capture_orientation != TV_ORIENTATION_0) {
        ADD("capture_orientation=%s%s", "", orientation_name(p->capture_orientation));
    }
    if (tunnel_forward) {
        ADD("tunnel_forward=true");
    }
    if (p->crop) {
        ADD("crop=%s", p->crop);
    }
    if (!p->control) {
        ADD("control=false");
    }
    if (p->display_id) {
        ADD("display_id=%" PRIu32, p->display_id);
    }
    if (p->camera_id) {
        ADD("camera_id=%s", p->camera_id);
    }
    if (p->camera_size) {
        ADD("camera_size=%s", p->camera_size);
    }
    if (camera_facing_name(p->camera_facing)) {
        ADD("camera_facing=%s", camera_facing_name(p->camera_facing));
    }
    if (p->camera_ar) {
        ADD("camera_ar=%s", p->camera_ar);
    }
    if (p->camera_fps) {
        ADD("camera_fps=%hu", (unsigned short) p->camera_fps);
    }
    if (p->camera_high_speed) {
        ADD("camera_high_speed=true");
    }
    if (p->camera_torch) {
        ADD("camera_torch=true");
    }
    if (p->camera_zoom) {
        ADD("camera_zoom=%s", p->camera_zoom);
    }
    if (p->show_touches) {
        ADD("show_touches=true");
    }
    if (p->stay_awake) {
        ADD("stay_awake=true");
    }
    // The field is in ticks while the device gets milliseconds, so a timeout of 30 s is sent as
    // 30000.
    if (p->screen_off_timeout != -1) {
        ADD("screen_off_timeout=%llu",
            (unsigned long long) TV_TICK_TO_MS(p->screen_off_timeout));
    }
    if (p->video_codec_options) {
        ADD("video_codec_options=%s", p->video_codec_options);
    }
    if (p->audio_codec_options) {
        ADD("audio_codec_options=%s", p->audio_codec_options);
    }
    if (p->video_encoder) {
        ADD("video_encoder=%s", p->video_encoder);
    }
    if (p->audio_encoder) {
        ADD("audio_encoder=%s", p->audio_encoder);
    }
    if (p->power_off_on_close) {
        ADD("power_off_on_close=true");
    }
    if (!p->clipboard_autosync) {
        ADD("clipboard_autosync=false");
    }
    if (!p->downsize_on_error) {
        ADD("downsize_on_error=false");
    }
    if (!p->cleanup) {
        ADD("cleanup=false");
    }
    if (!p->power_on) {
        ADD("power_on=false");
    }
    if (p->new_display) {
        ADD("new_display=%s", p->new_display);
    }
    if (p->flex_display) {
        ADD("flex_display=true");
    }
    if (p->ignore_video_encoder_constraints) {
        ADD("ignore_video_encoder_constraints=true");
    }
    if (ime_policy_name(p->display_ime_policy)) {
        ADD("display_ime_policy=%s", ime_policy_name(p->display_ime_policy));
    }
    if (!p->vd_destroy_content) {
        ADD("vd_destroy_content=false");
    }
    if (!p->vd_system_decorations) {
        ADD("vd_system_decorations=false");
    }
    if (p->keep_active) {
        ADD("keep_active=true");
    }
    // list is a bit mask, so several listings can be requested in one launch.
    if (p->list & TV_OPTION_LIST_ENCODERS) {
        ADD("list_encoders=true");
    }
    if (p->list & TV_OPTION_LIST_DISPLAYS) {
        ADD("list_displays=true");
    }
    if (p->list & TV_OPTION_LIST_CAMERAS) {
        ADD("list_cameras=true");
    }
    if (p->list & TV_OPTION_LIST_CAMERA_SIZES) {
        ADD("list_camera_sizes=true");
    }
    if (p->list & TV_OPTION_LIST_APPS) {
        ADD("list_apps=true");
    }
#undef ADD
    return true;

error:
    tv_server_command_destroy(cmd);
    return false;
}

// Launches the device server through adb (its output goes to the engine's own); -1 on failure.
static pid_t execute_server(struct tv_server *server, const struct tv_server_params *params) {
    struct tv_server_command cmd;
    // A failed build leaves nothing to free, hence the plain return. server->tunnel.forward is
    // read here, so for a session the tunnel must be open before this call.
    if (!tv_server_build_command(params, server->serial, server->tunnel.forward, &cmd)) {
        return -1;
    }
    pid_t pid = tv_adb_execute_p(cmd.argv, 0, nullptr);
    tv_server_command_destroy(&cmd);
    return pid;
}

// ---- lifecycle ------------------------------------------------------------------------------

bool tv_server_init(struct tv_server *server, const struct tv_server_params *params,
                    const struct tv_server_callbacks *cbs, void *cbs_userdata) {
    // A shallow copy: the strings behind its pointers stay the caller's and must remain valid as
    // long as the server thread may read them.
    server->params = *params;
    if (!tv_mutex_init(&server->mutex)) {
        return false;
    }
    // Each failure undoes the steps before it in reverse order. After a false return nothing is
    // left to release, and tv_server_destroy must not be called, since the remaining fields were
    // never set.
    if (!tv_cond_init(&server->cond_stopped)) {
        tv_mutex_destroy(&server->mutex);
        return false;
    }
    if (!tv_intr_init(&server->intr)) {
        tv_cond_destroy(&server->cond_stopped);
        tv_mutex_destroy(&server->mutex);
        return false;
    }
    server->stopped = false;
    server->serial = nullptr;
    server->device_socket_name = nullptr;
    memset(&server->info, 0, sizeof(server->info));
    tv_adb_tunnel_init(&server->tunnel);
    server->video_socket = nullptr;
    server->audio_socket = nullptr;
    server->control_socket = nullptr;
    // Only on_disconnected is tested for null before use; on_connected and on_connection_failed
    // are called directly and must be set. The table is kept by pointer, so it has to outlive the
    // thread.
    server->cbs = cbs;
    server->cbs_userdata = cbs_userdata;
    // The delays are fields rather than constants, so they can be changed between init and start.
    server->tcpip_poll_delay = TV_TICK_FROM_MS(250);
    server->connect_retry_delay = TV_TICK_FROM_MS(100);
    server->next_socket_timeout = TV_TICK_FROM_SEC(10);
    server->exit_timeout = TV_TICK_FROM_SEC(1);
    return true;
}

// Waits up to delay on the server's condition; true when the server was stopped.
static bool wait_stopped(struct tv_server *server, tv_tick delay) {
    // One absolute deadline for the whole wait: a spurious wakeup goes round the loop without
    // starting the delay afresh.
    tv_tick deadline = tv_tick_now() + delay;
    tv_mutex_lock(&server->mutex);
    bool timed_out = false;
    while (!server->stopped && !timed_out) {
        timed_out = !tv_cond_timedwait(&server->cond_stopped, &server->mutex, deadline);
    }
    // Returns the flag and not the reason for waking, so a stop that arrives just as the delay
    // expires is still reported.
    bool stopped = server->stopped;
    tv_mutex_unlock(&server->mutex);
    return stopped;
}

// Takes the lock because tv_server_stop writes the flag from another thread.
static bool is_stopped(struct tv_server *server) {
    tv_mutex_lock(&server->mutex);
    bool stopped = server->stopped;
    tv_mutex_unlock(&server->mutex);
    return stopped;
}

static void tv_server_kill_adb_if_requested(struct tv_server *server) {
    if (server->params.kill_adb_on_close) {
        LOGI("Killing adb server...");
        // Not through the interrupter: the server was interrupted by its stop.
        tv_adb_kill_server(nullptr);
    }
}

// Called by the process observer when the adb process of the device server ends, whether by
// itself, during the connection or after a stop. The interrupt makes a pending connect or accept
// give up at once instead of using up its retries. If the process dies while connecting, the owner
// can get on_disconnected and then on_connection_failed.
static void tv_server_on_terminated(void *userdata) {
    auto *server = static_cast<struct tv_server *>(userdata);
    tv_intr_interrupt(&server->intr);
    if (server->cbs->on_disconnected) {
        server->cbs->on_disconnected(server, server->cbs_userdata);
    }
    LOGD("Server terminated");
}

static const struct tv_process_listener server_process_listener = {
    .on_terminated = tv_server_on_terminated,
};

// ---- device selection and TCP/IP --------------------------------------------------------------

static char *append_port(const char *host, uint16_t port) {
    char *out;
    if (asprintf(&out, "%s:%hu", host, (unsigned short) port) < 0) {
        LOG_OOM();
        return nullptr;
    }
    return out;
}

// Takes ownership of address in both outcomes: it becomes server->serial on success and is freed
// on failure. Callers must not touch it afterwards.
static bool connect_and_use(struct tv_server *server, char *address) {
    LOGI("Connecting to %s...", address);
    if (!tv_adb_connect(&server->intr, address)) {
        LOGE("Could not connect to %s", address);
        free(address);
        return false;
    }
    LOGI("Connected to %s", address);
    server->serial = address;
    return true;
}

// A leading '+' asks for a disconnect first, so "+host" disconnects and then connects host:5555,
// while "host:4444" is connected as given. A colon anywhere is taken to mean that the port is
// present.
static bool tv_server_configure_tcpip_known_address(struct tv_server *server, const char *dst) {
    bool disconnect = dst[0] == '+';
    if (disconnect) {
        ++dst;
    }
    char *address;
    if (strchr(dst, ':')) {
        address = strdup(dst);
        if (!address) {
            LOG_OOM();
            return false;
        }
    } else if (!(address = append_port(dst, ADB_TCPIP_PORT))) {
        return false;
    }
    if (disconnect) {
        // The result is ignored on purpose of the flow: the address may not have been connected at
        // all, and the connect below decides the outcome.
        tv_adb_disconnect(&server->intr, address);
    }
    return connect_and_use(server, address);
}

// The TCP port adbd listens on (1..65535), or 0.
static uint16_t get_adb_tcp_port(struct tv_server *server, const char *serial) {
    char *value = tv_adb_getprop(&server->intr, serial);
    if (!value) {
        return 0;
    }
    long port;
    bool ok = tv_str_parse_integer(value, &port);
    free(value);
    // ok is tested first because port has no value after a failed parse. "5555" gives 5555, while
    // "0", "-1" and "70000" give 0, which callers read as TCP/IP mode being off.
    return ok && port > 0 && port <= 0xFFFF ? (uint16_t) port : 0;
}

static bool wait_tcpip_mode_enabled(struct tv_server *server, const char *serial) {
    if (get_adb_tcp_port(server, serial) == ADB_TCPIP_PORT) {
        LOGI("TCP/IP mode enabled on port %hu", (unsigned short) ADB_TCPIP_PORT);
        return true;
    }
    LOGI("Waiting for TCP/IP mode enabled...");
    // Each round sleeps before it asks, as the check above has just failed. A property that cannot
    // be read counts as 0, so a device that is briefly unreachable only costs a round.
    for (unsigned i = 0; i < TCPIP_POLL_COUNT; ++i) {
        if (wait_stopped(server, server->tcpip_poll_delay)) {
            LOGI("TCP/IP mode waiting interrupted");
            return false;
        }
        if (get_adb_tcp_port(server, serial) == ADB_TCPIP_PORT) {
            LOGI("TCP/IP mode enabled on port %hu", (unsigned short) ADB_TCPIP_PORT);
            return true;
        }
    }
    return false;
}

static bool tv_server_switch_to_tcpip(struct tv_server *server, const char *serial) {
    LOGI("Switching device %s to TCP/IP...", serial);
    // Fetched before the mode is changed, so a device without an IP fails while its adbd is still
    // untouched.
    char *ip = tv_adb_get_device_ip(&server->intr, serial);
    if (!ip) {
        LOGE("Device IP not found");
        return false;
    }
    // A device that already listens keeps its port, whichever it is: with 4444 the address becomes
    // ip:4444 and adbd is not restarted.
    uint16_t port = get_adb_tcp_port(server, serial);
    if (port) {
        LOGI("TCP/IP mode already enabled on port %hu", (unsigned short) port);
    } else {
        LOGI("Enabling TCP/IP mode on port %hu...", (unsigned short) ADB_TCPIP_PORT);
        if (!tv_adb_tcpip(&server->intr, serial)) {
            LOGE("Could not restart adbd in TCP/IP mode");
            free(ip);
            return false;
        }
        if (!wait_tcpip_mode_enabled(server, serial)) {
            free(ip);
            return false;
        }
        port = ADB_TCPIP_PORT;
    }
    char *address = append_port(ip, port);
    free(ip);
    if (!address) {
        return false;
    }
    return connect_and_use(server, address);
}

static bool tv_server_configure_tcpip_unknown_address(struct tv_server *server,
                                                       const char *serial) {
    if (tv_adb_device_get_type(serial) == TV_ADB_DEVICE_TYPE_TCPIP) {
        LOGI("Device already connected via TCP/IP: %s", serial);
        // Copied because serial belongs to the caller's tv_adb_device, which is destroyed after
        // this returns.
        server->serial = strdup(serial);
        if (!server->serial) {
            LOG_OOM();
            return false;
        }
        return true;
    }
    return tv_server_switch_to_tcpip(server, serial);
}

static bool select_and_configure_device(struct tv_server *server) {
    const struct tv_server_params *params = &server->params;
    // An explicit address needs no device listing, so the selection below is skipped completely.
    if (params->tcpip_dst) {
        return tv_server_configure_tcpip_known_address(server, params->tcpip_dst);
    }

    struct tv_adb_device_selector selector = {TV_ADB_DEVICE_SELECT_ALL, nullptr};
    const char *serial = params->req_serial;
    if (!serial) {
        serial = getenv("ANDROID_SERIAL");
        // An empty variable counts as unset; otherwise it would select a device with an empty
        // serial.
        if (serial && *serial) {
            LOGI("Using ANDROID_SERIAL: %s", serial);
        } else {
            serial = nullptr;
        }
    }
    if (serial) {
        selector.type = TV_ADB_DEVICE_SELECT_SERIAL;
        selector.serial = serial;
    } else if (params->select_usb) {
        selector.type = TV_ADB_DEVICE_SELECT_USB;
    } else if (params->select_tcpip) {
        selector.type = TV_ADB_DEVICE_SELECT_TCPIP;
    }

    struct tv_adb_device device;
    if (!tv_adb_select_device(&server->intr, &selector, &device)) {
        return false;
    }
    bool ok;
    if (params->tcpip) {
        ok = tv_server_configure_tcpip_unknown_address(server, device.serial);
    } else {
        // Moves the string instead of copying it. Clearing device.serial keeps
        // tv_adb_device_destroy from freeing what server->serial now points to.
        server->serial = device.serial;
        device.serial = nullptr;
        ok = true;
    }
    tv_adb_device_destroy(&device);
    return ok;
}

// ---- server file ----------------------------------------------------------------------------

static char *get_server_path(void) {
    const char *env = getenv("TESSVIEW_SERVER_PATH");
    if (env) {
        LOGD("Using TESSVIEW_SERVER_PATH: %s", env);
        char *path = strdup(env);
        if (!path) {
            LOG_OOM();
        }
        return path;
    }
    char *path = tv_file_get_local_path(SERVER_FILENAME);
    if (!path) {
        LOGE("Could not get local file path, using " SERVER_FILENAME " from current directory");
        path = strdup(SERVER_FILENAME);
        if (!path) {
            LOG_OOM();
        }
        return path;
    }
    LOGD("Using server (portable): %s", path);
    return path;
}

static bool push_server(struct tv_server *server) {
    char *path = get_server_path();
    if (!path) {
        return false;
    }
    struct stat st;
    // stat follows symbolic links, so a link to a regular file is accepted. st is filled only on
    // success, which is why the type test below depends on exists.
    bool exists = !stat(path, &st);
    if (!exists) {
        perror("stat");
    }
    if (!exists || !S_ISREG(st.st_mode)) {
        LOGE("'%s' does not exist or is not a regular file\n", path);
        free(path);
        return false;
    }
    bool ok = tv_adb_push(&server->intr, server->serial, path, DEVICE_SERVER_PATH);
    free(path);
    return ok;
}

// ---- connection -----------------------------------------------------------------------------

static bool device_read_info(struct tv_intr *intr, struct tv_socket *socket,
                             struct tv_server_info *info) {
    unsigned char buf[TV_DEVICE_NAME_FIELD_LENGTH];
    // Reads exactly the fixed-size name field, so the stream data that follows it stays in the
    // socket for its later reader. A shorter result means an error or a closed connection.
    ssize_t r = net_recv_all_intr(intr, socket, buf, sizeof(buf));
    if (r < (ssize_t) sizeof(buf)) {
        LOGE("Could not retrieve device information");
        return false;
    }
    // The device's bytes: cut between characters (the field's last byte is always dropped), and
    // invalid sequences replaced, before any title shows them.
    tv_str_utf8_sanitize((const char *) buf, TV_DEVICE_NAME_FIELD_LENGTH - 1, true,
                         info->device_name, sizeof(info->device_name));
    return true;
}

static bool connect_and_read_byte(struct tv_intr *intr, struct tv_socket *socket, uint32_t addr,
                                  uint16_t port) {
    if (!net_connect_intr(intr, socket, addr, port)) {
        return false;
    }
    // The device server writes one byte as soon as it accepted: only then is it really there
    // (adb forward accepts locally even when nothing listens on the device).
    char byte;
    return net_recv_intr(intr, socket, &byte, 1) == 1;
}

// Used when the tunnel is a forward one, where this side connects and the device server may not be
// listening yet. Returns a connected socket owned by the caller, or null after a stop, an
// interrupt or the last failed attempt.
static struct tv_socket *connect_to_server(struct tv_server *server, uint32_t addr,
                                           uint16_t port) {
    unsigned attempts = CONNECT_ATTEMPTS;
    for (;;) {
        LOGD("Remaining connection attempts: %u", attempts);
        // Each attempt gets a fresh socket, because one that has connected without receiving the
        // byte cannot be connected again. A failure to create one also uses up an attempt.
        struct tv_socket *socket = net_socket();
        if (socket) {
            if (connect_and_read_byte(&server->intr, socket, addr, port)) {
                return socket;
            }
            net_socket_destroy(socket);
        }
        // A stop always reports itself, also when it arrived during the attempt.
        if (is_stopped(server)) {
            LOGI("Connection attempt stopped");
            return nullptr;
        }
        // Reached without a stop when the device server's process has ended, as
        // tv_server_on_terminated interrupts intr: further attempts would be pointless.
        if (tv_intr_is_interrupted(&server->intr)) {
            return nullptr;
        }
        if (!--attempts) {
            return nullptr;
        }
        if (wait_stopped(server, server->connect_retry_delay)) {
            LOGI("Connection attempt stopped");
            return nullptr;
        }
    }
}

// A single attempt without the byte check, for the sockets after the first, which has already
// proved that the server is listening.
static struct tv_socket *connect_plain(struct tv_intr *intr, uint32_t addr, uint16_t port) {
    struct tv_socket *socket = net_socket();
    if (!socket) {
        return nullptr;
    }
    if (!net_connect_intr(intr, socket, addr, port)) {
        net_socket_destroy(socket);
        return nullptr;
    }
    return socket;
}

// Destroys the socket even when closing fails, and clears the caller's pointer so that it cannot
// be used or closed twice. A null socket is skipped.
static void close_socket(struct tv_socket **socket, const char *warning) {
    if (*socket) {
        if (!net_close(*socket)) {
            LOGW("%s", warning);
        }
        net_socket_destroy(*socket);
        *socket = nullptr;
    }
}

// Connects the wanted sockets in the fixed order video, audio, control, then reads the device name
// from the first of them. They stay in local variables until everything has succeeded, so after a
// failure the server's socket fields are still null. The tunnel has been closed when this returns,
// whatever the result.
static bool tv_server_connect_to(struct tv_server *server, struct tv_server_info *info) {
    struct tv_adb_tunnel *tunnel = &server->tunnel;
    const struct tv_server_params *params = &server->params;
    struct tv_intr *intr = &server->intr;
    bool video = params->video;
    bool audio = params->audio;
    bool control = params->control;

    struct tv_socket *video_socket = nullptr;
    struct tv_socket *audio_socket = nullptr;
    struct tv_socket *control_socket = nullptr;
    // Declared here without a value because C++ does not allow goto fail to jump over an
    // initialized declaration in the same scope.
    struct tv_socket *first;

    if (!tunnel->forward) {
        // The device server may take its time to start, but once it connected one socket the
        // next ones follow at once: a device that closed an earlier one, or stalls, ends the
        // start instead of leaving it waiting for ever.
        struct {
            bool wanted;
            const char *name;
            struct tv_socket **socket;
        } order[] = {
            {video, "video", &video_socket},
            {audio, "audio", &audio_socket},
            {control, "control", &control_socket},
        };
        struct tv_socket *accepted[3];
        const char *accepted_names[3];
        unsigned count = 0;
        for (const auto &next : order) {
            if (!next.wanted) {
                continue;
            }
            // The first accept has no time limit here; it ends through intr if the process dies or
            // a stop arrives. From the second on, the wait also watches the sockets already
            // accepted.
            if (count) {
                unsigned closed = 0;
                // Ticks are microseconds, so dividing by 1000 gives milliseconds: the default 10 s
                // becomes 10000.
                int timeout_ms = (int) (server->next_socket_timeout / 1000);
                switch (net_accept_wait_intr(intr, tunnel->server_socket, accepted, count,
                                             timeout_ms, &closed)) {
                    case NET_WAIT_READY:
                        break;
                    case NET_WAIT_TIMEOUT:
                        LOGE("The device did not connect the %s socket within %d ms", next.name,
                             timeout_ms);
                        goto fail;
                    case NET_WAIT_PEER_CLOSED:
                        LOGE("The device closed the %s socket before connecting the %s socket",
                             accepted_names[closed], next.name);
                        goto fail;
                    default:
                        LOGE("Could not wait for the %s socket", next.name);
                        goto fail;
                }
            }
            if (!(*next.socket = net_accept_intr(intr, tunnel->server_socket))) {
                goto fail;
            }
            // Both arrays grow together, so the index in closed finds the name of the socket that
            // the device closed.
            accepted_names[count] = next.name;
            accepted[count++] = *next.socket;
        }
    } else {
        // 0 means unset for both values; the fallback is the local end of the adb tunnel.
        uint32_t addr = params->tunnel_host ? params->tunnel_host : IPV4_LOCALHOST;
        uint16_t port = params->tunnel_port ? params->tunnel_port : tunnel->local_port;
        struct tv_socket *s = connect_to_server(server, addr, port);
        if (!s) {
            goto fail;
        }
        // The connection goes to the first wanted stream. With video off and audio on, s is the
        // audio socket and only control is left to connect below.
        if (video) {
            video_socket = s;
        } else if (audio) {
            audio_socket = s;
        } else {
            control_socket = s;
        }
        if (video && audio && !(audio_socket = connect_plain(intr, addr, port))) {
            goto fail;
        }
        if (control && (video || audio) && !(control_socket = connect_plain(intr, addr, port))) {
            goto fail;
        }
    }

    // Control messages are small, and without this Nagle's algorithm could hold them back.
    if (control_socket) {
        net_set_tcp_nodelay(control_socket, true);  // a failure is only logged
    }

    // Connected: the adb mapping is no longer needed.
    tv_adb_tunnel_close(tunnel, intr, server->serial, server->device_socket_name);

    // Same priority as the connection order, so this is the socket that was connected first and
    // carries the device name. It is null if no stream was wanted on the accepting path, which
    // then fails.
    first = video_socket ? video_socket : audio_socket ? audio_socket : control_socket;
    if (!first || !device_read_info(intr, first, info)) {
        goto fail;
    }

    // Ownership passes to the server here, after the last step that can fail; before this point
    // the cleanup below would close them.
    server->video_socket = video_socket;
    server->audio_socket = audio_socket;
    server->control_socket = control_socket;
    return true;

fail:
    close_socket(&video_socket, "Could not close video socket");
    close_socket(&audio_socket, "Could not close audio socket");
    close_socket(&control_socket, "Could not close control socket");
    // A failed read of the device name arrives here after the tunnel was closed above, hence the
    // test.
    if (tunnel->enabled) {
        tv_adb_tunnel_close(tunnel, intr, server->serial, server->device_socket_name);
    }
    return false;
}

// ---- the thread -----------------------------------------------------------------------------

static void reap_killed(pid_t pid) {
    tv_process_terminate(pid);
    tv_process_wait(pid, true);
}

// Body of the server thread. Callbacks made from here run on this thread, so they must not call
// tv_server_join, which would wait for itself. Failures before the connection is complete all
// leave through the label at the end and report on_connection_failed.
static int run_server(void *data) {
    auto *server = static_cast<struct tv_server *>(data);
    const struct tv_server_params *params = &server->params;
    // Declared up front without values so that the gotos below do not cross an initialization,
    // which C++ rejects.
    struct tv_process_observer observer;
    pid_t pid;

    // Refuse a bad parameter before anything reaches the device.
    if (!validate_params(params)) {
        goto error_connection_failed;
    }

    if (!tv_adb_start_server(&server->intr)) {
        LOGE("Could not start adb server");
        goto error_connection_failed;
    }
    if (!select_and_configure_device(server)) {
        goto error_connection_failed;
    }
    LOGD("Device serial: %s", server->serial);

    if (!push_server(server)) {
        goto error_connection_failed;
    }

    // A listing needs neither tunnel nor sockets: the thread waits for the process to exit
    // successfully and ends. on_connected then comes with null sockets and a zeroed info, so the
    // owner must check params.list before using them.
    if (params->list) {
        // The device server prints the listing through adb on the engine's standard output.
        pid = execute_server(server, params);
        if (pid == -1) {
            goto error_connection_failed;
        }
        if (!process_check_success_intr(&server->intr, pid, SERVER_FILENAME, 0)) {
            goto error_connection_failed;
        }
        server->cbs->on_connected(server, server->cbs_userdata);
        return 0;
    }

    if (asprintf(&server->device_socket_name, "tessview_%08x", params->scid) < 0) {
        // asprintf leaves the pointer undefined on failure, and tv_server_destroy would pass it to
        // free.
        server->device_socket_name = nullptr;
        LOG_OOM();
        goto error_connection_failed;
    }

    // Must come before the launch: the command line depends on the direction chosen here, and in
    // the other direction the device connects back to a listener that has to exist already.
    if (!tv_adb_tunnel_open(&server->tunnel, &server->intr, server->serial,
                            server->device_socket_name, params->port_range,
                            params->force_adb_forward)) {
        goto error_connection_failed;
    }

    pid = execute_server(server, params);
    if (pid == -1) {
        // Until tv_server_connect_to takes over, each failure has to close the tunnel itself.
        tv_adb_tunnel_close(&server->tunnel, &server->intr, server->serial,
                            server->device_socket_name);
        goto error_connection_failed;
    }

    if (!tv_process_observer_init(&observer, pid, &server_process_listener, server)) {
        reap_killed(pid);
        tv_adb_tunnel_close(&server->tunnel, &server->intr, server->serial,
                            server->device_socket_name);
        goto error_connection_failed;
    }

    if (!tv_server_connect_to(server, &server->info)) {
        // The tunnel was closed by the connection step.
        tv_process_terminate(pid);
        // The observer is joined before it is destroyed and before the process is collected, so
        // its callback is finished with server by then.
        tv_process_observer_join(&observer);
        tv_process_observer_destroy(&observer);
        tv_process_wait(pid, true);
        goto error_connection_failed;
    }

    // The sockets and info are filled in by now, so the callback may use them.
    server->cbs->on_connected(server, server->cbs_userdata);

    tv_mutex_lock(&server->mutex);
    // The loop tests the flag first, so a stop that came before this point is not missed. The end
    // of the device process does not leave the loop; the owner learns of it from on_disconnected
    // and has to call tv_server_stop.
    while (!server->stopped) {
        tv_cond_wait(&server->cond_stopped, &server->mutex);
    }
    tv_mutex_unlock(&server->mutex);

    // Wake the readers of the sockets; their owner closes them after the joins.
    if (server->video_socket) {
        net_interrupt(server->video_socket);
    }
    if (server->audio_socket) {
        net_interrupt(server->audio_socket);
    }
    if (server->control_socket) {
        net_interrupt(server->control_socket);
    }

    // The device server gets exit_timeout, 1 s by default, to end by itself once its sockets are
    // interrupted; only then is the process killed.
    if (!tv_process_observer_timedwait(&observer, tv_tick_now() + server->exit_timeout)) {
        LOGW("Killing the server...");
        tv_process_terminate(pid);
    }
    tv_process_observer_join(&observer);
    tv_process_observer_destroy(&observer);
    tv_process_wait(pid, true);

    // Comes after the process has been collected, so the adb server is not taken away while it is
    // still ending.
    tv_server_kill_adb_if_requested(server);
    return 0;

error_connection_failed:
    tv_server_kill_adb_if_requested(server);
    server->cbs->on_connection_failed(server, server->cbs_userdata);
    return 0;
}

// After true, tv_server_join must be called before tv_server_destroy. After false no thread
// exists, so no callback will come and there is nothing to join.
bool tv_server_start(struct tv_server *server) {
    if (!tv_thread_create(&server->thread, run_server, "tessview-server", server)) {
        LOGE("Could not create server thread");
        return false;
    }
    return true;
}

// Only requests the stop and returns at once; tv_server_join waits for the end. The flag is set
// under the mutex, so it cannot slip in between the waiter's test and its sleep. One signal is
// enough, as the server thread is the only one that waits on this condition.
void tv_server_stop(struct tv_server *server) {
    tv_mutex_lock(&server->mutex);
    server->stopped = true;
    tv_cond_signal(&server->cond_stopped);
    tv_intr_interrupt(&server->intr);
    tv_mutex_unlock(&server->mutex);
}

// Valid only after a successful tv_server_start, and returns promptly only once a stop was
// requested or the start failed.
void tv_server_join(struct tv_server *server) {
    tv_thread_join(&server->thread, nullptr);
}

// Call it after tv_server_join and after the threads reading the sockets have ended, since it
// frees what they use. It must not follow a failed tv_server_init.
void tv_server_destroy(struct tv_server *server) {
    net_socket_destroy(server->video_socket);
    net_socket_destroy(server->audio_socket);
    net_socket_destroy(server->control_socket);
    server->video_socket = nullptr;
    server->audio_socket = nullptr;
    server->control_socket = nullptr;
    // Either string may still be null, for example when the start failed early; free accepts that.
    free(server->serial);
    free(server->device_socket_name);
    server->serial = nullptr;
    server->device_socket_name = nullptr;
    // Released in the reverse order of tv_server_init.
    tv_intr_destroy(&server->intr);
    tv_cond_destroy(&server->cond_stopped);
    tv_mutex_destroy(&server->mutex);
}

// The fake device-side server: what app_process runs when asked for the engine's server class.
// It checks the version, records the parameters, makes the video, audio and control sockets in
// their order, writes the device name, streams the test pattern and the tone, records every
// control message and sends device messages.
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstring>
#include <fstream>
#include <set>

#include "internal.h"
#include "media.h"

namespace devsim {

namespace {

constexpr const char *kServerClass = "com.orbeline.tessview.Server";
constexpr const char *kServerJar = "/data/local/tmp/tessview-server.jar";

// One stream format: name is the launch parameter's value, id is what the stream's first four
// bytes carry, and video separates the two kinds.
struct Codec {
    const char *name;
    uint32_t id;
    bool video;
};
// The names must match those the encoders' open() accepts, since the same string is used for both.
constexpr Codec kCodecs[] = {
    {"h264", 0x68323634, true}, {"h265", 0x68323635, true}, {"av1", 0x00617631, true},
    {"vp8", 0x00767038, true},  {"vp9", 0x00767039, true},  {"opus", 0x6f707573, false},
    {"aac", 0x00616163, false}, {"flac", 0x666c6163, false}, {"raw", 0x00726177, false},
};

// Returns a pointer into the static table, or null for an unknown name or one of the other kind:
// "opus" asked for as a video codec gives null.
const Codec *find_codec(const std::string &name, bool video) {
    for (const auto &c : kCodecs)
        if (name == c.name && c.video == video) return &c;
    return nullptr;
}

// Every parameter of the launch line the server understands.
const std::set<std::string> kKnownParams = {
    "scid", "log_level", "video", "video_bit_rate", "audio", "audio_bit_rate", "video_codec",
    "audio_codec", "video_source", "audio_source", "audio_dup", "max_size", "max_fps",
    "min_size_alignment", "angle", "capture_orientation", "tunnel_forward", "crop", "control",
    "display_id", "camera_id", "camera_size", "camera_facing", "camera_ar", "camera_fps",
    "camera_high_speed", "camera_torch", "camera_zoom", "show_touches", "stay_awake",
    "screen_off_timeout", "video_codec_options", "audio_codec_options", "video_encoder",
    "audio_encoder", "power_off_on_close", "clipboard_autosync", "downsize_on_error", "cleanup",
    "power_on", "new_display", "flex_display", "ignore_video_encoder_constraints",
    "display_ime_policy", "vd_destroy_content", "vd_system_decorations", "keep_active",
    "list_encoders", "list_displays", "list_cameras", "list_camera_sizes", "list_apps",
};

// Indexed by message type, so the order matters. The 23 names cover types 0 to 22, the bound
// control_loop checks before indexing.
const char *const kControlNames[] = {
    "inject_keycode", "inject_text", "inject_touch_event", "inject_scroll_event",
    "back_or_screen_on", "expand_notification_panel", "expand_settings_panel", "collapse_panels",
    "get_clipboard", "set_clipboard", "set_display_power", "rotate_device", "uhid_create",
    "uhid_input", "uhid_destroy", "open_hard_keyboard_settings", "start_app", "reset_video",
    "camera_set_torch", "camera_zoom_in", "camera_zoom_out", "resize_display", "scan_file",
};

}  // namespace

// State of one server launch, shared by the stream threads and by whoever sends it commands. mutex
// guards stopped, the descriptors and the pending video requests, and cond wakes the threads
// waiting on them. When both mutexes are needed, control_write_mutex is taken first; the reverse
// order could deadlock.
class ServerSession {
public:
    // Not owned; the device has to outlive the session.
    DeviceImpl *dev;
    // Filled before the session is handed to anyone and only read afterwards, which is why param()
    // and flag() take no lock.
    std::map<std::string, std::string> params;
    // -1 marks a stream that was not asked for, is not connected yet or is already closed.
    int fds[3] = {-1, -1, -1};  // video, audio, control
    int listen_fd = -1;
    std::mutex mutex;
    std::condition_variable cond;
    // Goes from false to true once and never back, so a waiter cannot miss it.
    bool stopped = false;
    // video requests
    int resize_w = 0, resize_h = 0;
    bool resize_keep = false;
    // Set on request and cleared by video_loop when it picks the request up; several requests
    // before that count as one.
    bool reset = false;
    // Held for a whole device message, so messages from different threads do not mix on the
    // socket.
    std::mutex control_write_mutex;

    explicit ServerSession(DeviceImpl *d) : dev(d) {}

    // The default applies only to a missing key. A key given with an empty value returns the empty
    // string.
    std::string param(const std::string &key, const std::string &def = "") const {
        auto it = params.find(key);
        return it == params.end() ? def : it->second;
    }
    // Only the exact text "true" counts as true; "1" or "True" reads as false even when the
    // default is true.
    bool flag(const std::string &key, bool def) const {
        auto it = params.find(key);
        return it == params.end() ? def : it->second == "true";
    }

    // Ends the session from any thread; later calls do nothing. Sockets are shut down, not closed:
    // that wakes threads blocked in read, write or accept while the descriptor numbers stay
    // reserved. run_fake_server closes them once the threads have finished.
    void stop() {
        std::lock_guard<std::mutex> lock(mutex);
        if (stopped) return;
        stopped = true;
        cond.notify_all();
        for (int fd : fds)
            if (fd >= 0) ::shutdown(fd, SHUT_RDWR);
        if (listen_fd >= 0) ::shutdown(listen_fd, SHUT_RDWR);
    }
    bool is_stopped() {
        std::lock_guard<std::mutex> lock(mutex);
        return stopped;
    }

    // Sends one complete message whose first byte is its type. A failed write is still recorded,
    // with ok false; without a control socket nothing is recorded and the result is false.
    bool send_device_msg(const std::string &bytes) {
        static const char *const names[] = {"clipboard", "ack_clipboard", "uhid_output"};
        // An empty message gets 255, which falls outside the name table and is recorded as "raw".
        uint8_t type = bytes.empty() ? 255 : static_cast<uint8_t>(bytes[0]);
        bool ok = false;
        {
            // The control socket is closed only under this lock, so fd stays valid here.
            std::lock_guard<std::mutex> lock(control_write_mutex);
            int fd;
            {
                // mutex is held only to read the descriptor. If it were kept during the write, a
                // reader that stopped reading would block stop(), the very call that can break
                // such a write off.
                std::lock_guard<std::mutex> l(mutex);
                fd = stopped ? -1 : fds[2];
            }
            if (fd < 0) return false;
            ok = write_all(fd, bytes.data(), bytes.size());
        }
        dev->event({{"event", "device_msg"},
                    {"type", type},
                    {"name", type < 3 ? names[type] : "raw"},
                    {"hex", to_hex(bytes.data(), bytes.size())},
                    {"ok", ok}});
        return ok;
    }

    // Layout: type 0, a four-byte big-endian length, then the text. "hi" is sent as 00 00 00 00 02
    // 68 69.
    bool send_clipboard(const std::string &text) {
        std::string m(5, '\0');
        m[0] = 0;
        put_be32(reinterpret_cast<uint8_t *>(m.data() + 1), static_cast<uint32_t>(text.size()));
        return send_device_msg(m + text);
    }
    // Layout: type 1, then the eight-byte big-endian sequence number of the clipboard message
    // being answered.
    bool send_ack(uint64_t seq) {
        std::string m(9, '\0');
        m[0] = 1;
        put_be64(reinterpret_cast<uint8_t *>(m.data() + 1), seq);
        return send_device_msg(m);
    }

    // Leaves the size for video_loop, which does the work on its own thread. A newer request
    // replaces one not yet picked up, and a width of 0 means that none is pending.
    void request_resize(int w, int h, bool keep) {
        std::lock_guard<std::mutex> lock(mutex);
        resize_w = w;
        resize_h = h;
        resize_keep = keep;
        cond.notify_all();
    }

    // The computer never writes on a media socket: a read ends when it closes it or stop() shuts it.
    void wait_closed(int fd) {
        char b[256];
        while (read(fd, b, sizeof b) > 0) {
        }
        // Ends the whole session, so closing the socket of a disabled stream also stops the other
        // streams.
        stop();
    }

    void video_loop();
    void audio_loop();
    void control_loop();
};

void stop_server_session(ServerSession *s) { s->stop(); }

namespace {

// Gives def both when the fault is not set and when it is set without a value; text that is not a
// number gives 0. Callers pass -1 to mean that the fault is off.
int fault_int(DeviceImpl *dev, const std::string &name, int def) {
    std::string v;
    if (!dev->has_fault(name, &v)) return def;
    return v.empty() ? def : atoi(v.c_str());
}

// The size the device encodes: the screen limited by max_size, both sides multiples of 8.
void fit_size(int w, int h, int max_size, int *ow, int *oh) {
    // The longer side becomes max_size and the other keeps the ratio. For 1080x2400 with a limit
    // of 1024, the width is 460.8, rounded to 461, and cutting to multiples of 8 gives 456x1024. A
    // limit of 0 leaves the size free.
    if (max_size > 0 && std::max(w, h) > max_size) {
        if (w >= h) {
            h = static_cast<int>(std::lround(static_cast<double>(h) * max_size / w));
            w = max_size;
        } else {
            w = static_cast<int>(std::lround(static_cast<double>(w) * max_size / h));
            h = max_size;
        }
    }
    *ow = std::max(8, w & ~7);
    *oh = std::max(8, h & ~7);
}

// Writes a 12-byte header, eight bytes of flags and time and four of length, then the data. With
// truncate, the header still announces the full length but only half the data follows, so the
// reader is left waiting for the rest.
bool send_packet(int fd, const EncodedPacket &p, bool truncate = false) {
    uint8_t h[12];
    // The low 61 bits hold the time, bit 61 marks a key frame and bit 62 a configuration packet. A
    // configuration packet carries neither a time nor the key flag.
    uint64_t pts = p.config ? 0 : (p.pts_us & ((1ull << 61) - 1));
    if (p.config) pts |= 1ull << 62;
    if (p.key && !p.config) pts |= 1ull << 61;
    put_be64(h, pts);
    put_be32(h + 8, static_cast<uint32_t>(p.data.size()));
    size_t n = truncate ? p.data.size() / 2 : p.data.size();
    return write_all(fd, h, sizeof h) && write_all(fd, p.data.data(), n);
}

// The same 12 bytes as a packet header, but with the top bit of the first byte set. send_packet
// leaves that bit clear, so a reader can tell the two apart.
bool send_session(int fd, int w, int h, bool keep) {
    uint8_t b[12] = {0x80, 0, 0, static_cast<uint8_t>(keep ? 1 : 0)};
    put_be32(b + 4, static_cast<uint32_t>(w));
    put_be32(b + 8, static_cast<uint32_t>(h));
    return write_all(fd, b, sizeof b);
}

bool send_u32(int fd, uint32_t v) {
    uint8_t b[4];
    put_be32(b, v);
    return write_all(fd, b, 4);
}

}  // namespace

// Sends the codec id, the session size, the configuration if there is one, and then packets at the
// frame rate until something fails or the session stops. Only this thread touches the encoder;
// other threads leave requests in the session's fields.
void ServerSession::video_loop() {
    int fd = fds[0];
    std::string codec_name = param("video_codec", "h264");
    const Codec *codec = find_codec(codec_name, true);
    // The fault replaces the codec id with any number from 0 up, and no video follows it.
    int forced_id = fault_int(dev, "video_codec_id", -1);
    if (forced_id >= 0 || !codec) {
        send_u32(fd, forced_id >= 0 ? static_cast<uint32_t>(forced_id) : 1u);
        // A disabled or failed stream stays open until the session ends or the computer closes it.
        return wait_closed(fd);
    }
    int w, h;
    fit_size(dev->profile.width, dev->profile.height, atoi(param("max_size", "0").c_str()), &w, &h);
    double fps_d = atof(param("max_fps", "30").c_str());
    // Rounded and held between 1 and 60: "29.97" gives 30 and "120" gives 60. Zero, negative or
    // unreadable values give 30.
    int fps = fps_d > 0 ? std::clamp(static_cast<int>(std::lround(fps_d)), 1, 60) : 30;
    int64_t bit_rate = atoll(param("video_bit_rate", "8000000").c_str());
    if (bit_rate <= 0) bit_rate = 8000000;
    VideoEncoder enc;
    std::string error;
    if (!enc.open(codec_name, w, h, fps, bit_rate, &error)) {
        dev->event({{"event", "server_error"}, {"error", error}});
        send_u32(fd, 1);
        // A known codec whose encoder will not open ends the session, while an unknown codec above
        // only leaves its own stream idle.
        return stop();
    }
    bool ok = send_u32(fd, codec->id) &&
              send_session(fd, dev->has_fault("session_size_zero") ? 0 : w, h, false);
    dev->event({{"event", "video_session"}, {"codec", codec_name}, {"width", w}, {"height", h},
                {"keep_window_size", false}});
    // libaom makes its sequence header with the first frame: the configuration packet then
    // goes just before that frame's packet.
    bool config_due = false;
    // An encoder with no configuration yet is not an error: config_due stays set and the frame
    // loop asks again after each encoded frame.
    auto send_config = [&] {
        std::string cfg = enc.config();
        config_due = cfg.empty();
        if (cfg.empty()) return true;
        EncodedPacket p;
        p.data = cfg;
        p.config = true;
        return send_packet(fd, p);
    };
    ok = ok && send_config();
    // These three faults count frames; a negative value turns them off.
    int close_after = fault_int(dev, "close_after", -1);
    int resize_after = fault_int(dev, "resize_after", -1);
    int truncate_after = fault_int(dev, "truncate_after", -1);
    uint64_t start = monotonic_us();
    uint32_t frame = 0;
    // The time at which the next frame is due, kept on the steady clock so that changes to the
    // wall clock do not disturb the pace.
    auto next = std::chrono::steady_clock::now();
    while (ok) {
        int nw = 0, nh = 0;
        bool keep = false, do_reset = false;
        {
            std::unique_lock<std::mutex> lock(mutex);
            // Returns when the frame is due, or earlier for a stop, a resize or a reset.
            cond.wait_until(lock, next, [&] { return stopped || resize_w || reset; });
            if (stopped) break;
            if (resize_w) {
                nw = resize_w;
                nh = resize_h;
                keep = resize_keep;
                // Requests are copied and cleared under the lock, so one that arrives while a
                // frame is being encoded is kept for the next round.
                resize_w = resize_h = 0;
            }
            do_reset = reset;
            reset = false;
        }
        // Swaps the current sides, as turning the screen would: 456x1024 becomes 1024x456. It
        // takes the place of a size request read in the same round, and a value of 0 has no
        // effect.
        if (resize_after >= 0 && frame == static_cast<uint32_t>(resize_after) && frame > 0) {
            nw = h;
            nh = w;
        }
        if (nw) {
            // A new size needs a newly opened encoder. The session size goes out before the
            // configuration and the packets, so the reader knows the dimensions before data in
            // that size arrives.
            fit_size(nw, nh, atoi(param("max_size", "0").c_str()), &w, &h);
            if (!enc.open(codec_name, w, h, fps, bit_rate, &error)) break;
            dev->event({{"event", "video_session"}, {"codec", codec_name}, {"width", w},
                        {"height", h}, {"keep_window_size", keep}});
            if (!(ok = send_session(fd, w, h, keep) && send_config())) break;
        } else if (do_reset) {
            // Reopening at the same size makes the next frame a key frame and repeats the
            // configuration, with no new session size.
            if (!enc.open(codec_name, w, h, fps, bit_rate, &error)) break;
            if (!(ok = send_config())) break;
        }
        // A resize or reset can end the wait early; this check keeps such a wake-up from producing
        // an extra frame.
        if (std::chrono::steady_clock::now() >= next) {
            uint64_t now = monotonic_us();
            std::vector<EncodedPacket> packets;
            // The strip in the picture carries the low 32 bits of the clock in milliseconds, while
            // the packet time counts microseconds from the start of the stream.
            if (!enc.encode(frame, static_cast<uint32_t>(now / 1000), now - start, &packets)) break;
            if (config_due && !enc.config().empty() && !(ok = send_config())) break;
            for (auto &p : packets) {
                // One cut packet is sent, then ok = false ends the stream, so nothing follows the
                // missing half.
                if (truncate_after >= 0 && frame >= static_cast<uint32_t>(truncate_after)) {
                    send_packet(fd, p, true);
                    ok = false;
                    break;
                }
                if (!(ok = send_packet(fd, p))) break;
            }
            frame++;
            auto period = std::chrono::microseconds(1000000 / fps);
            // Added to the due time, not to the current time, so small delays do not add up and
            // slow the rate.
            next += period;
            // An encoder slower than the frame rate drops the rate instead of bursting later.
            if (std::chrono::steady_clock::now() > next + period) next = std::chrono::steady_clock::now() + period;
            // frame already counts the one just sent: a value of 3 closes the stream after frames
            // 0, 1 and 2.
            if (close_after >= 0 && frame >= static_cast<uint32_t>(close_after)) break;
        }
    }
    // Reached by every way out of the loop. It also wakes the audio and control threads, which
    // would otherwise keep the session alive.
    stop();
}

// Follows the same order as video, but without a session size: codec id, configuration if there is
// one, then packets in real time.
void ServerSession::audio_loop() {
    int fd = fds[1];
    std::string codec_name = param("audio_codec", "opus");
    const Codec *codec = find_codec(codec_name, false);
    int forced_id = fault_int(dev, "audio_codec_id", -1);
    AudioEncoder enc;
    std::string error;
    // The tests run left to right, so the encoder is opened only for a known codec with no forced
    // id. error is therefore filled only when opening failed, and only that case is recorded.
    if (forced_id >= 0 || !codec || !enc.open(codec_name, atoll(param("audio_bit_rate", "128000").c_str()), &error)) {
        if (!error.empty()) dev->event({{"event", "server_error"}, {"error", error}});
        send_u32(fd, forced_id >= 0 ? static_cast<uint32_t>(forced_id) : 1u);
        return wait_closed(fd);
    }
    bool ok = send_u32(fd, codec->id);
    std::string cfg = enc.config();
    if (ok && !cfg.empty()) {
        EncodedPacket p;
        p.data = cfg;
        p.config = true;
        ok = send_packet(fd, p);
    }
    auto next = std::chrono::steady_clock::now();
    // The duration of one encoder frame: 960 samples give 20000 us, 1024 give 21333 us.
    auto period = std::chrono::microseconds(static_cast<int64_t>(enc.frame_samples()) * 1000000 / 48000);
    while (ok) {
        {
            std::unique_lock<std::mutex> lock(mutex);
            // True means the session stopped; false means the time for the next packet has come.
            if (cond.wait_until(lock, next, [&] { return stopped; })) break;
        }
        std::vector<EncodedPacket> packets;
        if (!enc.encode(&packets)) break;
        for (auto &p : packets)
            if (!(ok = send_packet(fd, p))) break;
        // Late packets are caught up rather than skipped: while next lies in the past the wait
        // returns at once, so no samples are dropped.
        next += period;
    }
    stop();
}

// Reads control messages one by one and records each with its fields.
void ServerSession::control_loop() {
    // Messages have no outer length, so each one has to be read to its exact size or the next type
    // byte would be taken from the middle of a body. The events, and the replies to a few types,
    // come from this thread.
    int fd = fds[2];
    auto rd = [&](void *buf, size_t n) { return read_all(fd, buf, n); };
    for (;;) {
        uint8_t type;
        // The socket ending here, between two messages, is a normal close and records nothing.
        if (!rd(&type, 1)) break;
        std::string raw(1, static_cast<char>(type));
        json ev = {{"event", "control"}, {"type", type}};
        // Reads exactly n bytes and adds them to raw, so the recorded hex covers the whole
        // message. Zero bytes succeed without touching the socket.
        auto take = [&](size_t n, std::string *out) {
            std::string b(n, '\0');
            if (n && !rd(b.data(), n)) return false;
            raw += b;
            if (out) *out = b;
            return true;
        };
        // These four readers do not check the offset; each case first takes a block long enough
        // for the fields it reads.
        auto u8 = [](const std::string &b, size_t o) { return static_cast<uint8_t>(b[o]); };
        auto be16 = [](const std::string &b, size_t o) { return get_be16(reinterpret_cast<const uint8_t *>(b.data() + o)); };
        auto be32 = [](const std::string &b, size_t o) { return get_be32(reinterpret_cast<const uint8_t *>(b.data() + o)); };
        auto be64 = [](const std::string &b, size_t o) { return get_be64(reinterpret_cast<const uint8_t *>(b.data() + o)); };
        // A text with its length field; lengths above the limit mean a broken client.
        auto text = [&](size_t len_bytes, size_t limit, std::string *out) {
            std::string lb;
            if (!take(len_bytes, &lb)) return false;
            size_t n = len_bytes == 1 ? u8(lb, 0) : len_bytes == 2 ? be16(lb, 0) : be32(lb, 0);
            if (n > limit) {
                ev["error"] = "length " + std::to_string(n) + " above " + std::to_string(limit);
                return false;
            }
            return take(n, out);
        };
        bool ok = true;
        std::string b, t;
        if (type <= 22) ev["name"] = kControlNames[type];
        switch (type) {
        case 0:
            // 13 bytes: action 1, key code 4, repeat 4, meta state 4.
            if ((ok = take(13, &b))) {
                ev["action"] = u8(b, 0);
                ev["keycode"] = static_cast<int32_t>(be32(b, 1));
                ev["repeat"] = be32(b, 5);
                ev["metastate"] = be32(b, 9);
            }
            break;
        case 1:
            if ((ok = text(4, 300, &t))) ev["text"] = t;
            break;
        case 2:
            // 31 bytes: action 1, pointer id 8, x and y 4 each, screen size 2 + 2, pressure 2, and
            // two button fields of 4. Position and pointer id are signed, so negative values are
            // kept.
            if ((ok = take(31, &b))) {
                ev["action"] = u8(b, 0);
                ev["pointer_id"] = static_cast<int64_t>(be64(b, 1));
                ev["x"] = static_cast<int32_t>(be32(b, 9));
                ev["y"] = static_cast<int32_t>(be32(b, 13));
                ev["screen_width"] = be16(b, 17);
                ev["screen_height"] = be16(b, 19);
                ev["pressure"] = be16(b, 21);
                ev["action_button"] = be32(b, 23);
                ev["buttons"] = be32(b, 27);
            }
            break;
        case 3:
            if ((ok = take(20, &b))) {
                ev["x"] = static_cast<int32_t>(be32(b, 0));
                ev["y"] = static_cast<int32_t>(be32(b, 4));
                ev["screen_width"] = be16(b, 8);
                ev["screen_height"] = be16(b, 10);
                // Scroll amounts are signed 16-bit values: ff ff is recorded as -1, not 65535.
                ev["hscroll"] = static_cast<int16_t>(be16(b, 12));
                ev["vscroll"] = static_cast<int16_t>(be16(b, 14));
                ev["buttons"] = be32(b, 16);
            }
            break;
        case 4:
            if ((ok = take(1, &b))) ev["action"] = u8(b, 0);
            break;
        case 8:
            if ((ok = take(1, &b))) ev["copy_key"] = u8(b, 0);
            break;
        case 9:
            // An eight-byte sequence number and a one-byte paste flag come before the text and its
            // four-byte length.
            if ((ok = take(9, &b) && text(4, 262130, &t))) {
                ev["sequence"] = be64(b, 0);
                ev["paste"] = u8(b, 8) != 0;
                ev["text"] = t;
            }
            break;
        case 10:
        case 18:
            if ((ok = take(1, &b))) ev["on"] = u8(b, 0) != 0;
            break;
        case 12: {
            std::string name, d, ds;
            // && keeps the reads in wire order and stops at the first failure: three two-byte ids,
            // the name with a one-byte length, then the size of the descriptor that is read next.
            if ((ok = take(6, &b) && text(1, 127, &name) && take(2, &ds))) {
                ok = take(be16(ds, 0), &d);
                ev["id"] = be16(b, 0);
                ev["vendor_id"] = be16(b, 2);
                ev["product_id"] = be16(b, 4);
                ev["report_desc_size"] = be16(ds, 0);
                ev["report_desc"] = to_hex(d.data(), d.size());
                ev["name"] = kControlNames[type];
                // The device's own name gets a separate key because "name" holds the message name
                // in every event of a known type.
                ev["device_name"] = name;
            }
            break;
        }
        case 13:
            if ((ok = take(4, &b))) {
                std::string d;
                // The size comes from the message's second two-byte field and is at most 65535, so
                // it needs no separate limit.
                ok = take(be16(b, 2), &d);
                ev["id"] = be16(b, 0);
                ev["size"] = be16(b, 2);
                ev["data"] = to_hex(d.data(), d.size());
            }
            break;
        case 14:
            if ((ok = take(2, &b))) ev["id"] = be16(b, 0);
            break;
        case 16:
            if ((ok = text(1, 255, &t))) ev["app_name"] = t;
            break;
        case 21:
            if ((ok = take(4, &b))) {
                ev["width"] = be16(b, 0);
                ev["height"] = be16(b, 2);
            }
            break;
        case 22:
            if ((ok = text(4, 256, &t))) ev["path"] = t;
            break;
        // These messages consist of the type byte alone.
        case 5: case 6: case 7: case 11: case 15: case 17: case 19: case 20:
            break;
        default:
            ev["error"] = "unknown control message type";
            // The length of an unknown type is not known, so the start of the next message cannot
            // be found and reading has to end.
            ok = false;
        }
        // Built after the switch, so a rejected message also shows the bytes read up to the error.
        ev["hex"] = to_hex(raw.data(), raw.size());
        if (!ok) {
            if (!ev.contains("error")) break;  // the socket ended inside the message
            ev["event"] = "control_error";
            dev->event(ev);
            break;
        }
        // Recorded before any answer is sent, so the request comes ahead of its reply in the
        // events.
        dev->event(ev);
        // What a device answers.
        if (type == 8) {
            std::string clip;
            {
                std::lock_guard<std::mutex> lock(dev->mutex);
                // Copied so that the device lock is free again before the send, which can block on
                // the socket.
                clip = dev->clipboard;
            }
            send_clipboard(clip);
        } else if (type == 9) {
            {
                std::lock_guard<std::mutex> lock(dev->mutex);
                dev->clipboard = ev["text"].get<std::string>();
            }
            uint64_t seq = ev["sequence"].get<uint64_t>();
            // Sequence 0 means that the sender wants no acknowledgement.
            if (seq != 0) send_ack(seq);
        } else if (type == 21) {
            request_resize(ev["width"].get<int>(), ev["height"].get<int>(), true);
        } else if (type == 17) {
            std::lock_guard<std::mutex> lock(mutex);
            // The video thread does the reset; waking it through cond avoids waiting for the next
            // frame time.
            reset = true;
            cond.notify_all();
        }
    }
    stop();
}

// Runs one text command on a live session; w must hold at least the command word. The result is
// "ok" or a text starting with "error:". A known command with the wrong number of words falls
// through to the unknown-command error.
std::string server_session_command(ServerSession *s, const std::vector<std::string> &w) {
    const std::string &c = w[0];
    if (c == "clipboard") {
        std::string text;
        // The words are joined with single spaces, so "clipboard a b" sets "a b".
        for (size_t i = 1; i < w.size(); i++) text += (i > 1 ? " " : "") + w[i];
        {
            std::lock_guard<std::mutex> lock(s->dev->mutex);
            // The device's clipboard changes even if the message cannot be sent afterwards.
            s->dev->clipboard = text;
        }
        return s->send_clipboard(text) ? "ok" : "error: no control socket";
    }
    if (c == "ack" && w.size() == 2)
        return s->send_ack(strtoull(w[1].c_str(), nullptr, 10)) ? "ok" : "error: no control socket";
    if (c == "uhid-output" && w.size() == 3) {
        std::string data;
        if (!from_hex(w[2], &data)) return "error: bad hex";
        // Layout: type 2, a two-byte id, a two-byte size, then the data. "uhid-output 3 0102" is
        // sent as 02 00 03 00 02 01 02.
        std::string m(5, '\0');
        m[0] = 2;
        put_be16(reinterpret_cast<uint8_t *>(m.data() + 1), static_cast<uint16_t>(atoi(w[1].c_str())));
        put_be16(reinterpret_cast<uint8_t *>(m.data() + 3), static_cast<uint16_t>(data.size()));
        return s->send_device_msg(m + data) ? "ok" : "error: no control socket";
    }
    // The bytes go out exactly as given, with no header added, so a test can send messages of any
    // form.
    if (c == "raw" && w.size() == 2) {
        std::string data;
        if (!from_hex(w[1], &data)) return "error: bad hex";
        return s->send_device_msg(data) ? "ok" : "error: no control socket";
    }
    if (c == "resize" && w.size() == 3) {
        int width = atoi(w[1].c_str()), height = atoi(w[2].c_str());
        if (width <= 0 || height <= 0 || width > 16384 || height > 16384) return "error: bad size";
        // Only queues the request: "ok" means it was accepted, not that the video has changed size
        // yet.
        s->request_resize(width, height, false);
        return "ok";
    }
    if (c == "close") {
        s->stop();
        return "ok";
    }
    return "error: unknown command " + c;
}

// Each flag prints its own list, so several can be combined. The first argument of out selects
// normal output (1) or errors (2).
static void print_listing(DeviceImpl *dev, const ServerSession &s,
                          const std::function<void(int, const std::string &)> &out) {
    if (s.flag("list_encoders", false)) {
        out(1, "[server] INFO: List of video encoders:");
        for (const char *c : {"h264", "h265", "av1", "vp8", "vp9"})
            out(1, std::string("    --video-codec=") + c + " --video-encoder=c2.devsim." + c + ".encoder");
        out(1, "[server] INFO: List of audio encoders:");
        for (const char *c : {"opus", "aac", "flac", "raw"})
            out(1, std::string("    --audio-codec=") + c + " --audio-encoder=c2.devsim." + c + ".encoder");
    }
    if (s.flag("list_displays", false))
        out(1, "[server] INFO: List of displays:\n    --display-id=0    (" +
                   std::to_string(dev->profile.width) + "x" + std::to_string(dev->profile.height) + ")");
    // Asking for the sizes alone also prints the cameras, as the sizes are listed under them.
    if (s.flag("list_cameras", false) || s.flag("list_camera_sizes", false)) {
        out(1, "[server] INFO: List of cameras:");
        out(1, "    --camera-id=0    (back, 4000x3000, fps=[15, 30])");
        if (s.flag("list_camera_sizes", false)) out(1, "        - 1920x1080\n        - 1280x720");
        out(1, "    --camera-id=1    (front, 2560x1920, fps=[15, 30])");
        if (s.flag("list_camera_sizes", false)) out(1, "        - 1280x720");
    }
    if (s.flag("list_apps", false)) {
        out(1, "[server] INFO: List of apps:");
        // What is installed now: packages come and go with pm install and uninstall.
        std::ifstream in(dev->tree + "/data/devsim/packages");
        // If the file cannot be opened the loop ends at once and only the heading is printed.
        for (std::string p; std::getline(in, p);)
            if (!p.empty()) out(1, " * " + p);
    }
}

// Runs one launch from start to end and returns the process exit status; it blocks while the
// session lives. args[1] is the class, args[2] the client's version, and the rest are key=value
// pairs.
int run_fake_server(DeviceImpl *dev, const std::vector<std::string> &args, const std::string &classpath,
                    const std::function<void(int, const std::string &)> &out,
                    std::function<void(std::shared_ptr<ServerSession>)> on_session) {
    if (args.size() >= 2 && args[1] == "HeadsetWifi") return run_headset_wifi(dev, args, classpath, out);
    if (args.size() < 3 || args[1] != kServerClass) {
        out(2, "Error: Could not find or load main class " + (args.size() > 1 ? args[1] : std::string()));
        return 1;
    }
    struct stat st;
    std::string jar = resolve_in_tree(dev->tree, classpath, true);
    // The class path has to be exactly the expected one and a regular file inside the device's
    // tree. Otherwise the launch fails with the same message as an unknown class.
    if (classpath != kServerJar || stat(jar.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
        out(2, "Error: Could not find or load main class " + args[1]);
        return 1;
    }
    auto session = std::make_shared<ServerSession>(dev);
    json params = json::object();
    for (size_t i = 3; i < args.size(); i++) {
        // Split at the first '=', so a value may contain more of them: "crop=a=b" gives the key
        // "crop" and the value "a=b". A repeated key keeps its last value.
        size_t eq = args[i].find('=');
        if (eq == std::string::npos) {
            out(2, "[server] ERROR: Invalid key=value pair: \"" + args[i] + "\"");
            return 1;
        }
        std::string k = args[i].substr(0, eq), v = args[i].substr(eq + 1);
        session->params[k] = v;
        params[k] = v;
    }
    // Recorded before the version and option checks, so launches refused by those checks still
    // show their parameters.
    dev->event({{"event", "server_start"}, {"version", args[2]}, {"params", params},
                {"args", args}});
    if (args[2] != DEVSIM_SERVER_VERSION) {
        out(2, "[server] ERROR: The server version (" DEVSIM_SERVER_VERSION ") does not match the client (" +
                   args[2] + ")");
        return 1;
    }
    for (auto &kv : session->params)
        if (!kKnownParams.count(kv.first)) {
            out(2, "[server] ERROR: Unknown server option: " + kv.first);
            return 1;
        }
    std::string exit_status;
    // The fault ends the launch before any socket exists; its value is the exit status.
    if (dev->has_fault("exit", &exit_status)) return atoi(exit_status.c_str());
    // Listing options print and exit; no session is registered and no stream is opened.
    if (session->flag("list_encoders", false) || session->flag("list_displays", false) ||
        session->flag("list_cameras", false) || session->flag("list_camera_sizes", false) ||
        session->flag("list_apps", false)) {
        print_listing(dev, *session, out);
        return 0;
    }
    // All three are on unless the launch line turns them off. The index is the same as in fds, and
    // it sets the order of connection.
    bool want[3] = {session->flag("video", true), session->flag("audio", true),
                    session->flag("control", true)};
    std::string name = dev->abstract_prefix + "tessview";
    // The session id becomes part of the socket name, so launches with different ids do not share
    // a socket.
    if (session->params.count("scid")) name += "_" + session->param("scid");
    // Handed over before any connection is made, so that the session can be stopped while the code
    // below is still waiting.
    on_session(session);
    {
        std::lock_guard<std::mutex> lock(dev->mutex);
        dev->sessions.push_back(session);
    }
    bool forward = session->flag("tunnel_forward", false);
    bool first = true;
    bool ok = true;
    // With tunnel_forward the server listens and accepts; without it the server connects out to a
    // listener that must already exist.
    if (forward) {
        std::string listener;
        // The fault value "absent" means no listener is ever opened; "late:500" opens it after 500
        // ms, or sooner if the session is stopped.
        bool absent = dev->has_fault("forward_listener", &listener) && listener == "absent";
        int late_ms = listener.rfind("late:", 0) == 0 ? atoi(listener.c_str() + 5) : 0;
        if (late_ms > 0) {
            std::unique_lock<std::mutex> lock(session->mutex);
            session->cond.wait_for(lock, std::chrono::milliseconds(late_ms), [&] { return session->stopped; });
        }
        int lfd = absent ? -1 : listen_abstract(name, 4);
        {
            std::lock_guard<std::mutex> lock(session->mutex);
            session->listen_fd = lfd;
            // stop() may have run before listen_fd was stored and so missed it. Shutting it down
            // here makes the accept below fail instead of waiting for ever.
            if (session->stopped && lfd >= 0) ::shutdown(lfd, SHUT_RDWR);
        }
        if (lfd < 0) {
            std::unique_lock<std::mutex> lock(session->mutex);
            // With no listener the server stays alive but unreachable until it is stopped, then
            // ends with status 1.
            session->cond.wait(lock, [&] { return session->stopped; });
            ok = false;
        }
        for (int i = 0; ok && i < 3; i++) {
            if (!want[i]) continue;
            int fd = ::accept4(lfd, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0) {
                ok = false;
                break;
            }
            // Only the first accepted socket gets this single zero byte, ahead of the device name.
            // The connecting-out branch sends none.
            if (first) {
                uint8_t dummy = 0;
                write_all(fd, &dummy, 1);
            }
            first = false;
            std::lock_guard<std::mutex> lock(session->mutex);
            session->fds[i] = fd;
            // The same race as for the listener: a stop that came before the descriptor was stored
            // has to be applied to it now.
            if (session->stopped) ::shutdown(fd, SHUT_RDWR);
        }
    } else {
        for (int i = 0; i < 3; i++) {
            if (!want[i]) continue;
            int fd = connect_abstract(name);
            if (fd < 0) {
                // The prefix is cut off so that the message shows the plain socket name.
                out(2, "[server] ERROR: Could not connect to " + name.substr(dev->abstract_prefix.size()) + ": " + strerror(errno));
                ok = false;
                break;
            }
            std::lock_guard<std::mutex> lock(session->mutex);
            session->fds[i] = fd;
            if (session->stopped) ::shutdown(fd, SHUT_RDWR);
        }
    }
    // The device name goes on the first open stream in order: video, else audio, else control.
    int first_fd = -1;
    for (int fd : session->fds)
        if (fd >= 0 && first_fd < 0) first_fd = fd;
    if (ok && first_fd >= 0) {
        char dev_name[64] = {0};
        // The field is always 64 bytes, padded with zeros. Copying at most 63 keeps a final zero,
        // so longer names are cut.
        strncpy(dev_name, dev->profile.device_name.c_str(), 63);
        if (dev->has_fault("short_name")) {
            // Sends only 10 of the 64 bytes and then ends, leaving the reader with an incomplete
            // name.
            write_all(first_fd, dev_name, 10);
            ok = false;
        } else {
            ok = write_all(first_fd, dev_name, 64);
        }
    }
    dev->event({{"event", "server_connected"}, {"ok", ok}, {"forward", forward},
                {"video", want[0]}, {"audio", want[1]}, {"control", want[2]}});
    if (ok) {
        std::vector<std::thread> threads;
        // The lambdas capture by reference, which holds because the threads are joined before this
        // block ends. Each loop calls stop() on its way out, so when one ends the others are woken
        // and the joins can finish.
        if (session->fds[0] >= 0) threads.emplace_back([&] { session->video_loop(); });
        if (session->fds[1] >= 0) threads.emplace_back([&] { session->audio_loop(); });
        if (session->fds[2] >= 0) threads.emplace_back([&] { session->control_loop(); });
        for (auto &t : threads) t.join();
    }
    // Also needed when connecting failed, as no stream loop has run to stop the session.
    session->stop();
    {
        // Both locks, in the same order as in send_device_msg. A sender either finishes before the
        // close or finds the session stopped, so it cannot write to a descriptor number that has
        // been reused.
        std::lock_guard<std::mutex> wlock(session->control_write_mutex);
        std::lock_guard<std::mutex> lock(session->mutex);
        for (int &fd : session->fds) {
            if (fd >= 0) ::close(fd);
            // The session object can live on in dev->sessions, so the closed numbers are cleared
            // to keep a later stop() from shutting down someone else's socket.
            fd = -1;
        }
        if (session->listen_fd >= 0) ::close(session->listen_fd);
        session->listen_fd = -1;
    }
    dev->event({{"event", "server_end"}});
    // Status 0 covers any session that got as far as streaming, however it ended; 1 means
    // connecting or sending the name failed.
    return ok ? 0 : 1;
}

}  // namespace devsim

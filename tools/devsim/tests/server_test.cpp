// The fake device-side server, launched through Debian's adb the way the engine launches it, and
// read by a small client of the media and control formats written here (not the engine's).
#include <time.h>

#include <cmath>
#include <thread>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/log.h>
}

#include "helpers.h"

using namespace dstest;

namespace {

// Runs the simulated device's server through real adb connections and checks the bytes it sends
// and the events it records. ServerTest starts a device and pushes a placeholder to kJar; launch()
// then opens a listener, sets up the reverse tunnel and starts the server in an adb shell. A test
// accepts the sockets in the order video, audio, control, leaving out those it switched off, and
// the first of them begins with a 64-byte device name. read_packet() splits the media streams,
// Decoder turns their packets into pictures or samples, and end_shell() collects the exit status
// once the session is over.
constexpr const char *kJar = "/data/local/tmp/tessview-server.jar";

// The encoders' and decoders' statistics would bury the test output.
const int kQuietFfmpeg = (av_log_set_level(AV_LOG_ERROR), 0);

uint32_t be32(const uint8_t *p) { return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3]; }
uint64_t be64(const uint8_t *p) { return uint64_t(be32(p)) << 32 | be32(p + 4); }

// The count is cut to 32 bits and wraps after about 49.7 days. Differences taken in uint32_t stay
// right across a wrap.
uint32_t now_ms() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<uint32_t>(static_cast<uint64_t>(ts.tv_sec) * 1000 + static_cast<uint64_t>(ts.tv_nsec) / 1000000);
}

// keep, width and height are filled for session packets; config, key, pts and data for media
// packets. The other members keep their defaults.
struct Packet {
    bool session = false, config = false, key = false;
    uint64_t pts = 0;
    uint32_t width = 0, height = 0;
    bool keep = false;
    std::string data;
};

// Both kinds of packet start with 12 bytes, and the top bit of the first tells them apart. A
// session packet carries its keep flag in the lowest bit of byte 3 and then two 32-bit sizes. A
// media packet has two flags and a 61-bit pts in the first 8 bytes, then the payload length: a
// first byte of 0x40 marks a config packet, 0x20 a key frame.
bool read_packet(int fd, Packet *p) {
    uint8_t h[12];
    if (!read_exact(fd, h, 12)) return false;
    *p = Packet{};
    if (h[0] & 0x80) {
        p->session = true;
        p->keep = h[3] & 1;
        p->width = be32(h + 4);
        p->height = be32(h + 8);
        return true;
    }
    uint64_t v = be64(h);
    p->config = v >> 62 & 1;
    p->key = v >> 61 & 1;
    p->pts = v & ((1ull << 61) - 1);
    uint32_t n = be32(h + 8);
    // An empty payload or one above 64 MiB is refused before the buffer is resized, so a stream
    // read out of step cannot ask for gigabytes.
    if (n == 0 || n > (1u << 26)) return false;
    p->data.resize(n);
    return read_exact(fd, p->data.data(), n);
}

// Skips media packets up to the next session packet.
bool next_session(int fd, Packet *p) {
    // The limit ends the search in a stream that goes on sending media but no session packet.
    for (int i = 0; i < 200; i++)
        if (!read_packet(fd, p) || p->session) return p->session;
    return false;
}

// Owns its three libav objects through raw pointers, so it must not be copied. The free functions
// accept null, so a Decoder that was never opened can be destroyed too. The audio test fills ctx
// itself, because it has to set extradata before opening.
struct Decoder {
    AVCodecContext *ctx = nullptr;
    AVPacket *pkt = av_packet_alloc();
    AVFrame *frame = av_frame_alloc();
    ~Decoder() {
        avcodec_free_context(&ctx);
        av_packet_free(&pkt);
        av_frame_free(&frame);
    }
    // Suits streams whose configuration travels in the packets. ctx is stored before the open, so
    // the destructor frees it even if the open fails.
    bool open(AVCodecID id) {
        const AVCodec *c = avcodec_find_decoder(id);
        if (!c) return false;
        ctx = avcodec_alloc_context3(c);
        return avcodec_open2(ctx, c, nullptr) == 0;
    }
    // Decodes one packet; calls on_frame for each frame that comes out.
    template <class F> bool decode(const std::string &data, F on_frame) {
        // av_new_packet() adds the zeroed padding that libav decoders may read past the end of the
        // data; the string's own buffer does not promise that.
        if (av_new_packet(pkt, static_cast<int>(data.size())) < 0) return false;
        memcpy(pkt->data, data.data(), data.size());
        // One packet may yield no picture or several. Taking out all that are ready leaves the
        // decoder able to accept the next packet.
        int r = avcodec_send_packet(ctx, pkt);
        av_packet_unref(pkt);
        if (r < 0) return false;
        while (avcodec_receive_frame(ctx, frame) == 0) on_frame(frame);
        return true;
    }
};

// The ids are the codec names in ASCII, right-aligned in 32 bits: "h264" is 0x68323634, and "av1"
// has a leading zero byte, 0x00617631.
AVCodecID video_codec_id(uint32_t id) {
    switch (id) {
    case 0x68323634: return AV_CODEC_ID_H264;
    case 0x68323635: return AV_CODEC_ID_HEVC;
    case 0x00617631: return AV_CODEC_ID_AV1;
    case 0x00767038: return AV_CODEC_ID_VP8;
    case 0x00767039: return AV_CODEC_ID_VP9;
    }
    return AV_CODEC_ID_NONE;
}

AVCodecID audio_codec_id(uint32_t id) {
    switch (id) {
    case 0x6f707573: return AV_CODEC_ID_OPUS;
    case 0x00616163: return AV_CODEC_ID_AAC;
    case 0x666c6163: return AV_CODEC_ID_FLAC;
    // "raw" is 16-bit little-endian PCM, which the codec test reads directly without a decoder.
    case 0x00726177: return AV_CODEC_ID_PCM_S16LE;
    }
    return AV_CODEC_ID_NONE;
}

// Builds the id from the name to check what the server sent: "vp8" becomes 00 76 70 38. The name
// must have at most 4 characters, or the copy would start before the array.
uint32_t fourcc(const char *s) {
    uint8_t b[4] = {0, 0, 0, 0};
    size_t n = strlen(s);
    memcpy(b + 4 - n, s, n);
    return be32(b);
}

// One second holds exactly 440 periods, so reducing n modulo 48000 does not change the value and
// keeps the argument of the sine small, and so exact, for large n.
double tone(uint64_t n) { return 0.25 * std::sin(2.0 * M_PI * 440.0 * static_cast<double>(n % 48000) / 48000.0); }

// shell_pid above 0 means an adb shell that still has to be reaped, with shell_out as its output.
// lfd is -1 while no listener is open. TearDown relies on both.
class ServerTest : public AdbEnv {
protected:
    std::unique_ptr<devsim::Device> dev;
    pid_t shell_pid = -1;
    int shell_out = -1;
    int lfd = -1;
    uint16_t port = 0;
    // Used both in the tunnel's socket name and in the launch arguments; the server could not be
    // reached if the two differed.
    std::string scid = "1a2b3c4d";

    void SetUp() override {
        AdbEnv::SetUp();
        dev = std::make_unique<devsim::Device>(options());
        std::string error;
        ASSERT_TRUE(dev->start(&error)) << error;
        // The stream is a temporary and closes at the end of the statement, so the file is
        // complete when adb push reads it.
        std::ofstream(dir + "/server.jar") << "placeholder";
        ASSERT_EQ(adb({"-s", dev->serial(), "push", dir + "/server.jar", kJar}).status, 0);
    }

    // The shell is reaped while the device and the adb server still run. The base class comes last
    // because it stops that server and may remove the folder that holds the device's log.
    void TearDown() override {
        if (shell_pid > 0) finish(shell_pid, shell_out);
        if (lfd >= 0) close(lfd);
        dev.reset();
        AdbEnv::TearDown();
    }

    // The version stands directly after the class name and the key=value options follow it.
    // Passing another version is how a test provokes the mismatch message.
    std::vector<std::string> launch_args(const std::vector<std::string> &params,
                                         const std::string &version = DEVSIM_SERVER_VERSION) {
        std::vector<std::string> a = {"-s", dev->serial(), "shell", std::string("CLASSPATH=") + kJar,
                                      "app_process", "/", "com.orbeline.tessview.Server", version,
                                      "scid=" + scid, "log_level=info"};
        a.insert(a.end(), params.begin(), params.end());
        return a;
    }

    // Reverse tunnel and launch, as the engine does; the sockets are accepted in order.
    void launch(const std::vector<std::string> &params) {
        // The listener and the tunnel must exist before the server starts, because it connects
        // back at once. The backlog of 4 is enough for its three sockets to wait until the test
        // accepts them.
        lfd = listen_local(&port);
        ASSERT_GE(lfd, 0);
        ASSERT_EQ(adb({"-s", dev->serial(), "reverse", "localabstract:tessview_" + scid,
                       "tcp:" + std::to_string(port)}).status, 0);
        shell_pid = spawn_adb(launch_args(params), &shell_out);
        ASSERT_GT(shell_pid, 0);
    }

    // Call this once the session is ending; a server that stays silent for 60 s is killed and
    // gives status -1. Resetting shell_pid keeps TearDown from reaping the same process twice.
    AdbRun end_shell() {
        AdbRun r = finish(shell_pid, shell_out);
        shell_pid = -1;
        return r;
    }
};

// The names serve both as option values in the launch and, through fourcc(), as the ids expected
// in the streams.
struct CodecPair {
    const char *video;
    const char *audio;
};
// GoogleTest finds this by its name and prints the codecs of a failing case instead of raw bytes.
void PrintTo(const CodecPair &c, std::ostream *os) { *os << c.video << "+" << c.audio; }

class CodecTest : public ServerTest, public ::testing::WithParamInterface<CodecPair> {};

TEST_P(CodecTest, StreamsDecodablePatternAndTone) {
    CodecPair c = GetParam();
    launch({"video_codec=" + std::string(c.video), "audio_codec=" + std::string(c.audio),
            "max_size=320", "max_fps=30"});
    // The declarators run from left to right, so the order of connection decides which socket is
    // which.
    int v = accept_one(lfd), a = accept_one(lfd), k = accept_one(lfd);
    ASSERT_GE(v, 0);
    ASSERT_GE(a, 0);
    ASSERT_GE(k, 0);
    char name[64];
    ASSERT_TRUE(read_exact(v, name, 64));
    EXPECT_STREQ(name, "Pixel 7");
    uint8_t id[4];
    ASSERT_TRUE(read_exact(v, id, 4));
    EXPECT_EQ(be32(id), fourcc(c.video));
    Packet p;
    ASSERT_TRUE(read_packet(v, &p));
    ASSERT_TRUE(p.session);
    EXPECT_FALSE(p.keep);
    // 1080x2400 fitted in 320, both sides multiples of 8.
    EXPECT_EQ(p.width, 144u);
    // The long side goes from 2400 to 320, and 1080 x 320 / 2400 = 144, already a multiple of 8.
    EXPECT_EQ(p.height, 320u);

    Decoder vd;
    ASSERT_TRUE(vd.open(video_codec_id(be32(id))));
    bool h26x = std::string(c.video) == "h264" || std::string(c.video) == "h265";
    // For H.264 and H.265 the config packet goes to the decoder joined to the front of the next
    // frame, then the buffer is cleared so it is used once. The AV1 config is noted but not passed
    // on.
    std::string pending;
    std::vector<devsim::PatternStrip> strips;
    bool saw_config = false, first_key = false;
    // A decoder may hold pictures back, so up to 120 packets are allowed for four pictures.
    for (int i = 0; i < 120 && strips.size() < 4; i++) {
        ASSERT_TRUE(read_packet(v, &p)) << "packet " << i;
        ASSERT_FALSE(p.session);
        if (p.config) {
            saw_config = true;
            if (h26x) pending = p.data;
            continue;
        }
        // Looks at the packets up to the one that yields the first picture; one of them must be a
        // key frame.
        if (strips.empty() && !first_key) first_key = p.key;
        ASSERT_TRUE(vd.decode(pending + p.data, [&](AVFrame *f) {
            EXPECT_EQ(f->width, 144);
            EXPECT_EQ(f->height, 320);
            // The strip is read from plane 0, the brightness, using the decoder's own line size,
            // which may be wider than the picture.
            strips.push_back(devsim::read_pattern_strip(f->data[0], f->linesize[0], f->width, f->height));
        }));
        pending.clear();
    }
    // VP8 and VP9 have no configuration packet; the others send one before the frames.
    bool vpx = std::string(c.video) == "vp8" || std::string(c.video) == "vp9";
    EXPECT_EQ(saw_config, !vpx);
    EXPECT_TRUE(first_key);
    ASSERT_EQ(strips.size(), 4u);
    uint32_t now = now_ms();
    for (size_t i = 0; i < strips.size(); i++) {
        // Each picture carries its own number, so a lost, repeated or reordered one shows up here.
        EXPECT_EQ(strips[i].frame, i) << c.video;
        // The subtraction is unsigned: a send time 1 ms later than now gives 4294967295 and fails
        // as well.
        EXPECT_LE(now - strips[i].send_time_ms, 20000u) << c.video;
    }

    ASSERT_TRUE(read_exact(a, id, 4));
    EXPECT_EQ(be32(id), fourcc(c.audio));
    Decoder ad;
    AVCodecID aid = audio_codec_id(be32(id));
    ASSERT_NE(aid, AV_CODEC_ID_NONE);
    bool raw = aid == AV_CODEC_ID_PCM_S16LE;
    // The coded formats send their config packet first, and it has to be in extradata before the
    // decoder opens. Raw samples have neither a config packet nor a decoder.
    if (!raw) {
        ASSERT_TRUE(read_packet(a, &p));
        ASSERT_TRUE(p.config) << "audio config packet first";
        const AVCodec *codec = avcodec_find_decoder(aid);
        ad.ctx = avcodec_alloc_context3(codec);
        // There is no container to state the rate and the channels, so they are set by hand.
        ad.ctx->sample_rate = 48000;
        av_channel_layout_default(&ad.ctx->ch_layout, 2);
        // Allocated with libav's allocator because avcodec_free_context() frees extradata. The
        // zeroed padding is required by the decoders.
        ad.ctx->extradata = static_cast<uint8_t *>(av_mallocz(p.data.size() + AV_INPUT_BUFFER_PADDING_SIZE));
        memcpy(ad.ctx->extradata, p.data.data(), p.data.size());
        ad.ctx->extradata_size = static_cast<int>(p.data.size());
        ASSERT_EQ(avcodec_open2(ad.ctx, codec, nullptr), 0);
    }
    uint64_t samples = 0;
    double max_err = 0, energy = 0;
    for (int i = 0; i < 6; i++) {
        ASSERT_TRUE(read_packet(a, &p));
        ASSERT_FALSE(p.config);
        if (raw) {
            // One stereo sample is two 16-bit values, 4 bytes; the loop compares the first
            // channel.
            ASSERT_EQ(p.data.size() % 4, 0u);
            for (size_t j = 0; j < p.data.size(); j += 4) {
                // The casts to uint8_t stop sign extension: a low byte of 0xFF taken as a negative
                // char would set all the upper bits. Bytes FF 7F give 32767, which scales to 1.0.
                auto s = static_cast<int16_t>(uint8_t(p.data[j]) | uint8_t(p.data[j + 1]) << 8);
                // samples runs on across packets, so a gap or a repeat between two packets shifts
                // the phase and raises the error.
                max_err = std::max(max_err, std::fabs(s / 32767.0 - tone(samples++)));
            }
            continue;
        }
        ASSERT_TRUE(ad.decode(p.data, [&](AVFrame *f) {
            EXPECT_EQ(f->ch_layout.nb_channels, 2);
            EXPECT_EQ(f->sample_rate, 48000);
            for (int j = 0; j < f->nb_samples; j++) {
                // Planar float keeps the first channel alone in plane 0, so the index is j. The
                // interleaved formats alternate the channels, so it is 2 * j.
                double s = f->format == AV_SAMPLE_FMT_FLTP ? reinterpret_cast<float *>(f->data[0])[j]
                           : f->format == AV_SAMPLE_FMT_FLT ? reinterpret_cast<float *>(f->data[0])[2 * j]
                                                            : reinterpret_cast<int16_t *>(f->data[0])[2 * j] / 32767.0;
                energy += s * s;
                max_err = std::max(max_err, std::fabs(s - tone(samples++)));
            }
        }));
    }
    // Without this check a decoder that gave no frames would pass the lossless comparison with an
    // error of 0.
    ASSERT_GT(samples, 0u);
    std::string ac = c.audio;
    if (ac == "raw" || ac == "flac") {
        EXPECT_LT(max_err, 1e-4) << "lossless tone differs";  // the tone's phase is known exactly
    } else {
        // Lossy codecs alter and may delay the samples, so only the loudness is compared. Silence
        // would give 0.
        double rms = std::sqrt(energy / static_cast<double>(samples));
        EXPECT_GT(rms, 0.1) << ac;  // a 0.25 sine has an RMS of about 0.177
        EXPECT_LT(rms, 0.25) << ac;
    }
    // Closing the client's ends lets the session finish; end_shell() would otherwise wait on a
    // server that is still streaming.
    close(v);
    close(a);
    close(k);
    EXPECT_EQ(end_shell().status, 0);
}

INSTANTIATE_TEST_SUITE_P(Codecs, CodecTest,
                         ::testing::Values(CodecPair{"h264", "opus"}, CodecPair{"h265", "aac"},
                                           CodecPair{"av1", "flac"}, CodecPair{"vp8", "raw"},
                                           CodecPair{"vp9", "opus"}),
                         [](const auto &info) { return std::string(info.param.video) + "_" + info.param.audio; });

// The loop variable is unsigned so that c >> 4 stays within 0 to 15; a signed char such as 0xc3
// would give a negative index.
std::string hex(const std::string &b) {
    static const char d[] = "0123456789abcdef";
    std::string out;
    for (unsigned char c : b) {
        out += d[c >> 4];
        out += d[c & 15];
    }
    return out;
}

// Writes the low n bytes of v, highest first: be(0x45e, 2) gives 04 5e, and -1 cast to 64 bits
// gives eight ff bytes. n may be at most 8.
std::string be(uint64_t v, int n) {
    std::string s;
    for (int i = n - 1; i >= 0; i--) s += static_cast<char>(v >> (8 * i));
    return s;
}

TEST_F(ServerTest, ControlMessagesRecordedFieldByFieldAndAnswered) {
    launch({"audio=false", "max_size=320"});
    // With audio off there are two sockets, video and then control.
    int v = accept_one(lfd), k = accept_one(lfd);
    ASSERT_GE(v, 0);
    ASSERT_GE(k, 0);
    char name[64];
    ASSERT_TRUE(read_exact(v, name, 64));
    uint8_t id[4];
    ASSERT_TRUE(read_exact(v, id, 4));
    Packet p;
    ASSERT_TRUE(read_packet(v, &p) && p.session);

    // bytes is the message as sent, type byte first; fields are what its event must contain. Event
    // members not listed are not compared, apart from the hex dump.
    struct Case {
        std::string bytes;
        nlohmann::json fields;
    };
    // Order matters: set_clipboard comes before get_clipboard, so the answer read further down is
    // "hello". Lengths count bytes, not characters: the inject_text string takes 6, as its
    // accented letter has two. Scroll amounts are signed 16-bit values, so 0xf800 is expected as
    // -2048. Type bytes are built with std::string(1, n) because a zero in a plain literal would
    // end it.
    std::vector<Case> cases = {
        {std::string(1, 0) + '\1' + be(66, 4) + be(2, 4) + be(0x41, 4),
         {{"name", "inject_keycode"}, {"action", 1}, {"keycode", 66}, {"repeat", 2}, {"metastate", 0x41}}},
        {std::string(1, 1) + be(6, 4) + "h\xc3\xa9llo", {{"name", "inject_text"}, {"text", "h\xc3\xa9llo"}}},
        {std::string(1, 2) + '\0' + be(static_cast<uint64_t>(-1), 8) + be(100, 4) + be(200, 4) + be(144, 2) +
             be(320, 2) + be(0xffff, 2) + be(1, 4) + be(1, 4),
         {{"name", "inject_touch_event"}, {"action", 0}, {"pointer_id", -1}, {"x", 100}, {"y", 200},
          {"screen_width", 144}, {"screen_height", 320}, {"pressure", 0xffff}, {"action_button", 1}, {"buttons", 1}}},
        {std::string(1, 3) + be(5, 4) + be(6, 4) + be(144, 2) + be(320, 2) + be(0, 2) + be(0xf800, 2) + be(0, 4),
         {{"name", "inject_scroll_event"}, {"x", 5}, {"y", 6}, {"hscroll", 0}, {"vscroll", -2048}, {"buttons", 0}}},
        {std::string(1, 9) + be(7, 8) + '\1' + be(5, 4) + "hello",
         {{"name", "set_clipboard"}, {"sequence", 7}, {"paste", true}, {"text", "hello"}}},
        {std::string(1, 8) + '\1', {{"name", "get_clipboard"}, {"copy_key", 1}}},
        {std::string(1, 12) + be(1, 2) + be(0x45e, 2) + be(0x28e, 2) + '\3' + "pad" + be(2, 2) + "\x05\x01",
         {{"name", "uhid_create"}, {"id", 1}, {"vendor_id", 0x45e}, {"product_id", 0x28e}, {"device_name", "pad"},
          {"report_desc_size", 2}, {"report_desc", "0501"}}},
        {std::string(1, 13) + be(1, 2) + be(2, 2) + "\x01\x02", {{"name", "uhid_input"}, {"id", 1}, {"size", 2}, {"data", "0102"}}},
        {std::string(1, 16) + '\4' + "maps", {{"name", "start_app"}, {"app_name", "maps"}}},
        {std::string(1, 22) + be(4, 4) + "/sdc", {{"name", "scan_file"}, {"path", "/sdc"}}},
        {std::string(1, 7), {{"name", "collapse_panels"}}},
        {std::string(1, 4) + '\1', {{"name", "back_or_screen_on"}, {"action", 1}}},
        {std::string(1, 5), {{"name", "expand_notification_panel"}}},
        {std::string(1, 6), {{"name", "expand_settings_panel"}}},
        {std::string(1, 10) + '\0', {{"name", "set_display_power"}, {"on", false}}},
        {std::string(1, 11), {{"name", "rotate_device"}}},
        {std::string(1, 14) + be(3, 2), {{"name", "uhid_destroy"}, {"id", 3}}},
        {std::string(1, 15), {{"name", "open_hard_keyboard_settings"}}},
        {std::string(1, 17), {{"name", "reset_video"}}},
        {std::string(1, 18) + '\1', {{"name", "camera_set_torch"}, {"on", true}}},
        {std::string(1, 19), {{"name", "camera_zoom_in"}}},
        {std::string(1, 20), {{"name", "camera_zoom_out"}}},
        {std::string(1, 21) + be(400, 2) + be(300, 2), {{"name", "resize_display"}, {"width", 400}, {"height", 300}}},
    };
    std::string all;
    for (auto &c : cases) all += c.bytes;
    ASSERT_TRUE(send_all(k, all));  // all at once: the server must split them by their lengths

    for (auto &c : cases) {
        // The name is enough to pick the event, since no two cases share one. A second case with
        // the same name would need a narrower condition.
        auto ev = dev->wait_event([&](const nlohmann::json &e) {
            return e["event"] == "control" && e["name"] == c.fields["name"];
        }, std::chrono::seconds(5));
        ASSERT_TRUE(ev.has_value()) << c.fields["name"];
        for (auto it = c.fields.begin(); it != c.fields.end(); ++it)
            EXPECT_EQ((*ev)[it.key()], it.value()) << c.fields["name"] << " " << it.key();
        // The dump must equal the bytes sent, which shows that the server cut the message at the
        // right place on both sides.
        EXPECT_EQ((*ev)["hex"], hex(c.bytes));
    }

    // Answers: the acknowledgement of sequence 7, then the clipboard that was just set.
    uint8_t ack[9];
    // One type byte and an 8-byte sequence number. The clipboard answer below is a type byte, a
    // 4-byte length and 5 bytes of text.
    ASSERT_TRUE(read_exact(k, ack, 9));
    EXPECT_EQ(ack[0], 1);
    EXPECT_EQ(be64(ack + 1), 7u);
    uint8_t clip[10];
    ASSERT_TRUE(read_exact(k, clip, 10));
    EXPECT_EQ(clip[0], 0);
    EXPECT_EQ(be32(clip + 1), 5u);
    EXPECT_EQ(std::string(reinterpret_cast<char *>(clip + 5), 5), "hello");

    // The display resize comes back as a session packet that keeps the window size.
    ASSERT_TRUE(next_session(v, &p));
    EXPECT_TRUE(p.keep);
    // The requested 400x300 is fitted in max_size 320: 300 x 320 / 400 = 240.
    EXPECT_EQ(p.width, 320u);
    EXPECT_EQ(p.height, 240u);

    // Device messages on request, and a device-side resize that does not keep the window size.
    EXPECT_EQ(dev->command("clipboard from the device"), "ok");
    uint8_t h[5];
    ASSERT_TRUE(read_exact(k, h, 5));
    EXPECT_EQ(h[0], 0);
    // The length in the header sizes the string, here 15 for the text that followed the command
    // word.
    std::string text(be32(h + 1), '\0');
    ASSERT_TRUE(read_exact(k, text.data(), text.size()));
    EXPECT_EQ(text, "from the device");
    EXPECT_EQ(dev->command("uhid-output 1 02"), "ok");
    uint8_t u[6];
    ASSERT_TRUE(read_exact(k, u, 6));
    // Type 2, id 1 and size 1 as 16-bit values, then the data byte 02. The length 6 is given
    // because the literal contains zero bytes.
    EXPECT_EQ(std::string(reinterpret_cast<char *>(u), 6), std::string("\x02\x00\x01\x00\x01\x02", 6));
    EXPECT_EQ(dev->command("resize 200 100"), "ok");
    ASSERT_TRUE(next_session(v, &p));
    EXPECT_FALSE(p.keep);
    // 200x100 lies within the limit of 320 and is not scaled; 100 goes down to 96, which is 12 x
    // 8.
    EXPECT_EQ(p.width, 200u);
    EXPECT_EQ(p.height, 96u);  // multiples of 8

    // "close" ends the streams; the server then exits and so does adb shell.
    EXPECT_EQ(dev->command("close"), "ok");
    char b;
    // Frames sent before the close are still waiting, so they are read off until the stream ends.
    while (read(v, &b, 1) > 0) {
    }
    // 0 is an orderly end with no further message in between; a timeout would give -1.
    EXPECT_EQ(read(k, &b, 1), 0);
    EXPECT_EQ(end_shell().status, 0);
    close(v);
    close(k);
}

TEST_F(ServerTest, ForwardModeWritesTheDummyByteFirst) {
    AdbRun fwd = adb({"-s", dev->serial(), "forward", "tcp:0", "localabstract:tessview_" + scid});
    ASSERT_EQ(fwd.status, 0);
    // For tcp:0 adb picks a free port and prints it, so the number comes from the command's
    // output.
    auto fport = static_cast<uint16_t>(atoi(fwd.out.c_str()));
    shell_pid = spawn_adb(launch_args({"tunnel_forward=true", "audio=false", "max_size=160"}), &shell_out);
    // Like the engine: connect until the device's byte arrives (the listener comes up late).
    int first = -1;
    // Here adb itself takes the connection, so a successful connect does not show that the device
    // side is listening; the arrival of the byte does. At most 100 tries are made, 50 ms apart.
    for (int i = 0; i < 100 && first < 0; i++) {
        int fd = connect_local(fport);
        ASSERT_GE(fd, 0);
        set_timeout(fd);
        char dummy;
        if (read(fd, &dummy, 1) == 1) {
            first = fd;
            break;
        }
        close(fd);
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ASSERT_GE(first, 0);
    // With audio off the second connection is the control socket. The extra byte comes on the
    // first connection, so none is read here.
    int control = connect_local(fport);
    ASSERT_GE(control, 0);
    set_timeout(control);
    char name[64];
    ASSERT_TRUE(read_exact(first, name, 64));
    EXPECT_STREQ(name, "Pixel 7");
    uint8_t id[4];
    ASSERT_TRUE(read_exact(first, id, 4));
    EXPECT_EQ(be32(id), fourcc("h264"));
    // Type 5 has no payload, so this single byte is a whole message.
    ASSERT_TRUE(send_all(control, std::string("\x05", 1)));
    auto ev = dev->wait_event([](const nlohmann::json &e) {
        return e["event"] == "control" && e["name"] == "expand_notification_panel";
    }, std::chrono::seconds(5));
    EXPECT_TRUE(ev.has_value());
    auto start = dev->wait_event([](const nlohmann::json &e) { return e["event"] == "server_start"; },
                                 std::chrono::seconds(1));
    ASSERT_TRUE(start.has_value());
    // Parameters are logged as text, so the value is the string "true" and not a boolean.
    EXPECT_EQ((*start)["params"]["tunnel_forward"], "true");
    EXPECT_EQ((*start)["params"]["scid"], scid);
    close(first);
    close(control);
    EXPECT_EQ(end_shell().status, 0);
}

TEST_F(ServerTest, ListingAndRefusedLaunches) {
    // A listing prints and exits without opening any stream, so a plain adb() call without a
    // tunnel is enough.
    AdbRun list = adb(launch_args({"list_encoders=true", "list_apps=true"}));
    EXPECT_EQ(list.status, 0);
    EXPECT_NE(list.out.find("--video-codec=h265"), std::string::npos) << list.out;
    EXPECT_NE(list.out.find("--audio-codec=flac"), std::string::npos) << list.out;
    EXPECT_NE(list.out.find("com.google.android.apps.maps"), std::string::npos) << list.out;

    struct Case {
        std::vector<std::string> params;
        std::string version;
        std::string message;
    };
    std::vector<Case> cases = {
        {{}, "4.9", "does not match the client (4.9)"},
        {{"no_such_option=1"}, DEVSIM_SERVER_VERSION, "Unknown server option: no_such_option"},
        {{"novalue"}, DEVSIM_SERVER_VERSION, "Invalid key=value pair"},
    };
    for (auto &c : cases) {
        // These launches are refused while their arguments are read, so no tunnel is set up for
        // them either.
        AdbRun r = adb(launch_args(c.params, c.version));
        EXPECT_EQ(r.status, 1) << c.message;
        EXPECT_NE(r.out.find(c.message), std::string::npos) << r.out;
    }
    // Without the pushed file the class cannot be found.
    adb({"-s", dev->serial(), "shell", std::string("rm ") + kJar});
    // The arguments are valid this time, so the missing file is what makes the launch fail.
    AdbRun nojar = adb(launch_args({}));
    EXPECT_EQ(nojar.status, 1);
    EXPECT_NE(nojar.out.find("Could not find or load main class"), std::string::npos) << nojar.out;
}

TEST_F(ServerTest, ScriptedFaults) {
    // check receives the video socket before anything has been read from it, so it starts with the
    // 64-byte name.
    struct Case {
        std::string fault;
        std::function<void(int first)> check;
    };
    std::vector<Case> cases = {
        {"video_codec_id=0", [](int v) {
             char n[64];
             uint8_t id[4];
             ASSERT_TRUE(read_exact(v, n, 64) && read_exact(v, id, 4));
             EXPECT_EQ(be32(id), 0u);
         }},
        {"session_size_zero", [](int v) {
             char n[64];
             uint8_t id[4];
             Packet p;
             ASSERT_TRUE(read_exact(v, n, 64) && read_exact(v, id, 4) && read_packet(v, &p));
             EXPECT_TRUE(p.session);
             EXPECT_EQ(p.width, 0u);
         }},
        {"short_name", [](int v) {
             char n[64];
             // The stream ends inside the name, so read_exact() meets the end with bytes still
             // due.
             EXPECT_FALSE(read_exact(v, n, 64));
         }},
        {"truncate_after=2", [](int v) {
             char n[64];
             uint8_t id[4];
             Packet p;
             ASSERT_TRUE(read_exact(v, n, 64) && read_exact(v, id, 4) && read_packet(v, &p));
             int complete = 0;
             while (read_packet(v, &p)) complete++;
             EXPECT_EQ(complete, 3);  // the config packet, frames 0 and 1, then a cut payload
         }},
        {"close_after=3", [](int v) {
             char n[64];
             uint8_t id[4];
             Packet p;
             ASSERT_TRUE(read_exact(v, n, 64) && read_exact(v, id, 4) && read_packet(v, &p));
             int media = 0;
             while (read_packet(v, &p)) media++;
             EXPECT_EQ(media, 4);  // the config packet and three frames, then the end
         }},
        {"resize_after=2", [](int v) {
             char n[64];
             uint8_t id[4];
             Packet p;
             ASSERT_TRUE(read_exact(v, n, 64) && read_exact(v, id, 4) && read_packet(v, &p));
             // 1080x2400 in max_size 160 gives 1080 x 160 / 2400 = 72 for the short side.
             EXPECT_EQ(p.width, 72u);
             EXPECT_EQ(p.height, 160u);
             int frames = 0;
             // The loop stops at the next session packet or when the stream ends; the check of
             // p.session after it tells the two apart. The config packet is not counted as a
             // frame.
             while (read_packet(v, &p) && !p.session)
                 if (!p.config) frames++;
             ASSERT_TRUE(p.session);
             EXPECT_EQ(frames, 2);
             EXPECT_FALSE(p.keep);  // the device turned: the window follows
             // The sides of the first session, 72x160, are swapped.
             EXPECT_EQ(p.width, 160u);
             EXPECT_EQ(p.height, 72u);
         }},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.fault);
        // Clearing first keeps one case's fault out of the next. The fault has to be set before
        // the launch it is meant for.
        ASSERT_EQ(dev->command("fault clear"), "ok");
        ASSERT_EQ(dev->command("fault " + c.fault), "ok");
        // With audio and control off the video socket is the only one to accept.
        launch({"audio=false", "control=false", "max_size=160"});
        int v = accept_one(lfd);
        ASSERT_GE(v, 0);
        // A failed ASSERT inside the check returns from the lambda alone, so the clean-up below
        // still runs.
        c.check(v);
        close(v);
        end_shell();
        // launch() opens a new listener each time, so the old one is closed here. Setting -1 keeps
        // TearDown from closing the number again.
        close(lfd);
        lfd = -1;
    }
    ASSERT_EQ(dev->command("fault clear"), "ok");
    // The server's exit code comes back through adb shell as the status of the adb client, so 3 is
    // seen here unchanged.
    ASSERT_EQ(dev->command("fault exit=3"), "ok");
    EXPECT_EQ(adb(launch_args({})).status, 3);
}

}  // namespace

namespace {

// A client that breaks a length limit is caught: the message is logged as an error and the
// session ends, as a real server would drop a peer it cannot parse.
TEST_F(ServerTest, OverlongTextIsAControlError) {
    launch({"video=false", "audio=false"});
    // With video and audio off the control socket is the first one, so it carries the device name.
    int k = accept_one(lfd);
    ASSERT_GE(k, 0);
    char name[64];
    ASSERT_TRUE(read_exact(k, name, 64));
    // The stated length matches the bytes that follow, so the message is complete and the limit of
    // 300 is all it breaks.
    std::string msg = std::string(1, 1) + be(301, 4) + std::string(301, 'a');
    ASSERT_TRUE(send_all(k, msg));
    auto ev = dev->wait_event([](const nlohmann::json &e) { return e["event"] == "control_error"; },
                              std::chrono::seconds(5));
    ASSERT_TRUE(ev.has_value());
    EXPECT_EQ((*ev)["name"], "inject_text");
    EXPECT_EQ((*ev)["error"], "length 301 above 300");
    char b;
    // The server must close the connection; if it left it open, the read would time out and return
    // -1.
    EXPECT_EQ(read(k, &b, 1), 0);
    // The error ends the session, but the server still exits with 0, unlike a refused launch,
    // which gives 1.
    EXPECT_EQ(end_shell().status, 0);
    close(k);
}

}  // namespace

/*
 * Checks how a demuxer turns the bytes of a socket into calls on its packet sinks. The first tests
 * give the header parser and the codec id mapping single values. The others use DemuxerRun, which
 * starts a demuxer on one end of a socket pair, writes a stream to the other end, closes it and
 * joins the thread. Two recording sinks write their calls into one shared list, tagged "1 " and "2
 * ", so the text of the list shows the order within a sink and between the two. Results are read
 * only after the join, when no thread writes them any more.
 */
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <gtest/gtest.h>
#include <mutex>
#include <string>
#include <vector>

#include "demuxer.h"
#include "media_stream.h"
#include "test_support.h"
#include "util/log.h"
#include "util/net.h"
#include "util/tick.h"

extern "C" {
#include <libavutil/pixdesc.h>
}

namespace {

using tvtest::wire::codec_id;
using tvtest::wire::header;
using tvtest::wire::packet;
using tvtest::wire::session;

// Takes ints so that bytes above 0x7F can be written without narrowing errors, and adds them one
// at a time so that zero bytes are kept, where a C string would end.
std::string bytes_of(std::initializer_list<int> v) {
    std::string s;
    for (int b : v) {
        s.push_back((char) b);
    }
    return s;
}

TEST(DemuxerHeader, ParsesPacketAndSessionHeaders) {
    // config, key, pts and size are compared for packet headers, session for session headers; the
    // group that does not apply is filled with zeros and not looked at.
    struct Case {
        const char *what;
        std::string bytes;
        enum tv_demuxer_header_kind kind;
        bool config;
        bool key;
        int64_t pts;
        uint32_t size;
        struct tv_stream_session session;
    };
    // The pts takes the low 61 bits of the 64-bit field, which leaves three bits for the session,
    // config and key marks. One more would spill into these marks.
    const int64_t max_pts = (INT64_C(1) << 61) - 1;
    const Case cases[] = {
        {"media packet", header(false, false, 123456, 789), TV_DEMUXER_HEADER_PACKET, false, false,
         123456, 789, {}},
        {"key frame", header(false, true, 40000, 1), TV_DEMUXER_HEADER_PACKET, false, true, 40000,
         1, {}},
        {"largest pts", header(false, false, (uint64_t) max_pts, 7), TV_DEMUXER_HEADER_PACKET,
         false, false, max_pts, 7, {}},
        // The pts bits of a configuration packet carry nothing.
        {"config", header(true, false, 999, 30), TV_DEMUXER_HEADER_PACKET, true, false,
         AV_NOPTS_VALUE, 30, {}},
        {"config key", header(true, true, 0, 30), TV_DEMUXER_HEADER_PACKET, true, true,
         AV_NOPTS_VALUE, 30, {}},
        {"largest payload", header(false, false, 5, TV_DEMUXER_MAX_PAYLOAD_SIZE),
         TV_DEMUXER_HEADER_PACKET, false, false, 5, TV_DEMUXER_MAX_PAYLOAD_SIZE, {}},
        {"size 0", header(false, true, 5, 0), TV_DEMUXER_HEADER_INVALID_LENGTH, false, true, 5, 0,
         {}},
        {"oversize", header(false, false, 5, TV_DEMUXER_MAX_PAYLOAD_SIZE + 1),
         TV_DEMUXER_HEADER_INVALID_LENGTH, false, false, 5, TV_DEMUXER_MAX_PAYLOAD_SIZE + 1, {}},
        {"size 0xffffffff", header(false, false, 5, 0xFFFFFFFF),
         TV_DEMUXER_HEADER_INVALID_LENGTH, false, false, 5, 0xFFFFFFFF, {}},
        {"session", session(1080, 2400), TV_DEMUXER_HEADER_SESSION, false, false, 0, 0,
         {1080, 2400, false}},
        {"session keep size", session(720, 1280, true), TV_DEMUXER_HEADER_SESSION, false, false,
         0, 0, {720, 1280, true}},
        // Only bit 7 of byte 0 and bit 0 of byte 3 mean something in a session header.
        {"session ignored bits", bytes_of({0xFF, 0xAB, 0xCD, 0xFE, 0, 0, 0, 10, 0, 0, 0, 20}),
         TV_DEMUXER_HEADER_SESSION, false, false, 0, 0, {10, 20, false}},
        {"session largest", session(65535, 65535), TV_DEMUXER_HEADER_SESSION, false, false, 0, 0,
         {65535, 65535, false}},
        {"session width 0", session(0, 720), TV_DEMUXER_HEADER_INVALID_SIZE, false, false, 0, 0,
         {0, 720, false}},
        {"session height 0", session(720, 0), TV_DEMUXER_HEADER_INVALID_SIZE, false, false, 0, 0,
         {720, 0, false}},
        {"session too wide", session(65536, 720), TV_DEMUXER_HEADER_INVALID_SIZE, false, false,
         0, 0, {65536, 720, false}},
        {"session too high", session(720, 0x80000000u), TV_DEMUXER_HEADER_INVALID_SIZE, false,
         false, 0, 0, {720, 0x80000000u, false}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // The parser gets a bare pointer without a length, so a case with too few bytes would make
        // it read past the string.
        ASSERT_EQ(c.bytes.size(), (size_t) TV_DEMUXER_HEADER_SIZE);
        struct tv_demuxer_header h = {};
        EXPECT_EQ(tv_demuxer_parse_header((const uint8_t *) c.bytes.data(), &h), c.kind);
        // A rejected header must still give its values, since the demuxer prints them, as in
        // "Invalid session video size: 0x720". So the invalid kinds are compared in full like the
        // valid ones.
        if (c.kind == TV_DEMUXER_HEADER_SESSION || c.kind == TV_DEMUXER_HEADER_INVALID_SIZE) {
            EXPECT_EQ(h.session.width, c.session.width);
            EXPECT_EQ(h.session.height, c.session.height);
            EXPECT_EQ(h.session.keep_window_size, c.session.keep_window_size);
        } else {
            EXPECT_EQ(h.config, c.config);
            EXPECT_EQ(h.key_frame, c.key);
            EXPECT_EQ(h.pts, c.pts);
            EXPECT_EQ(h.size, c.size);
        }
    }
}

// The id is compared as a whole: 0x68323636, one above the id of HEVC, maps to nothing, and
// neither does 0x61763100, which is the AV1 id 0x00617631 moved up by one byte.
TEST(DemuxerHeader, CodecIds) {
    const struct {
        uint32_t id;
        enum AVCodecID codec;
    } cases[] = {
        {0x68323634, AV_CODEC_ID_H264}, {0x68323635, AV_CODEC_ID_HEVC},
        {0x00617631, AV_CODEC_ID_AV1},  {0x00767038, AV_CODEC_ID_VP8},
        {0x00767039, AV_CODEC_ID_VP9},  {0x6f707573, AV_CODEC_ID_OPUS},
        {0x00616163, AV_CODEC_ID_AAC},  {0x666c6163, AV_CODEC_ID_FLAC},
        {0x00726177, AV_CODEC_ID_PCM_S16LE},
        {0, AV_CODEC_ID_NONE},          {1, AV_CODEC_ID_NONE},
        {0x68323636, AV_CODEC_ID_NONE}, {0x61763100, AV_CODEC_ID_NONE},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(tv_demuxer_to_avcodec_id(c.id), c.codec) << std::hex << c.id;
    }
}

// Declared apart from the definition because GCC does not accept an attribute placed there on a
// definition. It lets the compiler check the arguments against the format string.
std::string format(const char *fmt, ...) __attribute__((format(printf, 1, 2)));

std::string format(const char *fmt, ...) {
    char buf[256];
    va_list ap;
    // vsnprintf() cuts anything beyond 255 characters and still ends the text with a zero, so the
    // conversion to std::string is bounded.
    va_start(ap, fmt);
    vsnprintf(buf, sizeof buf, fmt, ap);
    va_end(ap);
    return buf;
}

// A packet sink that writes down every call, for one or two per demuxer.
struct RecordingSink {
    // Must stay the first member: the demuxer passes back only this address, and of() casts it to
    // the whole struct.
    struct tv_packet_sink sink;
    // The mutex and the list belong to DemuxerRun and are shared by both sinks; one list is what
    // makes the order between the sinks visible.
    std::mutex *mutex;
    std::vector<std::string> *events;
    std::string tag;
    bool refuse_open = false;
    // Returned by each push after the packet was recorded, so a sink set to TV_PUSH_STOPPED still
    // shows the packet it answered that way.
    int push_status = TV_PUSH_OK;
    // Grows together with receive_ticks, one entry per push, configuration packets included.
    // Neither is locked, so both may be read only after the demuxer was joined.
    std::vector<std::string> payloads;  // of the pushed packets
    std::vector<int64_t> receive_ticks; // -1 when no receive time was attached

    RecordingSink(const struct tv_packet_sink_ops *ops, std::mutex *m,
                  std::vector<std::string> *e, const char *t)
        : sink{ops}, mutex(m), events(e), tag(t) {}

    void note(const std::string &e) {
        std::lock_guard<std::mutex> lock(*mutex);
        events->push_back(tag + e);
    }

    static RecordingSink *of(struct tv_packet_sink *s) { return (RecordingSink *) s; }

    // Writes the parameters as text, for example "open h264 640x480 yuv420p session 640x480" for
    // video or "open flac 2ch 48000 s16" for audio.
    static bool open(struct tv_packet_sink *s, const AVCodecParameters *par,
                     const struct tv_stream_session *session) {
        RecordingSink *r = of(s);
        std::string e = format("open %s", avcodec_get_name(par->codec_id));
        if (par->codec_type == AVMEDIA_TYPE_VIDEO) {
            e += format(" %dx%d %s", par->width, par->height,
                        av_get_pix_fmt_name((enum AVPixelFormat) par->format));
        } else {
            e += format(" %dch %d", par->ch_layout.nb_channels, par->sample_rate);
            // A negative format means that none was set. In these tests FLAC alone among the audio
            // codecs comes with one, so the others end after the sample rate.
            if (par->format >= 0) {
                e += format(" %s", av_get_sample_fmt_name((enum AVSampleFormat) par->format));
            }
        }
        if (session) {
            e += format(" session %ux%u", session->width, session->height);
        }
        // A refused open is recorded as well, so the tests can tell a sink that refused from one
        // that was never asked.
        r->note(r->refuse_open ? e + " refused" : e);
        return !r->refuse_open;
    }
    static void close(struct tv_packet_sink *s) { of(s)->note("close"); }
    // Gives lines such as "push 10 key 2": the pts or "config", the key mark, and the size in
    // bytes.
    static int push(struct tv_packet_sink *s, const AVPacket *p) {
        RecordingSink *r = of(s);
        std::string e = "push ";
        e += p->pts == AV_NOPTS_VALUE ? "config" : std::to_string(p->pts);
        // The text is added only on a difference, so each expected line without it also states
        // that dts equals pts, even for configuration packets, where both are unset.
        if (p->pts != p->dts) {
            e += " dts differs";
        }
        if (p->flags & AV_PKT_FLAG_KEY) {
            e += " key";
        }
        e += format(" %d", p->size);
        // The bytes are copied because the packet is only lent for the call.
        r->payloads.emplace_back((const char *) p->data, (size_t) p->size);
        int64_t tick = -1;
        // Only a buffer of exactly the size of a tick is read as one. memcpy() is used because the
        // buffer is plain bytes without a type.
        if (p->opaque_ref && p->opaque_ref->size == sizeof(tv_tick)) {
            memcpy(&tick, p->opaque_ref->data, sizeof tick);
        }
        r->receive_ticks.push_back(tick);
        r->note(e);
        return r->push_status;
    }
    // Records the new size, with " keep" added when the window size is to be kept.
    static int push_session(struct tv_packet_sink *s, const struct tv_stream_session *session) {
        of(s)->note(format("session %ux%u%s", session->width, session->height,
                           session->keep_window_size ? " keep" : ""));
        return TV_PUSH_OK;
    }
    static void disable(struct tv_packet_sink *s) { of(s)->note("disable"); }
};

// The second sink uses this full table and the first the minimal one below. The demuxer must skip
// null operations, so session changes and "disable" appear in the expected texts only with the tag
// "2 ".
const struct tv_packet_sink_ops full_ops = {
    RecordingSink::open, RecordingSink::close, RecordingSink::push, RecordingSink::push_session,
    RecordingSink::disable,
};
// Like the recorder's video sink: no session, no disable.
const struct tv_packet_sink_ops minimal_ops = {
    RecordingSink::open, RecordingSink::close, RecordingSink::push, nullptr, nullptr,
};

// Everything for one demuxer run. The sinks, the callback and the demuxer keep pointers into this
// struct, so it must not move, and each run needs a new one, as its socket pair is used up.
struct DemuxerRun {
    std::mutex mutex;
    std::vector<std::string> events;
    RecordingSink first{&minimal_ops, &mutex, &events, "1 "};
    RecordingSink second{&full_ops, &mutex, &events, "2 "};
    tvtest::SocketPair pair;
    struct tv_socket socket;
    struct tv_demuxer demuxer;
    // Already EOS before the run, so the value means nothing by itself; the check that ended is 1
    // shows that the callback has set it.
    enum tv_demuxer_status status = TV_DEMUXER_STATUS_EOS;
    int ended = 0;

    // Runs on the demuxer thread and takes no lock, which works because run() joins that thread
    // before the values are read.
    static void on_ended(struct tv_demuxer *, enum tv_demuxer_status s, void *userdata) {
        DemuxerRun *run = (DemuxerRun *) userdata;
        run->status = s;
        ++run->ended;
    }

    // Feeds the bytes, ends the stream, and waits for the demuxer to end.
    void run(const char *name, const std::string &bytes, bool attach_time = false) {
        static const struct tv_demuxer_callbacks cbs = {on_ended};
        // The demuxer reads from this end, while the test writes to the other one.
        socket.fd = pair.fds[0];
        socket.closed = false;
        tv_demuxer_init(&demuxer, name, &socket, attach_time, &cbs, this);
        tv_demuxer_add_sink(&demuxer, &first.sink);
        tv_demuxer_add_sink(&demuxer, &second.sink);
        // Started before anything is sent: a stream larger than the socket's buffer would
        // otherwise block the send with nobody reading.
        ASSERT_TRUE(tv_demuxer_start(&demuxer));
        pair.send(bytes);
        // Bytes already sent can still be read after the close, so the demuxer sees the whole
        // stream first and its end after that.
        pair.close_peer();
        tv_demuxer_join(&demuxer);
        // The end must be reported exactly once, however the stream ends.
        EXPECT_EQ(ended, 1);
    }
};

// Joins the events with a newline after each, so a failed comparison prints readable lines and
// expected texts can be put together from pieces.
std::string events_text(const std::vector<std::string> &events) {
    std::string s;
    for (const std::string &e : events) {
        s += e + "\n";
    }
    return s;
}

// Each case sends a whole stream and compares the final status, one log line and the full list of
// sink calls.
TEST(Demuxer, EndsEveryWayTheStreamCanEnd) {
    tv_set_log_level(TV_LOG_LEVEL_DEBUG);
    // The shortest start that gets the sinks opened on a video stream; the cases built on it fail
    // or end later than that.
    const std::string video = codec_id(TV_CODEC_ID_H264) + session(640, 480);
    const std::string opened = "1 open h264 640x480 yuv420p session 640x480\n"
                               "2 open h264 640x480 yuv420p session 640x480\n";
    // The sinks are closed in the reverse of the order in which they were opened.
    const std::string closed = "2 close\n1 close\n";
    struct Case {
        const char *what;
        const char *name;
        std::string bytes;
        enum tv_demuxer_status status;
        const char *log;  // a line that must be logged, or nullptr
        std::string events;
    };
    // The place of the cut decides the status: seven bytes of a packet header count as the end of
    // the stream, while three bytes of a ten-byte payload are an error. Before the sinks are open,
    // no close may appear. A stream disabled by the device, an unknown codec or one of the wrong
    // kind leads to "disable"; a lost connection, the device's configuration error or a bad
    // session header leads to no call at all.
    const Case cases[] = {
        {"nothing sent", "video", "", TV_DEMUXER_STATUS_ERROR,
         "ERROR: Demuxer 'video': stream disabled due to connection error", ""},
        {"truncated codec id", "audio", "opu", TV_DEMUXER_STATUS_ERROR,
         "ERROR: Demuxer 'audio': stream disabled due to connection error", ""},
        {"disabled by the device", "audio", codec_id(0), TV_DEMUXER_STATUS_DISABLED,
         "WARN: Demuxer 'audio': stream explicitly disabled by the device", "2 disable\n"},
        {"configuration error", "video", codec_id(1), TV_DEMUXER_STATUS_ERROR,
         "ERROR: Demuxer 'video': stream configuration error on the device", ""},
        {"unknown codec", "video", codec_id(0x12345678), TV_DEMUXER_STATUS_ERROR,
         "ERROR: Unknown codec id 0x12345678", "2 disable\n"},
        {"video codec on the audio stream", "audio", codec_id(TV_CODEC_ID_H264),
         TV_DEMUXER_STATUS_ERROR, "ERROR: Demuxer 'audio': stream disabled due to unsupported codec",
         "2 disable\n"},
        {"audio codec on the video stream", "video", codec_id(TV_CODEC_ID_OPUS),
         TV_DEMUXER_STATUS_ERROR, "ERROR: Demuxer 'video': stream disabled due to unsupported codec",
         "2 disable\n"},
        {"truncated session header", "video", codec_id(TV_CODEC_ID_H264) + "\x80\0\0\0\0",
         TV_DEMUXER_STATUS_ERROR, nullptr, ""},
        {"not a session header", "video", codec_id(TV_CODEC_ID_H264) + header(false, true, 0, 5),
         TV_DEMUXER_STATUS_ERROR, "ERROR: Unexpected packet (not a session header)", ""},
        {"session width 0", "video", codec_id(TV_CODEC_ID_H264) + session(0, 720),
         TV_DEMUXER_STATUS_ERROR, "ERROR: Invalid session video size: 0x720", ""},
        {"session too high", "video", codec_id(TV_CODEC_ID_VP8) + session(720, 70000),
         TV_DEMUXER_STATUS_ERROR, "ERROR: Invalid session video size: 720x70000", ""},
        {"end of stream after the header", "video", video, TV_DEMUXER_STATUS_EOS,
         "DEBUG: Demuxer 'video': end of frames", opened + closed},
        {"truncated packet header", "video", video + header(false, true, 0, 3).substr(0, 7),
         TV_DEMUXER_STATUS_EOS, nullptr, opened + closed},
        {"truncated payload", "video", video + header(false, true, 0, 10) + "abc",
         TV_DEMUXER_STATUS_ERROR, nullptr, opened + closed},
        {"payload size 0", "video", video + header(false, true, 0, 0), TV_DEMUXER_STATUS_ERROR,
         "ERROR: Invalid packet length: 0", opened + closed},
        {"oversize payload", "video", video + header(false, true, 0, 0x7FFFFFFF),
         TV_DEMUXER_STATUS_ERROR, "ERROR: Invalid packet length: 2147483647", opened + closed},
        {"session packet mid-stream", "video",
         video + packet(false, true, 10, "ab") + session(480, 640, true) + packet(false, false, 20, "c"),
         TV_DEMUXER_STATUS_EOS, nullptr,
         opened + "1 push 10 key 2\n2 push 10 key 2\n2 session 480x640 keep\n"
                  "1 push 20 1\n2 push 20 1\n" + closed},
        {"invalid session packet mid-stream", "video",
         video + packet(false, true, 10, "ab") + session(0, 640) + packet(false, false, 20, "c"),
         TV_DEMUXER_STATUS_ERROR, "ERROR: Invalid session video size: 0x640",
         opened + "1 push 10 key 2\n2 push 10 key 2\n" + closed},
        {"audio has no session header", "audio",
         codec_id(TV_CODEC_ID_FLAC) + packet(true, false, 0, "conf") + packet(false, true, 0, "x"),
         TV_DEMUXER_STATUS_EOS, nullptr,
         "1 open flac 2ch 48000 s16\n2 open flac 2ch 48000 s16\n1 push config 4\n"
         "2 push config 4\n1 push 0 key 1\n2 push 0 key 1\n" + closed},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        tvtest::LogCapture log;
        DemuxerRun run;
        run.run(c.name, c.bytes);
        EXPECT_EQ(run.status, c.status);
        // A null log means that the case makes no statement about the log.
        if (c.log) {
            EXPECT_TRUE(log.contains(c.log)) << c.log;
        }
        // The full text is compared, so an additional, missing or misplaced call fails the case.
        EXPECT_EQ(events_text(run.events), c.events);
    }
}

TEST(Demuxer, RefusedOpenOrPushEndsWithError) {
    const std::string bytes = codec_id(TV_CODEC_ID_OPUS) + packet(true, false, 0, "head")
                            + packet(false, true, 0, "frame");
    {
        // The second sink refuses: only the first one, already open, is closed.
        DemuxerRun run;
        // The second sink's open is recorded as refused, and no "2 close" follows, since it never
        // opened.
        run.second.refuse_open = true;
        run.run("audio", bytes);
        EXPECT_EQ(run.status, TV_DEMUXER_STATUS_ERROR);
        EXPECT_EQ(events_text(run.events),
                  "1 open opus 2ch 48000\n2 open opus 2ch 48000 refused\n1 close\n");
    }
    {
        // The first sink stopped: the second never sees the packet.
        DemuxerRun run;
        // Both sinks are open when the first one answers the configuration packet with a stop. The
        // demuxer passes that packet to nobody else and reads no further, but closes both sinks.
        run.first.push_status = TV_PUSH_STOPPED;
        run.run("audio", bytes);
        EXPECT_EQ(run.status, TV_DEMUXER_STATUS_ERROR);
        EXPECT_EQ(events_text(run.events),
                  "1 open opus 2ch 48000\n2 open opus 2ch 48000\n1 push config 4\n2 close\n"
                  "1 close\n");
    }
}

// Parameter sets are merged into the next frame for H.264 and H.265 only.
TEST(Demuxer, MergesConfigIntoTheNextPacketForH264AndH265) {
    // AV1 and VP9 stand for the codecs whose packets must arrive unchanged.
    const struct {
        uint32_t id;
        bool merged;
    } cases[] = {
        {TV_CODEC_ID_H264, true},
        {TV_CODEC_ID_H265, true},
        {TV_CODEC_ID_AV1, false},
        {TV_CODEC_ID_VP9, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.id);
        DemuxerRun run;
        // A configuration packet, a key frame and a later frame. The last one shows that the
        // configuration is used once and not put before further frames.
        run.run("video", codec_id(c.id) + session(64, 32) + packet(true, false, 0, "CFG")
                             + packet(false, true, 0, "KEY") + packet(false, false, 16666, "P"));
        EXPECT_EQ(run.status, TV_DEMUXER_STATUS_EOS);
        for (const RecordingSink *sink : {&run.first, &run.second}) {
            // The configuration is also delivered by itself, so a merged stream has three pushes
            // too: "CFG", "CFGKEY" and "P".
            std::vector<std::string> expected = {"CFG", c.merged ? "CFGKEY" : "KEY", "P"};
            EXPECT_EQ(sink->payloads, expected);
        }
    }
}

TEST(Demuxer, DeliversARealH264StreamWithReceiveTimes) {
    tvtest::EncodedStream h264 = tvtest::encode_video("libx264", 160, 96, 10, 30, 1000);
    ASSERT_FALSE(h264.config.empty());
    ASSERT_TRUE(h264.packets[0].key);

    DemuxerRun run;
    // Taken around the whole run, so each receive time must lie between the two values.
    tv_tick before = tv_tick_now();
    run.run("video", codec_id(TV_CODEC_ID_H264) + session(160, 96) + tvtest::wire::stream(h264),
            true);
    tv_tick after = tv_tick_now();
    EXPECT_EQ(run.status, TV_DEMUXER_STATUS_EOS);

    std::string expected = "1 open h264 160x96 yuv420p session 160x96\n"
                           "2 open h264 160x96 yuv420p session 160x96\n";
    expected += "1 push config " + std::to_string(h264.config.size()) + "\n";
    expected += "2 push config " + std::to_string(h264.config.size()) + "\n";
    for (size_t i = 0; i < h264.packets.size(); ++i) {
        const tvtest::EncodedPacket &p = h264.packets[i];
        // Only the first frame grows, by the length of the configuration that is merged in front
        // of it.
        size_t size = p.data.size() + (i == 0 ? h264.config.size() : 0);
        std::string e = "push " + std::to_string(p.pts_us) + (p.key ? " key " : " ")
                      + std::to_string(size) + "\n";
        expected += "1 " + e + "2 " + e;
    }
    expected += "2 close\n1 close\n";
    EXPECT_EQ(events_text(run.events), expected);

    // One configuration packet and ten frames. A fatal check, because the lines below index into
    // the list.
    ASSERT_EQ(run.first.payloads.size(), 11u);
    EXPECT_TRUE(run.first.payloads[1] == h264.config + h264.packets[0].data);
    EXPECT_TRUE(run.first.payloads[2] == h264.packets[1].data);
    // The configuration packet has to carry a receive time as well. A missing one would be
    // recorded as -1.
    for (int64_t tick : run.first.receive_ticks) {
        EXPECT_GE(tick, before);
        EXPECT_LE(tick, after);
    }
}

TEST(Demuxer, DeliversRealAudioStreams) {
    const struct {
        const char *encoder;
        uint32_t id;
        // Without the sink's tag, which is added at the comparison.
        const char *open;
    } cases[] = {
        {"libopus", TV_CODEC_ID_OPUS, "open opus 2ch 48000"},
        {"aac", TV_CODEC_ID_AAC, "open aac 2ch 48000"},
        {"flac", TV_CODEC_ID_FLAC, "open flac 2ch 48000 s16"},
        {"raw", TV_CODEC_ID_RAW, "open pcm_s16le 2ch 48000"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.encoder);
        tvtest::EncodedStream audio = tvtest::encode_audio(c.encoder, 200);
        DemuxerRun run;
        // The time argument is left at its default of false, so no receive times may be attached.
        run.run("audio", codec_id(c.id) + tvtest::wire::stream(audio));
        EXPECT_EQ(run.status, TV_DEMUXER_STATUS_EOS);
        // Fatal, because the first and the last event are accessed below.
        ASSERT_GE(run.events.size(), 2u);
        EXPECT_EQ(run.events[0], std::string("1 ") + c.open);
        // Audio is never merged: the packets arrive as sent, without receive times.
        std::vector<std::string> expected;
        // A stream may come without a configuration; in that case the list starts with the first
        // audio packet.
        if (!audio.config.empty()) {
            expected.push_back(audio.config);
        }
        for (const tvtest::EncodedPacket &p : audio.packets) {
            expected.push_back(p.data);
        }
        // (not EXPECT_EQ: a mismatch would print kilobytes of binary)
        EXPECT_EQ(run.second.payloads.size(), expected.size());
        EXPECT_TRUE(run.second.payloads == expected);
        for (int64_t tick : run.second.receive_ticks) {
            EXPECT_EQ(tick, -1);
        }
        // The first sink closes last, so this line also shows that the shutdown was completed.
        EXPECT_EQ(run.events.back(), "1 close");
    }
}

}  // namespace

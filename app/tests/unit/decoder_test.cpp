#include <chrono>
#include <condition_variable>
#include <gtest/gtest.h>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "decoder.h"
#include "hwdec.h"
#include "media_encode.h"
#include "test_support.h"
#include "util/log.h"

namespace {

using tvtest::EncodedStream;

// A frame sink that records what reaches it.
class RecordingSink {
public:
    struct Frame {
        int width;
        int height;
        int format;
        int64_t pts;
        int64_t tick;
        int nb_samples;
        int sample_rate;
        int channels;
    };

    RecordingSink() {
        box_.sink.ops = &ops;
        box_.owner = this;
    }
    struct tv_frame_sink *sink() { return &box_.sink; }

    bool refuse_open = false;
    int stop_after = -1;  // push returns 2 from this frame on

    std::vector<std::string> events() {
        std::lock_guard<std::mutex> lock(mutex_);
        return events_;
    }
    std::vector<Frame> frames() {
        std::lock_guard<std::mutex> lock(mutex_);
        return frames_;
    }
    bool wait_event(const std::string &event) {
        std::unique_lock<std::mutex> lock(mutex_);
        return cv_.wait_for(lock, std::chrono::seconds(20), [&] {
            for (const std::string &e : events_) {
                if (e == event) {
                    return true;
                }
            }
            return false;
        });
    }

private:
    struct Box {
        struct tv_frame_sink sink;
        RecordingSink *owner;
    };
    static RecordingSink *self(struct tv_frame_sink *sink) {
        return reinterpret_cast<Box *>(sink)->owner;
    }
    static bool open(struct tv_frame_sink *sink, const AVCodecContext *ctx,
                     const struct tv_stream_session *session) {
        RecordingSink *s = self(sink);
        std::lock_guard<std::mutex> lock(s->mutex_);
        std::string e = std::string("open ") + avcodec_get_name(ctx->codec_id);
        if (session) {
            e += " " + std::to_string(session->width) + "x" + std::to_string(session->height);
        }
        s->events_.push_back(e);
        return !s->refuse_open;
    }
    static void close(struct tv_frame_sink *sink) {
        RecordingSink *s = self(sink);
        std::lock_guard<std::mutex> lock(s->mutex_);
        s->events_.push_back("close");
    }
    static int push(struct tv_frame_sink *sink, const AVFrame *frame) {
        RecordingSink *s = self(sink);
        std::lock_guard<std::mutex> lock(s->mutex_);
        if (s->stop_after >= 0 && (int) s->frames_.size() >= s->stop_after) {
            return TV_PUSH_STOPPED;
        }
        s->frames_.push_back({frame->width, frame->height, frame->format, frame->pts,
                              tv_decoder_get_receive_time(frame->opaque_ref),
                              frame->nb_samples, frame->sample_rate,
                              frame->ch_layout.nb_channels});
        s->cv_.notify_all();
        return TV_PUSH_OK;
    }
    static int push_session(struct tv_frame_sink *sink, const struct tv_stream_session *session) {
        RecordingSink *s = self(sink);
        std::lock_guard<std::mutex> lock(s->mutex_);
        s->events_.push_back("session " + std::to_string(session->width) + "x"
                             + std::to_string(session->height));
        s->cv_.notify_all();
        return TV_PUSH_OK;
    }
    static constexpr struct tv_frame_sink_ops ops = {open, close, push, push_session, nullptr};

    Box box_;
    std::mutex mutex_;
    std::condition_variable cv_;
    std::vector<std::string> events_;
    std::vector<Frame> frames_;
};

struct Ended {
    std::mutex mutex;
    std::condition_variable cv;
    int count = 0;
    bool ok = false;

    static void on_ended(struct tv_decoder *, bool ok, void *userdata) {
        auto *e = (Ended *) userdata;
        std::lock_guard<std::mutex> lock(e->mutex);
        ++e->count;
        e->ok = ok;
        e->cv.notify_all();
    }
    bool wait() {
        std::unique_lock<std::mutex> lock(mutex);
        return cv.wait_for(lock, std::chrono::seconds(20), [&] { return count > 0; });
    }
};

const struct tv_decoder_callbacks ended_cbs = {Ended::on_ended};

class DecoderFixture;
bool drain(DecoderFixture *f, RecordingSink *sink);

// A started decoder with its sinks, opened as the demuxer opens it.
class DecoderFixture {
public:
    DecoderFixture(const char *name, struct tv_hwdec *hwdec, bool copy_opaque,
                   std::vector<RecordingSink *> sinks) {
        EXPECT_TRUE(tv_decoder_init(&decoder, name, hwdec, copy_opaque, &ended_cbs, &ended));
        for (RecordingSink *s : sinks) {
            tv_decoder_add_sink(&decoder, s->sink());
        }
        EXPECT_TRUE(tv_decoder_start(&decoder));
    }
    ~DecoderFixture() {
        if (opened) {
            sink()->ops->close(sink());
        } else {
            tv_decoder_stop(&decoder);
        }
        tv_decoder_join(&decoder);
        tv_decoder_destroy(&decoder);
    }
    struct tv_packet_sink *sink() { return &decoder.packet_sink; }
    bool open(const AVCodecParameters *par, const struct tv_stream_session *session) {
        opened = sink()->ops->open(sink(), par, session);
        return opened;
    }
    void close() {
        sink()->ops->close(sink());
        opened = false;
    }

    struct tv_decoder decoder;
    Ended ended;
    bool opened = false;
};

// Items are handled in order: once a session pushed after the packets reaches the sink, every
// packet before it was decoded.
bool drain(DecoderFixture *f, RecordingSink *sink) {
    static const struct tv_stream_session marker = {1, 1, false};
    if (f->sink()->ops->push_session(f->sink(), &marker) != TV_PUSH_OK) {
        return false;
    }
    return sink->wait_event("session 1x1");
}

struct VideoCase {
    const char *encoder;
    const char *codec;
};

class VideoDecoding : public ::testing::TestWithParam<VideoCase> {};

// Every video codec of the device: each packet's receive time reaches the frame made from it.
TEST_P(VideoDecoding, FramesCarryTheirPacketsReceiveTime) {
    const VideoCase &c = GetParam();
    EncodedStream stream;
    std::string error;
    ASSERT_TRUE(tvtest::encode_video(c.encoder, 128, 96, 12, &stream, &error)) << error;
    ASSERT_GE(stream.packets.size(), 12u);

    tv_set_log_level(TV_LOG_LEVEL_DEBUG);
    tvtest::LogCapture log;
    struct tv_hwdec hwdec;
    ASSERT_TRUE(tv_hwdec_init(&hwdec, AV_HWDEVICE_TYPE_NONE, false));
    RecordingSink sink;
    std::map<int64_t, int64_t> tick_of_pts;
    {
        DecoderFixture f("video", &hwdec, true, {&sink});
        struct tv_stream_session session = {128, 96, false};
        ASSERT_TRUE(f.open(stream.par, &session));
        int64_t tick = 5000000;
        for (AVPacket *p : stream.packets) {
            tick += 16667 + (int64_t) (p->pts % 7);  // unrelated to pts
            ASSERT_TRUE(tvtest::set_packet_tick(p, tick));
            tick_of_pts[p->pts] = tick;
            ASSERT_EQ(TV_PUSH_OK, f.sink()->ops->push(f.sink(), p));
        }
        ASSERT_TRUE(drain(&f, &sink));
    }
    std::vector<RecordingSink::Frame> frames = sink.frames();
    EXPECT_EQ(stream.packets.size(), frames.size());
    for (const RecordingSink::Frame &fr : frames) {
        EXPECT_EQ(128, fr.width);
        EXPECT_EQ(96, fr.height);
        EXPECT_EQ(AV_PIX_FMT_YUV420P, fr.format);
        ASSERT_TRUE(tick_of_pts.count(fr.pts)) << fr.pts;
        EXPECT_EQ(tick_of_pts[fr.pts], fr.tick) << "pts " << fr.pts;
    }
    EXPECT_EQ((std::vector<std::string>{std::string("open ") + c.codec + " 128x96",
                                        "session 1x1", "close"}),
              sink.events());
    EXPECT_TRUE(log.contains(std::string("DEBUG: Decoder 'video': ")));
    EXPECT_FALSE(log.contains("Unexpected video size"));
    tv_hwdec_destroy(&hwdec);
}

INSTANTIATE_TEST_SUITE_P(Codecs, VideoDecoding,
                         ::testing::Values(VideoCase{"libx264", "h264"},
                                           VideoCase{"libx265", "hevc"},
                                           VideoCase{"libaom-av1", "av1"},
                                           VideoCase{"libvpx", "vp8"},
                                           VideoCase{"libvpx-vp9", "vp9"}),
                         [](const auto &info) { return std::string(info.param.codec); });

TEST(Decoder, WithoutCopyOpaqueFramesCarryNoReceiveTime) {
    EncodedStream stream;
    std::string error;
    ASSERT_TRUE(tvtest::encode_video("libx264", 64, 64, 3, &stream, &error)) << error;
    RecordingSink sink;
    {
        DecoderFixture f("video", nullptr, false, {&sink});
        struct tv_stream_session session = {64, 64, false};
        ASSERT_TRUE(f.open(stream.par, &session));
        for (AVPacket *p : stream.packets) {
            ASSERT_TRUE(tvtest::set_packet_tick(p, 123456));
            ASSERT_EQ(TV_PUSH_OK, f.sink()->ops->push(f.sink(), p));
        }
        ASSERT_TRUE(drain(&f, &sink));
    }
    for (const RecordingSink::Frame &fr : sink.frames()) {
        EXPECT_EQ(-1, fr.tick);
    }
}

struct AudioCase {
    const char *encoder;
    const char *codec;
};

class AudioDecoding : public ::testing::TestWithParam<AudioCase> {};

TEST_P(AudioDecoding, EverySampleReachesTheSink) {
    const AudioCase &c = GetParam();
    EncodedStream stream;
    std::string error;
    ASSERT_TRUE(tvtest::encode_audio(c.encoder, 300, &stream, &error)) << error;
    RecordingSink sink;
    {
        DecoderFixture f("audio", nullptr, false, {&sink});
        ASSERT_TRUE(f.open(stream.par, nullptr));
        for (AVPacket *p : stream.packets) {
            ASSERT_EQ(TV_PUSH_OK, f.sink()->ops->push(f.sink(), p));
        }
        ASSERT_TRUE(drain(&f, &sink));
    }
    int64_t samples = 0;
    for (const RecordingSink::Frame &fr : sink.frames()) {
        samples += fr.nb_samples;
        EXPECT_EQ(48000, fr.sample_rate);
        EXPECT_EQ(2, fr.channels);
    }
    // Encoders add priming and padding of up to one frame or two.
    EXPECT_GE(samples, stream.samples - 2048);
    EXPECT_LE(samples, stream.samples + 2048);
    EXPECT_EQ(std::string("open ") + c.codec, sink.events().front());
}

INSTANTIATE_TEST_SUITE_P(Codecs, AudioDecoding,
                         ::testing::Values(AudioCase{"libopus", "opus"},
                                           AudioCase{"aac", "aac"},
                                           AudioCase{"flac", "flac"},
                                           AudioCase{"pcm_s16le", "pcm_s16le"}),
                         [](const auto &info) { return std::string(info.param.codec); });

}  // namespace

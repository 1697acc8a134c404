#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <gtest/gtest.h>
#include <string>
#include <thread>
#include <vector>

#include <SDL2/SDL.h>

#include "audio_player.h"
#include "decoder.h"
#include "media_encode.h"
#include "test_support.h"
#include "util/audiobuf.h"
#include "util/log.h"

namespace {

struct AudioCase {
    const char *encoder;
};

// Larger than the session's defaults: a loaded machine (tests run in parallel) must not stall
// the decoder long enough to empty the ring.
const int BUFFER_MS = 200;

class AudioPlayerDisk : public ::testing::TestWithParam<AudioCase> {};

// A second sink of the decoder: sessions pass through the decoder in order with the packets, so
// one pushed after a packet arrives once that packet was decoded.
struct MarkerSink {
    struct tv_frame_sink sink;
    std::atomic<int> reached;
};

const struct tv_frame_sink_ops marker_ops = {
    [](struct tv_frame_sink *, const AVCodecContext *, const struct tv_stream_session *) {
        return true;
    },
    [](struct tv_frame_sink *) {},
    [](struct tv_frame_sink *, const AVFrame *) { return 0; },
    [](struct tv_frame_sink *sink, const struct tv_stream_session *) {
        ++reinterpret_cast<MarkerSink *>(sink)->reached;
        return 0;
    },
    nullptr,
};

bool wait_until(const std::function<bool()> &ready) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!ready()) {
        if (std::chrono::steady_clock::now() > deadline) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

// The device's tone through the decoder and the player into SDL's disk output: the written
// samples hold its frequency and level, without a gap once playback started.
TEST_P(AudioPlayerDisk, WrittenSamplesHoldTheTone) {
    tvtest::TempDir dir;
    std::string out_path = dir.file("out.raw");
    setenv("SDL_AUDIODRIVER", "disk", 1);
    setenv("SDL_DISKAUDIOFILE", out_path.c_str(), 1);
    ASSERT_EQ(0, SDL_InitSubSystem(SDL_INIT_AUDIO)) << SDL_GetError();

    tvtest::avenc::EncodedStream stream;
    std::string error;
    ASSERT_TRUE(tvtest::avenc::encode_audio(GetParam().encoder, 600, &stream, &error)) << error;

    struct tv_audio_player ap;
    tv_audio_player_init(&ap, TV_TICK_FROM_MS(BUFFER_MS), TV_TICK_FROM_MS(10), true);
    struct tv_decoder decoder;
    ASSERT_TRUE(tv_decoder_init(&decoder, "audio", nullptr, false, nullptr, nullptr));
    tv_decoder_add_sink(&decoder, &ap.frame_sink);
    MarkerSink marker;
    marker.sink.ops = &marker_ops;
    marker.reached = 0;
    tv_decoder_add_sink(&decoder, &marker.sink);
    ASSERT_TRUE(tv_decoder_start(&decoder));
    struct tv_packet_sink *sink = &decoder.packet_sink;
    ASSERT_TRUE(sink->ops->open(sink, stream.par, nullptr));
    EXPECT_EQ((uint32_t) BUFFER_MS * 48, ap.audioreg.target_buffering);

    // The device sends as it captures. Before playback the ring fills to the target; then it
    // is kept as full as the regulator allows (no drop), so that a busy machine does not make
    // it run dry. Each packet is decoded before the level is looked at again.
    const uint32_t target = ap.audioreg.target_buffering;
    const uint32_t frame = (uint32_t) (stream.samples / (int64_t) stream.packets.size());
    const uint32_t max_level = target * 11 / 10 + 60 * 48;
    for (AVPacket *p : stream.packets) {
        ASSERT_TRUE(wait_until([&] {
            uint32_t level = tv_audiobuf_can_read(&ap.audioreg.buf);
            bool room = ap.audioreg.played.load() ? level + frame + 48 <= max_level
                                                  : level < target;
            return room;
        }));
        ASSERT_EQ(TV_PUSH_OK, sink->ops->push(sink, p));
        int markers = marker.reached.load();
        struct tv_stream_session decoded = {};
        ASSERT_EQ(TV_PUSH_OK, sink->ops->push_session(sink, &decoded));
        ASSERT_TRUE(wait_until([&] { return marker.reached.load() > markers; }));
    }
    // Played out once the ring ran dry.
    ASSERT_TRUE(wait_until([&] {
        return !tv_audiobuf_can_read(&ap.audioreg.buf) && ap.audioreg.underflow.load() > 0;
    }));
    sink->ops->close(sink);
    tv_decoder_join(&decoder);
    tv_decoder_destroy(&decoder);
    SDL_QuitSubSystem(SDL_INIT_AUDIO);

    std::string raw = tvtest::read_file(out_path);
    size_t frames = raw.size() / (2 * sizeof(float));
    std::vector<float> left(frames);
    for (size_t i = 0; i < frames; ++i) {
        memcpy(&left[i], raw.data() + i * 2 * sizeof(float), sizeof(float));
    }
    size_t start = 0;
    while (start < frames && std::fabs(left[start]) < 0.01f) {
        ++start;
    }
    size_t end = frames;
    while (end > start && std::fabs(left[end - 1]) < 0.01f) {
        --end;
    }
    // All but what the limit before playback dropped (less than one frame).
    ASSERT_GT(end - start, (size_t) (stream.samples - 4608 - 2400)) << "start " << start << " end " << end;

    size_t longest_gap = 0;
    size_t gap = 0;
    for (size_t i = start; i < end; ++i) {
        gap = std::fabs(left[i]) < 1e-3f ? gap + 1 : 0;
        longest_gap = std::max(longest_gap, gap);
    }
    EXPECT_LT(longest_gap, 48u);  // less than 1 ms of silence anywhere

    // Away from the codec's first and last frames.
    size_t a = start + 4800;
    size_t b = end - 4800;
    int crossings = 0;
    double energy = 0;
    for (size_t i = a; i < b; ++i) {
        crossings += left[i - 1] < 0 && left[i] >= 0;
        energy += (double) left[i] * left[i];
    }
    double seconds = (double) (b - a) / 48000.0;
    EXPECT_NEAR(440.0, crossings / seconds, 3.0);
    EXPECT_NEAR(0.5 / std::sqrt(2.0), std::sqrt(energy / (double) (b - a)), 0.03);
}

INSTANTIATE_TEST_SUITE_P(Codecs, AudioPlayerDisk,
                         ::testing::Values(AudioCase{"libopus"}, AudioCase{"aac"},
                                           AudioCase{"flac"}, AudioCase{"pcm_s16le"}),
                         [](const auto &info) {
                             std::string n = info.param.encoder;
                             return n == "libopus" ? std::string("opus") : n;
                         });

// Without an output device the player fails the stream only when audio is required; otherwise
// it stays open and silent, and takes frames without playing them.
TEST(AudioPlayer, WithoutAnAudioDeviceOpenFailsOnlyWhenRequired) {
    setenv("SDL_AUDIODRIVER", "no-such-driver", 1);
    SDL_InitSubSystem(SDL_INIT_AUDIO);  // fails: no driver
    AVCodecContext *ctx = avcodec_alloc_context3(nullptr);
    ctx->sample_rate = 48000;
    ctx->sample_fmt = AV_SAMPLE_FMT_FLT;
    av_channel_layout_default(&ctx->ch_layout, 2);
    for (bool required : {true, false}) {
        SCOPED_TRACE(required);
        tvtest::LogCapture log;
        struct tv_audio_player ap;
        tv_audio_player_init(&ap, TV_TICK_FROM_MS(50), TV_TICK_FROM_MS(10), required);
        struct tv_frame_sink *sink = &ap.frame_sink;
        if (required) {
            EXPECT_FALSE(sink->ops->open(sink, ctx, nullptr));
            EXPECT_TRUE(log.contains("ERROR: Could not open audio device: "));
            continue;
        }
        ASSERT_TRUE(sink->ops->open(sink, ctx, nullptr));
        EXPECT_TRUE(log.contains("WARN: Could not open audio device: "));
        EXPECT_TRUE(log.contains("WARN: Audio playback disabled"));
        AVFrame *frame = av_frame_alloc();
        frame->format = AV_SAMPLE_FMT_FLT;
        frame->sample_rate = 48000;
        frame->nb_samples = 960;
        av_channel_layout_default(&frame->ch_layout, 2);
        ASSERT_EQ(av_frame_get_buffer(frame, 0), 0);
        EXPECT_EQ(sink->ops->push(sink, frame), 0);
        av_frame_free(&frame);
        sink->ops->close(sink);
    }
    avcodec_free_context(&ctx);
    SDL_QuitSubSystem(SDL_INIT_AUDIO);
}

}  // namespace

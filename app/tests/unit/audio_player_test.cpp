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
    int buffer_ms;  // the session's default audio buffer for the codec
};

class AudioPlayerDisk : public ::testing::TestWithParam<AudioCase> {};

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

    tvtest::EncodedStream stream;
    std::string error;
    ASSERT_TRUE(tvtest::encode_audio(GetParam().encoder, 600, &stream, &error)) << error;

    struct tv_audio_player ap;
    tv_audio_player_init(&ap, TV_TICK_FROM_MS(GetParam().buffer_ms), TV_TICK_FROM_MS(10));
    struct tv_decoder decoder;
    ASSERT_TRUE(tv_decoder_init(&decoder, "audio", nullptr, false, nullptr, nullptr));
    tv_decoder_add_sink(&decoder, &ap.frame_sink);
    ASSERT_TRUE(tv_decoder_start(&decoder));
    struct tv_packet_sink *sink = &decoder.packet_sink;
    ASSERT_TRUE(sink->ops->open(sink, stream.par, nullptr));
    EXPECT_EQ((uint32_t) GetParam().buffer_ms * 48, ap.audioreg.target_buffering);

    // The device sends as it captures: keep the level around the target (measured after a
    // push), counting what the decoder has not taken yet.
    auto decoder_idle = [&] {
        tv_mutex_lock(&decoder.mutex);
        bool idle = !decoder.queue.len;
        tv_mutex_unlock(&decoder.mutex);
        return idle;
    };
    uint32_t half_frame = (uint32_t) (stream.samples / (int64_t) stream.packets.size() / 2);
    for (AVPacket *p : stream.packets) {
        ASSERT_TRUE(wait_until([&] {
            // Playback starts once the target is reached.
            uint32_t margin = ap.audioreg.played.load() ? half_frame : 0;
            return decoder_idle() && tv_audiobuf_can_read(&ap.audioreg.buf) + margin
                                         < ap.audioreg.target_buffering;
        }));
        ASSERT_EQ(TV_PUSH_OK, sink->ops->push(sink, p));
    }
    // Played out once the ring runs dry.
    ASSERT_TRUE(wait_until([&] { return ap.audioreg.underflow.load() > 0; }));
    sink->ops->close(sink);
    tv_decoder_join(&decoder);
    tv_decoder_destroy(&decoder);
    SDL_QuitSubSystem(SDL_INIT_AUDIO);

    std::string raw = tvtest::read_file(out_path);
    size_t frames = raw.size() / (2 * sizeof(float));
    ASSERT_GT(frames, 24000u);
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
    ASSERT_GT(end - start, 24000u) << "start " << start << " end " << end;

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
                         ::testing::Values(AudioCase{"libopus", 50}, AudioCase{"aac", 50},
                                           AudioCase{"flac", 120},
                                           AudioCase{"pcm_s16le", 50}),
                         [](const auto &info) {
                             std::string n = info.param.encoder;
                             return n == "libopus" ? std::string("opus") : n;
                         });

TEST(AudioPlayer, OpenFailsWithoutAnAudioDevice) {
    setenv("SDL_AUDIODRIVER", "no-such-driver", 1);
    SDL_InitSubSystem(SDL_INIT_AUDIO);  // fails: no driver
    tvtest::LogCapture log;
    struct tv_audio_player ap;
    tv_audio_player_init(&ap, TV_TICK_FROM_MS(50), TV_TICK_FROM_MS(10));
    AVCodecContext *ctx = avcodec_alloc_context3(nullptr);
    ctx->sample_rate = 48000;
    ctx->sample_fmt = AV_SAMPLE_FMT_FLT;
    av_channel_layout_default(&ctx->ch_layout, 2);
    EXPECT_FALSE(ap.frame_sink.ops->open(&ap.frame_sink, ctx, nullptr));
    EXPECT_TRUE(log.contains("ERROR: Could not open audio device: "));
    avcodec_free_context(&ctx);
    SDL_QuitSubSystem(SDL_INIT_AUDIO);
}

}  // namespace

#include <algorithm>
#include <cmath>
#include <gtest/gtest.h>
#include <string>
#include <vector>

#include "audio_regulator.h"
#include "test_support.h"
#include "util/audiobuf.h"
#include "util/log.h"

namespace {

const int RATE = 48000;

// Stereo interleaved float frames whose left channel holds the running sample index.
class FrameMaker {
public:
    FrameMaker() { av_channel_layout_default(&layout, 2); }
    ~FrameMaker() { av_frame_free(&frame); }

    const AVFrame *make(int samples, int64_t pts) {
        av_frame_free(&frame);
        frame = av_frame_alloc();
        frame->format = AV_SAMPLE_FMT_FLT;
        frame->nb_samples = samples;
        frame->sample_rate = RATE;
        av_channel_layout_copy(&frame->ch_layout, &layout);
        av_frame_get_buffer(frame, 0);
        auto *data = (float *) frame->data[0];
        for (int i = 0; i < samples; ++i) {
            data[2 * i] = (float) (next_index + i);
            data[2 * i + 1] = 0.25f;
        }
        next_index += samples;
        frame->pts = pts;
        return frame;
    }

    AVChannelLayout layout;
    AVFrame *frame = nullptr;
    int64_t next_index = 1;  // 0 is silence
};

class Regulator : public ::testing::Test {
protected:
    void init(uint32_t target) {
        ASSERT_TRUE(tv_audio_regulator_init(&ar, AV_SAMPLE_FMT_FLT, &maker.layout, RATE, target));
        initialised = true;
    }
    void TearDown() override {
        if (initialised) {
            tv_audio_regulator_destroy(&ar);
        }
    }
    // Pulls samples the way the audio callback does; returns their left channel.
    std::vector<float> pull(uint32_t samples) {
        std::vector<float> out(2 * samples);
        tv_audio_regulator_pull(&ar, (uint8_t *) out.data(), samples);
        std::vector<float> left(samples);
        for (uint32_t i = 0; i < samples; ++i) {
            left[i] = out[2 * i];
        }
        return left;
    }
    uint32_t level() { return tv_audiobuf_can_read(&ar.buf); }

    FrameMaker maker;
    struct tv_audio_regulator ar;
    bool initialised = false;
};

// 50 ms at 48 kHz: playback starts at 2400 samples, and before it at most 2880 are kept.
TEST_F(Regulator, WaitsForTheTargetAndCapsTheLevelBeforeStart) {
    tv_set_log_level(TV_LOG_LEVEL_VERBOSE);
    tvtest::LogCapture log;
    init(2400);
    EXPECT_EQ(2400u, ar.target_buffering);
    EXPECT_EQ((uint32_t) RATE + 2400, tv_audiobuf_capacity(&ar.buf));

    ASSERT_TRUE(tv_audio_regulator_push(&ar, maker.make(960, 0)));
    ASSERT_TRUE(tv_audio_regulator_push(&ar, maker.make(960, 20000)));
    std::vector<float> out = pull(480);
    EXPECT_TRUE(std::all_of(out.begin(), out.end(), [](float v) { return v == 0; }));
    EXPECT_FALSE(ar.played.load());
    EXPECT_EQ(0u, ar.underflow.load());  // waiting is no underflow
    EXPECT_EQ(1920u, level());

    ASSERT_TRUE(tv_audio_regulator_push(&ar, maker.make(960, 40000)));
    EXPECT_EQ(2880u, level());
    ASSERT_TRUE(tv_audio_regulator_push(&ar, maker.make(960, 60000)));
    EXPECT_EQ(2880u, level());  // the oldest were dropped
    EXPECT_FALSE(log.contains("Buffering threshold exceeded"));

    out = pull(480);
    EXPECT_TRUE(ar.played.load());
    EXPECT_EQ(3840.0f - 2880 + 1, out[0]);  // the newest 2880 samples remain
    for (size_t i = 1; i < out.size(); ++i) {
        EXPECT_EQ(out[i - 1] + 1, out[i]);
    }
}

TEST_F(Regulator, UnderflowIsSilenceCountedAndReportedAtTheNextPush) {
    init(2400);
    ASSERT_TRUE(tv_audio_regulator_push(&ar, maker.make(2400, 0)));
    std::vector<float> out = pull(3000);  // the callback pulls faster than frames arrive
    EXPECT_EQ(2400.0f, out[2399]);
    EXPECT_TRUE(std::all_of(out.begin() + 2400, out.end(), [](float v) { return v == 0; }));
    EXPECT_EQ(600u, ar.underflow.load());

    ASSERT_TRUE(tv_audio_regulator_push(&ar, maker.make(960, 50000)));
    EXPECT_EQ(0u, ar.underflow.load());
    EXPECT_EQ(600u, ar.underflow_report);
    // The inserted silence counts as buffered audio in the average, the empty ring as 0.
    // avg = (0 + 960 + 600 - 960) then the measured level 960 enters the mean of 1 value.
    EXPECT_FLOAT_EQ(960.0f, ar.avg_buffering.avg);
}

TEST_F(Regulator, AGapInTimestampsRefillsWithSilenceAndResetsCompensation) {
    tv_set_log_level(TV_LOG_LEVEL_VERBOSE);
    tvtest::LogCapture log;
    init(2400);
    ASSERT_TRUE(tv_audio_regulator_push(&ar, maker.make(2400, 0)));  // next expected: 50 ms
    pull(2400);
    ar.compensation_active = true;

    ASSERT_TRUE(tv_audio_regulator_push(&ar, maker.make(480, 200000)));  // 150 ms late
    EXPECT_TRUE(log.contains("VERBOSE: [Audio] Discontinuity detected: 150000µs"));
    // The reset turns the resampler on: it keeps a few samples of filter delay.
    uint32_t refilled = level();
    EXPECT_LE(refilled, 2400u);
    EXPECT_GE(refilled, 2400u - 32);
    EXPECT_FALSE(ar.compensation_active);
    std::vector<float> out = pull(refilled);
    // Silence first, then the frame.
    for (uint32_t i = 0; i < 1920; ++i) {
        ASSERT_EQ(0.0f, out[i]) << i;
    }
    for (uint32_t i = 1920; i < refilled; ++i) {
        ASSERT_NEAR(2401.0 + (i - 1920), out[i], 1.0) << i;
    }

    // On time again: no discontinuity.
    ASSERT_TRUE(tv_audio_regulator_push(&ar, maker.make(480, 210000)));
    int count = 0;
    for (const std::string &line : log.lines()) {
        count += line.find("Discontinuity") != std::string::npos;
    }
    EXPECT_EQ(1, count);
}

TEST_F(Regulator, AFrameLargerThanTheRingKeepsItsNewestSamples) {
    init(2400);
    ASSERT_TRUE(tv_audio_regulator_push(&ar, maker.make(60000, 0)));
    // The ring took the newest capacity samples, the start limit then kept the newest 2880.
    EXPECT_EQ(2880u, level());
    std::vector<float> out = pull(2880);
    EXPECT_EQ(60000.0f - 2880 + 1, out.front());
    EXPECT_EQ(60000.0f, out.back());
}

struct DriftCase {
    const char *name;
    double drift;  // how much faster the device's clock runs
};

class RegulatorDrift : public Regulator, public ::testing::WithParamInterface<DriftCase> {};

// The device sends 20 ms frames by its own clock, the output pulls 10 ms by ours. Without
// compensation a 0.5 % drift moves the level by 240 samples a second.
TEST_P(RegulatorDrift, SettlesNearTheTargetWithoutUnderflow) {
    tv_set_log_level(TV_LOG_LEVEL_DEBUG);
    tvtest::LogCapture log;
    const uint32_t target = 2400;
    init(target);
    const double push_period = 20000.0 / (1.0 + GetParam().drift);
    double next_push = 0;
    double next_pull = 0;
    int64_t pts = 0;
    uint32_t underflow_seen = 0;  // once settled
    uint32_t underflow_transient = 0;
    std::vector<uint32_t> levels;  // measured at every push during the last 40 s
    const double end = 160e6;
    while (next_push < end) {
        if (next_pull <= next_push) {
            uint32_t before = ar.underflow.load();
            pull(480);
            if (ar.played.load()) {
                (next_pull < 20e6 ? underflow_transient : underflow_seen) +=
                    ar.underflow.load() - before;
            }
            next_pull += 10000;
        } else {
            ASSERT_TRUE(tv_audio_regulator_push(&ar, maker.make(960, pts)));
            pts += 20000;
            if (next_push > end - 40e6) {
                levels.push_back(level());
            }
            next_push += push_period;
        }
    }
    EXPECT_EQ(0u, underflow_seen);
    // The controller reacts late to the first ramp: at most a dip of 1 ms while it settles.
    EXPECT_LE(underflow_transient, 48u);
    EXPECT_FALSE(log.contains("Buffering threshold exceeded"));
    double mean = 0;
    for (uint32_t l : levels) {
        mean += l;
    }
    mean /= (double) levels.size();
    uint32_t lo = *std::min_element(levels.begin(), levels.end());
    uint32_t hi = *std::max_element(levels.begin(), levels.end());
    // The correction is proportional over 4 s: a 0.5 % drift is held 960 samples (20 ms) off
    // the target at most.
    EXPECT_NEAR((double) target, mean, 1100.0) << "levels " << lo << ".." << hi;
    printf("level after push over the last 40 s: mean %.0f, %u..%u; early underflow %u\n", mean,
           lo, hi, underflow_transient);
    EXPECT_GT(lo, 0u);
    EXPECT_TRUE(ar.compensation_active);
}

INSTANTIATE_TEST_SUITE_P(Drift, RegulatorDrift,
                         ::testing::Values(DriftCase{"fast", 0.005}, DriftCase{"slow", -0.005}),
                         [](const auto &info) { return std::string(info.param.name); });

TEST(AudioBuf, WrapsAroundAndWritesSilence) {
    struct tv_audiobuf buf;
    ASSERT_TRUE(tv_audiobuf_init(&buf, sizeof(int32_t), 5));
    EXPECT_EQ(5u, tv_audiobuf_capacity(&buf));
    int32_t in[7] = {1, 2, 3, 4, 5, 6, 7};
    EXPECT_EQ(5u, tv_audiobuf_write(&buf, in, 7));
    EXPECT_EQ(0u, tv_audiobuf_can_write(&buf));
    int32_t out[7] = {};
    EXPECT_EQ(3u, tv_audiobuf_read(&buf, out, 3));
    EXPECT_EQ(3, out[2]);
    EXPECT_EQ(2u, tv_audiobuf_write(&buf, in + 5, 2));  // across the end
    EXPECT_EQ(1u, tv_audiobuf_write(&buf, in, 1));
    EXPECT_EQ(0u, tv_audiobuf_write(&buf, nullptr, 2));  // full
    EXPECT_EQ(1u, tv_audiobuf_read(&buf, nullptr, 1));  // dropped 4
    EXPECT_EQ(1u, tv_audiobuf_write(&buf, nullptr, 4));  // one silence sample
    EXPECT_EQ(5u, tv_audiobuf_read(&buf, out, 7));
    EXPECT_EQ((std::vector<int32_t>{5, 6, 7, 1, 0}), std::vector<int32_t>(out, out + 5));
    EXPECT_EQ(0u, tv_audiobuf_can_read(&buf));
    tv_audiobuf_destroy(&buf);
}

}  // namespace

// The device's tone from devsim, through each audio codec, the decoder and the audio player into
// SDL's disk output: the written samples hold the tone, with no gap once playback started; and
// the audio switches of the command line.
#include <chrono>
#include <cmath>
#include <cstring>
#include <gtest/gtest.h>
#include <string>
#include <vector>

#include "devsim_session.h"
#include "test_support.h"

namespace {

using namespace std::chrono_literals;
using tvtest::ProcessResult;

class AudioDevsim : public tvtest::DevsimSession {
protected:
    void SetUp() override {
        DevsimSession::SetUp();
        device_ = add_device();
        ASSERT_NE(device_, nullptr);
        // The program inherits these: SDL writes what it plays into a file.
        setenv("SDL_AUDIODRIVER", "disk", 1);
        setenv("SDL_DISKAUDIOFILE", audio_file().c_str(), 1);
    }

    ProcessResult run(std::vector<std::string> args) {
        args.insert(args.end(), {"--no-window", "--time-limit=2"});
        return run_tessview(session_args(*device_, args), 30000);
    }
    std::string audio_file() const { return dir + "/audio.raw"; }

    devsim::Device *device_ = nullptr;
};

// The left channel of SDL's interleaved float stereo output.
std::vector<float> left_channel(const std::string &bytes) {
    std::vector<float> out;
    for (size_t i = 0; i + 8 <= bytes.size(); i += 8) {
        float v;
        memcpy(&v, &bytes[i], 4);
        out.push_back(v);
    }
    return out;
}

class AudioCodecDevsim : public AudioDevsim, public ::testing::WithParamInterface<const char *> {};

TEST_P(AudioCodecDevsim, PlaysTheDevicesTone) {
    // A deeper buffer than the default: devsim and SDL's disk output both pace themselves by the
    // clock of a loaded machine, and a late wake-up must not show as a gap.
    ProcessResult r = run({std::string("--audio-codec=") + GetParam(), "--no-video",
                           "--audio-buffer=200"});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    std::vector<float> s = left_channel(tvtest::read_file(audio_file()));

    // Playback starts with silence until the buffer fills; the tone follows.
    size_t start = 0;
    while (start < s.size() && std::fabs(s[start]) < 0.01f) {
        ++start;
    }
    ASSERT_LT(start + 48000 / 2, s.size()) << "less than half a second of tone";
    // Skip the first 100 ms (codec priming and the regulator's start) and stop 100 ms before the
    // end (the session's stop).
    size_t from = start + 4800, to = s.size() - 4800;
    double sum2 = 0;
    int crossings = 0;
    size_t longest_quiet = 0, quiet = 0;
    for (size_t i = from; i < to; ++i) {
        sum2 += (double) s[i] * s[i];
        if ((s[i - 1] < 0) != (s[i] < 0)) {
            ++crossings;
        }
        quiet = std::fabs(s[i]) < 1e-4f ? quiet + 1 : 0;
        longest_quiet = std::max(longest_quiet, quiet);
    }
    double seconds = (double) (to - from) / 48000;
    EXPECT_NEAR(crossings / 2.0 / seconds, 440.0, 5.0) << GetParam();
    // 0.25 * sin has an RMS of 0.177.
    EXPECT_NEAR(std::sqrt(sum2 / (double) (to - from)), 0.177, 0.03) << GetParam();
    // A sine is near zero for a few samples at each crossing; a gap is much longer (1 ms).
    EXPECT_LT(longest_quiet, 48u) << GetParam();
}

INSTANTIATE_TEST_SUITE_P(Codecs, AudioCodecDevsim,
                         ::testing::Values("opus", "aac", "flac", "raw"));

TEST_F(AudioDevsim, NoAudioPlaysNothing) {
    ProcessResult r = run({"--no-audio", "--no-video-playback"});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_TRUE(tvtest::read_file(audio_file()).empty());
}

}  // namespace

// The device's tone from devsim, through each audio codec, the decoder and the audio player into
// SDL's disk output: the written samples hold the tone, with no gap once playback started; and
// the audio switches of the command line.
#include <chrono>
#include <cmath>
#include <cstring>
#include <gtest/gtest.h>
#include <string>
#include <vector>

#include "devsim/devsim.h"
#include "fake_adb.h"
#include "test_support.h"

namespace {

using namespace std::chrono_literals;
using tvtest::ProcessResult;

class AudioDevsim : public ::testing::Test {
protected:
    void SetUp() override {
        adb_port_ = std::to_string(tvtest::free_port());
        setenv("HOME", home_.path().c_str(), 1);
        std::string error;
        ASSERT_TRUE(devsim_.start(DEVSIM_PROGRAM,
                                  {"device", "--profile", "phone", "--adb", "/usr/bin/adb",
                                   "--adb-port", adb_port_},
                                  1, 60s, &error))
            << error;
    }
    void TearDown() override {
        devsim_.stop();
        tvtest::run_process({"/usr/bin/adb", "-P", adb_port_, "kill-server"});
    }

    ProcessResult run(std::vector<std::string> args) {
        std::vector<std::string> argv = {TV_TESSVIEW_PATH, "-s", devsim_.ready()[0].serial,
                                         "--no-window", "--time-limit=2"};
        argv.insert(argv.end(), args.begin(), args.end());
        tvtest::ProcessOptions opts;
        opts.env = {{"ADB", "/usr/bin/adb"},
                    {"ANDROID_ADB_SERVER_PORT", adb_port_},
                    {"HOME", home_.path()},
                    {"SDL_AUDIODRIVER", "disk"},
                    {"SDL_DISKAUDIOFILE", audio_file()}};
        opts.timeout_ms = 30000;
        return tvtest::run_process(argv, opts);
    }
    std::string audio_file() const { return home_.file("audio.raw"); }

    tvtest::TempDir home_;
    std::string adb_port_;
    devsim::DevsimProcess devsim_;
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

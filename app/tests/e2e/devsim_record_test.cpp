// Recording-only sessions against devsim: every container with the device's codecs, read back
// with ffprobe and decoded with ffmpeg; a device that closes its streams mid-session.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <gtest/gtest.h>

#include "devsim_session.h"
#include "media_probe.h"

namespace {

using nlohmann::json;
using tvtest::lines_in_order;

constexpr int kTimeLimit = 3;
// The phone's 1080x2400 screen fitted in 320, both sides multiples of 8.
constexpr int kWidth = 144;
constexpr int kHeight = 320;

struct RecordCase {
    const char *ext;          // of the file, which gives the container
    const char *video_codec;  // option value, or none for an audio-only recording
    const char *audio_codec;
    const char *video_probed;  // ffprobe's codec names
    const char *audio_probed;
    const char *orientation = nullptr;  // --record-orientation
    int rotation = 0;                   // the display matrix ffprobe then shows
};

void PrintTo(const RecordCase &c, std::ostream *os) {
    *os << c.ext << "/" << (c.video_codec ? c.video_codec : "-") << "/" << c.audio_codec;
}

class DevsimRecord : public tvtest::DevsimSession {
protected:
    std::vector<std::string> recording_args(const RecordCase &c, const std::string &file,
                                            int time_limit) {
        std::vector<std::string> args = {"--no-playback", "--no-window", "--record=" + file,
                                         "--time-limit=" + std::to_string(time_limit),
                                         "--max-size=320",
                                         std::string("--audio-codec=") + c.audio_codec};
        if (c.video_codec) {
            args.push_back(std::string("--video-codec=") + c.video_codec);
        } else {
            args.push_back("--no-video");
        }
        if (c.orientation) {
            args.push_back(std::string("--record-orientation=") + c.orientation);
        }
        return args;
    }

    // The streams, their codecs and sizes, the tag and a clean decode; returns the length.
    double check_recording(const RecordCase &c, const std::string &file) {
        json probed = tvtest::probe_file(file);
        EXPECT_EQ(probed["streams"].size(), c.video_codec ? 2u : 1u) << probed.dump();
        json video = tvtest::stream_of(probed, "video");
        json audio = tvtest::stream_of(probed, "audio");
        if (c.video_codec) {
            EXPECT_EQ(video.value("codec_name", ""), c.video_probed);
            EXPECT_EQ(video.value("width", 0), kWidth);
            EXPECT_EQ(video.value("height", 0), kHeight);
        } else {
            EXPECT_TRUE(video.empty()) << video.dump();
        }
        EXPECT_EQ(audio.value("codec_name", ""), c.audio_probed);
        EXPECT_EQ(audio.value("sample_rate", ""), "48000");
        EXPECT_EQ(audio.value("channels", 0), 2);
        EXPECT_EQ(tvtest::comment_of(probed), "Recorded by tessview 5.0.1");
        // The device's frames come at its own pace (a slow first AV1 frame, then one sooner):
        // they decode at their own times without a complaint.
        tvtest::expect_decodes_cleanly(file);
        double end = tvtest::packets_end(file, c.video_codec ? "v" : "a");
        // The file lasts as long as its longer stream: a slow encoder (AV1 on a busy machine)
        // leaves the video behind the audio.
        double last = c.video_codec ? std::max(end, tvtest::packets_end(file, "a")) : end;
        // The flac muxer learns the length only from its own encoder: the file has none.
        if (std::string(c.ext) != "flac") {
            EXPECT_NEAR(tvtest::number(probed["format"], "duration"), last, 0.15);
        }
        return end;
    }

    // The recorded frames are the device's, each once and in order, from its first.
    static void expect_frames(const std::string &file, size_t at_least, size_t at_most,
                              bool readable = true) {
        std::vector<uint32_t> frames = tvtest::pattern_frames(file, kWidth, kHeight);
        EXPECT_GE(frames.size(), at_least);
        EXPECT_LE(frames.size(), at_most);
        for (size_t i = 0; readable && i < frames.size(); i++) {
            if (frames[i] != i) {
                ADD_FAILURE() << "frame " << i << " shows the device's frame " << frames[i];
                break;
            }
        }
    }
};

class DevsimRecordMatrix : public DevsimRecord,
                           public ::testing::WithParamInterface<RecordCase> {};

TEST_P(DevsimRecordMatrix, RecordsTheDeviceStreams) {
    const RecordCase &c = GetParam();
    devsim::Device *dev = add_device();
    ASSERT_NE(dev, nullptr);
    std::string file = dir + "/rec." + c.ext;
    tvtest::ProcessResult r = run_tessview(session_args(*dev, recording_args(c, file, kTimeLimit)));
    ASSERT_EQ(r.status, 0) << output(r);
    EXPECT_TRUE(lines_in_order(r.out, {"INFO: Recording started to ", file,
                                       "INFO: Time limit reached",
                                       "INFO: Recording complete to ", file}));

    double duration = check_recording(c, file);
    // The time limit runs from the connection; the first packets come a little later (a first
    // AV1 frame on a busy machine, up to about a second).
    EXPECT_GT(duration, kTimeLimit - 1.2);
    EXPECT_LT(duration, kTimeLimit + 0.3);

    if (c.video_codec) {
        auto session = wait_event(*dev, "video_session");
        ASSERT_TRUE(session.has_value());
        EXPECT_EQ((*session)["width"], kWidth);
        EXPECT_EQ((*session)["height"], kHeight);
        // The device sends up to 30 frames a second; a slow encoder (AV1 on a busy machine)
        // lowers its rate. AV1 at devsim's settings blurs the pattern's strip too much to be
        // read back: only H.26x frames are checked one by one.
        bool av1 = std::string(c.video_codec) == "av1";
        expect_frames(file, size_t((av1 ? 4 : 10) * duration), size_t(31 * duration) + 1, !av1);
    }
    if (c.orientation) {
        EXPECT_NE(r.out.find(std::string("INFO: Record orientation set to ") + c.orientation),
                  std::string::npos);
        json video = tvtest::stream_of(tvtest::probe_file(file), "video");
        ASSERT_TRUE(video.contains("side_data_list")) << video.dump();
        EXPECT_EQ(video["side_data_list"][0]["side_data_type"], "Display Matrix");
        EXPECT_EQ(std::lround(tvtest::number(video["side_data_list"][0], "rotation")),
                  c.rotation);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Formats, DevsimRecordMatrix,
    ::testing::Values(
        RecordCase{"mp4", "h264", "opus", "h264", "opus", "90", -90},
        RecordCase{"mp4", "h265", "aac", "hevc", "aac"},
        RecordCase{"mp4", "av1", "flac", "av1", "flac"},
        RecordCase{"mkv", "h264", "aac", "h264", "aac"},
        RecordCase{"mkv", "h265", "flac", "hevc", "flac"},
        RecordCase{"mkv", "av1", "opus", "av1", "opus"},
        RecordCase{"opus", nullptr, "opus", nullptr, "opus"},
        RecordCase{"flac", nullptr, "flac", nullptr, "flac"},
        RecordCase{"wav", nullptr, "raw", nullptr, "pcm_s16le"},
        RecordCase{"m4a", nullptr, "aac", nullptr, "aac"}),
    [](const auto &info) {
        const RecordCase &c = info.param;
        return std::string(c.ext) + "_" + (c.video_codec ? c.video_codec : "audio") + "_" +
               c.audio_codec;
    });

// The device closes its streams after 45 frames (1.5 s): the engine ends with status 2 and the
// recording up to there is whole.
class DevsimRecordClose : public DevsimRecord,
                          public ::testing::WithParamInterface<RecordCase> {};

TEST_P(DevsimRecordClose, ADeviceThatClosesItsStreamsLeavesAPlayableRecording) {
    const RecordCase &c = GetParam();
    devsim::DeviceOptions o = options();
    o.faults = {"close_after=45"};
    devsim::Device *dev = add_device(o);
    ASSERT_NE(dev, nullptr);
    std::string file = dir + "/rec." + c.ext;
    auto started = std::chrono::steady_clock::now();
    tvtest::ProcessResult r = run_tessview(session_args(*dev, recording_args(c, file, 30)));
    std::chrono::duration<double> session = std::chrono::steady_clock::now() - started;
    EXPECT_EQ(r.status, 2) << output(r);
    EXPECT_NE(r.err.find("WARN: Device disconnected"), std::string::npos) << output(r);
    EXPECT_EQ(r.out.find("Time limit reached"), std::string::npos);
    EXPECT_NE(r.out.find("INFO: Recording complete to "), std::string::npos) << output(r);

    // The frames carry the device's times: 45 of them last 1.5 s at its full 30 a second, and
    // longer when a busy machine slows it, but never longer than the session.
    double duration = check_recording(c, file);
    EXPECT_GT(duration, 1.1);
    EXPECT_LT(duration, session.count());
    // The first stream to end stops the recording: the last frames may still have been on
    // their way through adb then.
    expect_frames(file, 40, 45);
}

INSTANTIATE_TEST_SUITE_P(Containers, DevsimRecordClose,
                         ::testing::Values(RecordCase{"mp4", "h264", "aac", "h264", "aac"},
                                           RecordCase{"mkv", "h265", "opus", "hevc", "opus"}),
                         [](const auto &info) { return std::string(info.param.ext); });

}  // namespace

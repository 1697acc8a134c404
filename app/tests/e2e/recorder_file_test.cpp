// Recordings written by the recorder (fed directly or through the demuxer), checked with ffprobe
// and decoded with ffmpeg.
#include <algorithm>
#include <chrono>
#include <thread>
#include <cmath>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "demuxer.h"
#include "media_probe.h"
#include "media_stream.h"
#include "recorder.h"
#include "recorder_run.h"
#include "test_support.h"
#include "util/log.h"
#include "util/net.h"

namespace {

using nlohmann::json;
using tvtest::EncodedStream;
using tvtest::LogCapture;
using tvtest::RecorderRun;
using tvtest::RecorderStream;
using tvtest::TempDir;
using tvtest::comment_of;
using tvtest::expect_decodes_cleanly;
using tvtest::number;
using tvtest::probe;
using tvtest::probe_file;

// What the packets cover: up to the last one's pts plus its length (taken from the one before).
double span_s(const EncodedStream &s) {
    // The last packet has no successor, so it is given the length of the one before: packets at 0,
    // 20000 and 40000 us give (80000 - 0 - 20000) / 1e6 = 0.06 s. With fewer than two packets
    // there is no interval to take, and 0 also serves for a missing track.
    const auto &p = s.packets;
    if (p.size() < 2) {
        return 0;
    }
    int64_t last = p.back().pts_us;
    return (double) (2 * last - p.front().pts_us - p[p.size() - 2].pts_us) / 1e6;
}

// Ties together the three names of one codec: the encoder that makes the test data, the id the
// recorder is opened with, and what ffprobe must report. They can differ, as in libx265, HEVC and
// "hevc".
struct Codec {
    const char *encoder;
    enum AVCodecID codec;
    const char *probed;  // ffprobe's codec_name
};

const Codec H264 = {"libx264", AV_CODEC_ID_H264, "h264"};
const Codec H265 = {"libx265", AV_CODEC_ID_HEVC, "hevc"};
const Codec AV1 = {"libaom-av1", AV_CODEC_ID_AV1, "av1"};
const Codec VP8 = {"libvpx", AV_CODEC_ID_VP8, "vp8"};
const Codec OPUS = {"libopus", AV_CODEC_ID_OPUS, "opus"};
const Codec AAC = {"aac", AV_CODEC_ID_AAC, "aac"};
const Codec FLAC = {"flac", AV_CODEC_ID_FLAC, "flac"};
const Codec RAW = {"raw", AV_CODEC_ID_PCM_S16LE, "pcm_s16le"};

// A null codec gives an empty stream, which stands for a track that is not recorded. The default
// of 30 frames at 30 per second starts at 0.5 s, the same place as the default audio.
RecorderStream video_stream(const Codec *c, int frames = 30) {
    RecorderStream s;
    if (c) {
        s.codec = c->codec;
        s.width = 128;
        s.height = 96;
        s.stream = tvtest::encode_video(c->encoder, 128, 96, frames, 30, 500000);
    }
    return s;
}

// The default start equals the first video frame's time, so no audio lies before the video and
// none is dropped for that reason.
RecorderStream audio_stream(const Codec *c, int ms = 1000, int64_t start_us = 500000) {
    RecorderStream s;
    if (c) {
        s.codec = c->codec;
        s.stream = tvtest::encode_audio(c->encoder, ms, start_us);
    }
    return s;
}

TEST(RecorderFile, ContainersAndCodecs) {
    const struct {
        const char *name;
        enum tv_record_format format;
        const Codec *video;
        const Codec *audio;
    } cases[] = {
        {"a.mp4", TV_RECORD_FORMAT_MP4, &H264, &OPUS},
        {"b.mp4", TV_RECORD_FORMAT_MP4, &H264, &AAC},
        {"c.mp4", TV_RECORD_FORMAT_MP4, &H265, &FLAC},
        {"d.mp4", TV_RECORD_FORMAT_MP4, &AV1, &OPUS},
        {"e.mkv", TV_RECORD_FORMAT_MKV, &H264, &FLAC},
        {"f.mkv", TV_RECORD_FORMAT_MKV, &H265, &OPUS},
        {"g.mkv", TV_RECORD_FORMAT_MKV, &VP8, &AAC},
        {"h.mkv", TV_RECORD_FORMAT_MKV, &AV1, &RAW},
        {"i.mp4", TV_RECORD_FORMAT_MP4, &H264, nullptr},
        {"j.opus", TV_RECORD_FORMAT_OPUS, nullptr, &OPUS},
        {"k.flac", TV_RECORD_FORMAT_FLAC, nullptr, &FLAC},
        {"l.wav", TV_RECORD_FORMAT_WAV, nullptr, &RAW},
        {"m.m4a", TV_RECORD_FORMAT_M4A, nullptr, &AAC},
        {"n.mka", TV_RECORD_FORMAT_MKA, nullptr, &OPUS},
        {"o.aac", TV_RECORD_FORMAT_AAC, nullptr, &AAC},
    };
    TempDir dir;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        std::string file = dir.file(c.name);
        // Encoded outside the inner block because its packets are needed again below for the
        // expected duration.
        RecorderStream audio = audio_stream(c.audio);
        {
            // The block ends the run before ffprobe opens the file, so what is examined is the
            // finished recording.
            RecorderRun run(file, c.format, c.video, c.audio);
            run.feed(video_stream(c.video), audio);
            ASSERT_TRUE(run.finish());
        }
        json j = probe_file(file);
        const json &streams = j["streams"];
        ASSERT_EQ(streams.size(), (size_t) (c.video ? 1 : 0) + (c.audio ? 1 : 0));
        // Streams are told apart by type and not by index, so the test does not depend on the
        // order of the tracks in the file.
        for (const json &s : streams) {
            if (s["codec_type"] == "video") {
                EXPECT_EQ(s["codec_name"], c.video->probed);
                EXPECT_EQ(s["width"], 128);
                EXPECT_EQ(s["height"], 96);
            } else {
                // An audio stream in a recording that asked for none must end the test here,
                // before the null codec is dereferenced.
                ASSERT_TRUE(c.audio);
                EXPECT_EQ(s["codec_name"], c.audio->probed);
                // ffprobe prints the sample rate and the durations as strings, hence number();
                // width, height and channels are plain JSON numbers.
                EXPECT_EQ(number(s, "sample_rate"), 48000);
                EXPECT_EQ(s["channels"], 2);
            }
        }
        // Video: 29 intervals of 1/30 s and the last frame's 100 ms; audio: about 1 s.
        double expected = std::max(c.video ? 29.0 / 30 + 0.1 : 0.0, span_s(audio.stream));
        // The longer track decides the length of the file. With video it is 29 / 30 + 0.1 = about
        // 1.067 s, a little more than the second of audio; a missing track counts as 0.
        EXPECT_NEAR(number(j["format"], "duration"), expected, 0.03);
        EXPECT_EQ(comment_of(j), "Recorded by tessview 5.0.1");
        expect_decodes_cleanly(file);
    }
}

TEST(RecorderFile, OrientationIsADisplayMatrixInMp4) {
    TempDir dir;
    // Encoded once and fed to each of the runs below, so only the orientation and the container
    // differ between them.
    RecorderStream video = video_stream(&H264, 5);
    // FFmpeg reports a display matrix by its counter-clockwise angle: a clockwise quarter turn
    // shows as -90.
    const struct {
        unsigned orientation;
        const char *name;
        int rotation;
    } cases[] = {{1, "90", -90}, {2, "180", 180}, {3, "270", 90}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        std::string file = dir.file(std::string("r") + c.name + ".mp4");
        LogCapture log;
        {
            // The orientation counts clockwise quarter turns: 1 is 90 degrees, 2 is 180 and 3 is
            // 270, which as a counter-clockwise angle is 90.
            RecorderRun run(file, TV_RECORD_FORMAT_MP4, true, false, c.orientation);
            run.feed(video, RecorderStream());
            ASSERT_TRUE(run.finish());
        }
        EXPECT_TRUE(log.contains(std::string("INFO: Record orientation set to ") + c.name));
        json s = probe_file(file)["streams"][0];
        ASSERT_TRUE(s.contains("side_data_list")) << s.dump();
        const json &sd = s["side_data_list"][0];
        EXPECT_EQ(sd["side_data_type"], "Display Matrix");
        // A half turn may be reported as 180 or -180, which is the same picture, so the size of
        // the angle is compared first and its sign only for the quarter turns.
        EXPECT_EQ(std::abs((int) std::lround(number(sd, "rotation"))), std::abs(c.rotation));
        if (c.rotation != 180) {
            EXPECT_EQ(std::lround(number(sd, "rotation")), c.rotation);
        }
    }
    {
        // Matroska in FFmpeg 5.1 has no place for the rotation: the recording goes on without.
        std::string file = dir.file("r90.mkv");
        // The run must succeed although the rotation cannot be stored: a missing matrix is
        // accepted here, a failed recording is not.
        RecorderRun run(file, TV_RECORD_FORMAT_MKV, true, false, 1);
        run.feed(video, RecorderStream());
        ASSERT_TRUE(run.finish());
        json s = probe_file(file)["streams"][0];
        EXPECT_FALSE(s.contains("side_data_list")) << s.dump();
        expect_decodes_cleanly(file);
    }
    {
        // No rotation: no matrix beyond the identity.
        std::string file = dir.file("r0.mp4");
        RecorderRun run(file, TV_RECORD_FORMAT_MP4, true, false, 0);
        run.feed(video, RecorderStream());
        ASSERT_TRUE(run.finish());
        json s = probe_file(file)["streams"][0];
        EXPECT_FALSE(s.contains("side_data_list")) << s.dump();
    }
}

// Selecting the video stream keeps audio packets out of the list, so that its size is the number
// of frames and its indexes match the frames fed.
json video_packets(const std::string &file) {
    return probe({"-select_streams", "v", "-show_entries", "packet=pts_time,duration_time",
                  file})["packets"];
}

TEST(RecorderFile, EachFrameLastsUntilTheNextAndTheLastOne100ms) {
    TempDir dir;
    RecorderStream video = video_stream(&H264, 4);
    // Frames at 0, 40, 100 and 250 ms.
    const int64_t at[] = {0, 40000, 100000, 250000};
    // The 7 s offset stands for a device clock that does not start at zero. The recorder has to
    // subtract the first timestamp, as the file must begin at 0.
    for (int i = 0; i < 4; ++i) {
        video.stream.packets[(size_t) i].pts_us = 7000000 + at[i];
    }
    std::string file = dir.file("t.mp4");
    {
        RecorderRun run(file, TV_RECORD_FORMAT_MP4, true, false);
        run.feed(video, RecorderStream());
        ASSERT_TRUE(run.finish());
    }
    json packets = video_packets(file);
    ASSERT_EQ(packets.size(), 4u);
    const double pts[] = {0, 0.04, 0.1, 0.25};
    // Each length is the distance to the next frame: 40 - 0, 100 - 40 and 250 - 100 ms. The last
    // frame has no next one and gets the fixed 100 ms.
    const double durations[] = {0.04, 0.06, 0.15, 0.1};
    for (size_t i = 0; i < 4; ++i) {
        // The margin is just over a millisecond, which leaves room for rounding to the container's
        // time base.
        EXPECT_NEAR(number(packets[i], "pts_time"), pts[i], 0.0011) << i;
        EXPECT_NEAR(number(packets[i], "duration_time"), durations[i], 0.0011) << i;
    }
    expect_decodes_cleanly(file);
}

TEST(RecorderFile, RepeatedAudioTimestampsAreMadeIncreasing) {
    // The message looked for below is logged at DEBUG and would be filtered out at the usual
    // level.
    tv_set_log_level(TV_LOG_LEVEL_DEBUG);
    TempDir dir;
    RecorderStream audio = audio_stream(&OPUS, 400);
    // Each odd packet takes the time of the one before it: with packets 20 ms apart, 0, 20, 40, 60
    // become 0, 0, 40, 40. The first packet keeps its own time.
    for (size_t i = 1; i < audio.stream.packets.size(); i += 2) {
        audio.stream.packets[i].pts_us = audio.stream.packets[i - 1].pts_us;
    }
    std::string file = dir.file("rep.mka");
    LogCapture log;
    {
        RecorderRun run(file, TV_RECORD_FORMAT_MKA, false, true);
        run.feed(RecorderStream(), audio);
        ASSERT_TRUE(run.finish());
    }
    bool fixed = false;
    for (const std::string &l : log.lines()) {
        // rfind from position 0 tests for a prefix; the timestamps after the bracket vary and are
        // not compared.
        fixed |= l.rfind("DEBUG: Fixing PTS non monotonically increasing in stream 0 (", 0) == 0;
    }
    EXPECT_TRUE(fixed);
    json packets = probe({"-show_entries", "packet=pts", file})["packets"];
    // Equal counts show that the repeated packets were moved and not thrown away.
    ASSERT_EQ(packets.size(), audio.stream.packets.size());
    for (size_t i = 1; i < packets.size(); ++i) {
        // Compared as whole units of the time base: times printed in seconds could hide a step of
        // one unit.
        EXPECT_GT(packets[i]["pts"].get<int64_t>(), packets[i - 1]["pts"].get<int64_t>()) << i;
    }
    // The packets still overlap in time, which ffmpeg's output stage mentions: not an error.
    expect_decodes_cleanly(file, false);
}

// The device sends no audio at first: the video is not held back for it for ever, and audio that
// comes later is recorded from its place.
TEST(RecorderFile, VideoDoesNotWaitForeverForTheFirstAudioPacket) {
    TempDir dir;
    RecorderStream video = video_stream(&H264, 60);  // 2 s, from 0.5 s
    // Audio from 0.3 s (before the first frame) to 1.3 s, pushed only after all the video.
    RecorderStream audio = audio_stream(&AAC, 1000, 300000);
    std::string file = dir.file("late.mp4");
    LogCapture log;
    {
        RecorderRun run(file, TV_RECORD_FORMAT_MP4, true, true);
        // The streams are opened and fed by hand, not with feed(), because this test depends on
        // when each packet arrives.
        ASSERT_TRUE(run.open_video(video.codec, video.width, video.height));
        ASSERT_TRUE(run.open_audio(audio.codec));
        tvtest::EncodedPacket cfg;
        cfg.data = video.stream.config;
        // The codec configuration goes first on both streams, marked by the last argument. The
        // audio track is thus fully described, and only its packets are late.
        ASSERT_EQ(run.push(&run.recorder.video_packet_sink, cfg, true), TV_PUSH_OK);
        cfg.data = audio.stream.config;
        ASSERT_EQ(run.push(&run.recorder.audio_packet_sink, cfg, true), TV_PUSH_OK);
        // All 60 frames must be accepted while no audio packet exists.
        for (const tvtest::EncodedPacket &p : video.stream.packets) {
            ASSERT_EQ(run.push(&run.recorder.video_packet_sink, p), TV_PUSH_OK);
        }
        // The recorder decides on its thread; the audio comes once it has.
        const std::string gave_up = "WARN: No audio packet yet: recording starts with the video";
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        // Pushing the audio before this message could let the recorder find it in time, and the
        // case would not be tested. The loop ends on the message or after 20 s, and the assertion
        // below tells which.
        while (!log.contains(gave_up) && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        ASSERT_TRUE(log.contains(gave_up));
        for (const tvtest::EncodedPacket &p : audio.stream.packets) {
            ASSERT_EQ(run.push(&run.recorder.audio_packet_sink, p), TV_PUSH_OK);
        }
        ASSERT_TRUE(run.finish());
    }
    json j = probe_file(file);
    ASSERT_EQ(j["streams"].size(), 2u);
    EXPECT_EQ(video_packets(file).size(), 60u);
    // The recording begins with the first frame at 0.5 s. Audio that covers 0.3 to 1.3 s thus
    // loses 0.2 s and keeps 0.8 s.
    for (const json &s : j["streams"]) {
        if (s["codec_type"] == "audio") {
            // What preceded the first frame (0.2 s) is dropped.
            EXPECT_NEAR(number(s, "duration"), 0.8, 0.05);
        } else {
            // 59 intervals of 1/30 s and the last frame's 100 ms.
            EXPECT_NEAR(number(s, "duration"), 59.0 / 30 + 0.1, 0.01);
        }
    }
    expect_decodes_cleanly(file);
}

// Through the demuxer, as in a session: the end of the stream closes the sink and ends the file.
TEST(RecorderFile, RecordsWhatTheDemuxerReads) {
    const struct {
        const char *name;
        enum tv_record_format format;
        const char *stream;
        uint32_t codec_id;
        const Codec *codec;
    } cases[] = {
        {"v.mp4", TV_RECORD_FORMAT_MP4, "video", TV_CODEC_ID_H264, &H264},
        {"v.mkv", TV_RECORD_FORMAT_MKV, "video", TV_CODEC_ID_H265, &H265},
        {"a.opus", TV_RECORD_FORMAT_OPUS, "audio", TV_CODEC_ID_OPUS, &OPUS},
        {"a.flac", TV_RECORD_FORMAT_FLAC, "audio", TV_CODEC_ID_FLAC, &FLAC},
    };
    TempDir dir;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        bool video = !strcmp(c.stream, "video");
        // The bytes follow the order in which the demuxer reads them: the codec id, for video a
        // session with the picture size, then the packets. Audio has no session part.
        std::string bytes = tvtest::wire::codec_id(c.codec_id);
        if (video) {
            bytes += tvtest::wire::session(128, 96) + tvtest::wire::stream(video_stream(c.codec).stream);
        } else {
            bytes += tvtest::wire::stream(audio_stream(c.codec).stream);
        }

        std::string file = dir.file(c.name);
        // The run expects only the track that the demuxer will feed; a second one would never be
        // opened.
        RecorderRun run(file, c.format, video, !video);
        tvtest::SocketPair pair;
        struct tv_socket socket;
        socket.fd = pair.fds[0];
        socket.closed = false;
        // The callback is a plain function pointer, so the lambda can capture nothing and reaches
        // this variable only because it is static. It is read after the demuxer was joined, when
        // the callback has run.
        static enum tv_demuxer_status status;
        static const struct tv_demuxer_callbacks cbs = {
            [](struct tv_demuxer *, enum tv_demuxer_status s, void *) { status = s; }};
        struct tv_demuxer demuxer;
        tv_demuxer_init(&demuxer, c.stream, &socket, false, &cbs, nullptr);
        tv_demuxer_add_sink(&demuxer, video ? &run.recorder.video_packet_sink
                                            : &run.recorder.audio_packet_sink);
        // The demuxer reads before anything is sent, since a send larger than the socket's buffer
        // would block without a reader.
        ASSERT_TRUE(tv_demuxer_start(&demuxer));
        pair.send(bytes);
        // Closing the other end after the last byte is what the demuxer sees as a normal end of
        // stream.
        pair.close_peer();
        tv_demuxer_join(&demuxer);
        EXPECT_EQ(status, TV_DEMUXER_STATUS_EOS);
        // Joined without finish(), because here the demuxer closes the sink by itself.
        EXPECT_TRUE(run.join());

        json j = probe_file(file);
        ASSERT_EQ(j["streams"].size(), 1u);
        EXPECT_EQ(j["streams"][0]["codec_name"], c.codec->probed);
        // The margin covers both kinds: 30 frames give about 1.067 s with the last frame's 100 ms,
        // the audio about 1 s.
        EXPECT_NEAR(number(j["format"], "duration"), 1.0, 0.1);
        expect_decodes_cleanly(file);
    }
}

}  // namespace

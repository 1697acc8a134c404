/*
 * Drives a recorder through RecorderRun, with files in a temporary directory: a sink is opened
 * with a codec, packets are pushed, and finish() ends the recording and tells whether it
 * succeeded. The work goes on in a thread of its own, so a push can answer TV_PUSH_OK for a packet
 * that later makes the recording fail. The tests therefore judge an outcome by the sinks' answers,
 * the result of finish() and the captured log together, and read the log once finish() has
 * returned. The muxer lookup is tested apart, without a recording.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "media_stream.h"
#include "recorder.h"
#include "recorder_run.h"
#include "test_support.h"
#include "util/log.h"

namespace {

using tvtest::EncodedPacket;
using tvtest::LogCapture;
using tvtest::RecorderRun;
using tvtest::TempDir;

// stat() returns 0 on success, hence the negation. Any failure of stat() counts as "no file", not
// just a missing one.
bool file_exists(const std::string &path) {
    struct stat st;
    return !stat(path.c_str(), &st);
}

// Several formats share a muxer: M4A and AAC are both written by "mp4", MKA by "matroska". AUTO
// has no muxer name, so it must be resolved to a real format before a recording can work.
TEST(Recorder, FormatsAndMuxers) {
    const struct {
        enum tv_record_format format;
        const char *muxer;
    } cases[] = {
        {TV_RECORD_FORMAT_MP4, "mp4"},      {TV_RECORD_FORMAT_MKV, "matroska"},
        {TV_RECORD_FORMAT_M4A, "mp4"},      {TV_RECORD_FORMAT_MKA, "matroska"},
        {TV_RECORD_FORMAT_OPUS, "opus"},    {TV_RECORD_FORMAT_AAC, "mp4"},
        {TV_RECORD_FORMAT_FLAC, "flac"},    {TV_RECORD_FORMAT_WAV, "wav"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.muxer);
        ASSERT_STREQ(tv_recorder_get_format_name(c.format), c.muxer);
        const AVOutputFormat *muxer = tv_recorder_find_muxer(c.muxer);
        // Has to be fatal: the next line reads through the pointer.
        ASSERT_TRUE(muxer);
        EXPECT_STREQ(muxer->name, c.muxer);
    }
    EXPECT_EQ(tv_recorder_get_format_name(TV_RECORD_FORMAT_AUTO), nullptr);
    // Names inside a list match whole: "mov,mp4,..." style lists, never a prefix.
    EXPECT_EQ(tv_recorder_find_muxer("mp"), nullptr);
    // The opposite direction: a known name that is merely the beginning of the requested one does
    // not match either.
    EXPECT_EQ(tv_recorder_find_muxer("matroskax"), nullptr);
}

// Every way a recording fails before the header, with the sinks' answers afterwards.
TEST(Recorder, FailsBeforeTheHeader) {
    // The first case below looks for a DEBUG line.
    tv_set_log_level(TV_LOG_LEVEL_DEBUG);
    TempDir dir;
    // Shared by the cases as a plain media packet. It is not a config packet, which is what makes
    // the H264 and AAC cases fail.
    EncodedPacket frame;
    frame.data = "frame";
    frame.pts_us = 1000;
    frame.key = true;

    {
        SCOPED_TRACE("stopped before any video packet");
        // Each block captures its own log, so a message from one case cannot satisfy the next. The
        // capture is declared before the run and is thus destroyed after it, still in place while
        // the run is torn down.
        LogCapture log;
        RecorderRun run(dir.file("a.mp4"), TV_RECORD_FORMAT_MP4, true, false);
        ASSERT_TRUE(run.open_video(AV_CODEC_ID_H264, 64, 64));
        EXPECT_FALSE(run.finish());
        EXPECT_TRUE(log.contains("WARN: Recording stopped before headers were processed"));
        EXPECT_TRUE(log.contains("ERROR: Recording failed to " + dir.file("a.mp4")));
        EXPECT_TRUE(log.contains("DEBUG: Recorder thread ended"));
    }
    {
        // Video came but the awaited audio configuration never did: no empty queue is read.
        SCOPED_TRACE("stopped before the audio header");
        LogCapture log;
        RecorderRun run(dir.file("b.mkv"), TV_RECORD_FORMAT_MKV, true, true);
        // VP8 needs no config packet, so the plain frame is acceptable and the Opus header is the
        // only thing still awaited. With H264 the case would end in the config packet error
        // instead.
        ASSERT_TRUE(run.open_video(AV_CODEC_ID_VP8, 64, 64));
        ASSERT_TRUE(run.open_audio(AV_CODEC_ID_OPUS));
        EXPECT_EQ(run.push(&run.recorder.video_packet_sink, frame), TV_PUSH_OK);
        EXPECT_FALSE(run.finish());
        EXPECT_TRUE(log.contains("WARN: Recording stopped before headers were processed"));
    }
    {
        SCOPED_TRACE("audio-only stopped before its header");
        LogCapture log;
        RecorderRun run(dir.file("c.opus"), TV_RECORD_FORMAT_OPUS, false, true);
        ASSERT_TRUE(run.open_audio(AV_CODEC_ID_OPUS));
        EXPECT_FALSE(run.finish());
        EXPECT_TRUE(log.contains("WARN: Recording stopped before headers were processed"));
    }
    {
        SCOPED_TRACE("first video packet not a config packet");
        LogCapture log;
        RecorderRun run(dir.file("d.mp4"), TV_RECORD_FORMAT_MP4, true, false);
        ASSERT_TRUE(run.open_video(AV_CODEC_ID_H264, 64, 64));
        // The sink accepts the packet without judging it. The refusal shows up afterwards, in the
        // result of finish() and in the log.
        EXPECT_EQ(run.push(&run.recorder.video_packet_sink, frame), TV_PUSH_OK);
        EXPECT_FALSE(run.finish());
        EXPECT_TRUE(log.contains("ERROR: The first video packet is not a config packet"));
    }
    {
        SCOPED_TRACE("first audio packet not a config packet");
        LogCapture log;
        RecorderRun run(dir.file("e.mka"), TV_RECORD_FORMAT_MKA, false, true);
        ASSERT_TRUE(run.open_audio(AV_CODEC_ID_AAC));
        EXPECT_EQ(run.push(&run.recorder.audio_packet_sink, frame), TV_PUSH_OK);
        EXPECT_FALSE(run.finish());
        EXPECT_TRUE(log.contains("ERROR: The first audio packet is not a config packet"));
    }
    {
        // Both headers known, then audio only: the time origin needs a video frame.
        SCOPED_TRACE("stopped with audio but no video frame");
        LogCapture log;
        RecorderRun run(dir.file("h.mkv"), TV_RECORD_FORMAT_MKV, true, true);
        ASSERT_TRUE(run.open_video(AV_CODEC_ID_VP8, 64, 64));
        // Raw PCM, like VP8, has no config packet to wait for, so opening the two sinks is enough
        // for both headers.
        ASSERT_TRUE(run.open_audio(AV_CODEC_ID_PCM_S16LE));
        EXPECT_EQ(run.push(&run.recorder.audio_packet_sink, frame), TV_PUSH_OK);
        EXPECT_FALSE(run.finish());
        // Which one depends on whether the thread wrote the header before the stop.
        EXPECT_TRUE(log.contains("ERROR: Recording stopped before any video packet")
                    || log.contains("WARN: Recording stopped before headers were processed"));
    }
    {
        // The thread fails before it has an output context: the sinks are refused, not crashed.
        SCOPED_TRACE("file cannot be opened");
        LogCapture log;
        // The parent directories do not exist, so opening the output fails whatever the format.
        std::string file = dir.file("missing/dir/f.mp4");
        RecorderRun run(file, TV_RECORD_FORMAT_MP4, true, true);
        EXPECT_FALSE(run.open_video(AV_CODEC_ID_H264, 64, 64));
        EXPECT_FALSE(run.open_audio(AV_CODEC_ID_OPUS));
        EXPECT_EQ(run.push(&run.recorder.video_packet_sink, frame), TV_PUSH_STOPPED);
        EXPECT_FALSE(run.finish());
        EXPECT_TRUE(log.contains("ERROR: Failed to open output file: " + file));
        EXPECT_TRUE(log.contains("ERROR: Recording failed to " + file));
    }
    {
        SCOPED_TRACE("no muxer");
        LogCapture log;
        // AUTO has no muxer name, so the lookup fails before an output file is created. The check
        // on the file at the end of the case confirms that order.
        RecorderRun run(dir.file("g.xyz"), TV_RECORD_FORMAT_AUTO, true, false);
        EXPECT_FALSE(run.open_video(AV_CODEC_ID_H264, 64, 64));
        EXPECT_FALSE(run.finish());
        EXPECT_TRUE(log.contains("ERROR: Could not find muxer"));
        EXPECT_FALSE(file_exists(dir.file("g.xyz")));
    }
}

// Two recordings that succeed although an expected piece never comes: the config packet of raw
// audio, then the whole audio stream of a recording that asked for both.
TEST(Recorder, RawAudioNeedsNoConfigAndDisabledAudioIsNotAwaited) {
    TempDir dir;
    EncodedPacket pcm;
    pcm.data.assign(3840, '\0');
    pcm.key = true;
    {
        LogCapture log;
        RecorderRun run(dir.file("a.wav"), TV_RECORD_FORMAT_WAV, false, true);
        ASSERT_TRUE(run.open_audio(AV_CODEC_ID_PCM_S16LE));
        EXPECT_EQ(run.push(&run.recorder.audio_packet_sink, pcm), TV_PUSH_OK);
        EXPECT_TRUE(run.finish());
        EXPECT_TRUE(log.contains("INFO: Recording started to wav file: " + dir.file("a.wav")));
        EXPECT_TRUE(log.contains("INFO: Recording complete to wav file: " + dir.file("a.wav")));
    }
    {
        // The device could not capture audio: the header is written with the video alone.
        LogCapture log;
        RecorderRun run(dir.file("b.mkv"), TV_RECORD_FORMAT_MKV, true, true);
        ASSERT_TRUE(run.open_video(AV_CODEC_ID_VP8, 64, 64));
        // Takes the place of open_audio(). Without it the recorder would go on waiting for an
        // audio header and finish() would fail, as in the "stopped before the audio header" case.
        run.recorder.audio_packet_sink.ops->disable(&run.recorder.audio_packet_sink);
        EncodedPacket frame;
        frame.data = "vp8";
        frame.key = true;
        EXPECT_EQ(run.push(&run.recorder.video_packet_sink, frame), TV_PUSH_OK);
        EXPECT_TRUE(run.finish());
        EXPECT_TRUE(log.contains("WARN: Audio stream recording disabled"));
        // After the end the sinks report a stopped recorder.
        EXPECT_EQ(run.push(&run.recorder.video_packet_sink, frame), TV_PUSH_STOPPED);
    }
}

}  // namespace

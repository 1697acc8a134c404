/*
 * Feeds encoded packets to a recorder through its video and audio sinks and keeps the outcome. The
 * constructor initialises and starts the recorder, feed opens the sinks and pushes, and finish
 * closes them and waits for the thread, while a callback notes the result. A sink must be opened
 * before it gets packets, with its configuration ahead of the media. The destructor cleans up
 * after runs that were left before the join.
 */
#include "recorder_run.h"

#include <gtest/gtest.h>

extern "C" {
#include <libavutil/channel_layout.h>
}

namespace tvtest {

RecorderRun::RecorderRun(const std::string &file, enum tv_record_format format, bool video,
                         bool audio, unsigned orientation) {
    // Static, so that the table outlives this constructor should the recorder keep the pointer.
    static const struct tv_recorder_callbacks cbs = {on_ended};
    bool ok = tv_recorder_init(&recorder, file.c_str(), format, video, audio, orientation, &cbs,
                               this);
    EXPECT_TRUE(ok);
    started = ok && tv_recorder_start(&recorder);
    EXPECT_TRUE(started);
}

// A run not yet joined, for instance after a failed assertion, is stopped first so that the join
// can return. Destroying comes last, when the thread no longer uses the recorder.
RecorderRun::~RecorderRun() {
    if (started && !joined_) {
        tv_recorder_stop(&recorder);
        tv_recorder_join(&recorder);
    }
    if (started) {
        tv_recorder_destroy(&recorder);
    }
}

// Counts the calls instead of setting a flag, so that join can tell a second notification from a
// single one.
void RecorderRun::on_ended(struct tv_recorder *, bool ok, void *userdata) {
    RecorderRun *run = (RecorderRun *) userdata;
    run->success = ok;
    ++run->ended;
}

bool RecorderRun::open_video(enum AVCodecID codec, int width, int height) {
    AVCodecParameters *par = avcodec_parameters_alloc();
    par->codec_type = AVMEDIA_TYPE_VIDEO;
    par->codec_id = codec;
    par->width = width;
    par->height = height;
    par->format = AV_PIX_FMT_YUV420P;
    struct tv_stream_session session = {(uint32_t) width, (uint32_t) height, false};
    struct tv_packet_sink *sink = &recorder.video_packet_sink;
    // The parameters and the session live just for this call; a sink has to copy what it wants to
    // keep.
    bool ok = sink->ops->open(sink, par, &session);
    avcodec_parameters_free(&par);
    return ok;
}

bool RecorderRun::open_audio(enum AVCodecID codec) {
    AVCodecParameters *par = avcodec_parameters_alloc();
    par->codec_type = AVMEDIA_TYPE_AUDIO;
    par->codec_id = codec;
    av_channel_layout_default(&par->ch_layout, 2);
    par->sample_rate = 48000;
    if (codec == AV_CODEC_ID_FLAC) {
        par->format = AV_SAMPLE_FMT_S16;
    }
    struct tv_packet_sink *sink = &recorder.audio_packet_sink;
    bool ok = sink->ops->open(sink, par, nullptr);
    avcodec_parameters_free(&par);
    return ok;
}

int RecorderRun::push(struct tv_packet_sink *sink, const EncodedPacket &p, bool config) {
    AVPacket *pkt = av_packet_alloc();
    EXPECT_EQ(av_new_packet(pkt, (int) p.data.size()), 0);
    memcpy(pkt->data, p.data.data(), p.data.size());
    // A configuration packet has no time. For media, dts equals pts because the streams contain no
    // reordered frames.
    pkt->pts = pkt->dts = config ? AV_NOPTS_VALUE : p.pts_us;
    if (p.key) {
        pkt->flags |= AV_PKT_FLAG_KEY;
    }
    int status = sink->ops->push(sink, pkt);
    av_packet_free(&pkt);
    return status;
}

// A failing ASSERT leaves this function but not the test that called it. Both sinks are opened
// before the first packet goes to either.
void RecorderRun::feed(const RecorderStream &video, const RecorderStream &audio) {
    bool v = video.codec != AV_CODEC_ID_NONE;
    bool a = audio.codec != AV_CODEC_ID_NONE;
    if (v) {
        ASSERT_TRUE(open_video(video.codec, video.width, video.height));
    }
    if (a) {
        ASSERT_TRUE(open_audio(audio.codec));
    }
    struct tv_packet_sink *vs = &recorder.video_packet_sink;
    struct tv_packet_sink *as = &recorder.audio_packet_sink;
    if (v && !video.stream.config.empty()) {
        EncodedPacket cfg;
        cfg.data = video.stream.config;
        ASSERT_EQ(push(vs, cfg, true), TV_PUSH_OK);
    }
    if (a && !audio.stream.config.empty()) {
        EncodedPacket cfg;
        cfg.data = audio.stream.config;
        ASSERT_EQ(push(as, cfg, true), TV_PUSH_OK);
    }
    size_t vi = 0;
    size_t ai = 0;
    size_t vn = v ? video.stream.packets.size() : 0;
    size_t an = a ? audio.stream.packets.size() : 0;
    while (vi < vn || ai < an) {
        // Merges by time, video first on a tie. Video at 0 and 33333 with audio at 0, 20000 and
        // 40000 goes V0, A0, A20000, V33333, A40000. Testing ai first keeps the audio index in
        // range.
        bool take_video = ai >= an
                       || (vi < vn
                           && video.stream.packets[vi].pts_us <= audio.stream.packets[ai].pts_us);
        if (take_video) {
            ASSERT_EQ(push(vs, video.stream.packets[vi++]), TV_PUSH_OK);
        } else {
            ASSERT_EQ(push(as, audio.stream.packets[ai++]), TV_PUSH_OK);
        }
    }
}

bool RecorderRun::finish() {
    // Without a started thread there is nothing to join.
    if (!started) {
        return false;
    }
    // As each demuxer does at the end of its stream.
    if (recorder.video_packet_sink.ops) {
        recorder.video_packet_sink.ops->close(&recorder.video_packet_sink);
    }
    if (recorder.audio_packet_sink.ops) {
        recorder.audio_packet_sink.ops->close(&recorder.audio_packet_sink);
    }
    return join();
}

// The result is read after the thread has ended. Setting joined_ keeps the destructor from joining
// a second time.
bool RecorderRun::join() {
    tv_recorder_join(&recorder);
    joined_ = true;
    EXPECT_EQ(ended, 1);
    return success;
}

}  // namespace tvtest

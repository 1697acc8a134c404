/*
 * Checks the decoder from both sides: the tests push packets into its packet sink as a demuxer
 * would, and recording frame sinks note what comes out. Decoding runs on the decoder's own thread,
 * so the recorded data sits behind a mutex and tests wait on condition variables, never on sleeps.
 * DecoderFixture keeps the order of calls: init, add sinks, start, open, push, close or stop,
 * join, destroy. drain() pushes a marker session behind the packets and waits for it to come out,
 * which tells that the packets ahead of it were handled. The last tests call the context creation
 * and the forced format choice directly, with a hardware choice that cannot be met.
 */
#include <chrono>
#include <condition_variable>
#include <filesystem>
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

using tvtest::avenc::EncodedStream;

// A frame sink that records what reaches it.
class RecordingSink {
public:
    // Plain copies of the frame's fields, so that nothing refers to the AVFrame once push has
    // returned. Video frames are checked by size, format and pts, audio frames by sample count,
    // rate and channels; tick is -1 when no receive time came with the frame.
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

    // The decoder only knows the address of box_.sink, and owner leads from there back to this
    // object. The sink must therefore stay in place and outlive the decoder using it, which is why
    // tests declare it before the fixture.
    RecordingSink() {
        box_.sink.ops = &ops;
        box_.owner = this;
    }
    struct tv_frame_sink *sink() { return &box_.sink; }

    // Read by open() on each call, so it has to be set before the fixture's open().
    bool refuse_open = false;
    bool gate_closed = false;  // push waits until open_gate()
    // The flag changes under the mutex that push() waits with, so the wake-up cannot fall between
    // push() testing the flag and going to sleep.
    void open_gate() {
        std::lock_guard<std::mutex> lock(mutex_);
        gate_closed = false;
        cv_.notify_all();
    }
    // Returns true once the decoder thread stands inside push() at the closed gate, and false
    // after 20 seconds, so that a decoder that never delivers fails the test instead of hanging
    // it.
    bool wait_blocked() {
        std::unique_lock<std::mutex> lock(mutex_);
        return cv_.wait_for(lock, std::chrono::seconds(20), [&] { return blocked_; });
    }
    int stop_after = -1;  // push returns 2 from this frame on

    // Hands out a copy, as the decoder thread may append to the list while the caller goes through
    // its result.
    std::vector<std::string> events() {
        std::lock_guard<std::mutex> lock(mutex_);
        return events_;
    }
    std::vector<Frame> frames() {
        std::lock_guard<std::mutex> lock(mutex_);
        return frames_;
    }
    // Looks through the whole list, so an event recorded before the call counts and returns at
    // once. Among the events, only those of push_session() notify the waiters; open() and close()
    // record theirs silently.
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
    // The sink must stay the first member: self() turns a pointer to it into a pointer to the Box,
    // which holds only while both share one address.
    struct Box {
        struct tv_frame_sink sink;
        RecordingSink *owner;
    };
    static RecordingSink *self(struct tv_frame_sink *sink) {
        return reinterpret_cast<Box *>(sink)->owner;
    }
    // The event is recorded before the answer, so a refused open still shows up as "open ..." but
    // without a later "close". With a session the size is added, as in "open h264 128x96"; audio
    // passes none and gives just "open opus".
    static bool open(struct tv_frame_sink *sink, const AVCodecContext *ctx,
                     const struct tv_stream_session *session) {
        RecordingSink *s = self(sink);
        std::lock_guard<std::mutex> lock(s->mutex_);
        std::string e = "open ";
        e += avcodec_get_name(ctx->codec_id);
        if (session) {
            e.append(" ").append(std::to_string(session->width)).append("x");
            e.append(std::to_string(session->height));
        }
        s->events_.push_back(e);
        return !s->refuse_open;
    }
    static void close(struct tv_frame_sink *sink) {
        RecordingSink *s = self(sink);
        std::lock_guard<std::mutex> lock(s->mutex_);
        s->events_.push_back("close");
    }
    // Called on the decoder thread. With the gate closed it sleeps here and so holds up the
    // decoder, while packets pushed by the test pile up in the queue.
    static int push(struct tv_frame_sink *sink, const AVFrame *frame) {
        RecordingSink *s = self(sink);
        std::unique_lock<std::mutex> lock(s->mutex_);
        // blocked_ is set before the notification, so wait_blocked() finds it true on waking. The
        // wait below releases the mutex, which lets open_gate() and the reading methods in.
        s->blocked_ = s->gate_closed;
        s->cv_.notify_all();
        s->cv_.wait(lock, [&] { return !s->gate_closed; });
        s->blocked_ = false;
        // With stop_after = 1 the first call sees 0 recorded frames and goes on; the second sees 1
        // and stops without recording. The default of -1 never stops.
        if (s->stop_after >= 0 && (int) s->frames_.size() >= s->stop_after) {
            return TV_PUSH_STOPPED;
        }
        // The values follow the order of Frame's members, and the receive time is taken from the
        // reference that the decoder carried over from the packet to the frame.
        s->frames_.push_back({frame->width, frame->height, frame->format, frame->pts,
                              tv_decoder_get_receive_time(frame->opaque_ref),
                              frame->nb_samples, frame->sample_rate,
                              frame->ch_layout.nb_channels});
        s->cv_.notify_all();
        return TV_PUSH_OK;
    }
    // Sessions share the event list with open and close, so their order can be compared too. The
    // text has to match what drain() waits for, and the notification is what wakes it.
    static int push_session(struct tv_frame_sink *sink, const struct tv_stream_session *session) {
        RecordingSink *s = self(sink);
        std::lock_guard<std::mutex> lock(s->mutex_);
        s->events_.push_back("session " + std::to_string(session->width) + "x"
                             + std::to_string(session->height));
        s->cv_.notify_all();
        return TV_PUSH_OK;
    }
    // The functions are given by position, so their order must follow the members of
    // tv_frame_sink_ops.
    static constexpr struct tv_frame_sink_ops ops = {open, close, push, push_session, nullptr};

    Box box_;
    std::mutex mutex_;
    std::condition_variable cv_;
    std::vector<std::string> events_;
    std::vector<Frame> frames_;
    // True only while push() waits at the gate; guarded by mutex_ like the lists above.
    bool blocked_ = false;
};

// Collects the decoder's end callback. The callback comes from another thread, so both results are
// written under the mutex; once wait() has returned true, ok holds the outcome.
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
    // Tests the count instead of relying on the notification, so an end that came before the call
    // is not missed. Gives up with false after 20 seconds.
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
    // Sinks are added before the thread starts, so it finds a complete list, and they are opened
    // in the order given here. The checks are EXPECT because gtest's ASSERT macros return from the
    // function, which a constructor does not allow.
    DecoderFixture(const char *name, struct tv_hwdec *hwdec, bool copy_opaque,
                   std::vector<RecordingSink *> sinks) {
        EXPECT_TRUE(tv_decoder_init(&decoder, name, hwdec, copy_opaque, &ended_cbs, &ended));
        for (RecordingSink *s : sinks) {
            tv_decoder_add_sink(&decoder, s->sink());
        }
        EXPECT_TRUE(tv_decoder_start(&decoder));
    }
    // An opened decoder is ended through its packet sink, as a demuxer does it; one whose open was
    // refused has nothing to close and is stopped instead. The join comes before destroy because
    // the thread still uses the decoder and, through the callback, ended. After this block no sink
    // is called any more, so tests can compare complete event lists.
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
    // Remembers the answer for the destructor, which must not close a sink that refused to open.
    // The session is null for audio.
    bool open(const AVCodecParameters *par, const struct tv_stream_session *session) {
        opened = sink()->ops->open(sink(), par, session);
        return opened;
    }
    // Clears the flag so that the destructor does not close a second time and takes the stop
    // branch.
    void close() {
        sink()->ops->close(sink());
        opened = false;
    }

    struct tv_decoder decoder;
    // Its address is the callback's userdata, so the fixture must not move while the thread runs.
    Ended ended;
    bool opened = false;
};

// Items are handled in order: once a session pushed after the packets reaches the sink, every
// packet before it was decoded.
bool drain(DecoderFixture *f, RecordingSink *sink) {
    // A size of 1x1 is used by no stream in these tests, so its event cannot be taken for a real
    // session.
    static const struct tv_stream_session marker = {1, 1, false};
    // A decoder whose thread has ended refuses the marker; returning here spares the 20 seconds of
    // waiting for an event that cannot come.
    if (f->sink()->ops->push_session(f->sink(), &marker) != TV_PUSH_OK) {
        return false;
    }
    // The marker stays in the sink's list, so a second drain on the same sink would be satisfied
    // at once by the first one's event. Each test drains a sink only once.
    return sink->wait_event("session 1x1");
}

// encoder is the FFmpeg encoder that makes the test stream; codec is the name avcodec_get_name()
// gives for the result, which the sink's "open" event must contain.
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
    ASSERT_TRUE(tvtest::avenc::encode_video(c.encoder, 128, 96, 12, &stream, &error)) << error;
    ASSERT_GE(stream.packets.size(), 12u);

    // The check for a DEBUG line near the end needs this level.
    tv_set_log_level(TV_LOG_LEVEL_DEBUG);
    tvtest::LogCapture log;
    struct tv_hwdec hwdec;
    ASSERT_TRUE(tv_hwdec_init(&hwdec, AV_HWDEVICE_TYPE_NONE, false));
    RecordingSink sink;
    // The lookup goes by pts because frames leave the decoder in display order, which need not be
    // the order of the packets when a stream has B-frames.
    std::map<int64_t, int64_t> tick_of_pts;
    {
        // The inner block ends the decoder before the results are read: the fixture's destructor
        // closes and joins, so "close" is in the list by then.
        DecoderFixture f("video", &hwdec, true, {&sink});
        // The same size as the encoded pictures, hence the later check that no size warning was
        // logged.
        struct tv_stream_session session = {128, 96, false};
        ASSERT_TRUE(f.open(stream.par, &session));
        int64_t tick = 5000000;
        for (AVPacket *p : stream.packets) {
            // Each step is far larger than the part added from the pts, so the ticks keep rising
            // and no two packets share one. A tick that lands on the wrong frame is therefore
            // noticed.
            tick += 16667 + (int64_t) (p->pts % 7);  // unrelated to pts
            ASSERT_TRUE(tvtest::avenc::set_packet_tick(p, tick));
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
        // Checked first because operator[] would insert a 0 for a missing pts and hide the real
        // cause of the failure.
        ASSERT_TRUE(tick_of_pts.count(fr.pts)) << fr.pts;
        EXPECT_EQ(tick_of_pts[fr.pts], fr.tick) << "pts " << fr.pts;
    }
    // The whole list is compared: one open carrying the session's size, the marker of drain(), one
    // close, and nothing else.
    std::string opened = "open ";
    opened.append(c.codec).append(" 128x96");
    EXPECT_EQ((std::vector<std::string>{opened,
                                        "session 1x1", "close"}),
              sink.events());
    EXPECT_TRUE(log.contains(std::string("DEBUG: Decoder 'video': ")));
    EXPECT_FALSE(log.contains("Unexpected video size"));
    // The decoder was given this struct's address, so it is destroyed only after the fixture's
    // block has ended the decoder.
    tv_hwdec_destroy(&hwdec);
}

// The test names use the codec and not the encoder, since gtest does not accept a hyphen in a name
// such as "libaom-av1".
INSTANTIATE_TEST_SUITE_P(Codecs, VideoDecoding,
                         ::testing::Values(VideoCase{"libx264", "h264"},
                                           VideoCase{"libx265", "hevc"},
                                           VideoCase{"libaom-av1", "av1"},
                                           VideoCase{"libvpx", "vp8"},
                                           VideoCase{"libvpx-vp9", "vp9"}),
                         [](const auto &info) { return std::string(info.param.codec); });

// The packets do carry a receive time, but with copy_opaque false it must not reach the frames,
// and reading it from them gives -1. The null hwdec means that no hardware choice is made at all.
TEST(Decoder, WithoutCopyOpaqueFramesCarryNoReceiveTime) {
    EncodedStream stream;
    std::string error;
    ASSERT_TRUE(tvtest::avenc::encode_video("libx264", 64, 64, 3, &stream, &error)) << error;
    RecordingSink sink;
    {
        DecoderFixture f("video", nullptr, false, {&sink});
        struct tv_stream_session session = {64, 64, false};
        ASSERT_TRUE(f.open(stream.par, &session));
        for (AVPacket *p : stream.packets) {
            ASSERT_TRUE(tvtest::avenc::set_packet_tick(p, 123456));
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

// Counts samples instead of frames, since the codecs cut the audio into frames of different
// lengths.
TEST_P(AudioDecoding, EverySampleReachesTheSink) {
    const AudioCase &c = GetParam();
    EncodedStream stream;
    std::string error;
    ASSERT_TRUE(tvtest::avenc::encode_audio(c.encoder, 300, &stream, &error)) << error;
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
    // The margin of 2048 samples is two AAC frames of 1024, and a little more than two 20 ms Opus
    // frames of 960 at 48000 Hz.
    EXPECT_LE(samples, stream.samples + 2048);
    std::string opened = "open ";
    opened += c.codec;
    // No session was passed to open, so the event ends after the codec name.
    EXPECT_EQ(opened, sink.events().front());
}

INSTANTIATE_TEST_SUITE_P(Codecs, AudioDecoding,
                         ::testing::Values(AudioCase{"libopus", "opus"},
                                           AudioCase{"aac", "aac"},
                                           AudioCase{"flac", "flac"},
                                           AudioCase{"pcm_s16le", "pcm_s16le"}),
                         [](const auto &info) { return std::string(info.param.codec); });

}  // namespace

namespace {

// Stereo with 16 bits takes 4 bytes per sample, and PCM decoding changes nothing, so a packet's
// size alone sets the sample count of its frame: 3840 bytes give 960 samples. The caller frees the
// result.
AVCodecParameters *pcm_parameters() {
    AVCodecParameters *par = avcodec_parameters_alloc();
    par->codec_type = AVMEDIA_TYPE_AUDIO;
    par->codec_id = AV_CODEC_ID_PCM_S16LE;
    par->sample_rate = 48000;
    av_channel_layout_default(&par->ch_layout, 2);
    par->format = AV_SAMPLE_FMT_S16;
    return par;
}

// Makes a packet of silence that the caller has to free. av_new_packet() resets the fields to
// their defaults, so the timestamps are set after it.
AVPacket *pcm_packet(int size, int64_t pts) {
    AVPacket *p = av_packet_alloc();
    av_new_packet(p, size);
    memset(p->data, 0, (size_t) size);
    p->pts = p->dts = pts;
    return p;
}

TEST(Decoder, SinksOpenInOrderAndARefusalClosesTheOpenedOnes) {
    AVCodecParameters *par = pcm_parameters();
    RecordingSink first;
    RecordingSink second;
    second.refuse_open = true;
    {
        // The second sink refuses after the first has opened, so the decoder must close the first
        // again. The fixture's open() returns false, and its destructor then only stops the
        // thread.
        DecoderFixture f("audio", nullptr, false, {&first, &second});
        EXPECT_FALSE(f.open(par, nullptr));
    }
    EXPECT_EQ((std::vector<std::string>{"open pcm_s16le", "close"}), first.events());
    EXPECT_EQ((std::vector<std::string>{"open pcm_s16le"}), second.events());
    avcodec_parameters_free(&par);
}

// Without a decoder for the codec, open fails before any sink is asked, so the sink's event list
// stays empty.
TEST(Decoder, UnknownCodecIsRefused) {
    tvtest::LogCapture log;
    AVCodecParameters *par = avcodec_parameters_alloc();
    par->codec_type = AVMEDIA_TYPE_VIDEO;
    par->codec_id = AV_CODEC_ID_NONE;
    RecordingSink sink;
    {
        DecoderFixture f("video", nullptr, false, {&sink});
        EXPECT_FALSE(f.open(par, nullptr));
    }
    EXPECT_TRUE(log.contains("ERROR: Decoder 'video': no decoder for none"));
    EXPECT_TRUE(sink.events().empty());
    avcodec_parameters_free(&par);
}

// A sink that stops taking frames ends the thread normally; a broken packet is a failure.
TEST(Decoder, EndsOkWhenASinkStopsAndFailsOnBadData) {
    AVCodecParameters *par = pcm_parameters();
    {
        RecordingSink sink;
        // The first frame is recorded and the second makes the sink stop, which ends the thread
        // while a third packet may still be queued.
        sink.stop_after = 1;
        DecoderFixture f("audio", nullptr, false, {&sink});
        ASSERT_TRUE(f.open(par, nullptr));
        for (int i = 0; i < 3; ++i) {
            // 3840 bytes are 960 samples, or 20 ms at 48000 Hz, so the timestamps step by 20000
            // microseconds.
            AVPacket *p = pcm_packet(3840, i * 20000);
            // The result is ignored on purpose: the thread may already have ended when the last
            // packet is pushed, which then gives TV_PUSH_STOPPED.
            f.sink()->ops->push(f.sink(), p);
            // Freed while the decoder may not have reached it yet, so the queue must hold its own
            // reference to the data.
            av_packet_free(&p);
        }
        ASSERT_TRUE(f.ended.wait());
        EXPECT_TRUE(f.ended.ok);
        EXPECT_EQ(1u, sink.frames().size());
        // The thread ended: the decoder refuses further packets.
        AVPacket *p = pcm_packet(3840, 100000);
        EXPECT_EQ(TV_PUSH_STOPPED, f.sink()->ops->push(f.sink(), p));
        av_packet_free(&p);
    }
    {
        tvtest::LogCapture log;
        RecordingSink sink;
        DecoderFixture f("audio", nullptr, false, {&sink});
        ASSERT_TRUE(f.open(par, nullptr));
        AVPacket *p = pcm_packet(3, 0);  // not a whole sample
        // The push only queues the packet and succeeds; the error arises later on the decoder
        // thread and is reported through the end callback.
        EXPECT_EQ(TV_PUSH_OK, f.sink()->ops->push(f.sink(), p));
        av_packet_free(&p);
        ASSERT_TRUE(f.ended.wait());
        EXPECT_FALSE(f.ended.ok);
        EXPECT_TRUE(log.contains("ERROR: Decoding (audio) failed"));
    }
    avcodec_parameters_free(&par);
}

TEST(Decoder, ConfigurationPacketsAreDroppedAndStopRefusesPackets) {
    AVCodecParameters *par = pcm_parameters();
    RecordingSink sink;
    DecoderFixture f("audio", nullptr, false, {&sink});
    ASSERT_TRUE(f.open(par, nullptr));
    // A missing pts is what marks a packet as configuration. Its 3 bytes are less than one 4-byte
    // sample, so decoding it would end the thread with a failure.
    AVPacket *config = pcm_packet(3, AV_NOPTS_VALUE);  // would fail if it were decoded
    EXPECT_EQ(TV_PUSH_OK, f.sink()->ops->push(f.sink(), config));
    AVPacket *p = pcm_packet(3840, 0);
    EXPECT_EQ(TV_PUSH_OK, f.sink()->ops->push(f.sink(), p));
    ASSERT_TRUE(drain(&f, &sink));
    // One frame for two packets: the configuration was dropped. The frame holds 3840 / 4 = 960
    // samples.
    ASSERT_EQ(1u, sink.frames().size());
    EXPECT_EQ(960, sink.frames()[0].nb_samples);

    // A stop counts as a normal end, so ok is true. Afterwards packets and sessions are both
    // refused.
    tv_decoder_stop(&f.decoder);
    ASSERT_TRUE(f.ended.wait());
    EXPECT_TRUE(f.ended.ok);
    // The same packet can be pushed again because a push leaves it with the caller, who frees it
    // below.
    EXPECT_EQ(TV_PUSH_STOPPED, f.sink()->ops->push(f.sink(), p));
    struct tv_stream_session session = {1, 1, false};
    EXPECT_EQ(TV_PUSH_STOPPED, f.sink()->ops->push_session(f.sink(), &session));
    av_packet_free(&config);
    av_packet_free(&p);
    avcodec_parameters_free(&par);
}

// The queue grows past its first capacity while the sink holds the thread on the first frame.
TEST(Decoder, QueueKeepsOrderWhileGrowing) {
    AVCodecParameters *par = pcm_parameters();
    RecordingSink sink;
    sink.gate_closed = true;
    DecoderFixture f("audio", nullptr, false, {&sink});
    ASSERT_TRUE(f.open(par, nullptr));
    AVPacket *first = pcm_packet(4, 0);
    ASSERT_EQ(TV_PUSH_OK, f.sink()->ops->push(f.sink(), first));
    av_packet_free(&first);
    // From here on the thread sits in the sink with the first frame and takes nothing from the
    // queue, so the 39 packets pushed next must all be kept there.
    ASSERT_TRUE(sink.wait_blocked());
    // The thread is "tessview-aud-dec", cut by Linux to 15 characters.
    bool named = false;
    for (const auto &task : std::filesystem::directory_iterator("/proc/self/task")) {
        // Linux has one directory per thread under /proc/self/task, and its comm file ends with a
        // newline, which is part of the comparison.
        named = named || tvtest::read_file(task.path().string() + "/comm") == "tessview-aud-de\n";
    }
    EXPECT_TRUE(named);
    for (int i = 1; i < 40; ++i) {
        // The size encodes the position: packet 5 has 24 bytes and decodes to 6 samples. The loop
        // at the end recognises a lost or swapped packet by its sample count.
        AVPacket *p = pcm_packet(4 * (i + 1), i * 1000);
        ASSERT_EQ(TV_PUSH_OK, f.sink()->ops->push(f.sink(), p));
        av_packet_free(&p);
    }
    // Read straight from the decoder: the other thread is held at the gate and this one has
    // stopped pushing, so the value cannot change here.
    EXPECT_GT(f.decoder.queue.cap, 10u);
    sink.open_gate();
    ASSERT_TRUE(drain(&f, &sink));
    std::vector<RecordingSink::Frame> frames = sink.frames();
    ASSERT_EQ(40u, frames.size());
    for (int i = 0; i < 40; ++i) {
        EXPECT_EQ(i + 1, frames[i].nb_samples);
    }
    avcodec_parameters_free(&par);
}

TEST(Decoder, WarnsOnceWhenTheFrameSizeIsNotTheSessionSize) {
    EncodedStream stream;
    std::string error;
    ASSERT_TRUE(tvtest::avenc::encode_video("libx264", 64, 48, 3, &stream, &error)) << error;
    tvtest::LogCapture log;
    RecordingSink sink;
    {
        DecoderFixture f("video", nullptr, false, {&sink});
        // Far from the 64x48 of the stream, so each of the frames would give reason to warn.
        struct tv_stream_session session = {1920, 1080, false};
        ASSERT_TRUE(f.open(stream.par, &session));
        for (AVPacket *p : stream.packets) {
            ASSERT_EQ(TV_PUSH_OK, f.sink()->ops->push(f.sink(), p));
        }
        ASSERT_TRUE(drain(&f, &sink));
    }
    // Counted line by line, since contains() would not tell one warning from three.
    int warnings = 0;
    for (const std::string &line : log.lines()) {
        if (line == "WARN: Unexpected video size: 64x48 (expected 1920x1080)") {
            ++warnings;
        }
    }
    EXPECT_EQ(1, warnings);
    EXPECT_TRUE(log.contains("WARN: The encoder did not respect the requested size, please retry "
                             "with a lower resolution (-m/--max-size)"));
}

}  // namespace

namespace {

// A VideoToolbox choice as it would stand on a Mac; no decoder here offers it.
struct tv_hwdec videotoolbox_hwdec(bool forced) {
    return {"videotoolbox", AV_HWDEVICE_TYPE_VIDEOTOOLBOX, forced, nullptr};
}

TEST(DecoderHwdec, UnsupportedHardwareFallsBackUnlessForced) {
    const AVCodec *codec = avcodec_find_decoder(AV_CODEC_ID_H264);
    AVCodecParameters *par = avcodec_parameters_alloc();
    par->codec_type = AVMEDIA_TYPE_VIDEO;
    par->codec_id = AV_CODEC_ID_H264;
    {
        tvtest::LogCapture log;
        struct tv_hwdec hwdec = videotoolbox_hwdec(false);
        // Not forced: the result is a software context without a device, and the log must consist
        // of exactly these two warnings, the reason and the consequence. The caller owns the
        // context and frees it.
        AVCodecContext *ctx = tv_decoder_create_context("video", codec, par, &hwdec, false);
        ASSERT_TRUE(ctx);
        EXPECT_EQ(nullptr, ctx->hw_device_ctx);
        EXPECT_TRUE(ctx->flags & AV_CODEC_FLAG_LOW_DELAY);
        EXPECT_EQ((std::vector<std::string>{
                      "WARN: videotoolbox is not supported by the h264 decoder",
                      "WARN: Decoder 'video': hardware decoding unavailable, using software "
                      "decoding"}),
                  log.lines());
        avcodec_free_context(&ctx);
    }
    {
        tvtest::LogCapture log;
        struct tv_hwdec hwdec = videotoolbox_hwdec(true);
        // The same choice, but forced: there is no context to free, and an error is logged in
        // place of the fallback.
        EXPECT_EQ(nullptr, tv_decoder_create_context("video", codec, par, &hwdec, false));
        EXPECT_TRUE(log.contains("ERROR: Decoder 'video': hardware decoding unavailable"));
    }
    avcodec_parameters_free(&par);
}

TEST(DecoderHwdec, ForcedFormatRefusesSoftwareFrames) {
    tvtest::LogCapture log;
    struct tv_hwdec hwdec = videotoolbox_hwdec(true);
    AVCodecContext *ctx = avcodec_alloc_context3(avcodec_find_decoder(AV_CODEC_ID_H264));
    // The format callback gets only the codec context, so it finds the hardware choice through
    // opaque.
    ctx->opaque = &hwdec;
    // The list ends with AV_PIX_FMT_NONE, as FFmpeg passes it. The context has no device, and
    // neither the VideoToolbox entry nor the software format may be chosen; the answer NONE tells
    // FFmpeg that no format is acceptable.
    const enum AVPixelFormat offered[] = {AV_PIX_FMT_VIDEOTOOLBOX, AV_PIX_FMT_YUV420P,
                                          AV_PIX_FMT_NONE};
    EXPECT_EQ(AV_PIX_FMT_NONE, tv_hwdec_get_format_forced(ctx, offered));
    EXPECT_TRUE(log.contains("ERROR: videotoolbox cannot decode this stream"));
    avcodec_free_context(&ctx);
}

// Without a device the video decoder runs in software even with a hardware choice.
TEST(DecoderHwdec, UnforcedHardwareChoiceDecodesInSoftware) {
    EncodedStream stream;
    std::string error;
    ASSERT_TRUE(tvtest::avenc::encode_video("libx264", 64, 64, 3, &stream, &error)) << error;
    struct tv_hwdec hwdec = videotoolbox_hwdec(false);
    RecordingSink sink;
    {
        DecoderFixture f("video", &hwdec, false, {&sink});
        struct tv_stream_session session = {64, 64, false};
        ASSERT_TRUE(f.open(stream.par, &session));
        for (AVPacket *p : stream.packets) {
            ASSERT_EQ(TV_PUSH_OK, f.sink()->ops->push(f.sink(), p));
        }
        ASSERT_TRUE(drain(&f, &sink));
        // No end was reported although all packets are through, so the missing hardware did not
        // make the decoding fail.
        EXPECT_EQ(0, f.ended.count);
    }
    EXPECT_EQ(3u, sink.frames().size());
}

}  // namespace

// Each codec devsim's server encodes, read from the device socket by the demuxer and decoded:
// frames come out, and every video frame carries the time its packet arrived.
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <gtest/gtest.h>
#include <mutex>
#include <string>
#include <thread>

#include "decoder.h"
#include "demuxer.h"
#include "devsim/devsim.h"
#include "fake_adb.h"
#include "server_run.h"
#include "tessview.h"
#include "test_support.h"

namespace {

using namespace std::chrono_literals;

// Counts what a decoder hands over.
struct CountingSink {
    struct tv_frame_sink sink;  // first: the operations find the counter from it
    // Guards the counters: push changes them while the test body is still polling for enough
    // output.
    std::mutex mutex;
    int frames = 0;
    int frames_with_receive_time = 0;
    // Adds up nb_samples, which FFmpeg fills for audio frames only, so it stays 0 for a video
    // codec.
    int64_t samples = 0;
    int width = 0;

    CountingSink() { sink.ops = &kOps; }

    // The cast from member to owner holds only because sink sits at offset 0; a field placed above
    // it would shift every counter that push writes.
    static CountingSink *of(struct tv_frame_sink *s) { return reinterpret_cast<CountingSink *>(s); }
    static bool open(struct tv_frame_sink *, const AVCodecContext *,
                     const struct tv_stream_session *) {
        return true;
    }
    static void close(struct tv_frame_sink *) {}
    // Copies numbers out of the frame and keeps no reference to it, so there is nothing to release
    // afterwards.
    static int push(struct tv_frame_sink *s, const AVFrame *frame) {
        CountingSink *c = of(s);
        std::lock_guard<std::mutex> lock(c->mutex);
        ++c->frames;
        c->width = frame->width;
        c->samples += frame->nb_samples;
        // A frame without a receive time still counts in frames, so a single one makes the two
        // counters differ and fails the equality check at the end.
        if (tv_decoder_get_receive_time(frame->opaque_ref) > 0) {
            ++c->frames_with_receive_time;
        }
        return 0;
    }
    static constexpr tv_frame_sink_ops kOps = {open, close, push, nullptr, nullptr};
};

// Userdata shared by the demuxer and decoder callbacks. The fields are atomic because the test
// body reads demuxer while the session is still running.
struct Ended {
    // -1 means no end reported yet; the wait loop goes on only while this is negative.
    std::atomic<int> demuxer{-1};
    std::atomic<bool> decoder_failed{false};
};

const tv_demuxer_callbacks kDemuxerCbs = {
    [](struct tv_demuxer *, enum tv_demuxer_status status, void *userdata) {
        // Any status, good or bad, cuts the wait short; the counters then decide whether the test
        // passes.
        static_cast<Ended *>(userdata)->demuxer = (int) status;
    },
};
const tv_decoder_callbacks kDecoderCbs = {
    [](struct tv_decoder *, bool ok, void *userdata) {
        if (!ok) {
            static_cast<Ended *>(userdata)->decoder_failed = true;
        }
    },
};

// One codec to test: video selects the stream, the socket and the final checks, and name labels
// failures and the generated test.
struct CodecCase {
    const char *name;
    bool video;
    enum tv_codec codec;
};

class DecodeDevsim : public ::testing::TestWithParam<CodecCase> {
protected:
    void SetUp() override {
        adb_port_ = std::to_string(tvtest::free_port());
        // The environment is set before devsim starts, so that the child process inherits it. The
        // temporary HOME and the free port keep this test's adb server apart from any other on the
        // machine.
        setenv("HOME", home_.path().c_str(), 1);
        setenv("ANDROID_ADB_SERVER_PORT", adb_port_.c_str(), 1);
        setenv("TESSVIEW_SERVER_PATH", (std::string(BM_BINARY_DIR) + "/app/tessview-server").c_str(),
               1);
        // A heap copy, because TearDown frees it.
        adb_executable = strdup("/usr/bin/adb");
        std::string error;
        ASSERT_TRUE(devsim_.start(DEVSIM_PROGRAM,
                                  {"device", "--profile", "phone", "--adb", "/usr/bin/adb",
                                   "--adb-port", adb_port_},
                                  1, 60s, &error))
            << error;
    }
    // Also runs when the assertion in SetUp fails. The -P option limits kill-server to this test's
    // adb server, and adb_executable is cleared after the free so that no dangling pointer stays
    // in the global.
    void TearDown() override {
        devsim_.stop();
        tvtest::run_process({"/usr/bin/adb", "-P", adb_port_, "kill-server"});
        free(adb_executable);
        adb_executable = nullptr;
    }

    tvtest::TempDir home_;
    std::string adb_port_;
    devsim::DevsimProcess devsim_;
};

TEST_P(DecodeDevsim, FramesFromTheDeviceSocket) {
    const CodecCase &c = GetParam();
    tv_server_params params = tv_server_params_default;
    params.scid = 0x1234;
    params.req_serial = devsim_.ready()[0].serial.c_str();
    // Just one of the two streams is requested, so a failure belongs to the codec under test.
    params.video = c.video;
    params.audio = !c.video;
    params.control = false;
    params.max_size = 256;
    if (c.video) {
        params.video_codec = c.codec;
    } else {
        params.audio_codec = c.codec;
    }
    tvtest::ServerRun run(params);
    ASSERT_TRUE(run.run());
    struct tv_socket *socket = c.video ? run.server.video_socket : run.server.audio_socket;
    ASSERT_TRUE(socket);

    Ended ended;
    CountingSink counter;
    struct tv_decoder decoder;
    ASSERT_TRUE(tv_decoder_init(&decoder, c.video ? "video" : "audio", nullptr, c.video,
                                &kDecoderCbs, &ended));
    // The chain is socket, demuxer, decoder, counter. Both links are made before either start
    // call, so the first packets already have somewhere to go.
    tv_decoder_add_sink(&decoder, &counter.sink);
    struct tv_demuxer demuxer;
    tv_demuxer_init(&demuxer, c.video ? "video" : "audio", socket, c.video, &kDemuxerCbs, &ended);
    tv_demuxer_add_sink(&demuxer, &decoder.packet_sink);
    ASSERT_TRUE(tv_decoder_start(&decoder));
    ASSERT_TRUE(tv_demuxer_start(&demuxer));

    // A few frames (or half a second of audio) is enough to show the whole path works.
    auto deadline = std::chrono::steady_clock::now() + 20s;
    auto enough = [&] {
        std::lock_guard<std::mutex> lock(counter.mutex);
        return c.video ? counter.frames >= 5 : counter.samples >= 24000;
    };
    // Ends on enough output, on the deadline or on an early end of the demuxer. The last two fail
    // no check here; the counts below do that.
    while (!enough() && std::chrono::steady_clock::now() < deadline && ended.demuxer < 0) {
        std::this_thread::sleep_for(20ms);
    }
    run.stop_and_join();  // shuts the sockets down: the demuxer sees the end of the stream
    // The demuxer feeds the decoder, so it is joined first: no packet can arrive at a decoder that
    // is being stopped or destroyed.
    tv_demuxer_join(&demuxer);
    tv_decoder_stop(&decoder);
    tv_decoder_join(&decoder);
    tv_decoder_destroy(&decoder);

    EXPECT_FALSE(ended.decoder_failed);
    std::lock_guard<std::mutex> lock(counter.mutex);
    if (c.video) {
        EXPECT_GE(counter.frames, 5) << c.name;
        EXPECT_EQ(counter.frames_with_receive_time, counter.frames) << c.name;
        EXPECT_GT(counter.width, 0);
        // max_size limits the device's picture, so a width above 256 would mean that the parameter
        // did not take effect.
        EXPECT_LE(counter.width, 256);
    } else {
        EXPECT_GE(counter.samples, 24000) << c.name;
    }
}

// The lambda turns each codec name into the test's suffix, such as h264; GoogleTest needs these
// suffixes to be unique and free of punctuation.
INSTANTIATE_TEST_SUITE_P(Codecs, DecodeDevsim,
                         ::testing::Values(CodecCase{"h264", true, TV_CODEC_H264},
                                           CodecCase{"h265", true, TV_CODEC_H265},
                                           CodecCase{"av1", true, TV_CODEC_AV1},
                                           CodecCase{"vp8", true, TV_CODEC_VP8},
                                           CodecCase{"vp9", true, TV_CODEC_VP9},
                                           CodecCase{"opus", false, TV_CODEC_OPUS},
                                           CodecCase{"aac", false, TV_CODEC_AAC},
                                           CodecCase{"flac", false, TV_CODEC_FLAC},
                                           CodecCase{"raw", false, TV_CODEC_RAW}),
                         [](const auto &info) { return std::string(info.param.name); });

}  // namespace

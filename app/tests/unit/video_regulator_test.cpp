// The video regulator driven by a clock the test advances: every decision of the buffering
// thread is taken at a known tick, and the test waits until the thread is idle again.
#include <gtest/gtest.h>

#include <SDL2/SDL_timer.h>
#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

#include "test_support.h"
#include "trait/packet_sink.h"
#include "video_regulator.h"

namespace {

// One thing the regulator handed to its sink, and the tick at which it did.
struct Delivered {
    bool is_session;
    int64_t pts;
    uint32_t session_width;
    tv_tick at;
};

struct RecordingSink {
    tv_frame_sink sink;  // first
    std::mutex mutex;
    std::vector<Delivered> delivered;
    std::atomic<tv_tick> *now;
    int fail_at = -1;  // push status 1 for this frame index
    bool opened = false;
    bool closed = false;

    static RecordingSink *from(tv_frame_sink *s) { return reinterpret_cast<RecordingSink *>(s); }
    static bool open(tv_frame_sink *s, const AVCodecContext *, const tv_stream_session *) {
        from(s)->opened = true;
        return true;
    }
    static void close(tv_frame_sink *s) { from(s)->closed = true; }
    static int push(tv_frame_sink *s, const AVFrame *frame) {
        RecordingSink *r = from(s);
        std::lock_guard<std::mutex> lock(r->mutex);
        if ((int) r->delivered.size() == r->fail_at) {
            return TV_PUSH_FAILED;
        }
        r->delivered.push_back({false, frame->pts, 0, r->now->load()});
        return TV_PUSH_OK;
    }
    static int push_session(tv_frame_sink *s, const tv_stream_session *session) {
        RecordingSink *r = from(s);
        std::lock_guard<std::mutex> lock(r->mutex);
        r->delivered.push_back({true, 0, session->width, r->now->load()});
        return TV_PUSH_OK;
    }
    std::vector<Delivered> snapshot() {
        std::lock_guard<std::mutex> lock(mutex);
        return delivered;
    }
};

const tv_frame_sink_ops kRecordingOps = {
    RecordingSink::open, RecordingSink::close, RecordingSink::push, RecordingSink::push_session,
    nullptr,
};

class VideoRegulatorTest : public ::testing::Test {
protected:
    static constexpr tv_tick kDelay = TV_TICK_FROM_MS(100);
    static constexpr tv_tick kStart = TV_TICK_FROM_SEC(10);

    void SetUp() override {
        now_ = kStart;
        sink_.sink.ops = &kRecordingOps;
        sink_.now = &now_;
        ASSERT_TRUE(tv_video_regulator_init(&vr_, kDelay));
        tv_video_regulator_add_sink(&vr_, &sink_.sink);
        tv_video_regulator_clock clock = {clock_now, clock_wait, this};
        tv_video_regulator_set_clock(&vr_, &clock);
        ctx_ = avcodec_alloc_context3(nullptr);
        ASSERT_NE(ctx_, nullptr);
    }

    void TearDown() override {
        if (opened_) {
            close();
        }
        tv_video_regulator_destroy(&vr_);
        avcodec_free_context(&ctx_);
    }

    void open() {
        tv_stream_session session = {1080, 2400, false};
        ASSERT_TRUE(vr_.frame_sink.ops->open(&vr_.frame_sink, ctx_, &session));
        opened_ = true;
        settle();
    }

    void close() {
        vr_.frame_sink.ops->close(&vr_.frame_sink);
        opened_ = false;
    }

    // Pushes a frame whose packet was received at `received` (the clock is moved there first,
    // unless told otherwise).
    int push(int64_t pts, tv_tick received, bool move_clock = true) {
        if (move_clock) {
            advance(received);
        }
        AVFrame *frame = av_frame_alloc();
        frame->pts = pts;
        frame->width = 16;
        frame->height = 16;
        frame->format = AV_PIX_FMT_YUV420P;
        EXPECT_EQ(av_frame_get_buffer(frame, 0), 0);
        EXPECT_TRUE(tv_frame_set_receive_tick(frame, received));
        int status = vr_.frame_sink.ops->push(&vr_.frame_sink, frame);
        av_frame_free(&frame);
        kick();
        return status;
    }

    int push_session(uint32_t width) {
        tv_stream_session session = {width, 100, false};
        int status = vr_.frame_sink.ops->push_session(&vr_.frame_sink, &session);
        kick();
        return status;
    }

    // Moves the clock and lets the thread see it.
    void advance(tv_tick to) {
        tv_mutex_lock(&vr_.mutex);
        now_ = to;
        kick_locked();
        tv_mutex_unlock(&vr_.mutex);
        settle();
    }

    void kick() {
        tv_mutex_lock(&vr_.mutex);
        kick_locked();
        tv_mutex_unlock(&vr_.mutex);
        settle();
    }

    // Waits until the buffering thread waits again after the last kick (or has ended).
    void settle() {
        // The limit only turns a hang into a failure.
        const tv_tick give_up = tv_tick_now() + TV_TICK_FROM_SEC(20);
        while (tv_tick_now() < give_up) {
            tv_mutex_lock(&vr_.mutex);
            bool idle = (waiting_ && seen_kick_ == kicks_) || vr_.stopped;
            tv_mutex_unlock(&vr_.mutex);
            if (idle) {
                return;
            }
            SDL_Delay(0);
            std::this_thread::yield();
        }
        FAIL() << "the buffering thread did not settle";
    }

    // Advances the clock in steps of `step` up to `to`, letting the thread act at every step.
    void run_until(tv_tick to, tv_tick step = TV_TICK_FROM_MS(1)) {
        for (tv_tick t = now_ + step; t <= to; t += step) {
            advance(t);
        }
    }

    tv_video_regulator vr_{};
    RecordingSink sink_;
    AVCodecContext *ctx_ = nullptr;
    bool opened_ = false;
    std::atomic<tv_tick> now_{0};

private:
    void kick_locked() {
        kicks_++;
        if (wait_cond_) {
            tv_cond_broadcast(wait_cond_);
        }
    }

    static tv_tick clock_now(void *userdata) {
        return static_cast<VideoRegulatorTest *>(userdata)->now_.load();
    }

    static bool clock_wait(void *userdata, tv_cond *cond, tv_mutex *mutex, tv_tick deadline) {
        auto *t = static_cast<VideoRegulatorTest *>(userdata);
        t->waiting_ = true;
        t->seen_kick_ = t->kicks_;
        t->wait_cond_ = cond;
        tv_cond_wait(cond, mutex);
        t->waiting_ = false;
        t->wait_cond_ = nullptr;
        return deadline < 0 || t->now_.load() < deadline;
    }

    // Guarded by the regulator's mutex.
    bool waiting_ = false;
    uint64_t kicks_ = 0;
    uint64_t seen_kick_ = 0;
    tv_cond *wait_cond_ = nullptr;
};

TEST(VideoRegulatorMath, AverageOffsetAndDeadline) {
    // The first sample sets the average; after 32 frames a sample weighs 1/32.
    EXPECT_EQ(tv_video_regulator_average_offset(0, 1, 5000), 5000);
    EXPECT_EQ(tv_video_regulator_average_offset(5000, 2, 5000), 5000);
    EXPECT_EQ(tv_video_regulator_average_offset(0, 32, 3200), 100);
    EXPECT_EQ(tv_video_regulator_average_offset(3200, 32, 0), 3100);
    EXPECT_EQ(tv_video_regulator_average_offset(-3200, 32, 0), -3100);

    // Due at pts + offset + delay, never later than the delay after being taken.
    EXPECT_EQ(tv_video_regulator_deadline(1000, 500, 100000, 50000), 101500);
    EXPECT_EQ(tv_video_regulator_deadline(1000, 500, 100000, 0), 100000);
    EXPECT_EQ(tv_video_regulator_deadline(AV_NOPTS_VALUE, 500, 100000, 7), 100007);
}

TEST_F(VideoRegulatorTest, FirstFrameAtOnceThenSteadyDelayDespiteJitter) {
    open();
    EXPECT_TRUE(sink_.opened);

    // 60 frames at 60 fps; the network delivers each packet 0 to 12 ms late.
    const int kFrames = 60;
    const tv_tick kInterval = 16667;
    auto jitter = [](int i) { return (tv_tick) ((i * 7919) % 13) * 1000; };
    std::vector<tv_tick> received(kFrames);
    for (int i = 0; i < kFrames; i++) {
        received[i] = kStart + i * kInterval + jitter(i);
    }

    // Time flows in 1 ms steps; each packet is pushed when it arrives.
    int next = 0;
    for (tv_tick t = kStart; t <= received.back() + kDelay + TV_TICK_FROM_MS(20);
         t += TV_TICK_FROM_MS(1)) {
        advance(t);
        while (next < kFrames && received[next] <= t) {
            ASSERT_EQ(push(next * kInterval, received[next]), TV_PUSH_OK);
            next++;
        }
        if (next == 1) {
            // The first frame went through on the pushing thread, without delay.
            ASSERT_EQ(sink_.snapshot().size(), 1u);
            EXPECT_EQ(sink_.snapshot()[0].at, received[0]);
        }
    }

    std::vector<Delivered> out = sink_.snapshot();
    ASSERT_EQ(out.size(), (size_t) kFrames);  // nothing dropped
    for (int i = 0; i < kFrames; i++) {
        EXPECT_EQ(out[i].pts, i * kInterval) << "in order";
    }
    // After the first frame, frames leave at a steady pace: the jitter is gone, each frame
    // about the delay after the stream's average arrival (within the 1 ms steps and the
    // average's own movement).
    const tv_tick first_offset = received[0] - 0;
    for (int i = 1; i < kFrames; i++) {
        tv_tick shown = out[i].at;
        EXPECT_GE(shown, received[i] + kDelay - 12000) << i;
        tv_tick steady = i * kInterval + first_offset + kDelay;
        EXPECT_NEAR((double) shown, (double) steady, 13000.0) << i;
        if (i > 1) {
            tv_tick gap = shown - out[i - 1].at;
            // Arrival gaps range from 5.7 to 18.7 ms. While the average settles over the first
            // frames some jitter passes; then only the 1 ms steps of the clock remain.
            double tolerance = i < 16 ? 5000.0 : 1500.0;
            EXPECT_NEAR((double) gap, (double) kInterval, tolerance) << i;
        }
    }
    // The statistics: 60 frames seen (held at 32), the average offset within the jitter range.
    tv_mutex_lock(&vr_.mutex);
    EXPECT_EQ(vr_.count, 32u);
    EXPECT_GE(vr_.avg_offset, first_offset);
    EXPECT_LE(vr_.avg_offset, first_offset + 12000);
    tv_mutex_unlock(&vr_.mutex);
}

TEST(VideoRegulatorMath, HugeDeviceTimestampsNeitherOverflowNorSaturateTheDeadline) {
    const int64_t big = INT64_C(1) << 62;
    // Offsets near -2^62: the weighted sum needs more than 64 bits, the mean does not.
    EXPECT_EQ(tv_video_regulator_average_offset(-big, 32, -big), -big);
    EXPECT_EQ(tv_video_regulator_average_offset(-big, 2, -big + 3200), -big + 3100);
    EXPECT_EQ(tv_video_regulator_average_offset(INT64_MAX, 32, INT64_MAX), INT64_MAX);
    EXPECT_EQ(tv_video_regulator_deadline(big, -big + 500, 100000, 50000), 100500);
    // Beyond any range the deadline saturates and the delay after taking it holds.
    EXPECT_EQ(tv_video_regulator_deadline(INT64_MAX, INT64_MAX, 100000, 50000), 150000);
}

TEST_F(VideoRegulatorTest, TimestampsOfTwoToTheSixtySecondKeepTheirPace) {
    open();
    const int64_t base = INT64_C(1) << 62;
    int next = 0;
    for (tv_tick t = kStart; t <= kStart + 39 * 16667 + kDelay + TV_TICK_FROM_MS(2);
         t += TV_TICK_FROM_MS(1)) {
        advance(t);
        while (next < 40 && kStart + next * 16667 <= t) {
            ASSERT_EQ(push(base + next * 16667, kStart + next * 16667, false), TV_PUSH_OK);
            next++;
        }
    }
    std::vector<Delivered> out = sink_.snapshot();
    ASSERT_EQ(out.size(), 40u);
    for (int i = 1; i < 40; i++) {
        EXPECT_EQ(out[i].pts, base + i * 16667);
        // Due the delay after its arrival, seen within the clock's 1 ms steps.
        EXPECT_NEAR((double) out[i].at, (double) (kStart + i * 16667 + kDelay), 1000.0) << i;
    }
}

TEST_F(VideoRegulatorTest, SecondFrameWaitsForItsDeadline) {
    open();
    ASSERT_EQ(push(0, kStart), TV_PUSH_OK);
    ASSERT_EQ(push(16667, kStart + 16667), TV_PUSH_OK);
    const tv_tick due = kStart + 16667 + kDelay;
    advance(due - 1);
    EXPECT_EQ(sink_.snapshot().size(), 1u);
    advance(due);
    std::vector<Delivered> out = sink_.snapshot();
    ASSERT_EQ(out.size(), 2u);
    EXPECT_EQ(out[1].at, due);
}

TEST_F(VideoRegulatorTest, BurstAfterStallWaitsAtMostTheDelay) {
    open();
    ASSERT_EQ(push(0, kStart), TV_PUSH_OK);
    // Ten frames stuck in the network for 500 ms arrive together: each one is shown no later than
    // the delay after the thread took it, never dropped.
    const tv_tick burst = kStart + TV_TICK_FROM_MS(500);
    for (int i = 1; i <= 10; i++) {
        ASSERT_EQ(push(i * 16667, burst), TV_PUSH_OK);
    }
    run_until(burst + 10 * kDelay + TV_TICK_FROM_MS(5));
    std::vector<Delivered> out = sink_.snapshot();
    ASSERT_EQ(out.size(), 11u);
    tv_tick previous = burst;
    for (int i = 1; i <= 10; i++) {
        EXPECT_EQ(out[i].pts, i * 16667);
        // Taken when the previous one left; shown within the delay after that.
        EXPECT_LE(out[i].at, previous + kDelay + TV_TICK_FROM_MS(1)) << i;
        previous = out[i].at;
    }
    EXPECT_LE(out[10].at, burst + 10 * kDelay);
}

TEST_F(VideoRegulatorTest, SessionKeepsItsPlaceBetweenFrames) {
    open();
    ASSERT_EQ(push(0, kStart), TV_PUSH_OK);
    ASSERT_EQ(push(16667, kStart + 16667), TV_PUSH_OK);
    ASSERT_EQ(push_session(2400), TV_PUSH_OK);
    ASSERT_EQ(push(33333, kStart + 33333), TV_PUSH_OK);
    run_until(kStart + 33333 + kDelay + TV_TICK_FROM_MS(1));
    std::vector<Delivered> out = sink_.snapshot();
    ASSERT_EQ(out.size(), 4u);
    EXPECT_FALSE(out[1].is_session);
    EXPECT_EQ(out[1].pts, 16667);
    EXPECT_TRUE(out[2].is_session);
    EXPECT_EQ(out[2].session_width, 2400u);
    EXPECT_FALSE(out[3].is_session);
    EXPECT_EQ(out[3].pts, 33333);
}

TEST_F(VideoRegulatorTest, StopWhileWaitingReleasesTheFrameUnshown) {
    open();
    ASSERT_EQ(push(0, kStart), TV_PUSH_OK);
    ASSERT_EQ(push(16667, kStart + 16667), TV_PUSH_OK);
    ASSERT_EQ(push(33333, kStart + 33333), TV_PUSH_OK);
    tvtest::LogCapture logs;
    SDL_LogSetPriority(SDL_LOG_CATEGORY_APPLICATION, SDL_LOG_PRIORITY_DEBUG);
    close();  // the sanitizer reports any frame left behind
    EXPECT_TRUE(sink_.closed);
    EXPECT_EQ(sink_.snapshot().size(), 1u);
    SDL_LogResetPriorities();
    EXPECT_TRUE(logs.contains("Buffering thread ended"));
    EXPECT_EQ(push(50000, kStart + 50000), TV_PUSH_STOPPED);
    EXPECT_EQ(push_session(10), TV_PUSH_STOPPED);
}

TEST_F(VideoRegulatorTest, SinkFailureStopsTheRegulator) {
    sink_.fail_at = 1;
    open();
    ASSERT_EQ(push(0, kStart), TV_PUSH_OK);
    ASSERT_EQ(push(16667, kStart + 16667), TV_PUSH_OK);
    tvtest::LogCapture logs;
    run_until(kStart + 16667 + kDelay);
    EXPECT_TRUE(logs.contains("Delayed packet could not be pushed, stopping"));
    EXPECT_EQ(push(33333, kStart + 33333), TV_PUSH_STOPPED);
    vr_.frame_sink.ops->apply_backpressure(&vr_.frame_sink);  // returns at once
}

TEST_F(VideoRegulatorTest, BackpressureHoldsTheDecoderUntilItemsLeave) {
    open();
    ASSERT_EQ(push(0, kStart), TV_PUSH_OK);
    // The decoder runs ahead: ten frames decoded at once. The thread takes the first queued
    // frame and waits on it; 9 more wait in the queue.
    advance(kStart + 16667);
    for (int i = 1; i <= 10; i++) {
        ASSERT_EQ(push(i * 16667, kStart + i * 16667, false), TV_PUSH_OK);
    }
    tv_mutex_lock(&vr_.mutex);
    EXPECT_EQ(vr_.queue.size, 9u);
    tv_mutex_unlock(&vr_.mutex);

    std::atomic<bool> released{false};
    std::thread decoder([&] {
        vr_.frame_sink.ops->apply_backpressure(&vr_.frame_sink);
        released = true;
    });
    // One frame leaves and the next is taken: 8 queued, the decoder may go on.
    run_until(kStart + 16667 + kDelay + TV_TICK_FROM_MS(1));
    decoder.join();
    EXPECT_TRUE(released);
    tv_mutex_lock(&vr_.mutex);
    EXPECT_LE(vr_.queue.size, 8u);
    tv_mutex_unlock(&vr_.mutex);
}

}  // namespace

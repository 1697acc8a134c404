/*
 * Frames and session changes pushed by the decoder thread go into a queue; a buffering thread
 * takes them in order, holds each frame until its deadline and hands it to the sinks. The deadline
 * is the frame's pts plus a running average of receive time minus pts, plus the delay, so an
 * arriving frame wakes the waiting thread to compute it again. One mutex guards the queue, the
 * average and the stopped flag, and is released before a sink is called. Init comes first, then
 * the sinks are added, then open starts the thread; close stops and joins it before it closes the
 * sinks.
 */
#include "video_regulator.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

extern "C" {
#include <libavutil/avutil.h>
#include <libavutil/buffer.h>
}

#include "trait/packet_sink.h"
#include "util/log.h"

#define DOWNCAST(SINK) reinterpret_cast<struct tv_video_regulator *>(SINK)

static_assert(offsetof(struct tv_video_regulator, frame_sink) == 0, "the sink must come first");

#define OFFSET_WINDOW 32
// The decoder blocks while more than 8 items are queued; exactly 8 do not block it.
#define BACKPRESSURE_LIMIT 8

// Device timestamps are any 61-bit value: the weighted sum is taken in 128 bits, and the
// result, a mean of two 64-bit values, fits again.
int64_t tv_video_regulator_average_offset(int64_t average, unsigned n, int64_t sample) {
    // The two weights add up to 32 for n from 1 to 32, the range callers must keep. With an
    // average of 100 and a sample of 132, n = 1 gives 132, n = 2 gives (132 * 31 + 100) / 32 = 131
    // and n = 32 gives (132 + 3100) / 32 = 101: early samples dominate, later ones only nudge.
    __int128 sum = (__int128) sample * (OFFSET_WINDOW + 1 - (int64_t) n)
                 + (__int128) average * ((int64_t) n - 1);
    return (int64_t) (sum / OFFSET_WINDOW);
}

static int64_t saturating_add(int64_t a, int64_t b) {
    int64_t r;
    // A sum overflows only when both operands have the same sign, so the sign of b alone tells
    // which end to clamp to.
    if (__builtin_add_overflow(a, b, &r)) {
        return b > 0 ? INT64_MAX : INT64_MIN;
    }
    return r;
}

tv_tick tv_video_regulator_deadline(int64_t pts, int64_t average_offset, tv_tick delay,
                                    tv_tick t0) {
    // The cap bounds how long a jump in the timestamps can hold the buffering thread: one delay
    // per frame at most.
    tv_tick latest = t0 + delay;
    if (pts == AV_NOPTS_VALUE) {
        return latest;
    }
    // With pts 1000, offset 5000, delay 2000 and t0 7000, the sum is 8000 and the cap 9000, so the
    // frame is due at 8000. Had the pts jumped to 10000, the sum would be 17000 and the cap would
    // win. There is no lower bound: a deadline in the past means release at once.
    return std::min(saturating_add(saturating_add(pts, average_offset), delay), latest);
}

tv_tick tv_frame_get_receive_tick(const AVFrame *frame) {
    // A larger buffer is accepted and only its first bytes are read; a shorter one counts as
    // absent.
    if (!frame->opaque_ref || frame->opaque_ref->size < sizeof(tv_tick)) {
        return 0;
    }
    tv_tick tick;
    memcpy(&tick, frame->opaque_ref->data, sizeof(tick));
    return tick;
}

bool tv_frame_set_receive_tick(AVFrame *frame, tv_tick tick) {
    // The new buffer is allocated before the old reference is dropped, so a failed allocation
    // leaves the frame as it was.
    AVBufferRef *ref = av_buffer_alloc(sizeof(tick));
    if (!ref) {
        LOG_OOM();
        return false;
    }
    memcpy(ref->data, &tick, sizeof(tick));
    av_buffer_unref(&frame->opaque_ref);
    // The frame owns the reference from here on, and it is released with the frame.
    frame->opaque_ref = ref;
    return true;
}

// ---------------------------------------------------------------------------------------------
// Clock and queue (mutex held).

static tv_tick clock_now(struct tv_video_regulator *vr) {
    return vr->clock.now ? vr->clock.now(vr->clock.userdata) : tv_tick_now();
}

// False when the deadline passed.
static bool clock_wait(struct tv_video_regulator *vr, struct tv_cond *cond, tv_tick deadline) {
    if (vr->clock.wait) {
        return vr->clock.wait(vr->clock.userdata, cond, &vr->mutex, deadline);
    }
    // A negative deadline waits without limit and reports true, as for a signal.
    if (deadline < 0) {
        tv_cond_wait(cond, &vr->mutex);
        return true;
    }
    return tv_cond_timedwait(cond, &vr->mutex, deadline);
}

// On failure the item still belongs to the caller, who has to free its frame.
static bool queue_push(struct tv_video_regulator *vr, const struct tv_delayed_packet *item) {
    if (!tv_vecdeque_push(&vr->queue, *item)) {
        LOG_OOM();
        return false;
    }
    return true;
}

// The queue must not be empty. Ownership of the frame passes to the caller.
static struct tv_delayed_packet queue_take(struct tv_video_regulator *vr) {
    return tv_vecdeque_pop(&vr->queue);
}

static void queue_clear(struct tv_video_regulator *vr) {
    while (vr->queue.size) {
        struct tv_delayed_packet item = queue_take(vr);
        if (!item.is_session) {
            av_frame_free(&item.frame);
        }
    }
}

// ---------------------------------------------------------------------------------------------
// Sinks.

static int push_to_sinks(struct tv_video_regulator *vr, const AVFrame *frame) {
    // The first sink that returns a non-zero status ends the round: the sinks after it do not get
    // this frame.
    for (unsigned i = 0; i < vr->sink_count; i++) {
        struct tv_frame_sink *sink = vr->sinks[i];
        int status = sink->ops->push(sink, frame);
        if (status) {
            return status;
        }
    }
    return TV_PUSH_OK;
}

static int push_session_to_sinks(struct tv_video_regulator *vr,
                                 const struct tv_stream_session *session) {
    for (unsigned i = 0; i < vr->sink_count; i++) {
        struct tv_frame_sink *sink = vr->sinks[i];
        // This operation is optional for a sink; one without it is skipped, not treated as failed.
        if (sink->ops->push_session) {
            int status = sink->ops->push_session(sink, session);
            if (status) {
                return status;
            }
        }
    }
    return TV_PUSH_OK;
}

// Closes the first count sinks, last opened first, so that open can also use it to undo a partial
// start: if sinks[1] fails to open, count is 1 and only sinks[0] is closed.
static void close_sinks(struct tv_video_regulator *vr, unsigned count) {
    while (count) {
        struct tv_frame_sink *sink = vr->sinks[--count];
        sink->ops->close(sink);
    }
}

// ---------------------------------------------------------------------------------------------
// Buffering thread.

// Waits (mutex held) until the frame is due; false when the regulator stopped meanwhile.
static bool wait_for_deadline(struct tv_video_regulator *vr, const AVFrame *frame, tv_tick t0) {
    for (;;) {
        // The average moves with every frame that arrives: recompute on each wake-up.
        tv_tick deadline = tv_video_regulator_deadline(frame->pts, vr->avg_offset, vr->delay, t0);
        tv_tick now = clock_now(vr);
        if (now >= deadline) {
            return true;
        }
        // Rounded up to whole milliseconds: 1200 µs left gives a wait of 2 ms. Rounding down would
        // release the frame early, because a timeout below is taken as due without reading the
        // clock again.
        tv_tick wait_ms = (deadline - now + 999) / 1000;
        bool signalled = clock_wait(vr, &vr->wait_cond, now + TV_TICK_FROM_MS(wait_ms));
        // Tested before the timeout, so that a stop wins even when both happen together. The wait
        // gives up the mutex, which is how the flag can change here.
        if (vr->stopped) {
            return false;
        }
        if (!signalled) {
            return true;
        }
    }
}

static int run_buffering(void *userdata) {
    auto *vr = static_cast<struct tv_video_regulator *>(userdata);
    for (;;) {
        tv_mutex_lock(&vr->mutex);
        // A loop, since a condition wait may also return without a signal.
        while (!vr->stopped && !vr->queue.size) {
            clock_wait(vr, &vr->queue_cond, -1);
        }
        if (vr->stopped) {
            tv_mutex_unlock(&vr->mutex);
            break;
        }
        struct tv_delayed_packet item = queue_take(vr);
        tv_cond_signal(&vr->backpressure_cond);

        int status;
        if (item.is_session) {
            tv_mutex_unlock(&vr->mutex);
            status = push_session_to_sinks(vr, &item.session);
        } else {
            // Read when the frame leaves the queue, so the time it spent queued does not count
            // towards the cap.
            tv_tick t0 = clock_now(vr);
            // The frame is no longer in the queue, so the final queue_clear would not reach it: it
            // has to be freed here.
            if (!wait_for_deadline(vr, item.frame, t0)) {
                tv_mutex_unlock(&vr->mutex);
                av_frame_free(&item.frame);
                break;
            }
            tv_mutex_unlock(&vr->mutex);
            status = push_to_sinks(vr, item.frame);
            av_frame_free(&item.frame);
        }

        // TV_PUSH_STOPPED from a sink ends the thread as well, but without an error in the log.
        if (status) {
            if (status == TV_PUSH_FAILED) {
                LOGE("Delayed packet could not be pushed, stopping");
            }
            tv_mutex_lock(&vr->mutex);
            // From now on push and push_session return TV_PUSH_STOPPED to the decoder instead of
            // filling a queue that has no reader.
            vr->stopped = true;
            // A decoder blocked on backpressure must not wait for a thread that ended.
            tv_cond_signal(&vr->backpressure_cond);
            tv_mutex_unlock(&vr->mutex);
            break;
        }
    }

    // Items still queued at the stop are dropped, not shown.
    tv_mutex_lock(&vr->mutex);
    queue_clear(vr);
    tv_mutex_unlock(&vr->mutex);
    LOGD("Buffering thread ended");
    return 0;
}

// ---------------------------------------------------------------------------------------------
// Frame sink (decoder thread).

static bool video_regulator_open(struct tv_frame_sink *sink, const AVCodecContext *ctx,
                                 const struct tv_stream_session *session) {
    struct tv_video_regulator *vr = DOWNCAST(sink);
    tv_mutex_lock(&vr->mutex);
    vr->count = 0;
    vr->avg_offset = 0;
    queue_clear(vr);
    tv_mutex_unlock(&vr->mutex);

    for (unsigned i = 0; i < vr->sink_count; i++) {
        struct tv_frame_sink *s = vr->sinks[i];
        if (!s->ops->open(s, ctx, session)) {
            // The sink at i did not open, so only those before it are closed.
            close_sinks(vr, i);
            return false;
        }
    }
    // Started last: the thread may push to the sinks as soon as an item is queued, so they must be
    // open by then.
    if (!tv_thread_create(&vr->thread, run_buffering, "tessview-vruf", vr)) {
        LOGE("Could not start buffering thread");
        close_sinks(vr, vr->sink_count);
        return false;
    }
    return true;
}

static void video_regulator_close(struct tv_frame_sink *sink) {
    struct tv_video_regulator *vr = DOWNCAST(sink);
    tv_video_regulator_stop(vr);
    // The sinks may be closed only after the join, as the thread could still be inside one of
    // their push calls.
    tv_thread_join(&vr->thread, nullptr);
    close_sinks(vr, vr->sink_count);
    // The thread emptied the queue on its way out and pushes are refused once stopped, so no frame
    // is left in it.
    tv_vecdeque_destroy(&vr->queue);
}

static int video_regulator_push(struct tv_frame_sink *sink, const AVFrame *frame) {
    struct tv_video_regulator *vr = DOWNCAST(sink);
    tv_mutex_lock(&vr->mutex);
    if (vr->stopped) {
        tv_mutex_unlock(&vr->mutex);
        return TV_PUSH_STOPPED;
    }

    unsigned n = std::min(vr->count + 1, (unsigned) OFFSET_WINDOW);
    vr->count = n;
    if (frame->pts != AV_NOPTS_VALUE) {
        // The negation cannot overflow: AV_NOPTS_VALUE is INT64_MIN, the one value without a
        // positive counterpart, and it is excluded above.
        int64_t sample = saturating_add(tv_frame_get_receive_tick(frame), -frame->pts);
        vr->avg_offset = tv_video_regulator_average_offset(vr->avg_offset, n, sample);
    }
    tv_cond_signal(&vr->wait_cond);

    // count restarts at 0 in open, so n is 1 only for the first frame after it. That frame skips
    // the queue and runs the sinks on the decoder thread; their status goes straight back to the
    // decoder.
    if (vr->first_frame_asap && n == 1) {
        // The first picture is shown at once.
        tv_mutex_unlock(&vr->mutex);
        return push_to_sinks(vr, frame);
    }

    struct tv_delayed_packet item = {};
    item.frame = av_frame_alloc();
    if (!item.frame) {
        tv_mutex_unlock(&vr->mutex);
        LOG_OOM();
        return TV_PUSH_FAILED;
    }
    // Takes new references to the frame's buffers, so the caller stays free to reuse its own frame
    // after this returns.
    if (av_frame_ref(item.frame, frame)) {
        tv_mutex_unlock(&vr->mutex);
        LOG_OOM();
        av_frame_free(&item.frame);
        return TV_PUSH_FAILED;
    }
    if (!queue_push(vr, &item)) {
        tv_mutex_unlock(&vr->mutex);
        av_frame_free(&item.frame);
        return TV_PUSH_FAILED;
    }
    tv_cond_signal(&vr->queue_cond);
    tv_mutex_unlock(&vr->mutex);
    return TV_PUSH_OK;
}

static int video_regulator_push_session(struct tv_frame_sink *sink,
                                        const struct tv_stream_session *session) {
    struct tv_video_regulator *vr = DOWNCAST(sink);
    tv_mutex_lock(&vr->mutex);
    if (vr->stopped) {
        tv_mutex_unlock(&vr->mutex);
        return TV_PUSH_STOPPED;
    }
    struct tv_delayed_packet item = {};
    item.is_session = true;
    // Stored by value: the caller's session need not outlive the call.
    item.session = *session;
    if (!queue_push(vr, &item)) {
        tv_mutex_unlock(&vr->mutex);
        return TV_PUSH_FAILED;
    }
    tv_cond_signal(&vr->queue_cond);
    tv_mutex_unlock(&vr->mutex);
    return TV_PUSH_OK;
}

static void video_regulator_apply_backpressure(struct tv_frame_sink *sink) {
    struct tv_video_regulator *vr = DOWNCAST(sink);
    if (!vr->backpressure_limit) {
        return;
    }
    tv_mutex_lock(&vr->mutex);
    // Each item the buffering thread takes signals this condition. The stopped test keeps the
    // decoder from waiting for a thread that will take no more.
    while (!vr->stopped && vr->queue.size > vr->backpressure_limit) {
        tv_cond_wait(&vr->backpressure_cond, &vr->mutex);
    }
    tv_mutex_unlock(&vr->mutex);
}

static const struct tv_frame_sink_ops video_regulator_ops = {
    .open = video_regulator_open,
    .close = video_regulator_close,
    .push = video_regulator_push,
    .push_session = video_regulator_push_session,
    .apply_backpressure = video_regulator_apply_backpressure,
};

// ---------------------------------------------------------------------------------------------

bool tv_video_regulator_init(struct tv_video_regulator *vr, tv_tick delay) {
    if (!tv_mutex_init(&vr->mutex)) {
        return false;
    }
    if (!tv_cond_init(&vr->queue_cond)) {
        goto error_destroy_mutex;
    }
    if (!tv_cond_init(&vr->wait_cond)) {
        goto error_destroy_queue_cond;
    }
    if (!tv_cond_init(&vr->backpressure_cond)) {
        goto error_destroy_wait_cond;
    }
    vr->frame_sink.ops = &video_regulator_ops;
    vr->sink_count = 0;
    vr->delay = delay;
    vr->first_frame_asap = true;
    vr->backpressure_limit = BACKPRESSURE_LIMIT;
    vr->count = 0;
    vr->avg_offset = 0;
    tv_vecdeque_init(&vr->queue, 0);
    vr->stopped = false;
    // Null operations select the real clock and the real waits, until tv_video_regulator_set_clock
    // replaces them.
    vr->clock = {};
    return true;

// The labels undo the steps in reverse, each falling through to the next, so only what was
// initialised is destroyed.
error_destroy_wait_cond:
    tv_cond_destroy(&vr->wait_cond);
error_destroy_queue_cond:
    tv_cond_destroy(&vr->queue_cond);
error_destroy_mutex:
    tv_mutex_destroy(&vr->mutex);
    return false;
}

// The buffering thread uses all of these, so it must have been joined by close before.
void tv_video_regulator_destroy(struct tv_video_regulator *vr) {
    tv_cond_destroy(&vr->backpressure_cond);
    tv_cond_destroy(&vr->wait_cond);
    tv_cond_destroy(&vr->queue_cond);
    tv_mutex_destroy(&vr->mutex);
}

void tv_video_regulator_add_sink(struct tv_video_regulator *vr, struct tv_frame_sink *sink) {
    if (vr->sink_count < TV_VIDEO_REGULATOR_MAX_SINKS) {
        // sinks and sink_count are not guarded by the mutex, so they must not change once the
        // thread runs. A sink beyond the maximum is logged and ignored.
        vr->sinks[vr->sink_count++] = sink;
    } else {
        LOGE("Too many video regulator sinks");
    }
}

void tv_video_regulator_set_clock(struct tv_video_regulator *vr,
                                  const struct tv_video_regulator_clock *clock) {
    vr->clock = *clock;
}

// Only asks for the end and does not wait for it; close does the join. All three conditions are
// signalled because the thread may sleep on either of the first two and the decoder on the third.
void tv_video_regulator_stop(struct tv_video_regulator *vr) {
    tv_mutex_lock(&vr->mutex);
    vr->stopped = true;
    tv_cond_signal(&vr->queue_cond);
    tv_cond_signal(&vr->wait_cond);
    tv_cond_signal(&vr->backpressure_cond);
    tv_mutex_unlock(&vr->mutex);
}

// A frame sink between the video decoder and the screen that shows every frame at a steady delay
// after its packet was received (--video-buffer), absorbing network jitter. Its own thread
// releases the frames to its sinks when their time comes.
#pragma once
#include <cstddef>
#include <cstdint>

extern "C" {
#include <libavutil/frame.h>
}

#include "trait/frame_sink.h"
#include "trait/stream_session.h"
#include "util/thread.h"
#include "util/vecdeque.h"
#include "util/tick.h"

#define TV_VIDEO_REGULATOR_MAX_SINKS 2

// The time source of the buffering thread; tests drive it. Both operations may be null, for the
// monotonic clock and plain condition waits.
struct tv_video_regulator_clock {
    tv_tick (*now)(void *userdata);
    // Called with the mutex held: waits on cond until signalled or the deadline (no deadline when
    // negative); false when the deadline passed.
    bool (*wait)(void *userdata, struct tv_cond *cond, struct tv_mutex *mutex, tv_tick deadline);
    void *userdata;
};

struct tv_delayed_packet {
    bool is_session;
    AVFrame *frame;  // owned, when not a session
    struct tv_stream_session session;
};

struct tv_video_regulator {
    struct tv_frame_sink frame_sink;  // first: the sink operations find the regulator from it

    struct tv_frame_sink *sinks[TV_VIDEO_REGULATOR_MAX_SINKS];
    unsigned sink_count;

    tv_tick delay;
    bool first_frame_asap;
    unsigned backpressure_limit;

    struct tv_thread thread;
    struct tv_mutex mutex;
    struct tv_cond queue_cond;         // an item was queued
    struct tv_cond wait_cond;          // a frame arrived: the target time may have moved
    struct tv_cond backpressure_cond;  // an item was taken, or the regulator stopped

    // Guarded by the mutex:
    unsigned count;      // frames pushed since open, held at 32
    int64_t avg_offset;  // moving average of (receive time - pts), in microseconds
    tv_vecdeque<struct tv_delayed_packet> queue;
    bool stopped;

    struct tv_video_regulator_clock clock;
};

bool tv_video_regulator_init(struct tv_video_regulator *vr, tv_tick delay);
void tv_video_regulator_destroy(struct tv_video_regulator *vr);

// Before the decoder opens the regulator.
void tv_video_regulator_add_sink(struct tv_video_regulator *vr, struct tv_frame_sink *sink);
void tv_video_regulator_set_clock(struct tv_video_regulator *vr,
                                  const struct tv_video_regulator_clock *clock);

void tv_video_regulator_stop(struct tv_video_regulator *vr);

// The moving average of the offset after one more sample, n being the number of frames seen so
// far including this one, held at 32: the first sample sets it, later samples weigh 1/32.
int64_t tv_video_regulator_average_offset(int64_t average, unsigned n, int64_t sample);

// When a frame taken from the queue at t0 is due: its receive time plus the delay (through the
// average offset), but never later than the delay after it was taken.
tv_tick tv_video_regulator_deadline(int64_t pts, int64_t average_offset, tv_tick delay,
                                    tv_tick t0);

// The receive time of a frame's packet, carried as an 8-byte tick in the frame's opaque
// reference (0 when absent); and how to attach it.
tv_tick tv_frame_get_receive_tick(const AVFrame *frame);
bool tv_frame_set_receive_tick(AVFrame *frame, tv_tick tick);

// Keeps the buffered audio near a target: drift compensation through the resampler, drops when
// far too much is buffered, silence when the buffer runs dry.
#pragma once

#include <atomic>
#include <cstdint>

#include "util/audiobuf.h"
#include "util/thread.h"

extern "C" {
#include <libavutil/channel_layout.h>
#include <libavutil/frame.h>
#include <libavutil/samplefmt.h>
#include <libswresample/swresample.h>
}

struct tv_audio_regulator {
    struct tv_mutex mutex;
    uint32_t target_buffering;  // in sample frames

    // Interleaved 32-bit float sample frames.
    struct tv_audiobuf buf;

    SwrContext *swr_ctx;
    unsigned sample_rate;
    unsigned sample_size;  // channels * 4

    uint8_t *swr_buf;
    size_t swr_buf_alloc_size;  // in sample frames

    // The running mean of the buffering over up to 128 pushes.
    struct {
        float avg;
        unsigned range;
        unsigned count;
    } avg_buffering;

    uint32_t samples_since_resync;

    // Silence inserted by the callback since the last push.
    std::atomic<uint32_t> underflow;
    // Silence inserted since the last buffering report.
    uint32_t underflow_report;

    bool compensation_active;

    // A frame was pushed (after playback could start).
    std::atomic<bool> received;
    // The callback started playing.
    std::atomic<bool> played;

    int64_t next_expected_pts;  // µs, 0 = none yet
};

// The decoder's sample format, layout and rate in; the same layout and rate out, as float.
bool tv_audio_regulator_init(struct tv_audio_regulator *ar, enum AVSampleFormat format,
                             const AVChannelLayout *layout, int sample_rate,
                             uint32_t target_buffering);
void tv_audio_regulator_destroy(struct tv_audio_regulator *ar);

// On the decoder thread; false on failure (logged).
bool tv_audio_regulator_push(struct tv_audio_regulator *ar, const AVFrame *frame);

// On the audio thread: fills out with samples_count sample frames.
void tv_audio_regulator_pull(struct tv_audio_regulator *ar, uint8_t *out,
                             uint32_t samples_count);

/*
 * Converts decoded audio to interleaved float and holds the amount waiting for playback near a
 * target. Push runs on the decoder side: it resamples, stores, trims an overfull buffer and, about
 * once per second of input, asks the resampler to stretch or shrink the sound slightly. Pull runs
 * on the audio thread and fills gaps with silence, which it reports back through an atomic
 * counter. The mutex covers reads from the buffer, because push also reads when it drops old
 * samples; ordinary writes go without it.
 */
#include "audio_regulator.h"

#include <cinttypes>
#include <cstdlib>
#include <cstring>

#include "util/averror.h"
#include "util/log.h"

#define TV_AUDIO_REGULATOR_SWR_INITIAL_SAMPLES 4096
#define TV_AUDIO_REGULATOR_AVG_RANGE 128
// A pts jump above this is a discontinuity (the device captured nothing meanwhile).
#define TV_AUDIO_REGULATOR_DISCONTINUITY_US 100000

// Grows the conversion buffer, with sizes counted in sample frames. For 5000 stereo frames it asks
// for 5000 * 8 + 4096 = 44096 bytes, which gives room for 5512. When realloc fails, the old buffer
// and its size stay valid.
static bool ensure_swr_buf(struct tv_audio_regulator *ar, size_t samples) {
    if (samples <= ar->swr_buf_alloc_size) {
        return true;
    }
    // Some slack so that slightly larger frames do not reallocate again.
    size_t bytes = samples * ar->sample_size + 4096;
    auto *buf = (uint8_t *) realloc(ar->swr_buf, bytes);
    if (!buf) {
        LOG_OOM();
        return false;
    }
    ar->swr_buf = buf;
    ar->swr_buf_alloc_size = bytes / ar->sample_size;
    return true;
}

// A plain mean until 128 values are in, then each new value weighs 1/128. Pushing 100 and then 200
// gives 100 and then 150; the first value replaces whatever the mean held, as the old mean then
// has weight 0.
static void avg_push(struct tv_audio_regulator *ar, float value) {
    if (ar->avg_buffering.count < ar->avg_buffering.range) {
        ++ar->avg_buffering.count;
    }
    unsigned n = ar->avg_buffering.count;
    ar->avg_buffering.avg = ((float) (n - 1) * ar->avg_buffering.avg + value) / (float) n;
}

bool tv_audio_regulator_init(struct tv_audio_regulator *ar, enum AVSampleFormat format,
                             const AVChannelLayout *layout, int sample_rate,
                             uint32_t target_buffering) {
    ar->swr_ctx = nullptr;
    // A bare channel count becomes the usual layout for it.
    AVChannelLayout ch_layout;
    if (layout->order == AV_CHANNEL_ORDER_UNSPEC) {
        av_channel_layout_default(&ch_layout, layout->nb_channels);
    } else if (av_channel_layout_copy(&ch_layout, layout) < 0) {
        LOG_OOM();
        return false;
    }
    // Input and output share rate and layout, so the context only changes the sample format until
    // a compensation is set.
    int r = swr_alloc_set_opts2(&ar->swr_ctx, &ch_layout, AV_SAMPLE_FMT_FLT, sample_rate,
                                &ch_layout, format, sample_rate, 0, nullptr);
    av_channel_layout_uninit(&ch_layout);
    if (r < 0 || !ar->swr_ctx) {
        LOG_OOM();
        return false;
    }
    if (swr_init(ar->swr_ctx) < 0) {
        LOGE("Failed to initialize the resampling context");
        swr_free(&ar->swr_ctx);
        return false;
    }

    if (!tv_mutex_init(&ar->mutex)) {
        swr_free(&ar->swr_ctx);
        return false;
    }

    ar->sample_rate = (unsigned) sample_rate;
    // Must be set before the two buffers are made: both sizes depend on it.
    ar->sample_size = (unsigned) layout->nb_channels * sizeof(float);
    ar->target_buffering = target_buffering;

    // One second beyond the target.
    if (!tv_audiobuf_init(&ar->buf, ar->sample_size, ar->sample_rate + target_buffering)) {
        tv_mutex_destroy(&ar->mutex);
        swr_free(&ar->swr_ctx);
        return false;
    }

    ar->swr_buf = nullptr;
    ar->swr_buf_alloc_size = 0;
    if (!ensure_swr_buf(ar, TV_AUDIO_REGULATOR_SWR_INITIAL_SAMPLES)) {
        tv_audiobuf_destroy(&ar->buf);
        tv_mutex_destroy(&ar->mutex);
        swr_free(&ar->swr_ctx);
        return false;
    }

    ar->avg_buffering.avg = 0;
    ar->avg_buffering.range = TV_AUDIO_REGULATOR_AVG_RANGE;
    ar->avg_buffering.count = 0;
    ar->samples_since_resync = 0;
    ar->underflow.store(0);
    ar->underflow_report = 0;
    ar->compensation_active = false;
    ar->received.store(false);
    ar->played.store(false);
    ar->next_expected_pts = 0;
    return true;
}

void tv_audio_regulator_destroy(struct tv_audio_regulator *ar) {
    free(ar->swr_buf);
    tv_audiobuf_destroy(&ar->buf);
    tv_mutex_destroy(&ar->mutex);
    swr_free(&ar->swr_ctx);
}

// A zero delta over a zero distance cancels a running stretch. A failure is logged and otherwise
// ignored.
static void reset_compensation(struct tv_audio_regulator *ar) {
    int r = swr_set_compensation(ar->swr_ctx, 0, 0);
    if (r < 0) {
        LOGW("Resampling compensation failed: %s", tv_av_err2str(r).text);
    }
}

bool tv_audio_regulator_push(struct tv_audio_regulator *ar, const AVFrame *frame) {
    uint32_t samples = (uint32_t) frame->nb_samples;
    int64_t pts = frame->pts;

    if (pts != AV_NOPTS_VALUE) {
        // Zero means no frame with a timestamp came yet, so the first one cannot count as a jump.
        // Backward jumps are not treated as discontinuities either.
        if (ar->next_expected_pts
                && pts - ar->next_expected_pts > TV_AUDIO_REGULATOR_DISCONTINUITY_US) {
            LOGV("[Audio] Discontinuity detected: %" PRIi64 "µs", pts - ar->next_expected_pts);
            // The device captured nothing meanwhile: refill to the target with silence.
            uint32_t can_read = tv_audiobuf_can_read(&ar->buf);
            if (can_read + samples < ar->target_buffering) {
                // The incoming frame counts towards the target: with a target of 2400, 400
                // buffered and 960 arriving, 1040 frames of silence are added.
                uint32_t silence = ar->target_buffering - can_read - samples;
                tv_audiobuf_write(&ar->buf, nullptr, silence);
            }
            ar->avg_buffering.avg = (float) ar->target_buffering;
            reset_compensation(ar);
            ar->compensation_active = false;
            ar->samples_since_resync = 0;
            ar->underflow.store(0);
        }
        // The end of this frame in microseconds: 960 samples at 48000 Hz add 20000.
        ar->next_expected_pts = pts + (int64_t) samples * 1000000 / ar->sample_rate;
    }

    // Resample.
    int64_t delay = swr_get_delay(ar->swr_ctx, ar->sample_rate);
    // Room for this frame, for samples the resampler still holds, and a margin for the extra ones
    // that stretching produces.
    size_t dst_cap = samples + (size_t) (delay > 0 ? delay : 0) + 256;
    if (!ensure_swr_buf(ar, dst_cap)) {
        return false;
    }
    uint8_t *out = ar->swr_buf;
    int converted = swr_convert(ar->swr_ctx, &out, (int) dst_cap,
                                (const uint8_t **) frame->extended_data, (int) samples);
    if (converted < 0) {
        LOGE("Resampling failed: %s", tv_av_err2str(converted).text);
        return false;
    }
    uint32_t written = (uint32_t) converted;
    if (written > dst_cap) {
        written = (uint32_t) dst_cap;
    }
    const uint8_t *data = ar->swr_buf;
    uint32_t cap = tv_audiobuf_capacity(&ar->buf);
    if (written > cap) {
        // Only the newest samples fit.
        data += (size_t) (written - cap) * ar->sample_size;
        written = cap;
    }

    // Store.
    uint32_t skipped = 0;
    // The first attempt takes no lock, so the audio thread is not held up while there is room.
    uint32_t stored = tv_audiobuf_write(&ar->buf, data, written);
    if (stored < written) {
        uint32_t remaining = written - stored;
        // Dropping old samples is a read, which is otherwise the callback's role, so pull must be
        // kept out meanwhile.
        tv_mutex_lock(&ar->mutex);
        // The callback may have made room meanwhile.
        uint32_t w = tv_audiobuf_write(&ar->buf, data + (size_t) stored * ar->sample_size,
                                       remaining);
        stored += w;
        remaining -= w;
        if (remaining) {
            // Make room by dropping the oldest samples.
            tv_audiobuf_read(&ar->buf, nullptr, remaining);
            skipped += remaining;
        }
        tv_mutex_unlock(&ar->mutex);
        if (remaining) {
            // Runs after the unlock, since the callback can only add to the room just made. If 360
            // frames were left over, 360 old ones were dropped and these take their place.
            tv_audiobuf_write(&ar->buf, data + (size_t) stored * ar->sample_size, remaining);
        }
    }

    // Level limit.
    bool played = ar->played.load();
    uint32_t underflow = 0;
    uint32_t max_buffered;
    if (played) {
        // Taking and clearing in one atomic step loses no silence that the callback adds at the
        // same moment.
        underflow = ar->underflow.exchange(0);
        ar->underflow_report += underflow;
        // At 48000 Hz with a target of 2400 the limit is 2640 + 2880 = 5520 frames; before
        // playback it is 2400 + 480 = 2880, so that playback starts close to the target.
        max_buffered = ar->target_buffering * 11 / 10 + 60 * ar->sample_rate / 1000;
    } else {
        max_buffered = ar->target_buffering + 10 * ar->sample_rate / 1000;
    }
    uint32_t can_read = tv_audiobuf_can_read(&ar->buf);
    if (can_read > max_buffered) {
        uint32_t skip = 0;
        tv_mutex_lock(&ar->mutex);
        // Read again under the lock, as the callback may have consumed samples since the first
        // look.
        can_read = tv_audiobuf_can_read(&ar->buf);
        if (can_read > max_buffered) {
            skip = can_read - max_buffered;
            tv_audiobuf_read(&ar->buf, nullptr, skip);
            can_read = max_buffered;
        }
        tv_mutex_unlock(&ar->mutex);
        if (skip && played) {
            LOGD("[Audio] Buffering threshold exceeded, skipping %u samples", skip);
            skipped += skip;
        }
    }

    ar->received.store(true);
    if (!played) {
        return true;
    }

    // Inserted silence and dropped samples move the mean at once, then the measured level
    // enters it. The resampler's stretching is not added here: the measured level already
    // shows it, and counting it twice holds the level away from the target (below it, into
    // underflows, when the device is slow).
    (void) stored;
    // Signed 64-bit arithmetic, because more can be dropped than was inserted: 100 inserted and
    // 300 dropped move the mean by -200.
    float avg = ar->avg_buffering.avg + (float) ((int64_t) underflow - skipped);
    ar->avg_buffering.avg = avg < 0 ? 0 : avg;
    avg_push(ar, (float) can_read);

    ar->samples_since_resync += stored;
    if (ar->samples_since_resync >= ar->sample_rate) {
        // Once per second of input.
        ar->samples_since_resync = 0;
        int rate = (int) ar->sample_rate;
        int diff = (int) ar->target_buffering - (int) ar->avg_buffering.avg;
        // Starting a correction takes a larger error than keeping one: 192 frames against 48 at
        // 48000 Hz. This keeps it from flipping on and off around one threshold.
        int threshold = ar->compensation_active ? rate / 1000 : 4 * rate / 1000;
        if (abs(diff) < threshold) {
            diff = 0;
        } else if (diff < 0 && can_read < ar->target_buffering) {
            // Above the target on average but below it now: do not speed up.
            diff = 0;
        }
        int max_diff = 4 * rate / 50;  // 2 % over the 4 seconds of the distance
        if (diff > max_diff) {
            diff = max_diff;
        } else if (diff < -max_diff) {
            diff = -max_diff;
        }
        LOGV("[Audio] Buffering: target=%u avg=%f cur=%u compensation=%d (underflow=%u)",
             ar->target_buffering, (double) ar->avg_buffering.avg, can_read, diff,
             ar->underflow_report);
        ar->underflow_report = 0;
        // Spreads the difference over four seconds of output. A mean of 2900 against a target of
        // 2400 gives -500, so 500 fewer frames over 192000. The next evaluation replaces the
        // setting before that distance is used up.
        int r = swr_set_compensation(ar->swr_ctx, diff, 4 * rate);
        if (r < 0) {
            LOGW("Resampling compensation failed: %s", tv_av_err2str(r).text);
        } else {
            ar->compensation_active = diff != 0;
        }
    }
    return true;
}

// Before playback starts, out gets silence until the target is reached. Once started, an empty
// buffer gives silence for the missing part only, without waiting for the target again: 300 frames
// available out of 480 leave 180 zeroed.
void tv_audio_regulator_pull(struct tv_audio_regulator *ar, uint8_t *out,
                             uint32_t samples_count) {
    tv_mutex_lock(&ar->mutex);
    if (!ar->played.load() && tv_audiobuf_can_read(&ar->buf) < ar->target_buffering) {
        // Waiting to reach the target before the first sample.
        tv_mutex_unlock(&ar->mutex);
        memset(out, 0, (size_t) samples_count * ar->sample_size);
        return;
    }
    uint32_t read = tv_audiobuf_read(&ar->buf, out, samples_count);
    tv_mutex_unlock(&ar->mutex);
    if (read < samples_count) {
        uint32_t silence = samples_count - read;
        memset(out + (size_t) read * ar->sample_size, 0, (size_t) silence * ar->sample_size);
        // With a target of 0 playback starts before anything was pushed; that initial silence is
        // not counted as underflow.
        if (ar->received.load()) {
            ar->underflow.fetch_add(silence);
        }
    }
    ar->played.store(true);
}

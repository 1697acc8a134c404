/*
 * Connects the audio decoder to SDL's output device, with the regulator as the buffer between
 * them. The decoder side opens the sink, pushes frames into the regulator and closes it, while
 * SDL's callback pulls samples on its own thread. The regulator must therefore exist before the
 * device starts and outlive its last callback.
 */
#include "audio_player.h"

#include "util/log.h"

static inline struct tv_audio_player *player_from_sink(struct tv_frame_sink *sink) {
    // The cast holds only while frame_sink is the first member of the player, at the same address.
    return reinterpret_cast<struct tv_audio_player *>(sink);
}

void tv_audio_player_stream_callback(void *userdata, Uint8 *stream, int len) {
    auto *ap = (struct tv_audio_player *) userdata;
    // SDL counts bytes, the regulator sample frames: 3840 bytes of stereo float, at 8 bytes a
    // frame, are 480 frames.
    uint32_t samples = (uint32_t) len / ap->audioreg.sample_size;
    tv_audio_regulator_pull(&ap->audioreg, stream, samples);
}

static bool tv_audio_player_frame_sink_open(struct tv_frame_sink *sink,
                                            const AVCodecContext *ctx,
                                            const struct tv_stream_session *session) {
    (void) session;
    struct tv_audio_player *ap = player_from_sink(sink);

    // Converts a duration to sample frames: 50 ms at 48000 Hz is 2400.
    uint32_t target_buffering =
        (uint32_t) (ap->target_buffering_delay * ctx->sample_rate / TV_TICK_FREQ);
    if (!tv_audio_regulator_init(&ap->audioreg, ctx->sample_fmt, &ctx->ch_layout,
                                 ctx->sample_rate, target_buffering)) {
        return false;
    }

    // SDL2 takes the device buffer size in the requested spec.
    uint64_t frames = (uint64_t) ap->output_buffer_duration * (uint64_t) ctx->sample_rate
                      / TV_TICK_FREQ;
    SDL_AudioSpec desired = {};
    desired.freq = ctx->sample_rate;
    desired.format = AUDIO_F32SYS;
    desired.channels = (Uint8) ctx->ch_layout.nb_channels;
    // SDL's field has 16 bits, so a larger count is capped at 65535 instead of wrapping to a tiny
    // buffer.
    desired.samples = (Uint16) (frames > UINT16_MAX ? UINT16_MAX : frames);
    desired.callback = tv_audio_player_stream_callback;
    desired.userdata = ap;
    SDL_AudioSpec obtained;
    // With no allowed changes, SDL converts to the hardware's format itself and the callback keeps
    // seeing the desired one.
    ap->device = SDL_OpenAudioDevice(nullptr, 0, &desired, &obtained, 0);
    if (!ap->device) {
        tv_audio_regulator_destroy(&ap->audioreg);
        if (ap->required) {
            LOGE("Could not open audio device: %s", SDL_GetError());
            return false;
        }
        LOGW("Could not open audio device: %s", SDL_GetError());
        LOGW("Audio playback disabled");
        ap->silent = true;
        return true;
    }
    // SDL opens the device paused; this call starts the callbacks.
    SDL_PauseAudioDevice(ap->device, 0);
    return true;
}

static void tv_audio_player_frame_sink_close(struct tv_frame_sink *sink) {
    struct tv_audio_player *ap = player_from_sink(sink);
    // In silent mode the regulator was already destroyed by open, so destroying it here would free
    // it twice. Clearing the flag lets a later open try the device again.
    if (ap->silent) {
        ap->silent = false;
        return;
    }
    SDL_PauseAudioDevice(ap->device, 1);
    // Waits for a running callback to return.
    SDL_CloseAudioDevice(ap->device);
    ap->device = 0;
    tv_audio_regulator_destroy(&ap->audioreg);
}

static int tv_audio_player_frame_sink_push(struct tv_frame_sink *sink, const AVFrame *frame) {
    struct tv_audio_player *ap = player_from_sink(sink);
    if (ap->silent) {
        return 0;
    }
    return tv_audio_regulator_push(&ap->audioreg, frame) ? 0 : 1;
}

static const struct tv_frame_sink_ops frame_sink_ops = {
    .open = tv_audio_player_frame_sink_open,
    .close = tv_audio_player_frame_sink_close,
    .push = tv_audio_player_frame_sink_push,
    .push_session = nullptr,
    .apply_backpressure = nullptr,
};

void tv_audio_player_init(struct tv_audio_player *ap, tv_tick target_buffering,
                          tv_tick output_buffer_duration, bool required) {
    ap->frame_sink.ops = &frame_sink_ops;
    ap->target_buffering_delay = target_buffering;
    ap->output_buffer_duration = output_buffer_duration;
    ap->required = required;
    ap->silent = false;
    ap->device = 0;
}

// Plays the device's audio: a frame sink of the audio decoder feeding SDL's audio callback
// through the audio regulator.
#pragma once

#include <SDL2/SDL_audio.h>

#include "audio_regulator.h"
#include "trait/frame_sink.h"
#include "util/tick.h"

struct tv_audio_player {
    struct tv_frame_sink frame_sink;  // first member: the decoder's view of the player

    tv_tick target_buffering_delay;  // --audio-buffer
    tv_tick output_buffer_duration;  // --audio-output-buffer

    // Without it, an output device that cannot open leaves the player silent (frames are
    // dropped) instead of failing the stream, which the recorder may still need.
    bool required;  // --require-audio
    bool silent;    // no output device: frames are dropped

    SDL_AudioDeviceID device;
    struct tv_audio_regulator audioreg;
};

// SDL audio must be initialised by the session before the decoder opens the player.
void tv_audio_player_init(struct tv_audio_player *ap, tv_tick target_buffering,
                          tv_tick output_buffer_duration, bool required);

// SDL's audio callback (userdata: the player).
void tv_audio_player_stream_callback(void *userdata, Uint8 *stream, int len);

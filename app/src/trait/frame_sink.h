// What a decoder feeds: the video regulator, the screen and the audio player.
#pragma once
#include "trait/packet_sink.h"
#include "trait/stream_session.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/frame.h>
}

struct tv_frame_sink {
    const struct tv_frame_sink_ops *ops;
};

struct tv_frame_sink_ops {
    bool (*open)(struct tv_frame_sink *sink, const AVCodecContext *ctx,
                 const struct tv_stream_session *session);
    void (*close)(struct tv_frame_sink *sink);
    // Returns a tv_push_status.
    int (*push)(struct tv_frame_sink *sink, const AVFrame *frame);
    // Optional.
    int (*push_session)(struct tv_frame_sink *sink, const struct tv_stream_session *session);
    // Optional: may block the decoder before it decodes the next packet.
    void (*apply_backpressure)(struct tv_frame_sink *sink);
};

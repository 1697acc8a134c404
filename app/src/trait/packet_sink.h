// What a demuxer feeds: the recorder and the decoders.
#pragma once
#include "trait/stream_session.h"

extern "C" {
#include <libavcodec/avcodec.h>
}

// Push statuses: accepted, failed, or the sink was stopped. A producer stops at the first
// non-zero status.
enum tv_push_status {
    TV_PUSH_OK = 0,
    TV_PUSH_FAILED = 1,
    TV_PUSH_STOPPED = 2,
};

struct tv_packet_sink {
    const struct tv_packet_sink_ops *ops;
};

struct tv_packet_sink_ops {
    bool (*open)(struct tv_packet_sink *sink, const AVCodecParameters *par,
                 const struct tv_stream_session *session);
    void (*close)(struct tv_packet_sink *sink);
    int (*push)(struct tv_packet_sink *sink, const AVPacket *packet);
    // Optional.
    int (*push_session)(struct tv_packet_sink *sink, const struct tv_stream_session *session);
    // Optional: the stream will never come.
    void (*disable)(struct tv_packet_sink *sink);
};

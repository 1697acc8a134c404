// A decoder: a packet sink of a demuxer that decodes on its own thread and feeds frame sinks.
#pragma once

#include <cstddef>
#include <cstdint>

#include "trait/frame_sink.h"
#include "trait/packet_sink.h"
#include "trait/stream_session.h"
#include "util/thread.h"
#include "util/vecdeque.h"

extern "C" {
#include <libavcodec/avcodec.h>
}

#define TV_DECODER_MAX_SINKS 2

struct tv_hwdec;
struct tv_decoder;

struct tv_decoder_callbacks {
    // ok is false only when decoding failed (a sink that stops taking frames is no failure).
    void (*on_ended)(struct tv_decoder *decoder, bool ok, void *userdata);
};

// A queued packet (a new reference to the demuxer's) or, with packet == nullptr, a session.
struct tv_decoder_item {
    AVPacket *packet;
    struct tv_stream_session session;
};

// Growable ring: starts at 10 items, grows by half when full.
struct tv_decoder_queue : tv_vecdeque<struct tv_decoder_item> {};

struct tv_decoder {
    struct tv_packet_sink packet_sink;  // first member: the demuxer's view of the decoder

    struct tv_frame_sink *sinks[TV_DECODER_MAX_SINKS];
    unsigned sink_count;

    const char *name;  // "video" or "audio"
    struct tv_hwdec *hwdec;  // video: the session's choice; audio: nullptr
    bool copy_opaque;  // the packets' receive times are carried over to the frames

    struct tv_mutex mutex;
    struct tv_cond cond;
    bool stopped;
    bool ended;
    struct tv_decoder_queue queue;

    AVCodecContext *ctx;
    AVCodecParameters *par;
    AVFrame *frame;

    struct tv_stream_session session;  // the expected one
    uint16_t frame_width;  // size of the last decoded video frame
    uint16_t frame_height;
    bool frame_decoded;

    struct tv_thread thread;

    const struct tv_decoder_callbacks *cbs;
    void *cbs_userdata;
};

bool tv_decoder_init(struct tv_decoder *decoder, const char *name, struct tv_hwdec *hwdec,
                     bool copy_opaque, const struct tv_decoder_callbacks *cbs,
                     void *cbs_userdata);
// At most TV_DECODER_MAX_SINKS, before the demuxer starts.
void tv_decoder_add_sink(struct tv_decoder *decoder, struct tv_frame_sink *sink);
bool tv_decoder_start(struct tv_decoder *decoder);
void tv_decoder_stop(struct tv_decoder *decoder);
void tv_decoder_join(struct tv_decoder *decoder);
void tv_decoder_destroy(struct tv_decoder *decoder);

// An opened codec context, or nullptr (logged).
AVCodecContext *tv_decoder_create_context(const char *name, const AVCodec *codec,
                                          const AVCodecParameters *par, struct tv_hwdec *hwdec,
                                          bool copy_opaque);

// The receive time (tv_tick) a packet or frame carries in its opaque reference, or -1.
int64_t tv_decoder_get_receive_time(const AVBufferRef *opaque_ref);

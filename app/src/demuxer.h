// One media stream from the device server: codec id, session header and packets read from its
// socket on a thread of its own, handed to at most two packet sinks (recorder, decoder).
#pragma once

#include <cstddef>
#include <cstdint>

#include "trait/packet_sink.h"
#include "trait/stream_session.h"
#include "util/thread.h"

extern "C" {
#include <libavcodec/avcodec.h>
}

struct tv_socket;

#define TV_DEMUXER_MAX_SINKS 2

// Every header on the wire (session header, packet header) is 12 bytes, big-endian.
#define TV_DEMUXER_HEADER_SIZE 12
// A payload larger than this is a corrupt stream, not a frame.
#define TV_DEMUXER_MAX_PAYLOAD_SIZE (64u << 20)
// Video sizes above this are refused (the decoder and window cannot use them).
#define TV_DEMUXER_MAX_VIDEO_SIZE 65535u

// Codec ids sent by the device server before the stream.
#define TV_CODEC_ID_DISABLED 0x00000000u
#define TV_CODEC_ID_CONFIG_ERROR 0x00000001u
#define TV_CODEC_ID_H264 0x68323634u
#define TV_CODEC_ID_H265 0x68323635u
#define TV_CODEC_ID_AV1 0x00617631u
#define TV_CODEC_ID_VP8 0x00767038u
#define TV_CODEC_ID_VP9 0x00767039u
#define TV_CODEC_ID_OPUS 0x6f707573u
#define TV_CODEC_ID_AAC 0x00616163u
#define TV_CODEC_ID_FLAC 0x666c6163u
#define TV_CODEC_ID_RAW 0x00726177u

enum tv_demuxer_status {
    TV_DEMUXER_STATUS_EOS,       // the device closed the stream
    TV_DEMUXER_STATUS_DISABLED,  // the device disabled the stream
    TV_DEMUXER_STATUS_ERROR,
};

struct tv_demuxer;

struct tv_demuxer_callbacks {
    void (*on_ended)(struct tv_demuxer *demuxer, enum tv_demuxer_status status, void *userdata);
};

struct tv_demuxer {
    // "video" or "audio": also which kind of codec the stream may carry.
    const char *name;
    struct tv_socket *socket;
    struct tv_thread thread;

    struct tv_packet_sink *sinks[TV_DEMUXER_MAX_SINKS];
    unsigned sink_count;

    // Attach to each packet the tick at which its payload was received (read by the regulator).
    bool attach_receive_time;

    const struct tv_demuxer_callbacks *cbs;
    void *cbs_userdata;
};

void tv_demuxer_init(struct tv_demuxer *demuxer, const char *name, struct tv_socket *socket,
                     bool attach_receive_time, const struct tv_demuxer_callbacks *cbs,
                     void *cbs_userdata);

// Sinks receive the stream in the order they were added.
void tv_demuxer_add_sink(struct tv_demuxer *demuxer, struct tv_packet_sink *sink);

bool tv_demuxer_start(struct tv_demuxer *demuxer);

void tv_demuxer_join(struct tv_demuxer *demuxer);

// The FFmpeg codec of a codec id, AV_CODEC_ID_NONE for an id not in the table (0 and 1 included).
enum AVCodecID tv_demuxer_to_avcodec_id(uint32_t codec_id);

// What a 12-byte header on the stream says.
enum tv_demuxer_header_kind {
    TV_DEMUXER_HEADER_PACKET,          // a media packet header: size valid
    TV_DEMUXER_HEADER_SESSION,         // a session header with a valid video size
    TV_DEMUXER_HEADER_INVALID_SIZE,    // a session header with a video size 0 or too large
    TV_DEMUXER_HEADER_INVALID_LENGTH,  // a media packet header with a payload size 0 or too large
};

struct tv_demuxer_header {
    // Session headers (also set for an invalid size, for the log).
    struct tv_stream_session session;
    // Media packet headers.
    bool config;
    bool key_frame;
    int64_t pts;  // microseconds; AV_NOPTS_VALUE for configuration packets
    uint32_t size;
};

enum tv_demuxer_header_kind tv_demuxer_parse_header(const uint8_t buf[TV_DEMUXER_HEADER_SIZE],
                                                    struct tv_demuxer_header *header);

#include "demuxer.h"

#include <cassert>
#include <cstring>

#include "packet_merger.h"
#include "util/log.h"
#include "util/net.h"
#include "util/tick.h"

extern "C" {
#include <libavutil/channel_layout.h>
#include <libavutil/intreadwrite.h>
}

#define TV_PACKET_FLAG_SESSION (UINT64_C(1) << 63)
#define TV_PACKET_FLAG_CONFIG (UINT64_C(1) << 62)
#define TV_PACKET_FLAG_KEY_FRAME (UINT64_C(1) << 61)
#define TV_PACKET_PTS_MASK (TV_PACKET_FLAG_KEY_FRAME - 1)

void tv_demuxer_init(struct tv_demuxer *demuxer, const char *name, struct tv_socket *socket,
                     bool attach_receive_time, const struct tv_demuxer_callbacks *cbs,
                     void *cbs_userdata) {
    assert(cbs && cbs->on_ended);
    demuxer->name = name;
    demuxer->socket = socket;
    demuxer->thread.thread = nullptr;
    demuxer->sink_count = 0;
    demuxer->attach_receive_time = attach_receive_time;
    demuxer->cbs = cbs;
    demuxer->cbs_userdata = cbs_userdata;
}

void tv_demuxer_add_sink(struct tv_demuxer *demuxer, struct tv_packet_sink *sink) {
    assert(demuxer->sink_count < TV_DEMUXER_MAX_SINKS);
    assert(sink && sink->ops);
    demuxer->sinks[demuxer->sink_count++] = sink;
}

enum AVCodecID tv_demuxer_to_avcodec_id(uint32_t codec_id) {
    switch (codec_id) {
        case TV_CODEC_ID_H264:
            return AV_CODEC_ID_H264;
        case TV_CODEC_ID_H265:
            return AV_CODEC_ID_HEVC;
        case TV_CODEC_ID_AV1:
            return AV_CODEC_ID_AV1;
        case TV_CODEC_ID_VP8:
            return AV_CODEC_ID_VP8;
        case TV_CODEC_ID_VP9:
            return AV_CODEC_ID_VP9;
        case TV_CODEC_ID_OPUS:
            return AV_CODEC_ID_OPUS;
        case TV_CODEC_ID_AAC:
            return AV_CODEC_ID_AAC;
        case TV_CODEC_ID_FLAC:
            return AV_CODEC_ID_FLAC;
        case TV_CODEC_ID_RAW:
            return AV_CODEC_ID_PCM_S16LE;
        default:
            return AV_CODEC_ID_NONE;
    }
}

enum tv_demuxer_header_kind tv_demuxer_parse_header(const uint8_t buf[TV_DEMUXER_HEADER_SIZE],
                                                    struct tv_demuxer_header *header) {
    uint64_t pts_flags = AV_RB64(buf);
    if (pts_flags & TV_PACKET_FLAG_SESSION) {
        header->session.keep_window_size = buf[3] & 1;
        header->session.width = AV_RB32(buf + 4);
        header->session.height = AV_RB32(buf + 8);
        const struct tv_stream_session *s = &header->session;
        if (!s->width || !s->height || s->width > TV_DEMUXER_MAX_VIDEO_SIZE
                || s->height > TV_DEMUXER_MAX_VIDEO_SIZE) {
            return TV_DEMUXER_HEADER_INVALID_SIZE;
        }
        return TV_DEMUXER_HEADER_SESSION;
    }

    header->config = pts_flags & TV_PACKET_FLAG_CONFIG;
    header->key_frame = pts_flags & TV_PACKET_FLAG_KEY_FRAME;
    header->pts = header->config ? AV_NOPTS_VALUE : (int64_t) (pts_flags & TV_PACKET_PTS_MASK);
    header->size = AV_RB32(buf + 8);
    if (!header->size || header->size > TV_DEMUXER_MAX_PAYLOAD_SIZE) {
        return TV_DEMUXER_HEADER_INVALID_LENGTH;
    }
    return TV_DEMUXER_HEADER_PACKET;
}

static bool recv_exact(struct tv_demuxer *demuxer, void *buf, size_t len) {
    ssize_t r = net_recv_all(demuxer->socket, buf, len);
    return r >= 0 && (size_t) r == len;
}

static bool recv_codec_id(struct tv_demuxer *demuxer, uint32_t *codec_id) {
    uint8_t buf[4];
    if (!recv_exact(demuxer, buf, sizeof buf)) {
        return false;
    }
    *codec_id = AV_RB32(buf);
    return true;
}

static void disable_sinks(struct tv_demuxer *demuxer) {
    for (unsigned i = 0; i < demuxer->sink_count; ++i) {
        struct tv_packet_sink *sink = demuxer->sinks[i];
        if (sink->ops->disable) {
            sink->ops->disable(sink);
        }
    }
}

static void close_first_sinks(struct tv_demuxer *demuxer, unsigned count) {
    while (count) {
        struct tv_packet_sink *sink = demuxer->sinks[--count];
        sink->ops->close(sink);
    }
}

static bool open_sinks(struct tv_demuxer *demuxer, const AVCodecParameters *par,
                       const struct tv_stream_session *session) {
    for (unsigned i = 0; i < demuxer->sink_count; ++i) {
        struct tv_packet_sink *sink = demuxer->sinks[i];
        if (!sink->ops->open(sink, par, session)) {
            close_first_sinks(demuxer, i);
            return false;
        }
    }
    return true;
}

static bool push_session(struct tv_demuxer *demuxer, const struct tv_stream_session *session) {
    for (unsigned i = 0; i < demuxer->sink_count; ++i) {
        struct tv_packet_sink *sink = demuxer->sinks[i];
        if (sink->ops->push_session && sink->ops->push_session(sink, session) != TV_PUSH_OK) {
            return false;
        }
    }
    return true;
}

static bool push_packet(struct tv_demuxer *demuxer, const AVPacket *packet) {
    for (unsigned i = 0; i < demuxer->sink_count; ++i) {
        struct tv_packet_sink *sink = demuxer->sinks[i];
        if (sink->ops->push(sink, packet) != TV_PUSH_OK) {
            return false;
        }
    }
    return true;
}

static bool attach_receive_time(AVPacket *packet) {
    tv_tick now = tv_tick_now();
    packet->opaque_ref = av_buffer_alloc(sizeof now);
    if (!packet->opaque_ref) {
        LOG_OOM();
        return false;
    }
    memcpy(packet->opaque_ref->data, &now, sizeof now);
    return true;
}

// Reads the payload announced by the header into the packet and sets its times and flags.
static bool tv_demuxer_recv_packet(struct tv_demuxer *demuxer,
                                   const struct tv_demuxer_header *header, AVPacket *packet) {
    if (av_new_packet(packet, (int) header->size)) {
        LOG_OOM();
        return false;
    }
    if (!recv_exact(demuxer, packet->data, header->size)) {
        return false;
    }
    if (demuxer->attach_receive_time && !attach_receive_time(packet)) {
        return false;
    }
    packet->pts = header->pts;
    packet->dts = header->pts;
    if (header->key_frame) {
        packet->flags |= AV_PKT_FLAG_KEY;
    }
    return true;
}

static void fill_codec_parameters(AVCodecParameters *par, enum AVCodecID codec_id) {
    par->codec_type = avcodec_get_type(codec_id);
    par->codec_id = codec_id;
    if (par->codec_type == AVMEDIA_TYPE_VIDEO) {
        par->format = AV_PIX_FMT_YUV420P;
    } else {
        av_channel_layout_default(&par->ch_layout, 2);
        par->sample_rate = 48000;
        if (codec_id == AV_CODEC_ID_FLAC) {
            par->format = AV_SAMPLE_FMT_S16;
        }
    }
}

// Reads the codec id and decides the stream's fate; false with *status set when it ends here.
static bool read_codec(struct tv_demuxer *demuxer, enum AVCodecID *out,
                       enum tv_demuxer_status *status) {
    const char *name = demuxer->name;
    uint32_t raw_id;
    if (!recv_codec_id(demuxer, &raw_id)) {
        LOGE("Demuxer '%s': stream disabled due to connection error", name);
        *status = TV_DEMUXER_STATUS_ERROR;
        return false;
    }
    if (raw_id == TV_CODEC_ID_DISABLED) {
        LOGW("Demuxer '%s': stream explicitly disabled by the device", name);
        disable_sinks(demuxer);
        *status = TV_DEMUXER_STATUS_DISABLED;
        return false;
    }
    if (raw_id == TV_CODEC_ID_CONFIG_ERROR) {
        LOGE("Demuxer '%s': stream configuration error on the device", name);
        *status = TV_DEMUXER_STATUS_ERROR;
        return false;
    }

    enum AVCodecID codec_id = tv_demuxer_to_avcodec_id(raw_id);
    if (codec_id == AV_CODEC_ID_NONE) {
        LOGE("Unknown codec id 0x%08x", raw_id);
    } else {
        // The session header follows only on the video stream: a codec of the other kind would
        // desynchronise the stream and feed the sinks the wrong parameters.
        enum AVMediaType expected =
            !strcmp(name, "video") ? AVMEDIA_TYPE_VIDEO : AVMEDIA_TYPE_AUDIO;
        enum AVMediaType type = avcodec_get_type(codec_id);
        if (type != expected) {
            LOGE("Demuxer '%s': unexpected %s codec id 0x%08x", name,
                 av_get_media_type_string(type), raw_id);
            codec_id = AV_CODEC_ID_NONE;
        }
    }
    if (codec_id == AV_CODEC_ID_NONE) {
        LOGE("Demuxer '%s': stream disabled due to unsupported codec", name);
        disable_sinks(demuxer);
        *status = TV_DEMUXER_STATUS_ERROR;
        return false;
    }
    *out = codec_id;
    return true;
}

static bool read_session_header(struct tv_demuxer *demuxer, struct tv_stream_session *session) {
    uint8_t buf[TV_DEMUXER_HEADER_SIZE];
    if (!recv_exact(demuxer, buf, sizeof buf)) {
        return false;
    }
    struct tv_demuxer_header header;
    switch (tv_demuxer_parse_header(buf, &header)) {
        case TV_DEMUXER_HEADER_SESSION:
            *session = header.session;
            return true;
        case TV_DEMUXER_HEADER_INVALID_SIZE:
            LOGE("Invalid session video size: %ux%u", header.session.width,
                 header.session.height);
            return false;
        default:
            LOGE("Unexpected packet (not a session header)");
            return false;
    }
}

// The packet loop once the sinks are open; returns the end status.
static enum tv_demuxer_status demux_packets(struct tv_demuxer *demuxer,
                                            struct tv_packet_merger *merger, AVPacket *packet) {
    for (;;) {
        uint8_t buf[TV_DEMUXER_HEADER_SIZE];
        if (!recv_exact(demuxer, buf, sizeof buf)) {
            return TV_DEMUXER_STATUS_EOS;
        }

        struct tv_demuxer_header header;
        switch (tv_demuxer_parse_header(buf, &header)) {
            case TV_DEMUXER_HEADER_SESSION:
                if (!push_session(demuxer, &header.session)) {
                    return TV_DEMUXER_STATUS_ERROR;
                }
                continue;
            case TV_DEMUXER_HEADER_INVALID_SIZE:
                LOGE("Invalid session video size: %ux%u", header.session.width,
                     header.session.height);
                return TV_DEMUXER_STATUS_ERROR;
            case TV_DEMUXER_HEADER_INVALID_LENGTH:
                LOGE("Invalid packet length: %u", header.size);
                return TV_DEMUXER_STATUS_ERROR;
            case TV_DEMUXER_HEADER_PACKET:
                break;
        }

        if (!tv_demuxer_recv_packet(demuxer, &header, packet)) {
            return TV_DEMUXER_STATUS_ERROR;
        }
        if (merger && !tv_packet_merger_merge(merger, packet)) {
            return TV_DEMUXER_STATUS_ERROR;
        }
        bool ok = push_packet(demuxer, packet);
        av_packet_unref(packet);
        if (!ok) {
            return TV_DEMUXER_STATUS_ERROR;
        }
    }
}

static enum tv_demuxer_status run(struct tv_demuxer *demuxer) {
    enum tv_demuxer_status status;
    enum AVCodecID codec_id;
    if (!read_codec(demuxer, &codec_id, &status)) {
        return status;
    }

    AVCodecParameters *par = avcodec_parameters_alloc();
    if (!par) {
        LOG_OOM();
        return TV_DEMUXER_STATUS_ERROR;
    }
    fill_codec_parameters(par, codec_id);

    struct tv_stream_session session;
    const struct tv_stream_session *session_ptr = nullptr;
    if (par->codec_type == AVMEDIA_TYPE_VIDEO) {
        if (!read_session_header(demuxer, &session)) {
            avcodec_parameters_free(&par);
            return TV_DEMUXER_STATUS_ERROR;
        }
        par->width = (int) session.width;
        par->height = (int) session.height;
        session_ptr = &session;
    }

    bool opened = open_sinks(demuxer, par, session_ptr);
    avcodec_parameters_free(&par);
    if (!opened) {
        return TV_DEMUXER_STATUS_ERROR;
    }

    // H.264 and H.265 send their parameter sets apart: the decoder needs them in front of the
    // next frame.
    struct tv_packet_merger merger;
    bool must_merge = codec_id == AV_CODEC_ID_H264 || codec_id == AV_CODEC_ID_HEVC;
    if (must_merge) {
        tv_packet_merger_init(&merger);
    }

    AVPacket *packet = av_packet_alloc();
    if (!packet) {
        LOG_OOM();
        status = TV_DEMUXER_STATUS_ERROR;
    } else {
        status = demux_packets(demuxer, must_merge ? &merger : nullptr, packet);
    }

    LOGD("Demuxer '%s': end of frames", demuxer->name);
    if (must_merge) {
        tv_packet_merger_destroy(&merger);
    }
    av_packet_free(&packet);
    close_first_sinks(demuxer, demuxer->sink_count);
    return status;
}

static int run_demuxer(void *data) {
    struct tv_demuxer *demuxer = (struct tv_demuxer *) data;
    enum tv_demuxer_status status = run(demuxer);
    demuxer->cbs->on_ended(demuxer, status, demuxer->cbs_userdata);
    return 0;
}

bool tv_demuxer_start(struct tv_demuxer *demuxer) {
    LOGD("Demuxer '%s': starting thread", demuxer->name);
    if (!tv_thread_create(&demuxer->thread, run_demuxer, "tessview-demuxer", demuxer)) {
        LOGE("Demuxer '%s': could not start thread", demuxer->name);
        return false;
    }
    return true;
}

void tv_demuxer_join(struct tv_demuxer *demuxer) {
    tv_thread_join(&demuxer->thread, nullptr);
}

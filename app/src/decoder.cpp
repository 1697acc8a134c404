#include "decoder.h"

#include <cassert>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "hwdec.h"
#include "util/averror.h"
#include "util/log.h"

extern "C" {
#include <libavutil/hwcontext.h>
}

// FFmpeg 6 copies a packet's opaque reference to its frames itself; before, the receive time
// travels through reordered_opaque, which the decoder keeps in step with frame reordering.
#if LIBAVCODEC_VERSION_INT >= AV_VERSION_INT(60, 0, 100)
#define TV_HAVE_COPY_OPAQUE 1
#else
#define TV_HAVE_COPY_OPAQUE 0
#endif


static inline struct tv_decoder *decoder_from_sink(struct tv_packet_sink *sink) {
    return reinterpret_cast<struct tv_decoder *>(sink);
}

int64_t tv_decoder_get_receive_time(const AVBufferRef *opaque_ref) {
    if (!opaque_ref || opaque_ref->size < sizeof(int64_t)) {
        return -1;
    }
    int64_t tick;
    memcpy(&tick, opaque_ref->data, sizeof(tick));
    return tick;
}

// Queue

static void queue_init(struct tv_decoder_queue *queue) {
    tv_vecdeque_init(queue, 0);
}

static bool queue_push(struct tv_decoder_queue *queue, const struct tv_decoder_item *item) {
    return tv_vecdeque_push(queue, *item);
}

static struct tv_decoder_item queue_pop(struct tv_decoder_queue *queue) {
    return tv_vecdeque_pop(queue);
}

static void queue_clear(struct tv_decoder_queue *queue) {
    while (queue->size) {
        struct tv_decoder_item item = queue_pop(queue);
        av_packet_free(&item.packet);
    }
}

static void queue_destroy(struct tv_decoder_queue *queue) {
    queue_clear(queue);
    tv_vecdeque_destroy(queue);
}

// Codec context

static const AVCodecHWConfig *find_hw_config(const AVCodec *codec, enum AVHWDeviceType type) {
    for (int i = 0;; ++i) {
        const AVCodecHWConfig *config = avcodec_get_hw_config(codec, i);
        if (!config) {
            return nullptr;
        }
        if ((config->methods & AV_CODEC_HW_CONFIG_METHOD_HW_DEVICE_CTX)
                && config->device_type == type) {
            return config;
        }
    }
}

// False when hardware decoding is unavailable for this decoder.
static bool tv_hwdec_configure(AVCodecContext *ctx, const AVCodec *codec,
                               struct tv_hwdec *hwdec) {
    if (!find_hw_config(codec, hwdec->type)) {
        LOGW("%s is not supported by the %s decoder", hwdec->name, codec->name);
        return false;
    }
    ctx->hw_device_ctx = av_buffer_ref(hwdec->device_ctx);
    if (!ctx->hw_device_ctx) {
        LOG_OOM();
        return false;
    }
    if (codec->id == AV_CODEC_ID_H264) {
        ctx->hwaccel_flags |= AV_HWACCEL_FLAG_ALLOW_PROFILE_MISMATCH;
    }
    if (hwdec->forced) {
        ctx->get_format = tv_hwdec_get_format_forced;
        ctx->opaque = hwdec;
    }
    return true;
}

AVCodecContext *tv_decoder_create_context(const char *name, const AVCodec *codec,
                                          const AVCodecParameters *par, struct tv_hwdec *hwdec,
                                          bool copy_opaque) {
    AVCodecContext *ctx = avcodec_alloc_context3(codec);
    if (!ctx) {
        LOG_OOM();
        return nullptr;
    }
    if (avcodec_parameters_to_context(ctx, par) < 0) {
        LOGE("Decoder '%s': could not set codec parameters", name);
        avcodec_free_context(&ctx);
        return nullptr;
    }
    ctx->flags |= AV_CODEC_FLAG_LOW_DELAY;
#if TV_HAVE_COPY_OPAQUE
    if (copy_opaque) {
        ctx->flags |= AV_CODEC_FLAG_COPY_OPAQUE;
    }
#else
    (void) copy_opaque;
#endif

    if (hwdec && hwdec->type != AV_HWDEVICE_TYPE_NONE) {
        if (!tv_hwdec_configure(ctx, codec, hwdec)) {
            if (hwdec->forced) {
                LOGE("Decoder '%s': hardware decoding unavailable", name);
                avcodec_free_context(&ctx);
                return nullptr;
            }
            LOGW("Decoder '%s': hardware decoding unavailable, using software decoding", name);
        }
    }

    if (avcodec_open2(ctx, codec, nullptr) < 0) {
        LOGE("Decoder '%s': could not open codec", name);
        avcodec_free_context(&ctx);
        return nullptr;
    }
    return ctx;
}

static const AVCodec *find_decoder(enum AVCodecID id, const struct tv_hwdec *hwdec) {
    if (hwdec && hwdec->type != AV_HWDEVICE_TYPE_NONE) {
        void *it = nullptr;
        const AVCodec *codec;
        while ((codec = av_codec_iterate(&it))) {
            if (codec->id == id && av_codec_is_decoder(codec)
                    && find_hw_config(codec, hwdec->type)) {
                return codec;
            }
        }
        // No decoder has it: the default one, and tv_hwdec_configure reports it.
    }
    return avcodec_find_decoder(id);
}

// Packet sink

static void close_sinks(struct tv_decoder *decoder, unsigned count) {
    while (count) {
        struct tv_frame_sink *sink = decoder->sinks[--count];
        sink->ops->close(sink);
    }
}

static bool tv_decoder_open(struct tv_decoder *decoder, const AVCodecParameters *par,
                            const struct tv_stream_session *session) {
    const AVCodec *codec = find_decoder(par->codec_id, decoder->hwdec);
    if (!codec) {
        LOGE("Decoder '%s': no decoder for %s", decoder->name, avcodec_get_name(par->codec_id));
        return false;
    }
    LOGD("Decoder '%s': %s", decoder->name, codec->name);

    decoder->par = avcodec_parameters_alloc();
    if (!decoder->par) {
        LOG_OOM();
        return false;
    }
    if (avcodec_parameters_copy(decoder->par, par) < 0) {
        LOG_OOM();
        avcodec_parameters_free(&decoder->par);
        return false;
    }

    decoder->ctx = tv_decoder_create_context(decoder->name, codec, par, decoder->hwdec,
                                             decoder->copy_opaque);
    if (!decoder->ctx) {
        avcodec_parameters_free(&decoder->par);
        return false;
    }
    decoder->frame = av_frame_alloc();
    if (!decoder->frame) {
        LOG_OOM();
        avcodec_free_context(&decoder->ctx);
        avcodec_parameters_free(&decoder->par);
        return false;
    }

    for (unsigned i = 0; i < decoder->sink_count; ++i) {
        struct tv_frame_sink *sink = decoder->sinks[i];
        if (!sink->ops->open(sink, decoder->ctx, session)) {
            close_sinks(decoder, i);
            av_frame_free(&decoder->frame);
            avcodec_free_context(&decoder->ctx);
            avcodec_parameters_free(&decoder->par);
            return false;
        }
    }

    decoder->session = session ? *session : tv_stream_session{};
    decoder->frame_width = 0;
    decoder->frame_height = 0;
    decoder->frame_decoded = false;
    return true;
}

static bool tv_decoder_packet_sink_open(struct tv_packet_sink *sink, const AVCodecParameters *par,
                                        const struct tv_stream_session *session) {
    return tv_decoder_open(decoder_from_sink(sink), par, session);
}

static void tv_decoder_packet_sink_close(struct tv_packet_sink *sink) {
    struct tv_decoder *decoder = decoder_from_sink(sink);
    tv_mutex_lock(&decoder->mutex);
    decoder->stopped = true;
    tv_cond_broadcast(&decoder->cond);
    while (!decoder->ended) {
        tv_cond_wait(&decoder->cond, &decoder->mutex);
    }
    tv_mutex_unlock(&decoder->mutex);

    close_sinks(decoder, decoder->sink_count);
    av_frame_free(&decoder->frame);
    avcodec_free_context(&decoder->ctx);
    avcodec_parameters_free(&decoder->par);
}

static AVPacket *tv_decoder_packet_ref(const AVPacket *packet) {
    AVPacket *ref = av_packet_alloc();
    if (!ref) {
        LOG_OOM();
        return nullptr;
    }
    if (av_packet_ref(ref, packet) < 0) {
        LOG_OOM();
        av_packet_free(&ref);
        return nullptr;
    }
    return ref;
}

static bool tv_decoder_push(struct tv_decoder *decoder, const struct tv_decoder_item *item) {
    if (!queue_push(&decoder->queue, item)) {
        LOG_OOM();
        return false;
    }
    return true;
}

static bool tv_decoder_push_session(struct tv_decoder *decoder,
                                    const struct tv_stream_session *session) {
    struct tv_decoder_item item = {nullptr, *session};
    if (!queue_push(&decoder->queue, &item)) {
        LOG_OOM();
        return false;
    }
    return true;
}

static int tv_decoder_packet_sink_push(struct tv_packet_sink *sink, const AVPacket *packet) {
    struct tv_decoder *decoder = decoder_from_sink(sink);
    if (packet->pts == AV_NOPTS_VALUE) {
        // A configuration packet: the demuxer already put its data in front of the next packet.
        return TV_PUSH_OK;
    }
    tv_mutex_lock(&decoder->mutex);
    if (decoder->stopped) {
        tv_mutex_unlock(&decoder->mutex);
        return TV_PUSH_STOPPED;
    }
    AVPacket *ref = tv_decoder_packet_ref(packet);
    if (!ref) {
        tv_mutex_unlock(&decoder->mutex);
        return TV_PUSH_FAILED;
    }
    struct tv_decoder_item item = {ref, {}};
    if (!tv_decoder_push(decoder, &item)) {
        tv_mutex_unlock(&decoder->mutex);
        av_packet_free(&ref);
        return TV_PUSH_FAILED;
    }
    tv_cond_signal(&decoder->cond);
    tv_mutex_unlock(&decoder->mutex);
    return TV_PUSH_OK;
}

static int tv_decoder_packet_sink_push_session(struct tv_packet_sink *sink,
                                               const struct tv_stream_session *session) {
    struct tv_decoder *decoder = decoder_from_sink(sink);
    tv_mutex_lock(&decoder->mutex);
    if (decoder->stopped) {
        tv_mutex_unlock(&decoder->mutex);
        return TV_PUSH_STOPPED;
    }
    if (!tv_decoder_push_session(decoder, session)) {
        tv_mutex_unlock(&decoder->mutex);
        return TV_PUSH_FAILED;
    }
    tv_cond_signal(&decoder->cond);
    tv_mutex_unlock(&decoder->mutex);
    return TV_PUSH_OK;
}

static const struct tv_packet_sink_ops packet_sink_ops = {
    .open = tv_decoder_packet_sink_open,
    .close = tv_decoder_packet_sink_close,
    .push = tv_decoder_packet_sink_push,
    .push_session = tv_decoder_packet_sink_push_session,
    .disable = nullptr,
};

// Decoding thread

enum step_result {
    STEP_CONTINUE,
    STEP_END,  // a sink stopped taking frames: a normal end
    STEP_FAILED,
};

static void set_receive_time(struct tv_decoder *decoder, const AVPacket *packet) {
#if !TV_HAVE_COPY_OPAQUE
    if (decoder->copy_opaque) {
        int64_t tick = tv_decoder_get_receive_time(packet->opaque_ref);
        decoder->ctx->reordered_opaque = tick >= 0 ? tick : AV_NOPTS_VALUE;
    }
#else
    (void) decoder;
    (void) packet;
#endif
}

static bool attach_receive_time(struct tv_decoder *decoder, AVFrame *frame) {
#if !TV_HAVE_COPY_OPAQUE
    if (decoder->copy_opaque && !frame->opaque_ref
            && frame->reordered_opaque != AV_NOPTS_VALUE) {
        frame->opaque_ref = av_buffer_alloc(sizeof(int64_t));
        if (!frame->opaque_ref) {
            LOG_OOM();
            return false;
        }
        int64_t tick = frame->reordered_opaque;
        memcpy(frame->opaque_ref->data, &tick, sizeof(tick));
    }
#else
    (void) decoder;
    (void) frame;
#endif
    return true;
}

static enum step_result push_session_to_sinks(struct tv_decoder *decoder,
                                              const struct tv_stream_session *session) {
    decoder->session = *session;
    if (decoder->ctx->codec_id == AV_CODEC_ID_AV1 && decoder->ctx->hw_device_ctx) {
        // Hardware AV1 decoders do not follow a resolution change: start a new context.
        AVCodecContext *ctx = tv_decoder_create_context(decoder->name, decoder->ctx->codec,
                                                        decoder->par, decoder->hwdec,
                                                        decoder->copy_opaque);
        if (!ctx) {
            return STEP_FAILED;
        }
        avcodec_free_context(&decoder->ctx);
        decoder->ctx = ctx;
    }
    for (unsigned i = 0; i < decoder->sink_count; ++i) {
        struct tv_frame_sink *sink = decoder->sinks[i];
        if (sink->ops->push_session && sink->ops->push_session(sink, session)) {
            return STEP_END;
        }
    }
    return STEP_CONTINUE;
}

static int send_packet(struct tv_decoder *decoder, const AVPacket *packet) {
    set_receive_time(decoder, packet);
    return avcodec_send_packet(decoder->ctx, packet);
}

static enum step_result receive_frames(struct tv_decoder *decoder) {
    bool video = decoder->ctx->codec_type == AVMEDIA_TYPE_VIDEO;
    AVFrame *frame = decoder->frame;
    for (;;) {
        int r = avcodec_receive_frame(decoder->ctx, frame);
        if (r == AVERROR(EAGAIN) || r == AVERROR_EOF) {
            return STEP_CONTINUE;
        }
        if (r < 0) {
            LOGE("Decoder '%s', could not receive video frame: %s", decoder->name,
                 tv_av_err2str(r).text);
            return STEP_FAILED;
        }
        decoder->frame_decoded = true;
        if (video) {
            unsigned w = (unsigned) frame->width;
            unsigned h = (unsigned) frame->height;
            bool changed = w != decoder->frame_width || h != decoder->frame_height;
            if (changed && (w != decoder->session.width || h != decoder->session.height)) {
                LOGW("Unexpected video size: %ux%u (expected %ux%u)", w, h,
                     (unsigned) decoder->session.width, (unsigned) decoder->session.height);
                LOGW("The encoder did not respect the requested size, please retry with a lower "
                     "resolution (-m/--max-size)");
            }
            decoder->frame_width = (uint16_t) w;
            decoder->frame_height = (uint16_t) h;
        }
        if (!attach_receive_time(decoder, frame)) {
            av_frame_unref(frame);
            return STEP_FAILED;
        }
        for (unsigned i = 0; i < decoder->sink_count; ++i) {
            struct tv_frame_sink *sink = decoder->sinks[i];
            if (sink->ops->push(sink, frame)) {
                av_frame_unref(frame);
                return STEP_END;
            }
        }
        av_frame_unref(frame);
    }
}

static enum step_result decode_packet(struct tv_decoder *decoder, const AVPacket *packet) {
    for (unsigned i = 0; i < decoder->sink_count; ++i) {
        struct tv_frame_sink *sink = decoder->sinks[i];
        if (sink->ops->apply_backpressure) {
            sink->ops->apply_backpressure(sink);
        }
    }

    int r = send_packet(decoder, packet);
    if (r < 0 && r != AVERROR(EAGAIN) && decoder->ctx->hw_device_ctx
            && !(decoder->hwdec && decoder->hwdec->forced) && !decoder->frame_decoded) {
        LOGW("Decoder '%s': hardware decoding failed (%s), falling back to software decoding",
             decoder->name, tv_av_err2str(r).text);
        const AVCodec *codec = avcodec_find_decoder(decoder->ctx->codec_id);
        if (!codec) {
            LOGE("Decoder '%s': no software decoder", decoder->name);
            return STEP_FAILED;
        }
        AVCodecContext *ctx = tv_decoder_create_context(decoder->name, codec, decoder->par,
                                                        nullptr, decoder->copy_opaque);
        if (!ctx) {
            return STEP_FAILED;
        }
        avcodec_free_context(&decoder->ctx);
        decoder->ctx = ctx;
        r = send_packet(decoder, packet);
    }
    if (r < 0 && r != AVERROR(EAGAIN)) {
        LOGE("Decoder '%s': could not send video packet: %s", decoder->name,
             tv_av_err2str(r).text);
        return STEP_FAILED;
    }
    return receive_frames(decoder);
}

static int run_decoder(void *data) {
    auto *decoder = (struct tv_decoder *) data;
    enum step_result result = STEP_CONTINUE;
    while (result == STEP_CONTINUE) {
        tv_mutex_lock(&decoder->mutex);
        while (!decoder->stopped && !decoder->queue.size) {
            tv_cond_wait(&decoder->cond, &decoder->mutex);
        }
        if (decoder->stopped) {
            tv_mutex_unlock(&decoder->mutex);
            break;
        }
        struct tv_decoder_item item = queue_pop(&decoder->queue);
        tv_mutex_unlock(&decoder->mutex);

        if (item.packet) {
            result = decode_packet(decoder, item.packet);
            av_packet_free(&item.packet);
        } else {
            result = push_session_to_sinks(decoder, &item.session);
        }
    }

    tv_mutex_lock(&decoder->mutex);
    decoder->stopped = true;
    queue_clear(&decoder->queue);
    decoder->ended = true;
    tv_cond_broadcast(&decoder->cond);
    tv_mutex_unlock(&decoder->mutex);

    bool ok = result != STEP_FAILED;
    if (!ok) {
        LOGE("Decoding (%s) failed", decoder->name);
    }
    LOGD("Decoder (%s) thread ended", decoder->name);
    if (decoder->cbs && decoder->cbs->on_ended) {
        decoder->cbs->on_ended(decoder, ok, decoder->cbs_userdata);
    }
    return 0;
}

// Lifecycle

bool tv_decoder_init(struct tv_decoder *decoder, const char *name, struct tv_hwdec *hwdec,
                     bool copy_opaque, const struct tv_decoder_callbacks *cbs,
                     void *cbs_userdata) {
    if (!tv_mutex_init(&decoder->mutex)) {
        return false;
    }
    if (!tv_cond_init(&decoder->cond)) {
        tv_mutex_destroy(&decoder->mutex);
        return false;
    }
    decoder->packet_sink.ops = &packet_sink_ops;
    decoder->sink_count = 0;
    decoder->name = name;
    decoder->hwdec = hwdec;
    decoder->copy_opaque = copy_opaque;
    decoder->stopped = false;
    decoder->ended = false;
    queue_init(&decoder->queue);
    decoder->ctx = nullptr;
    decoder->par = nullptr;
    decoder->frame = nullptr;
    decoder->session = {};
    decoder->frame_width = 0;
    decoder->frame_height = 0;
    decoder->frame_decoded = false;
    decoder->thread.thread = nullptr;
    decoder->cbs = cbs;
    decoder->cbs_userdata = cbs_userdata;
    return true;
}

void tv_decoder_add_sink(struct tv_decoder *decoder, struct tv_frame_sink *sink) {
    assert(decoder->sink_count < TV_DECODER_MAX_SINKS);
    assert(sink);
    decoder->sinks[decoder->sink_count++] = sink;
}

bool tv_decoder_start(struct tv_decoder *decoder) {
    char thread_name[32];
    snprintf(thread_name, sizeof(thread_name), "tessview-%.3s-dec", decoder->name);
    if (!tv_thread_create(&decoder->thread, run_decoder, thread_name, decoder)) {
        LOGE("Could not start decoder (%s) thread", decoder->name);
        return false;
    }
    return true;
}

void tv_decoder_stop(struct tv_decoder *decoder) {
    tv_mutex_lock(&decoder->mutex);
    decoder->stopped = true;
    tv_cond_signal(&decoder->cond);
    tv_mutex_unlock(&decoder->mutex);
}

void tv_decoder_join(struct tv_decoder *decoder) {
    tv_thread_join(&decoder->thread, nullptr);
}

void tv_decoder_destroy(struct tv_decoder *decoder) {
    queue_destroy(&decoder->queue);
    tv_cond_destroy(&decoder->cond);
    tv_mutex_destroy(&decoder->mutex);
}

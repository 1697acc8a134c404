/*
 * Makes test streams by feeding generated pictures or a sine tone to an FFmpeg encoder and
 * collecting its packets in an EncodedStream. encode_video and encode_audio set up the encoder and
 * one reusable frame, then pass a fill function to encode_frames, which drains the encoder after
 * each frame and again after the flush. Codec parameters are copied only once encoding has
 * succeeded. After a failure, packets already collected stay in the stream, which owns them and
 * frees them in its destructor.
 */
#include "media_encode.h"

#include <cmath>
#include <cstring>

extern "C" {
#include <libavutil/channel_layout.h>
#include <libavutil/opt.h>
}

namespace tvtest::avenc {

// par is still null if encoding failed, which avcodec_parameters_free accepts.
EncodedStream::~EncodedStream() {
    for (AVPacket *p : packets) {
        av_packet_free(&p);
    }
    avcodec_parameters_free(&par);
}

bool set_packet_tick(AVPacket *packet, int64_t tick) {
    // Drops an earlier tick, if there is one, so that setting it twice does not leak. If the
    // allocation then fails, the packet is left with none.
    av_buffer_unref(&packet->opaque_ref);
    packet->opaque_ref = av_buffer_alloc(sizeof(tick));
    if (!packet->opaque_ref) {
        return false;
    }
    // Stored in the machine's own byte order; a reader should copy the 8 bytes out the same way.
    memcpy(packet->opaque_ref->data, &tick, sizeof(tick));
    return true;
}

static bool drain(AVCodecContext *ctx, AVPacket *pkt, EncodedStream *out, std::string *error) {
    for (;;) {
        int r = avcodec_receive_packet(ctx, pkt);
        // EAGAIN means that the encoder wants another frame, EOF that the flush is complete. Both
        // end a drain normally, so one function serves both uses.
        if (r == AVERROR(EAGAIN) || r == AVERROR_EOF) {
            return true;
        }
        if (r < 0) {
            *error = "receive_packet failed";
            return false;
        }
        if (!pkt->size) {
            // Only side data (an updated header at the end): a device sends no such packet.
            av_packet_unref(pkt);
            continue;
        }
        // From encoder units to microseconds: video frame 3 at 1/60 s becomes 50000, audio sample
        // 960 at 1/48000 s becomes 20000.
        av_packet_rescale_ts(pkt, ctx->time_base, AVRational{1, 1000000});
        AVPacket *copy = av_packet_clone(pkt);
        av_packet_unref(pkt);
        if (!copy) {
            *error = "OOM";
            return false;
        }
        out->packets.push_back(copy);
    }
}

static bool encode_frames(AVCodecContext *ctx, AVFrame *frame, int count,
                          void (*fill)(AVFrame *, int, void *), void *fill_data,
                          EncodedStream *out, std::string *error) {
    AVPacket *pkt = av_packet_alloc();
    bool ok = pkt != nullptr;
    for (int i = 0; ok && i < count; ++i) {
        // The encoder may still hold a reference to the buffer sent last time. Writing into it
        // would change a picture not yet encoded, so a shared buffer is replaced by a copy first.
        if (av_frame_make_writable(frame) < 0) {
            *error = "frame not writable";
            ok = false;
            break;
        }
        fill(frame, i, fill_data);
        if (avcodec_send_frame(ctx, frame) < 0) {
            *error = "send_frame failed";
            ok = false;
            break;
        }
        ok = drain(ctx, pkt, out, error);
    }
    if (ok) {
        // A null frame starts the flush, and the drain then fetches what the encoder held back.
        // The context takes no more frames afterwards, so each one serves a single run.
        ok = avcodec_send_frame(ctx, nullptr) >= 0 && drain(ctx, pkt, out, error);
    }
    av_packet_free(&pkt);
    return ok;
}

static void fill_video(AVFrame *frame, int index, void *) {
    // The index term makes successive frames differ, and values wrap at 256: pixel (10,20) of
    // frame 3 is 30 + 20 + 15 = 65. Rows are stepped by linesize, which can exceed the width
    // because of alignment.
    for (int y = 0; y < frame->height; ++y) {
        for (int x = 0; x < frame->width; ++x) {
            frame->data[0][y * frame->linesize[0] + x] = (uint8_t) (x * 3 + y + index * 5);
        }
    }
    for (int y = 0; y < frame->height / 2; ++y) {
        for (int x = 0; x < frame->width / 2; ++x) {
            frame->data[1][y * frame->linesize[1] + x] = (uint8_t) (128 + y + index * 2);
            frame->data[2][y * frame->linesize[2] + x] = (uint8_t) (64 + x * 2 + index * 3);
        }
    }
    frame->pts = index;
}

bool encode_video(const std::string &encoder, int width, int height, int count,
                  EncodedStream *out, std::string *error) {
    const AVCodec *codec = avcodec_find_encoder_by_name(encoder.c_str());
    if (!codec) {
        *error = "no encoder " + encoder;
        return false;
    }
    AVCodecContext *ctx = avcodec_alloc_context3(codec);
    AVFrame *frame = av_frame_alloc();
    bool ok = ctx && frame;
    if (ok) {
        ctx->width = width;
        ctx->height = height;
        ctx->pix_fmt = AV_PIX_FMT_YUV420P;
        ctx->time_base = AVRational{1, 60};
        ctx->framerate = AVRational{60, 1};
        ctx->gop_size = 600;
        // Without B-frames packets leave the encoder in display order.
        ctx->max_b_frames = 0;
        ctx->bit_rate = 400000;
        ctx->thread_count = 1;
        // Private options that favour speed and low delay; they have to be set before
        // avcodec_open2.
        if (encoder == "libx264") {
            av_opt_set(ctx->priv_data, "preset", "ultrafast", 0);
            av_opt_set(ctx->priv_data, "tune", "zerolatency", 0);
        } else if (encoder == "libx265") {
            av_opt_set(ctx->priv_data, "preset", "ultrafast", 0);
            av_opt_set(ctx->priv_data, "tune", "zerolatency", 0);
            av_opt_set(ctx->priv_data, "x265-params", "log-level=error:bframes=0", 0);
        } else if (encoder == "libaom-av1") {
            av_opt_set(ctx->priv_data, "usage", "realtime", 0);
            av_opt_set_int(ctx->priv_data, "cpu-used", 10, 0);
            av_opt_set_int(ctx->priv_data, "lag-in-frames", 0, 0);
        } else if (encoder == "libvpx" || encoder == "libvpx-vp9") {
            av_opt_set(ctx->priv_data, "deadline", "realtime", 0);
            av_opt_set_int(ctx->priv_data, "cpu-used", 8, 0);
            av_opt_set_int(ctx->priv_data, "lag-in-frames", 0, 0);
        }
        ok = avcodec_open2(ctx, codec, nullptr) >= 0;
        if (!ok) {
            *error = "could not open " + encoder;
        }
    }
    if (ok) {
        frame->format = AV_PIX_FMT_YUV420P;
        frame->width = width;
        frame->height = height;
        ok = av_frame_get_buffer(frame, 0) >= 0
             && encode_frames(ctx, frame, count, fill_video, nullptr, out, error);
    }
    if (ok) {
        out->par = avcodec_parameters_alloc();
        ok = out->par && avcodec_parameters_from_context(out->par, ctx) >= 0;
        if (ok) {
            // The device's configuration travels in front of the first packet.
            av_freep(&out->par->extradata);
            out->par->extradata_size = 0;
        }
    }
    // Success and failure both end here; the two free functions accept null pointers.
    av_frame_free(&frame);
    avcodec_free_context(&ctx);
    return ok;
}

struct ToneState {
    int64_t sample;
    int channels;
};

static void fill_audio(AVFrame *frame, int, void *data) {
    auto *state = (ToneState *) data;
    for (int i = 0; i < frame->nb_samples; ++i) {
        double v = 0.5 * sin(2 * M_PI * 440.0 * (double) (state->sample + i) / 48000.0);
        for (int c = 0; c < state->channels; ++c) {
            // Planar FLTP has one plane per channel; the other formats interleave in data[0],
            // where sample 3 of channel 1 is element 3 * 2 + 1 = 7.
            switch (frame->format) {
                case AV_SAMPLE_FMT_S16:
                    ((int16_t *) frame->data[0])[i * state->channels + c] = (int16_t) (v * 32767);
                    break;
                case AV_SAMPLE_FMT_FLT:
                    ((float *) frame->data[0])[i * state->channels + c] = (float) v;
                    break;
                case AV_SAMPLE_FMT_FLTP:
                    ((float *) frame->data[c])[i] = (float) v;
                    break;
                case AV_SAMPLE_FMT_S32:
                    ((int32_t *) frame->data[0])[i * state->channels + c] =
                        (int32_t) (v * 2147483647.0);
                    break;
                default:
                    break;
            }
        }
    }
    // The time base is one sample, so the running count is also the timestamp.
    frame->pts = state->sample;
    state->sample += frame->nb_samples;
}

bool encode_audio(const std::string &encoder, int ms, EncodedStream *out, std::string *error) {
    const AVCodec *codec = avcodec_find_encoder_by_name(encoder.c_str());
    if (!codec) {
        *error = "no encoder " + encoder;
        return false;
    }
    AVCodecContext *ctx = avcodec_alloc_context3(codec);
    AVFrame *frame = av_frame_alloc();
    bool ok = ctx && frame;
    ToneState state = {0, 2};
    if (ok) {
        ctx->sample_rate = 48000;
        av_channel_layout_default(&ctx->ch_layout, 2);
        ctx->time_base = AVRational{1, 48000};
        ctx->bit_rate = 128000;
        // Takes the first format the encoder lists, since opening fails with one it does not
        // support.
        ctx->sample_fmt = codec->sample_fmts ? codec->sample_fmts[0] : AV_SAMPLE_FMT_S16;
        if (encoder == "libopus") {
            ctx->sample_fmt = AV_SAMPLE_FMT_FLT;
        }
        ok = avcodec_open2(ctx, codec, nullptr) >= 0;
        if (!ok) {
            *error = "could not open " + encoder;
        }
    }
    if (ok) {
        // PCM encoders report 0 because they take any frame length; 960 samples are 20 ms.
        int frame_size = ctx->frame_size > 0 ? ctx->frame_size : 960;
        // 48 samples per millisecond, rounded down to whole frames: 1000 ms in frames of 1024
        // gives 46 frames, 47104 samples, about 981 ms.
        int count = (int) ((int64_t) ms * 48 / frame_size);
        frame->format = ctx->sample_fmt;
        frame->nb_samples = frame_size;
        frame->sample_rate = 48000;
        av_channel_layout_copy(&frame->ch_layout, &ctx->ch_layout);
        ok = av_frame_get_buffer(frame, 0) >= 0
             && encode_frames(ctx, frame, count, fill_audio, &state, out, error);
        // Counted per channel, from what was fed in rather than from the packets.
        out->samples = state.sample;
    }
    if (ok) {
        out->par = avcodec_parameters_alloc();
        ok = out->par && avcodec_parameters_from_context(out->par, ctx) >= 0;
    }
    av_frame_free(&frame);
    avcodec_free_context(&ctx);
    return ok;
}

}  // namespace tvtest::avenc

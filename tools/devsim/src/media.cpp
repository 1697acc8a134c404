/*
 * Draws a moving test pattern and a steady tone and turns them into encoded packets or still
 * images. For video, each call to encode redraws the one reusable frame with draw_pattern, sends
 * it to FFmpeg and collects the finished packets through drain. Audio runs the same way, except
 * that raw samples are packed by hand and need no FFmpeg objects. An encoder has to be opened
 * before it is used, and opening it again releases what it held. Screenshots reuse draw_pattern,
 * convert the planes to RGB and write either PNG or a raw dump.
 */
#include "media.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/channel_layout.h>
#include <libavutil/opt.h>
}

#include <cmath>
#include <cstring>
#include <vector>

namespace devsim {

namespace {

std::string av_error(int err) {
    char buf[AV_ERROR_MAX_STRING_SIZE] = {0};
    av_strerror(err, buf, sizeof buf);
    return buf;
}

// Appends to out every packet the encoder has ready. Running out of packets (EAGAIN) or reaching
// the end of the stream is success, so true with nothing added is normal. On false, packets
// appended earlier in the same call stay in out.
bool drain(AVCodecContext *ctx, AVPacket *pkt, std::vector<EncodedPacket> *out) {
    for (;;) {
        int r = avcodec_receive_packet(ctx, pkt);
        if (r == AVERROR(EAGAIN) || r == AVERROR_EOF) return true;
        if (r < 0) return false;
        // libaom gives its sequence header with the first packet only: keep it as the
        // configuration, where the other encoders have theirs from the start.
        size_t extra_size = 0;
        const uint8_t *extra = av_packet_get_side_data(pkt, AV_PKT_DATA_NEW_EXTRADATA, &extra_size);
        if (extra && extra_size && !ctx->extradata) {
            // FFmpeg requires zeroed padding after extradata, and the buffer must come from its
            // own allocator because avcodec_free_context releases it.
            ctx->extradata = static_cast<uint8_t *>(av_mallocz(extra_size + AV_INPUT_BUFFER_PADDING_SIZE));
            if (!ctx->extradata) return false;
            memcpy(ctx->extradata, extra, extra_size);
            ctx->extradata_size = static_cast<int>(extra_size);
        }
        EncodedPacket p;
        p.data.assign(reinterpret_cast<const char *>(pkt->data), static_cast<size_t>(pkt->size));
        // pts_us is unsigned, so a missing or negative time becomes 0 instead of wrapping to a
        // huge value. Audio encoders can give negative times to their first packets to account for
        // their start-up delay.
        p.pts_us = pkt->pts == AV_NOPTS_VALUE || pkt->pts < 0 ? 0 : static_cast<uint64_t>(pkt->pts);
        p.key = pkt->flags & AV_PKT_FLAG_KEY;
        out->push_back(std::move(p));
        av_packet_unref(pkt);
    }
}

}  // namespace

void draw_pattern(uint8_t *y, int ys, uint8_t *u, int us, uint8_t *v, int vs, int width,
                  int height, uint32_t frame, uint32_t send_time_ms) {
    // Bars that move one step per frame, so every frame differs from the last. A row is a
    // window into one period-128 line, so rows are copies (fast enough for full-size screens).
    std::vector<uint8_t> line(static_cast<size_t>(width) + 128);
    // Eight bars of 16 pixels make up the period, with levels from 64 to 176 in steps of 16. Pixel
    // 40 is in bar 2 and gets 96.
    for (size_t c = 0; c < line.size(); c++) line[c] = static_cast<uint8_t>(64 + (c / 16 % 8) * 16);
    for (int r = 0; r < height; r++) {
        // Rows move one pixel per two rows, which slants the bars, and four pixels per frame. The
        // bars alone therefore repeat after 32 frames; the frame number in the strip still tells
        // such frames apart.
        size_t shift = (static_cast<size_t>(r / 2) + static_cast<size_t>(frame) * 4) % 128;
        memcpy(y + r * ys, line.data() + shift, static_cast<size_t>(width));
    }
    std::vector<uint8_t> urow(static_cast<size_t>(width / 2));
    // The gradient starts at 96 and stays below 160. Dividing by one more than the row length also
    // avoids a zero divisor. At width 640 the last column gives 96 + 319 * 64 / 321 = 159.
    for (int c = 0; c < width / 2; c++) urow[static_cast<size_t>(c)] = static_cast<uint8_t>(96 + (c * 64) / (width / 2 + 1));
    for (int r = 0; r < height / 2; r++) {
        memcpy(u + r * us, urow.data(), urow.size());
        memset(v + r * vs, 96 + (r * 64) / (height / 2 + 1), static_cast<size_t>(width / 2));
    }
    // Block side: 32 blocks share the width, so 1080 pixels give blocks of 33 that cover 1056. The
    // minimum of 2 leaves at least one chroma sample per block; on very narrow pictures the loops
    // below cut the blocks off at the edge.
    int b = std::max(2, width / 32);
    uint32_t words[2] = {frame, send_time_ms};
    for (int row = 0; row < 2; row++)
        for (int bit = 0; bit < 32; bit++) {
            // The highest bit is leftmost. Frame 5 has bright blocks only at positions 29 and 31
            // of the first row; the second row holds the send time.
            bool one = words[row] >> (31 - bit) & 1;
            for (int r = row * b; r < (row + 1) * b && r < height; r++)
                for (int c = bit * b; c < (bit + 1) * b && c < width; c++)
                    y[r * ys + c] = one ? 235 : 16;
            // Multiplying before halving makes neighbouring blocks meet even when b is odd: with b
            // = 33, block 0 covers chroma columns 0 to 15 and block 1 covers 16 to 32.
            for (int r = row * b / 2; r < (row + 1) * b / 2 && r < height / 2; r++)
                for (int c = bit * b / 2; c < (bit + 1) * b / 2 && c < width / 2; c++) {
                    // 128 is neutral chroma, so the blocks are plain black or white and can be
                    // read from brightness alone.
                    u[r * us + c] = 128;
                    v[r * vs + c] = 128;
                }
        }
}

// The FFmpeg free functions accept null and reset the pointer, so this can run on an unopened
// encoder and more than once.
void Encoder::close() {
    avcodec_free_context(&ctx_);
    av_frame_free(&frame_);
    av_packet_free(&pkt_);
}

// Empty before opening, and also after opening for an encoder that delivers its configuration with
// the first packet; drain fills it in then.
std::string Encoder::config() const {
    if (!ctx_ || !ctx_->extradata) return "";
    return std::string(reinterpret_cast<const char *>(ctx_->extradata),
                       static_cast<size_t>(ctx_->extradata_size));
}

// On failure, whatever was allocated stays in the members, to be released by the next close.
bool Encoder::alloc(const void *codec, std::string *error) {
    ctx_ = avcodec_alloc_context3(static_cast<const AVCodec *>(codec));
    frame_ = av_frame_alloc();
    pkt_ = av_packet_alloc();
    if (!ctx_ || !frame_ || !pkt_) {
        *error = "out of memory";
        return false;
    }
    return true;
}

// Codec settings and private options have to be in ctx_ before this call, because avcodec_open2
// reads them while it sets up the encoder.
bool Encoder::open_codec(const void *codec, std::string *error) {
    const auto *c = static_cast<const AVCodec *>(codec);
    int r = avcodec_open2(ctx_, c, nullptr);
    if (r < 0) *error = std::string("cannot open ") + c->name + ": " + av_error(r);
    return r >= 0;
}

// Needs the frame's format and its dimensions, or sample count and channel layout, set first:
// FFmpeg computes the buffer size from them. The 0 lets it choose the alignment.
bool Encoder::alloc_frame(std::string *error) {
    int r = av_frame_get_buffer(frame_, 0);
    if (r < 0) *error = av_error(r);
    return r >= 0;
}

// After false the object may be partly set up and must not be used for encoding; another open or
// the destructor cleans it up.
bool VideoEncoder::open(const std::string &codec, int width, int height, int fps, int64_t bit_rate,
                        std::string *error) {
    close();
    struct Choice {
        const char *codec;
        const char *encoder;
    };
    // Order is preference: the first entry that matches the codec and is present in the linked
    // FFmpeg wins. For "av1", librav1e is tried only if libaom-av1 is absent.
    static const Choice choices[] = {{"h264", "libx264"}, {"h265", "libx265"}, {"av1", "libaom-av1"},
                                     {"av1", "librav1e"}, {"vp8", "libvpx"}, {"vp9", "libvpx-vp9"}};
    const AVCodec *enc = nullptr;
    for (const auto &c : choices)
        if (codec == c.codec && (enc = avcodec_find_encoder_by_name(c.encoder))) break;
    if (!enc) {
        *error = "no encoder for " + codec;
        return false;
    }
    if (!alloc(enc, error)) return false;
    ctx_->width = width;
    ctx_->height = height;
    ctx_->pix_fmt = AV_PIX_FMT_YUV420P;
    // With a time base of one microsecond, pts_us passes through the encoder unscaled and drain
    // can copy it straight back.
    ctx_->time_base = AVRational{1, 1000000};
    ctx_->framerate = AVRational{fps, 1};
    ctx_->bit_rate = bit_rate;
    // A key frame at least every ten seconds: 300 frames at 30 fps.
    ctx_->gop_size = fps * 10;
    // Without B-frames, packets leave in display order, so their times do not step back.
    ctx_->max_b_frames = 0;
    ctx_->thread_count = 1;
    // Like a device encoder, H.26x sends its parameter sets and AV1 its sequence header once, as
    // a configuration packet.
    if (codec == "h264" || codec == "h265" || codec == "av1")
        ctx_->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
    std::string name = enc->name;
    if (name == "libx264") {
        av_opt_set(ctx_->priv_data, "preset", "ultrafast", 0);
        av_opt_set(ctx_->priv_data, "tune", "zerolatency", 0);
    } else if (name == "libx265") {
        av_opt_set(ctx_->priv_data, "preset", "ultrafast", 0);
        av_opt_set(ctx_->priv_data, "tune", "zerolatency", 0);
        av_opt_set(ctx_->priv_data, "x265-params", "log-level=error:repeat-headers=0", 0);
    } else if (name == "libaom-av1") {
        av_opt_set(ctx_->priv_data, "usage", "realtime", 0);
        av_opt_set_int(ctx_->priv_data, "cpu-used", 10, 0);
        // With no look-ahead the encoder need not hold a frame back to wait for later ones.
        av_opt_set_int(ctx_->priv_data, "lag-in-frames", 0, 0);
    } else if (name == "librav1e") {
        av_opt_set_int(ctx_->priv_data, "speed", 10, 0);
    } else if (name == "libvpx" || name == "libvpx-vp9") {
        av_opt_set(ctx_->priv_data, "deadline", "realtime", 0);
        av_opt_set_int(ctx_->priv_data, "cpu-used", 8, 0);
        av_opt_set_int(ctx_->priv_data, "lag-in-frames", 0, 0);
    }
    if (!open_codec(enc, error)) return false;
    frame_->format = AV_PIX_FMT_YUV420P;
    frame_->width = width;
    frame_->height = height;
    return alloc_frame(error);
}

bool VideoEncoder::encode(uint32_t frame_number, uint32_t send_time_ms, uint64_t pts_us,
                          std::vector<EncodedPacket> *out) {
    // The encoder may still hold a reference to the buffers sent last time. This gives the frame
    // its own copy when needed, so drawing does not alter a picture still in use.
    if (av_frame_make_writable(frame_) < 0) return false;
    draw_pattern(frame_->data[0], frame_->linesize[0], frame_->data[1], frame_->linesize[1],
                 frame_->data[2], frame_->linesize[2], ctx_->width, ctx_->height, frame_number,
                 send_time_ms);
    frame_->pts = static_cast<int64_t>(pts_us);
    if (avcodec_send_frame(ctx_, frame_) < 0) return false;
    return drain(ctx_, pkt_, out);
}

bool screenshot(int width, int height, uint32_t frame, uint32_t send_time_ms, bool png,
                std::string *out, std::string *error) {
    if (width < 2 || height < 2 || width > 16384 || height > 16384) {
        *error = "bad display size";
        return false;
    }
    // The pattern is drawn in 4:2:0 at an even size, then turned into RGB (BT.601, limited range).
    int ew = width & ~1, eh = height & ~1;
    // Both sides are even here, so each chroma plane is exactly a quarter of the luma plane.
    std::vector<uint8_t> y(static_cast<size_t>(ew) * eh), u(y.size() / 4), v(y.size() / 4);
    draw_pattern(y.data(), ew, u.data(), ew / 2, v.data(), ew / 2, ew, eh, frame, send_time_ms);
    // Adding 0.5 before the cast rounds to the nearest value; the comparisons come first because
    // converting an out-of-range double to uint8_t is undefined.
    auto clamp = [](double x) { return static_cast<uint8_t>(x < 0 ? 0 : x > 255 ? 255 : x + 0.5); };
    std::vector<uint8_t> rgb(static_cast<size_t>(width) * height * 3);
    for (int r = 0; r < height; r++)
        for (int c = 0; c < width; c++) {
            // For an odd size the last row or column repeats its neighbour: at width 1081 the
            // pattern is 1080 wide and column 1080 reads column 1079.
            int yr = std::min(r, eh - 1), yc = std::min(c, ew - 1);
            double Y = 1.164 * (y[static_cast<size_t>(yr) * ew + yc] - 16);
            double U = u[static_cast<size_t>(yr / 2) * (ew / 2) + yc / 2] - 128;
            double V = v[static_cast<size_t>(yr / 2) * (ew / 2) + yc / 2] - 128;
            uint8_t *px = &rgb[(static_cast<size_t>(r) * width + c) * 3];
            px[0] = clamp(Y + 1.596 * V);
            px[1] = clamp(Y - 0.392 * U - 0.813 * V);
            px[2] = clamp(Y + 2.017 * U);
        }
    if (!png) {
        // The 16 zero bytes are the header; only the first three fields are written below, so the
        // fourth stays 0.
        out->assign(16, '\0');
        auto put_le = [&](size_t at, uint32_t x) {
            // Lowest byte first, whatever the host's byte order: 1080 (0x438) is stored as 38 04
            // 00 00.
            for (int i = 0; i < 4; i++) (*out)[at + i] = static_cast<char>(x >> (8 * i));
        };
        put_le(0, static_cast<uint32_t>(width));
        put_le(4, static_cast<uint32_t>(height));
        put_le(8, 1);
        out->reserve(16 + rgb.size() / 3 * 4);
        for (size_t i = 0; i < rgb.size(); i += 3) {
            out->append(reinterpret_cast<const char *>(&rgb[i]), 3);
            out->push_back('\xff');
        }
        return true;
    }
    const AVCodec *codec = avcodec_find_encoder(AV_CODEC_ID_PNG);
    if (!codec) {
        *error = "no PNG encoder";
        return false;
    }
    AVCodecContext *ctx = avcodec_alloc_context3(codec);
    AVFrame *f = av_frame_alloc();
    AVPacket *pkt = av_packet_alloc();
    bool ok = false;
    if (ctx && f && pkt) {
        ctx->width = width;
        ctx->height = height;
        ctx->pix_fmt = AV_PIX_FMT_RGB24;
        ctx->time_base = {1, 1};
        f->format = AV_PIX_FMT_RGB24;
        f->width = width;
        f->height = height;
        int r = avcodec_open2(ctx, codec, nullptr);
        if (r >= 0) r = av_frame_get_buffer(f, 0);
        if (r >= 0) {
            // Copied row by row because FFmpeg may pad its rows, making linesize larger than width
            // * 3.
            for (int row = 0; row < height; row++)
                memcpy(f->data[0] + static_cast<ptrdiff_t>(row) * f->linesize[0],
                       &rgb[static_cast<size_t>(row) * width * 3], static_cast<size_t>(width) * 3);
            r = avcodec_send_frame(ctx, f);
        }
        if (r >= 0) r = avcodec_receive_packet(ctx, pkt);
        if (r >= 0) {
            out->assign(reinterpret_cast<const char *>(pkt->data), static_cast<size_t>(pkt->size));
            ok = true;
        } else {
            *error = "PNG encoding failed: " + av_error(r);
        }
    } else {
        *error = "out of memory";
    }
    // All paths after the allocations meet here; the free functions accept null, so a partial
    // allocation is released too.
    av_packet_free(&pkt);
    av_frame_free(&f);
    avcodec_free_context(&ctx);
    return ok;
}

// 440 cycles fit exactly into 48000 samples, so wrapping n leaves no jump in the wave (sample
// 48000 equals sample 0) and keeps the sine's argument small and precise in long runs.
double tone_sample(uint64_t n) {
    return 0.25 * std::sin(2.0 * M_PI * 440.0 * static_cast<double>(n % 48000) / 48000.0);
}

bool AudioEncoder::open(const std::string &codec, int64_t bit_rate, std::string *error) {
    close();
    sample_ = 0;
    // Raw audio leaves ctx_ null, so config() is empty. 960 samples are 20 ms at 48000 Hz.
    if (codec == "raw") {
        raw_ = true;
        frame_samples_ = 960;
        return true;
    }
    raw_ = false;
    const char *name = codec == "opus" ? "libopus" : codec == "aac" ? "aac" : codec == "flac" ? "flac" : nullptr;
    const AVCodec *enc = name ? avcodec_find_encoder_by_name(name) : nullptr;
    if (!enc) {
        *error = "no encoder for " + codec;
        return false;
    }
    if (!alloc(enc, error)) return false;
    ctx_->sample_rate = 48000;
    av_channel_layout_default(&ctx_->ch_layout, 2);
    // FFmpeg's aac encoder takes planar float; the other two take interleaved 16-bit samples.
    // encode() picks its way of filling the frame from this.
    ctx_->sample_fmt = codec == "aac" ? AV_SAMPLE_FMT_FLTP : AV_SAMPLE_FMT_S16;
    ctx_->time_base = AVRational{1, 48000};
    if (codec != "flac") ctx_->bit_rate = bit_rate;
    if (codec == "flac") ctx_->frame_size = 960;
    if (!open_codec(enc, error)) return false;
    // Read only after opening, when the encoder has set its own frame size, such as 1024 for AAC.
    // 960 is the fallback if it names none.
    frame_samples_ = ctx_->frame_size > 0 ? ctx_->frame_size : 960;
    frame_->format = ctx_->sample_fmt;
    frame_->nb_samples = frame_samples_;
    frame_->sample_rate = 48000;
    av_channel_layout_copy(&frame_->ch_layout, &ctx_->ch_layout);
    return alloc_frame(error);
}

bool AudioEncoder::encode(std::vector<EncodedPacket> *out) {
    // Taken before sample_ advances, so it is the time of the first sample: the second raw packet
    // starts at sample 960, which is 20000 us.
    uint64_t pts_us = sample_ * 1000000 / 48000;
    if (raw_) {
        EncodedPacket p;
        p.data.resize(static_cast<size_t>(frame_samples_) * 4);
        for (int i = 0; i < frame_samples_; i++) {
            auto s = static_cast<int16_t>(std::lrint(tone_sample(sample_ + static_cast<uint64_t>(i)) * 32767));
            // Going through unsigned makes the shift and mask give the two bytes of a negative
            // sample, low byte first.
            auto us = static_cast<uint16_t>(s);
            for (int ch = 0; ch < 2; ch++) {
                p.data[static_cast<size_t>(i * 4 + ch * 2)] = static_cast<char>(us & 0xff);
                p.data[static_cast<size_t>(i * 4 + ch * 2 + 1)] = static_cast<char>(us >> 8);
            }
        }
        p.pts_us = pts_us;
        p.key = true;
        sample_ += static_cast<uint64_t>(frame_samples_);
        out->push_back(std::move(p));
        return true;
    }
    if (av_frame_make_writable(frame_) < 0) return false;
    for (int i = 0; i < frame_samples_; i++) {
        double s = tone_sample(sample_ + static_cast<uint64_t>(i));
        if (ctx_->sample_fmt == AV_SAMPLE_FMT_FLTP) {
            reinterpret_cast<float *>(frame_->data[0])[i] = static_cast<float>(s);
            reinterpret_cast<float *>(frame_->data[1])[i] = static_cast<float>(s);
        } else {
            auto v = static_cast<int16_t>(std::lrint(s * 32767));
            reinterpret_cast<int16_t *>(frame_->data[0])[2 * i] = v;
            reinterpret_cast<int16_t *>(frame_->data[0])[2 * i + 1] = v;
        }
    }
    // Counted in samples, matching the 1/48000 time base set in open().
    frame_->pts = static_cast<int64_t>(sample_);
    sample_ += static_cast<uint64_t>(frame_samples_);
    if (avcodec_send_frame(ctx_, frame_) < 0) return false;
    // The caller's vector may already hold packets with times in microseconds; only those added
    // from here on are converted.
    size_t first = out->size();
    if (!drain(ctx_, pkt_, out)) return false;
    // Packet times in microseconds, from the encoder's sample clock.
    for (size_t i = first; i < out->size(); i++) {
        (*out)[i].pts_us = (*out)[i].pts_us * 1000000 / 48000;
        (*out)[i].key = true;
    }
    return true;
}

}  // namespace devsim

/*
 * Produces real encoded video and audio in memory and frames it as the byte stream a reader
 * expects. Both encode functions follow one path: open the encoder, submit a frame, drain the
 * packets it yields, and after the last frame call finish, which flushes the encoder, aligns the
 * times and copies out its configuration. The resulting EncodedStream can go packet by packet to a
 * sink, or through wire::stream, which puts a 12-byte header before each payload. SocketPair then
 * carries such bytes to the code under test. Errors are reported as gtest expectations, so a
 * caller still gets a stream back, possibly an empty one.
 */
#include "media_stream.h"

#include <cmath>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/channel_layout.h>
#include <libavutil/opt.h>
}

namespace tvtest {

namespace {

// Drains the encoder into the stream; pts of the encoder's time base become microseconds.
void drain(AVCodecContext *ctx, AVPacket *pkt, EncodedStream *out, int64_t start_us) {
    // A non-zero result ends the loop: EAGAIN when the encoder wants another frame first,
    // AVERROR_EOF once it has been flushed.
    while (avcodec_receive_packet(ctx, pkt) == 0) {
        if (!pkt->size) {
            // Only side data (an updated header at the end): nothing a device would send.
            av_packet_unref(pkt);
            continue;
        }
        EncodedPacket p;
        p.data.assign((const char *) pkt->data, (size_t) pkt->size);
        // With a time base of 1/30 and a start of 0, pts 3 becomes 100000 µs and pts 1 is rounded
        // to 33333.
        p.pts_us = start_us + av_rescale_q(pkt->pts, ctx->time_base, AVRational{1, 1000000});
        p.key = pkt->flags & AV_PKT_FLAG_KEY;
        out->packets.push_back(std::move(p));
        av_packet_unref(pkt);
    }
}

// Call once, after the last frame: the null frame puts the encoder into draining mode, in which it
// gives out what it held back and takes no more input.
void finish(AVCodecContext *ctx, AVPacket *pkt, EncodedStream *out, int64_t start_us) {
    avcodec_send_frame(ctx, nullptr);
    drain(ctx, pkt, out, start_us);
    // Encoder delay gives negative times (opus); a device's stream starts at its start time.
    if (!out->packets.empty() && out->packets[0].pts_us < start_us) {
        // The whole stream moves by one amount, so the distances between packets stay. A first
        // packet at -6500 µs with a start of 0 shifts every packet by 6500.
        int64_t shift = start_us - out->packets[0].pts_us;
        for (EncodedPacket &p : out->packets) {
            p.pts_us += shift;
        }
    }
    // Copied by length, since the header is binary and may contain zero bytes, and copied now
    // because the caller frees the context next.
    if (ctx->extradata_size) {
        out->config.assign((const char *) ctx->extradata, (size_t) ctx->extradata_size);
    }
}

// The sequence header OBU of an AV1 temporal unit (the configuration a device sends apart), or
// empty. libaom gives no global header of its own.
std::string av1_sequence_header(const std::string &tu) {
    // Walks the unit OBU by OBU, using each size field to jump to the next header, until it meets
    // type 1.
    size_t pos = 0;
    while (pos < tu.size()) {
        size_t start = pos;
        // The type is in bits 3 to 6, the extension flag in bit 2 and the size flag in bit 1. So
        // 0x0A is type 1 without extension and with a size field.
        uint8_t h = (uint8_t) tu[pos++];
        int type = (h >> 3) & 0xF;
        if (h & 4) {
            ++pos;  // extension header
        }
        if (!(h & 2)) {
            return "";  // no size field: not the low-overhead format
        }
        // The size is in LEB128: seven bits per byte, lowest group first, the top bit telling that
        // another byte follows. Bytes 0x96 0x01 give 22 + (1 << 7) = 150.
        uint64_t size = 0;
        for (int i = 0; pos < tu.size(); ++i) {
            uint8_t b = (uint8_t) tu[pos++];
            size |= (uint64_t) (b & 0x7F) << (7 * i);
            if (!(b & 0x80)) {
                break;
            }
        }
        pos += size;
        // The result keeps the OBU's own header and size bytes. In 12 00 0A 0B plus 11 bytes, the
        // first OBU ends at 2, the second spans 2 to 15, and 13 bytes are returned.
        if (type == 1) {
            return tu.substr(start, pos - start);
        }
    }
    return "";
}

}  // namespace

// A diagonal ramp that moves with the frame number, so that successive pictures differ. Values
// wrap at 256: x 100, y 100, frame 20 gives 280, stored as 24. Rows are stepped by linesize, which
// may be larger than the width because of alignment.
static void fill_gradient(AVFrame *frame, int i) {
    for (int y = 0; y < frame->height; ++y) {
        for (int x = 0; x < frame->width; ++x) {
            frame->data[0][y * frame->linesize[0] + x] = (uint8_t) (x + y + i * 4);
        }
    }
    // The chroma planes have half the width and half the height: 32x24 samples each for a 64x48
    // picture.
    for (int y = 0; y < frame->height / 2; ++y) {
        for (int x = 0; x < frame->width / 2; ++x) {
            frame->data[1][y * frame->linesize[1] + x] = (uint8_t) (128 + y + i);
            frame->data[2][y * frame->linesize[2] + x] = (uint8_t) (64 + x + i * 2);
        }
    }
}

EncodedStream encode_video(const char *encoder, int width, int height, int frames, int fps,
                           int64_t start_us, VideoFill fill) {
    av_log_set_level(AV_LOG_ERROR);  // the encoders' statistics are noise here
    EncodedStream out;
    const AVCodec *codec = avcodec_find_encoder_by_name(encoder);
    // EXPECT rather than ASSERT, because gtest's ASSERT macros return without a value and this
    // function has one to return. Hence also the separate check below.
    EXPECT_TRUE(codec) << encoder;
    if (!codec) {
        return out;
    }
    AVCodecContext *ctx = avcodec_alloc_context3(codec);
    ctx->width = width;
    ctx->height = height;
    ctx->pix_fmt = AV_PIX_FMT_YUV420P;
    // One tick per frame, so the frame's index can serve directly as its pts.
    ctx->time_base = AVRational{1, fps};
    ctx->framerate = AVRational{fps, 1};
    // At most one second between key frames.
    ctx->gop_size = fps;
    ctx->max_b_frames = 0;  // a device encoder sends frames in presentation order
    // Puts the parameter sets into extradata instead of the packets, which is where finish looks
    // for the configuration.
    ctx->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
    ctx->thread_count = 1;
    std::string name = encoder;
    // Private options belong to one encoder each, so they are chosen by name. They favour speed
    // and low delay over picture quality.
    if (name == "libx264") {
        av_opt_set(ctx->priv_data, "preset", "ultrafast", 0);
        av_opt_set(ctx->priv_data, "tune", "zerolatency", 0);
    } else if (name == "libx265") {
        av_opt_set(ctx->priv_data, "preset", "ultrafast", 0);
        av_opt_set(ctx->priv_data, "x265-params", "log-level=error:bframes=0:frame-threads=1", 0);
    } else if (name == "libaom-av1") {
        av_opt_set(ctx->priv_data, "usage", "realtime", 0);
        av_opt_set_int(ctx->priv_data, "cpu-used", 8, 0);
    } else if (name == "libvpx" || name == "libvpx-vp9") {
        av_opt_set(ctx->priv_data, "deadline", "realtime", 0);
        av_opt_set_int(ctx->priv_data, "cpu-used", 8, 0);
    }
    int r = avcodec_open2(ctx, codec, nullptr);
    EXPECT_EQ(r, 0) << encoder;
    AVFrame *frame = av_frame_alloc();
    AVPacket *pkt = av_packet_alloc();
    if (r == 0) {
        frame->format = ctx->pix_fmt;
        frame->width = width;
        frame->height = height;
        av_frame_get_buffer(frame, 0);
        for (int i = 0; i < frames; ++i) {
            // The encoder may still hold a reference to the previous picture's buffer; drawing
            // into it without this call could change a frame it has yet to read.
            av_frame_make_writable(frame);
            (fill ? fill : fill_gradient)(frame, i);
            frame->pts = i;
            EXPECT_EQ(avcodec_send_frame(ctx, frame), 0);
            drain(ctx, pkt, &out, start_us);
        }
        finish(ctx, pkt, &out, start_us);
        // The first packet is searched because it begins the sequence. The header is copied, not
        // cut out, so the packet keeps it as well.
        if (name == "libaom-av1" && out.config.empty() && !out.packets.empty()) {
            out.config = av1_sequence_header(out.packets[0].data);
            EXPECT_FALSE(out.config.empty());
        }
    }
    av_packet_free(&pkt);
    av_frame_free(&frame);
    avcodec_free_context(&ctx);
    // One packet per submitted frame is required, so an encoder that drops or holds back a picture
    // fails the test.
    EXPECT_EQ((int) out.packets.size(), frames) << encoder;
    return out;
}

// Counting from first_sample keeps the sine's phase continuous over frame borders: a frame
// starting at sample 960 goes on exactly where the one from 0 stopped. Packed formats interleave
// the channels in data[0], while the planar one has a plane per channel. The 0.3 amplitude peaks
// at 9830 in 16 bits.
static void fill_tone(AVFrame *frame, int64_t first_sample) {
    enum AVSampleFormat fmt = (enum AVSampleFormat) frame->format;
    int channels = frame->ch_layout.nb_channels;
    for (int i = 0; i < frame->nb_samples; ++i) {
        double v = 0.3 * sin(2 * M_PI * 440.0 * (double) (first_sample + i) / 48000.0);
        for (int c = 0; c < channels; ++c) {
            switch (fmt) {
                case AV_SAMPLE_FMT_S16:
                    ((int16_t *) frame->data[0])[i * channels + c] = (int16_t) (v * 32767);
                    break;
                case AV_SAMPLE_FMT_S32:
                    ((int32_t *) frame->data[0])[i * channels + c] = (int32_t) (v * 2147483647.0);
                    break;
                case AV_SAMPLE_FMT_FLT:
                    ((float *) frame->data[0])[i * channels + c] = (float) v;
                    break;
                case AV_SAMPLE_FMT_FLTP:
                    ((float *) frame->data[c])[i] = (float) v;
                    break;
                default:
                    ADD_FAILURE() << "sample format " << av_get_sample_fmt_name(fmt);
                    return;
            }
        }
    }
}

EncodedStream encode_audio(const char *encoder, int ms, int64_t start_us) {
    av_log_set_level(AV_LOG_ERROR);
    EncodedStream out;
    // Samples per channel: 20 ms are 960. The cast comes first so that the product is computed in
    // 64 bits.
    const int64_t total = (int64_t) ms * 48;
    if (std::string(encoder) == "raw") {
        const int per_packet = 960;
        // A partial packet at the end is rounded up: 50 ms are 2400 samples, which make three
        // packets, or 60 ms.
        for (int64_t s = 0; s < total; s += per_packet) {
            EncodedPacket p;
            // Two channels of two bytes each: 3840 bytes per packet.
            p.data.resize(per_packet * 4);
            for (int i = 0; i < per_packet; ++i) {
                int16_t v = (int16_t) (9000 * sin(2 * M_PI * 440.0 * (double) (s + i) / 48000.0));
                memcpy(&p.data[(size_t) i * 4], &v, 2);
                memcpy(&p.data[(size_t) i * 4 + 2], &v, 2);
            }
            // Multiplying before dividing keeps the precision: sample 960 gives 20000 µs.
            p.pts_us = start_us + s * 1000000 / 48000;
            p.key = true;
            out.packets.push_back(std::move(p));
        }
        return out;
    }

    const AVCodec *codec = avcodec_find_encoder_by_name(encoder);
    EXPECT_TRUE(codec) << encoder;
    if (!codec) {
        return out;
    }
    AVCodecContext *ctx = avcodec_alloc_context3(codec);
    ctx->sample_rate = 48000;
    av_channel_layout_default(&ctx->ch_layout, 2);
    // Takes the first format the encoder lists; fill_tone has to know it, or the test fails there.
    ctx->sample_fmt = codec->sample_fmts[0];
    ctx->time_base = AVRational{1, 48000};
    ctx->bit_rate = 128000;
    ctx->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
    int r = avcodec_open2(ctx, codec, nullptr);
    EXPECT_EQ(r, 0) << encoder;
    AVFrame *frame = av_frame_alloc();
    AVPacket *pkt = av_packet_alloc();
    if (r == 0) {
        // A frame_size of 0 means that the encoder takes any number of samples, and 20 ms are then
        // used.
        int frame_size = ctx->frame_size ? ctx->frame_size : 960;
        for (int64_t s = 0; s < total; s += frame_size) {
            // The unref at the end of each round resets these fields and drops the buffer, so they
            // are set anew. An encoder that still needs the old samples keeps its own reference.
            frame->format = ctx->sample_fmt;
            frame->nb_samples = frame_size;
            frame->sample_rate = 48000;
            av_channel_layout_copy(&frame->ch_layout, &ctx->ch_layout);
            av_frame_get_buffer(frame, 0);
            fill_tone(frame, s);
            frame->pts = s;
            EXPECT_EQ(avcodec_send_frame(ctx, frame), 0);
            av_frame_unref(frame);
            drain(ctx, pkt, &out, start_us);
        }
        finish(ctx, pkt, &out, start_us);
    }
    av_packet_free(&pkt);
    av_frame_free(&frame);
    avcodec_free_context(&ctx);
    // The number of packets depends on the codec's frame size and delay, so just their presence is
    // checked.
    EXPECT_FALSE(out.packets.empty()) << encoder;
    return out;
}

namespace wire {

// Most significant byte first: 0x1234 in 4 bytes gives 00 00 12 34.
static void put_be(std::string *s, uint64_t v, int bytes) {
    for (int i = bytes - 1; i >= 0; --i) {
        s->push_back((char) ((v >> (8 * i)) & 0xFF));
    }
}

std::string codec_id(uint32_t id) {
    std::string s;
    put_be(&s, id, 4);
    return s;
}

// As long as a packet header, 12 bytes, but with the top bit of the first byte set, a bit that
// header() does not set itself.
std::string session(uint32_t width, uint32_t height, bool keep_window_size) {
    std::string s;
    s.push_back((char) 0x80);
    s.push_back(0);
    s.push_back(0);
    s.push_back(keep_window_size ? 1 : 0);
    put_be(&s, width, 4);
    put_be(&s, height, 4);
    return s;
}

// The flags share the 64-bit word with the time, which must therefore stay below 1 << 61. A key
// packet at 20000 µs with 5 bytes gives 20 00 00 00 00 00 4E 20, then 00 00 00 05.
std::string header(bool config, bool key, uint64_t pts, uint32_t size) {
    uint64_t v = pts;
    if (config) {
        v |= UINT64_C(1) << 62;
    }
    if (key) {
        v |= UINT64_C(1) << 61;
    }
    std::string s;
    put_be(&s, v, 8);
    put_be(&s, size, 4);
    return s;
}

std::string packet(bool config, bool key, uint64_t pts, const std::string &payload) {
    return header(config, key, pts, (uint32_t) payload.size()) + payload;
}

std::string stream(const EncodedStream &s) {
    std::string out;
    if (!s.config.empty()) {
        out += packet(true, false, 0, s.config);
    }
    for (const EncodedPacket &p : s.packets) {
        // Times must not be negative here: the cast would turn the sign into set flag bits.
        out += packet(false, p.key, (uint64_t) p.pts_us, p.data);
    }
    return out;
}

}  // namespace wire

SocketPair::SocketPair() {
    int r = socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds);
    EXPECT_EQ(r, 0);
}

// fds[0] is closed here unless it is -1, so a test whose other code closes that descriptor must
// set it to -1 first.
SocketPair::~SocketPair() {
    close_peer();
    if (fds[0] != -1) {
        close(fds[0]);
    }
}

// Blocks once the socket's buffer is full, so long data needs someone reading fds[0] meanwhile.
// MSG_NOSIGNAL turns a closed reader into an error return instead of a SIGPIPE that would end the
// test program.
void SocketPair::send(const std::string &bytes) {
    size_t done = 0;
    while (done < bytes.size()) {
        ssize_t w = ::send(fds[1], bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
        if (w <= 0) {
            ADD_FAILURE() << "send failed";
            return;
        }
        done += (size_t) w;
    }
}

// May be called repeatedly: the -1 keeps the destructor from closing the descriptor again.
void SocketPair::close_peer() {
    if (fds[1] != -1) {
        close(fds[1]);
        fds[1] = -1;
    }
}

}  // namespace tvtest

// The fake server's media: the test pattern, the tone, and FFmpeg encoders for them.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

struct AVCodecContext;
struct AVFrame;
struct AVPacket;

namespace devsim {

struct EncodedPacket {
    std::string data;
    uint64_t pts_us = 0;
    bool config = false;
    bool key = false;
};

// Fills a YUV 4:2:0 frame with moving bars and the strip of blocks (frame number, send time).
void draw_pattern(uint8_t *y, int y_stride, uint8_t *u, int u_stride, uint8_t *v, int v_stride,
                  int width, int height, uint32_t frame, uint32_t send_time_ms);

// What both encoders hold: FFmpeg's context, one reusable frame and one packet.
class Encoder {
public:
    ~Encoder() { close(); }
    void close();
    // The codec configuration (SPS/PPS, sequence header, OpusHead...) or empty.
    std::string config() const;

protected:
    bool alloc(const void *codec, std::string *error);  // codec: an AVCodec
    bool open_codec(const void *codec, std::string *error);
    bool alloc_frame(std::string *error);
    AVCodecContext *ctx_ = nullptr;
    AVFrame *frame_ = nullptr;
    AVPacket *pkt_ = nullptr;
};

class VideoEncoder : public Encoder {
public:
    // codec: "h264", "h265", "av1", "vp8" or "vp9".
    bool open(const std::string &codec, int width, int height, int fps, int64_t bit_rate,
              std::string *error);
    bool encode(uint32_t frame_number, uint32_t send_time_ms, uint64_t pts_us,
                std::vector<EncodedPacket> *out);
};

class AudioEncoder : public Encoder {
public:
    // codec: "opus", "aac", "flac" or "raw"; 48000 Hz stereo.
    bool open(const std::string &codec, int64_t bit_rate, std::string *error);
    int frame_samples() const { return frame_samples_; }
    // Encodes the next frame_samples() samples of the tone.
    bool encode(std::vector<EncodedPacket> *out);

private:
    bool raw_ = false;
    int frame_samples_ = 960;
    uint64_t sample_ = 0;
};

// A screenshot of the test pattern at width x height: a PNG (png) or the raw dump screencap
// writes without -p (width, height, format 1 = RGBA_8888, colour space 0, then the pixels).
bool screenshot(int width, int height, uint32_t frame, uint32_t send_time_ms, bool png,
                std::string *out, std::string *error);

// The tone: sample n of either channel.
double tone_sample(uint64_t n);

}  // namespace devsim

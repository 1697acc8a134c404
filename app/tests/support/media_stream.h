// Media for the engine's stream tests: real packets from FFmpeg's encoders, and the device
// server's wire format (codec id, session header, packet headers) built around them.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

struct AVFrame;

namespace tvtest {

struct EncodedPacket {
    std::string data;
    int64_t pts_us = 0;
    bool key = false;
};

struct EncodedStream {
    std::string config;  // the encoder's global header (empty when the codec has none)
    std::vector<EncodedPacket> packets;
};

// Draws frame `index` of a video into a YUV 4:2:0 frame.
using VideoFill = void (*)(AVFrame *frame, int index);

// Encodes a moving pattern (or the pictures `fill` draws) of `frames` frames at `fps` with the
// named encoder (libx264, libx265, libaom-av1, libvpx, ...); the stream starts at pts `start_us`.
// Fails the current test on error.
EncodedStream encode_video(const char *encoder, int width, int height, int frames, int fps,
                           int64_t start_us = 0, VideoFill fill = nullptr);

// Encodes `ms` milliseconds of a 48 kHz stereo tone with the named encoder (libopus, aac, flac),
// or makes signed 16-bit little-endian packets of 20 ms for "raw".
EncodedStream encode_audio(const char *encoder, int ms, int64_t start_us = 0);

// The bytes the device server sends.
namespace wire {
std::string codec_id(uint32_t id);
std::string session(uint32_t width, uint32_t height, bool keep_window_size = false);
// A packet header with explicit flags; `size` is what the header announces.
std::string header(bool config, bool key, uint64_t pts, uint32_t size);
std::string packet(bool config, bool key, uint64_t pts, const std::string &payload);
// The codec configuration packet (when there is one) and every packet.
std::string stream(const EncodedStream &s);
}  // namespace wire

// A connected pair of stream sockets (AF_UNIX): fds[0] for the engine, fds[1] for the test.
struct SocketPair {
    SocketPair();
    ~SocketPair();
    SocketPair(const SocketPair &) = delete;
    SocketPair &operator=(const SocketPair &) = delete;
    void send(const std::string &bytes);
    // End of the test's side: the engine reads the end of the stream.
    void close_peer();
    int fds[2] = {-1, -1};
};

}  // namespace tvtest

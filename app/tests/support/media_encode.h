// Encoded streams made in the test process, shaped as a device sends them: video packets carry
// their configuration in-band (no extradata), audio keeps its codec header as extradata.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
}

namespace tvtest::avenc {

class EncodedStream {
public:
    EncodedStream() = default;
    ~EncodedStream();
    EncodedStream(const EncodedStream &) = delete;
    EncodedStream &operator=(const EncodedStream &) = delete;

    AVCodecParameters *par = nullptr;
    // Timestamps in microseconds, as the device stamps them.
    std::vector<AVPacket *> packets;
    // Total decoded samples expected (audio).
    int64_t samples = 0;
};

// A moving colour pattern of `count` frames at 60 fps, encoded without B-frames.
// false (with a message in *error) when the encoder is missing or fails.
bool encode_video(const std::string &encoder, int width, int height, int count,
                  EncodedStream *out, std::string *error);

// A sine tone (440 Hz, half scale) of about `ms` milliseconds at 48 kHz stereo. The encoder
// "pcm_s16le" gives the raw stream.
bool encode_audio(const std::string &encoder, int ms, EncodedStream *out, std::string *error);

// Attaches an 8-byte receive time to the packet as its opaque reference.
bool set_packet_tick(AVPacket *packet, int64_t tick);

}  // namespace tvtest::avenc

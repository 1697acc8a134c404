// Drives a tv_recorder the way the demuxers do: opens its sinks, pushes packets in time order
// from the calling thread, closes, and collects how the recording ended.
#pragma once
#include <string>

#include "media_stream.h"
#include "recorder.h"

extern "C" {
#include <libavcodec/avcodec.h>
}

namespace tvtest {

struct RecorderStream {
    enum AVCodecID codec = AV_CODEC_ID_NONE;  // none: the stream is not recorded
    int width = 0;
    int height = 0;
    EncodedStream stream;
};

class RecorderRun {
public:
    RecorderRun(const std::string &file, enum tv_record_format format, bool video, bool audio,
                unsigned orientation = 0);
    ~RecorderRun();

    struct tv_recorder recorder;
    bool started = false;

    bool open_video(enum AVCodecID codec, int width, int height);
    bool open_audio(enum AVCodecID codec);
    // The stream's configuration packet first, then its packets; returns the first non-zero push
    // status (0 when all were accepted).
    int push(struct tv_packet_sink *sink, const EncodedPacket &p, bool config = false);
    // Opens both streams and pushes the config packets then every packet in pts order.
    void feed(const RecorderStream &video, const RecorderStream &audio);

    // Ends the recording as the demuxers do (closing the sinks), waits for the thread; returns
    // whether the recording succeeded.
    bool finish();
    // Waits for the thread when something else (a demuxer) closed the sinks.
    bool join();

    int ended = 0;
    bool success = false;

private:
    static void on_ended(struct tv_recorder *, bool success, void *userdata);
    bool joined_ = false;
};

}  // namespace tvtest

// Writes the device's video and audio packets, as received (no re-encoding), into a file with
// FFmpeg's muxers, on a thread of its own.
#pragma once
#include <atomic>

#include <cstddef>
#include <cstdint>

#include "options.h"
#include "trait/packet_sink.h"
#include "util/thread.h"
#include "util/vecdeque.h"

extern "C" {
#include <libavformat/avformat.h>
}


// The muxer of a format ("mp4", "matroska", ...), nullptr for auto.
const char *tv_recorder_get_format_name(enum tv_record_format format);

// FFmpeg's first muxer whose comma-separated name list holds the name.
const AVOutputFormat *tv_recorder_find_muxer(const char *name);

// A growable ring of packet references.
struct tv_recorder_queue : tv_vecdeque<AVPacket *> {};

struct tv_recorder_stream {
    int index;         // -1 until the stream is opened
    int64_t last_pts;  // in the stream's time base; AV_NOPTS_VALUE before the first packet
};

struct tv_recorder;

struct tv_recorder_callbacks {
    void (*on_ended)(struct tv_recorder *recorder, bool success, void *userdata);
};

struct tv_recorder {
    struct tv_packet_sink video_packet_sink;
    struct tv_packet_sink audio_packet_sink;

    // Which streams are recorded (audio is switched off when the device cannot capture it).
    bool video;
    bool audio;

    // Clockwise quarter turns (0-3) stored as display rotation metadata.
    unsigned orientation;

    char *filename;
    enum tv_record_format format;
    // Set by the thread once the file is open; the sinks add their streams to it.
    AVFormatContext *ctx;

    struct tv_thread thread;
    struct tv_mutex mutex;
    struct tv_cond cond;
    bool stopped;
    // Set (before stopped) when the recording itself failed: a sink refused because of it is
    // the recorder's failure, not its stream's.
    std::atomic<bool> failed;

    struct tv_recorder_queue video_queue;
    struct tv_recorder_queue audio_queue;

    // The stream was opened (or, for audio, disabled).
    bool video_init;
    bool audio_init;

    // The stream's first packet must be its codec configuration.
    bool video_expects_config;
    bool audio_expects_config;

    struct tv_recorder_stream video_stream;
    struct tv_recorder_stream audio_stream;

    const struct tv_recorder_callbacks *cbs;
    void *cbs_userdata;
};

bool tv_recorder_init(struct tv_recorder *recorder, const char *filename,
                      enum tv_record_format format, bool video, bool audio, unsigned orientation,
                      const struct tv_recorder_callbacks *cbs, void *cbs_userdata);

// Whether the recording failed on its own (an unwritable file, a muxer error).
bool tv_recorder_failed(const struct tv_recorder *recorder);

bool tv_recorder_start(struct tv_recorder *recorder);

void tv_recorder_stop(struct tv_recorder *recorder);

void tv_recorder_join(struct tv_recorder *recorder);

void tv_recorder_destroy(struct tv_recorder *recorder);

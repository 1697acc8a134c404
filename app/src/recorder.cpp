/*
 * Records encoded video and audio packets to a file through libavformat, on a thread of its own.
 * The sinks run on the demuxer threads: opening one adds a stream to the output context, and
 * pushing queues a reference to the packet. The recorder thread opens the file, waits for the
 * streams and their configuration packets, writes the header, then interleaves both queues until a
 * stop has drained them and writes the trailer. One mutex and one condition guard the queues and
 * flags shared by these threads. Call init, start, stop, join and destroy in that order.
 */
#include "recorder.h"

#include <cassert>
#include <cstdlib>
#include <cstring>

#include <SDL2/SDL_error.h>
#include <SDL2/SDL_thread.h>

#include "util/averror.h"
#include "util/log.h"

extern "C" {
#include <libavutil/display.h>
#include <libavutil/mem.h>
}

#define TV_RECORDER_COMMENT "Recorded by tessview " TV_VERSION

// The last video frame has no successor to give it a duration.
#define TV_RECORDER_LAST_PACKET_DURATION_US 100000
// While the first audio packet is awaited to choose the time origin, at most this much video
// (in pts span or in packets) is held back; then recording starts from the video.
#define TV_RECORDER_AUDIO_WAIT_US 1000000
#define TV_RECORDER_AUDIO_WAIT_PACKETS 128

// Finds the recorder from the address of a sink embedded in it. FIELD must name the very member
// SINK points to, or the subtraction yields a wrong address.
#define DOWNCAST(SINK, FIELD) \
    ((struct tv_recorder *) ((char *) (SINK) - offsetof(struct tv_recorder, FIELD)))

// Indexed by quarter turns, the same number set_display_matrix multiplies by 90. tv_recorder_init
// asserts that it is below 4.
static const char *const orientation_names[] = {"0", "90", "180", "270"};

// Several formats share one muxer and differ only in the enum value. Null for an unknown format
// makes open_output fail before it creates a file.
const char *tv_recorder_get_format_name(enum tv_record_format format) {
    switch (format) {
        case TV_RECORD_FORMAT_MP4:
        case TV_RECORD_FORMAT_M4A:
        case TV_RECORD_FORMAT_AAC:
            return "mp4";
        case TV_RECORD_FORMAT_MKV:
        case TV_RECORD_FORMAT_MKA:
            return "matroska";
        case TV_RECORD_FORMAT_OPUS:
            return "opus";
        case TV_RECORD_FORMAT_FLAC:
            return "flac";
        case TV_RECORD_FORMAT_WAV:
            return "wav";
        default:
            return nullptr;
    }
}

// Compares whole comma-separated entries: "mp4" is found in "mov,mp4,m4a", while "mp" is not,
// because the lengths must match too.
static bool name_list_contains(const char *list, const char *name) {
    size_t len = strlen(name);
    for (const char *p = list; p;) {
        const char *comma = strchr(p, ',');
        size_t token_len = comma ? (size_t) (comma - p) : strlen(p);
        if (token_len == len && !memcmp(p, name, len)) {
            return true;
        }
        p = comma ? comma + 1 : nullptr;
    }
    return false;
}

// A muxer's name may be a list of aliases, so a plain strcmp would miss some. The first muxer with
// a matching entry wins; opaque is the iteration cursor and has to start as null.
const AVOutputFormat *tv_recorder_find_muxer(const char *name) {
    void *opaque = nullptr;
    const AVOutputFormat *muxer;
    while ((muxer = av_muxer_iterate(&opaque))) {
        if (name_list_contains(muxer->name, name)) {
            return muxer;
        }
    }
    return nullptr;
}

// Queues

static void queue_init(struct tv_recorder_queue *queue) {
    tv_vecdeque_init(queue, 0);
}

// On failure the packet still belongs to the caller, which must free it.
static bool queue_push(struct tv_recorder_queue *queue, AVPacket *packet) {
    return tv_vecdeque_push(queue, packet);
}

// The queue must not be empty. The caller becomes the owner of the packet.
static AVPacket *queue_take(struct tv_recorder_queue *queue) {
    return tv_vecdeque_pop(queue);
}

static AVPacket *queue_back(const struct tv_recorder_queue *queue) {
    return tv_vecdeque_back(queue);
}

// The queue stores bare pointers, so each packet is freed here before the storage can go.
static void queue_clear(struct tv_recorder_queue *queue) {
    while (queue->size) {
        AVPacket *packet = queue_take(queue);
        av_packet_free(&packet);
    }
}

static void queue_destroy(struct tv_recorder_queue *queue) {
    queue_clear(queue);
    tv_vecdeque_destroy(queue);
}

// Sinks (called on the demuxer threads)

// The thread creates the output context; a stream can only be added once it exists.
static AVFormatContext *wait_for_context(struct tv_recorder *recorder) {
    // Called with the mutex held; the wait releases it so that the recorder thread can publish the
    // context. The result is null if a stop came first, but a context can also be returned with
    // stopped already set, which is why video_open checks the flag itself.
    while (!recorder->ctx && !recorder->stopped) {
        tv_cond_wait(&recorder->cond, &recorder->mutex);
    }
    return recorder->ctx;
}

// The stream belongs to the context from its creation, so the error path leaves it there to be
// freed with the context.
static AVStream *add_stream(AVFormatContext *ctx, const AVCodecParameters *par) {
    AVStream *stream = avformat_new_stream(ctx, nullptr);
    if (!stream) {
        LOG_OOM();
        return nullptr;
    }
    if (avcodec_parameters_copy(stream->codecpar, par) < 0) {
        LOGE("Could not copy the codec parameters of stream %d", stream->index);
        return nullptr;
    }
    return stream;
}

// Stores a 3x3 matrix of 32-bit integers, 36 bytes, that tells players how to turn the picture;
// the encoded frames stay as they are. Newer libavcodec keeps such data in the codec parameters,
// older versions on the stream. Orientation 1 gives 90 degrees, 3 gives 270.
static bool set_display_matrix(AVStream *stream, unsigned orientation) {
    size_t size = 9 * sizeof(int32_t);
#if LIBAVCODEC_VERSION_INT >= AV_VERSION_INT(60, 29, 100)
    AVPacketSideData *sd = av_packet_side_data_new(&stream->codecpar->coded_side_data,
                                                   &stream->codecpar->nb_coded_side_data,
                                                   AV_PKT_DATA_DISPLAYMATRIX, size, 0);
    uint8_t *data = sd ? sd->data : nullptr;
#else
    uint8_t *data = av_stream_new_side_data(stream, AV_PKT_DATA_DISPLAYMATRIX, size);
#endif
    if (!data) {
        LOG_OOM();
        return false;
    }
    av_display_rotation_set((int32_t *) data, orientation * 90);
    return true;
}

static bool video_open(struct tv_packet_sink *sink, const AVCodecParameters *par,
                       const struct tv_stream_session *session) {
    (void) session;
    struct tv_recorder *recorder = DOWNCAST(sink, video_packet_sink);
    tv_mutex_lock(&recorder->mutex);
    AVFormatContext *ctx = wait_for_context(recorder);
    if (recorder->stopped) {
        tv_mutex_unlock(&recorder->mutex);
        return false;
    }
    AVStream *stream = add_stream(ctx, par);
    if (!stream) {
        tv_mutex_unlock(&recorder->mutex);
        return false;
    }
    recorder->video_stream.index = stream->index;
    if (recorder->orientation) {
        if (!set_display_matrix(stream, recorder->orientation)) {
            tv_mutex_unlock(&recorder->mutex);
            return false;
        }
        LOGI("Record orientation set to %s", orientation_names[recorder->orientation]);
    }
    // VP8 and VP9 send no configuration packet. If one were expected, write_header would take
    // their first frame for it and fail, because that frame has a pts.
    recorder->video_expects_config =
        par->codec_id != AV_CODEC_ID_VP8 && par->codec_id != AV_CODEC_ID_VP9;
    // Set last, under the same lock as the index and the config flag, so that the recorder thread
    // sees a fully described stream when it wakes.
    recorder->video_init = true;
    tv_cond_signal(&recorder->cond);
    tv_mutex_unlock(&recorder->mutex);
    return true;
}

static bool audio_open(struct tv_packet_sink *sink, const AVCodecParameters *par,
                       const struct tv_stream_session *session) {
    (void) session;
    struct tv_recorder *recorder = DOWNCAST(sink, audio_packet_sink);
    tv_mutex_lock(&recorder->mutex);
    // Unlike video, a stop does not refuse the stream, but a context already freed does.
    AVFormatContext *ctx = wait_for_context(recorder);
    AVStream *stream = ctx ? add_stream(ctx, par) : nullptr;
    if (!stream) {
        tv_mutex_unlock(&recorder->mutex);
        return false;
    }
    recorder->audio_stream.index = stream->index;
    // Raw PCM has no configuration packet, so its first packet is already sound and must stay in
    // the queue for mux.
    recorder->audio_expects_config = par->codec_id != AV_CODEC_ID_PCM_S16LE;
    recorder->audio_init = true;
    tv_cond_signal(&recorder->cond);
    tv_mutex_unlock(&recorder->mutex);
    return true;
}

// The flag is shared by the whole recorder: closing either stream stops both. Later pushes are
// refused, but packets already queued are still taken by mux before it ends.
static void sink_close(struct tv_recorder *recorder) {
    tv_mutex_lock(&recorder->mutex);
    recorder->stopped = true;
    tv_cond_signal(&recorder->cond);
    tv_mutex_unlock(&recorder->mutex);
}

static void video_close(struct tv_packet_sink *sink) {
    sink_close(DOWNCAST(sink, video_packet_sink));
}

static void audio_close(struct tv_packet_sink *sink) {
    sink_close(DOWNCAST(sink, audio_packet_sink));
}

static int push(struct tv_recorder *recorder, struct tv_recorder_queue *queue, int index,
                const AVPacket *packet) {
    tv_mutex_lock(&recorder->mutex);
    if (recorder->stopped) {
        tv_mutex_unlock(&recorder->mutex);
        return TV_PUSH_STOPPED;
    }
    // The queue needs a packet of its own: it outlives this call, and its stream index is changed
    // below while the caller's packet is const.
    AVPacket *ref = av_packet_clone(packet);
    if (!ref) {
        LOG_OOM();
        tv_mutex_unlock(&recorder->mutex);
        return TV_PUSH_FAILED;
    }
    ref->stream_index = index;
    if (!queue_push(queue, ref)) {
        LOG_OOM();
        // The queue did not take the reference, so it is released here.
        av_packet_free(&ref);
        tv_mutex_unlock(&recorder->mutex);
        return TV_PUSH_FAILED;
    }
    tv_cond_signal(&recorder->cond);
    tv_mutex_unlock(&recorder->mutex);
    return TV_PUSH_OK;
}

static int video_push(struct tv_packet_sink *sink, const AVPacket *packet) {
    struct tv_recorder *recorder = DOWNCAST(sink, video_packet_sink);
    return push(recorder, &recorder->video_queue, recorder->video_stream.index, packet);
}

static int audio_push(struct tv_packet_sink *sink, const AVPacket *packet) {
    struct tv_recorder *recorder = DOWNCAST(sink, audio_packet_sink);
    return push(recorder, &recorder->audio_queue, recorder->audio_stream.index, packet);
}

static void audio_disable(struct tv_packet_sink *sink) {
    struct tv_recorder *recorder = DOWNCAST(sink, audio_packet_sink);
    LOGW("Audio stream recording disabled");
    tv_mutex_lock(&recorder->mutex);
    // With audio off, headers_ready and mux stop asking for audio, and a recorder thread already
    // waiting for it is woken to carry on with the video.
    recorder->audio = false;
    recorder->audio_init = true;
    tv_cond_signal(&recorder->cond);
    tv_mutex_unlock(&recorder->mutex);
}

static const struct tv_packet_sink_ops video_packet_sink_ops = {
    .open = video_open,
    .close = video_close,
    .push = video_push,
    .push_session = nullptr,
    .disable = nullptr,
};

static const struct tv_packet_sink_ops audio_packet_sink_ops = {
    .open = audio_open,
    .close = audio_close,
    .push = audio_push,
    .push_session = nullptr,
    .disable = audio_disable,
};

// The thread

static bool headers_ready(const struct tv_recorder *r) {
    return (!r->video || r->video_init) && (!r->audio || r->audio_init)
        && (!r->video || !r->video_expects_config || r->video_queue.size)
        && (!r->audio || !r->audio_expects_config || r->audio_queue.size);
}

// FFmpeg requires zeroed padding after extradata because its bitstream readers may run past the
// end; av_mallocz provides it. The codec parameters then own the buffer and free it with the
// stream. This has to happen before the header is written.
static bool set_extradata(AVStream *stream, const AVPacket *packet) {
    uint8_t *extradata = (uint8_t *) av_mallocz((size_t) packet->size
                                                + AV_INPUT_BUFFER_PADDING_SIZE);
    if (!extradata) {
        LOG_OOM();
        return false;
    }
    memcpy(extradata, packet->data, (size_t) packet->size);
    stream->codecpar->extradata = extradata;
    stream->codecpar->extradata_size = packet->size;
    return true;
}

// Waits for every stream to be known and takes their configuration packets; writes the header.
static bool write_header(struct tv_recorder *recorder) {
    tv_mutex_lock(&recorder->mutex);
    while (!recorder->stopped && !headers_ready(recorder)) {
        tv_cond_wait(&recorder->cond, &recorder->mutex);
    }
    // A stop before every header arrived must not read an empty queue.
    if (!headers_ready(recorder)
            || (recorder->stopped && recorder->video && !recorder->video_queue.size)) {
        tv_mutex_unlock(&recorder->mutex);
        LOGW("Recording stopped before headers were processed");
        return false;
    }
    AVPacket *video_config = nullptr;
    AVPacket *audio_config = nullptr;
    // Only an expected configuration packet is removed. For the other codecs the first packet is
    // media, and taking it here would lose it.
    if (recorder->video && recorder->video_expects_config) {
        video_config = queue_take(&recorder->video_queue);
    }
    if (recorder->audio && recorder->audio_expects_config) {
        audio_config = queue_take(&recorder->audio_queue);
    }
    int video_index = recorder->video_stream.index;
    int audio_index = recorder->audio_stream.index;
    tv_mutex_unlock(&recorder->mutex);

    // Only this thread replaces recorder->ctx once it has started, so it can read the pointer
    // without the lock.
    AVFormatContext *ctx = recorder->ctx;
    bool ok = true;
    if (video_config) {
        // A configuration packet is recognised by its missing pts. A first packet with a time is
        // media, and without the codec setup the recording is given up.
        if (video_config->pts != AV_NOPTS_VALUE) {
            LOGE("The first video packet is not a config packet");
            ok = false;
        } else {
            ok = set_extradata(ctx->streams[video_index], video_config);
        }
    }
    if (ok && audio_config) {
        if (audio_config->pts != AV_NOPTS_VALUE) {
            LOGE("The first audio packet is not a config packet");
            ok = false;
        } else {
            ok = set_extradata(ctx->streams[audio_index], audio_config);
        }
    }
    // Runs on success and failure alike: the extradata is a copy, and av_packet_free accepts a
    // pointer to null.
    av_packet_free(&video_config);
    av_packet_free(&audio_config);
    if (!ok) {
        return false;
    }
    if (avformat_write_header(ctx, nullptr) < 0) {
        LOGE("Failed to write header to %s", recorder->filename);
        return false;
    }
    return true;
}

// Converts the times from microseconds to the stream's time base, keeps pts increasing, writes.
static bool write_packet(struct tv_recorder *recorder, struct tv_recorder_stream *st,
                         AVPacket *packet) {
    AVStream *stream = recorder->ctx->streams[st->index];
    // avformat_write_header may have changed the time base, so it is read from the stream for each
    // packet. In a 1/1000 base, 33333 us becomes 33; the duration is converted as well.
    av_packet_rescale_ts(packet, AV_TIME_BASE_Q, stream->time_base);
    // Different times can round to the same tick: in a 1/1000 base, 33100 us and 33400 us both
    // give 33, so the second becomes 34. last_pts is kept in the stream's base, hence the check
    // after the conversion.
    if (st->last_pts != AV_NOPTS_VALUE && st->last_pts >= packet->pts) {
        LOGD("Fixing PTS non monotonically increasing in stream %d (%lli >= %lli)", st->index,
             (long long) st->last_pts, (long long) packet->pts);
        packet->pts = st->last_pts + 1;
        packet->dts = packet->pts;
    }
    st->last_pts = packet->pts;
    // av_write_frame leaves the packet with the caller, so mux frees it afterwards.
    return av_write_frame(recorder->ctx, packet) >= 0;
}

// Too much video is held back waiting for the first audio packet (the device may send none).
static bool audio_wait_exceeded(const struct tv_recorder *recorder, const AVPacket *held_video) {
    const struct tv_recorder_queue *q = &recorder->video_queue;
    if (!q->size) {
        return false;
    }
    // The held packet has already left the queue and is not counted here.
    if (q->size >= TV_RECORDER_AUDIO_WAIT_PACKETS) {
        return true;
    }
    const AVPacket *last = queue_back(q);
    // With the held packet at 2000000 us, the limit is reached when the newest queued one is at
    // 3000000 us. A configuration packet at the back has no time to measure with.
    return last->pts != AV_NOPTS_VALUE
        && last->pts - held_video->pts >= TV_RECORDER_AUDIO_WAIT_US;
}

// Holds at most one waiting packet per stream, plus video_prev, the frame whose duration is
// unknown until the next one arrives. Each round fills the empty slots under the lock, then writes
// without it so that the sinks are not blocked by file access. Returns true only if the trailer
// was written.
static bool mux(struct tv_recorder *recorder) {
    AVPacket *video_pkt = nullptr;
    AVPacket *audio_pkt = nullptr;
    AVPacket *video_prev = nullptr;
    int64_t origin = AV_NOPTS_VALUE;
    bool started_without_audio = false;
    bool ok = false;

    for (;;) {
        tv_mutex_lock(&recorder->mutex);
        bool give_up_audio = false;
        for (;;) {
            bool video = recorder->video;
            bool audio = recorder->audio;
            // A queue matters only while its slot is empty; otherwise a held packet and a filled
            // queue would make this loop spin instead of waiting for the other stream.
            if (recorder->stopped
                    || (video && !video_pkt && recorder->video_queue.size)
                    || (audio && !audio_pkt && recorder->audio_queue.size)) {
                break;
            }
            if (origin == AV_NOPTS_VALUE && video && audio && video_pkt && !audio_pkt
                    && audio_wait_exceeded(recorder, video_pkt)) {
                give_up_audio = true;
                break;
            }
            tv_cond_wait(&recorder->cond, &recorder->mutex);
        }
        // Read again after the wait, since audio may have been disabled meanwhile.
        bool video = recorder->video;
        bool audio = recorder->audio;
        if (video && !video_pkt && recorder->video_queue.size) {
            video_pkt = queue_take(&recorder->video_queue);
        }
        if (audio && !audio_pkt && recorder->audio_queue.size) {
            audio_pkt = queue_take(&recorder->audio_queue);
        }
        bool stopped = recorder->stopped;
        tv_mutex_unlock(&recorder->mutex);

        // Both slots are still empty after the attempt to fill them, so the queues are drained and
        // only the last frame is left. Failing to write that frame is just a warning; the trailer
        // decides the result.
        if (stopped && !video_pkt && !audio_pkt) {
            if (video_prev) {
                video_prev->duration = TV_RECORDER_LAST_PACKET_DURATION_US;
                if (!write_packet(recorder, &recorder->video_stream, video_prev)) {
                    LOGW("Could not record last packet");
                }
            }
            if (av_write_trailer(recorder->ctx) < 0) {
                LOGE("Failed to write trailer to %s", recorder->filename);
            } else {
                ok = true;
            }
            break;
        }

        // Later configuration packets carry nothing the header does not have already.
        if (video_pkt && video_pkt->pts == AV_NOPTS_VALUE) {
            av_packet_free(&video_pkt);
        }
        if (audio_pkt && audio_pkt->pts == AV_NOPTS_VALUE) {
            av_packet_free(&audio_pkt);
        }
        // Only configuration packets were taken, so go back for media.
        if (!video_pkt && !audio_pkt) {
            continue;
        }

        // The origin is chosen once and subtracted from both streams, which keeps them in sync.
        // Until then a packet stays in its slot, and each continue returns to the wait with it.
        if (origin == AV_NOPTS_VALUE) {
            if (!audio) {
                if (!video_pkt) {
                    continue;
                }
                origin = video_pkt->pts;
            } else if (!video) {
                if (!audio_pkt) {
                    continue;
                }
                origin = audio_pkt->pts;
            } else if (video_pkt && audio_pkt) {
                // With video at 5000 and audio at 4800, the origin is 4800: audio starts at 0 and
                // video at 200, so neither gets a negative time.
                origin = FFMIN(video_pkt->pts, audio_pkt->pts);
            } else if (stopped || give_up_audio) {
                // After a stop no more packets can be queued, so audio alone would leave the video
                // stream empty.
                if (!video_pkt) {
                    LOGE("Recording stopped before any video packet");
                    break;
                }
                if (give_up_audio) {
                    LOGW("No audio packet yet: recording starts with the video");
                    started_without_audio = true;
                }
                origin = video_pkt->pts;
            } else {
                // Wait for the first packet of the other stream.
                continue;
            }
        }

        // Video is written one frame late: a frame at 0 goes out when the one at 33000 arrives,
        // with a duration of 33000.
        if (video_pkt) {
            video_pkt->pts -= origin;
            // The decoding time follows the presentation time, so packets are taken to arrive in
            // display order.
            video_pkt->dts = video_pkt->pts;
            if (video_prev) {
                // Taken while both times are in microseconds from the same origin; write_packet
                // converts video_prev in place.
                video_prev->duration = video_pkt->pts - video_prev->pts;
                bool written = write_packet(recorder, &recorder->video_stream, video_prev);
                av_packet_free(&video_prev);
                if (!written) {
                    LOGE("Could not record video packet");
                    break;
                }
            }
            // The frame moves to video_prev, and clearing video_pkt opens the slot for the next
            // one.
            video_prev = video_pkt;
            video_pkt = nullptr;
        }

        if (audio_pkt) {
            // If recording began with video at 5000000, audio from 4990000 lands at -10000. It is
            // dropped and counted as written, so the recording goes on.
            audio_pkt->pts -= origin;
            audio_pkt->dts = audio_pkt->pts;
            // Only when recording started without waiting for audio: drop what precedes it.
            bool written = (started_without_audio && audio_pkt->pts < 0)
                        || write_packet(recorder, &recorder->audio_stream, audio_pkt);
            av_packet_free(&audio_pkt);
            if (!written) {
                LOGE("Could not record audio packet");
                break;
            }
        }
    }

    // After an error these may still hold packets; the pointers already released are null.
    av_packet_free(&video_pkt);
    av_packet_free(&audio_pkt);
    av_packet_free(&video_prev);
    return ok;
}

// Until the context is published at the end, this function owns it and frees it on each error.
// recorder->ctx then stays null, and run_recorder has nothing to close.
static bool open_output(struct tv_recorder *recorder, const char *format_name) {
    const AVOutputFormat *muxer = format_name ? tv_recorder_find_muxer(format_name) : nullptr;
    if (!muxer) {
        LOGE("Could not find muxer");
        return false;
    }
    AVFormatContext *ctx = avformat_alloc_context();
    if (!ctx) {
        LOG_OOM();
        return false;
    }

    size_t len = strlen(recorder->filename);
    // sizeof counts the terminating zero: "clip.mkv" needs 8 + 6 = 14 bytes. The prefix keeps
    // FFmpeg from reading a name with a colon, such as "10:30.mp4", as another protocol.
    char *url = (char *) malloc(len + sizeof "file:");
    if (!url) {
        LOG_OOM();
        avformat_free_context(ctx);
        return false;
    }
    memcpy(url, "file:", 5);
    memcpy(url + 5, recorder->filename, len + 1);
    int r = avio_open(&ctx->pb, url, AVIO_FLAG_WRITE);
    free(url);
    if (r < 0) {
        LOGE("Failed to open output file: %s: %s", recorder->filename, tv_av_err2str(r).text);
        avformat_free_context(ctx);
        return false;
    }
    ctx->oformat = muxer;
#if LIBAVFORMAT_VERSION_MAJOR < 60
    // FFmpeg 5 still calls FLAC in MP4 experimental (later versions support it as standard).
    ctx->strict_std_compliance = FF_COMPLIANCE_EXPERIMENTAL;
#endif
    av_dict_set(&ctx->metadata, "comment", TV_RECORDER_COMMENT, 0);
    LOGI("Recording started to %s file: %s", format_name, recorder->filename);

    // Published last, because a waiting sink may add its stream as soon as it sees the pointer.
    // Both sinks can be waiting, hence the broadcast.
    tv_mutex_lock(&recorder->mutex);
    recorder->ctx = ctx;
    tv_cond_broadcast(&recorder->cond);
    tv_mutex_unlock(&recorder->mutex);
    return true;
}

static int run_recorder(void *data) {
    struct tv_recorder *recorder = (struct tv_recorder *) data;

    if (SDL_SetThreadPriority(SDL_THREAD_PRIORITY_LOW)) {
        LOGD("Could not set thread priority: %s", SDL_GetError());
    }

    const char *format_name = tv_recorder_get_format_name(recorder->format);
    // Each stage runs only if the one before succeeded. The trailer is written inside mux, so a
    // failed header never gets one.
    bool ok = open_output(recorder, format_name) && write_header(recorder) && mux(recorder);

    tv_mutex_lock(&recorder->mutex);
    AVFormatContext *ctx = recorder->ctx;
    // No sink may touch the context any more.
    recorder->ctx = nullptr;
    if (!ok) {
        recorder->failed = true;
    }
    // Set even when the thread ends by its own error, so that sinks stop waiting and pushes are
    // refused. Nothing can then refill the queues cleared below.
    recorder->stopped = true;
    queue_clear(&recorder->video_queue);
    queue_clear(&recorder->audio_queue);
    tv_cond_broadcast(&recorder->cond);
    tv_mutex_unlock(&recorder->mutex);

    // The local copy is closed outside the lock, as no sink can reach it now.
    // avformat_free_context does not close the file, so avio_closep has to come first.
    if (ctx) {
        avio_closep(&ctx->pb);
        avformat_free_context(ctx);
    }

    if (ok) {
        LOGI("Recording complete to %s file: %s", format_name, recorder->filename);
    } else {
        LOGE("Recording failed to %s", recorder->filename);
    }
    LOGD("Recorder thread ended");
    // Called after the file is closed, so the callback finds it finished.
    recorder->cbs->on_ended(recorder, ok, recorder->cbs_userdata);
    return 0;
}

bool tv_recorder_init(struct tv_recorder *recorder, const char *filename,
                      enum tv_record_format format, bool video, bool audio, unsigned orientation,
                      const struct tv_recorder_callbacks *cbs, void *cbs_userdata) {
    assert(cbs && cbs->on_ended);
    assert(video || audio);
    assert(orientation < 4);
    recorder->filename = strdup(filename);
    if (!recorder->filename) {
        LOG_OOM();
        return false;
    }
    // Each failure undoes the earlier steps, so after false there is nothing to destroy.
    if (!tv_mutex_init(&recorder->mutex)) {
        free(recorder->filename);
        return false;
    }
    if (!tv_cond_init(&recorder->cond)) {
        tv_mutex_destroy(&recorder->mutex);
        free(recorder->filename);
        return false;
    }

    recorder->video = video;
    recorder->audio = audio;
    recorder->orientation = orientation;
    recorder->format = format;
    recorder->ctx = nullptr;
    recorder->thread.thread = nullptr;
    recorder->stopped = false;
    recorder->failed = false;
    queue_init(&recorder->video_queue);
    queue_init(&recorder->audio_queue);
    recorder->video_init = false;
    recorder->audio_init = false;
    recorder->video_expects_config = false;
    recorder->audio_expects_config = false;
    // Index -1 means that no stream was added yet; the unset last_pts lets the first packet
    // through write_packet without a comparison.
    recorder->video_stream = {-1, AV_NOPTS_VALUE};
    recorder->audio_stream = {-1, AV_NOPTS_VALUE};
    recorder->cbs = cbs;
    recorder->cbs_userdata = cbs_userdata;
    // A stream that is not recorded gets no operations, so its sink must not be used.
    recorder->video_packet_sink.ops = video ? &video_packet_sink_ops : nullptr;
    recorder->audio_packet_sink.ops = audio ? &audio_packet_sink_ops : nullptr;
    return true;
}

// Set only as the recorder thread finishes; before that, false says nothing about the outcome.
bool tv_recorder_failed(const struct tv_recorder *recorder) {
    return recorder->failed;
}

bool tv_recorder_start(struct tv_recorder *recorder) {
    if (!tv_thread_create(&recorder->thread, run_recorder, "tessview-recorder", recorder)) {
        LOGE("Could not start recorder thread");
        return false;
    }
    return true;
}

// Only asks for the end and returns. The remaining packets and the trailer are written by the
// thread, so the file is complete after the join.
void tv_recorder_stop(struct tv_recorder *recorder) {
    sink_close(recorder);
}

void tv_recorder_join(struct tv_recorder *recorder) {
    tv_thread_join(&recorder->thread, nullptr);
}

// The thread uses the mutex, the queues and the filename up to its last steps, so a started
// recorder must be joined first.
void tv_recorder_destroy(struct tv_recorder *recorder) {
    queue_destroy(&recorder->video_queue);
    queue_destroy(&recorder->audio_queue);
    tv_cond_destroy(&recorder->cond);
    tv_mutex_destroy(&recorder->mutex);
    free(recorder->filename);
}

// The engine's decode path against `ffmpeg -f null` on the same 1080p60 H.264 stream: CPU time
// of both, as a ratio.
#include <cerrno>
#include <fcntl.h>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <spawn.h>
#include <string>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "decoder.h"
#include "util/thread.h"

extern "C" {
#include <libavformat/avformat.h>
}

// Encodes a synthetic clip with ffmpeg, loads all its packets into memory and pushes them through
// a tv_decoder whose one sink only counts frames. The process's own CPU time is read before the
// decoder is opened and again once a session marker, pushed behind the last packet, has reached
// the sink. ffmpeg then decodes the same file twice as a child process, measured through wait4.
// The exit code is 0 when the engine stays within TARGET of both references, and 1 on a miss or a
// failed step.
extern char **environ;

namespace {

const int SECONDS = 10;
const double TARGET = 1.15;

// User plus system time, summed over all threads, so the result can exceed the elapsed time.
double cpu_seconds(const struct rusage &ru) {
    return (double) ru.ru_utime.tv_sec + (double) ru.ru_utime.tv_usec / 1e6
           + (double) ru.ru_stime.tv_sec + (double) ru.ru_stime.tv_usec / 1e6;
}

// Runs the command; returns its CPU time, or a negative value on failure.
double run(const std::vector<std::string> &args) {
    std::vector<char *> argv;
    for (const std::string &a : args) {
        argv.push_back(const_cast<char *>(a.c_str()));
    }
    // posix_spawnp needs the closing null. The other pointers borrow from args, which outlives the
    // call.
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    pid_t pid;
    int r = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (r) {
        fprintf(stderr, "could not start %s: %s\n", argv[0], strerror(r));
        return -1;
    }
    int status;
    struct rusage ru;
    // wait4 reports this child alone, so one run's CPU time does not leak into the next. Death by
    // a signal and a non-zero exit both count as failure.
    if (wait4(pid, &status, 0, &ru) != pid || !WIFEXITED(status) || WEXITSTATUS(status)) {
        fprintf(stderr, "%s failed\n", argv[0]);
        return -1;
    }
    return cpu_seconds(ru);
}

// Takes the frames and says when the marker session arrives after the last packet.
struct NullSink {
    // Must stay the first member: the callbacks cast the sink pointer straight back to NullSink.
    struct tv_frame_sink sink;
    struct tv_mutex mutex;
    struct tv_cond cond;
    // Counted without the lock; main reads it only after tv_decoder_join.
    unsigned frames;
    bool done;
};

bool null_open(struct tv_frame_sink *, const AVCodecContext *, const struct tv_stream_session *) {
    return true;
}

void null_close(struct tv_frame_sink *) {}

int null_push(struct tv_frame_sink *sink, const AVFrame *) {
    ++reinterpret_cast<NullSink *>(sink)->frames;
    return 0;
}

int null_push_session(struct tv_frame_sink *sink, const struct tv_stream_session *) {
    auto *s = reinterpret_cast<NullSink *>(sink);
    tv_mutex_lock(&s->mutex);
    s->done = true;
    tv_cond_signal(&s->cond);
    tv_mutex_unlock(&s->mutex);
    return 0;
}

// Positional initialisers: their order has to match the fields of tv_frame_sink_ops.
const struct tv_frame_sink_ops null_ops = {null_open, null_close, null_push, null_push_session,
                                           nullptr};

}  // namespace

int main() {
    const char *tmp = getenv("TMPDIR");
    std::string dir = std::string(tmp && *tmp ? tmp : "/tmp") + "/bench-decoder-XXXXXX";
    std::vector<char> dir_buf(dir.begin(), dir.end());
    dir_buf.push_back('\0');
    if (!mkdtemp(dir_buf.data())) {
        perror("mkdtemp");
        return 1;
    }
    dir = dir_buf.data();
    std::string stream = dir + "/stream.h264";

    // A device-like stream: no B-frames, one key frame, 8 Mbit/s.
    if (run({"ffmpeg", "-nostdin", "-y", "-f", "lavfi", "-i",
             "testsrc2=size=1920x1080:rate=60:duration=" + std::to_string(SECONDS), "-c:v",
             "libx264", "-preset", "veryfast", "-tune", "zerolatency", "-bf", "0", "-g", "100000",
             "-b:v", "8M", "-pix_fmt", "yuv420p", stream}) < 0) {
        return 1;
    }

    av_log_set_level(AV_LOG_ERROR);
    // The packets as the demuxer hands them over, read before timing.
    AVFormatContext *fmt = nullptr;
    if (avformat_open_input(&fmt, stream.c_str(), nullptr, nullptr) < 0
            || avformat_find_stream_info(fmt, nullptr) < 0) {
        fprintf(stderr, "could not read %s\n", stream.c_str());
        return 1;
    }
    // A copy of its own, because fmt is closed before the decoder is opened with these parameters.
    AVCodecParameters *par = avcodec_parameters_alloc();
    avcodec_parameters_copy(par, fmt->streams[0]->codecpar);
    std::vector<AVPacket *> packets;
    int64_t pts = 0;
    for (;;) {
        AVPacket *p = av_packet_alloc();
        if (av_read_frame(fmt, p) < 0) {
            av_packet_free(&p);
            break;
        }
        // Replaces the timestamps with a steady 60 fps clock in microseconds: 0, 16667, 33334 and
        // so on. pts may equal dts because the clip has no B-frames, so decoding order is display
        // order.
        p->pts = p->dts = pts;
        pts += 16667;
        packets.push_back(p);
    }
    avformat_close_input(&fmt);

    NullSink null = {};
    null.sink.ops = &null_ops;
    tv_mutex_init(&null.mutex);
    tv_cond_init(&null.cond);
    struct tv_decoder decoder;
    tv_decoder_init(&decoder, "video", nullptr, false, nullptr, nullptr);
    tv_decoder_add_sink(&decoder, &null.sink);
    tv_decoder_start(&decoder);

    struct rusage before;
    // RUSAGE_SELF covers every thread of the process, so work on the decoder's thread counts.
    // Taken here, it leaves out the demuxing above.
    getrusage(RUSAGE_SELF, &before);
    struct tv_stream_session session = {1920, 1080, false};
    if (!decoder.packet_sink.ops->open(&decoder.packet_sink, par, &session)) {
        return 1;
    }
    for (AVPacket *p : packets) {
        decoder.packet_sink.ops->push(&decoder.packet_sink, p);
    }
    decoder.packet_sink.ops->push_session(&decoder.packet_sink, &session);
    tv_mutex_lock(&null.mutex);
    // The loop handles spurious wake-ups and a marker that arrived before the wait began.
    while (!null.done) {
        tv_cond_wait(&null.cond, &null.mutex);
    }
    tv_mutex_unlock(&null.mutex);
    struct rusage after;
    // Read before close and join, which keeps the teardown out of the engine's figure.
    getrusage(RUSAGE_SELF, &after);
    decoder.packet_sink.ops->close(&decoder.packet_sink);
    tv_decoder_join(&decoder);
    tv_decoder_destroy(&decoder);
    double engine = cpu_seconds(after) - cpu_seconds(before);

    // Here ffmpeg chooses its own thread count. The figure covers the child's whole life, start-up
    // and demuxing included.
    double ffmpeg = run({"ffmpeg", "-nostdin", "-i", stream, "-f", "null", "-"});
    double ffmpeg_1 = run({"ffmpeg", "-nostdin", "-threads", "1", "-i", stream, "-f", "null",
                           "-"});

    for (AVPacket *p : packets) {
        av_packet_free(&p);
    }
    avcodec_parameters_free(&par);
    unlink(stream.c_str());
    rmdir(dir.c_str());
    // run gives -1 on failure, and a zero could not serve as a divisor below.
    if (ffmpeg <= 0 || ffmpeg_1 <= 0) {
        return 1;
    }

    // The engine decodes on one thread: the verdict takes the stricter of the two references.
    double ratio = engine / ffmpeg;
    double ratio_1 = engine / ffmpeg_1;
    // With 1.10 s for the engine against 1.00 s and 0.90 s, the ratios are 1.10 and 1.22; the 1.22
    // decides and misses 1.15.
    double worst = ratio > ratio_1 ? ratio : ratio_1;
    printf("decoder: %u frames of 1920x1080, %d s at 60 fps\n", null.frames, SECONDS);
    printf("  engine decode path            %.2f s CPU\n", engine);
    printf("  ffmpeg -f null                %.2f s CPU, ratio %.2f\n", ffmpeg, ratio);
    printf("  ffmpeg -threads 1 -f null     %.2f s CPU, ratio %.2f\n", ffmpeg_1, ratio_1);
    printf("  target: at most %.2f: %s\n", TARGET, worst <= TARGET ? "ok" : "ABOVE TARGET");
    tv_cond_destroy(&null.cond);
    tv_mutex_destroy(&null.mutex);
    return worst <= TARGET ? 0 : 1;
}

// The demuxer's headers and stream, as the device's socket delivers them: the first byte picks
// the stream (video or audio) and whether receive times are attached, the rest is what the
// device sends. The packets go to a sink that checks what it is handed.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <sys/socket.h>
#include <unistd.h>

#include "demuxer.h"
#include "fuzz_quiet.h"
#include "util/log.h"
#include "util/net.h"

extern "C" {
#include <libavcodec/avcodec.h>
}

namespace {

struct CheckingSink {
    struct tv_packet_sink sink;
    bool open;
    bool video;
};

bool sink_open(struct tv_packet_sink *sink, const AVCodecParameters *par,
               const struct tv_stream_session *session) {
    auto *s = reinterpret_cast<CheckingSink *>(sink);
    if (s->open || !par || (par->codec_type == AVMEDIA_TYPE_VIDEO) != s->video
            || (s->video && (!session || !session->width || !session->height))) {
        abort();
    }
    s->open = true;
    return true;
}

void sink_close(struct tv_packet_sink *sink) {
    auto *s = reinterpret_cast<CheckingSink *>(sink);
    if (!s->open) {
        abort();
    }
    s->open = false;
}

int sink_push(struct tv_packet_sink *sink, const AVPacket *packet) {
    auto *s = reinterpret_cast<CheckingSink *>(sink);
    if (!s->open || !packet->data || packet->size <= 0) {
        abort();
    }
    // Every byte the demuxer hands over must be readable.
    volatile uint8_t sum = 0;
    for (int i = 0; i < packet->size; i++) {
        sum = (uint8_t) (sum + packet->data[i]);
    }
    return 0;
}

int sink_push_session(struct tv_packet_sink *sink, const struct tv_stream_session *session) {
    auto *s = reinterpret_cast<CheckingSink *>(sink);
    if (!s->open || !session->width || !session->height || session->width > 0xFFFF
            || session->height > 0xFFFF) {
        abort();
    }
    return 0;
}

const struct tv_packet_sink_ops ops = {sink_open, sink_close, sink_push, sink_push_session,
                                       nullptr};

void on_ended(struct tv_demuxer *, enum tv_demuxer_status, void *) {}
const struct tv_demuxer_callbacks cbs = {on_ended};

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    fuzz_quiet_engine_logs();
    av_log_set_level(AV_LOG_QUIET);
    net_init();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 1 || size > 65536) {
        return -1;
    }
    int fds[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds)) {
        return 0;
    }
    // The whole stream fits the socket's buffer: written at once, then the device's end.
    size_t off = 1;
    while (off < size) {
        ssize_t w = write(fds[1], data + off, size - off);
        if (w <= 0) {
            break;
        }
        off += (size_t) w;
    }
    shutdown(fds[1], SHUT_WR);

    struct tv_socket socket;
    socket.fd = fds[0];
    socket.closed = false;
    bool video = !(data[0] & 1);
    CheckingSink sink = {{&ops}, false, video};
    struct tv_demuxer demuxer;
    tv_demuxer_init(&demuxer, video ? "video" : "audio", &socket, data[0] & 2, &cbs, nullptr);
    tv_demuxer_add_sink(&demuxer, &sink.sink);
    if (tv_demuxer_start(&demuxer)) {
        tv_demuxer_join(&demuxer);
    }
    if (sink.open) {
        abort();  // every sink opened is closed at the end
    }
    close(fds[0]);
    close(fds[1]);
    return 0;
}

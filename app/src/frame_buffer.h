// The one-frame hand-off between the thread that produces frames and the main thread: a frame
// pushed before the previous one was taken replaces it, so a slow display never queues frames.
#pragma once
extern "C" {
#include <libavutil/frame.h>
}

#include "trait/stream_session.h"
#include "util/thread.h"

struct tv_frame_buffer {
    struct tv_mutex mutex;
    AVFrame *pending_frame;
    AVFrame *tmp_frame;  // the spare frame swapped with the pending one on push
    bool pending_frame_consumed;
    // The session's keep_window_size flag at the time the pending frame was pushed.
    bool pending_keep_window_size;
    // The current video session. Frames and sessions may come from the decoder thread and from
    // the video regulator's thread, so it is kept under the same mutex as the frames.
    struct tv_stream_session session;
};

bool tv_frame_buffer_init(struct tv_frame_buffer *fb);
void tv_frame_buffer_destroy(struct tv_frame_buffer *fb);

// References the frame as the pending one. *previous_skipped tells that the previous pending
// frame was replaced before it was consumed. False (logged) when the frame cannot be referenced.
bool tv_frame_buffer_push(struct tv_frame_buffer *fb, const AVFrame *frame,
                          bool *previous_skipped);

// Moves the pending frame into dst (an empty frame) and marks it consumed.
void tv_frame_buffer_consume(struct tv_frame_buffer *fb, AVFrame *dst, bool *keep_window_size);

void tv_frame_buffer_set_session(struct tv_frame_buffer *fb,
                                 const struct tv_stream_session *session);
struct tv_stream_session tv_frame_buffer_get_session(struct tv_frame_buffer *fb);

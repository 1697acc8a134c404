/*
 * Passes the newest frame from producers to a consumer through two reusable AVFrames, exchanging
 * references rather than copying pixels. Push takes its reference in the spare frame and swaps it
 * in; consume moves the pending reference out. One mutex guards the frames, the consumed flag and
 * the session, so a call sees them in step.
 */
#include "frame_buffer.h"

#include <utility>

#include "util/log.h"

bool tv_frame_buffer_init(struct tv_frame_buffer *fb) {
    fb->pending_frame = av_frame_alloc();
    if (!fb->pending_frame) {
        LOG_OOM();
        return false;
    }
    fb->tmp_frame = av_frame_alloc();
    if (!fb->tmp_frame) {
        LOG_OOM();
        av_frame_free(&fb->pending_frame);
        return false;
    }
    if (!tv_mutex_init(&fb->mutex)) {
        av_frame_free(&fb->tmp_frame);
        av_frame_free(&fb->pending_frame);
        return false;
    }
    // Nothing is pending: the first push must announce its frame.
    fb->pending_frame_consumed = true;
    fb->pending_keep_window_size = false;
    fb->session = {};
    return true;
}

void tv_frame_buffer_destroy(struct tv_frame_buffer *fb) {
    tv_mutex_destroy(&fb->mutex);
    av_frame_free(&fb->pending_frame);
    av_frame_free(&fb->tmp_frame);
}

bool tv_frame_buffer_push(struct tv_frame_buffer *fb, const AVFrame *frame,
                          bool *previous_skipped) {
    tv_mutex_lock(&fb->mutex);
    bool previous_consumed = fb->pending_frame_consumed;
    // The reference goes into the spare frame first, so a failure leaves the pending frame and its
    // flag as they were; previous_skipped is not written then.
    int r = av_frame_ref(fb->tmp_frame, frame);
    if (r) {
        tv_mutex_unlock(&fb->mutex);
        LOGE("Could not ref frame: %d", r);
        return false;
    }
    std::swap(fb->pending_frame, fb->tmp_frame);
    // After the swap tmp_frame holds the replaced frame, or an empty one if that was consumed; it
    // must be empty again for the next av_frame_ref.
    av_frame_unref(fb->tmp_frame);
    fb->pending_frame_consumed = false;
    fb->pending_keep_window_size = fb->session.keep_window_size;
    tv_mutex_unlock(&fb->mutex);

    *previous_skipped = !previous_consumed;
    return true;
}

void tv_frame_buffer_consume(struct tv_frame_buffer *fb, AVFrame *dst, bool *keep_window_size) {
    tv_mutex_lock(&fb->mutex);
    fb->pending_frame_consumed = true;
    // dst is overwritten without being unreferenced, so a frame still held there would leak.
    // pending_frame is left empty.
    av_frame_move_ref(dst, fb->pending_frame);
    *keep_window_size = fb->pending_keep_window_size;
    tv_mutex_unlock(&fb->mutex);
}

void tv_frame_buffer_set_session(struct tv_frame_buffer *fb,
                                 const struct tv_stream_session *session) {
    tv_mutex_lock(&fb->mutex);
    fb->session = *session;
    tv_mutex_unlock(&fb->mutex);
}

struct tv_stream_session tv_frame_buffer_get_session(struct tv_frame_buffer *fb) {
    tv_mutex_lock(&fb->mutex);
    struct tv_stream_session session = fb->session;
    tv_mutex_unlock(&fb->mutex);
    return session;
}

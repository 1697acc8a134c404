#include <gtest/gtest.h>

#include "frame_buffer.h"

namespace {

AVFrame *frame_with_pts(int64_t pts) {
    AVFrame *f = av_frame_alloc();
    f->width = 4;
    f->height = 4;
    f->format = AV_PIX_FMT_YUV420P;
    EXPECT_EQ(av_frame_get_buffer(f, 0), 0);
    f->pts = pts;
    return f;
}

TEST(FrameBuffer, NewestFrameWinsAndCarriesItsSessionFlag) {
    tv_frame_buffer fb;
    ASSERT_TRUE(tv_frame_buffer_init(&fb));
    AVFrame *in = frame_with_pts(1);
    AVFrame *out = av_frame_alloc();
    bool skipped = true;
    bool keep = true;

    // The first frame finds nothing pending.
    ASSERT_TRUE(tv_frame_buffer_push(&fb, in, &skipped));
    EXPECT_FALSE(skipped);
    // The second replaces it before the main thread took it.
    tv_stream_session kept = {100, 200, true};
    tv_frame_buffer_set_session(&fb, &kept);
    in->pts = 2;
    ASSERT_TRUE(tv_frame_buffer_push(&fb, in, &skipped));
    EXPECT_TRUE(skipped);

    tv_frame_buffer_consume(&fb, out, &keep);
    EXPECT_EQ(out->pts, 2);
    EXPECT_TRUE(keep);  // the flag of the session current when this frame came
    // Consumed: the next push announces itself again, with the session as it is then.
    tv_stream_session normal = {200, 100, false};
    tv_frame_buffer_set_session(&fb, &normal);
    EXPECT_EQ(tv_frame_buffer_get_session(&fb).width, 200u);
    in->pts = 3;
    ASSERT_TRUE(tv_frame_buffer_push(&fb, in, &skipped));
    EXPECT_FALSE(skipped);
    av_frame_unref(out);
    tv_frame_buffer_consume(&fb, out, &keep);
    EXPECT_EQ(out->pts, 3);
    EXPECT_FALSE(keep);

    av_frame_free(&in);
    av_frame_free(&out);
    tv_frame_buffer_destroy(&fb);
}

}  // namespace

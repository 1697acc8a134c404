#include <gtest/gtest.h>

#include "screen_geometry.h"

namespace {

std::string str(tv_size s) {
    return std::to_string(s.width) + "x" + std::to_string(s.height);
}

std::string str(tv_frect r) {
    char buf[96];
    snprintf(buf, sizeof(buf), "(%g, %g, %g, %g)", r.x, r.y, r.w, r.h);
    return buf;
}

const tv_size kDisplay = {1920, 1080};

TEST(ScreenGeometry, OptimalSize) {
    struct Case {
        tv_size current, content;
        const tv_size *bounds;
        tv_size expected;
    } cases[] = {
        {{800, 600}, {0, 100}, nullptr, {800, 600}},           // no content yet
        {{1080, 2400}, {1080, 2400}, nullptr, {1080, 2400}},   // already the right shape
        {{1080, 2400}, {1080, 2400}, &kDisplay, {442, 984}},   // portrait phone, bounded
        {{1920, 1080}, {1920, 1080}, &kDisplay, {1749, 984}},  // landscape, bounded
        {{100, 300}, {50, 50}, nullptr, {100, 100}},           // too tall: height shrinks
        {{300, 100}, {50, 50}, nullptr, {100, 100}},           // too wide: width shrinks
        {{100, 233}, {3, 7}, nullptr, {100, 233}},             // one side matches exactly
    };
    for (const Case &c : cases) {
        tv_size got = tv_geometry_optimal_size(c.current, c.content, c.bounds);
        EXPECT_EQ(str(got), str(c.expected)) << str(c.current) << " for " << str(c.content);
    }
    tv_size tiny = {50, 40};  // a usable area smaller than the margin bounds to 0, not below
    EXPECT_EQ(str(tv_geometry_optimal_size({300, 300}, {10, 10}, &tiny)), "0x0");
}

TEST(ScreenGeometry, InitialWindowSize) {
    struct Case {
        tv_size content;
        uint16_t width, height;
        tv_size expected;
    } cases[] = {
        {{1080, 2400}, 0, 0, {442, 984}},     // auto: fitted in the display
        {{1080, 2400}, 500, 0, {500, 1111}},  // width given: height keeps the aspect ratio
        {{1920, 1080}, 0, 600, {1066, 600}},  // height given
        {{1920, 1080}, 300, 300, {300, 300}},  // both given: taken as they are
        {{65535, 1}, 0, 2, {65535, 2}},       // a width beyond 16 bits is clamped
    };
    for (const Case &c : cases) {
        tv_size got = tv_geometry_initial_window_size(c.content, c.width, c.height, &kDisplay);
        EXPECT_EQ(str(got), str(c.expected)) << str(c.content) << " " << c.width << "x"
                                             << c.height;
    }
}

TEST(ScreenGeometry, ResizeTargetFollowsContentChange) {
    // Rotation of the device: the window keeps its scale.
    EXPECT_EQ(str(tv_geometry_resize_target({540, 1200}, {1080, 2400}, {2400, 1080}, false)),
              "1200x540");
    // Half the width on the device: half the window width.
    EXPECT_EQ(str(tv_geometry_resize_target({540, 1200}, {1080, 2400}, {540, 2400}, false)),
              "270x1200");
    EXPECT_EQ(str(tv_geometry_resize_target({540, 1200}, {0, 0}, {100, 100}, false)), "0x0");
    // Flex display: the device follows the window, so the window takes the content size.
    EXPECT_EQ(str(tv_geometry_resize_target({540, 1200}, {1080, 2400}, {700, 500}, true)),
              "700x500");
}

TEST(ScreenGeometry, ContentRect) {
    struct Case {
        const char *what;
        tv_size window, content;
        tv_render_fit fit;
        bool overlay;
        tv_frect expected;
    } cases[] = {
        {"letterbox exact", {500, 1000}, {1080, 2160}, TV_RENDER_FIT_LETTERBOX, false,
         {0, 0, 500, 1000}},
        {"letterbox side bars", {1000, 500}, {1080, 2400}, TV_RENDER_FIT_LETTERBOX, false,
         {387.5, 0, 225, 500}},
        {"letterbox top bars", {500, 1000}, {1920, 1080}, TV_RENDER_FIT_LETTERBOX, false,
         {0, 359.375, 500, 281.25}},
        {"stretched", {1000, 500}, {1080, 2400}, TV_RENDER_FIT_STRETCHED, false,
         {0, 0, 1000, 500}},
        {"unscaled smaller", {1000, 500}, {200, 100}, TV_RENDER_FIT_UNSCALED, false,
         {400, 200, 200, 100}},
        {"unscaled wider", {1000, 500}, {2000, 300}, TV_RENDER_FIT_UNSCALED, false,
         {0, 100, 2000, 300}},
        {"unscaled larger", {100, 100}, {300, 200}, TV_RENDER_FIT_UNSCALED, false,
         {0, 0, 300, 200}},
        {"icon centred", {800, 600}, {256, 256}, TV_RENDER_FIT_STRETCHED, true,
         {272, 172, 256, 256}},
        {"icon letterboxed", {200, 100}, {256, 256}, TV_RENDER_FIT_STRETCHED, true,
         {50, 0, 100, 100}},
        {"no content", {200, 100}, {0, 0}, TV_RENDER_FIT_LETTERBOX, false, {0, 0, 200, 100}},
    };
    for (const Case &c : cases) {
        tv_frect got = tv_geometry_content_rect(c.window, c.content, c.fit, c.overlay);
        EXPECT_EQ(str(got), str(c.expected)) << c.what;
    }
}

TEST(ScreenGeometry, RenderTarget) {
    struct Case {
        tv_frect rect;
        float scale;
        tv_orientation orientation;
        tv_frect dst;
        double angle;
        bool hflip;
    } cases[] = {
        {{387.5, 0, 225, 500}, 1, TV_ORIENTATION_0, {387, 0, 225, 500}, 0, false},
        {{0, 359.375, 500, 281.25}, 2, TV_ORIENTATION_0, {0, 718, 1000, 562.5}, 0, false},
        // Odd orientations: the texture's own shape, centred on the content rectangle.
        {{10, 20, 300, 100}, 1, TV_ORIENTATION_90, {110, -80, 100, 300}, 90, false},
        {{0, 0, 200, 100}, 1, TV_ORIENTATION_FLIP_270, {50, -50, 100, 200}, 270, true},
        {{10.7f, 20.2f, 30, 40}, 1, TV_ORIENTATION_FLIP_0, {10, 20, 30, 40}, 0, true},
        {{0, 0, 30, 40}, 1, TV_ORIENTATION_180, {0, 0, 30, 40}, 180, false},
    };
    for (const Case &c : cases) {
        tv_render_target got = tv_geometry_render_target(c.rect, c.scale, c.orientation);
        EXPECT_EQ(str(got.dst), str(c.dst)) << tv_orientation_get_name(c.orientation);
        EXPECT_EQ(got.angle, c.angle);
        EXPECT_EQ(got.hflip, c.hflip);
    }
}

TEST(ScreenGeometry, WindowToFrameCoordinates) {
    // Content 400x800 drawn at (100, 0) with size 200x400 (half scale); the point (150, 100) is
    // (100, 200) in content coordinates.
    tv_frect rect = {100, 0, 200, 400};
    tv_size content = {400, 800};
    struct Case {
        tv_orientation orientation;
        tv_point expected;
    } cases[] = {
        {TV_ORIENTATION_0, {100, 200}},        {TV_ORIENTATION_90, {200, 300}},
        {TV_ORIENTATION_180, {300, 600}},      {TV_ORIENTATION_270, {600, 100}},
        {TV_ORIENTATION_FLIP_0, {300, 200}},   {TV_ORIENTATION_FLIP_90, {600, 300}},
        {TV_ORIENTATION_FLIP_180, {100, 600}}, {TV_ORIENTATION_FLIP_270, {200, 100}},
    };
    for (const Case &c : cases) {
        tv_point p = tv_geometry_window_to_frame(150, 100, rect, content, c.orientation);
        EXPECT_EQ(p.x, c.expected.x) << tv_orientation_get_name(c.orientation);
        EXPECT_EQ(p.y, c.expected.y) << tv_orientation_get_name(c.orientation);
    }
    // The offset into the rectangle is truncated before scaling.
    tv_point p = tv_geometry_window_to_frame(400, 10, {387.5, 0, 225, 500}, {1080, 2400},
                                             TV_ORIENTATION_0);
    EXPECT_EQ(p.x, 12 * 1080 / 225);
    EXPECT_EQ(p.y, 48);
    // Outside the picture (on a black border) the point is out of the frame.
    p = tv_geometry_window_to_frame(50, 0, rect, content, TV_ORIENTATION_0);
    EXPECT_EQ(p.x, -100);
}

TEST(ScreenGeometry, OrientationTransforms) {
    struct Case {
        tv_orientation current, transform, expected;
    } cases[] = {
        {TV_ORIENTATION_0, TV_ORIENTATION_90, TV_ORIENTATION_90},         // rotate right
        {TV_ORIENTATION_0, TV_ORIENTATION_270, TV_ORIENTATION_270},       // rotate left
        {TV_ORIENTATION_270, TV_ORIENTATION_90, TV_ORIENTATION_0},
        {TV_ORIENTATION_90, TV_ORIENTATION_FLIP_0, TV_ORIENTATION_FLIP_270},  // hflip of 90
        {TV_ORIENTATION_0, TV_ORIENTATION_FLIP_0, TV_ORIENTATION_FLIP_0},
        {TV_ORIENTATION_0, TV_ORIENTATION_FLIP_180, TV_ORIENTATION_FLIP_180},  // vflip
        {TV_ORIENTATION_180, TV_ORIENTATION_FLIP_180, TV_ORIENTATION_FLIP_0},
        {TV_ORIENTATION_90, TV_ORIENTATION_FLIP_180, TV_ORIENTATION_FLIP_90},
        {TV_ORIENTATION_FLIP_90, TV_ORIENTATION_90, TV_ORIENTATION_FLIP_180},
    };
    for (const Case &c : cases) {
        EXPECT_STREQ(tv_orientation_get_name(tv_orientation_apply(c.current, c.transform)),
                     tv_orientation_get_name(c.expected))
            << tv_orientation_get_name(c.current) << " + "
            << tv_orientation_get_name(c.transform);
    }
    // Every transform is undone by its opposite from every orientation (MOD+Left then
    // MOD+Right, a flip twice).
    const tv_orientation inverse[][2] = {
        {TV_ORIENTATION_90, TV_ORIENTATION_270},
        {TV_ORIENTATION_270, TV_ORIENTATION_90},
        {TV_ORIENTATION_FLIP_0, TV_ORIENTATION_FLIP_0},
        {TV_ORIENTATION_FLIP_180, TV_ORIENTATION_FLIP_180},
    };
    for (int o = 0; o < 8; o++) {
        for (const auto &pair : inverse) {
            tv_orientation once = tv_orientation_apply((tv_orientation) o, pair[0]);
            EXPECT_NE(once, (tv_orientation) o);
            EXPECT_EQ(tv_orientation_apply(once, pair[1]), (tv_orientation) o)
                << tv_orientation_get_name((tv_orientation) o) << " + "
                << tv_orientation_get_name(pair[0]);
        }
    }
    EXPECT_STREQ(tv_orientation_get_name(TV_ORIENTATION_FLIP_90), "flip90");
    EXPECT_EQ(str(tv_size_oriented({1080, 2400}, TV_ORIENTATION_FLIP_270)), "2400x1080");
    EXPECT_EQ(str(tv_size_oriented({1080, 2400}, TV_ORIENTATION_FLIP_180)), "1080x2400");
}

TEST(ScreenGeometry, ResizeToFit) {
    struct Case {
        tv_size window, content;
        tv_render_fit fit;
        tv_size size;
        int32_t dx, dy;
    } cases[] = {
        {{1000, 1000}, {1080, 2400}, TV_RENDER_FIT_LETTERBOX, {450, 1000}, 275, 0},
        {{450, 1000}, {1080, 2400}, TV_RENDER_FIT_LETTERBOX, {450, 1000}, 0, 0},
        {{1000, 1000}, {1920, 1080}, TV_RENDER_FIT_LETTERBOX, {1000, 562}, 0, 219},
        // Unscaled: the content size; only a shrinking side moves the window.
        {{800, 600}, {400, 900}, TV_RENDER_FIT_UNSCALED, {400, 900}, 200, 0},
        {{800, 600}, {400, 900}, TV_RENDER_FIT_STRETCHED, {800, 600}, 0, 0},
    };
    for (const Case &c : cases) {
        tv_window_change got = tv_geometry_resize_to_fit(c.window, c.content, c.fit);
        EXPECT_EQ(str(got.size), str(c.size)) << str(c.window) << " for " << str(c.content);
        EXPECT_EQ(got.dx, c.dx) << str(c.window) << " for " << str(c.content);
        EXPECT_EQ(got.dy, c.dy) << str(c.window) << " for " << str(c.content);
    }
}

TEST(ScreenGeometry, FlexDisplayTrackedResize) {
    const tv_tick t0 = TV_TICK_FROM_SEC(100);
    tv_tracked_resize none = {0, {0, 0}};
    EXPECT_TRUE(tv_tracked_resize_should_send(&none, t0, {500, 1000}));

    // The engine's own resize, seen within 3 s, is ignored once.
    tv_tracked_resize tracked = {t0, {500, 1000}};
    EXPECT_TRUE(tv_tracked_resize_should_send(&tracked, t0 + 1000, {600, 1000}));
    EXPECT_EQ(tracked.time, t0);  // another size does not consume it
    EXPECT_FALSE(tv_tracked_resize_should_send(&tracked, t0 + TV_TICK_FROM_SEC(3), {500, 1000}));
    EXPECT_EQ(tracked.time, 0);
    EXPECT_TRUE(tv_tracked_resize_should_send(&tracked, t0 + TV_TICK_FROM_SEC(3), {500, 1000}));

    // Older than 3 s: forgotten and sent.
    tracked = {t0, {500, 1000}};
    EXPECT_TRUE(
        tv_tracked_resize_should_send(&tracked, t0 + TV_TICK_FROM_SEC(3) + 1, {500, 1000}));
    EXPECT_EQ(tracked.time, 0);

    // The device follows the window, turned back at 90 and 270 degrees.
    EXPECT_EQ(str(tv_geometry_flex_display_size({700, 500}, TV_ORIENTATION_90)), "500x700");
    EXPECT_EQ(str(tv_geometry_flex_display_size({700, 500}, TV_ORIENTATION_FLIP_180)), "700x500");
}

}  // namespace

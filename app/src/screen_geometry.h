// Where the picture goes in the window, and how the window follows the picture: pure functions of
// sizes, orientation and options, apart from SDL, so that every rule can be checked by a table.
#pragma once
#include <cstdint>

#include "coords.h"
#include "options.h"
#include "util/tick.h"

// A rectangle in window coordinates.
struct tv_frect {
    float x;
    float y;
    float w;
    float h;
};

// Bit 2 is a horizontal flip applied before a clockwise rotation of (value & 3) x 90 degrees.

static inline bool tv_orientation_is_hflip(enum tv_orientation orientation) {
    return orientation & 4;
}

static inline unsigned tv_orientation_get_rotation(enum tv_orientation orientation) {
    return orientation & 3;
}

// The orientation after a further transform: rotate right (90), left (270), flip horizontally
// (flip0) or vertically (flip180).
enum tv_orientation tv_orientation_apply(enum tv_orientation current,
                                         enum tv_orientation transform);

// Width and height exchanged when the orientation turns the picture by 90 or 270 degrees.
struct tv_size tv_size_oriented(struct tv_size size, enum tv_orientation orientation);

static inline bool tv_size_equals(struct tv_size a, struct tv_size b) {
    return a.width == b.width && a.height == b.height;
}

// The largest size of the content's aspect ratio within current, after bounding current by the
// usable display area less 96 pixels per side (no bound when usable_bounds is null).
struct tv_size tv_geometry_optimal_size(struct tv_size current, struct tv_size content,
                                        const struct tv_size *usable_bounds);

// The window size when the first frame size is known: the requested width and/or height (the
// missing one keeps the content aspect ratio), else the optimal size of the content itself.
struct tv_size tv_geometry_initial_window_size(struct tv_size content, uint16_t requested_width,
                                               uint16_t requested_height,
                                               const struct tv_size *usable_bounds);

// The window size to aim at when the content changes from old_content to new_content (before the
// optimal-size fit): the new content itself with flex display, else the window scaled per side.
struct tv_size tv_geometry_resize_target(struct tv_size window, struct tv_size old_content,
                                         struct tv_size new_content, bool flex_display);

// Where the content goes in a window of the given size. An overlay (icon) is centred unscaled
// when it fits, and otherwise letterboxed whatever the render fit.
struct tv_frect tv_geometry_content_rect(struct tv_size window, struct tv_size content,
                                         enum tv_render_fit render_fit, bool overlay);

// The draw call for a content rectangle scaled to pixels: destination rectangle (sides exchanged
// around the centre for odd orientations, position truncated), rotation and flip.
struct tv_render_target {
    struct tv_frect dst;
    double angle;  // clockwise, degrees
    bool hflip;
};
struct tv_render_target tv_geometry_render_target(struct tv_frect content_rect, float scale,
                                                  enum tv_orientation orientation);

// A point of the window in the coordinates of the decoded frame.
struct tv_point tv_geometry_window_to_frame(int32_t x, int32_t y, struct tv_frect content_rect,
                                            struct tv_size content_size,
                                            enum tv_orientation orientation);

// A window resize that keeps the window centred: the new size and the move of its position.
struct tv_window_change {
    struct tv_size size;
    int32_t dx;
    int32_t dy;
};

// Resize to fit: the largest size of the content's aspect ratio inside the window (letterbox),
// or the content size itself (unscaled); the window keeps its centre.
struct tv_window_change tv_geometry_resize_to_fit(struct tv_size window, struct tv_size content,
                                                  enum tv_render_fit render_fit);

// The device display size that follows a window (flex display).
static inline struct tv_size tv_geometry_flex_display_size(struct tv_size window,
                                                           enum tv_orientation orientation) {
    return tv_size_oriented(window, orientation);
}

// A window size the engine set itself, remembered for a while so that the resize event it causes
// is not sent back to the device (flex display).
struct tv_tracked_resize {
    tv_tick time;  // 0 = none
    struct tv_size size;
};

#define TV_TRACKED_RESIZE_LIFETIME TV_TICK_FROM_SEC(3)

// Decides whether a window resize to `size` at `now` must be sent to the device; forgets the
// tracked resize when it expired or matched.
bool tv_tracked_resize_should_send(struct tv_tracked_resize *tracked, tv_tick now,
                                   struct tv_size size);

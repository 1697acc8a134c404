/*
 * Works out window sizes, the rectangle the picture fills, the matching draw parameters and the
 * way back from a window point to a frame point. The rectangle from tv_geometry_content_rect is
 * the link between drawing and input: tv_geometry_render_target turns it into pixels, and
 * tv_geometry_window_to_frame inverts it, so both must be given the same one. Sizes are multiplied
 * in 64 bits before dividing, and aspect ratios are compared by cross products to avoid fractions.
 * No state is kept here; only tv_tracked_resize_should_send changes something, the record its
 * caller passes in.
 */
#include "screen_geometry.h"

#include <algorithm>
#include <cassert>

namespace {

// Sizes computed in 64 bits end up in a window size: keep them in range.
uint16_t clamp_u16(int64_t value) {
    // Without the clamp a plain cast would wrap: 65536 would become a window side of 0.
    return (uint16_t) std::clamp<int64_t>(value, 0, 0xFFFF);
}

}  // namespace

// Adds the quarter turns and combines the flips by exclusive or, so two flips cancel. Flipping a
// picture already turned by 90 gives 0 + 1 - 2 = -1, which becomes 3, hence FLIP_270.
enum tv_orientation tv_orientation_apply(enum tv_orientation current,
                                         enum tv_orientation transform) {
    int rotation = (int) tv_orientation_get_rotation(transform)
                 + (int) tv_orientation_get_rotation(current);
    if (tv_orientation_is_hflip(transform) && tv_orientation_is_swap(current)) {
        // A flip of a turned picture flips it along the other axis: half a turn further.
        rotation -= 2;
    }
    // The sum can be -1, and % keeps the sign in C++, so 4 is added first.
    rotation = (rotation + 4) % 4;
    bool hflip = tv_orientation_is_hflip(transform) != tv_orientation_is_hflip(current);
    return (enum tv_orientation) ((hflip ? 4 : 0) | rotation);
}

// Its own inverse: the same call takes a frame size to a content size and back.
struct tv_size tv_size_oriented(struct tv_size size, enum tv_orientation orientation) {
    if (tv_orientation_is_swap(orientation)) {
        return {size.height, size.width};
    }
    return size;
}

struct tv_size tv_geometry_optimal_size(struct tv_size current, struct tv_size content,
                                        const struct tv_size *usable_bounds) {
    // An empty content has no aspect ratio and would divide by zero below.
    if (!content.width || !content.height) {
        return current;
    }
    int64_t w = current.width;
    int64_t h = current.height;
    if (usable_bounds) {
        // Leave room for the window decorations.
        w = std::min<int64_t>(w, std::max<int64_t>(0, (int64_t) usable_bounds->width - 96));
        h = std::min<int64_t>(h, std::max<int64_t>(0, (int64_t) usable_bounds->height - 96));
    }
    int64_t cw = content.width;
    int64_t ch = content.height;
    // Either rounding counts as a match, so a size fitted earlier is not shaved again. Content
    // 1080x2400 limited to a height of 984 gives 442x984; on the next call the height test yields
    // 982, but the width test yields 442 and the size stays.
    bool keep = h == ch * w / cw || w == cw * h / ch;
    if (!keep) {
        if (ch * w < cw * h) {
            h = ch * w / cw;
        } else {
            w = cw * h / ch;
        }
    }
    return {clamp_u16(w), clamp_u16(h)};
}

struct tv_size tv_geometry_initial_window_size(struct tv_size content, uint16_t requested_width,
                                               uint16_t requested_height,
                                               const struct tv_size *usable_bounds) {
    if (!requested_width && !requested_height) {
        return tv_geometry_optimal_size(content, content, usable_bounds);
    }
    // A side that was not requested stays 0 here, since there is no ratio to derive it from.
    if (!content.width || !content.height) {
        return {requested_width, requested_height};
    }
    // Content 1080x2400 with only a height of 800 requested gives a width of 360. With both sides
    // requested the content ratio is ignored.
    int64_t w = requested_width
              ? requested_width
              : (int64_t) content.width * requested_height / content.height;
    int64_t h = requested_height
              ? requested_height
              : (int64_t) content.height * requested_width / content.width;
    return {clamp_u16(w), clamp_u16(h)};
}

struct tv_size tv_geometry_resize_target(struct tv_size window, struct tv_size old_content,
                                         struct tv_size new_content, bool flex_display) {
    if (flex_display) {
        return new_content;
    }
    // Each side keeps its own zoom factor: a 540x1200 window on 1080x2400 content becomes 1200x540
    // when the content turns to 2400x1080. An old side of 0 gives 0.
    int64_t w = old_content.width
              ? (int64_t) window.width * new_content.width / old_content.width
              : 0;
    int64_t h = old_content.height
              ? (int64_t) window.height * new_content.height / old_content.height
              : 0;
    return {clamp_u16(w), clamp_u16(h)};
}

struct tv_frect tv_geometry_content_rect(struct tv_size window, struct tv_size content,
                                         enum tv_render_fit render_fit, bool overlay) {
    int64_t W = window.width;
    int64_t H = window.height;
    int64_t cw = content.width;
    int64_t ch = content.height;
    // An overlay too large for the window skips the next two cases and ends in the letterbox
    // below.
    if (overlay && W >= cw && H >= ch) {
        return {(float) ((W - cw) / 2), (float) ((H - ch) / 2), (float) cw, (float) ch};
    }
    if (!overlay && render_fit == TV_RENDER_FIT_STRETCHED) {
        return {0, 0, (float) W, (float) H};
    }
    if (!overlay && render_fit == TV_RENDER_FIT_UNSCALED) {
        // A picture larger than the window overflows to the right and bottom.
        return {(float) std::max<int64_t>(0, (W - cw) / 2),
                (float) std::max<int64_t>(0, (H - ch) / 2), (float) cw, (float) ch};
    }
    // A ratio that matches up to integer rounding fills the window, which avoids bars thinner than
    // a pixel. The zero tests must come first, as they guard the divisions.
    if (!cw || !ch || H == ch * W / cw || W == cw * H / ch) {
        return {0, 0, (float) W, (float) H};
    }
    // The content is wider in proportion than the window: full width, bars above and below.
    // Otherwise the bars are at the sides: 1080x2400 in 1000x1000 gives a width of 450 at x = 275.
    if (ch * W < cw * H) {
        float h = (float) W * (float) ch / (float) cw;
        return {0, ((float) H - h) / 2, (float) W, h};
    }
    float w = (float) H * (float) cw / (float) ch;
    return {((float) W - w) / 2, 0, w, (float) H};
}

struct tv_render_target tv_geometry_render_target(struct tv_frect content_rect, float scale,
                                                  enum tv_orientation orientation) {
    struct tv_frect dst = {content_rect.x * scale, content_rect.y * scale,
                           content_rect.w * scale, content_rect.h * scale};
    if (tv_orientation_is_swap(orientation)) {
        // The texture is drawn unrotated then turned about its centre: give it the turned shape.
        dst.x += (dst.w - dst.h) / 2;
        // Both shifts need the old sides, so the swap comes last. A 200x100 rectangle at the
        // origin becomes 100x200 at (50, -50), with its centre still at (100, 50).
        dst.y += (dst.h - dst.w) / 2;
        std::swap(dst.w, dst.h);
    }
    dst.x = (float) (int64_t) dst.x;
    dst.y = (float) (int64_t) dst.y;
    return {dst, tv_orientation_get_rotation(orientation) * 90.0,
            tv_orientation_is_hflip(orientation)};
}

// First scales the point to the oriented content, then undoes the orientation. With a rectangle
// 450x1000 at x = 275 and content 1080x2400, (500, 500) becomes (540, 1200), and TV_ORIENTATION_90
// turns that into (1200, 540). Points outside the rectangle are not clamped, so results may be
// negative or beyond the frame.
struct tv_point tv_geometry_window_to_frame(int32_t x, int32_t y, struct tv_frect content_rect,
                                            struct tv_size content_size,
                                            enum tv_orientation orientation) {
    int32_t cw = content_size.width;
    int32_t ch = content_size.height;
    int32_t X = 0;
    int32_t Y = 0;
    // An empty rectangle side leaves its coordinate at 0 instead of dividing by zero.
    if (content_rect.w > 0) {
        int64_t dx = (int64_t) ((float) x - content_rect.x);
        X = (int32_t) ((float) (dx * cw) / content_rect.w);
    }
    if (content_rect.h > 0) {
        int64_t dy = (int64_t) ((float) y - content_rect.y);
        Y = (int32_t) ((float) (dy * ch) / content_rect.h);
    }
    switch (orientation) {
        case TV_ORIENTATION_0:
            return {X, Y};
        case TV_ORIENTATION_90:
            return {Y, cw - X};
        case TV_ORIENTATION_180:
            return {cw - X, ch - Y};
        case TV_ORIENTATION_270:
            return {ch - Y, X};
        case TV_ORIENTATION_FLIP_0:
            return {cw - X, Y};
        case TV_ORIENTATION_FLIP_90:
            return {ch - Y, cw - X};
        case TV_ORIENTATION_FLIP_180:
            return {X, ch - Y};
        case TV_ORIENTATION_FLIP_270:
            return {Y, X};
    }
    assert(!"unknown orientation");
    return {X, Y};
}

struct tv_window_change tv_geometry_resize_to_fit(struct tv_size window, struct tv_size content,
                                                  enum tv_render_fit render_fit) {
    if (render_fit == TV_RENDER_FIT_STRETCHED || !content.width || !content.height) {
        return {window, 0, 0};
    }
    int64_t W = window.width;
    int64_t H = window.height;
    int64_t cw = content.width;
    int64_t ch = content.height;
    int64_t w = W;
    int64_t h = H;
    if (render_fit == TV_RENDER_FIT_UNSCALED) {
        w = cw;
        h = ch;
    } else if (H != W * ch / cw && W != H * cw / ch) {
        // Keeps the side that limits the picture and cuts the other: 1000x1000 around 1080x2400
        // becomes 450x1000, moved right by 275.
        if (W * ch < H * cw) {
            h = W * ch / cw;
        } else {
            w = H * cw / ch;
        }
    }
    // Only a shrinking side moves the window, by half the removed length.
    int32_t dx = w < W ? (int32_t) ((W - w) / 2) : 0;
    int32_t dy = h < H ? (int32_t) ((H - h) / 2) : 0;
    return {{clamp_u16(w), clamp_u16(h)}, dx, dy};
}

bool tv_tracked_resize_should_send(struct tv_tracked_resize *tracked, tv_tick now,
                                   struct tv_size size) {
    if (!tracked->time) {
        return true;
    }
    // An age of exactly the lifetime still counts as tracked.
    if (now - tracked->time > TV_TRACKED_RESIZE_LIFETIME) {
        tracked->time = 0;
        return true;
    }
    if (tv_size_equals(size, tracked->size)) {
        // A match is used up: a second event with the same size is sent. A different size is sent
        // too, but leaves the record in place for a later match.
        tracked->time = 0;
        return false;
    }
    return true;
}

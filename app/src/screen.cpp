/*
 * Runs the mirror window on SDL2: a producer thread hands over decoded frames, and the main thread
 * imports, draws and resizes for them. The frame sink stores a frame in the shared frame buffer
 * and posts an SDL event; tv_screen_handle_event then takes the frame, turns it into a texture
 * through the interop and renders it. The window stays hidden until the open-window event brings
 * the stream's size, or is shown during init when there is no video. Orientation, content size and
 * window size together give the content rectangle, which both drawing and the mapping of mouse
 * positions rely on. After a disconnection, a separate event loop shows a picture until a timeout
 * or a quit. Threads are joined with tv_screen_join before tv_screen_destroy frees what they use.
 */
#include "screen.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

extern "C" {
#include <libavutil/pixdesc.h>
}

#include "events.h"
#include "icon.h"
#include "interop/interop_software.h"
#include "util/log.h"
#include "util/window.h"

// How long the window stays after the device is gone; start_disconnect adds it to the current time
// to get the deadline.
#define DISCONNECTED_DISPLAY_DURATION TV_TICK_FROM_SEC(2)

// Goes from the sink pointer that the producer holds back to the screen around it. The cast does
// not adjust the address, so it is correct only while frame_sink is the first field.
#define DOWNCAST(SINK) reinterpret_cast<struct tv_screen *>(SINK)

static_assert(offsetof(struct tv_screen, frame_sink) == 0, "the sink must come first");

// ---------------------------------------------------------------------------------------------
// Interop and frame-rate counter.

static void interop_free(struct tv_interop *interop) {
    // The implementation lets go of its own resources first, then the struct is released with
    // free(), so each implementation has to allocate its struct on the C heap. The texture belongs
    // to the renderer, so this must run before SDL_DestroyRenderer.
    interop->ops->destroy(interop);
    free(interop);
}

// A null result tells the interop constructors that the renderer is not an OpenGL one, in which
// case the function pointers in screen->gl were never loaded.
static struct tv_opengl *get_opengl(struct tv_screen *screen) {
    return screen->renderer_is_opengl ? &screen->gl : nullptr;
}

void tv_screen_fps_start(struct tv_screen *screen) {
    tv_fps_counter_start(&screen->fps_counter);
}

void tv_screen_fps_stop(struct tv_screen *screen) {
    tv_fps_counter_stop(&screen->fps_counter);
}

// ---------------------------------------------------------------------------------------------
// Disconnection display: its thread loads the picture and ends the display; both reach the main
// thread as events.

static void tv_disconnect_on_icon_loaded(struct tv_disconnect *, SDL_Surface *icon, void *) {
    // Once posted, the event owns the surface: show_disconnected_icon releases it, or drain_events
    // does at destruction. If the post fails nobody else knows the surface, so it is destroyed
    // here.
    if (!tv_push_event_with_data(TV_EVENT_DISCONNECTED_ICON_LOADED, icon)) {
        tv_icon_destroy(icon);
    }
}

static void tv_disconnect_on_timeout(struct tv_disconnect *, void *) {
    tv_push_event(TV_EVENT_DISCONNECTED_TIMEOUT);
}

static const struct tv_disconnect_callbacks disconnect_cbs = {
    .on_icon_loaded = tv_disconnect_on_icon_loaded,
    .on_timeout = tv_disconnect_on_timeout,
};

// Computes an absolute deadline: started at tick T, the display ends two seconds after T, however
// long the picture takes to load. The flag is set only when the start succeeded, because the join,
// the destruction and the disconnection loop all use it to know whether there is anything to act
// on.
static void start_disconnect(struct tv_screen *screen) {
    tv_tick deadline = tv_tick_now() + screen->disconnected_display_duration;
    if (tv_disconnect_start(&screen->disconnect, deadline, &disconnect_cbs, screen)) {
        screen->disconnect_started = true;
    }
}

// ---------------------------------------------------------------------------------------------
// Window helpers.

static bool is_windowed(struct tv_screen *screen) {
    // A minimized or maximized window counts as not windowed, just like a fullscreen one: its size
    // is imposed from outside, so setting a size is postponed until it is restored.
    // SDL_WINDOW_FULLSCREEN_DESKTOP contains the SDL_WINDOW_FULLSCREEN bit, so the one test covers
    // both fullscreen modes.
    uint32_t flags = SDL_GetWindowFlags(screen->window);
    return !(flags & (SDL_WINDOW_FULLSCREEN | SDL_WINDOW_MINIMIZED | SDL_WINDOW_MAXIMIZED));
}

static struct tv_size get_window_size(struct tv_screen *screen) {
    struct tv_window_size size = tv_sdl_get_window_size(screen->window);
    return {size.width, size.height};
}

// The usable area of the primary display; false (warned) when it cannot be read.
static bool get_usable_bounds(struct tv_size *out) {
    if (SDL_GetNumVideoDisplays() < 1) {
        LOGW("Could not get primary display: %s", SDL_GetError());
        return false;
    }
    SDL_Rect rect;
    if (SDL_GetDisplayUsableBounds(0, &rect)) {
        LOGW("Could not get display usable bounds: %s", SDL_GetError());
        return false;
    }
    // Sizes are held in 16 bits, so larger values are capped before the cast: 70000 becomes 65535,
    // where a bare cast would wrap to 4464.
    out->width = (uint16_t) std::min(rect.w, 0xFFFF);
    out->height = (uint16_t) std::min(rect.h, 0xFFFF);
    return true;
}

// When the display's bounds cannot be read, the null pointer makes the computation go on without a
// limit, so a window size still comes out.
static struct tv_size get_optimal_size(struct tv_size current, struct tv_size content) {
    struct tv_size bounds;
    bool bounded = get_usable_bounds(&bounds);
    return tv_geometry_optimal_size(current, content, bounded ? &bounds : nullptr);
}

static void set_aspect_ratio(struct tv_screen *screen, struct tv_size content) {
    screen->aspect_ratio = content;
}

static void set_window_size(struct tv_screen *screen, struct tv_size size) {
    // Recorded so that keep_aspect_ratio recognises the resize event this call leads to and does
    // not correct the engine's own size. Window sizes should therefore be set through this
    // function and not by calling SDL directly.
    screen->last_set_size = size;
    SDL_SetWindowSize(screen->window, size.width, size.height);
}

// With the aspect ratio locked, a window resized by the user shrinks back to the ratio (inside
// the size the user chose); the sizes the engine sets itself are left alone.
static void keep_aspect_ratio(struct tv_screen *screen, struct tv_size size) {
    // An aspect ratio with a zero width means that no content size has been recorded yet, so there
    // is nothing to keep to.
    if (!screen->aspect_ratio_lock || !screen->aspect_ratio.width || !is_windowed(screen)
            || tv_size_equals(size, screen->last_set_size)) {
        return;
    }
    struct tv_size fitted = tv_geometry_optimal_size(size, screen->aspect_ratio, nullptr);
    // A size that already fits is left alone, and a result with a zero side, possible for a very
    // thin window, is not applied.
    if (!tv_size_equals(fitted, size) && fitted.width && fitted.height) {
        set_window_size(screen, fitted);
    }
}

// Gives the pixels per window coordinate, from the widths alone: a window 1440 wide with an output
// 2880 wide gives 2.0. A zero window width would divide by zero here, and a zero output width
// would give a density of 0 that tv_screen_resize_to_pixel_perfect then divides by; both fall back
// to 1.
static float get_pixel_density(struct tv_screen *screen) {
    int ww = 0;
    int wh = 0;
    int pw = 0;
    int ph = 0;
    SDL_GetWindowSize(screen->window, &ww, &wh);
    if (SDL_GetRendererOutputSize(screen->renderer, &pw, &ph) || !ww || !pw) {
        LOGW("Cannot get scale value: %s", SDL_GetError());
        return 1.0f;
    }
    return (float) pw / (float) ww;
}

// Asks the device, through the hook, for a display that matches the window. The current
// orientation is passed along because the window shows the turned picture while the device needs
// the size of the unturned one. Without a hook the request is just logged.
static void request_display_resize(struct tv_screen *screen, struct tv_size window) {
    struct tv_size size = tv_geometry_flex_display_size(window, screen->orientation);
    LOGV("resize_display(%hu, %hu)", size.width, size.height);
    if (screen->hooks.resize_display) {
        screen->hooks.resize_display(screen->hooks.userdata, size);
    }
}

// Remembers a size that came from the device, with the time. event_watcher hands this record to
// tv_tracked_resize_should_send, so that a window resize which merely follows the device is not
// sent back to it as a new request.
static void track_resize(struct tv_screen *screen, struct tv_size size) {
    LOGV("Track resize: %hux%hu", size.width, size.height);
    screen->tracked_resize = {tv_tick_now(), size};
}

static void set_relative_mouse_mode(void) {
    if (SDL_SetRelativeMouseMode(SDL_TRUE)) {
        LOGE("Could not set relative mouse mode to %s: %s", "true", SDL_GetError());
    }
}

// ---------------------------------------------------------------------------------------------
// Content size and rendering.

void tv_screen_update_content_rect(struct tv_screen *screen) {
    // The rectangle is in window coordinates, not pixels. It has to be computed again after a
    // change of window size, content size or overlay, since mouse positions are converted with it
    // as well.
    struct tv_size window = get_window_size(screen);
    screen->rect = tv_geometry_content_rect(window, screen->content_size, screen->render_fit,
                                            screen->overlay_active);
}

// Draws into the renderer without presenting; tv_screen_render adds that step. Without a texture
// the result is a plain background. A failed clear or copy is logged and drawing goes on.
void tv_screen_draw(struct tv_screen *screen, bool update_content_rect) {
    if (update_content_rect) {
        tv_screen_update_content_rect(screen);
    }
    SDL_SetRenderDrawColor(screen->renderer, screen->background_r, screen->background_g,
                           screen->background_b, 0);
    if (SDL_RenderClear(screen->renderer)) {
        LOGW("Could not clear rendering: %s", SDL_GetError());
    }
    // The overlay, which is the icon or the disconnection picture, takes precedence over the
    // device's picture as long as it is active.
    SDL_Texture *texture = screen->overlay_active ? screen->overlay
                         : screen->interop ? screen->interop->texture
                         : nullptr;
    if (texture) {
        float scale = get_pixel_density(screen);
        // The orientation turns the device's picture, not the engine's own pictures.
        enum tv_orientation orientation =
            screen->overlay_active ? TV_ORIENTATION_0 : screen->orientation;
        // Converts the rectangle from window coordinates to output pixels, which is what the
        // renderer draws in: with a density of 2.0, a rectangle 540 wide covers 1080 pixels.
        struct tv_render_target target =
            tv_geometry_render_target(screen->rect, scale, orientation);
        SDL_FRect dst = {target.dst.x, target.dst.y, target.dst.w, target.dst.h};
        // With no overlay active, a non-null texture can only have come from the interop, so the
        // pointer is valid here. The hook is optional and receives the size at which the picture
        // is about to be drawn.
        if (!screen->overlay_active && screen->interop->ops->prepare_draw) {
            screen->interop->ops->prepare_draw(screen->interop, dst.w, dst.h);
        }
        int r;
        if (orientation == TV_ORIENTATION_0) {
            r = SDL_RenderCopyF(screen->renderer, texture, nullptr, &dst);
        } else {
            // The null centre makes SDL turn the picture around the middle of dst, so dst has to
            // be the rectangle before the rotation.
            r = SDL_RenderCopyExF(screen->renderer, texture, nullptr, &dst, target.angle, nullptr,
                                  target.hflip ? SDL_FLIP_HORIZONTAL : SDL_FLIP_NONE);
        }
        if (r) {
            LOGE("Could not render texture: %s", SDL_GetError());
        }
    }
}

void tv_screen_render(struct tv_screen *screen, bool update_content_rect) {
    tv_screen_draw(screen, update_content_rect);
    SDL_RenderPresent(screen->renderer);
}

// Computes the new window size from the current window and both content sizes, then limits it to
// the usable area of the display. The aspect ratio is replaced before the size is set, so that
// later resize events are compared with the new content and not with the old one.
static void resize_for_content(struct tv_screen *screen, struct tv_size old_content,
                               struct tv_size new_content) {
    struct tv_size window = get_window_size(screen);
    struct tv_size target =
        tv_geometry_resize_target(window, old_content, new_content, screen->flex_display);
    target = get_optimal_size(target, new_content);
    if (screen->aspect_ratio_lock) {
        set_aspect_ratio(screen, new_content);
    }
    set_window_size(screen, target);
}

// Stores the new content size and, when allowed, adapts the window to it. A windowed window is
// resized now. Otherwise a flexible display is asked to match the window instead, and for a fixed
// one the change is kept for windowed_again.
static void set_content_size(struct tv_screen *screen, struct tv_size new_content,
                             bool resize_allowed) {
    if (resize_allowed) {
        if (is_windowed(screen)) {
            resize_for_content(screen, screen->content_size, new_content);
        } else if (screen->flex_display) {
            // The window cannot follow the content in this state, so the device's display is made
            // to follow the window.
            request_display_resize(screen, get_window_size(screen));
        } else if (!screen->resize_pending) {
            // Applied when the window is windowed again.
            screen->windowed_content_size = screen->content_size;
            // Further changes leave the remembered size alone, because the hidden windowed size
            // still matches the first one. If the content goes from 1080x1920 to 1920x1080 and
            // back while fullscreen, the size kept is 1080x1920, and the later resize goes from
            // 1080x1920 to 1080x1920.
            screen->resize_pending = true;
        }
    }
    // Assigned last, since the branches above need the previous content size as their starting
    // point.
    screen->content_size = new_content;
}

// Shows the frame held in screen->frame: validates its size, adapts the content size if it
// changed, makes sure that the interop accepts its format, imports it and renders. False means
// that the new picture was not shown; a size change may already have been applied by then. Must
// run on the main thread, as it uses the renderer.
static bool apply_frame(struct tv_screen *screen, bool resize_allowed) {
    tv_fps_counter_add_rendered_frame(&screen->fps_counter);
    const AVFrame *frame = screen->frame;
    // The limits come from the 16-bit fields of tv_size: without them, a width of 65537 would be
    // stored as 1.
    if (frame->width <= 0 || frame->height <= 0 || frame->width > 0xFFFF
            || frame->height > 0xFFFF) {
        LOGE("Invalid frame size: %ux%u", (unsigned) frame->width, (unsigned) frame->height);
        return false;
    }
    struct tv_size frame_size = {(uint16_t) frame->width, (uint16_t) frame->height};
    // The window was opened with the session's size already in frame_size, so a first frame of
    // that same size does not resize it.
    if (!tv_size_equals(frame_size, screen->frame_size)) {
        screen->frame_size = frame_size;
        struct tv_size content = tv_size_oriented(frame_size, screen->orientation);
        if (screen->flex_display) {
            // Recorded before the window is resized, because setting the size can lead to a resize
            // event that event_watcher checks against this record.
            track_resize(screen, content);
        }
        set_content_size(screen, content, resize_allowed);
        tv_screen_update_content_rect(screen);
    }

    enum AVPixelFormat format = (enum AVPixelFormat) frame->format;
    if (format == AV_PIX_FMT_YUVJ420P) {
        format = AV_PIX_FMT_YUV420P;  // full range is a colour space matter, not a layout
    }
    if (screen->interop->hw_device_type != AV_HWDEVICE_TYPE_NONE
            && format != screen->interop->pix_fmt) {
        // A hardware import cannot take a software frame (hardware decoding fell back).
        LOGI("Incompatible frame, switching to software interop");
        // The replacement is created before the old interop is freed, so that on failure
        // screen->interop still points to a valid object for later frames and for the destruction.
        struct tv_interop *sw =
            tv_interop_software_new(screen->renderer, get_opengl(screen), screen->trilinear);
        if (!sw) {
            LOGI("Software interop failed");
            LOGE("No compatible interop");
            return false;
        }
        LOGD("Interop: %s dropped", screen->interop->name);
        interop_free(screen->interop);
        screen->interop = sw;
        LOGI("Interop: %s", sw->name);
    }
    // Also checks the software interop that may just have been installed: the fallback changes
    // where frames come from, but a frame in a pixel format it does not take is still refused.
    if (format != screen->interop->pix_fmt) {
        const char *name = av_get_pix_fmt_name(format);
        LOGE("Unsupported frames format: %s", name ? name : "(unknown)");
        return false;
    }
    if (!screen->interop->ops->import(screen->interop, frame)) {
        return false;
    }
    // The texture holds the picture now: the buffer goes back to the decoder's pool, which then
    // needs one frame less.
    av_frame_unref(screen->frame);
    // The content rectangle is not computed again: it was updated above if the size changed, and
    // changes of the window itself update it in event_watcher.
    tv_screen_render(screen, false);
    return true;
}

// ---------------------------------------------------------------------------------------------
// Frame sink (producer thread).

static bool screen_frame_sink_open(struct tv_frame_sink *sink, const AVCodecContext *ctx,
                                   const struct tv_stream_session *session) {
    struct tv_screen *screen = DOWNCAST(sink);
    // Runs on the producer's thread, so it touches neither the window nor the renderer; it checks
    // the sizes and lets an event do the rest on the main thread.
    if (ctx->width <= 0 || ctx->width > 0xFFFF || ctx->height <= 0 || ctx->height > 0xFFFF) {
        LOGE("Invalid video size: %dx%d", ctx->width, ctx->height);
        return false;
    }
    // Stored before the event is posted, so that the session is in place before the main thread
    // reacts.
    tv_frame_buffer_set_session(&screen->fb, session);
    if (session->width > 0xFFFF || session->height > 0xFFFF) {
        LOGE("Size too large: %ux%u", session->width, session->height);
        return false;
    }
    // The size travels on the heap because the session belongs to the caller, while the event is
    // handled later on another thread. handle_open_window frees it, or drain_events if the event
    // is still queued at destruction.
    auto *size = static_cast<struct tv_size *>(malloc(sizeof(struct tv_size)));
    if (!size) {
        LOG_OOM();
        return false;
    }
    *size = {(uint16_t) session->width, (uint16_t) session->height};
    if (!tv_push_event_with_data(TV_EVENT_OPEN_WINDOW, size)) {
        free(size);
        return false;
    }
    return true;
}

static void screen_frame_sink_close(struct tv_frame_sink *sink) {
    (void) sink;
}

// Stores the frame and posts at most one event per frame that is waiting. If A is pushed, an event
// is posted; if B follows before A was taken, B replaces A without a second event, and A counts as
// skipped. The main thread then handles one event and finds B.
static int screen_frame_sink_push(struct tv_frame_sink *sink, const AVFrame *frame) {
    struct tv_screen *screen = DOWNCAST(sink);
    bool previous_skipped;
    if (!tv_frame_buffer_push(&screen->fb, frame, &previous_skipped)) {
        return TV_PUSH_FAILED;
    }
    if (previous_skipped) {
        // The main thread has not taken the previous frame yet: it will take this one instead,
        // on the event already posted.
        tv_fps_counter_add_skipped_frame(&screen->fps_counter);
    } else if (!tv_push_event(TV_EVENT_NEW_FRAME)) {
        return TV_PUSH_FAILED;
    }
    return TV_PUSH_OK;
}

// Hands the new session to the frame buffer without an event of its own; the main thread learns
// about it when it consumes a frame.
static int screen_frame_sink_push_session(struct tv_frame_sink *sink,
                                          const struct tv_stream_session *session) {
    struct tv_screen *screen = DOWNCAST(sink);
    tv_frame_buffer_set_session(&screen->fb, session);
    return TV_PUSH_OK;
}

static const struct tv_frame_sink_ops screen_frame_sink_ops = {
    .open = screen_frame_sink_open,
    .close = screen_frame_sink_close,
    .push = screen_frame_sink_push,
    .push_session = screen_frame_sink_push_session,
    .apply_backpressure = nullptr,
};

// ---------------------------------------------------------------------------------------------
// Init and destroy.

// Sizes and redraws during a live resize, inside SDL's event pump.
static int event_watcher(void *userdata, SDL_Event *event) {
    // Registered for video only. SDL calls it as soon as an event is added, which keeps the
    // picture up to date on platforms whose event loop blocks while the user drags a window
    // border.
    auto *screen = static_cast<struct tv_screen *>(userdata);
    // Events posted by other threads pass here too: only the window's own concern this thread.
    if (event->type != SDL_WINDOWEVENT || !screen->window_shown
            || event->window.windowID != SDL_GetWindowID(screen->window)) {
        return 0;
    }
    if (event->window.event == SDL_WINDOWEVENT_SIZE_CHANGED) {
        tv_screen_render(screen, true);
    } else if (event->window.event == SDL_WINDOWEVENT_RESIZED && screen->flex_display) {
        struct tv_size size = get_window_size(screen);
        // A size that merely answers a recent change from the device is not sent back; otherwise
        // device and window could go on resizing each other.
        if (!tv_tracked_resize_should_send(&screen->tracked_resize, tv_tick_now(), size)) {
            LOGV("Ignore local resize: %hux%hu", size.width, size.height);
            return 0;
        }
        request_display_resize(screen, size);
    }
    // SDL ignores what an event watcher returns, so the event stays in the queue and still reaches
    // handle_window_event.
    return 0;
}

// Loads the OpenGL functions, reads the version and decides on trilinear filtering. The renderer's
// own context has to be current when this is called, because GetString reports on the current
// context.
static void init_opengl(struct tv_screen *screen, bool mipmaps) {
    struct tv_opengl *gl = &screen->gl;
    gl->GetString = (decltype(gl->GetString)) SDL_GL_GetProcAddress("glGetString");
    gl->GetError = (decltype(gl->GetError)) SDL_GL_GetProcAddress("glGetError");
    gl->BindTexture = (decltype(gl->BindTexture)) SDL_GL_GetProcAddress("glBindTexture");
    gl->TexParameterf = (decltype(gl->TexParameterf)) SDL_GL_GetProcAddress("glTexParameterf");
    gl->TexParameteri = (decltype(gl->TexParameteri)) SDL_GL_GetProcAddress("glTexParameteri");
    gl->GenerateMipmap =
        (decltype(gl->GenerateMipmap)) SDL_GL_GetProcAddress("glGenerateMipmap");
    gl->ActiveTexture = (decltype(gl->ActiveTexture)) SDL_GL_GetProcAddress("glActiveTexture");
    gl->GetIntegerv = (decltype(gl->GetIntegerv)) SDL_GL_GetProcAddress("glGetIntegerv");

    const char *version = gl->GetString ? (const char *) gl->GetString(GL_VERSION) : nullptr;
    gl->version = version ? version : "";
    static const char es_prefix[] = "OpenGL ES ";
    // The comparison leaves out the terminating NUL, so it covers 10 characters. For "OpenGL ES
    // 3.2 Mesa" the numbers start after them and give 3 and 2; a desktop string such as "4.6.0" is
    // parsed from its beginning and gives 4 and 6.
    gl->is_opengles = !strncmp(gl->version, es_prefix, sizeof(es_prefix) - 1);
    const char *numbers = gl->version + (gl->is_opengles ? sizeof(es_prefix) - 1 : 0);
    // An unreadable version, or the empty string used when GetString gave nothing, ends up as 0.0
    // and so fails the minimum version test below.
    if (sscanf(numbers, "%d.%d", &gl->version_major, &gl->version_minor) != 2) {
        gl->version_major = 0;
        gl->version_minor = 0;
    }
    LOGI("OpenGL version: %s", gl->version);

    if (!mipmaps) {
        LOGI("Trilinear filtering disabled");
        return;
    }
    bool supported = gl->is_opengles ? gl->version_major >= 2 : gl->version_major >= 3;
    if (supported && gl->GenerateMipmap) {
        screen->trilinear = true;
        LOGI("Trilinear filtering enabled");
    } else {
        LOGI("Trilinear filtering disabled (OpenGL 3.0+ or ES 2.0+ required)");
    }
}

// Removes the queued events of one type and passes each payload to release. SDL_PeepEvents does
// not pump new input, so it handles what is in the queue now; the threads that post this type must
// have ended before.
static void drain_events(uint32_t type, void (*release)(struct tv_screen *, void *),
                         struct tv_screen *screen) {
    SDL_Event event;
    while (SDL_PeepEvents(&event, 1, SDL_GETEVENT, type, type) > 0) {
        release(screen, event.user.data1);
    }
}

static void release_icon(struct tv_screen *screen, void *data) {
    (void) screen;
    tv_icon_destroy(static_cast<SDL_Surface *>(data));
}

static void release_heap(struct tv_screen *, void *data) {
    free(data);
}

// ---------------------------------------------------------------------------------------------
// The input manager's view of the screen.

#define IM_SCREEN(USERDATA) static_cast<struct tv_screen *>(USERDATA)

static bool im_is_paused(void *userdata) {
    return IM_SCREEN(userdata)->paused;
}

static struct tv_size im_get_frame_size(void *userdata) {
    return IM_SCREEN(userdata)->frame_size;
}

static void im_get_window_size(void *userdata, int32_t *width, int32_t *height) {
    int w;
    int h;
    SDL_GetWindowSize(IM_SCREEN(userdata)->window, &w, &h);
    *width = w;
    *height = h;
}

// Copies the fields one by one, as the engine's rectangle and SDL's are distinct types. The values
// are in window coordinates and date from the last tv_screen_update_content_rect.
static void im_get_content_rect(void *userdata, SDL_FRect *rect) {
    const struct tv_frect &r = IM_SCREEN(userdata)->rect;
    *rect = {r.x, r.y, r.w, r.h};
}

static struct tv_point im_convert_window_to_frame_coords(void *userdata, int32_t x, int32_t y) {
    return tv_screen_convert_window_to_frame_coords(IM_SCREEN(userdata), x, y);
}

static void im_toggle_fullscreen(void *userdata) {
    tv_screen_toggle_fullscreen(IM_SCREEN(userdata));
}

static void im_resize_to_fit(void *userdata) {
    tv_screen_resize_to_fit(IM_SCREEN(userdata));
}

static void im_resize_to_pixel_perfect(void *userdata) {
    tv_screen_resize_to_pixel_perfect(IM_SCREEN(userdata));
}

static void im_set_paused(void *userdata, bool paused) {
    tv_screen_set_paused(IM_SCREEN(userdata), paused);
}

// im_apply_orientation_transform casts the transform number straight to an orientation. These
// checks stop the build if either enumeration is renumbered, which would otherwise turn a rotation
// into a different one at run time.
static_assert(TV_ORIENTATION_TRANSFORM_ROTATE_RIGHT == TV_ORIENTATION_90
              && TV_ORIENTATION_TRANSFORM_ROTATE_LEFT == TV_ORIENTATION_270
              && TV_ORIENTATION_TRANSFORM_FLIP_HORIZONTAL == TV_ORIENTATION_FLIP_0
              && TV_ORIENTATION_TRANSFORM_FLIP_VERTICAL == TV_ORIENTATION_FLIP_180);

static void im_apply_orientation_transform(void *userdata, uint8_t transform) {
    // A transform is the orientation that, applied to the current one, gives the change.
    apply_orientation_transform(IM_SCREEN(userdata), (enum tv_orientation) transform);
}

static bool im_fps_counter_is_started(void *userdata) {
    return tv_fps_counter_is_started(&IM_SCREEN(userdata)->fps_counter);
}

static bool im_fps_counter_start(void *userdata) {
    return tv_fps_counter_start(&IM_SCREEN(userdata)->fps_counter);
}

static void im_fps_counter_stop(void *userdata) {
    tv_fps_counter_stop(&IM_SCREEN(userdata)->fps_counter);
}

// Connects the input manager to the window through a table of callbacks whose userdata is the
// screen. The table is a field of the screen, not a local, so its address stays valid after this
// function returns.
static void init_input(struct tv_screen *screen, const struct tv_screen_params *params) {
    // Without a mouse processor there is no relative mode, and the null test keeps its field from
    // being read.
    screen->mouse_relative_mode = params->mp && params->mp->relative_mode;
    screen->im_screen = {
        .userdata = screen,
        .video = params->video,
        .is_paused = im_is_paused,
        .get_frame_size = im_get_frame_size,
        .get_window_size = im_get_window_size,
        .get_content_rect = im_get_content_rect,
        .convert_window_to_frame_coords = im_convert_window_to_frame_coords,
        .toggle_fullscreen = im_toggle_fullscreen,
        .resize_to_fit = im_resize_to_fit,
        .resize_to_pixel_perfect = im_resize_to_pixel_perfect,
        .set_paused = im_set_paused,
        .apply_orientation_transform = im_apply_orientation_transform,
        .fps_counter_is_started = im_fps_counter_is_started,
        .fps_counter_start = im_fps_counter_start,
        .fps_counter_stop = im_fps_counter_stop,
    };
    struct tv_input_manager_params im_params = {
        .controller = params->controller,
        .fp = params->fp,
        .screen = &screen->im_screen,
        .kp = params->kp,
        .mp = params->mp,
        .gp = params->gp,
        .camera = params->camera,
        .mouse_bindings = params->mouse_bindings,
        .legacy_paste = params->legacy_paste,
        .clipboard_autosync = params->clipboard_autosync,
        .shortcut_mods = params->shortcut_mods,
    };
    tv_input_manager_init(&screen->im, &im_params);
    tv_mouse_capture_init(&screen->mc, params->shortcut_mods);
}

// Sets each field, then creates the window, the renderer, the interop and the frame, in that
// order, because each step needs the ones before it. On failure the resources already created are
// released and false is returned, so tv_screen_destroy must be called only after a success.
bool tv_screen_init(struct tv_screen *screen, const struct tv_screen_params *params) {
    screen->frame_sink.ops = &screen_frame_sink_ops;
    screen->video = params->video;
    screen->camera = params->camera;
    screen->aspect_ratio_lock = params->aspect_ratio_lock;
    screen->flex_display = params->flex_display;
    screen->hooks = params->hooks;
    init_input(screen, params);
    // The colour is packed as 0xRRGGBB: 0x1A2B3C gives red 0x1A, green 0x2B and blue 0x3C.
    screen->background_r = (params->background_color >> 16) & 0xFF;
    screen->background_g = (params->background_color >> 8) & 0xFF;
    screen->background_b = params->background_color & 0xFF;
    screen->gl = {};
    screen->renderer_is_opengl = false;
    screen->trilinear = false;
    screen->interop = nullptr;
    screen->req_window_x = params->window_x;
    screen->req_window_y = params->window_y;
    screen->req_window_width = params->window_width;
    screen->req_window_height = params->window_height;
    screen->req_fullscreen = params->fullscreen;
    screen->start_fps_counter = params->start_fps_counter;
    screen->window = nullptr;
    screen->renderer = nullptr;
    screen->gl_context = nullptr;
    screen->render_fit = params->render_fit;
    screen->frame_size = {0, 0};
    screen->content_size = {0, 0};
    screen->resize_pending = false;
    screen->windowed_content_size = {0, 0};
    screen->orientation = TV_ORIENTATION_0;
    screen->rect = {0, 0, 0, 0};
    screen->window_shown = false;
    screen->frame = nullptr;
    screen->paused = false;
    screen->resume_frame = nullptr;
    screen->disconnected = false;
    screen->disconnect_started = false;
    screen->overlay = nullptr;
    screen->overlay_active = false;
    screen->tracked_resize = {0, {0, 0}};
    screen->fullscreen_seen = false;
    screen->aspect_ratio = {0, 0};
    screen->last_set_size = {0, 0};
    screen->disconnected_display_duration = DISCONNECTED_DISPLAY_DURATION;

    if (!tv_frame_buffer_init(&screen->fb)) {
        return false;
    }
    if (!tv_fps_counter_init(&screen->fps_counter)) {
        tv_frame_buffer_destroy(&screen->fb);
        return false;
    }

    if (screen->video) {
        screen->orientation = params->orientation;
        if (screen->orientation != TV_ORIENTATION_0) {
            LOGI("Initial display orientation set to %s",
                 tv_orientation_get_name(screen->orientation));
        }
    }

    // Created hidden, because for video the real size is known only when the stream opens;
    // handle_open_window then sizes, places and shows it.
    uint32_t flags = SDL_WINDOW_HIDDEN | SDL_WINDOW_ALLOW_HIGHDPI;
    if (params->always_on_top) {
        flags |= SDL_WINDOW_ALWAYS_ON_TOP;
    }
    if (params->borderless) {
        flags |= SDL_WINDOW_BORDERLESS;
    }
    if (screen->video) {
        flags |= SDL_WINDOW_RESIZABLE;
    }
    int x = params->window_x != TV_WINDOW_POSITION_UNDEFINED ? params->window_x
                                                             : (int) SDL_WINDOWPOS_UNDEFINED;
    int y = params->window_y != TV_WINDOW_POSITION_UNDEFINED ? params->window_y
                                                             : (int) SDL_WINDOWPOS_UNDEFINED;
    // A provisional size for video. Without video the window is shown at this size.
    int width = params->window_width ? params->window_width : 256;
    int height = params->window_height ? params->window_height : 256;
    screen->window = SDL_CreateWindow(params->window_title ? params->window_title : "", x, y,
                                      width, height, flags);
    if (!screen->window) {
        LOGE("Could not create window: %s", SDL_GetError());
        goto error_destroy_frame_buffer;
    }

    // Nothing is drawn with depth: without this, an OpenGL window gets a depth buffer as large
    // as itself (4 bytes a pixel on Mesa).
    SDL_GL_SetAttribute(SDL_GL_DEPTH_SIZE, 0);
    screen->renderer = SDL_CreateRenderer(screen->window, -1, 0);
    if (!screen->renderer) {
        LOGE("Could not create renderer: %s", SDL_GetError());
        goto error_destroy_window;
    }

    {
        // The extra braces limit the scope of these variables: C++ does not let a goto jump over
        // an initialised variable into its scope, and the error jumps above would do so.
        SDL_RendererInfo info;
        const char *renderer_name =
            SDL_GetRendererInfo(screen->renderer, &info) == 0 ? info.name : nullptr;
        // Only the first six characters are compared, so names such as "opengl" and "opengles2"
        // both match.
        screen->renderer_is_opengl = renderer_name && !strncmp(renderer_name, "opengl", 6);
        if (screen->renderer_is_opengl) {
            if (SDL_GL_SetAttribute(SDL_GL_CONTEXT_PROFILE_MASK, SDL_GL_CONTEXT_PROFILE_CORE)) {
                LOGW("Could not set a GL Core Profile Context");
            }
            LOGD("Creating OpenGL Core Profile context");
            // SDL2's renderer has a context of its own, current now: the version and every
            // texture call concern that one, so it is made current again.
            SDL_GLContext renderer_context = SDL_GL_GetCurrentContext();
            screen->gl_context = SDL_GL_CreateContext(screen->window);
            // Later renderers choose their own profile again.
            SDL_GL_ResetAttributes();
            if (!screen->gl_context) {
                LOGE("Could not create OpenGL context: %s", SDL_GetError());
                goto error_destroy_renderer;
            }
            if (renderer_context) {
                SDL_GL_MakeCurrent(screen->window, renderer_context);
            }
        }
        LOGI("Renderer: %s", renderer_name ? renderer_name : "(unknown)");
        bool mipmaps = params->mipmaps && screen->video;
        if (screen->renderer_is_opengl) {
            init_opengl(screen, mipmaps);
        } else if (mipmaps) {
            LOGD("Trilinear filtering disabled (not an OpenGL renderer)");
        }
    }

    // Comes after init_opengl because it receives the loaded functions and the trilinear choice,
    // and must not be called with their initial values.
    screen->interop = tv_interop_new(params->hwdec, screen->renderer, get_opengl(screen),
                                     screen->trilinear);
    if (!screen->interop) {
        goto error_destroy_gl_context;
    }
    LOGI("Interop: %s", screen->interop->name);

    SDL_StartTextInput();

    {
        SDL_Surface *icon = tv_icon_load("tessview.png");
        if (icon) {
            SDL_SetWindowIcon(screen->window, icon);
            // Without video there is no picture to wait for, so the icon becomes the overlay, and
            // its size becomes the content size from which the rectangle is computed.
            if (!screen->video) {
                screen->overlay = SDL_CreateTextureFromSurface(screen->renderer, icon);
                if (screen->overlay) {
                    screen->overlay_active = true;
                    screen->content_size = {(uint16_t) icon->w, (uint16_t) icon->h};
                } else {
                    LOGE("Could not set icon: %s", SDL_GetError());
                }
            }
            // The window and the texture have their own copies of the pixels, so the surface is
            // not needed any longer.
            tv_icon_destroy(icon);
        } else {
            LOGE("Could not load icon");
            if (!screen->video) {
                screen->content_size = {256, 256};
            }
        }
    }

    screen->frame = av_frame_alloc();
    if (!screen->frame) {
        LOG_OOM();
        goto error_destroy_overlay;
    }

    if (screen->video) {
        // SDL2 cannot refuse a watcher.
        SDL_AddEventWatch(event_watcher, screen);
    } else {
        // Set before showing, because window events are passed on without being drawn as long as
        // it is false.
        screen->window_shown = true;
        tv_sdl_show_window(screen->window);
        if (screen->mouse_relative_mode) {
            set_relative_mouse_mode();
        }
    }
    return true;

// The labels undo the steps in reverse order and fall through to each other, so a jump releases
// what exists at that point and nothing that was not created yet. A new step needs its release
// placed at the matching position.
error_destroy_overlay:
    if (screen->overlay) {
        SDL_DestroyTexture(screen->overlay);
    }
    interop_free(screen->interop);
error_destroy_gl_context:
    if (screen->gl_context) {
        SDL_GL_DeleteContext(screen->gl_context);
    }
error_destroy_renderer:
    SDL_DestroyRenderer(screen->renderer);
error_destroy_window:
    SDL_DestroyWindow(screen->window);
error_destroy_frame_buffer:
    tv_fps_counter_destroy(&screen->fps_counter);
    tv_frame_buffer_destroy(&screen->fb);
    return false;
}

// Releases what tv_screen_init created, in an order that respects the dependencies: textures and
// interop before the renderer, the renderer before the window. The threads must have been joined
// first, since they use the frame buffer and can post events with payloads.
void tv_screen_destroy(struct tv_screen *screen) {
    if (screen->video) {
        // Removed first, because the watcher renders and must not run on a renderer that is being
        // destroyed.
        SDL_DelEventWatch(event_watcher, screen);
    }
    if (screen->disconnect_started) {
        tv_disconnect_destroy(&screen->disconnect);
    }
    if (screen->overlay) {
        SDL_DestroyTexture(screen->overlay);
    }
    interop_free(screen->interop);
    // resume_frame stays null unless a frame arrived during a pause; av_frame_free accepts a
    // pointer to null.
    av_frame_free(&screen->frame);
    av_frame_free(&screen->resume_frame);
    if (screen->gl_context) {
        SDL_GL_DeleteContext(screen->gl_context);
    }
    SDL_DestroyRenderer(screen->renderer);
    SDL_DestroyWindow(screen->window);
    tv_fps_counter_destroy(&screen->fps_counter);
    tv_frame_buffer_destroy(&screen->fb);

    // Events still queued own their payloads.
    drain_events(TV_EVENT_DISCONNECTED_ICON_LOADED, release_icon, screen);
    drain_events(TV_EVENT_OPEN_WINDOW, release_heap, screen);
}

// Asks the frame-rate counter's thread to end without waiting for it; tv_screen_join does the
// waiting, so this has to be called first.
void tv_screen_interrupt(struct tv_screen *screen) {
    tv_fps_counter_interrupt(&screen->fps_counter);
}

void tv_screen_join(struct tv_screen *screen) {
    tv_fps_counter_join(&screen->fps_counter);
    if (screen->disconnect_started) {
        tv_disconnect_join(&screen->disconnect);
    }
}

void tv_screen_hide_window(struct tv_screen *screen) {
    SDL_HideWindow(screen->window);
    // From here on event_watcher stops drawing, window events go straight to the input manager,
    // and a disconnection does not start its display.
    screen->window_shown = false;
}

// ---------------------------------------------------------------------------------------------
// Main-thread events and operations.

static void handle_open_window(struct tv_screen *screen, struct tv_size *payload) {
    screen->frame_size = *payload;
    free(payload);
    screen->content_size = tv_size_oriented(screen->frame_size, screen->orientation);
    struct tv_size content = screen->content_size;

    struct tv_size size;
    // One requested side is enough to take this path; a zero side means that it was not requested.
    // No display limit is passed, so a size the user asked for may exceed the screen.
    if (screen->req_window_width || screen->req_window_height) {
        size = tv_geometry_initial_window_size(content, screen->req_window_width,
                                               screen->req_window_height, nullptr);
    } else {
        size = get_optimal_size(content, content);
    }
    // In this case the window opens at exactly the device's own size, so the resize event that
    // follows asks for nothing new; tracking it lets event_watcher ignore it.
    if (screen->flex_display && tv_size_equals(size, content)) {
        track_resize(screen, size);
    }
    if (screen->aspect_ratio_lock) {
        set_aspect_ratio(screen, content);
    }
    set_window_size(screen, size);
    int x = screen->req_window_x != TV_WINDOW_POSITION_UNDEFINED
          ? screen->req_window_x : (int) SDL_WINDOWPOS_CENTERED;
    int y = screen->req_window_y != TV_WINDOW_POSITION_UNDEFINED
          ? screen->req_window_y : (int) SDL_WINDOWPOS_CENTERED;
    // Placed after the size is set, because centring depends on the window's size.
    SDL_SetWindowPosition(screen->window, x, y);

    if (screen->req_fullscreen) {
        tv_screen_toggle_fullscreen(screen);
    }
    if (screen->start_fps_counter) {
        tv_screen_fps_start(screen);
    }

    // Set before showing, so that the events caused by showing the window are already drawn.
    screen->window_shown = true;
    tv_sdl_show_window(screen->window);
    tv_screen_update_content_rect(screen);
    if (screen->mouse_relative_mode) {
        set_relative_mouse_mode();
    }
    tv_screen_render(screen, false);
}

// Takes the waiting frame out of the frame buffer. It is displayed at once, or put aside in
// resume_frame while the display is paused.
static void handle_new_frame(struct tv_screen *screen) {
    bool keep_window_size;
    if (screen->paused) {
        if (!screen->resume_frame) {
            screen->resume_frame = av_frame_alloc();
            if (!screen->resume_frame) {
                LOG_OOM();
                LOGE("Frame update failed\n");
                return;
            }
        }
        // The frame is taken even during a pause, since the sink posts another event only after
        // the previous frame was consumed. Each new frame replaces the one kept, so resuming shows
        // the latest. The window size flag is dropped here: tv_screen_set_paused allows the
        // resize.
        av_frame_unref(screen->resume_frame);
        tv_frame_buffer_consume(&screen->fb, screen->resume_frame, &keep_window_size);
        return;
    }
    av_frame_unref(screen->frame);
    tv_frame_buffer_consume(&screen->fb, screen->frame, &keep_window_size);
    if (!apply_frame(screen, !keep_window_size)) {
        LOGE("Frame update failed\n");
    }
}

// The window became windowed again: apply a content change that waited, and redraw.
static void windowed_again(struct tv_screen *screen) {
    // Leaving fullscreen can end in a maximized window, which still may not be resized. The
    // pending change then waits for a later call.
    if (!is_windowed(screen)) {
        return;
    }
    if (screen->resize_pending) {
        resize_for_content(screen, screen->windowed_content_size, screen->content_size);
        screen->resize_pending = false;
    }
    tv_screen_render(screen, true);
}

// In relative mode the mouse capture sees the event first and can consume it, so that the input
// manager does not handle it a second time.
static void pass_to_input(struct tv_screen *screen, const SDL_Event *event) {
    if (screen->mouse_relative_mode && tv_mouse_capture_handle_event(&screen->mc, event)) {
        return;
    }
    tv_input_manager_handle_event(&screen->im, event);
}

// Returns true when the event was a fullscreen change (and handled as such).
static bool check_fullscreen_change(struct tv_screen *screen) {
    // SDL2 has no event for a fullscreen change, so it is detected by comparing the window's flag
    // with the value last seen, whenever an event arrives that may accompany such a change. The
    // stored value is updated at once, so a transition is reported a single time.
    bool fullscreen = SDL_GetWindowFlags(screen->window) & SDL_WINDOW_FULLSCREEN;
    if (fullscreen == screen->fullscreen_seen) {
        return false;
    }
    screen->fullscreen_seen = fullscreen;
    if (fullscreen) {
        LOGD("Switched to fullscreen mode");
    } else {
        LOGD("Switched to windowed mode");
        windowed_again(screen);
    }
    return true;
}

// Redraws, notices fullscreen changes and keeps the aspect ratio; other window events end up in
// the input manager. A size change is not drawn here, as event_watcher did so when the event was
// added.
static void handle_window_event(struct tv_screen *screen, const SDL_Event *event) {
    if (!screen->window_shown) {
        pass_to_input(screen, event);
        return;
    }
    switch (event->window.event) {
        case SDL_WINDOWEVENT_EXPOSED:
            tv_screen_render(screen, true);
            return;
        case SDL_WINDOWEVENT_RESTORED:
            if (!check_fullscreen_change(screen) && screen->video) {
                windowed_again(screen);
            }
            return;
        case SDL_WINDOWEVENT_SIZE_CHANGED:
        case SDL_WINDOWEVENT_RESIZED:
        case SDL_WINDOWEVENT_MAXIMIZED:
        case SDL_WINDOWEVENT_MOVED:
            // A fullscreen change ends the handling here, so the screen-sized dimensions are not
            // taken for a resize by the user.
            if (check_fullscreen_change(screen)) {
                return;
            }
            if (event->window.event == SDL_WINDOWEVENT_RESIZED) {
                keep_aspect_ratio(screen, {(uint16_t) event->window.data1,
                                           (uint16_t) event->window.data2});
            }
            break;
        default:
            break;
    }
    pass_to_input(screen, event);
}

// Starts the disconnection display when there is a window to show it in. Before the window is
// shown just the flag is set, disconnect_started stays false and tv_screen_handle_disconnection
// returns at once.
static void handle_device_disconnected(struct tv_screen *screen, const SDL_Event *event) {
    screen->disconnected = true;
    if (!screen->window_shown) {
        return;
    }
    // The input manager is told first, then the interop is reset and the window redrawn, so that
    // the last picture does not look like a live one while the disconnection picture loads.
    pass_to_input(screen, event);
    screen->interop->ops->reset(screen->interop);
    tv_screen_render(screen, true);
    start_disconnect(screen);
}

// Entry point for the main loop's events. Those that concern the display are handled here; the
// rest, including window events with another window's ID, go to the input manager.
void tv_screen_handle_event(struct tv_screen *screen, const SDL_Event *event) {
    switch (event->type) {
        case SDL_WINDOWEVENT:
            if (event->window.windowID == SDL_GetWindowID(screen->window)) {
                handle_window_event(screen, event);
                return;
            }
            break;
        case TV_EVENT_NEW_FRAME:
            handle_new_frame(screen);
            return;
        case TV_EVENT_OPEN_WINDOW:
            handle_open_window(screen, static_cast<struct tv_size *>(event->user.data1));
            return;
        case TV_EVENT_DEVICE_DISCONNECTED:
            handle_device_disconnected(screen, event);
            return;
        default:
            break;
    }
    pass_to_input(screen, event);
}

// Replaces the window's content with the loaded picture. Takes ownership of the surface and
// releases it whether or not the texture could be created.
static void show_disconnected_icon(struct tv_screen *screen, SDL_Surface *icon) {
    screen->interop->ops->reset(screen->interop);
    SDL_Texture *texture = SDL_CreateTextureFromSurface(screen->renderer, icon);
    if (texture) {
        // The old overlay is destroyed only now that its replacement exists; after a failure it
        // stays valid and in use.
        if (screen->overlay) {
            SDL_DestroyTexture(screen->overlay);
        }
        screen->overlay = texture;
        screen->overlay_active = true;
        screen->content_size = {(uint16_t) icon->w, (uint16_t) icon->h};
        tv_screen_render(screen, true);
    } else {
        LOGE("Could not create texture from surface: %s", SDL_GetError());
        LOGE("Could not set disconnected icon");
    }
    release_icon(screen, icon);
}

// A second event loop, run after the main one, that keeps the window responsive until the timeout
// event, a quit or an SDL error. It does not handle the new-frame event as the main loop does, so
// a late frame cannot bring the device's picture back.
void tv_screen_handle_disconnection(struct tv_screen *screen) {
    if (!screen->window_shown || !screen->disconnect_started) {
        return;
    }
    SDL_Event event;
    while (SDL_WaitEvent(&event)) {
        switch (event.type) {
            case SDL_QUIT:
                LOGD("User requested to quit");
                // Wakes the disconnection thread before its deadline, so that tv_screen_join does
                // not have to wait for the remaining time.
                tv_disconnect_interrupt(&screen->disconnect);
                return;
            case SDL_WINDOWEVENT:
                if (event.window.event == SDL_WINDOWEVENT_EXPOSED) {
                    tv_screen_render(screen, true);
                } else {
                    pass_to_input(screen, &event);
                }
                break;
            case TV_EVENT_DISCONNECTED_ICON_LOADED:
                show_disconnected_icon(screen, static_cast<SDL_Surface *>(event.user.data1));
                break;
            case TV_EVENT_DISCONNECTED_TIMEOUT:
                LOGD("Closing after device disconnection");
                return;
            default:
                pass_to_input(screen, &event);
                if (event.type == SDL_DROPFILE || event.type == SDL_DROPTEXT) {
                    SDL_free(event.drop.file);  // the application's to free
                }
                break;
        }
    }
}

// Only requests the change; check_fullscreen_change notices it later through the events that
// follow, and applies a pending resize then. Leaving fullscreen is requested if either fullscreen
// mode is active.
void tv_screen_toggle_fullscreen(struct tv_screen *screen) {
    bool fullscreen = SDL_GetWindowFlags(screen->window) & SDL_WINDOW_FULLSCREEN;
    if (SDL_SetWindowFullscreen(screen->window,
                                fullscreen ? 0 : SDL_WINDOW_FULLSCREEN_DESKTOP)) {
        LOGW("Could not switch fullscreen mode: %s", SDL_GetError());
        return;
    }
    LOGD("Requested %s mode", fullscreen ? "windowed" : "fullscreen");
}

// Resizes the window to remove the borders around the picture. A stretched picture fills the
// window already, so there is nothing to remove.
void tv_screen_resize_to_fit(struct tv_screen *screen) {
    if (!is_windowed(screen) || screen->render_fit == TV_RENDER_FIT_STRETCHED) {
        return;
    }
    struct tv_size window = get_window_size(screen);
    struct tv_window_change change =
        tv_geometry_resize_to_fit(window, screen->content_size, screen->render_fit);
    if (screen->aspect_ratio_lock) {
        set_aspect_ratio(screen, screen->content_size);
    }
    set_window_size(screen, change.size);
    // The computed change can include a shift of the window: at x = 100 with dx = 20 it moves to x
    // = 120. Without a shift the position is not touched.
    if (change.dx || change.dy) {
        int x;
        int y;
        SDL_GetWindowPosition(screen->window, &x, &y);
        SDL_SetWindowPosition(screen->window, x + change.dx, y + change.dy);
    }
    if (screen->render_fit == TV_RENDER_FIT_UNSCALED) {
        LOGD("Resized to content size: %ux%u", change.size.width, change.size.height);
    } else {
        LOGD("Resized to optimal size: %ux%u", change.size.width, change.size.height);
    }
}

void tv_screen_resize_to_pixel_perfect(struct tv_screen *screen) {
    if (!is_windowed(screen)) {
        return;
    }
    // One pixel of the picture per pixel of the screen: the window size is in window
    // coordinates, which differ from pixels on a high-density display.
    float density = get_pixel_density(screen);
    // Divides by the density and rounds to the nearest whole number by adding 0.5 before the cast:
    // 1080x1920 at a density of 2.0 gives a window of 540x960, and a width of 1081 gives 540.5,
    // hence 541.
    struct tv_size size = {(uint16_t) (screen->content_size.width / density + 0.5f),
                           (uint16_t) (screen->content_size.height / density + 0.5f)};
    if (screen->aspect_ratio_lock) {
        set_aspect_ratio(screen, screen->content_size);
    }
    set_window_size(screen, size);
    LOGD("Resized to pixel-perfect: %ux%u", size.width, size.height);
}

// Unpausing a running display does nothing. Pausing one that is already paused shows the latest
// frame kept and stays paused, which lets the user step forward to the current picture.
void tv_screen_set_paused(struct tv_screen *screen, bool paused) {
    if (!screen->paused) {
        if (paused) {
            LOGI("Display screen paused");
            screen->paused = true;
        }
        return;
    }
    // A width of zero means that no frame came in since the last time: av_frame_move_ref leaves
    // its source empty, so the same frame is not shown twice.
    if (screen->resume_frame && screen->resume_frame->width) {
        // av_frame_move_ref overwrites its destination without releasing it, so a reference still
        // held there would leak.
        av_frame_unref(screen->frame);
        av_frame_move_ref(screen->frame, screen->resume_frame);
        if (!apply_frame(screen, true)) {
            LOGE("Resume frame update failed");
        }
    }
    LOGI(paused ? "Display screen re-paused" : "Display screen unpaused");
    screen->paused = paused;
}

// Combines the transform with the current orientation, so that transforms accumulate, and redraws
// with the new content size. If the result is the same orientation, neither the window nor the
// picture is touched.
void apply_orientation_transform(struct tv_screen *screen, enum tv_orientation transform) {
    enum tv_orientation orientation = tv_orientation_apply(screen->orientation, transform);
    if (orientation == screen->orientation) {
        return;
    }
    set_content_size(screen, tv_size_oriented(screen->frame_size, orientation), true);
    screen->orientation = orientation;
    LOGI("Display orientation set to %s", tv_orientation_get_name(orientation));
    tv_screen_render(screen, true);
}

// Maps a point in window coordinates to the device's frame, undoing the placement, the scale and
// the orientation. It uses the stored rectangle, so the result matches the picture as last laid
// out.
struct tv_point tv_screen_convert_window_to_frame_coords(struct tv_screen *screen, int32_t x,
                                                         int32_t y) {
    return tv_geometry_window_to_frame(x, y, screen->rect, screen->content_size,
                                       screen->orientation);
}

// The engine's window: receives decoded frames (a frame sink), shows them fitted in the window with
// the chosen orientation, follows the device's size changes, and shows the disconnected picture
// for two seconds when the device goes away. Everything runs on the main thread except the frame
// sink operations.
#pragma once
#include <SDL2/SDL.h>
#include <cstdint>

extern "C" {
#include <libavutil/frame.h>
#include <libavutil/pixfmt.h>
}

#include "disconnect.h"
#include "fps_counter.h"
#include "frame_buffer.h"
#include "input_manager.h"
#include "interop/interop.h"
#include "mouse_capture.h"
#include "screen_geometry.h"
#include "trait/frame_sink.h"
#include "util/thread.h"
#include "util/tick.h"

// What the screen asks of the controller. The session fills it; it may be null.
struct tv_screen_hooks {
    void *userdata;
    // The device display should take this size (the controller's pending-resize slot).
    void (*resize_display)(void *userdata, struct tv_size size);
};

struct tv_screen_params {
    bool video;  // else the window shows the icon
    bool camera;
    bool flex_display;
    // The input manager's collaborators: each may be none (no control, a disabled mode).
    struct tv_controller *controller;
    struct tv_file_pusher *fp;
    struct tv_key_processor *kp;
    struct tv_mouse_processor *mp;  // in relative mode the window captures the pointer
    struct tv_gamepad_processor *gp;
    struct tv_mouse_bindings mouse_bindings;
    bool legacy_paste;
    bool clipboard_autosync;
    uint8_t shortcut_mods;  // bits: left/right Ctrl, left/right Alt, left/right Super
    const char *window_title;
    bool always_on_top;
    int16_t window_x;  // TV_WINDOW_POSITION_UNDEFINED: auto
    int16_t window_y;
    uint16_t window_width;  // 0: auto
    uint16_t window_height;
    uint32_t background_color;  // 0xRRGGBB
    bool aspect_ratio_lock;
    bool borderless;
    enum tv_render_fit render_fit;
    enum tv_orientation orientation;
    bool mipmaps;
    enum tv_hwdec_mode hwdec;
    bool fullscreen;
    bool start_fps_counter;
    struct tv_screen_hooks hooks;
};

struct tv_screen {
    struct tv_frame_sink frame_sink;  // first: the sink operations find the screen from it

    bool video;
    bool camera;
    bool aspect_ratio_lock;
    bool flex_display;
    // The mouse processor works in relative mode: the mouse capture sees the events first.
    bool mouse_relative_mode;
    struct tv_screen_hooks hooks;
    // Every input event the screen does not handle itself goes through these.
    struct tv_input_manager_screen im_screen;  // the input manager's view of this screen
    struct tv_input_manager im;
    struct tv_mouse_capture mc;
    uint8_t background_r, background_g, background_b;

    struct tv_opengl gl;
    bool renderer_is_opengl;
    bool trilinear;
    struct tv_interop *interop;  // owned

    struct tv_fps_counter fps_counter;
    struct tv_frame_buffer fb;

    int16_t req_window_x, req_window_y;
    uint16_t req_window_width, req_window_height;
    bool req_fullscreen;
    bool start_fps_counter;

    SDL_Window *window;
    SDL_Renderer *renderer;
    SDL_GLContext gl_context;
    enum tv_render_fit render_fit;

    struct tv_size frame_size;
    struct tv_size content_size;  // after orientation
    // A content change that came while the window was fullscreen, maximized or minimized.
    bool resize_pending;
    struct tv_size windowed_content_size;
    enum tv_orientation orientation;
    struct tv_frect rect;  // the content rectangle, in window coordinates
    bool window_shown;

    AVFrame *frame;  // on screen
    bool paused;
    AVFrame *resume_frame;  // the newest frame received while paused

    bool disconnected;
    bool disconnect_started;
    struct tv_disconnect disconnect;
    // How long the disconnected picture stays (two seconds; tests shorten it).
    tv_tick disconnected_display_duration;

    // A picture shown instead of video: the icon without video, the disconnected picture.
    SDL_Texture *overlay;
    bool overlay_active;

    struct tv_tracked_resize tracked_resize;

    // SDL2 reports neither fullscreen changes nor keeps an aspect ratio: both are derived from
    // the window flags and sizes on window events.
    bool fullscreen_seen;
    struct tv_size aspect_ratio;  // {0, 0}: free
    struct tv_size last_set_size;  // the size the engine itself asked for last
};

bool tv_screen_init(struct tv_screen *screen, const struct tv_screen_params *params);
void tv_screen_destroy(struct tv_screen *screen);

// The session gives every event it does not consume itself.
void tv_screen_handle_event(struct tv_screen *screen, const SDL_Event *event);

// After the loop ended on a device disconnection: shows the disconnected picture for two seconds
// (less when the user quits), if the window is shown.
void tv_screen_handle_disconnection(struct tv_screen *screen);

void tv_screen_interrupt(struct tv_screen *screen);
void tv_screen_join(struct tv_screen *screen);
void tv_screen_hide_window(struct tv_screen *screen);

// Operations of the input manager.
void tv_screen_toggle_fullscreen(struct tv_screen *screen);
void tv_screen_resize_to_fit(struct tv_screen *screen);
void tv_screen_resize_to_pixel_perfect(struct tv_screen *screen);
void tv_screen_set_paused(struct tv_screen *screen, bool paused);
void apply_orientation_transform(struct tv_screen *screen, enum tv_orientation transform);
struct tv_point tv_screen_convert_window_to_frame_coords(struct tv_screen *screen, int32_t x,
                                                         int32_t y);

void tv_screen_render(struct tv_screen *screen, bool update_content_rect);
// The drawing of a render, not yet presented: the renderer's pixels can be read back.
void tv_screen_draw(struct tv_screen *screen, bool update_content_rect);
void tv_screen_update_content_rect(struct tv_screen *screen);

// The frame-rate counter's switch (the input manager's shortcut, or --print-fps at the first
// frame).
void tv_screen_fps_start(struct tv_screen *screen);
void tv_screen_fps_stop(struct tv_screen *screen);

// The input manager: every SDL input event of the window goes through it. It runs the engine's
// shortcuts, hands keys, text, mouse, touch and gamepad events to the processors, keeps the
// device clipboard in step before Ctrl+v, simulates a second finger for pinch and tilt gestures
// and hands dropped files to the file pusher. Main thread only.
#pragma once
#include <SDL2/SDL_events.h>
#include <cstdint>

#include "coords.h"
#include "options.h"
#include "trait/gamepad_processor.h"
#include "trait/key_processor.h"
#include "trait/mouse_processor.h"

struct tv_controller;
struct tv_file_pusher;

// What a mouse button does.

// SDL's modifier bits for a set of shortcut modifiers: left Ctrl 0x40 ... right GUI 0x800.
static inline uint16_t tv_shortcut_mods_to_sdl(uint8_t shortcut_mods) {
    return (uint16_t) ((shortcut_mods & 0x3F) << 6);
}

// The SDL modifier bit of a modifier key (AltGr counts as right Alt), 0 for other keys.
uint16_t tv_sdl_mod_of_key(SDL_Keycode key);

// Orientation transforms asked of the screen.
#define TV_ORIENTATION_TRANSFORM_ROTATE_RIGHT 1
#define TV_ORIENTATION_TRANSFORM_ROTATE_LEFT 3
#define TV_ORIENTATION_TRANSFORM_FLIP_HORIZONTAL 4
#define TV_ORIENTATION_TRANSFORM_FLIP_VERTICAL 6

// The part of the screen the input manager reads and acts on, filled in by the screen. Every
// function receives userdata; all run on the main thread.
struct tv_input_manager_screen {
    void *userdata;
    bool video;  // the session mirrors video

    bool (*is_paused)(void *userdata);
    // The decoded picture's size: positions sent to the device are relative to it.
    struct tv_size (*get_frame_size)(void *userdata);
    // The window's size in window coordinates.
    void (*get_window_size)(void *userdata, int32_t *width, int32_t *height);
    // Where the picture is drawn, in window coordinates.
    void (*get_content_rect)(void *userdata, SDL_FRect *rect);
    // A window point to frame coordinates (through the content rectangle and the orientation).
    struct tv_point (*convert_window_to_frame_coords)(void *userdata, int32_t x, int32_t y);

    void (*toggle_fullscreen)(void *userdata);
    void (*resize_to_fit)(void *userdata);
    void (*resize_to_pixel_perfect)(void *userdata);
    void (*set_paused)(void *userdata, bool paused);
    // One of TV_ORIENTATION_TRANSFORM_*.
    void (*apply_orientation_transform)(void *userdata, uint8_t transform);

    // The frame-rate counter.
    bool (*fps_counter_is_started)(void *userdata);
    bool (*fps_counter_start)(void *userdata);
    void (*fps_counter_stop)(void *userdata);
};

struct tv_input_manager_params {
    struct tv_controller *controller;        // none without control
    struct tv_file_pusher *fp;               // none without control
    const struct tv_input_manager_screen *screen;  // borrowed, outlives the manager
    struct tv_key_processor *kp;             // each processor may be none
    struct tv_mouse_processor *mp;
    struct tv_gamepad_processor *gp;

    bool camera;  // the video source is a device camera
    struct tv_mouse_bindings mouse_bindings;
    bool legacy_paste;
    bool clipboard_autosync;
    uint8_t shortcut_mods;  // set of tv_shortcut_mod
};

struct tv_input_manager {
    struct tv_controller *controller;
    struct tv_file_pusher *fp;
    const struct tv_input_manager_screen *screen;
    struct tv_key_processor *kp;
    struct tv_mouse_processor *mp;
    struct tv_gamepad_processor *gp;

    bool camera;
    struct tv_mouse_bindings mouse_bindings;
    bool legacy_paste;
    bool clipboard_autosync;
    uint16_t sdl_shortcut_mods;

    bool vfinger_down;
    bool vfinger_invert_x;
    bool vfinger_invert_y;

    uint8_t mouse_buttons_state;  // bit (n - 1) while button n is held
    // Bit (n - 1) while a press of button n that the device never got is held: its release
    // stays here too, wherever the window or the picture moved meanwhile.
    uint8_t swallowed_buttons;

    // Presses of the same key with the same modifiers in a row.
    unsigned key_repeat;
    SDL_Keycode last_keycode;
    uint16_t last_mod;

    uint64_t next_sequence;  // clipboard sequence for key processors with async_paste

    bool disconnected;
};

void tv_input_manager_init(struct tv_input_manager *im,
                           const struct tv_input_manager_params *params);

// The event is borrowed: SDL2's dropped file name stays the caller's to free.
void tv_input_manager_handle_event(struct tv_input_manager *im, const SDL_Event *event);

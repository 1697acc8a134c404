// The session: from the device-server start to the teardown, and the loop on the main thread.
#pragma once
#include <cstdint>

#include "options.h"

// The adb program the runner uses (set by the session, freed at its end).
extern char *adb_executable;

enum tessview_exit_code {
    TV_EXIT_SUCCESS = 0,
    TV_EXIT_FAILURE = 1,
    TV_EXIT_DISCONNECTED = 2,
};

enum tessview_exit_code tessview(struct tessview_options *options);

// Runs until a terminating event; has_window passes other events to the screen.
enum tessview_exit_code event_loop(bool has_window);

// The session id that names the device-side socket: 31 random bits seeded from the clock.
uint32_t tessview_generate_scid(void);

// "tessview - <name>" with the name cut to 118 bytes on a UTF-8 boundary.
void tessview_build_terminal_title(const char *name, char *out, unsigned out_size);
void set_terminal_title_with_prefix(const char *name);
// The name without control characters (C0, DEL and the UTF-8 forms of C1), cut to out_size.
void tessview_remove_control_chars(const char *name, char *out, unsigned out_size);
// The title control sequence (ESC ]0; title BEL), only on a terminal.
void tessview_set_terminal_title(const char *title);

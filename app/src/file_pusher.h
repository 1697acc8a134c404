// Files dropped onto the window: an APK is installed on the device, any other file is pushed to
// the push target folder, which the device then scans. One thread runs the requests in order.
#pragma once
#include <cstddef>

#include "util/intr.h"
#include "util/thread.h"

struct tv_controller;

#define TV_FILE_PUSHER_DEFAULT_PUSH_TARGET "/sdcard/Download/"

enum tv_file_pusher_action {
    TV_FILE_PUSHER_ACTION_INSTALL_APK = 0,
    TV_FILE_PUSHER_ACTION_PUSH_FILE = 1,
};

struct tv_file_pusher_request {
    enum tv_file_pusher_action action;
    char *file;  // owned
    struct tv_file_pusher_request *next;
};

// Requests in drop order (drops are few: a list is enough).
struct tv_file_pusher_request_queue {
    struct tv_file_pusher_request *first;
    struct tv_file_pusher_request *last;
};

struct tv_file_pusher_params {
    struct tv_controller *controller;  // for the scan request
    const char *serial;                // copied
    const char *push_target;           // borrowed; nullptr: the default folder
};

struct tv_file_pusher {
    struct tv_controller *controller;
    char *serial;
    const char *push_target;

    struct tv_thread thread;
    struct tv_mutex mutex;
    struct tv_cond event_cond;
    bool stopped;
    bool initialized;  // the thread was started
    struct tv_file_pusher_request_queue queue;

    // The adb process running, killed on stop.
    struct tv_intr intr;
};

bool tv_file_pusher_init(struct tv_file_pusher *fp, const struct tv_file_pusher_params *params);
void tv_file_pusher_destroy(struct tv_file_pusher *fp);

// Main thread. Starts the thread on the first call; on success the pusher owns file (malloc'ed).
bool tv_file_pusher_request(struct tv_file_pusher *fp, enum tv_file_pusher_action action,
                            char *file);

// Ends the thread after the running adb command, which is killed.
void tv_file_pusher_stop(struct tv_file_pusher *fp);
void tv_file_pusher_join(struct tv_file_pusher *fp);

// Runs the adb executable with these arguments (after its own path) through the adb runner and
// waits for it through the interrupter; true when it exited with code 0. name names the command
// in the messages.
bool tv_file_pusher_run_adb(struct tv_intr *intr, const char *const *args, size_t count,
                            const char *name);

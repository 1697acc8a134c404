// Running adb: the commands the engine issues, device listing and selection.
// Every blocking call waits through the interrupter, so that a stop ends it at once.
#pragma once
#include <cstddef>
#include <cstdint>
#include <sys/types.h>

#include "adb/adb_device.h"

struct tv_intr;

// Execution flags of tv_adb_execute_p (each command below uses its own fixed set).
#define TV_ADB_NO_STDOUT (1 << 0)  // to the null device unless captured
#define TV_ADB_NO_STDERR (1 << 1)  // to the null device
#define TV_ADB_NO_LOGERR (1 << 2)  // failures are not logged
#define TV_ADB_SILENT (TV_ADB_NO_STDOUT | TV_ADB_NO_STDERR | TV_ADB_NO_LOGERR)

// The adb program to run: adb_executable when set, else "adb" searched in PATH.
const char *tv_adb_get_executable(void);
// Where adb is (malloc'ed, for adb_executable): the ADB environment variable when set, else the
// adb beside the engine's executable when it exists, else "adb" (searched in PATH).
char *tv_adb_find_executable(void);

// Starts argv (argv[0] is the program, searched in PATH without a "/") as a child. With pout,
// the child's standard output is a pipe whose reading end is returned there (close-on-exec).
// Returns the process id, or -1 with the failure logged.
pid_t tv_adb_execute_p(const char *const argv[], unsigned flags, int *pout);

// Waits for the child through the interrupter; true when it exited with code 0. The child is
// always reaped (killed first when the interrupter was already interrupted).
bool process_check_success_intr(struct tv_intr *intr, pid_t pid, const char *name,
                                unsigned flags);

// The rendered argument list "[a], [b], ..." used in spawn failures (at most 1024 bytes).
void tv_adb_render_argv(const char *const argv[], char *buf, size_t size);

bool tv_adb_start_server(struct tv_intr *intr);
bool tv_adb_kill_server(struct tv_intr *intr);
bool tv_adb_disconnect(struct tv_intr *intr, const char *address);
// True only when adb connect succeeded and said "connected" or "already connected".
bool tv_adb_connect(struct tv_intr *intr, const char *address);
// Restarts adbd on the device listening on TCP port 5555.
bool tv_adb_tcpip(struct tv_intr *intr, const char *serial);
// The value of "service.adb.tcp.port" (malloc'ed, cut at its first blank or line end), or nullptr.
char *tv_adb_getprop(struct tv_intr *intr, const char *serial);
bool tv_adb_push(struct tv_intr *intr, const char *serial, const char *local, const char *remote);
bool tv_adb_reverse(struct tv_intr *intr, const char *serial, const char *device_socket_name,
                    uint16_t local_port);
bool tv_adb_reverse_remove(struct tv_intr *intr, const char *serial,
                           const char *device_socket_name);
bool tv_adb_forward(struct tv_intr *intr, const char *serial, uint16_t local_port,
                    const char *device_socket_name);
bool tv_adb_forward_remove(struct tv_intr *intr, const char *serial, uint16_t local_port);

// Runs "adb devices -l" and parses it into list (initialised here); false on failure.
bool tv_adb_list_devices(struct tv_intr *intr, struct tv_adb_device_list *list);

enum tv_adb_device_selector_type {
    TV_ADB_DEVICE_SELECT_ALL,
    TV_ADB_DEVICE_SELECT_SERIAL,
    TV_ADB_DEVICE_SELECT_USB,
    TV_ADB_DEVICE_SELECT_TCPIP,
};

struct tv_adb_device_selector {
    enum tv_adb_device_selector_type type;
    const char *serial;  // for TV_ADB_DEVICE_SELECT_SERIAL
};

// Marks the entries that the selector accepts; returns how many.
size_t tv_adb_devices_select(struct tv_adb_device_list *list,
                             const struct tv_adb_device_selector *selector);
// Marks, reports and moves the one selected entry into out_device; false (logged) unless exactly
// one entry in state "device" matches.
bool tv_adb_select_from_list(struct tv_adb_device_list *list,
                             const struct tv_adb_device_selector *selector,
                             struct tv_adb_device *out_device);
// Lists the devices and selects one of them.
bool tv_adb_select_device(struct tv_intr *intr, const struct tv_adb_device_selector *selector,
                          struct tv_adb_device *out_device);

// The address of the device's first wlan interface (malloc'ed), or nullptr.
char *tv_adb_get_device_ip(struct tv_intr *intr, const char *serial);

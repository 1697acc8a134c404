// One line of "adb devices -l" and the list of them.
#pragma once
#include <cstddef>

struct tv_adb_device {
    char *serial;
    char *state;
    char *model;  // or nullptr
    bool selected;
};

// A growable array of devices.
struct tv_adb_device_list {
    struct tv_adb_device *data;
    size_t size;
    size_t cap;
};

enum tv_adb_device_type {
    TV_ADB_DEVICE_TYPE_USB,
    TV_ADB_DEVICE_TYPE_TCPIP,
    TV_ADB_DEVICE_TYPE_EMULATOR,
};

// Frees the entry's texts.
void tv_adb_device_destroy(struct tv_adb_device *device);
// Moves src into dst; src no longer owns its texts.
void tv_adb_device_move(struct tv_adb_device *dst, struct tv_adb_device *src);

void tv_adb_device_list_init(struct tv_adb_device_list *list);
// Appends the entry (taking its texts); false on allocation failure, the entry untouched.
bool tv_adb_device_list_push(struct tv_adb_device_list *list, struct tv_adb_device *device);
// Frees every entry and the array.
void tv_adb_devices_destroy(struct tv_adb_device_list *list);

// Serials beginning with "emulator-" are emulators; containing ":" or "adb-tls-connect", TCP/IP.
enum tv_adb_device_type tv_adb_device_get_type(const char *serial);
// Emulators count as TCP/IP for selection.
bool tv_adb_device_is_tcpip(const char *serial);

#include "adb/adb_device.h"

#include <cstdlib>
#include <cstring>

void tv_adb_device_destroy(struct tv_adb_device *device) {
    free(device->serial);
    free(device->state);
    free(device->model);
    device->serial = nullptr;
    device->state = nullptr;
    device->model = nullptr;
}

void tv_adb_device_move(struct tv_adb_device *dst, struct tv_adb_device *src) {
    *dst = *src;
    src->serial = nullptr;
    src->state = nullptr;
    src->model = nullptr;
}

void tv_adb_device_list_init(struct tv_adb_device_list *list) {
    list->data = nullptr;
    list->size = 0;
    list->cap = 0;
}

bool tv_adb_device_list_push(struct tv_adb_device_list *list, struct tv_adb_device *device) {
    if (list->size == list->cap) {
        // At least 10, then by half again.
        size_t cap = list->cap + list->cap / 2;
        if (cap < 10) {
            cap = 10;
        }
        void *data = realloc(list->data, cap * sizeof(*list->data));
        if (!data) {
            return false;
        }
        list->data = static_cast<struct tv_adb_device *>(data);
        list->cap = cap;
    }
    tv_adb_device_move(&list->data[list->size++], device);
    return true;
}

void tv_adb_devices_destroy(struct tv_adb_device_list *list) {
    for (size_t i = 0; i < list->size; ++i) {
        tv_adb_device_destroy(&list->data[i]);
    }
    free(list->data);
    tv_adb_device_list_init(list);
}

enum tv_adb_device_type tv_adb_device_get_type(const char *serial) {
    if (!strncmp(serial, "emulator-", sizeof("emulator-") - 1)) {
        return TV_ADB_DEVICE_TYPE_EMULATOR;
    }
    if (strchr(serial, ':') || strstr(serial, "adb-tls-connect")) {
        return TV_ADB_DEVICE_TYPE_TCPIP;
    }
    return TV_ADB_DEVICE_TYPE_USB;
}

bool tv_adb_device_is_tcpip(const char *serial) {
    return tv_adb_device_get_type(serial) != TV_ADB_DEVICE_TYPE_USB;
}

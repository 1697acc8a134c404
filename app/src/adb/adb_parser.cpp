#include "adb/adb_parser.h"

#include <cstdlib>
#include <cstring>

#include "util/log.h"

struct known_state {
    const char *name;
    size_t len;
};
#define TV_STATE(s) {s, sizeof(s) - 1}
// Lengths kept with the names: every token of every line is looked up here.
static const struct known_state known_states[] = {
    TV_STATE("device"),      TV_STATE("unauthorized"), TV_STATE("offline"),  TV_STATE("bootloader"),
    TV_STATE("host"),        TV_STATE("recovery"),     TV_STATE("rescue"),   TV_STATE("sideload"),
    TV_STATE("authorizing"), TV_STATE("connecting"),   TV_STATE("detached"),
};
#undef TV_STATE

static bool is_known_state(const char *token, size_t len) {
    for (const struct known_state &state : known_states) {
        if (state.len == len && !memcmp(state.name, token, len)) {
            return true;
        }
    }
    return false;
}

static bool is_blank(char c) {
    return c == ' ' || c == '\t';
}

static void strip_trailing_cr(char *line) {
    size_t len = strlen(line);
    while (len && line[len - 1] == '\r') {
        line[--len] = '\0';
    }
}

// Splits the next line off *p (in place); nullptr at the end.
static char *next_line(char **p) {
    if (!*p || !**p) {
        return nullptr;
    }
    char *line = *p;
    char *lf = strchr(line, '\n');
    if (lf) {
        *lf = '\0';
        *p = lf + 1;
    } else {
        *p = line + strlen(line);
    }
    return line;
}

static char *dup_n(const char *s, size_t len) {
    char *out = static_cast<char *>(malloc(len + 1));
    if (out) {
        memcpy(out, s, len);
        out[len] = '\0';
    }
    return out;
}

// One device line into device; false when the line is not a device.
static bool tv_adb_parse_device(char *line, struct tv_adb_device *device) {
    // Tokens from the right: "model:" tokens give the model, the first known state ends the scan.
    size_t end = strlen(line);
    const char *model = nullptr;
    size_t model_len = 0;
    size_t state_start = 0;
    size_t state_len = 0;
    bool state_found = false;
    while (end) {
        while (end && is_blank(line[end - 1])) {
            --end;
        }
        if (!end) {
            break;
        }
        size_t start = end;
        while (start && !is_blank(line[start - 1])) {
            --start;
        }
        const char *token = line + start;
        size_t len = end - start;
        if (len > 6 && !strncmp(token, "model:", 6)) {
            model = token + 6;
            model_len = len - 6;
        } else if (is_known_state(token, len)) {
            state_start = start;
            state_len = len;
            state_found = true;
            break;
        }
        end = start;
    }
    if (!state_found) {
        return false;
    }
    size_t serial_len = state_start;
    while (serial_len && is_blank(line[serial_len - 1])) {
        --serial_len;
    }
    if (!serial_len) {
        return false;
    }

    *device = {};
    device->serial = dup_n(line, serial_len);
    device->state = dup_n(line + state_start, state_len);
    if (!device->serial || !device->state) {
        LOG_OOM();
        tv_adb_device_destroy(device);
        return false;
    }
    if (model) {
        device->model = dup_n(model, model_len);
        if (!device->model) {
            LOG_OOM();  // keep the entry without model
        }
    }
    return true;
}

bool tv_adb_parse_devices(char *str, struct tv_adb_device_list *list) {
    static const char header[] = "List of devices attached";
    char *p = str;
    char *line;
    bool header_found = false;
    while ((line = next_line(&p))) {
        if (!header_found) {
            header_found = !strncmp(line, header, sizeof(header) - 1);
            continue;
        }
        strip_trailing_cr(line);
        if (!*line || line[0] == '*' || !strncmp(line, "adb server", 10)) {
            continue;
        }
        struct tv_adb_device device;
        if (!tv_adb_parse_device(line, &device)) {
            continue;
        }
        if (!tv_adb_device_list_push(list, &device)) {
            LOG_OOM();
            LOGE("Could not push adb_device to vector");
            tv_adb_device_destroy(&device);
        }
    }
    return header_found;
}

// The index-th blank-separated token of line, cut in place; nullptr when there are fewer.
static char *nth_token(char *line, unsigned index, char **rest) {
    char *p = line;
    for (unsigned i = 0;; ++i) {
        while (*p && is_blank(*p)) {
            ++p;
        }
        if (!*p) {
            return nullptr;
        }
        char *start = p;
        while (*p && !is_blank(*p)) {
            ++p;
        }
        if (i == index) {
            *rest = *p ? p + 1 : p;
            *p = '\0';
            return start;
        }
    }
}

char *tv_adb_parse_device_ip(char *str) {
    char *p = str;
    char *line;
    while ((line = next_line(&p))) {
        strip_trailing_cr(line);
        if (!*line) {
            continue;
        }
        // "<net> dev <interface> proto kernel scope link src <address>"
        char *rest;
        char *iface = nth_token(line, 2, &rest);
        if (!iface) {
            continue;
        }
        char *addr = nth_token(rest, 5, &rest);
        if (!addr) {
            continue;
        }
        if (!strncmp(iface, "wlan", 4)) {
            char *out = strdup(addr);
            if (!out) {
                LOG_OOM();
            }
            return out;
        }
        LOGD("Device ip lookup: ignoring %s (%s)", addr, iface);
    }
    return nullptr;
}

void tv_adb_cut_at_first_word(char *str) {
    str[strcspn(str, " \r\n")] = '\0';
}

void tv_adb_cut_at_first_line(char *str) {
    str[strcspn(str, "\r\n")] = '\0';
}

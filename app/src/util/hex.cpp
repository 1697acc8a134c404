#include "util/hex.h"

#include <cstdio>
#include <cstdlib>

char *tv_hex_string(const uint8_t *data, size_t size) {
    // Three characters per byte: two digits and a blank, the last blank becoming the end.
    char *s = (char *) malloc(size ? size * 3 : 1);
    if (!s) {
        return nullptr;
    }
    s[0] = '\0';
    for (size_t i = 0; i < size; ++i) {
        snprintf(s + 3 * i, 4, i + 1 < size ? "%02X " : "%02X", data[i]);
    }
    return s;
}

// The engine's text helpers over outside text: numbers of the command line, UTF-8 of device
// names (cut, repaired, stripped of controls for titles), wrapped help text.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "tessview.h"
#include "fuzz_quiet.h"
#include "util/log.h"
#include "util/str.h"

namespace {

bool valid_utf8(const char *s, size_t len) {
    size_t i = 0;
    while (i < len) {
        size_t n = tv_str_utf8_sequence_length((const unsigned char *) s + i, len - i);
        if (!n) {
            return false;
        }
        i += n;
    }
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    fuzz_quiet_engine_logs();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size > 8192) {
        return -1;
    }
    std::string text(reinterpret_cast<const char *>(data), size);
    const char *s = text.c_str();

    long value;
    tv_str_parse_integer(s, &value);
    tv_str_parse_integer_with_suffix(s, &value);
    long values[8];
    size_t count = tv_str_parse_integers(s, ':', 8, values);
    if (count > 8) {
        abort();
    }

    // A device name: repaired, then it stays as it is; never longer than its buffer.
    char name[64];
    size_t n = tv_str_utf8_sanitize(s, size, size & 1, name, sizeof name);
    if (n >= sizeof name || n != strlen(name) || !valid_utf8(name, n)) {
        abort();
    }
    char again[64];
    if (tv_str_utf8_sanitize(name, n, false, again, sizeof again) != n || memcmp(name, again, n)) {
        abort();
    }
    char title[64 + 1];
    tessview_remove_control_chars(name, title, sizeof title);
    for (const char *p = title; *p; ++p) {
        if ((unsigned char) *p < 0x20 || *p == 0x7F) {
            abort();
        }
    }
    if (!valid_utf8(title, strlen(title))) {
        abort();
    }
    char terminal[sizeof("tessview - ") + 118];
    tessview_build_terminal_title(title, terminal, sizeof terminal);

    size_t cut = tv_str_utf8_truncation_index(s, size / 2);
    if (cut > strlen(s)) {
        abort();
    }

    char *wrapped = tv_str_wrap_lines(s, 20 + (size % 60), size % 8);
    free(wrapped);
    return 0;
}

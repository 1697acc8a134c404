#include "util/str.h"

#include <cassert>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

#include "util/log.h"

bool tv_str_parse_integer(const char *s, long *out) {
    if (!*s) {
        return false;
    }
    char *endptr;
    errno = 0;
    long value = strtol(s, &endptr, 0);
    if (errno == ERANGE || *endptr != '\0') {
        return false;
    }
    *out = value;
    return true;
}

bool tv_str_parse_integer_with_suffix(const char *s, long *out) {
    if (!*s) {
        return false;
    }
    char *endptr;
    errno = 0;
    long value = strtol(s, &endptr, 0);
    if (errno == ERANGE || endptr == s) {
        return false;
    }
    long mul = 1;
    if (*endptr != '\0') {
        if (endptr[1] != '\0') {
            return false;
        }
        char c = *endptr;
        if (c == 'k' || c == 'K') {
            mul = 1000;
        } else if (c == 'm' || c == 'M') {
            mul = 1000000;
        } else {
            return false;
        }
        // The suffix must follow a digit, not a bare sign or "0x".
        if (endptr[-1] < '0' || endptr[-1] > '9') {
            return false;
        }
    }
    long result;
    if (__builtin_mul_overflow(value, mul, &result)) {
        return false;
    }
    *out = result;
    return true;
}

size_t tv_str_parse_integers(const char *s, char sep, size_t max, long *out) {
    size_t count = 0;
    const char *p = s;
    for (;;) {
        const char *end = strchr(p, sep);
        size_t len = end ? (size_t) (end - p) : strlen(p);
        if (count == max || len == 0 || len > 31) {
            return 0;
        }
        char tmp[32];
        memcpy(tmp, p, len);
        tmp[len] = '\0';
        if (!tv_str_parse_integer(tmp, &out[count])) {
            return 0;
        }
        ++count;
        if (!end) {
            return count;
        }
        p = end + 1;
    }
}

bool tv_strbuf_init(struct tv_strbuf *buf, size_t init_cap) {
    buf->s = static_cast<char *>(malloc(init_cap + 1));
    if (!buf->s) {
        LOG_OOM();
        return false;
    }
    buf->s[0] = '\0';
    buf->len = 0;
    buf->cap = init_cap;
    return true;
}

bool tv_strbuf_reserve(struct tv_strbuf *buf, size_t len) {
    if (buf->len + len <= buf->cap) {
        return true;
    }
    size_t new_cap = buf->cap * 3 / 2 + len;
    char *s = static_cast<char *>(realloc(buf->s, new_cap + 1));
    if (!s) {
        LOG_OOM();
        return false;
    }
    buf->s = s;
    buf->cap = new_cap;
    return true;
}

bool tv_strbuf_append(struct tv_strbuf *buf, const char *s, size_t len) {
    if (!tv_strbuf_reserve(buf, len)) {
        return false;
    }
    memcpy(buf->s + buf->len, s, len);
    buf->len += len;
    buf->s[buf->len] = '\0';
    return true;
}

bool tv_strbuf_append_char(struct tv_strbuf *buf, char c) {
    return tv_strbuf_append(buf, &c, 1);
}

bool tv_strbuf_append_n(struct tv_strbuf *buf, char c, size_t n) {
    if (!tv_strbuf_reserve(buf, n)) {
        return false;
    }
    memset(buf->s + buf->len, c, n);
    buf->len += n;
    buf->s[buf->len] = '\0';
    return true;
}

char *tv_str_wrap_lines(const char *input, unsigned columns, unsigned indent) {
    struct tv_strbuf buf;
    if (!tv_strbuf_init(&buf, strlen(input) * 3 / 2 + indent)) {
        return nullptr;
    }
    if (!tv_strbuf_append_n(&buf, ' ', indent)) {
        goto error;
    }
    {
        size_t col = indent;
        char pending = '\0';  // separator that followed the previous word
        const char *p = input;
        while (*p) {
            size_t word_len = strcspn(p, " \n");
            if (word_len) {
                size_t extra = pending == ' ' ? 1 : 0;
                if (pending && col + word_len + extra > columns) {
                    if (!tv_strbuf_append_char(&buf, '\n')
                            || !tv_strbuf_append_n(&buf, ' ', indent)) {
                        goto error;
                    }
                    col = indent;
                } else if (pending == ' ') {
                    if (!tv_strbuf_append_char(&buf, ' ')) {
                        goto error;
                    }
                    ++col;
                } else if (pending == '\n') {
                    if (!tv_strbuf_append_char(&buf, '\n')
                            || !tv_strbuf_append_n(&buf, ' ', indent)) {
                        goto error;
                    }
                    col = indent;
                }
                if (!tv_strbuf_append(&buf, p, word_len)) {
                    goto error;
                }
                col += word_len;
                p += word_len;
                pending = '\0';
            }
            if (*p) {
                // Consecutive separators collapse into the last one seen.
                pending = *p++;
            }
        }
        if (pending && !tv_strbuf_append_char(&buf, pending)) {
            goto error;
        }
    }
    return buf.s;

error:
    free(buf.s);
    return nullptr;
}

size_t tv_str_utf8_truncation_index(const char *utf8, size_t max_len) {
    size_t len = strlen(utf8);
    if (len <= max_len) {
        return len;
    }
    len = max_len;
    // Move back while the cut falls on a continuation byte (10xxxxxx).
    while (len > 0 && ((unsigned char) utf8[len] & 0xC0) == 0x80) {
        --len;
    }
    return len;
}

size_t tv_str_utf8_sequence_length(const unsigned char *s, size_t len) {
    if (!len) {
        return 0;
    }
    unsigned char c = s[0];
    if (c < 0x80) {
        return 1;
    }
    size_t n;
    // The allowed range of the second byte narrows for E0, ED, F0 and F4 (overlong forms,
    // surrogates, above U+10FFFF).
    unsigned char lo = 0x80;
    unsigned char hi = 0xBF;
    if (c >= 0xC2 && c <= 0xDF) {
        n = 2;
    } else if (c >= 0xE0 && c <= 0xEF) {
        n = 3;
        if (c == 0xE0) {
            lo = 0xA0;
        } else if (c == 0xED) {
            hi = 0x9F;
        }
    } else if (c >= 0xF0 && c <= 0xF4) {
        n = 4;
        if (c == 0xF0) {
            lo = 0x90;
        } else if (c == 0xF4) {
            hi = 0x8F;
        }
    } else {
        return 0;
    }
    if (len < n || s[1] < lo || s[1] > hi) {
        return 0;
    }
    for (size_t i = 2; i < n; ++i) {
        if ((s[i] & 0xC0) != 0x80) {
            return 0;
        }
    }
    return n;
}

// Whether s[0..len) is the valid start of a sequence that continues beyond len.
static bool utf8_cut_short(const unsigned char *s, size_t len) {
    unsigned char buf[4] = {0, 0x80, 0x80, 0x80};
    if (!len || len >= 4) {
        return false;
    }
    memcpy(buf, s, len);
    // Completed with the smallest continuation bytes allowed after the ones there.
    for (size_t lo = 0x80; lo <= 0xBF; lo += 0x10) {
        for (size_t i = len; i < 4; ++i) {
            buf[i] = (unsigned char) lo;
        }
        size_t n = tv_str_utf8_sequence_length(buf, 4);
        if (n > len) {
            return true;
        }
    }
    return false;
}

size_t tv_str_utf8_sanitize(const char *in, size_t len, bool input_cut, char *out,
                            size_t out_size) {
    static const char replacement[] = "\xEF\xBF\xBD";
    assert(out_size);
    const auto *s = (const unsigned char *) in;
    size_t end = 0;
    while (end < len && s[end]) {
        ++end;
    }
    input_cut = input_cut && end == len;
    size_t i = 0;
    size_t n = 0;
    while (i < end) {
        size_t seq = tv_str_utf8_sequence_length(s + i, end - i);
        const char *piece = (const char *) s + i;
        size_t piece_len = seq;
        if (!seq) {
            if (input_cut && utf8_cut_short(s + i, end - i)) {
                break;
            }
            piece = replacement;
            piece_len = sizeof(replacement) - 1;
            seq = 1;
        }
        if (n + piece_len >= out_size) {
            break;
        }
        memcpy(out + n, piece, piece_len);
        n += piece_len;
        i += seq;
    }
    out[n] = '\0';
    return n;
}

size_t tv_strlcpy(char *dst, const char *src, size_t n) {
    assert(n);
    size_t i;
    for (i = 0; i < n - 1 && src[i]; ++i) {
        dst[i] = src[i];
    }
    dst[i] = '\0';
    return i;
}

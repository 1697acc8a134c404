// Number parsing, paragraph wrapping and a growable text buffer.
#pragma once
#include <cstddef>
#include <cstdint>

// Base 0 (decimal, 0x hex, leading-zero octal, optional sign); the whole text must convert.
bool tv_str_parse_integer(const char *s, long *out);
// As above, with one final k/K (x1000) or m/M (x1000000) after at least one digit.
bool tv_str_parse_integer_with_suffix(const char *s, long *out);
// Comma-separated integers into out (at most max); returns the count, 0 on error.
size_t tv_str_parse_integers(const char *s, char sep, size_t max, long *out);
// A malloc'ed copy of text wrapped at columns with indent blanks at each line start.
char *tv_str_wrap_lines(const char *input, unsigned columns, unsigned indent);
// The longest prefix of at most max_len bytes that does not split a UTF-8 sequence.
size_t tv_str_utf8_truncation_index(const char *utf8, size_t max_len);
// The length of the valid UTF-8 sequence at s (at most len bytes), 0 when it is invalid or cut
// short: no overlong forms, no surrogates, nothing above U+10FFFF.
size_t tv_str_utf8_sequence_length(const unsigned char *s, size_t len);
// Copies len bytes of in (up to a NUL) into out (size out_size > 0) as valid UTF-8: each invalid
// sequence becomes U+FFFD, and when out is too small it is cut between two characters. With
// input_cut, in was itself cut at len: a sequence cut short at its end is dropped, not replaced.
// Returns the length written.
size_t tv_str_utf8_sanitize(const char *in, size_t len, bool input_cut, char *out,
                            size_t out_size);
// Copies src into dst (size n), always terminated; returns the length written.
size_t tv_strlcpy(char *dst, const char *src, size_t n);

struct tv_strbuf {
    char *s;
    size_t len;
    size_t cap;
};

bool tv_strbuf_init(struct tv_strbuf *buf, size_t init_cap);
bool tv_strbuf_reserve(struct tv_strbuf *buf, size_t len);
bool tv_strbuf_append(struct tv_strbuf *buf, const char *s, size_t len);
bool tv_strbuf_append_char(struct tv_strbuf *buf, char c);
bool tv_strbuf_append_n(struct tv_strbuf *buf, char c, size_t n);

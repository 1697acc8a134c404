#include <cstdlib>
#include <cstring>
#include <gtest/gtest.h>
#include <string>

#include "util/str.h"

namespace {

struct IntCase {
    const char *text;
    bool ok;
    long value;
};

TEST(StrParse, IntegerBaseZeroWholeText) {
    const IntCase cases[] = {
        {"42", true, 42},       {"-17", true, -17},   {"+5", true, 5},
        {"0x1F", true, 31},     {"010", true, 8},     {"0", true, 0},
        {"", false, 0},         {"12a", false, 0},    {"1 ", false, 0},
        {"99999999999999999999", false, 0},           {"08", false, 0},
    };
    for (const IntCase &c : cases) {
        long v = -12345;
        EXPECT_EQ(tv_str_parse_integer(c.text, &v), c.ok) << c.text;
        if (c.ok) {
            EXPECT_EQ(v, c.value) << c.text;
        }
    }
}

TEST(StrParse, IntegerWithSuffix) {
    const IntCase cases[] = {
        {"2k", true, 2000},       {"2K", true, 2000},         {"8M", true, 8000000},
        {"-3M", true, -3000000},  {"0x10k", true, 16000},     {"123", true, 123},
        {"k", false, 0},          {"2kb", false, 0},          {"-k", false, 0},
        {"2kk", false, 0},        {"2x", false, 0},           {"", false, 0},
        {"9223372036854775807k", false, 0},  // the product overflows
        {"9223372036854776m", false, 0},
    };
    for (const IntCase &c : cases) {
        long v = -12345;
        EXPECT_EQ(tv_str_parse_integer_with_suffix(c.text, &v), c.ok) << c.text;
        if (c.ok) {
            EXPECT_EQ(v, c.value) << c.text;
        }
    }
}

struct WrapCase {
    const char *text;
    unsigned columns;
    unsigned indent;
    const char *expected;
};

TEST(StrWrap, Table) {
    const WrapCase cases[] = {
        {"a b", 3, 0, "a b"},
        {"a b", 2, 0, "a\nb"},
        {"", 10, 4, "    "},
        {"hello world", 80, 2, "  hello world"},
        // a line may reach exactly the column count
        {"aaa bbb", 7, 0, "aaa bbb"},
        {"aaa bbb", 6, 0, "aaa\nbbb"},
        // an over-long word stands on its own line, uncut
        {"a verylongword b", 5, 0, "a\nverylongword\nb"},
        {"verylongword", 4, 1, " verylongword"},
        // line ends in the text are kept and indented
        {"one\ntwo", 80, 3, "   one\n   two"},
        // a final separator is written last, with no indentation after it
        {"one two\n", 80, 2, "  one two\n"},
        {"one two ", 80, 2, "  one two "},
        // wrapping counts the indent
        {"ab cd ef", 7, 2, "  ab cd\n  ef"},
    };
    for (const WrapCase &c : cases) {
        char *out = tv_str_wrap_lines(c.text, c.columns, c.indent);
        ASSERT_NE(out, nullptr);
        EXPECT_STREQ(out, c.expected) << '"' << c.text << "\" at " << c.columns;
        free(out);
    }
}

TEST(StrUtf8, TruncationNeverSplitsASequence) {
    // "é" is two bytes, "€" three.
    const char *text = "ab\xc3\xa9\xe2\x82\xac";
    EXPECT_EQ(tv_str_utf8_truncation_index(text, 100), strlen(text));
    EXPECT_EQ(tv_str_utf8_truncation_index(text, 2), 2u);
    EXPECT_EQ(tv_str_utf8_truncation_index(text, 3), 2u);  // inside é
    EXPECT_EQ(tv_str_utf8_truncation_index(text, 4), 4u);
    EXPECT_EQ(tv_str_utf8_truncation_index(text, 5), 4u);  // inside €
    EXPECT_EQ(tv_str_utf8_truncation_index(text, 6), 4u);
}

TEST(StrUtf8, SanitizeReplacesInvalidSequencesAndCutsBetweenCharacters) {
    const std::string fffd = "\xef\xbf\xbd";
    std::string e32;  // 32 two-byte characters: a full 64-byte name field
    for (int i = 0; i < 32; i++) {
        e32 += "\xc3\xa9";
    }
    struct Case {
        std::string in;
        size_t len;  // bytes of in read
        bool cut;    // in was cut at len
        size_t out_size;
        std::string expected;
    } cases[] = {
        {"Pixel 7", 7, false, 64, "Pixel 7"},
        {"ab\0cd", 5, false, 64, "ab"},  // up to the NUL
        // The name field's last byte dropped: the 32nd character is cut, not replaced.
        {e32, 63, true, 64, e32.substr(0, 62)},
        // Not cut: a lone lead byte at the end is invalid.
        {"ab\xc3", 3, false, 64, "ab" + fffd},
        // Cut, but no character starts that way.
        {"ab\xff", 3, true, 64, "ab" + fffd},
        {"a\xed\xa0\x80z", 5, false, 64, "a" + fffd + fffd + fffd + "z"},  // a surrogate
        {"\xc0\xaf", 2, false, 64, fffd + fffd},                            // overlong '/'
        {"\xf4\x90\x80\x80", 4, false, 64, fffd + fffd + fffd + fffd},      // above U+10FFFF
        {"\xf0\x9f\x98\x80!", 5, false, 64, "\xf0\x9f\x98\x80!"},          // U+1F600
        // A small output keeps whole characters only.
        {"a\xe2\x82\xac", 4, false, 4, "a"},
        {std::string(63, '\xff'), 63, true, 64, [&] {
             std::string r;
             for (int i = 0; i < 21; i++) r += fffd;
             return r;
         }()},
    };
    for (const Case &c : cases) {
        char out[64];
        size_t n = tv_str_utf8_sanitize(c.in.data(), c.len, c.cut, out, c.out_size);
        EXPECT_EQ(std::string(out), c.expected) << c.in;
        EXPECT_EQ(n, c.expected.size()) << c.in;
    }
}

}  // namespace

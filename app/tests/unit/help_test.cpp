#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <gtest/gtest.h>
#include <sstream>
#include <string>
#include <vector>

#include "cli.h"
#include "help.h"

namespace {

std::string render_help(unsigned columns) {
    char *buf = nullptr;
    size_t len = 0;
    FILE *out = open_memstream(&buf, &len);
    size_t count;
    const tv_option *table = tessview_get_option_table(&count);
    tv_help_write(out, "tessview", table, count, columns);
    fclose(out);
    std::string s(buf, len);
    free(buf);
    return s;
}

std::vector<std::string> lines_of(const std::string &text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        lines.push_back(line);
    }
    return lines;
}

const tv_option *find_option(const char *longopt, char shortopt = 0) {
    size_t count;
    const tv_option *table = tessview_get_option_table(&count);
    for (size_t i = 0; i < count; ++i) {
        if (longopt ? table[i].longopt && !strcmp(table[i].longopt, longopt)
                    : !table[i].longopt && table[i].shortopt == shortopt) {
            return &table[i];
        }
    }
    return nullptr;
}

TEST(Help, WidthRule) {
    struct Case {
        bool stderr_tty;
        int columns;
        unsigned width;
    } cases[] = {
        {true, 132, 132}, {true, 20, 20}, {true, 10, 20}, {true, 0, 20},
        {true, -1, 80},      // standard output is no terminal (piped to a file)
        {false, 132, 80},    // standard error is no terminal
    };
    for (const Case &c : cases) {
        EXPECT_EQ(tv_help_columns_for(c.stderr_tty, c.columns), c.width)
            << c.stderr_tty << " " << c.columns;
    }
}

TEST(Help, OptionLabels) {
    struct Case {
        const tv_option *option;
        const char *label;
    } cases[] = {
        {find_option("video-bit-rate"), "-b, --video-bit-rate=value"},
        {find_option("pause-on-exit"), "--pause-on-exit[=mode]"},
        {find_option("tcpip"), "--tcpip[=[+]ip[:port]]"},
        {find_option(nullptr, 'G'), "-G"},
        {find_option("help"), "-h, --help"},
        {find_option("no-audio"), "--no-audio"},
        {find_option("serial"), "-s, --serial=serial"},
    };
    for (const Case &c : cases) {
        ASSERT_NE(c.option, nullptr) << c.label;
        char *label = tv_help_option_label(c.option);
        ASSERT_NE(label, nullptr);
        EXPECT_STREQ(label, c.label);
        free(label);
    }
}

// Paragraph lines (indented by 8, or 9 under an exit status) stay within the width unless they
// hold one word longer than it.
void expect_wrapped(const std::string &help, unsigned width) {
    bool in_paragraphs = false;
    for (const std::string &line : lines_of(help)) {
        if (line == "Options:") {
            in_paragraphs = true;
        }
        if (!in_paragraphs || line.rfind("        ", 0) != 0) {
            continue;
        }
        size_t word = line.find_first_not_of(' ');
        if (line.size() > width) {
            EXPECT_EQ(line.find(' ', word), std::string::npos)
                << "longer than " << width << ": '" << line << "'";
        }
    }
}

TEST(Help, LayoutAndWrapping) {
    std::string narrow = render_help(20);
    std::string wide = render_help(80);
    expect_wrapped(narrow, 20);
    expect_wrapped(wide, 80);

    EXPECT_EQ(narrow.rfind("Usage: tessview [options]\n\nOptions:\n\n    --always-on-top\n"
                           "        Make the\n        window stay\n", 0), 0u)
        << narrow.substr(0, 200);

    // Every row has its label and paragraph, in table order.
    size_t count;
    const tv_option *table = tessview_get_option_table(&count);
    size_t at = 0;
    for (size_t i = 0; i < count; ++i) {
        char *label = tv_help_option_label(&table[i]);
        size_t found = wide.find("\n    " + std::string(label) + "\n        ", at);
        EXPECT_NE(found, std::string::npos) << label;
        at = found == std::string::npos ? at : found + 1;
        free(label);
    }

    size_t shortcuts = wide.find("\nShortcuts:\n\n    In the following list, MOD is the "
                                 "shortcut modifier. By default, it's (left)\n"
                                 "    Alt or (left) Super, but it can be configured by "
                                 "--shortcut-mod (see above).\n\n    MOD+q\n        Quit\n\n    MOD+f\n    F11\n"
                                 "        Switch fullscreen mode\n");
    size_t envvars = wide.find("\nEnvironment variables:\n\n    ADB\n        Path to adb "
                               "executable\n\n    ANDROID_SERIAL\n");
    size_t exit_status = wide.find("\nExit status:\n      0  Normal program termination\n"
                                   "      1  Start failure\n"
                                   "      2  Device disconnected while running\n");
    EXPECT_NE(shortcuts, std::string::npos);
    EXPECT_NE(envvars, std::string::npos);
    ASSERT_NE(exit_status, std::string::npos);
    EXPECT_TRUE(at < shortcuts && shortcuts < envvars && envvars < exit_status);
    EXPECT_EQ(exit_status + strlen("\nExit status:\n      0  Normal program termination\n"
                                   "      1  Start failure\n"
                                   "      2  Device disconnected while running\n"),
              wide.size()) << "the exit statuses end the help";
    EXPECT_NE(wide.find("\n    Drag & drop non-APK file\n        Push file to device (see "
                        "--push-target)\n"), std::string::npos);

    // Continuation lines of an exit status align under its text.
    EXPECT_NE(narrow.find("\nExit status:\n      0  Normal\n         program\n"
                          "         termination\n      1  Start\n         failure\n"
                          "      2  Device\n         disconnected\n         while\n"
                          "         running\n"), std::string::npos);
    EXPECT_EQ(narrow.find("<ERROR>"), std::string::npos);
}

TEST(Version, DependencyBlock) {
    char *buf = nullptr;
    size_t len = 0;
    FILE *out = open_memstream(&buf, &len);
    tv_version_write(out);
    fclose(out);
    std::vector<std::string> lines = lines_of(std::string(buf, len));
    free(buf);
    ASSERT_EQ(lines.size(), 6u);
    EXPECT_EQ(lines[0], "");
    EXPECT_EQ(lines[1], "Dependencies (compiled / linked):");
    const char *names[] = {" - SDL: ", " - libavcodec: ", " - libavformat: ", " - libavutil: "};
    for (int i = 0; i < 4; ++i) {
        const std::string &line = lines[2 + i];
        ASSERT_EQ(line.rfind(names[i], 0), 0u) << line;
        unsigned a, b, c, d, e, f;
        char end;
        ASSERT_EQ(sscanf(line.c_str() + strlen(names[i]), "%u.%u.%u / %u.%u.%u%c", &a, &b, &c,
                         &d, &e, &f, &end), 6) << line;
        EXPECT_EQ(a, d) << "a library of another major version would not link: " << line;
    }
}

}  // namespace

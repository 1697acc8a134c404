#include <csignal>
#include <gtest/gtest.h>

#include "test_support.h"

namespace {

using tvtest::run_process;

const char *const kVersionLine = "tessview 5.0.1 <";

TEST(TessviewMain, VersionHelpAndTheirPrecedence) {
    auto version = run_process({TV_TESSVIEW_PATH, "--version"});
    EXPECT_EQ(version.status, 0);
    EXPECT_EQ(version.out.rfind(kVersionLine, 0), 0u) << version.out;
    EXPECT_NE(version.out.find("SDL"), std::string::npos);
    EXPECT_NE(version.out.find("libavcodec"), std::string::npos);

    auto both = run_process({TV_TESSVIEW_PATH, "--version", "--help"});
    EXPECT_EQ(both.status, 0);
    EXPECT_NE(both.out.find("Usage:"), std::string::npos);
    EXPECT_EQ(both.out.find("libavcodec"), std::string::npos) << "help wins over version";
}

TEST(TessviewMain, PauseOnExitAfterARejectedOption) {
    struct Case {
        std::vector<std::string> args;
        int status;
        bool pauses;
    } cases[] = {
        {{"--bogus-option", "--pause-on-exit"}, 1, true},
        {{"--bogus-option", "--pause-on-exit=if-error"}, 1, true},
        {{"--bogus-option", "--pause-on-exit=false"}, 1, false},
        {{"--bogus-option", "--pause-on-exit=sometimes"}, 1, false},
        {{"--bogus-option", "--pause-on-exitX"}, 1, false},
        {{"--pause-on-exit", "--help"}, 0, true},
        {{"--pause-on-exit=if-error", "--help"}, 0, false},
    };
    for (const Case &c : cases) {
        std::vector<std::string> argv{TV_TESSVIEW_PATH};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        tvtest::ProcessOptions opts;
        opts.stdin_data = "\n";
        auto r = run_process(argv, opts);
        EXPECT_EQ(r.status, c.status) << c.args.back();
        EXPECT_EQ(r.out.find("Press Enter to continue...") != std::string::npos, c.pauses)
            << c.args.back() << "\n" << r.out;
    }
}

TEST(TessviewMain, AdbPathAndSessionStartFailure) {
    tvtest::TempDir dir;
    tvtest::ProcessOptions opts;
    opts.env = {{"ADB", dir.file("my-adb")}, {"HOME", dir.path()}};
    auto r = run_process({TV_TESSVIEW_PATH, "-V", "debug"}, opts);
    EXPECT_EQ(r.out.rfind(kVersionLine, 0), 0u);
    EXPECT_NE(r.out.find("DEBUG: Using adb: " + dir.file("my-adb")), std::string::npos) << r.out;
    EXPECT_EQ(r.status, 1);
}

}  // namespace

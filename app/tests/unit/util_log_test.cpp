/*
 * Checks how FFmpeg messages pass through tv_av_log_callback into the engine's log: which levels
 * get through, which prefix they get, and that the engine's own level filters them too. The level
 * outlives a test, so each one sets it first and puts it back to info at the end.
 */
#include <gtest/gtest.h>

extern "C" {
#include <libavutil/log.h>
}

#include "test_support.h"
#include "util/log.h"

namespace {

void ffmpeg_log(int level, const char *fmt, ...) {
    va_list vl;
    va_start(vl, fmt);
    tv_av_log_callback(nullptr, level, fmt, vl);
    va_end(vl);
}

TEST(Log, FfmpegMessagesAreFilteredAndPrefixed) {
    tv_set_log_level(TV_LOG_LEVEL_VERBOSE);
    tvtest::LogCapture capture;
    ffmpeg_log(AV_LOG_ERROR, "bad %d\n", 7);
    ffmpeg_log(AV_LOG_WARNING, "careful\n");
    ffmpeg_log(AV_LOG_INFO, "fyi\n");
    ffmpeg_log(AV_LOG_FATAL, "fatal\n");
    // Dropped whatever the engine's level: verbose, debug, trace and odd levels.
    ffmpeg_log(AV_LOG_VERBOSE, "verbose\n");
    ffmpeg_log(AV_LOG_DEBUG, "debug\n");
    ffmpeg_log(AV_LOG_TRACE, "trace\n");
    // AV_LOG_ERROR is 16, so this is 17, between error and warning (24): levels are matched
    // exactly, not by range.
    ffmpeg_log(AV_LOG_ERROR + 1, "odd\n");
    auto lines = capture.lines();
    ASSERT_EQ(lines.size(), 4u);
    // Searching back from position 0 can match only at the start, so text after the prefix is not
    // checked.
    EXPECT_EQ(lines[0].rfind("ERROR: [FFmpeg] bad 7", 0), 0u) << lines[0];
    EXPECT_EQ(lines[1].rfind("WARN: [FFmpeg] careful", 0), 0u) << lines[1];
    EXPECT_EQ(lines[2].rfind("INFO: [FFmpeg] fyi", 0), 0u) << lines[2];
    EXPECT_EQ(lines[3].rfind("CRITICAL: [FFmpeg] fatal", 0), 0u) << lines[3];
    tv_set_log_level(TV_LOG_LEVEL_INFO);
}

TEST(Log, LevelFiltersApplicationAndFfmpegCategories) {
    tv_set_log_level(TV_LOG_LEVEL_WARN);
    tvtest::LogCapture capture;
    LOGI("hidden");
    LOGW("shown");
    ffmpeg_log(AV_LOG_INFO, "hidden too\n");
    auto lines = capture.lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0], "WARN: shown");
    tv_set_log_level(TV_LOG_LEVEL_INFO);
}

}  // namespace

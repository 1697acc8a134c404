#include <atomic>
#include <chrono>
#include <thread>
#include <gtest/gtest.h>
#include <string>
#include <vector>

#include "fps_counter.h"
#include "test_support.h"
#include "util/log.h"
#include "util/tick.h"

namespace {

// The counter's clock in these tests: far ahead of the real one, so that its thread, which waits
// by the real clock for the remaining time, never reaches a report on its own.
std::atomic<tv_tick> fake_now;

tv_tick fake_clock(void) {
    return fake_now.load();
}

class FpsCounter : public ::testing::Test {
protected:
    void SetUp() override {
        fake_now = tv_tick_now() + TV_TICK_FROM_SEC(3600);
        start = fake_now;
        ASSERT_TRUE(tv_fps_counter_init(&counter));
        counter.now = fake_clock;
    }
    void TearDown() override {
        tv_fps_counter_interrupt(&counter);
        tv_fps_counter_join(&counter);
        tv_fps_counter_destroy(&counter);
    }
    void at(tv_tick offset_ms) { fake_now = start + TV_TICK_FROM_MS(offset_ms); }
    std::vector<std::string> reports(const tvtest::LogCapture &log) {
        std::vector<std::string> out;
        for (const std::string &line : log.lines()) {
            if (line.find(" fps") != std::string::npos && line.find("FPS") == std::string::npos) {
                out.push_back(line);
            }
        }
        return out;
    }

    struct tv_fps_counter counter;
    tv_tick start;
};

TEST_F(FpsCounter, ReportsRenderedAndSkippedFramesEachSecond) {
    tvtest::LogCapture log;
    ASSERT_TRUE(tv_fps_counter_start(&counter));
    for (int i = 0; i < 30; ++i) {
        at(i * 33);
        tv_fps_counter_add_rendered_frame(&counter);
    }
    tv_fps_counter_add_skipped_frame(&counter);
    tv_fps_counter_add_skipped_frame(&counter);
    EXPECT_TRUE(reports(log).empty());

    at(1000);  // this frame opens the next second
    tv_fps_counter_add_rendered_frame(&counter);
    at(1500);
    tv_fps_counter_add_rendered_frame(&counter);
    at(2000);
    tv_fps_counter_add_rendered_frame(&counter);
    EXPECT_EQ((std::vector<std::string>{"INFO: 30 fps (+2 frames skipped)", "INFO: 2 fps"}),
              reports(log));
    EXPECT_TRUE(log.contains("INFO: FPS counter started"));
}

TEST_F(FpsCounter, AfterAPauseTheReportsKeepTheWholeSecondsOfTheStart) {
    tvtest::LogCapture log;
    ASSERT_TRUE(tv_fps_counter_start(&counter));
    at(100);
    tv_fps_counter_add_rendered_frame(&counter);
    at(3500);  // three seconds without frames
    tv_fps_counter_add_rendered_frame(&counter);
    at(3999);
    tv_fps_counter_add_rendered_frame(&counter);
    EXPECT_EQ((std::vector<std::string>{"INFO: 1 fps"}), reports(log));
    at(4000);
    tv_fps_counter_add_rendered_frame(&counter);
    EXPECT_EQ((std::vector<std::string>{"INFO: 1 fps", "INFO: 2 fps"}), reports(log));
}

TEST_F(FpsCounter, SecondStartResetsWithOneThreadAndStopCountsNothing) {
    tvtest::LogCapture log;
    ASSERT_TRUE(tv_fps_counter_start(&counter));
    SDL_Thread *thread = counter.thread.thread;
    for (int i = 0; i < 5; ++i) {
        tv_fps_counter_add_rendered_frame(&counter);
    }
    at(700);
    ASSERT_TRUE(tv_fps_counter_start(&counter));
    EXPECT_EQ(thread, counter.thread.thread);
    EXPECT_EQ(0u, counter.nr_rendered);
    at(1200);  // a second after the first start, not after the second
    tv_fps_counter_add_rendered_frame(&counter);
    EXPECT_TRUE(reports(log).empty());

    tv_fps_counter_stop(&counter);
    EXPECT_FALSE(tv_fps_counter_is_started(&counter));
    at(1800);
    tv_fps_counter_add_rendered_frame(&counter);
    tv_fps_counter_add_skipped_frame(&counter);
    EXPECT_EQ(1u, counter.nr_rendered);
    EXPECT_EQ(0u, counter.nr_skipped);
    EXPECT_TRUE(log.contains("INFO: FPS counter stopped"));

    ASSERT_TRUE(tv_fps_counter_start(&counter));
    at(2800);
    tv_fps_counter_add_skipped_frame(&counter);
    EXPECT_EQ((std::vector<std::string>{"INFO: 0 fps"}), reports(log));
}

// The thread reports by itself when it wakes after the report time, without any frame.
TEST_F(FpsCounter, ThreadReportsWithoutFrames) {
    tvtest::LogCapture log;
    ASSERT_TRUE(tv_fps_counter_start(&counter));
    tv_fps_counter_add_rendered_frame(&counter);
    at(1000);
    tv_mutex_lock(&counter.mutex);
    tv_cond_signal(&counter.cond);  // as its time-out would
    tv_mutex_unlock(&counter.mutex);
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (reports(log).empty() && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    EXPECT_EQ((std::vector<std::string>{"INFO: 1 fps"}), reports(log));
    tv_mutex_lock(&counter.mutex);
    EXPECT_EQ(start + TV_TICK_FROM_SEC(2), counter.next_timestamp);
    tv_mutex_unlock(&counter.mutex);
}

}  // namespace

// The runner against Debian's real adb client and server (no device: devsim provides those).
#include <gtest/gtest.h>
#include <cstdlib>
#include <string>
#include <unistd.h>

#include "adb/adb.h"
#include "fake_adb.h"
#include "tessview.h"
#include "test_support.h"
#include "util/intr.h"
#include "util/log.h"

namespace {

// A free port and a temporary home give the test an adb server of its own, apart from one the user
// may be running.
class RealAdb : public ::testing::Test {
protected:
    void SetUp() override {
        if (access("/usr/bin/adb", X_OK)) {
            GTEST_SKIP() << "Debian's adb is not installed";
        }
        setenv("HOME", home.path().c_str(), 1);
        setenv("ANDROID_ADB_SERVER_PORT", std::to_string(tvtest::free_port()).c_str(), 1);
        adb_executable = const_cast<char *>("/usr/bin/adb");
        ASSERT_TRUE(tv_intr_init(&intr));
    }
    void TearDown() override {
        // TearDown also runs after a skipped SetUp; a null adb_executable means there is neither a
        // server to kill nor an intr to destroy.
        if (adb_executable) {
            tv_adb_kill_server(nullptr);
            adb_executable = nullptr;
            tv_intr_destroy(&intr);
        }
    }

    tvtest::TempDir home;
    struct tv_intr intr;
};

TEST_F(RealAdb, EmptyDeviceListAndRefusedConnection) {
    ASSERT_TRUE(tv_adb_start_server(&intr));

    struct tv_adb_device_list list;
    ASSERT_TRUE(tv_adb_list_devices(&intr, &list));
    // Holds only because the private server sees no device; an attached one would show up here.
    EXPECT_EQ(list.size, 0u);
    tv_adb_devices_destroy(&list);

    tvtest::LogCapture capture;
    // Even the selector that accepts any device must fail on an empty list, with exactly one error
    // line.
    struct tv_adb_device_selector all = {TV_ADB_DEVICE_SELECT_ALL, nullptr};
    struct tv_adb_device device;
    EXPECT_FALSE(tv_adb_select_device(&intr, &all, &device));
    EXPECT_EQ(capture.lines(), std::vector<std::string>{"ERROR: Could not find any ADB device"});

    // adb connect exits with 0 on a refused connection: only its output tells.
    std::string address = "127.0.0.1:" + std::to_string(tvtest::free_port());
    EXPECT_FALSE(tv_adb_connect(&intr, address.c_str()));

    // The server is killed within the test so that the check for leftover children comes after it.
    EXPECT_TRUE(tv_adb_kill_server(&intr));
    EXPECT_TRUE(tvtest::no_children_left());
}

}  // namespace

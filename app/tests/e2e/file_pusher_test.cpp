/*
 * Drives the file pusher against a shell script that poses as adb, and checks the command lines it
 * ran, the messages it logged and the scan requests it left on the controller. Most tests queue
 * requests through the fixture, then call finish(), whose last command blocks: once it runs, the
 * earlier ones are done and the pusher can be stopped. The last test leaves the pusher's queue
 * aside and calls its adb runner directly. The tests share the global adb_executable, which SetUp
 * allocates and TearDown frees.
 */
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "file_pusher.h"
#include "input_fixtures.h"
#include "input_manager.h"
#include "tessview.h"
#include "test_support.h"

namespace {

using Strings = std::vector<std::string>;

// A fake adb: it appends its arguments, each in brackets, to a log; fails with 3 for a file
// named "fail..."; for a file named "block" it says so through a fifo and waits to be killed.
// Requests run in order, so once "block" has started, everything before it is done.
class FilePusherTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The fifo must exist before the first request. Without it the script's redirection would
        // create a plain file, and finish() could no longer wait by opening it.
        ASSERT_EQ(mkfifo(dir.file("started").c_str(), 0600), 0);
        dir.write("adb",
                  "#!/bin/sh\n"
                  "for a in \"$@\"; do printf '[%s]' \"$a\"; done >> '" + dir.file("log") + "'\n"
                  "echo >> '" + dir.file("log") + "'\n"
                  "case \"$*\" in\n"
                  "  */fail*) exit 3 ;;\n"
                  "  */block*) echo started > '" + dir.file("started") + "'; exec sleep 600 ;;\n"
                  "esac\n"
                  "exit 0\n",
                  0755);
        // Allocated with strdup because TearDown, and one test in between, release it with free().
        adb_executable = strdup(dir.file("adb").c_str());
        ASSERT_TRUE(ctl.ok);
    }
    void TearDown() override {
        free(adb_executable);
        adb_executable = nullptr;
    }

    // A null push_target selects the default folder, which the tests expect to be
    // /sdcard/Download/.
    bool init(const char *push_target) {
        struct tv_file_pusher_params params = {&ctl.controller, "SERIAL1", push_target};
        return tv_file_pusher_init(&fp, &params);
    }
    // The pusher owns the copied path once the request is accepted; after a refusal it still
    // belongs to the caller, who frees it. The named file need not exist, as the script looks only
    // at its name.
    bool request(enum tv_file_pusher_action action, const std::string &name) {
        char *file = strdup(dir.file(name).c_str());
        bool ok = tv_file_pusher_request(&fp, action, file);
        if (!ok) {
            free(file);
        }
        return ok;
    }
    // Queues the blocking command, waits until it runs, then stops the pusher.
    void finish() {
        ASSERT_TRUE(request(TV_FILE_PUSHER_ACTION_PUSH_FILE, "block"));
        // Opening the fifo for reading blocks until the script opens it for writing, so the two
        // meet here whichever comes first. Reading more than 0 bytes tells the script's message
        // from a bare end of file.
        int fd = open(dir.file("started").c_str(), O_RDONLY);
        ASSERT_GE(fd, 0);
        char buf[16];
        EXPECT_GT(read(fd, buf, sizeof buf), 0);
        close(fd);
        // The stop is what ends the 600 s sleep, so the join returns soon; the state is destroyed
        // only after the thread has ended.
        tv_file_pusher_stop(&fp);
        tv_file_pusher_join(&fp);
        tv_file_pusher_destroy(&fp);
    }
    Strings adb_calls() {
        Strings lines;
        std::string all = tvtest::read_file(dir.file("log"));
        size_t start = 0;
        // Only text closed by a newline counts as a call: "[a]\n[b]\n" gives "[a]" from 0, then
        // "[b]" from 4, and the search from 8 finds nothing.
        for (size_t nl; (nl = all.find('\n', start)) != std::string::npos; start = nl + 1) {
            lines.push_back(all.substr(start, nl - start));
        }
        return lines;
    }
    std::string push_call(const std::string &name, const std::string &target) {
        return "[-s][SERIAL1][push][" + dir.file(name) + "][" + target + "]";
    }
    std::string install_call(const std::string &name) {
        return "[-s][SERIAL1][install][-r][" + dir.file(name) + "]";
    }

    tvtest::TempDir dir;
    tvtest::QueueController ctl;
    struct tv_file_pusher fp;
};

TEST_F(FilePusherTest, RequestsRunInOrderAndPushesAreScanned) {
    tv_set_log_level(TV_LOG_LEVEL_DEBUG);
    // Capturing starts before init() so that the message about the starting thread is not missed.
    tvtest::LogCapture logs;
    ASSERT_TRUE(init(nullptr));
    ASSERT_TRUE(request(TV_FILE_PUSHER_ACTION_PUSH_FILE, "a.txt"));
    ASSERT_TRUE(request(TV_FILE_PUSHER_ACTION_INSTALL_APK, "b.apk"));
    ASSERT_TRUE(request(TV_FILE_PUSHER_ACTION_PUSH_FILE, "c.bin"));
    finish();

    EXPECT_EQ(adb_calls(), (Strings{push_call("a.txt", "/sdcard/Download/"),
                                    install_call("b.apk"),
                                    push_call("c.bin", "/sdcard/Download/"),
                                    push_call("block", "/sdcard/Download/")}));
    // Three pushes were started but only two scans are expected: the one of "block" was killed and
    // asks for none.
    EXPECT_EQ(tvtest::describe_all(ctl.take_all()),
              (Strings{"scan-file \"/sdcard/Download/\"", "scan-file \"/sdcard/Download/\""}));
    EXPECT_TRUE(logs.contains("DEBUG: Starting file_pusher thread"));
    EXPECT_TRUE(logs.contains("INFO: Request to push " + dir.file("a.txt")));
    EXPECT_TRUE(logs.contains("INFO: Request to install " + dir.file("b.apk")));
    EXPECT_TRUE(logs.contains("INFO: Installing " + dir.file("b.apk") + "..."));
    EXPECT_TRUE(logs.contains("INFO: " + dir.file("b.apk") + " successfully installed"));
    EXPECT_TRUE(logs.contains("INFO: Pushing " + dir.file("c.bin") + "..."));
    EXPECT_TRUE(logs.contains("INFO: " + dir.file("c.bin")
                              + " successfully pushed to /sdcard/Download/"));
    // The level outlives the test, so it is put back for those that follow.
    tv_set_log_level(TV_LOG_LEVEL_INFO);
}

TEST_F(FilePusherTest, FailuresAreLoggedAndTheQueueGoesOn) {
    tvtest::LogCapture logs;
    ASSERT_TRUE(init("/sdcard/Movies"));
    ASSERT_TRUE(request(TV_FILE_PUSHER_ACTION_INSTALL_APK, "fail.apk"));
    ASSERT_TRUE(request(TV_FILE_PUSHER_ACTION_PUSH_FILE, "fail.mp4"));
    ASSERT_TRUE(request(TV_FILE_PUSHER_ACTION_PUSH_FILE, "clip.mp4"));
    finish();

    EXPECT_EQ(adb_calls(), (Strings{install_call("fail.apk"),
                                    push_call("fail.mp4", "/sdcard/Movies"),
                                    push_call("clip.mp4", "/sdcard/Movies"),
                                    push_call("block", "/sdcard/Movies")}));
    // Only the successful push asks for a scan, of the folder and not the file.
    EXPECT_EQ(tvtest::describe_all(ctl.take_all()), (Strings{"scan-file \"/sdcard/Movies\""}));
    EXPECT_TRUE(logs.contains("ERROR: \"adb install\" returned with value 3"));
    EXPECT_TRUE(logs.contains("ERROR: Failed to install " + dir.file("fail.apk")));
    EXPECT_TRUE(
        logs.contains("ERROR: Failed to push " + dir.file("fail.mp4") + " to /sdcard/Movies"));
    // The stop killed the running command (before or after the pusher began to wait for it).
    EXPECT_TRUE(logs.contains("ERROR: Failed to push " + dir.file("block") + " to /sdcard/Movies"));
}

TEST_F(FilePusherTest, DroppedFilesThroughTheInputManager) {
    ASSERT_TRUE(init(nullptr));
    tvtest::FakeScreen screen;
    struct tv_input_manager_params params = {};
    params.controller = &ctl.controller;
    params.fp = &fp;
    params.screen = &screen.iface;
    struct tv_input_manager im;
    tv_input_manager_init(&im, &params);

    // The event points into a local string that is gone when the lambda returns, while the pusher
    // works later on its own thread. The handler therefore has to pass on a copy.
    auto drop = [&](const std::string &name) {
        std::string path = dir.file(name);
        SDL_Event e = {};
        e.type = SDL_DROPFILE;
        e.drop.file = path.data();
        tv_input_manager_handle_event(&im, &e);
    };
    // Only a name that ends in ".apk", in lower case, is installed. "x.APK" and "x.apk.txt" are
    // pushed, and the bare ".apk" still counts as a package.
    drop("x.apk");
    drop("x.APK");
    drop("x.apk.txt");
    drop(".apk");

    // A camera session takes no drops.
    params.camera = true;
    // This manager is given the same pusher, so an accepted drop would show up among the calls,
    // ahead of "block".
    struct tv_input_manager camera;
    tv_input_manager_init(&camera, &params);
    std::string ignored = dir.file("ignored.apk");
    SDL_Event e = {};
    e.type = SDL_DROPFILE;
    e.drop.file = ignored.data();
    tv_input_manager_handle_event(&camera, &e);
    finish();

    EXPECT_EQ(adb_calls(), (Strings{install_call("x.apk"),
                                    push_call("x.APK", "/sdcard/Download/"),
                                    push_call("x.apk.txt", "/sdcard/Download/"),
                                    install_call(".apk"),
                                    push_call("block", "/sdcard/Download/")}));
}

TEST_F(FilePusherTest, RunAdbReportsWhatWentWrong) {
    struct tv_intr intr;
    ASSERT_TRUE(tv_intr_init(&intr));
    tvtest::LogCapture logs;
    const char *ok_args[] = {"devices"};
    // The runner passes the arguments as given and adds no "-s SERIAL1", as the logged calls below
    // show.
    EXPECT_TRUE(tv_file_pusher_run_adb(&intr, ok_args, 1, "adb devices"));
    const char *fail_args[] = {"push", "/x/fail"};
    EXPECT_FALSE(tv_file_pusher_run_adb(&intr, fail_args, 2, "adb push"));
    EXPECT_TRUE(logs.contains("ERROR: \"adb push\" returned with value 3"));

    free(adb_executable);
    adb_executable = strdup(dir.file("missing-adb").c_str());
    EXPECT_FALSE(tv_file_pusher_run_adb(&intr, ok_args, 1, "adb devices"));
    EXPECT_TRUE(logs.contains("ERROR: Command not found: [" + dir.file("missing-adb") + "], [devices]"));
    EXPECT_TRUE(logs.contains("ERROR: Could not execute \"adb devices\""));

    // The missing program wrote nothing to the log, so only the first two commands are there.
    EXPECT_EQ(adb_calls(), (Strings{"[devices]", "[push][/x/fail]"}));

    // Once interrupted, a command is killed at once, not waited for.
    free(adb_executable);
    adb_executable = strdup(dir.file("adb").c_str());
    // The interruption comes before the command starts. No one reads the fifo in this test, so a
    // script that was waited for would block at its echo for ever.
    tv_intr_interrupt(&intr);
    const char *block_args[] = {"/x/block"};
    EXPECT_FALSE(tv_file_pusher_run_adb(&intr, block_args, 1, "adb push"));
    tv_intr_destroy(&intr);
}

}  // namespace

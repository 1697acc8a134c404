// Test support: a private HOME/TMPDIR/XDG tree per test, the Qt application, and waiting on the
// event loop for something that the code under test makes happen.
#pragma once

#include <sys/socket.h>

#include <gtest/gtest.h>

#include <QString>

#include <functional>
#include <string>

// The QApplication of the test process, made on first use.
void FMTestApp();

// A port of 127.0.0.1 that the kernel gave for `type` (SOCK_STREAM or SOCK_DGRAM) and that is free
// again: nothing listens on it (0 when none could be had).
int FMFreeLoopbackPort(int type = SOCK_STREAM);

// Gives the test its own HOME, TMPDIR and XDG folders (all under one fresh temporary folder) and
// removes them afterwards.
class FMTestEnv : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    std::string root;  // the fresh folder
    std::string home;  // root + "/home"
};

// Runs the Qt event loop until `done` is true or `guard` milliseconds have passed (a guard
// against a hung test, not a time that the code depends on). True when `done` became true.
bool FMPumpUntil(const std::function<bool()> &done, int guardMs = 10000);

// A copy of the built bundle at `dest` (a folder ending in ".app"), so that a test that runs the
// application has an adb of its own: the application stops the adb server of its bundle's adb.
void FMCopyBundle(const std::string &dest);

// Whole-file helpers.
std::string FMReadFile(const std::string &path);
void FMWriteFile(const std::string &path, const std::string &data);

#include "FMLog.h"
#include "FMTestSupport.h"
#include "platform/FMPaths.h"
#include "platform/FMProcess.h"

#include <algorithm>
#include <filesystem>

class LogAtExit : public FMTestEnv {};

// Lines still queued when the process ends are written before it goes, however it ends.
TEST_F(LogAtExit, EveryQueuedLineIsWrittenBeforeTheProcessEnds) {
    for (const char *how : {"return", "exit"}) {
        SCOPED_TRACE(how);
        std::filesystem::remove(FMPaths::logFile());
        FMSpawnSpec spec;
        spec.argv = {BM_LOG_EXIT_HELPER, "20000", how};
        spec.err = FMStdio::Pipe;
        FMRunOptions options;
        options.timeout = std::chrono::seconds(60);
        const FMRunResult r = FMRun(spec, options);
        ASSERT_TRUE(r.started);
        ASSERT_TRUE(r.status.exited) << r.err;
        EXPECT_EQ(r.status.code, 0) << r.err;
        const std::string log = FMReadFile(FMPaths::logFile());
        EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 20000);
        EXPECT_NE(log.find("[app] line 19999 of the last moments\n"), std::string::npos);
    }
}

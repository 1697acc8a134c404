// The poll round with 20 devsim headsets on the application's own adb server: the main thread's
// time per round (the front half plus every event the main loop handles until the merge is done)
// for the first round, which identifies all 20, and for 50 rounds once they are known.
#include "FMDelegate.h"
#include "FMEntry.h"
#include "platform/FMProcess.h"

#include "devsim/devsim.h"

#include "bench_app_support.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <vector>

namespace {

using bench::Clock;
using bench::TimedApp;

const int DEVICES = 20;
const int ROUNDS = 50;
const double TARGET_MS = 20.0;
const std::string ADB = BM_BUNDLE_DIR "/Contents/Resources/adb";

using bench::CountingDelegate;

// mainMs is the time the main thread spent working and wallMs also includes its waiting; devices
// and probes are the delegate's counts for this one round.
struct Round {
    double mainMs;
    double wallMs;
    int devices, probes;
};

// Runs one poll to its end and splits its time. If poll() takes 3 ms, the events after it 2 ms and
// the whole round 400 ms, mainMs is 5 and wallMs 400.
Round runRound(TimedApp &app, CountingDelegate &d) {
    {
        std::lock_guard g(d.lock);
        d.devices = d.probes = 0;
    }
    // Cleared just before the clock starts, so that events handled before this round are not
    // charged to it.
    app.busy = {};
    const auto start = Clock::now();
    d.poll();
    const auto front = Clock::now() - start;
    // WaitForMoreEvents sleeps while nothing is pending, so the idle time shows up in the wall
    // time only.
    while (d._polling)
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
    const auto wall = Clock::now() - start;
    std::lock_guard g(d.lock);
    using ms = std::chrono::duration<double, std::milli>;
    return {ms(front + app.busy).count(), ms(wall).count(), d.devices, d.probes};
}

}  // namespace

int main(int argc, char **argv) {
    // A home of its own, so that the support folder and log of the user are never touched.
    const std::string root = bench::privateHome("bm-bench-poll");
    if (root.empty())
        return 1;
    TimedApp app(argc, argv);

    const int port = bench::freePort();
    // The port is set and exported before ensureAdbServer runs, so the bench works on the free
    // port it picked.
    FMAdbPort = port;
    FMExportChildEnvironment(port);
    CountingDelegate d;
    d.setUpSupportFolder();
    d._adb = QString::fromStdString(ADB);
    d.ensureAdbServer();

    int status = 0;
    {
        // The inner scope destroys the farm before the adb server is killed and the home directory
        // under it is removed.
        const std::unique_ptr<devsim::Farm> farm = bench::headsetFarm(ADB, port, root, DEVICES);
        if (!farm) {
            status = 1;
        } else {
            // Measured apart from the loop below, because this round has identities to learn and
            // would distort the median and worst of the rounds that follow.
            const Round first = runRound(app, d);
            printf("poll round: first round with %d new devices: %d adb devices, %d probes, "
                   "%d identified\n",
                   DEVICES, first.devices, first.probes, static_cast<int>(d._isFM.size()));
            printf("  main thread %.2f ms, whole round %.0f ms\n", first.mainMs, first.wallMs);

            std::vector<double> main;
            int devices = 0, probes = 0;
            for (int i = 0; i < ROUNDS; ++i) {
                const Round r = runRound(app, d);
                main.push_back(r.mainMs);
                if (getenv("BM_BENCH_VERBOSE"))
                    fprintf(stderr, "round %d: %.2f ms main, %.0f ms whole\n", i, r.mainMs, r.wallMs);
                devices += r.devices;
                probes += r.probes;
            }
            std::sort(main.begin(), main.end());
            // ROUNDS is even, so the median is the mean of the two middle values: with 50 sorted
            // times, those at indices 24 and 25.
            const double median = (main[ROUNDS / 2 - 1] + main[ROUNDS / 2]) / 2;
            const double worst = main.back();
            printf("poll round with %d identified devices, %d rounds: %.2f adb devices and %.2f "
                   "probes per round\n",
                   DEVICES, ROUNDS, double(devices) / ROUNDS, double(probes) / ROUNDS);
            printf("  main thread median %.2f ms, worst %.2f ms\n", median, worst);
            // The verdict uses the worst round, not the median, so a single round above 20 ms
            // fails the bench. The device and probe counts are sums over the loop, without the
            // first round.
            const bool ok = worst <= TARGET_MS && devices == ROUNDS && probes == 0 &&
                            d._isFM.size() == DEVICES;
            printf("  target: at most %.0f ms, one adb devices and no probe: %s\n", TARGET_MS,
                   ok ? "ok" : "ABOVE TARGET");
            status = ok ? 0 : 1;
        }
    }
    // Reached also when the farm could not be set up, so a failed run cleans up too.
    FMSpawnSpec spec;
    spec.argv = {ADB, "kill-server"};
    FMRun(spec, {});
    std::filesystem::remove_all(root);
    return status;
}

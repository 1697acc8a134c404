// The poll round when every round probes every device: 20 devsim headsets behind the bundle's
// adb server, forgotten before each of 10 rounds so that all 20 identity probes run again. The
// round's background half waits on the utility pool for probes queued on that same pool, so a
// round that never ends shows a pool that starves its waiters. Prints each round's time and the
// main thread's longest stall (its longest single event delivery, or the round's front half).
#include "FMDelegate.h"
#include "FMEntry.h"
#include "platform/FMProcess.h"

#include "devsim/devsim.h"

#include "bench_app_support.h"

#include <algorithm>
#include <cstdio>
#include <filesystem>

namespace {

const int DEVICES = 20;
const int ROUNDS = 10;
const double STALL_TARGET_MS = 20.0;
// A round that takes longer than this counts as blocked.
const std::chrono::seconds ROUND_LIMIT{60};
const std::string ADB = BM_BUNDLE_DIR "/Contents/Resources/adb";

// Forgets what the rounds learned, so that the next round probes every device again.
void forgetIdentities(FMDelegate &d) {
    d._isFM.clear();
    d._short.clear();
    d._adbModel.clear();
    d._vuzix.clear();
    d._mozi.clear();
    d._generic.clear();
    d._sdk.clear();
    d._probeRetry.clear();
}

}  // namespace

int main(int argc, char **argv) {
    const std::string root = bench::privateHome("bm-bench-probes");
    if (root.empty())
        return 1;
    bench::TimedApp app(argc, argv);

    const int port = bench::freePort();
    FMAdbPort = port;
    FMExportChildEnvironment(port);
    bench::CountingDelegate d;
    d.setUpSupportFolder();
    d._adb = QString::fromStdString(ADB);
    d.ensureAdbServer();

    int status = 0;
    {
        const std::unique_ptr<devsim::Farm> farm = bench::headsetFarm(ADB, port, root, DEVICES);
        if (!farm) {
            status = 1;
        } else {
            printf("poll round probing all %d devices, %d rounds:\n", DEVICES, ROUNDS);
            double longest = 0;
            bool blocked = false, allProbed = true;
            for (int i = 0; i < ROUNDS && !blocked; ++i) {
                forgetIdentities(d);
                {
                    std::lock_guard g(d.lock);
                    d.devices = d.probes = 0;
                }
                app.longest = {};
                const auto start = bench::Clock::now();
                d.poll();
                const auto front = bench::Clock::now() - start;
                while (d._polling) {
                    if (bench::Clock::now() - start > ROUND_LIMIT) {
                        blocked = true;
                        break;
                    }
                    QCoreApplication::processEvents(QEventLoop::AllEvents, 100);
                }
                const double wall = bench::ms(bench::Clock::now() - start).count();
                const double stall = bench::ms(std::max(front, app.longest)).count();
                longest = std::max(longest, stall);
                std::lock_guard g(d.lock);
                const bool probed = d.probes == DEVICES && int(d._isFM.size()) == DEVICES;
                allProbed = allProbed && probed;
                printf("  round %2d: %2d probes, %2d identified, round %5.0f ms, longest main-thread "
                       "stall %.2f ms%s\n",
                       i + 1, d.probes, int(d._isFM.size()), wall, stall,
                       blocked ? " (BLOCKED)" : "");
                if (getenv("BM_BENCH_VERBOSE"))
                    fprintf(stderr, "    front half %.2f ms, longest event %.2f ms (%s)\n",
                            bench::ms(front).count(), bench::ms(app.longest).count(),
                            app.longestWhat.c_str());
            }
            const bool ok = !blocked && allProbed && longest < STALL_TARGET_MS;
            printf("  longest main-thread stall %.2f ms; target: every round ends and probes all "
                   "%d, stall under %.0f ms: %s\n",
                   longest, DEVICES, STALL_TARGET_MS, ok ? "ok" : "NOT MET");
            status = ok ? 0 : 1;
        }
    }
    FMSpawnSpec spec;
    spec.argv = {ADB, "kill-server"};
    FMRun(spec, {});
    std::filesystem::remove_all(root);
    return status;
}

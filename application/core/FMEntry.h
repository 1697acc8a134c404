// The executable's entry: the three process modes, the port of the application's own adb server,
// and the environment that every child process inherits.
#pragma once

#include <QString>

#include <sys/types.h>

#include <atomic>
#include <functional>
#include <string>
#include <vector>

class FMElevator;
class FMIPadViewer;

// ---- Process modes ------------------------------------------------------------------------------

enum class FMProcessMode {
    Normal,     // the menu-bar application
    Viewer,     // "--ipad-viewer" uid [front] [quiet]: one cabled iPhone or iPad
    Authorize,  // "--bm-authorize" script [args...]: one update step with administrator rights
};

// The mode of a command line without the program name: the first argument decides, and both
// special modes need at least one argument after their flag. Anything else is the normal mode,
// whose arguments are ignored.
FMProcessMode FMProcessModeFor(const std::vector<std::string> &args);

// ---- The adb port -------------------------------------------------------------------------------

// The TCP port of the application's adb server on 127.0.0.1. Chosen by the entry before the
// event loop runs and not changed afterwards; readable from any thread.
extern std::atomic<int> FMAdbPort;

inline constexpr int FMAdbDefaultPort = 5037;
// Tried in this order when another program holds the default port.
inline const std::vector<int> FMAdbAlternativePorts = {15037, 25037, 35037, 45037};

// What answers on a port of 127.0.0.1.
enum FMPortAnswer {
    FMPortFree = 0,    // nothing accepted a connection within 500 ms (or no socket could be made)
    FMPortAdb = 1,     // an adb server answered "host:version" (with OKAY or FAIL)
    FMPortOther = 2,   // something accepted the connection but did not answer as adb
};
// Probes the port with adb's "host:version" request. Blocks for at most about 0.5 s to connect,
// 1 s to send and 1 s to receive.
int FMAdbPortAnswer(int port);

// The process listening on TCP `port`, 0 when there is none or it cannot be found.
pid_t FMPortOwner(int port);
// True when that process exists and its executable's file name is exactly "adb" (any adb server,
// not only ours, which may hold the port without answering yet).
bool FMPortOwnerIsAdb(int port);
// A name for the user of the program holding the port: the bundle's display name (or bundle name)
// for an executable inside a ".app" bundle, else the executable's file name; "" when unknown.
QString FMPortOwnerName(int port);

// The preferred port: BM_ADB_PORT when it holds a port number, else 5037.
int FMPreferredAdbPort();

// The port choice: `preferred` unless it is held by something that is not an adb server; then
// the first alternative that is free or answers as adb; `preferred` when none is. The probes are
// parameters so that the rule can be tested on ports of the test's own.
int FMChooseAdbPort(int preferred, const std::vector<int> &alternatives,
                    const std::function<int(int)> &answer = FMAdbPortAnswer,
                    const std::function<bool(int)> &ownerIsAdb = FMPortOwnerIsAdb);

// ---- The normal mode's environment ------------------------------------------------------------

// Sets, with overwrite, what every child inherits: ADB_MDNS and ADB_EMU "0",
// ANDROID_ADB_SERVER_PORT (the port), BM_APP_PID (this process), and BM_SUPPORT_DIR and BM_LOG so
// that the scripts and the viewer use the application's support folder and log.
void FMExportChildEnvironment(int adbPort);

// ---- The administrator step ---------------------------------------------------------------------

// The one script that the administrator step runs: the update's swap script as the bundle carries
// it. "" outside a bundle.
std::string FMBundleSwapScript();

// Runs "/bin/bash" with the script and its arguments (each one word, unchanged) with
// administrator rights, asking with L("update.adminPrompt"). Only the bundle's own swap script is
// run: `args[0]` (the script) must have exactly the content of FMBundleSwapScript(), and the
// bundle's copy is what runs, so that the file that was checked cannot be swapped before it is
// read. A refusal or failure writes a line to the system log and gives 1; success gives 0.
int FMAuthorizeMain(const std::vector<std::string> &args, FMElevator &elevator);

// ---- The viewer mode ----------------------------------------------------------------------------

// Configures the viewer from "uid [front] [quiet]": uid, its flags, the support folder and the
// viewer folder (support folder + "/ipad/" + uid). False for a uid that is not usable as a folder
// name.
bool FMConfigureViewer(FMIPadViewer &viewer, const std::vector<std::string> &args);

// ---- main ---------------------------------------------------------------------------------------

// The whole entry: picks the mode and runs it; returns the process's exit status.
int FMMain(int argc, char **argv);

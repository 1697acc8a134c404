// devsim: simulated Android devices for the engine's and the application's tests and the demo.
#include <poll.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <iostream>
#include <sstream>

#include "devsim/devsim.h"

extern "C" {
#include <libavutil/log.h>
}

namespace {

// Turns the command line into one set of options per simulated device, starts them all as a farm,
// then serves text commands from standard input until SIGTERM or SIGINT arrives. Both modes share
// this path: "device" is a farm that accepts neither --device nor --count, so it holds one device.
// Options are parsed in full and profiles checked before signals are blocked, and signals are
// blocked before the farm starts. Exit status 2 means bad arguments or a bad profile, 1 a failed
// start, 0 a stop by signal.
void usage() {
    fprintf(stderr,
            "usage: devsim device --profile NAME|FILE [--register connect|emulator|none]\n"
            "                     [--state device|unauthorized|offline] [--adb PATH] [--adb-port N]\n"
            "                     [--log FILE] [--root DIR] [--usb-root DIR] [--wait-for-server]\n"
            "                     [--fault NAME[=VALUE]]...\n"
            "       devsim farm   (--profile NAME|FILE --count N | --device NAME|FILE[@connect|@emulator]...)\n"
            "                     [--count N] [...same options...]\n");
}

}  // namespace

int main(int argc, char **argv) {
    if (argc < 2 || (strcmp(argv[1], "device") != 0 && strcmp(argv[1], "farm") != 0)) {
        usage();
        return 2;
    }
    bool farm = strcmp(argv[1], "farm") == 0;
    av_log_set_level(AV_LOG_ERROR);  // the encoders' statistics are not devsim's output
    devsim::DeviceOptions o;
    int count = 0;
    std::vector<std::pair<std::string, std::string>> each;  // --device: profile, registration
    // Read before the arguments, so --adb-port overrides the environment.
    if (const char *p = getenv("ANDROID_ADB_SERVER_PORT")) o.adb_port = static_cast<uint16_t>(atoi(p));
    for (int i = 2; i < argc; i++) {
        std::string a = argv[i];
        // Takes the argument after the option and moves i past it, so the loop doesn't parse the
        // value as an option. Ends the process when nothing follows.
        auto value = [&]() -> std::string {
            if (i + 1 >= argc) {
                usage();
                exit(2);
            }
            return argv[++i];
        };
        if (a == "--profile") o.profile = value();
        else if (a == "--register") {
            std::string v = value();
            if (v == "connect") o.registration = devsim::Register::connect;
            else if (v == "emulator") o.registration = devsim::Register::emulator;
            else if (v == "none") o.registration = devsim::Register::none;
            else { usage(); return 2; }
        } else if (a == "--state") {
            std::string v = value();
            if (v == "device") o.state = devsim::State::device;
            else if (v == "unauthorized") o.state = devsim::State::unauthorized;
            else if (v == "offline") o.state = devsim::State::offline;
            else { usage(); return 2; }
        } else if (a == "--adb") o.adb = value();
        else if (a == "--adb-port") o.adb_port = static_cast<uint16_t>(atoi(value().c_str()));
        else if (a == "--log") o.log_file = value();
        else if (a == "--root") o.root = value();
        else if (a == "--fault") o.faults.push_back(value());
        else if (a == "--usb-root") o.usb_root = value();
        else if (a == "--wait-for-server") o.start_server = false;
        else if (a == "--device" && farm) {
            std::string v = value();
            // The last '@' splits the entry: "a@b@connect" gives profile "a@b" and registration
            // "connect". Without '@', at is npos and the substr below keeps the whole text.
            size_t at = v.rfind('@');
            std::string reg = at == std::string::npos ? "" : v.substr(at + 1);
            if (!reg.empty() && reg != "connect" && reg != "emulator") {
                usage();
                return 2;
            }
            each.emplace_back(v.substr(0, at), reg);
        } else if (a == "--count" && farm) count = atoi(value().c_str());
        else { usage(); return 2; }
    }
    // Zero stands for "not given": three --device entries then make three devices, and no entries
    // make one.
    if (count == 0) count = each.empty() ? 1 : static_cast<int>(each.size());
    if (count < 1 || count > 500) {
        usage();
        return 2;
    }
    // The farm's devices: --device entries in turn (repeated up to --count), else the profile.
    std::vector<devsim::DeviceOptions> all;
    for (int i = 0; i < count; i++) {
        // Copied only after parsing ends, so shared options apply to every device wherever they
        // stand on the command line.
        devsim::DeviceOptions one = o;
        if (!each.empty()) {
            // Two entries A and B with a count of 5 give A, B, A, B, A; a count of 1 uses A alone.
            const auto &e = each[static_cast<size_t>(i) % each.size()];
            one.profile = e.first;
            // An entry without a suffix matches neither test and keeps the registration from
            // --register.
            if (e.second == "connect") one.registration = devsim::Register::connect;
            if (e.second == "emulator") one.registration = devsim::Register::emulator;
        }
        all.push_back(one);
    }
    // A bad profile is the caller's mistake: said before anything starts, with status 2.
    for (const auto &one : all) {
        std::string error;
        if (!devsim::check_profile(one.profile, &error)) {
            fprintf(stderr, "devsim: %s\n", error.c_str());
            return 2;
        }
    }
    // SIGTERM and SIGINT are taken by the main loop; every thread inherits the block.
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGINT);
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    // Writing to a socket or pipe whose reader has gone then fails with EPIPE instead of killing
    // the whole farm.
    signal(SIGPIPE, SIG_IGN);
    // The signals must already be blocked here, or their default action would end the process
    // before poll sees them.
    int sfd = signalfd(-1, &set, SFD_CLOEXEC);

    devsim::Farm devices(all);
    std::string error;
    if (!devices.start(&error)) {
        fprintf(stderr, "devsim: %s\n", error.c_str());
        return 1;
    }
    for (auto *d : devices.devices()) printf("device %s %u\n", d->serial().c_str(), d->port());
    // Standard output is fully buffered on a pipe, so without the flush a parent process could
    // wait forever for these lines.
    fflush(stdout);

    // Commands on standard input: "[SERIAL] COMMAND ARGS"; one answer line each.
    std::string pending;
    bool stdin_open = true;
    for (;;) {
        // poll skips a negative descriptor. After end of input this keeps the loop asleep until a
        // signal, instead of waking constantly on a closed pipe.
        pollfd fds[2] = {{sfd, POLLIN, 0}, {stdin_open ? 0 : -1, POLLIN, 0}};
        if (poll(fds, 2, -1) < 0) continue;
        if (fds[0].revents & POLLIN) break;
        // A pipe closed by its writer can report POLLHUP without POLLIN; read then returns 0 and
        // marks the input closed.
        if (fds[1].revents & (POLLIN | POLLHUP)) {
            char buf[4096];
            ssize_t n = read(0, buf, sizeof buf);
            if (n <= 0) {
                stdin_open = false;
                continue;
            }
            // One read may hold half a command or several, so text stays here until its newline
            // arrives. A last line without a newline is not run.
            pending.append(buf, static_cast<size_t>(n));
            size_t nl;
            while ((nl = pending.find('\n')) != std::string::npos) {
                std::string line = pending.substr(0, nl);
                pending.erase(0, nl + 1);
                std::istringstream ls(line);
                std::string first;
                ls >> first;
                devsim::Device *target = devices.find(first);
                std::string rest = line;
                if (target) {
                    // With a device called S1, "S1  screen on" becomes "screen on". Searching for
                    // the word also skips blanks before it.
                    rest = line.substr(line.find(first) + first.size());
                    rest.erase(0, rest.find_first_not_of(' '));
                } else {
                    // The first word names no device, so the whole line goes to the first one;
                    // count is at least 1 by now.
                    target = devices.devices().front();
                }
                std::string answer = target->command(rest);
                printf("%s\n", answer.c_str());
                fflush(stdout);
            }
        }
    }
    for (auto *d : devices.devices()) d->stop();
    return 0;
}

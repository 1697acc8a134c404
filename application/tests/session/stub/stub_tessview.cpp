// A stand-in for the engine in session tests: it records how it was started (arguments,
// environment, open descriptors) as one JSON line appended to $BM_STUB_RECORD, then runs until
// SIGTERM (status 0) or until the file "stub_exit" appears in $BRISKO_DEV_DIR, whose number it
// removes and exits with (the user closing the window, a disconnect, a start failure).
#include <nlohmann/json.hpp>

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

extern char **environ;

namespace {

volatile sig_atomic_t g_term = 0;

void onTerm(int) { g_term = 1; }

}  // namespace

int main(int argc, char **argv) {
    struct sigaction sa {};
    sa.sa_handler = onTerm;
    sigaction(SIGTERM, &sa, nullptr);

    nlohmann::json rec;
    rec["pid"] = getpid();
    rec["args"] = nlohmann::json::array();
    for (int i = 1; i < argc; ++i)
        rec["args"].push_back(argv[i]);
    rec["env"] = nlohmann::json::object();
    for (char **e = environ; *e; ++e) {
        std::string entry(*e);
        const auto eq = entry.find('=');
        rec["env"][entry.substr(0, eq)] = eq == std::string::npos ? "" : entry.substr(eq + 1);
    }
    // Descriptors open at start, with what they point at.
    rec["fds"] = nlohmann::json::object();
    if (DIR *d = opendir("/proc/self/fd")) {
        const int own = dirfd(d);
        while (dirent *ent = readdir(d)) {
            if (ent->d_name[0] == '.' || std::atoi(ent->d_name) == own)
                continue;
            char target[4096];
            const std::string link = std::string("/proc/self/fd/") + ent->d_name;
            const ssize_t n = readlink(link.c_str(), target, sizeof target - 1);
            rec["fds"][ent->d_name] = n > 0 ? std::string(target, static_cast<size_t>(n)) : "";
        }
        closedir(d);
    }
    if (const char *path = std::getenv("BM_STUB_RECORD")) {
        // One write per line, so that engines of parallel sessions do not interleave.
        const std::string line = rec.dump() + "\n";
        const int fd = open(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
        if (fd >= 0) {
            (void)!write(fd, line.data(), line.size());
            close(fd);
        }
    }

    const char *dir = std::getenv("BRISKO_DEV_DIR");
    const std::string control = std::string(dir ? dir : ".") + "/stub_exit";
    while (!g_term) {
        std::ifstream in(control);
        if (in) {
            int status = 0;
            in >> status;
            unlink(control.c_str());
            return status;
        }
        usleep(10000);
    }
    return 0;
}

/*
 * Locates files next to the running program and checks whether a command can be found through
 * PATH. The two functions are independent and keep no state.
 */
#include "util/file.h"

#include <climits>
#include <cstdlib>
#include <cstring>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "util/log.h"

#define TV_EXECUTABLE_PATH_MAX 1024

char *tv_file_get_local_path(const char *name) {
    char raw[PATH_MAX];
    // readlink adds no terminator, so one byte is held back for the one written below.
    ssize_t len = readlink("/proc/self/exe", raw, sizeof(raw) - 1);
    if (len < 0) {
        LOGE("Could not get executable path");
        return nullptr;
    }
    raw[len] = '\0';
    char resolved[PATH_MAX];
    if (!realpath(raw, resolved)) {
        LOGE("Could not get executable path");
        return nullptr;
    }
    // The limit counts the terminator and applies to the executable's path, not to the path built
    // from it.
    size_t need = strlen(resolved) + 1;
    if (need > TV_EXECUTABLE_PATH_MAX) {
        LOGE("Executable path buffer too small; need %u bytes", (unsigned) need);
        return nullptr;
    }
    char *slash = strrchr(resolved, '/');
    if (!slash) {
        LOGE("Unexpected executable path: \"%s\" (it should contain a '%c')", resolved, '/');
        return nullptr;
    }
    std::string path(resolved, (size_t) (slash - resolved));
    path += '/';
    path += name;
    char *out = strdup(path.c_str());
    if (!out) {
        LOG_OOM();
    }
    return out;
}

bool tv_file_executable_exists(const char *name) {
    const char *env = getenv("PATH");
    if (!env) {
        return false;
    }
    std::string paths(env);
    size_t start = 0;
    while (start <= paths.size()) {
        size_t end = paths.find(':', start);
        if (end == std::string::npos) {
            end = paths.size();
        }
        std::string candidate = paths.substr(start, end - start) + "/" + name;
        struct stat sb;
        // stat follows symbolic links, so a link to an executable counts; the regular-file test
        // rejects directories, which usually carry the execute bit too.
        if (!stat(candidate.c_str(), &sb) && S_ISREG(sb.st_mode) && (sb.st_mode & S_IXUSR)) {
            return true;
        }
        start = end + 1;
    }
    return false;
}

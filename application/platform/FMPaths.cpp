/*
 * Works out the application's folders from the environment and its bundle from the running
 * executable's path. Apart from the bundle override, which a mutex guards, nothing is kept between
 * calls. Most functions only build text and do not check that the path exists; tempDir is the one
 * that creates a folder and insists on its owner and mode. An empty string means that there is no
 * such place, and the bundle functions pass it on.
 */
#include "FMPaths.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <mutex>

namespace {

// Unset and empty variables look the same to the callers.
std::string env(const char *name) {
    const char *v = std::getenv(name);
    return v ? v : "";
}

// An XDG base folder: the variable when it is absolute, else home + fallback.
std::string xdg(const char *name, const char *fallback) {
    // With XDG_DATA_HOME set to the relative "data", the result is home + "/.local/share".
    std::string v = env(name);
    if (!v.empty() && v[0] == '/')
        return v;
    return FMPaths::home() + "/" + fallback;
}

std::mutex s_bundleMutex;
std::string s_bundleOverride;

// A folder of ours with mode 0700: created when missing, refused when it is not a real folder
// of this user.
bool privateDir(const std::string &dir) {
    std::error_code ec;
    // The error is ignored because the checks below judge what is really there, whether it was
    // just created or not.
    std::filesystem::create_directories(dir, ec);
    struct stat st;
    // lstat does not follow links, so a symbolic link is refused even when it leads to a proper
    // folder. Type and owner are checked before chmod touches anything.
    if (::lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::getuid())
        return false;
    if ((st.st_mode & 0777) != 0700 && ::chmod(dir.c_str(), 0700) != 0)
        return false;
    return true;
}

}  // namespace

std::string FMPaths::home() {
    std::string h = env("HOME");
    if (!h.empty())
        return h;
    if (passwd *pw = ::getpwuid(::getuid()); pw && pw->pw_dir)
        return pw->pw_dir;
    return "/";
}

std::string FMPaths::supportDir() { return xdg("XDG_DATA_HOME", ".local/share") + "/BriskoMirror"; }

std::string FMPaths::formerSupportDir() {
    return xdg("XDG_DATA_HOME", ".local/share") + "/FieldMirror";
}

std::string FMPaths::logFile() {
    return xdg("XDG_STATE_HOME", ".local/state") + "/BriskoMirror/BriskoMirror.log";
}

std::string FMPaths::tempDir() {
    std::string runtime = env("XDG_RUNTIME_DIR");
    // A runtime folder that is missing, or in which no private folder can be had, is not an error:
    // the cache folder is tried next.
    if (!runtime.empty() && runtime[0] == '/' && std::filesystem::is_directory(runtime)) {
        std::string dir = runtime + "/BriskoMirror";
        if (privateDir(dir))
            return dir;
    }
    std::string dir = xdg("XDG_CACHE_HOME", ".cache") + "/BriskoMirror/tmp";
    return privateDir(dir) ? dir : "";
}

// Looks at names only, not at the disk: "/opt/X.app/Contents/MacOS/exe" gives "/opt/X.app", and a
// different name at any of the three levels gives "".
std::string FMPaths::bundleDirFor(const std::string &executable) {
    std::filesystem::path exe(executable);
    std::filesystem::path macos = exe.parent_path();
    std::filesystem::path contents = macos.parent_path();
    if (macos.filename() != "MacOS" || contents.filename() != "Contents")
        return {};
    std::filesystem::path bundle = contents.parent_path();
    if (bundle.extension() != ".app")
        return {};
    return bundle.string();
}

std::string FMPaths::bundleDir() {
    {
        // The lock covers only the override and is released before the executable's link is read.
        std::lock_guard g(s_bundleMutex);
        if (!s_bundleOverride.empty())
            return s_bundleOverride;
    }
    return bundleDirFor(executable());
}

// An empty `dir` removes the override, and bundleDir goes back to the executable's path.
void FMPaths::setBundleDir(const std::string &dir) {
    std::lock_guard g(s_bundleMutex);
    s_bundleOverride = dir;
}

std::string FMPaths::contentsDir() {
    std::string b = bundleDir();
    return b.empty() ? "" : b + "/Contents";
}

std::string FMPaths::resourcesDir() {
    std::string b = bundleDir();
    return b.empty() ? "" : b + "/Contents/Resources";
}

std::string FMPaths::resource(const std::string &name) {
    std::string r = resourcesDir();
    return r.empty() ? "" : r + "/" + name;
}

std::string FMPaths::executable() {
    std::error_code ec;
    auto p = std::filesystem::read_symlink("/proc/self/exe", ec);
    return ec ? "" : p.string();
}

/*
 * Gives each test a fresh folder tree and points the environment at it, and supplies the
 * process-wide QApplication, event-loop waiting, file helpers and port probing. The environment
 * variables stay changed after a test; the next SetUp() replaces them, taking its base folder from
 * BM_TEST_TMP_BASE so that trees do not nest.
 */
#include "FMTestSupport.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <QApplication>
#include <QElapsedTimer>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

void FMTestApp() {
    if (QCoreApplication::instance())
        return;
    // QApplication keeps references to argc and argv, so they must live as long as it does; it is
    // never deleted.
    static int argc = 1;
    static char name[] = "bm-tests";
    static char *argv[] = {name, nullptr};
    static QApplication *app = new QApplication(argc, argv);
    (void)app;
}

void FMTestEnv::SetUp() {
    const char *base = std::getenv("BM_TEST_TMP_BASE");
    if (!base) {
        // The first test of the process remembers where temporary folders go, before TMPDIR
        // points into a test's own tree.
        const char *t = std::getenv("TMPDIR");
        setenv("BM_TEST_TMP_BASE", t && *t ? t : "/tmp", 1);
        base = std::getenv("BM_TEST_TMP_BASE");
    }
    std::string tmpl = std::string(base) + "/bm-test-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    // Set only once mkdtemp() has filled in the X's of the name. On failure the assertion leaves
    // SetUp() with root empty, and TearDown() then removes nothing.
    root = tmpl;
    home = root + "/home";
    for (const char *d : {"/home", "/tmp", "/data", "/state", "/cache", "/config", "/run"})
        std::filesystem::create_directories(root + d);
    ::chmod((root + "/run").c_str(), 0700);
    setenv("HOME", home.c_str(), 1);
    setenv("TMPDIR", (root + "/tmp").c_str(), 1);
    setenv("XDG_DATA_HOME", (root + "/data").c_str(), 1);
    setenv("XDG_STATE_HOME", (root + "/state").c_str(), 1);
    setenv("XDG_CACHE_HOME", (root + "/cache").c_str(), 1);
    setenv("XDG_CONFIG_HOME", (root + "/config").c_str(), 1);
    setenv("XDG_RUNTIME_DIR", (root + "/run").c_str(), 1);
}

void FMTestEnv::TearDown() {
    std::error_code ec;
    if (!root.empty())
        std::filesystem::remove_all(root, ec);
}

bool FMPumpUntil(const std::function<bool()> &done, int guardMs) {
    QElapsedTimer t;
    t.start();
    while (!done()) {
        if (t.elapsed() > guardMs)
            return false;
        // Handles pending events without waiting for new ones, so conditions outside Qt, such as a
        // file appearing or a child exiting, are polled as well.
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    }
    return true;
}

std::string FMReadFile(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    // A missing file reads as an empty string, which lets callers poll for a file that is yet to
    // be written.
    s << in.rdbuf();
    return s.str();
}

void FMWriteFile(const std::string &path, const std::string &data) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << data;
}

void FMCopyBundle(const std::string &dest) {
    std::filesystem::create_directories(std::filesystem::path(dest).parent_path());
    // Without an overwrite option, files already present at dest make this throw.
    std::filesystem::copy(BM_BUNDLE_DIR, dest, std::filesystem::copy_options::recursive);
}

int FMFreeLoopbackPort(int type) {
    const int fd = ::socket(AF_INET, type | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    // The port is still 0 here, which asks the kernel to choose one; getsockname() writes the
    // choice back into the same struct.
    const bool ok = ::bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0 &&
                    ::getsockname(fd, reinterpret_cast<sockaddr *>(&a), &len) == 0;
    ::close(fd);
    return ok ? ntohs(a.sin_port) : 0;
}

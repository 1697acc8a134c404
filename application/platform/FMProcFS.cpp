/*
 * Reads facts about processes from /proc: their executables, arguments, environments and listening
 * TCP ports. The reading functions are thin wrappers around parsers that take plain text, so the
 * parsing can be used without a live process. FMProcTCPListener joins two sources: the socket
 * tables give the inodes that listen on a port, and the descriptor links of each process show who
 * holds them. Processes may end at any moment, so a failed read yields an empty result or a
 * skipped entry instead of an error.
 */
#include "FMProcFS.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string_view>

namespace {

std::string procPath(pid_t pid, const char *entry) {
    return "/proc/" + std::to_string(pid) + "/" + entry;
}

// Reads until end of file rather than asking for the size first, since files in /proc usually
// report a size of 0. A file that cannot be opened looks the same as an empty one.
std::string readWhole(const std::string &path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return {};
    std::string data;
    char buf[8192];
    ssize_t n;
    while ((n = ::read(fd, buf, sizeof buf)) > 0)
        data.append(buf, static_cast<std::size_t>(n));
    ::close(fd);
    return data;
}

// Each part ends at a NUL or at the end of the data. "a", NUL, NUL, "b", NUL gives "a", "" and
// "b": empty arguments in the middle are kept, and the final NUL adds no extra part.
std::vector<std::string> splitNul(const std::string &data) {
    std::vector<std::string> parts;
    std::size_t start = 0;
    while (start < data.size()) {
        std::size_t end = data.find('\0', start);
        if (end == std::string::npos)
            end = data.size();
        parts.push_back(data.substr(start, end - start));
        start = end + 1;
    }
    return parts;
}

// Falls back to the path as given when it cannot be resolved, for instance because the file no
// longer exists.
std::string canonical(const std::string &path) {
    std::error_code ec;
    auto c = std::filesystem::canonical(path, ec);
    return ec ? path : c.string();
}

}  // namespace

std::string FMProcExe(pid_t pid) {
    if (pid <= 0)
        return {};
    char buf[4096];
    // readlink writes no terminating zero, so the string is built from the returned length.
    ssize_t n = ::readlink(procPath(pid, "exe").c_str(), buf, sizeof buf - 1);
    if (n <= 0)
        return {};
    std::string exe(buf, static_cast<std::size_t>(n));
    // Linux adds this suffix once the running file has been unlinked. Without it, a program whose
    // file was replaced while running still matches its path: "/opt/app (deleted)" becomes
    // "/opt/app".
    const std::string deleted = " (deleted)";
    if (exe.size() > deleted.size() && exe.ends_with(deleted))
        exe.resize(exe.size() - deleted.size());
    return exe;
}

std::vector<std::string> FMProcCmdline(pid_t pid) {
    if (pid <= 0)
        return {};
    return FMParseProcCmdline(readWhole(procPath(pid, "cmdline")));
}

std::map<std::string, std::string> FMProcEnviron(pid_t pid) {
    if (pid <= 0)
        return {};
    return FMParseProcEnviron(readWhole(procPath(pid, "environ")));
}

std::vector<std::string> FMParseProcCmdline(const std::string &data) { return splitNul(data); }

// Splits at the first "=", so "A=b=c" gives A the value "b=c". Entries without a name or without
// "=" are skipped, and emplace keeps the first of duplicate names.
std::map<std::string, std::string> FMParseProcEnviron(const std::string &data) {
    std::map<std::string, std::string> env;
    for (const auto &entry : splitNul(data)) {
        std::size_t eq = entry.find('=');
        if (eq == std::string::npos || eq == 0)
            continue;
        env.emplace(entry.substr(0, eq), entry.substr(eq + 1));
    }
    return env;
}

std::vector<pid_t> FMProcPids() {
    std::vector<pid_t> pids;
    DIR *d = ::opendir("/proc");
    if (!d)
        return pids;
    while (dirent *e = ::readdir(d)) {
        char *end = nullptr;
        long v = std::strtol(e->d_name, &end, 10);
        // The whole name must be a number, which leaves out entries such as "self" and "net".
        if (end && *end == '\0' && v > 0)
            pids.push_back(static_cast<pid_t>(v));
    }
    ::closedir(d);
    std::sort(pids.begin(), pids.end());
    return pids;
}

bool FMProcIsProgram(pid_t pid, const std::string &exePath) {
    std::string exe = FMProcExe(pid);
    if (exe.empty() || exePath.empty())
        return false;
    // The plain comparison spares the file system lookups in the usual case; the canonical one
    // also matches paths that differ only by symbolic links.
    return exe == exePath || canonical(exe) == canonical(exePath);
}

bool FMProcHasArg(pid_t pid, const std::string &arg) {
    auto args = FMProcCmdline(pid);
    return std::find(args.begin(), args.end(), arg) != args.end();
}

std::vector<unsigned long> FMProcTCPListenInodes(int port, const std::string &procRoot) {
    std::vector<unsigned long> inodes;
    if (port <= 0 || port > 65535)
        return inodes;
    // A listening IPv6 socket is listed only in tcp6, even when it takes IPv4 connections too, so
    // both tables are read. A table that cannot be opened contributes nothing.
    for (const char *file : {"/net/tcp", "/net/tcp6"}) {
        std::ifstream in(procRoot + file);
        std::ostringstream text;
        text << in.rdbuf();
        for (unsigned long inode : FMParseTCPListenInodes(text.str(), port))
            inodes.push_back(inode);
    }
    return inodes;
}

std::vector<unsigned long> FMParseTCPListenInodes(const std::string &table, int port) {
    // Read in place (no stream per line): the tables list every socket of the system.
    std::vector<unsigned long> inodes;
    auto blank = [](char c) { return c == ' ' || (c >= '\t' && c <= '\r'); };
    // `at` stays on the newline before the next row, so the title line is skipped and an empty
    // table ends the loop at once.
    std::size_t at = table.find('\n');  // column titles
    while (at != std::string::npos && at < table.size()) {
        const std::size_t begin = at + 1;
        std::size_t end = table.find('\n', begin);
        if (end == std::string::npos)
            end = table.size();
        at = end;
        // sl local_address rem_address st tx_queue:rx_queue tr:tm->when retrnsmt uid timeout
        // inode ...
        std::string_view fields[10];
        std::size_t n = 0, p = begin;
        while (n < 10) {
            while (p < end && blank(table[p]))
                ++p;
            if (p == end)
                break;
            const std::size_t start = p;
            while (p < end && !blank(table[p]))
                ++p;
            // The views point into `table`, which outlives them, so no field is copied here.
            fields[n++] = std::string_view(table).substr(start, p - start);
        }
        if (n < 10)
            continue;
        // The inode as a stream reads an unsigned long: an optional sign, then decimal digits.
        const std::string inodeText(fields[9]);
        // strtoul sets errno on overflow but does not clear it on success, so an old value would
        // otherwise look like a failure.
        errno = 0;
        char *stop = nullptr;
        const unsigned long inode = std::strtoul(inodeText.c_str(), &stop, 10);
        const std::size_t sign = inodeText[0] == '+' || inodeText[0] == '-' ? 1 : 0;
        if (errno == ERANGE || inodeText.size() <= sign || !std::isdigit(static_cast<unsigned char>(inodeText[sign])))
            continue;
        const std::string_view local = fields[1];
        const std::size_t colon = local.rfind(':');
        if (colon == std::string_view::npos || fields[3] != "0A")  // 0A: LISTEN
            continue;
        const std::string portText(local.substr(colon + 1));
        // The port is in hexadecimal: a local address ending in ":1F90" is port 8080. Inode 0 is
        // left out because it names no socket to look for.
        if (std::strtol(portText.c_str(), nullptr, 16) == port && inode != 0)
            inodes.push_back(inode);
    }
    return inodes;
}

// Returns the lowest matching pid when several processes share the socket, as after a fork,
// because FMProcPids is sorted. The result is 0 when nobody listens or when the holder's
// descriptors cannot be read.
pid_t FMProcTCPListener(int port) {
    auto inodes = FMProcTCPListenInodes(port);
    if (inodes.empty())
        return 0;
    std::vector<std::string> wanted;
    // A descriptor's link to a socket reads "socket:[12345]", with the inode in the brackets.
    for (unsigned long i : inodes)
        wanted.push_back("socket:[" + std::to_string(i) + "]");
    for (pid_t pid : FMProcPids()) {
        std::string fdDir = procPath(pid, "fd");
        DIR *d = ::opendir(fdDir.c_str());
        // The process has ended or belongs to another user; the search goes on with the next one.
        if (!d)
            continue;
        bool found = false;
        while (dirent *e = ::readdir(d)) {
            if (e->d_name[0] == '.')
                continue;
            // A longer link target is cut to 63 characters, which does no harm: the longest socket
            // text, with a 20-digit inode, has 29.
            char buf[64];
            ssize_t n = ::readlinkat(dirfd(d), e->d_name, buf, sizeof buf - 1);
            if (n <= 0)
                continue;
            std::string target(buf, static_cast<std::size_t>(n));
            if (std::find(wanted.begin(), wanted.end(), target) != wanted.end()) {
                found = true;
                break;
            }
        }
        ::closedir(d);
        if (found)
            return pid;
    }
    return 0;
}

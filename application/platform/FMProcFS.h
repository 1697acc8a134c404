// What /proc tells about other processes: their program, command line and environment, the
// program that listens on a TCP port, and whether a pid still runs the program it did.
#pragma once

#include <sys/types.h>

#include <map>
#include <string>
#include <vector>

// The executable's path ("" when the process is gone or not readable); a deleted or replaced
// executable keeps its path without the kernel's " (deleted)" mark.
std::string FMProcExe(pid_t pid);
// The arguments, argv[0] first; empty when unreadable (or a zombie).
std::vector<std::string> FMProcCmdline(pid_t pid);
// The environment the process was started with.
std::map<std::string, std::string> FMProcEnviron(pid_t pid);
// The same from the bytes of /proc/<pid>/cmdline and /proc/<pid>/environ.
std::vector<std::string> FMParseProcCmdline(const std::string &data);
std::map<std::string, std::string> FMParseProcEnviron(const std::string &data);
// Every pid in /proc, ascending.
std::vector<pid_t> FMProcPids();

// True while `pid` runs the program at `exePath` (compared as canonical paths). Check this before
// signalling a pid read from a file or a table: pids are reused.
bool FMProcIsProgram(pid_t pid, const std::string &exePath);
// True while `pid` runs with `arg` as one of its arguments (a script run by an interpreter).
bool FMProcHasArg(pid_t pid, const std::string &arg);

// Socket inodes listening on TCP `port` (IPv4 and IPv6, any address), from /proc/net/tcp{,6}.
std::vector<unsigned long> FMProcTCPListenInodes(int port, const std::string &procRoot = "/proc");
// The same from the text of one of those tables.
std::vector<unsigned long> FMParseTCPListenInodes(const std::string &table, int port);
// The process holding a socket that listens on TCP `port`; 0 when none is found (or its
// descriptors are not ours to read). The lowest pid wins when several share the socket.
pid_t FMProcTCPListener(int port);

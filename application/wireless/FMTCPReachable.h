// The TCP connect test used wherever the application asks whether an address answers: the adb
// server's port before every adb command, Wi-Fi candidates of headsets, and the wakes.
#pragma once

#include <QString>

// True when a TCP connection to the numeric host (IPv4, or IPv6 without brackets) and port is
// made within `timeoutMs`. A host name is never looked up: it gives false, as does anything that
// fails before the connection could be tried.
bool FMTCPReachable(const QString &host, int port, int timeoutMs);

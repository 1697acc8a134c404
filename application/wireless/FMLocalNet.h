// The computer's IPv4 address list as the Wi-Fi code compares it.
#pragma once

#include <QString>
#include <QStringList>

// The IPv4 addresses of every interface that is not loopback (up or not), dotted, sorted as
// text and joined with ","; "" when there is none.
QString FMLocalIPv4s();

// What the silent restart concludes from the headset's state answer.
struct FMSilentVerdict {
    QString result;  // one of the four results of the log line
    int port = 0;    // the TLS port found, 0 when none
    bool restart = false;
};
// `ownAddresses`: the computer's addresses, which do not count as another device.
FMSilentVerdict FMJudgeSilentState(const QString &output, const QStringList &ownAddresses);

#include "FMLocalNet.h"

#include "platform/FMNetInterfaces.h"

#include <QRegularExpression>

#include <algorithm>

QString FMLocalIPv4s() {
    QStringList list;
    const FMInterfaceProvider &provider = FMInterfaces();
    for (const FMNetInterface &i : provider.ipv4()) {
        if (i.loopback)
            continue;
        const QString a = FMIPv4Text(i.addr);
        if (!list.contains(a))
            list << a;
    }
    std::sort(list.begin(), list.end());
    return list.join(',');
}

namespace {
// The text after `key` up to the first white space ("" when the key is absent).
QString valueAfter(const QString &text, const QString &key) {
    const int at = text.indexOf(key);
    if (at < 0)
        return QString();
    const QString rest = text.mid(at + key.size());
    int end = 0;
    while (end < rest.size() && !rest[end].isSpace())
        ++end;
    return rest.left(end);
}
}  // namespace

FMSilentVerdict FMJudgeSilentState(const QString &output, const QStringList &ownAddresses) {
    FMSilentVerdict v;
    bool ok = false;
    int port = valueAfter(output, "TLSPORT=").toInt(&ok);
    if (!ok || port <= 0) {
        port = 0;
        if (output.contains("WIFI=1") && output.contains("ADBD=")) {
            for (const QString &part : valueAfter(output, "ADBD=").split(',')) {
                const int p = part.toInt(&ok, 16);
                if (ok && p > 0 && p != 5555) {
                    port = p;
                    break;
                }
            }
        }
    }
    v.port = port;
    if (!output.contains("Proto")) {
        v.result = "not restarted, no answer from the headset";
        return v;
    }
    if (port <= 0) {
        v.result = "not restarted, Wireless debugging is off";
        return v;
    }
    static const QRegularExpression space("\\s+");
    const QString portSuffix = ":" + QString::number(port);
    for (const QString &line : output.split('\n')) {
        const QStringList parts = line.split(space, Qt::SkipEmptyParts);
        if (parts.size() < 6 || !parts[0].startsWith("tcp") || parts[5] != "ESTABLISHED" ||
            !parts[3].endsWith(portSuffix))
            continue;
        const int colon = parts[4].lastIndexOf(':');
        QString remote = colon < 0 ? QString() : parts[4].left(colon);
        if (remote.startsWith("::ffff:"))
            remote = remote.mid(7);
        if (remote.isEmpty() || remote.startsWith("127.") || remote == "::1")
            continue;
        if (!ownAddresses.contains(remote)) {
            v.result = "not restarted, another device is connected";
            return v;
        }
    }
    v.result = "restarted";
    v.restart = true;
    return v;
}

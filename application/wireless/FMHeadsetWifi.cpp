/*
 * Turns the headset's tab-separated report into an FMHeadsetWifi and answers questions about it.
 * Unknown lines, and SAVED or SEEN lines with too few fields, are skipped, so a damaged report
 * leaves gaps instead of failing. An empty report leaves `cur` unset, which wifiJoinCheck takes as
 * no answer.
 */
#include "FMHeadsetWifi.h"

#include <QSet>
#include <QStringList>

bool FMIsNoSSID(const QString &name) { return name.isEmpty() || name == "-" || name == "<unknown ssid>"; }

bool FMHeadsetWifi::onNoNetwork() const { return !cur || FMIsNoSSID(*cur); }

QString FMHeadsetWifi::savedId(const QString &name) const {
    for (const auto &[id, ssid] : saved)
        if (ssid == name)
            return id;
    return QString();
}

FMHeadsetWifi FMParseHeadsetWifi(const QString &report) {
    FMHeadsetWifi w;
    QSet<QString> savedNames;  // the report is from the headset: keep many SAVED lines linear
    for (QString line : report.split('\n')) {
        while (line.endsWith('\r') || line.endsWith('\n'))
            line.chop(1);
        qsizetype lead = 0;
        while (lead < line.size() && line[lead] == '\r')
            ++lead;
        line.remove(0, lead);
        const QStringList f = line.split('\t');
        if (f[0] == "CUR") {
            // A CUR line without a name gives "", which still counts as an answer: on no network.
            w.cur = f.value(1);
        } else if (f[0] == "SAVED" && f.size() >= 3) {
            const QString &id = f[1];
            bool digits = !id.isEmpty() && id.size() <= 9;
            for (QChar c : id)
                digits = digits && c >= '0' && c <= '9';
            // The id later goes into a shell command, so "12" is kept and "12a" dropped.
            if (digits && !savedNames.contains(f[2])) {
                savedNames.insert(f[2]);
                w.saved.append({id, f[2]});
            }
        } else if (f[0] == "SEEN" && f.size() >= 2) {
            bool ok = false;
            int level = f.value(2).trimmed().toInt(&ok);
            if (!ok)
                level = -999;
            if (!w.seen.contains(f[1]) || w.seen.value(f[1]) < level)
                w.seen.insert(f[1], level);
        }
    }
    return w;
}

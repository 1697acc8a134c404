// The announcement probe of headsets mirrored over Wi-Fi; the exit watch reads its misses.
#include "FMDelegate.h"

#include "FMLocalize.h"
#include "wireless/FMUnicastScan.h"
#include "wireless/FMWifiFinder.h"

#include <QSet>

using namespace std::chrono_literals;

void FMDelegate::checkAnnouncements() {
    if (_annBusy || _annTarget.isEmpty())
        return;
    const auto now = _clock->now();
    struct Due {
        QString serial, host;
        QStringList names;
    };
    QList<Due> due;
    for (auto it = _annTarget.cbegin(); it != _annTarget.cend(); ++it) {
        const auto last = _annProbeAt.find(it.key());
        if (last != _annProbeAt.end() && now - *last < 20s)
            continue;
        const int colon = it.value().lastIndexOf(':');
        if (colon < 0)
            continue;
        _annProbeAt.insert(it.key(), now);
        QString host = it.value().left(colon);
        while (host.startsWith('['))
            host.remove(0, 1);
        while (host.endsWith(']'))
            host.chop(1);
        QStringList names{it.key()};
        const QString hw = read(devKey(it.key(), "hwserial")).trimmed();
        if (!hw.isEmpty())
            names << hw;
        due.append({it.key(), host, names});
    }
    if (due.isEmpty())
        return;
    _annBusy = true;
    QStringList hosts;
    for (const Due &d : due)
        if (!hosts.contains(d.host))
            hosts << d.host;
    FMGlobalQueue(FMQoS::Utility)->async([this, hosts, due] {
        const QList<FMUnicastScanHit> hits = FMUnicastScanHosts(hosts, 1.5);
        FMMainQueue()->async([this, hits, due] {
            _annBusy = false;
            const auto at = _clock->now();
            for (const Due &d : due) {
                if (!_annTarget.contains(d.serial))
                    continue;
                bool answered = false;
                for (const FMUnicastScanHit &h : hits)
                    if (h.host == d.host && d.names.contains(FMSerialFromInstance(h.instance)))
                        answered = true;
                if (answered)
                    _annMiss.remove(d.serial);
                else if (!_annMiss.contains(d.serial))
                    _annMiss.insert(d.serial, at);
            }
        });
    });
}

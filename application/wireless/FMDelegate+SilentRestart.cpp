// Switching wireless debugging off and on again on a headset whose announcements stopped,
// unless it is off or another device is connected to it.
#include "FMDelegate.h"

#include "FMLocalize.h"
#include "wireless/FMLocalNet.h"

void FMDelegate::restartSilentWirelessDebugging(const QString &serial, const QString &target, int silentFor,
                                                bool strict) {
    headsetQueue(serial)->async([this, serial, target, silentFor, strict] {
        const bool tcp = target.contains(':');
        if (tcp)
            runADB({"connect", target});
        const QString output = runADB(
            {"-s", target, "shell",
             "echo TLSPORT=$(getprop service.adb.tls.port) WIFI=$(settings get global adb_wifi_enabled) "
             "ADBD=$(cat /proc/net/tcp /proc/net/tcp6 2>/dev/null | awk '$4==\"0A\" && $8==2000 "
             "{split($2,a,\":\"); print a[2]}' | sort -u | tr '\\n' ,); netstat -tnW 2>/dev/null"});
        const QStringList own = strict ? QStringList() : FMLocalIPv4s().split(',', Qt::SkipEmptyParts);
        const FMSilentVerdict verdict = FMJudgeSilentState(output, own);
        if (verdict.restart) {
            runADB({"-s", target, "shell",
                    "setsid nohup sh -c 'settings put global adb_wifi_enabled 0; sleep 1; settings put global "
                    "adb_wifi_enabled 1' </dev/null >/dev/null 2>&1 &"});
            remove(devKey(serial, "wifi_tls"));
        }
        if (tcp) {
            bool running = false;
            FMMainQueue()->sync([&] { running = _sessions.contains(serial); });
            if (!running)
                runADB({"disconnect", target});
        }
        appLog(FMFormat("[%@] wireless debugging was silent for %d s – %@",
                        {serial, QString::number(silentFor), verdict.result}));
    });
}

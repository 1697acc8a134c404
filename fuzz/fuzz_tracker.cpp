// The device tracker's lists: the "host:track-devices" stream split into its frames (four hex
// digits of length, then the list), each frame reduced to the USB devices' lines.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "FMDeviceTracker.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size > 65536) {
        return -1;
    }
    const char *p = reinterpret_cast<const char *>(data);
    size_t pos = 0;
    while (size - pos >= 4) {
        bool ok = false;
        const int len = QByteArray(p + pos, 4).toInt(&ok, 16);
        pos += 4;
        if (!ok || len < 0 || static_cast<size_t>(len) > size - pos) {
            break;
        }
        const QStringList lines =
            FMTrackerUSBLines(QByteArray(p + pos, static_cast<qsizetype>(len)));
        pos += static_cast<size_t>(len);
        for (const QString &line : lines) {
            const QString serial = line.section(u'\t', 0, 0);
            // Network and multicast-DNS devices never count as cabled.
            if (serial.contains(u':') || serial.startsWith(QStringLiteral("adb-")))
                abort();
        }
    }
    return 0;
}

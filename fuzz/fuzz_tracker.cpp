// The device tracker's stream: "host:track-devices" frames split by the tracker's own length
// prefix (four hex digits, then the list), each list reduced to the USB devices' lines.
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
        std::size_t len = 0;
        const bool ok = FMTrackerFrameLength(QByteArray::fromRawData(p + pos, 4), len);
        pos += 4;
        if (!ok || len > 0xffff) {
            if (ok)
                abort();  // four hex digits never say more
            break;
        }
        if (len > size - pos) {
            break;
        }
        const QStringList lines =
            FMTrackerUSBLines(QByteArray::fromRawData(p + pos, static_cast<qsizetype>(len)));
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

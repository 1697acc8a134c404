// The announcement probe's replies: one UDP datagram from port 5353 of any host, walked for the
// wireless-debugging SRV records (labels, compression pointers, record lengths).
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "wireless/FMUnicastScan.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    // The probe receives into a 9000-byte buffer: no datagram it parses is longer.
    if (size > 9000) {
        return -1;
    }
    static const QString sender = QStringLiteral("127.0.0.1");
    const QList<FMUnicastScanHit> hits = FMParseUnicastReply(data, size, sender);
    for (qsizetype i = 0; i < hits.size(); ++i) {
        const FMUnicastScanHit &h = hits[i];
        if (!h.instance.startsWith(QLatin1String("adb-")) || h.host != sender || h.port < 0 || h.port > 65535 ||
            h.instance.size() > 63)
            abort();
        for (qsizetype j = 0; j < i; ++j)
            if (hits[j] == h)
                abort();
    }
    return 0;
}

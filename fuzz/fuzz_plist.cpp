// The Info.plist reader over any bytes in the bundle's file.
#include <cstddef>
#include <cstdint>

#include "platform/FMBundle.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size > 65536) {
        return -1;
    }
    const QHash<QString, QString> values = FMParseInfoPlist(
        QByteArray(reinterpret_cast<const char *>(data), static_cast<qsizetype>(size)));
    for (auto it = values.begin(); it != values.end(); ++it)
        (void) it.value().toUtf8();
    return 0;
}

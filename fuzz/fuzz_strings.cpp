// The .strings parser over any table a bundle (or a translator) could ship.
#include <cstddef>
#include <cstdint>

#include "FMLocalize.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size > 65536) {
        return -1;
    }
    QByteArray bytes(reinterpret_cast<const char *>(data), static_cast<qsizetype>(size));
    const QHash<QString, QString> table = FMParseStrings(bytes);
    for (auto it = table.begin(); it != table.end(); ++it) {
        // Every entry is whole text.
        (void) it.key().toUtf8();
        (void) it.value().toUtf8();
    }
    return 0;
}

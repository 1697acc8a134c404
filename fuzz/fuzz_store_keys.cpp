// The state store's key rules over serials and names from devices: a valid serial makes a
// folder key below dev/ that no path trick leaves.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "FMDelegate.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size > 1024) {
        return -1;
    }
    const QString serial =
        QString::fromUtf8(reinterpret_cast<const char *>(data), static_cast<qsizetype>(size));
    const bool valid = FMIsValidSerial(serial);
    const QString key = FMDelegate::devKey(serial);
    if (valid != !key.isEmpty()) {
        abort();
    }
    if (valid) {
        if (!key.startsWith(QStringLiteral("dev/")) || key.mid(4).contains(u'/') ||
            serial == QStringLiteral(".") || serial.contains(QStringLiteral("..")) ||
            serial.startsWith(u'.') || serial.contains(QChar(0)))
            abort();
    }
    return 0;
}

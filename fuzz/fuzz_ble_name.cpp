// The Ari launcher's Bluetooth LE advertisement: the service data decoded as a name (6 bits a
// character), and the JSON text read from its characteristics.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "wireless/FMBLEFinder.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size > 65536) {
        return -1;
    }
    const QByteArray bytes = QByteArray::fromRawData(reinterpret_cast<const char *>(data), qsizetype(size));
    const QString name = FMBLEDecodeName(bytes);
    if (name.size() != qsizetype(size * 8 / 6) || FMBLEAdvForm(name) != name)
        abort();
    static const QString key = QStringLiteral("ip");
    (void) FMBLEJsonString(bytes, key);
    return 0;
}

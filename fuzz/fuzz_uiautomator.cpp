// The headset's uiautomator dumps: the Settings screens read for pairing (any XML, or not XML).
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "wireless/FMVuzixPairing.h"

namespace {

void checkRect(const QRect &r) {
    if (!r.isNull() && (r.width() <= 0 || r.height() <= 0))
        abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size > 65536) {
        return -1;
    }
    const QByteArray dump = QByteArray::fromRawData(reinterpret_cast<const char *>(data), qsizetype(size));
    const FMUiScreen screen = FMUiReadScreen(dump);
    checkRect(screen.root);
    checkRect(screen.crashClose);
    checkRect(screen.pairingRow);
    const FMUiPairDialog dialog = FMUiReadPairDialog(dump);
    if (!dialog.code.isEmpty()) {
        if (dialog.code.size() != 6)
            abort();
        for (const QChar c : dialog.code)
            if (!c.isDigit())
                abort();
    } else if (!dialog.address.isEmpty()) {
        abort();  // no address without a code
    }
    // The bounds attribute alone, the text taken as one.
    checkRect(FMUiBounds(QString::fromUtf8(dump.left(256))));
    return 0;
}

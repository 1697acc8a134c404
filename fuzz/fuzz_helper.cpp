// What adb answers about the companion app: its output as text, `dumpsys package` versions,
// the mode of a status answer and a security patch date.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "wireless/FMHelper.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size > 65536) {
        return -1;
    }
    const QString text =
        FMHelperText(QByteArray(reinterpret_cast<const char *>(data), static_cast<qsizetype>(size)));
    if (FMHelperVersionCode(text) < 0)
        abort();
    const QString name = FMHelperVersionName(text);
    if (name.contains(u'\n'))
        abort();
    const std::optional<QString> mode = FMHelperModeIn(text);
    if (mode && (mode->isEmpty() || mode->contains(u' ')))
        abort();
    FMIsPatchDate(text.left(16));
    return 0;
}

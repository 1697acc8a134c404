// The application's parsers of adb output: the device list, the identity probe's fields, a
// headset's short name, a generic device's names, and the name rules for titles and files.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "FMIdentity.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size > 65536) {
        return -1;
    }
    const QString text =
        QString::fromUtf8(reinterpret_cast<const char *>(data), static_cast<qsizetype>(size));

    const QHash<QString, QString> devices = FMParseAdbDevices(text);
    for (auto it = devices.begin(); it != devices.end(); ++it) {
        if (it.key().isEmpty() || it.key().contains(u'/'))
            abort();
    }
    const QHash<QChar, QString> identity = FMParseIdentity(text);
    FMHeadsetShortName(identity.value(u'M').toLower(), identity.value(u'D').toLower(),
                       identity.value(u'W'));
    FMAndroidNameFromOutput(text);

    const int limit = size ? data[0] % 64 : 40;
    const QString cut = FMCutName(text, limit);
    if (cut.size() > std::max<qsizetype>(limit, 0) && cut != text)
        abort();
    const QString safe = FMSafeName(text);
    if (safe.isEmpty() || safe.contains(u'/') || safe.contains(u'\\') || safe.contains(u':'))
        abort();
    return 0;
}

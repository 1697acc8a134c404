// The headset tool's Wi-Fi report (CUR, SAVED and SEEN lines), as the headset prints it.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include <QSet>

#include "wireless/FMHeadsetWifi.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size > 65536) {
        // Returning -1 tells libFuzzer to keep this input out of the corpus.
        return -1;
    }
    const QString report = QString::fromUtf8(reinterpret_cast<const char *>(data), qsizetype(size));
    const FMHeadsetWifi w = FMParseHeadsetWifi(report);
    QSet<QString> names;  // each network name saved once
    for (const auto &[id, ssid] : w.saved) {
        // Ids have one to nine digits, so even the largest, 999999999, fits a signed 32-bit
        // integer.
        if (id.isEmpty() || id.size() > 9 || names.contains(ssid))
            abort();
        names.insert(ssid);
        for (const QChar c : id)
            if (c < u'0' || c > u'9')
                abort();
    }
    for (auto it = w.seen.begin(); it != w.seen.end(); ++it)
        if (it.key().contains(u'\t') || it.key().contains(u'\n'))
            abort();
    if (w.cur && (w.cur->contains(u'\t') || w.cur->contains(u'\n')))
        abort();
    // Looking a name up must give the id stored beside it; the unique names checked above leave
    // one possible answer. Only the last entry is tried.
    if (!w.saved.isEmpty() && w.savedId(w.saved.last().second) != w.saved.last().first)
        abort();
    (void) w.onNoNetwork();
    return 0;
}

// The notification spool: the bytes of one spool file taken as a note.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "FMDelegate.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size > 65536) {
        return -1;
    }
    const QByteArray bytes = QByteArray::fromRawData(reinterpret_cast<const char *>(data), qsizetype(size));
    bool tooLarge = false;
    const std::optional<QString> note = FMSpoolNote(bytes, tooLarge);
    if (tooLarge != (size > 16 * 1024) || (tooLarge && note))
        abort();
    // A note is the file's text exactly: it encodes back to the same bytes, but for a leading
    // byte-order mark, which is not text.
    const QByteArray text = bytes.startsWith("\xEF\xBB\xBF") ? bytes.mid(3) : bytes;
    if (note && note->toUtf8() != text)
        abort();
    return 0;
}

// FMFormat and its argument rendering: the format is a table's text (any bytes), the arguments
// texts and numbers taken from the input, with the awkward numbers among them.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>

#include "FMLocalize.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 9 || size > 4096) {
        return -1;
    }
    double number;
    memcpy(&number, data, sizeof number);
    const double special[] = {1e60, -1e60, std::numeric_limits<double>::infinity(),
                              -std::numeric_limits<double>::infinity(), std::nan(""),
                              9223372036854775807.0, -9223372036854775808.0, 0.5};
    double pick = special[data[8] % 8];
    const QString format =
        QString::fromUtf8(reinterpret_cast<const char *>(data) + 9, static_cast<qsizetype>(size - 9));
    const QString text = format.left(8);
    const QString out = FMFormat(format, {text, number, pick, static_cast<int>(data[8]), "%1$@"});
    // The output is the format's text plus each placeholder's rendering, none wider than the
    // width cap (100000) or longer than an argument: bounded by the placeholders.
    const qsizetype placeholders = format.count(u'%');
    if (out.size() > format.size() + placeholders * 100100 + 4096) {
        abort();
    }
    return 0;
}

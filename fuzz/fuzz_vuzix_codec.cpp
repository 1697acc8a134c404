// The Vuzix link's incoming side: notification chunks (the first input byte sets their size)
// reassembled by message id, each whole message decrypted, opened (pad count, CRC byte),
// inflated when it is gzip, parsed as JSON and unwrapped, as the link reads them. The cipher is
// taken out of the way for the fuzzer: a reassembled message is also opened as if already
// decrypted.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "wireless/FMVuzixCodec.h"

namespace {

void readMessage(const QByteArray &payload) {
    const std::optional<QByteArray> inflated = FMVzxInflate(payload);
    if (!inflated)
        return;
    if (inflated->size() > (2 << 20))
        abort();  // the output stops past 1 MiB
    const nlohmann::json parsed =
        nlohmann::json::parse(inflated->constData(), inflated->constData() + inflated->size(), nullptr, false);
    if (parsed.is_discarded())
        return;
    const nlohmann::json msg = VZXUnwrap(parsed);
    if (!msg.is_object())
        return;
    const nlohmann::json extras = msg.value("extras", nlohmann::json::object());
    if (extras.is_object())
        (void) FMVzxInt(extras.value("port", nlohmann::json()), 0);
    (void) FMVzxInt(msg.value("code", nlohmann::json()), 0);
}

void openPlain(const QByteArray &plain) {
    const std::optional<QByteArray> payload = FMVzxOpen(plain);
    if (!payload)
        return;
    if (payload->size() > plain.size() - 2)
        abort();
    readMessage(*payload);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 1 || size > 65536) {
        return -1;
    }
    static const QByteArray key(16, '\x42');
    static const QByteArray iv(16, '\x17');
    const qsizetype chunk = 2 + data[0] % 64;
    // Small bounds, so that dropping oversized messages and evicting old ids happen too.
    FMVzxReassembler in(4096, 4);
    const char *p = reinterpret_cast<const char *>(data) + 1;
    const qsizetype n = qsizetype(size - 1);
    for (qsizetype at = 0; at < n; at += chunk) {
        const std::optional<QByteArray> whole = in.add(QByteArray::fromRawData(p + at, std::min(chunk, n - at)));
        if (in.inFlight() > 4)
            abort();
        if (!whole)
            continue;
        if (whole->size() > 4096)
            abort();
        openPlain(*whole);
        QByteArray plain = VZXAES(false, key, iv, *whole);
        if (!plain.isEmpty() && plain.size() != whole->size())
            abort();
        openPlain(plain);
        FMVzxWipe(plain);
    }
    return 0;
}

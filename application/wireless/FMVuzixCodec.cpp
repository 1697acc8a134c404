/*
 * Turns payloads into encrypted, chunked messages and back again. Outgoing data is framed by
 * FMVzxPlain, encrypted by VZXAES and cut by FMVzxChunks; incoming chunks are joined by
 * FMVzxReassembler::add, decrypted by VZXAES, checked by FMVzxOpen and, when gzipped, expanded by
 * FMVzxInflate. None of these steps calls the next, so the caller has to keep that order. The
 * reassembler alone holds state between calls. Failures come back as an empty array or nullopt,
 * not as exceptions.
 */
#include "FMVuzixCodec.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <zlib.h>

#include <algorithm>
#include <memory>

namespace {

// Compared with the buffer size before it is doubled, so the last buffer may be larger than this.
// A 1000-byte payload starts at 4256 bytes and doubles up to 1089536, which is past 1048576, and
// grows no further.
constexpr int kInflateLimit = 1 << 20;

}  // namespace

QByteArray VZXAES(bool encrypt, const QByteArray &key, const QByteArray &iv, const QByteArray &data) {
    if (key.isEmpty() || iv.size() != 16 || data.isEmpty() || data.size() % 16 != 0)
        return {};
    // AES-128 takes 16 key bytes; a shorter key is zero-filled, a longer one cut, as the
    // platform's cipher call does with its key length.
    unsigned char k[16] = {};
    std::copy_n(key.constData(), std::min<qsizetype>(16, key.size()), k);
    std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
    QByteArray out(data.size(), '\0');
    int n1 = 0, n2 = 0;
    // The && chain stops at the first call that fails, so a null context is not passed on. Cipher
    // padding is off because FMVzxPlain already fills messages to a multiple of 16; output and
    // input therefore have the same length.
    const bool ok = ctx &&
        EVP_CipherInit_ex(ctx.get(), EVP_aes_128_cbc(), nullptr, k,
                          reinterpret_cast<const unsigned char *>(iv.constData()), encrypt ? 1 : 0) == 1 &&
        EVP_CIPHER_CTX_set_padding(ctx.get(), 0) == 1 &&
        EVP_CipherUpdate(ctx.get(), reinterpret_cast<unsigned char *>(out.data()), &n1,
                         reinterpret_cast<const unsigned char *>(data.constData()), int(data.size())) == 1 &&
        EVP_CipherFinal_ex(ctx.get(), reinterpret_cast<unsigned char *>(out.data()) + n1, &n2) == 1;
    // Wiped before the result is looked at, so the key copy goes on success and on failure alike.
    // A plain memset of an array about to die could be optimised away.
    OPENSSL_cleanse(k, sizeof k);
    // A failed run may have left part of a plain text in the output, hence the wipe before
    // returning.
    if (!ok || n1 + n2 != data.size()) {
        FMVzxWipe(out);
        return {};
    }
    return out;
}

QByteArray FMVzxRandom(int n) {
    QByteArray b(n, '\0');
    // Zero bytes need no call to the source. A failing source gives an empty array, so a caller
    // that needs n bytes has to check the size.
    if (n > 0 && RAND_bytes(reinterpret_cast<unsigned char *>(b.data()), n) != 1)
        return {};
    return b;
}

void FMVzxWipe(QByteArray &bytes) {
    // data() detaches a shared buffer, so the original bytes are overwritten only while no other
    // QByteArray shares them.
    if (!bytes.isEmpty())
        OPENSSL_cleanse(bytes.data(), size_t(bytes.size()));
    bytes.clear();
}

quint32 FMVzxCRC32(const QByteArray &data) {
    return quint32(crc32(0L, reinterpret_cast<const Bytef *>(data.constData()), uInt(data.size())));
}

QByteArray FMVzxPlain(const QByteArray &payload, const std::function<QByteArray(int)> &random) {
    // The two leading bytes, the payload and the padding must add up to a multiple of 16. The
    // remainder of a negative number is negative in C++, hence the second +16 and % 16. A payload
    // of 5 gives 9 (2 + 5 + 9 = 16); one of 20 gives -6, then 10 (2 + 20 + 10 = 32).
    const int pad = int(((14 - payload.size()) % 16 + 16) % 16);
    QByteArray plain;
    plain.reserve(2 + payload.size() + pad);
    plain.append(char(pad));
    plain.append(char(FMVzxCRC32(payload) & 0xff));
    plain.append(payload);
    QByteArray padding = random(pad);
    // Whatever number of bytes the generator returned, the length must match the count already
    // written in the first byte.
    padding.resize(pad, '\0');
    plain.append(padding);
    return plain;
}

std::optional<QByteArray> FMVzxOpen(const QByteArray &plain) {
    if (plain.size() < 2)
        return std::nullopt;
    const int pad = quint8(plain[0]) & 0x0f;
    // Keeps the length given to mid below from going negative; mid takes -1 as "up to the end".
    if (plain.size() < pad + 2)
        return std::nullopt;
    QByteArray payload = plain.mid(2, plain.size() - 2 - pad);
    // One byte is compared, the one FMVzxPlain writes, so about one random message in 256 would
    // pass by chance.
    if ((FMVzxCRC32(payload) & 0xff) != quint8(plain[1]))
        return std::nullopt;
    return payload;
}

// The clamp comes first and one byte is then kept for the chunk head, so the result lies between
// 19 and 511 and the loop in FMVzxChunks always moves forward.
int FMVzxChunkPayload(int maxWrite) { return std::clamp(maxWrite, 20, 512) - 1; }

QList<QByteArray> FMVzxChunks(const QByteArray &cipher, int id, int maxWrite) {
    const int size = FMVzxChunkPayload(maxWrite);
    QList<QByteArray> chunks;
    for (qsizetype at = 0; at < cipher.size(); at += size) {
        // Strictly less, so a cipher that ends exactly at a chunk border gets no empty last chunk.
        // With maxWrite 20, 32 bytes become a chunk of 19 marked 0x80 and one of 13 without the
        // mark. An empty cipher gives no chunks.
        const bool more = at + size < cipher.size();
        QByteArray c;
        c.append(char((more ? 0x80 : 0) | (id & 0x7f)));
        c.append(cipher.mid(at, size));
        chunks << c;
    }
    return chunks;
}

std::optional<QByteArray> FMVzxReassembler::add(const QByteArray &chunk) {
    if (chunk.isEmpty())
        return std::nullopt;
    const int head = quint8(chunk[0]);
    const int id = head & 0x7f;
    if (m_skip.count(id)) {
        // The rest of a message that was dropped for its size.
        if (!(head & 0x80))
            m_skip.erase(id);
        return std::nullopt;
    }
    // m_in and m_age hold the same ids at all times, so each erase is done in both. m_maxInFlight
    // must be at least 1, or min_element would have nothing to pick from.
    if (!m_in.count(id) && int(m_in.size()) >= m_maxInFlight) {
        // The id that has waited longest gives way.
        auto oldest = std::min_element(m_age.begin(), m_age.end(),
                                       [](const auto &a, const auto &b) { return a.second < b.second; });
        m_in.erase(oldest->first);
        m_age.erase(oldest);
    }
    QByteArray &buf = m_in[id];
    // Every stored chunk renews the tick, so the id that gives way is the one silent longest, even
    // if another message began earlier.
    m_age[id] = ++m_tick;
    // Checked before appending, with the head byte left out of the count.
    if (buf.size() + chunk.size() - 1 > m_maxMessage) {
        m_in.erase(id);
        m_age.erase(id);
        // Only a message with more to come is remembered. If its last chunk were the one over the
        // limit, a remembered id would swallow the next message that uses it.
        if (head & 0x80)
            m_skip.insert(id);
        return std::nullopt;
    }
    buf.append(chunk.constData() + 1, chunk.size() - 1);
    if (head & 0x80)
        return std::nullopt;
    // buf refers into m_in, so the bytes must be moved out before the entry is erased.
    QByteArray whole = std::move(buf);
    m_in.erase(id);
    m_age.erase(id);
    return whole;
}

void FMVzxReassembler::clear() {
    m_skip.clear();
    m_in.clear();
    m_age.clear();
}

std::optional<QByteArray> FMVzxInflate(const QByteArray &payload) {
    // 18 bytes is the smallest gzip stream: a 10-byte header and an 8-byte trailer. Anything else
    // passes through unchanged.
    if (payload.size() < 18 || quint8(payload[0]) != 0x1f || quint8(payload[1]) != 0x8b)
        return payload;
    z_stream z{};
    // 31 is the largest window, 15 bits, plus 16, which makes zlib expect a gzip header and
    // trailer.
    if (inflateInit2(&z, 31) != Z_OK)
        return std::nullopt;
    QByteArray out(int(std::min<qsizetype>(4 * payload.size() + 256, kInflateLimit + 1)), '\0');
    z.next_in = reinterpret_cast<Bytef *>(const_cast<char *>(payload.constData()));
    z.avail_in = uInt(payload.size());
    int rc = Z_OK;
    while (true) {
        // Set again on every round, because a resize can move the buffer; total_out is how much is
        // already written.
        z.next_out = reinterpret_cast<Bytef *>(out.data()) + z.total_out;
        z.avail_out = uInt(out.size() - qsizetype(z.total_out));
        rc = inflate(&z, Z_NO_FLUSH);
        if (rc == Z_STREAM_END || (rc != Z_OK && rc != Z_BUF_ERROR))
            break;
        if (z.avail_out == 0) {
            // Full: grow, unless the buffer is already past the limit.
            if (out.size() > kInflateLimit) {
                rc = Z_MEM_ERROR;
                break;
            }
            out.resize(out.size() * 2);
        } else if (rc == Z_BUF_ERROR) {
            break;  // the input ended before the stream did
        }
    }
    const uLong total = z.total_out;
    inflateEnd(&z);
    if (rc != Z_STREAM_END)
        return std::nullopt;
    out.resize(qsizetype(total));
    return out;
}

// Takes off one {"t", "v"} wrapper, then does the same for the members of the resulting object:
// {"id": {"t": 20, "v": "a"}} becomes {"id": "a"}. Array elements are left as they are.
nlohmann::json VZXUnwrap(const nlohmann::json &value) {
    nlohmann::json v = value;
    if (v.is_object() && v.contains("t") && v.contains("v"))
        v = nlohmann::json(v["v"]);
    if (v.is_object())
        for (auto &[k, member] : v.items())
            member = VZXUnwrap(member);
    return v;
}

QByteArray FMVzxWakeMessage() {
    auto typed = [](int t, nlohmann::json v) { return nlohmann::json{{"t", t}, {"v", std::move(v)}}; };
    // The intent's own fields stay plain; the extras and the message's top-level values are typed.
    nlohmann::json intent = {
        {"action", "com.brisko.wifidebug.VUZIX"},
        {"package", "com.brisko.wifidebug"},
        {"component", {{"package", "com.brisko.wifidebug"}, {"class", "com.brisko.wifidebug.VuzixReceiver"}}},
        {"flags", 268435488},
        {"extras",
         {{"cmd", typed(20, "wake")}, {"com.vuzix.connectivity.extra.SENDING_PACKAGE", typed(20, "com.vuzix.companion")}}},
    };
    nlohmann::json msg = {
        {"command", typed(20, "sendOrderedBroadcast")},
        {"intent", typed(14, intent)},
        {"id", typed(20, "brisko-wake")},
        {"code", typed(12, 0)},
    };
    return QByteArray::fromStdString(msg.dump());
}

// Fractions are cut toward zero, so 2.9 gives 2. Text must be an integer as a whole: " 42 " gives
// 42, while "42a" and "4.5" give the fallback, as do booleans and null.
long long FMVzxInt(const nlohmann::json &value, long long fallback) {
    if (value.is_number_integer())
        return value.get<long long>();
    if (value.is_number_float())
        return (long long)value.get<double>();
    if (value.is_string()) {
        bool ok = false;
        const long long n = QString::fromStdString(value.get<std::string>()).trimmed().toLongLong(&ok);
        return ok ? n : fallback;
    }
    return fallback;
}

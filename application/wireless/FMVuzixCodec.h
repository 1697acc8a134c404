// The Vuzix link's wire format: a plain message (pad count, low byte of the payload's CRC-32, the
// JSON payload, random padding to a multiple of 16), encrypted with AES-128-CBC without padding,
// cut into chunks whose first byte holds "more follows" and a 7-bit message id. Incoming
// payloads may be gzip streams; values inside messages are typed ({"t": type, "v": value}).
#pragma once

#include <QByteArray>
#include <QList>
#include <QString>

#include <nlohmann/json.hpp>

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>

// AES-128-CBC without padding. Empty (nil) unless the key is non-empty, the IV is 16 bytes and
// the data is a non-empty multiple of 16 bytes, or when the cipher fails.
QByteArray VZXAES(bool encrypt, const QByteArray &key, const QByteArray &iv, const QByteArray &data);
// Bytes from the system's secure random source.
QByteArray FMVzxRandom(int n);
// Overwrites the bytes before the buffer is let go (keys, IVs, plain texts).
void FMVzxWipe(QByteArray &bytes);

quint32 FMVzxCRC32(const QByteArray &data);
// The plain message for a payload; `random` gives the padding bytes.
QByteArray FMVzxPlain(const QByteArray &payload, const std::function<QByteArray(int)> &random = FMVzxRandom);
// The payload of a decrypted message, or nullopt when its length or CRC check fails.
std::optional<QByteArray> FMVzxOpen(const QByteArray &plain);

// Bytes of ciphertext per chunk for the peripheral's largest write without response.
int FMVzxChunkPayload(int maxWrite);
QList<QByteArray> FMVzxChunks(const QByteArray &cipher, int id, int maxWrite);

// Collects incoming chunks by message id. Bounded: a message longer than `maxMessage` is dropped,
// and at most `maxInFlight` ids are collected at once (the oldest gives way).
class FMVzxReassembler {
public:
    explicit FMVzxReassembler(int maxMessage = 1 << 20, int maxInFlight = 8)
        : m_maxMessage(maxMessage), m_maxInFlight(maxInFlight) {}
    // The whole ciphertext when the chunk was the last of its message.
    std::optional<QByteArray> add(const QByteArray &chunk);
    void clear();
    int inFlight() const { return int(m_in.size()); }

private:
    int m_maxMessage;
    int m_maxInFlight;
    std::map<int, QByteArray> m_in;
    std::map<int, std::uint64_t> m_age;
    std::set<int> m_skip;
    std::uint64_t m_tick = 0;
};

// A gzip payload (18 bytes or more, beginning 1F 8B) inflated; the output stops past 1 MiB. The
// payload itself when it is not gzip; nullopt when inflating fails or does not reach the end.
std::optional<QByteArray> FMVzxInflate(const QByteArray &payload);

nlohmann::json VZXUnwrap(const nlohmann::json &value);
// The wake broadcast, as compact JSON text.
QByteArray FMVzxWakeMessage();

// An integer value: a number or numeric text; `fallback` otherwise.
long long FMVzxInt(const nlohmann::json &value, long long fallback = 0);

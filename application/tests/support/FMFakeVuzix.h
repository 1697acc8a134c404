// A fake linked Vuzix headset, as a peer of the fake Bluetooth LE world: it advertises the link's
// uid, serves the link service with real crypto (the IV of the connection, the encrypted token,
// framed messages), and answers the wake broadcast the way its helper app is told to.
#pragma once

#include "platform/FMFakeBLE.h"
#include "wireless/FMVuzixBLE.h"
#include "wireless/FMVuzixCodec.h"

#include <zlib.h>

#include <functional>
#include <mutex>

// Gzip of the data (zlib, window bits 31).
inline QByteArray FMGzip(const QByteArray &data) {
    z_stream z{};
    deflateInit2(&z, 9, Z_DEFLATED, 31, 8, Z_DEFAULT_STRATEGY);
    QByteArray out(int(deflateBound(&z, uLong(data.size())) + 64), '\0');
    z.next_in = reinterpret_cast<Bytef *>(const_cast<char *>(data.constData()));
    z.avail_in = uInt(data.size());
    z.next_out = reinterpret_cast<Bytef *>(out.data());
    z.avail_out = uInt(out.size());
    deflate(&z, Z_FINISH);
    out.resize(qsizetype(z.total_out));
    deflateEnd(&z);
    return out;
}

struct FMFakeVuzix {
    QString id = "vuzix-1";
    QString uid = "5b0e1c2a-9d4f-4e3b-8a61-2f7c9d0e1a23";
    QByteArray key = QByteArray::fromHex("00112233445566778899aabbccddeeff");
    QString version = "2/1.4";
    int ivLength = 16;
    // The reply to the wake: the extras and code; raw replaces the whole payload when set.
    nlohmann::json reply = {{"command", {{"t", 20}, {"v", "broadcastResult"}}},
                            {"id", {{"t", 20}, {"v", "brisko-wake"}}},
                            {"code", {{"t", 12}, {"v", 0}}},
                            {"extras", {{"t", 14}, {"v", {{"ip", {{"t", 20}, {"v", "127.0.0.1"}}},
                                                          {"port", {{"t", 12}, {"v", 5555}}},
                                                          {"version", {{"t", 20}, {"v", "13"}}}}}}}};
    bool gzipReply = false;
    bool answerWake = true;
    // Runs as the wake arrives (on the Bluetooth queue) and may change the reply: what the
    // headset's helper app does before it answers, e.g. switch wireless debugging on.
    std::function<void(nlohmann::json &reply)> onWake;
    int notifyChunk = 20;  // the headset's own chunk size for notifications
    int maxWrite = 182;

    struct Seen {
        std::mutex m;
        QByteArray iv;
        bool authed = false;
        nlohmann::json wake;  // the unwrapped wake message it received
        FMVzxReassembler in;
    };
    std::shared_ptr<Seen> seen = std::make_shared<Seen>();

    FMFakeBLEPeer peer(const std::shared_ptr<FMFakeBLEWorld> &world) const {
        FMFakeBLEPeer p;
        p.identifier = id;
        p.adv.serviceUuids << FMBLEUuid(uid);
        p.gatt << qMakePair(FMVzxService, QStringList{FMVzxVersionChar, FMVzxIVChar, FMVzxAuthChar, FMVzxDataChar});
        p.maxWriteWithoutResponse = maxWrite;
        const FMFakeVuzix me = *this;
        auto s = seen;
        p.onRead = [me, s](const QString &uuid) -> std::pair<QByteArray, FMBLEError> {
            if (uuid == FMVzxVersionChar)
                return {me.version.toUtf8(), {}};
            if (uuid == FMVzxIVChar) {
                std::lock_guard g(s->m);
                s->iv = FMVzxRandom(me.ivLength);
                return {s->iv, {}};
            }
            return {{}, FMBLEError::att(2, "not readable")};
        };
        std::weak_ptr<FMFakeBLEWorld> w = world;
        p.onWrite = [me, s, w](const QString &uuid, const QByteArray &value, FMBLEWrite) -> FMBLEError {
            std::lock_guard g(s->m);
            if (uuid == FMVzxAuthChar) {
                const QByteArray token = VZXAES(false, me.key, s->iv, value);
                if (token.size() != 16 || !token.endsWith("VUZIX"))
                    return FMBLEError::att(0x80, "not authenticated");
                s->authed = true;
                return {};
            }
            if (uuid != FMVzxDataChar || !s->authed)
                return {};
            const auto whole = s->in.add(value);
            if (!whole)
                return {};
            const auto payload = FMVzxOpen(VZXAES(false, me.key, s->iv, *whole));
            if (!payload)
                return {};
            s->wake = VZXUnwrap(nlohmann::json::parse(payload->toStdString(), nullptr, false));
            if (!me.answerWake)
                return {};
            nlohmann::json reply = me.reply;
            if (me.onWake)
                me.onWake(reply);
            QByteArray text = QByteArray::fromStdString(reply.dump());
            if (me.gzipReply)
                text = FMGzip(text);
            const QByteArray cipher = VZXAES(true, me.key, s->iv, FMVzxPlain(text));
            if (auto world = w.lock())
                for (const QByteArray &c : FMVzxChunks(cipher, 5, me.notifyChunk))
                    world->notify(me.id, FMVzxDataChar, c);
            return {};
        };
        return p;
    }
};

/*
 * Checks headset links and stores them in the user's keychain, one JSON item per serial. Reading,
 * writing and removing each build a keychain job and hand it to runJob, which turns the
 * asynchronous job into a blocking call on the main thread. FMVzxValidLink is the common gate:
 * stored items, helper answers and key decoding all go through it.
 */
#include "FMVuzixLinks.h"

#include "platform/FMDispatch.h"

#include <QEventLoop>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>
#include <QUuid>

#include <qt6keychain/keychain.h>

namespace {

const QString kService = "com.brisko.mirror.vuzix-link";

struct JobResult {
    // Starts as a failure, so success has to be reported by the job itself.
    QKeychain::Error error = QKeychain::OtherError;
    QString message;
    QByteArray data;
};

// Runs one keychain job to its end on the main thread and waits for it.
template <typename MakeJob>
JobResult runJob(MakeJob make) {
    JobResult r;
    auto body = [&] {
        QKeychain::Job *job = make();
        // The job must outlive its finished signal, since its error and data are read after the
        // loop ends; it is deleted by hand below.
        job->setAutoDelete(false);
        job->setInsecureFallback(false);
        // Other events of the main thread are handled while this loop waits, so a caller there can
        // be re-entered before its keychain call returns.
        QEventLoop loop;
        QObject::connect(job, &QKeychain::Job::finished, &loop, &QEventLoop::quit);
        job->start();
        loop.exec();
        r.error = job->error();
        r.message = job->errorString();
        if (auto *read = qobject_cast<QKeychain::ReadPasswordJob *>(job))
            r.data = read->binaryData();
        delete job;
    };
    // Already on the main thread the body runs directly: waiting there for work queued to the same
    // thread would not end.
    if (FMIsMainThread())
        body();
    else
        FMMainQueue()->sync(body);
    return r;
}

// Used for writing only. Reading and removing treat a missing item as no error and so set the text
// themselves.
void setError(QString *error, const JobResult &r) {
    if (error)
        *error = r.error == QKeychain::NoError ? QString() : r.message;
}

}  // namespace

std::optional<FMVzxLink> FMVzxValidLink(const QString &uid, const QString &key) {
    static const QRegularExpression uuidText("^[0-9A-Fa-f]{8}-[0-9A-Fa-f]{4}-[0-9A-Fa-f]{4}-[0-9A-Fa-f]{4}-[0-9A-Fa-f]{12}$");
    // 16 bytes are five groups of three (20 characters) and one byte over, which takes two
    // characters and "==".
    static const QRegularExpression base64("^[A-Za-z0-9+/]{22}==$");
    if (!uuidText.match(uid).hasMatch() || !base64.match(key).hasMatch())
        return std::nullopt;
    const auto decoded = QByteArray::fromBase64Encoding(key.toLatin1(), QByteArray::AbortOnBase64DecodingErrors);
    if (!decoded || decoded.decoded.size() != 16)
        return std::nullopt;
    // The uid is lowered so that links can be compared as text; the key's case carries data and
    // stays.
    return FMVzxLink{uid.toLower(), key};
}

QByteArray FMVzxKeyBytes(const FMVzxLink &link) {
    // Checked again because a link can be filled in by hand. VZXAES would zero-fill a short key,
    // whereas it refuses the empty one returned here.
    if (!FMVzxValidLink(link.uid, link.key))
        return {};
    return QByteArray::fromBase64(link.key.toLatin1());
}

// The outer optional tells whether an answer was understood, the inner one whether the helper
// holds a link. Callers have to test them in that order.
std::optional<std::optional<FMVzxLink>> FMVzxParseHelperAnswer(const QString &output) {
    const QString marker = "data=\"vzx=";
    const qsizetype at = output.indexOf(marker);
    if (at < 0)
        return std::nullopt;
    const qsizetype from = at + marker.size();
    const qsizetype end = output.indexOf('"', from);
    if (end < 0)
        return std::nullopt;
    const QString answer = output.mid(from, end - from);
    if (answer == "none")
        return std::optional<FMVzxLink>();
    // Exactly one space may stand between uid and key; two spaces make three parts and are
    // refused.
    const QStringList parts = answer.split(' ');
    if (parts.size() != 2)
        return std::nullopt;
    auto link = FMVzxValidLink(parts[0], parts[1]);
    if (!link)
        return std::nullopt;
    return std::optional<FMVzxLink>(*link);
}

std::optional<FMVzxLink> FMVzxLinkGet(const QString &serial, QString *error) {
    const JobResult r = runJob([&] {
        auto *job = new QKeychain::ReadPasswordJob(kService);
        job->setKey(serial);
        return job;
    });
    // No item is no link, not a failure.
    if (error)
        *error = r.error == QKeychain::NoError || r.error == QKeychain::EntryNotFound ? QString() : r.message;
    if (r.error != QKeychain::NoError)
        return std::nullopt;
    // An item that can be read but holds no valid link also gives nullopt, with `error` empty as
    // for a missing item.
    const QJsonDocument doc = QJsonDocument::fromJson(r.data);
    if (!doc.isObject())
        return std::nullopt;
    return FMVzxValidLink(doc.object().value("uid").toString(), doc.object().value("key").toString());
}

bool FMVzxLinkSet(const QString &serial, const FMVzxLink &link, QString *error) {
    // Stored as given. The check comes on reading, so the caller should pass a link that
    // FMVzxValidLink returned.
    const QByteArray data =
        QJsonDocument(QJsonObject{{"uid", link.uid}, {"key", link.key}}).toJson(QJsonDocument::Compact);
    const JobResult r = runJob([&] {
        auto *job = new QKeychain::WritePasswordJob(kService);
        job->setKey(serial);
        job->setBinaryData(data);
        return job;
    });
    setError(error, r);
    return r.error == QKeychain::NoError;
}

bool FMVzxLinkRemove(const QString &serial, QString *error) {
    const JobResult r = runJob([&] {
        auto *job = new QKeychain::DeletePasswordJob(kService);
        job->setKey(serial);
        return job;
    });
    const bool ok = r.error == QKeychain::NoError || r.error == QKeychain::EntryNotFound;
    if (error)
        *error = ok ? QString() : r.message;
    return ok;
}

/*
 * Sends files or a text to a receiver over HTTP or HTTPS, and asks a device who it is. send and
 * sendText turn their input into a list of Items and hand it to a Send, which starts from the
 * event loop, checks the receiver, posts the offer, uploads the wanted items one after another and
 * ends in finish. Problems found before the start travel the same way, so the caller hears of them
 * through its done callback. Session ids under way sit in one static table, through which a cancel
 * heard by the server reaches the Send it belongs to. probe stands apart: it makes a short-lived
 * object that asks for the device's info and deletes itself.
 */
#include <QCoreApplication>
#include <QCryptographicHash>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QMimeDatabase>
#include <QUuid>

#include "localsend/client.h"
#include "localsend/internal.h"
#include "localsend/localsend.h"
#include "protocol/identity.h"
#include "util/timing.h"

namespace LocalSend {

// Written in UTC, so the text ends in Z and does not depend on the local time zone: 0 gives
// 1970-01-01T00:00:00.000Z.
QString isoTime(qint64 msSinceEpoch) {
    return QDateTime::fromMSecsSinceEpoch(msSinceEpoch).toUTC().toString(Qt::ISODateWithMs);
}

// The text comes from the other device, so its length is bounded before it is parsed. Text that
// does not parse gives nullopt, which callers treat as no time given. A time without a zone is
// read as local time.
std::optional<qint64> parseIsoTime(const QString& text) {
    if (text.isEmpty() || text.size() > 64) return std::nullopt;
    QDateTime at = QDateTime::fromString(text, Qt::ISODateWithMs);
    if (!at.isValid()) at = QDateTime::fromString(text, Qt::ISODate);
    if (!at.isValid()) return std::nullopt;
    return at.toMSecsSinceEpoch();
}

// Tolerant, because one host can appear as an IPv4 address in one place and as the IPv4-mapped
// IPv6 form of it in another; a strict comparison would take these for two hosts.
bool sameHost(const QHostAddress& a, const QHostAddress& b) {
    return a.isEqual(b, QHostAddress::TolerantConversion);
}

namespace {

// What is needed to end an outgoing session from outside: who may end it, and what to call. The
// owner is a QPointer, so an entry left behind by a deleted object is recognised and not called.
struct Cancelable {
    QHostAddress receiver;
    QPointer<QObject> owner;
    std::function<void()> cancelled;
};

// Made at the first use and shared by the outgoing sessions. There is no lock, so the calls that
// reach it have to come from one thread.
QHash<QString, Cancelable>& sessions() {
    static QHash<QString, Cancelable> all;
    return all;
}

}  // namespace

void SessionCancel::add(const QString& sessionId, const QHostAddress& receiver, QObject* owner,
                        std::function<void()> cancelled) {
    sessions().insert(sessionId, {receiver, owner, std::move(cancelled)});
}

void SessionCancel::remove(const QString& sessionId) {
    sessions().remove(sessionId);
}

// False when the id is unknown, its owner is gone, or the request comes from another host than the
// session's receiver; the entry then stays as it was.
bool SessionCancel::cancel(const QString& sessionId, const QHostAddress& from) {
    auto it = sessions().find(sessionId);
    if (it == sessions().end() || !it->owner || !sameHost(it->receiver, from)) return false;
    // Copied and taken out of the table before the call: the function leads to Send::finish, which
    // removes the same id again. Calling through the iterator would run a function while its entry
    // is being destroyed.
    const std::function<void()> cancelled = it->cancelled;
    sessions().erase(it);
    cancelled();
    return true;
}

namespace {

using Code = TransferError::Code;

// Response limits, real ms: the receiver asks its user before it answers prepare-upload, and
// makes the files durable before it answers their last upload.
constexpr int kAnswerLimitMs = 180000;
constexpr int kUploadAnswerMs = 120000;
constexpr int kInfoLimitMs = 10000;
// Files up to this size have their SHA-256 sent, up to this many bytes of them in all.
constexpr qint64 kDigestFileBytes = 1024 * 1024;
// Sixteen files of exactly 1 MiB use the budget up; a seventeenth of that size is offered without
// a digest, while an empty file still gets one.
constexpr qint64 kDigestBudget = 16 * 1024 * 1024;
// The receiver is told of a cancel within this long, or not at all.
constexpr int kCancelTellMs = 3000;

// One file or text to offer. The id is its place in the list, written as a number, and is what the
// receiver's tokens are looked up by. An empty path makes uploadNext send the bytes from memory
// instead of reading a file.
struct Item {
    QString id;
    QString fileName;
    QString path;  // empty for a text
    qint64 size = 0;
    QString mime;
    QByteArray sha256;  // hex, when cheap
    std::optional<qint64> modified;
    std::optional<QString> preview;
    QByteArray bytes;  // a text's, should the receiver want it uploaded
};

// The pinned fingerprint is compared first, so a known device with a new key is reported as a
// changed identity and not merely as a bad key. With neither a pin nor an announced fingerprint
// the certificate passes here, and begin compares it with what the device says of itself. The
// target is captured by value, since the check outlives the call.
Exchange::CertCheck certCheck(const Target& target) {
    return [target](const QByteArray& der) -> std::optional<TransferError> {
        const QString fingerprint = fingerprintOf(der);
        if (target.pinned && !sameFingerprint(*target.pinned, fingerprint))
            return TransferError(Code::identityChanged);
        if (!target.fingerprint.isEmpty() && !sameFingerprint(target.fingerprint, fingerprint))
            return TransferError(Code::badPeerKey);
        return std::nullopt;
    };
}

// Tells the receiver that a session ends, without waiting for its answer.
void tellCancel(const Target& target, const std::shared_ptr<Identity>& identity,
                const QString& sessionId) {
    // An Exchange of its own, because the Send's is aborted by the finish that follows. Its parent
    // is the application, so it survives the Send; the answer, an error or the timer deletes it,
    // whichever comes first, and a repeated deleteLater does no harm.
    auto* exchange =
        new Exchange(target.hosts, target.port, target.https, identity, certCheck(target));
    exchange->setParent(QCoreApplication::instance());
    QTimer::singleShot(Timing::ms(kCancelTellMs), exchange, &QObject::deleteLater);
    exchange->request(
        "POST", kApi + "cancel?sessionId=" + Http::encodeQuery(sessionId), {}, kCancelTellMs,
        [exchange](const Response&) { exchange->deleteLater(); },
        [exchange](const TransferError&) { exchange->deleteLater(); });
}

// One outgoing transfer, from the offer to the last upload. It deletes itself after finish, so a
// holder of the pointer must not count on it once done has been called.
class Send : public OutgoingTransfer {
public:
    Send(QList<Item> items, Target target, FileSender::ProgressFn onProgress,
         FileSender::DoneFn done, SendOptions options)
        : m_items(std::move(items)),
          m_target(std::move(target)),
          m_onProgress(std::move(onProgress)),
          m_done(std::move(done)),
          m_options(std::move(options)) {
        // Counts the items the receiver may later decline too; uploadNext adds those to the sent
        // bytes when it passes them, so that the sum still comes out at the total.
        for (const Item& item : std::as_const(m_items)) m_total += item.size;
        // Deferred to the event loop so that the caller has the pointer, and failSoon has been
        // able to set its error, before a callback can run.
        QTimer::singleShot(0, this, &Send::begin);
    }
    ~Send() override {
        // Covers a Send deleted before it finished. After finish the id is already out of the
        // table and this does nothing.
        if (!m_sessionId.isEmpty()) SessionCancel::remove(m_sessionId);
    }

    void cancel() override {
        if (m_finished) return;
        // The receiver is told first, while the session id is still registered. Before the offer
        // is answered there is no id to name, and finish just aborts the request. The done
        // callback runs inside this call.
        if (!m_sessionId.isEmpty()) tellCancel(m_target, m_options.identity, m_sessionId);
        finish(TransferError(Code::cancelled));
    }
    qint64 totalBytes() const override { return m_total; }
    QStringList agreedWords() const override { return {}; }

    // Failed before it began (a source that cannot be read, a plain receiver not allowed).
    void failSoon(const TransferError& error) { m_early = error; }

private:
    void begin() {
        if (m_early) {
            finish(*m_early);
            return;
        }
        // Decided before the Exchange exists, so no byte, not even the offer's file names, goes
        // out unencrypted unless the options allow it.
        if (!m_target.https && !m_options.allowPlain) {
            finish(TransferError(Code::unencrypted));
            return;
        }
        // One Exchange serves the info request, the offer and the uploads, with the same
        // certificate check for them. As a child of the Send it goes when the Send does.
        m_exchange = new Exchange(m_target.hosts, m_target.port, m_target.https, m_options.identity,
                                  certCheck(m_target), this);
        if (m_target.https && m_target.fingerprint.isEmpty()) {
            // Nothing announced: the device says what its fingerprint is, and its certificate
            // must have it.
            m_exchange->request(
                "GET", kApi + "info", {}, kInfoLimitMs,
                [this](const Response& response) {
                    // A body that is not JSON parses to an empty object, so a broken answer ends
                    // in the same test as a wrong status.
                    const auto info =
                        DeviceInfo::fromJson(QJsonDocument::fromJson(response.body).object());
                    if (response.status != 200 || !info) {
                        finish(TransferError(Code::remote));
                        return;
                    }
                    if (!sameFingerprint(info->fingerprint,
                                         fingerprintOf(m_exchange->peerCertificate()))) {
                        finish(TransferError(Code::badPeerKey));
                        return;
                    }
                    prepare();
                },
                [this](const TransferError& error) { finish(error); });
            return;
        }
        prepare();
    }

    // Builds the body of prepare-upload: who we are, and the files keyed by id. The id is repeated
    // inside each file, and our own server refuses an offer where the two differ.
    QByteArray offerJson() const {
        DeviceInfo own;
        if (m_options.identity) {
            own = ownInfo(*m_options.identity, m_options.alias, m_options.ownPort);
        } else {
            own.alias = m_options.alias;
            own.version = kVersion;
            own.deviceModel = QStringLiteral("Linux");
            // Without an identity there is no certificate to take a fingerprint from, so a random
            // one of 32 hex digits stands in, new with each offer.
            own.fingerprint = QUuid::createUuid().toString(QUuid::Id128);
            own.port = m_options.ownPort;
            own.protocol = QStringLiteral("http");
        }
        QJsonObject files;
        for (const Item& item : m_items) {
            QJsonObject file{{QStringLiteral("id"), item.id},
                             {QStringLiteral("fileName"), item.fileName},
                             {QStringLiteral("size"), double(item.size)},
                             {QStringLiteral("fileType"), item.mime}};
            if (!item.sha256.isEmpty())
                file.insert(QStringLiteral("sha256"), QString::fromLatin1(item.sha256));
            if (item.preview) file.insert(QStringLiteral("preview"), *item.preview);
            if (item.modified)
                file.insert(QStringLiteral("metadata"),
                            QJsonObject{{QStringLiteral("modified"), isoTime(*item.modified)}});
            files.insert(item.id, file);
        }
        return QJsonDocument(QJsonObject{{QStringLiteral("info"), own.toJson()},
                                         {QStringLiteral("files"), files}})
            .toJson(QJsonDocument::Compact);
    }

    void prepare() {
        QByteArray target = kApi + "prepare-upload";
        if (m_options.pin) target += "?pin=" + Http::encodeQuery(*m_options.pin);
        m_exchange->request(
            "POST", target, offerJson(), kAnswerLimitMs,
            [this](const Response& response) { prepared(response); },
            [this](const TransferError& error) { finish(error); });
    }

    // Turns the answer to the offer into the next step. Statuses other than 200 end the transfer;
    // 204 ends it as a success, since the receiver needs nothing more.
    void prepared(const Response& response) {
        switch (response.status) {
            case 200:
                break;
            case 204:  // nothing wanted (a text shown, or every file declined)
                emit accepted();
                // A slot connected to accepted may call cancel, which finishes the transfer before
                // the signal returns. The same test follows the second emit below, where going on
                // would upload into a cancelled session.
                if (m_finished) return;
                finish(std::nullopt);
                return;
            case 401:
                // The same 401 means two things: with a PIN sent it was wrong, without one the
                // receiver wants it.
                finish(TransferError(m_options.pin ? Code::pinWrong : Code::pinWanted));
                return;
            case 403:
                finish(TransferError(Code::declined));
                return;
            case 409:
                finish(TransferError(Code::busyElsewhere));
                return;
            case 429:
                finish(TransferError(Code::busy));
                return;
            default:
                finish(TransferError(Code::remote, QString::number(response.status)));
                return;
        }
        const QJsonObject object = QJsonDocument::fromJson(response.body).object();
        m_sessionId = object.value(QStringLiteral("sessionId")).toString();
        const QJsonObject tokens = object.value(QStringLiteral("files")).toObject();
        if (m_sessionId.isEmpty() || m_sessionId.size() > 256) {
            finish(TransferError(Code::remote));
            return;
        }
        // Tokens are picked by the ids we offered, so extra entries in the answer are ignored. An
        // item left without a token is one the receiver does not want: offered 0, 1 and 2 with
        // tokens for 0 and 2, item 1 is skipped.
        for (const Item& item : std::as_const(m_items)) {
            const QJsonValue token = tokens.value(item.id);
            if (token.isString()) m_tokens.insert(item.id, token.toString());
        }
        // The receiver's cancel comes to our server from its address.
        QPointer<Send> self(this);
        SessionCancel::add(m_sessionId, m_exchange->peerAddress(), this, [self] {
            if (self) self->finish(TransferError(Code::cancelledByPeer));
        });
        emit accepted();
        if (m_finished) return;
        m_next = 0;
        uploadNext();
    }

    // Sends the next wanted item and is called again by its answer, so one upload is under way at
    // a time and m_next names it until then.
    void uploadNext() {
        while (m_next < m_items.size() && !m_tokens.contains(m_items[m_next].id)) {
            // Skipped bytes count as passed. With sizes 100, 50 and 50 and the second declined,
            // progress stands at 100 of 200 after the first upload, and the third starts from 150.
            m_sentBefore += m_items[m_next].size;  // not wanted
            ++m_next;
        }
        if (m_next >= m_items.size()) {
            progress(m_total);
            finish(std::nullopt);
            return;
        }
        const Item& item = m_items[m_next];
        const QByteArray target = kApi + "upload?sessionId=" + Http::encodeQuery(m_sessionId) +
                                  "&fileId=" + Http::encodeQuery(item.id) +
                                  "&token=" + Http::encodeQuery(m_tokens.value(item.id));
        auto uploaded = [this](const Response& response) {
            if (response.status != 200) {
                finish(uploadError(response.status));
                return;
            }
            // m_next still points at the item this answer belongs to, so its size is added before
            // the index moves on.
            m_sentBefore += m_items[m_next].size;
            ++m_next;
            progress(m_sentBefore);
            uploadNext();
        };
        auto failed = [this](const TransferError& error) { finish(error); };
        if (item.path.isEmpty()) {
            m_exchange->request("POST", target, item.bytes, kUploadAnswerMs, uploaded, failed);
            return;
        }
        // The sent count is for this file alone and is added to the bytes of the items before it.
        // A text, sent from memory above, moves the progress once, when it is answered.
        m_exchange->upload(
            target, item.path, item.size, kUploadAnswerMs,
            [this](qint64 sent) { progress(m_sentBefore + sent); }, uploaded, failed);
    }

    // Unlike the answer to the offer, an upload has a single good status, 200, which is dealt with
    // before this is called.
    static TransferError uploadError(int status) {
        switch (status) {
            case 403:
                return TransferError(Code::declined);
            case 409:
                return TransferError(Code::busyElsewhere);
            case 429:
                return TransferError(Code::busy);
            default:
                return TransferError(Code::remote, QString::number(status));
        }
    }

    void progress(qint64 bytes) {
        if (!m_onProgress || m_total <= 0) return;
        const double fraction = std::min(1.0, double(bytes) / double(m_total));
        // Steps below a thousandth are not told: of 10,000,000 bytes, the next report comes about
        // 10,000 bytes after the last. A full 1.0 passes regardless and can be told twice. The
        // start value of -1 lets the first report through, even at 0.
        if (fraction - m_told < 0.001 && fraction < 1.0) return;
        m_told = fraction;
        m_onProgress(fraction);
    }

    // The single way out. The flag is set first, so a call that comes back from abort or from the
    // done callback is ignored. The callback comes last, and no member is touched after it.
    void finish(const std::optional<TransferError>& error) {
        if (m_finished) return;
        m_finished = true;
        if (m_exchange) m_exchange->abort();
        if (!m_sessionId.isEmpty()) SessionCancel::remove(m_sessionId);
        deleteLater();
        if (m_done) m_done(error);
    }

    QList<Item> m_items;
    Target m_target;
    FileSender::ProgressFn m_onProgress;
    FileSender::DoneFn m_done;
    SendOptions m_options;
    // Set between the constructor and begin, which reports it in place of starting.
    std::optional<TransferError> m_early;
    // Null until begin has passed its checks, so finish has to test it.
    QPointer<Exchange> m_exchange;
    QString m_sessionId;
    QHash<QString, QString> m_tokens;
    qsizetype m_next = 0;
    qint64 m_total = 0;
    // Bytes of the items before m_next, uploaded or skipped.
    qint64 m_sentBefore = 0;
    double m_told = -1;
    bool m_finished = false;
};

QString mimeOf(const QString& path) {
    static const QMimeDatabase db;
    // Goes by the extension and does not open the file, so a wrong extension gives a wrong type.
    // The database is kept between calls, since loading it is slow.
    const QMimeType type = db.mimeTypeForFile(path, QMimeDatabase::MatchExtension);
    return type.isValid() ? type.name() : QStringLiteral("application/octet-stream");
}

}  // namespace

// Returns a transfer even when the sources cannot be listed; the error then comes through done, as
// later ones do. Listing and hashing are done here, before it returns.
OutgoingTransfer* send(const QStringList& paths, const Target& target,
                       FileSender::ProgressFn onProgress, FileSender::DoneFn done,
                       const SendOptions& options) {
    TransferError error(Code::readSource);
    const std::optional<FileSender::Sources> sources =
        FileSender::listSources(paths, QString(), &error, true);
    QList<Item> items;
    if (sources) {
        // A single folder's files carry its name in front of their paths, as a batch's do.
        const bool oneFolder = sources->files && paths.size() == 1;
        // Moves one row for each file added, while folders are skipped without a call to add. The
        // contents must therefore list the files alone, in the order of the entries; otherwise
        // names would be paired with the wrong paths.
        qsizetype row = 0;
        qint64 digestBudget = kDigestBudget;
        auto add = [&](const QString& name, const std::optional<qint64>& mtime) {
            const FileSender::ContentRow& content = sources->contents.at(row++);
            Item item;
            item.id = QString::number(items.size());
            item.fileName = name;
            item.path = content.path;
            item.size = content.size;
            item.mime = mimeOf(content.path);
            item.modified = mtime;
            // A file that cannot be opened or read is still offered, without a digest, and takes
            // nothing from the budget. Its error shows up when it is uploaded.
            if (item.size <= kDigestFileBytes && item.size <= digestBudget) {
                QFile file(content.path);
                QCryptographicHash hash(QCryptographicHash::Sha256);
                if (file.open(QIODevice::ReadOnly) && hash.addData(&file)) {
                    item.sha256 = hash.result().toHex();
                    digestBudget -= item.size;
                }
            }
            items.append(item);
        };
        if (!sources->files) {
            add(sources->name, sources->mtime);
        } else {
            for (const FileEntry& entry : *sources->files) {
                if (entry.isDir) continue;  // folders are made as their files need them
                // A file 2024/a.jpg in a single folder Photos is offered as Photos/2024/a.jpg;
                // with several paths given, the entry's path is used as it is.
                add(oneFolder ? sources->name + u'/' + entry.path : entry.path, entry.mtime);
            }
        }
    }
    auto* transfer = new Send(items, target, std::move(onProgress), std::move(done), options);
    if (!sources) transfer->failSoon(error);
    return transfer;
}

OutgoingTransfer* sendText(const QString& text, const Target& target,
                           FileSender::ProgressFn onProgress, FileSender::DoneFn done,
                           const SendOptions& options) {
    Item item;
    item.id = QStringLiteral("0");
    item.fileName = FileSender::textFileName(QDateTime::currentDateTime());
    item.bytes = text.toUtf8();
    // Counts UTF-8 bytes and not characters: a single é is 2.
    item.size = item.bytes.size();
    item.mime = QStringLiteral("text/plain");
    item.preview = text;
    // A text is whole in its preview; should the receiver still want it as a file, its bytes
    // cannot come from a path, and the session ends with what the preview gave.
    auto* transfer = new Send({item}, target, std::move(onProgress), std::move(done), options);
    // Checked after the Send is made, so that a refused text is reported from the event loop like
    // other failures and the caller still gets a transfer.
    if (text.isEmpty())
        transfer->failSoon(TransferError(Code::readSource));
    else if (!Ext::validText(text))
        transfer->failSoon(TransferError(Code::textTooLong, QString::number(item.size)));
    return transfer;
}

namespace {

// One probe: HTTPS first, then plain HTTP.
class Probe : public QObject {
public:
    Probe(QStringList hosts, quint16 port, std::shared_ptr<Identity> identity, ProbeFn done,
          QObject* context)
        : m_hosts(std::move(hosts)),
          m_port(port),
          m_identity(std::move(identity)),
          m_done(std::move(done)),
          m_context(context) {
        // Deferred, so that probe can set the parent before the first request is made.
        QTimer::singleShot(0, this, [this] { ask(true); });
    }

private:
    void ask(bool https) {
        // No certificate check is given: nothing is known of the device yet. The certificate is
        // compared with the fingerprint in the answer instead, once that has come.
        auto* exchange = new Exchange(m_hosts, m_port, https, m_identity, {}, this);
        QByteArray target = kApi + "info";
        if (m_identity) target += "?fingerprint=" + fingerprintOf(m_identity->certDer()).toLatin1();
        exchange->request(
            "GET", target, {}, kInfoLimitMs,
            [this, https, exchange](const Response& response) {
                ProbeResult result;
                result.https = https;
                if (https) result.certFingerprint = fingerprintOf(exchange->peerCertificate());
                const auto info =
                    DeviceInfo::fromJson(QJsonDocument::fromJson(response.body).object());
                if (response.status != 200 || !info)
                    result.error = TransferError(Code::remote);
                else if (https && !sameFingerprint(info->fingerprint, result.certFingerprint))
                    result.error = TransferError(Code::badPeerKey);
                else
                    result.info = info;
                if (result.info) {
                    // What it answered on is what it speaks, whatever it says.
                    result.info->protocol =
                        https ? QStringLiteral("https") : QStringLiteral("http");
                    result.info->port = m_port;
                }
                report(result);
            },
            [this, https](const TransferError& error) {
                // A refusal or silence is the same for both; only a handshake that did not
                // come through is tried again without TLS.
                if (https && (error.code() == Code::network || error.code() == Code::closed ||
                              error.code() == Code::busy)) {
                    // Happens at most once, since the second round has https false and fails the
                    // test above.
                    ask(false);
                    return;
                }
                ProbeResult result;
                result.https = https;
                result.error = error;
                report(result);
            });
    }

    void report(const ProbeResult& result) {
        // Deletion is deferred, so the members are still good for the callback. The result is
        // dropped when the context object has gone meanwhile.
        deleteLater();
        if (m_context && m_done) m_done(result);
    }

    QStringList m_hosts;
    quint16 m_port;
    std::shared_ptr<Identity> m_identity;
    ProbeFn m_done;
    QPointer<QObject> m_context;
};

}  // namespace

void probe(const QStringList& hosts, quint16 port, std::shared_ptr<Identity> identity,
           QObject* context, ProbeFn done) {
    // The probe deletes itself after its report; the application as parent takes care of one still
    // running at exit.
    auto* probe = new Probe(hosts, port, std::move(identity), std::move(done), context);
    probe->setParent(QCoreApplication::instance());
}

}  // namespace LocalSend

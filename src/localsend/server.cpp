/*
 * Receives files and texts over HTTP or HTTPS. Server listens, ServerPrivate::take counts each
 * accepted socket and wraps it in a Connection, and the Connection reads requests as a state
 * machine driven by the channel's signals. An accepted prepare-upload gives a Session its tokens;
 * the uploads that follow queue there and are written to disk one at a time by the Connection
 * whose turn it is. The last upload is answered when the files are in place. Connections and the
 * Session point at one another through QPointers and are deleted later rather than at once, so
 * code that runs after a callback or an answer has to look at the state flags again.
 */
#include <sys/socket.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QCryptographicHash>
#include <QElapsedTimer>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRandomGenerator>
#include <QSet>
#include <QTcpServer>
#include <QTimer>

#include "localsend/client.h"
#include "localsend/http.h"
#include "localsend/internal.h"
#include "localsend/localsend.h"
#include "protocol/channel.h"
#include "protocol/destination.h"
#include "protocol/diskwriter.h"
#include "protocol/identity.h"
#include "protocol/kept.h"
#include "protocol/listener.h"
#include "protocol/names.h"
#include "protocol/receiveplan.h"
#include "util/errnotext.h"
#include "util/ids.h"
#include "util/timing.h"

namespace LocalSend {

namespace {

using Code = TransferError::Code;

// Real milliseconds: a client's handshake, a request's head (from the connection or the last
// response), a body without a byte, a kept connection without a request.
constexpr int kHandshakeMs = 10000;
// Also the time an answer has to go out when the connection closes after it, see respond.
constexpr int kHeadMs = 30000;
// Restarted whenever bytes are taken, so it limits a silence and not the length of an upload.
constexpr int kBodyStallMs = 30000;
// A small JSON body (register, info) and prepare-upload's, at most.
constexpr qint64 kMaxSmallBody = 64 * 1024;
constexpr qint64 kMaxOfferBody = 64 * 1024 * 1024;
// What the bodies being read hold in all, whatever the number of connections: beyond it a
// request is turned away (429) rather than held.
constexpr qint64 kBodyBudget = 128 * 1024 * 1024;
// Addresses whose wrong PINs are counted, at most.
constexpr int kMaxPinAddresses = 4096;
// Connections at once, from one address and in all.
constexpr int kConnectionsPerAddress = 16;
// Beyond either limit take closes the socket at once, without an answer.
constexpr int kConnectionsInAll = 128;
// What is read ahead of the request's reader.
constexpr qint64 kReadBuffer = 1024 * 1024;
// How long an address that tried too many PINs is turned away.
constexpr int kPinLockMs = 60000;
// A cancel from here reaches the sender within this long, or the uploads end without it.
constexpr int kTellCancelMs = 3000;
// Progress is told at most this often.
constexpr qint64 kProgressEveryMs = 100;

QByteArray json(const QJsonObject& object) {
    return QJsonDocument(object).toJson(QJsonDocument::Compact);
}

QByteArray message(const QString& text) {
    return json({{QStringLiteral("message"), text}});
}

// Two 64-bit words from the system's random source, 16 bytes, written as 32 hex digits. The
// generator matters: knowing the token is part of what lets an upload in.
QString randomToken() {
    quint64 words[2];
    QRandomGenerator::system()->fillRange(words);
    return QString::fromLatin1(
        QByteArray(reinterpret_cast<const char*>(words), sizeof words).toHex());
}

}  // namespace

class Connection;

// One prepare-upload from its question to its last file, or to its end.
class Session : public QObject {
public:
    // One wanted file. Once busy or done is set its token is refused, so two connections cannot
    // write the same file.
    struct File {
        QString id;
        QString token;
        int index = -1;  // in the plan
        qint64 size = 0;
        QByteArray sha256;  // 32 bytes, when given
        bool done = false;
        bool busy = false;
    };

    Session(ServerPrivate* server, Offer offer);
    ~Session() override;

    ServerPrivate* m_server;
    // Serves both as the session id the sender gets and as the name of the work folder.
    const QString m_id;
    Offer m_offer;
    ReceivePlan m_plan;
    Destination::Traits m_traits;
    DiskWriter m_disk;
    KeptStore m_store;
    // Set while this session holds a claim on its work folder, empty otherwise. Whoever clears it
    // takes over the release; the destructor releases what is left.
    QString m_work;
    // Holds the files the sender got a token for, not the whole offer.
    QHash<QString, File> m_files;  // by the sender's id
    int m_left = 0;                // files still to come
    qint64 m_received = 0;
    // Set when the sender is given its tokens. It decides what the timer means and whether onDone
    // is owed.
    bool m_accepted = false;
    // From the end of the last upload until the disk has reported; no further writer is started in
    // that time.
    bool m_finishing = false;
    // Set by the first thing that ends the session. The object lives on until the event loop
    // deletes it, and still hangs on the server's pointer, so users of that pointer test this flag
    // too.
    bool m_ended = false;
    Server::Answer m_answer;
    QPointer<Connection> m_asking;  // the prepare-upload waiting for its answer
    // Also the last upload's connection while the files are being finished, so that it can be
    // answered then.
    QPointer<Connection> m_writer;  // the upload being written
    // Uploads that arrived while another was being written, in the order they came.
    QList<QPointer<Connection>> m_waiting;
    QTimer m_limit;  // the question's, then the silence between uploads
    QElapsedTimer m_clock;
    qint64 m_progressAt = -1;

    void decide(bool accept);
    void accept();
    void nextWriter();
    void progress();
    void fail(const TransferError& error, bool tellSender);
    void finished(const std::optional<QStringList>& paths, const QString& error);
};

// What the connections and the session share. It is the parent of both, and their callbacks come
// from here, so it has to outlive them.
class ServerPrivate : public QObject {
public:
    ServerPrivate(Server* q, QString saveDir, std::shared_ptr<Identity> identity, Server::AskFn ask,
                  Server::StartFn onStart, Server::ProgressFn onProgress, Server::DoneFn onDone)
        : QObject(q),
          q(q),
          saveDir(std::move(saveDir)),
          identity(std::move(identity)),
          ask(std::move(ask)),
          onStart(std::move(onStart)),
          onProgress(std::move(onProgress)),
          onDone(std::move(onDone)) {}
    // The connections go first: they count themselves out of what is here.
    ~ServerPrivate() override;

    Server* q;
    QString saveDir;
    std::shared_ptr<Identity> identity;
    Server::AskFn ask;
    Server::StartFn onStart;
    Server::ProgressFn onProgress;
    Server::DoneFn onDone;
    Server::TextFn onText;
    Server::RefusedFn onRefused;
    QPointer<Listener> listener;
    // Null for a server without an identity; take then makes plain channels.
    std::shared_ptr<TlsContext> tls;
    QString alias = QStringLiteral("Tidewright");
    std::optional<QString> pin;
    QHash<QHostAddress, int> perAddress;
    int connections = 0;
    qint64 bodyBytes = 0;  // held by the bodies being read
    QSet<Connection*> all;
    // The wrong PINs from one address. A default deadline counts as expired, so a new entry is not
    // locked.
    struct PinTries {
        int wrong = 0;
        QDeadlineTimer until;
    };
    QHash<QHostAddress, PinTries> pinTries;
    // The latest session, which may have ended already; null once it is deleted.
    QPointer<Session> session;

    // With an identity the fingerprint is that of our certificate. Without one a fixed text is
    // sent, and the protocol says http.
    DeviceInfo info() const {
        if (identity) return ownInfo(*identity, alias, q->port());
        DeviceInfo plain;
        plain.alias = alias;
        plain.version = kVersion;
        plain.deviceModel = QStringLiteral("Linux");
        plain.fingerprint = QStringLiteral("tidewright-plain");
        plain.port = q->port();
        plain.protocol = QStringLiteral("http");
        return plain;
    }

    void take(int fd);
};

// One client connection: requests read one after another, each answered in turn.
class Connection : public QObject {
public:
    Connection(ServerPrivate* server, Channel* channel, QHostAddress address, bool tls)
        : QObject(server),
          m_server(server),
          m_channel(channel),
          m_address(std::move(address)),
          m_tls(tls) {
        // take has counted this connection already; the destructor undoes both that count and this
        // entry.
        m_server->all.insert(this);
        m_channel->setParent(this);
        // Bounds what piles up while a request waits for its answer or its turn: once the buffer
        // is full, nothing more is taken from the socket and the sender is slowed down.
        m_channel->setReadBufferSize(kReadBuffer);
        m_limit.setSingleShot(true);
        connect(&m_limit, &QTimer::timeout, this, [this] { close(); });
        connect(m_channel, &Channel::readyRead, this, &Connection::pump);
        connect(m_channel, &Channel::readChannelFinished, this, &Connection::pump);
        connect(m_channel, &Channel::errorOccurred, this, &Connection::gone);
        connect(m_channel, &Channel::disconnected, this, &Connection::gone);
        connect(m_channel, &Channel::bytesWritten, this, [this] {
            if (m_closing && m_channel->bytesToWrite() == 0) close();
        });
        if (tls) {
            connect(m_channel, &Channel::encrypted, this, [this] {
                // Nothing is read as a request before the handshake is done. The certificate is
                // kept for verified; it is empty when the client gave none. Until here the
                // channel's own handshake limit applies, not m_limit.
                m_cert = m_channel->peerCertificate();
                m_state = State::head;
                m_limit.start(Timing::ms(kHeadMs));
                pump();
            });
        } else {
            m_state = State::head;
            m_limit.start(Timing::ms(kHeadMs));
            // Bytes may have come before the signals were connected, and no readyRead would follow
            // for them.
            QTimer::singleShot(0, this, &Connection::pump);
        }
    }
    ~Connection() override {
        m_server->all.remove(this);
        // A connection that dies in the middle of a body still holds its share of the common
        // budget; without this it would be lost until the server ends.
        m_server->bodyBytes -= m_bodyBytes.size();
        int& fromThere = m_server->perAddress[m_address];
        // An entry at zero is dropped, or the table would grow with each new address.
        if (--fromThere <= 0) m_server->perAddress.remove(m_address);
        --m_server->connections;
    }

    // The upload's turn to write has come.
    void startWriting();
    // Reads nothing more of this connection's request until it is answered: its session ended.
    void stopReading() {
        // The session pointer is cleared so that the client's leaving no longer touches a session
        // that has ended. The timer stops too: whoever ended the session sees to the answer.
        if (m_state == State::closed) return;
        m_state = State::waiting;
        m_session = nullptr;
        m_limit.stop();
    }
    // Answers the request being handled (with its body, if any) and goes on to the next.
    void respond(int status, const QByteArray& body = {}, bool keepAlive = true);
    const QHostAddress& address() const { return m_address; }
    // Ends the connection at once.
    void close() {
        if (m_state == State::closed) return;
        // Set before the rest, because abort can emit disconnected and so call gone, which then
        // returns at once.
        m_state = State::closed;
        m_limit.stop();
        withdrawn();
        m_channel->abort();
        deleteLater();
    }

private:
    // A request goes from head to body to waiting, or, for an upload, from head to queued to
    // upload to waiting. respond leads back to head when the connection is kept. closed is final:
    // the object is then just waiting to be deleted.
    enum class State { handshake, head, body, waiting, upload, queued, closed };

    void pump();
    void gone() {
        if (m_state == State::closed) return;
        m_state = State::closed;
        m_limit.stop();
        withdrawn();
        deleteLater();
    }
    // The client went away while its request was open.
    void withdrawn();
    void handle();
    void handleSmall(const QByteArray& body);
    void prepareUpload(const QByteArray& body);
    void upload();
    void cancel();
    bool readUpload();
    void uploadDone();
    // Whether the client's certificate is that of the fingerprint it claims.
    bool verified(const QString& fingerprint) const {
        // Over plain HTTP a claim cannot be checked, so it does not count as verified. Over TLS
        // the handshake has proved that the client holds the certificate's key.
        return m_tls && !m_cert.isEmpty() && sameFingerprint(fingerprintOf(m_cert), fingerprint);
    }

    ServerPrivate* m_server;
    Channel* m_channel;
    QHostAddress m_address;
    bool m_tls;
    QByteArray m_cert;
    State m_state = State::handshake;
    QTimer m_limit;
    Http::Head m_head;
    Http::BodyReader m_body;
    QByteArray m_bodyBytes;
    qint64 m_bodyLimit = 0;
    // An answer after which the connection ends is going out; pump reads nothing more.
    bool m_closing = false;
    bool m_keepAlive = true;
    // The upload being read.
    QPointer<Session> m_session;
    QString m_fileId;
    QCryptographicHash m_hash{QCryptographicHash::Sha256};
    // Bytes of the current file so far, compared with the offered size as they come and again at
    // the end.
    qint64 m_fileBytes = 0;
};

// ---------------------------------------------------------------------------------------------

void Connection::pump() {
    // Called when bytes arrive, when the client ends its side and after changes of state, so it
    // must cope with having nothing to do. While waiting or queued it leaves the input alone, and
    // it takes the client for gone only when its side is finished and no bytes are left, so a body
    // that came in full keeps its turn.
    if (m_state == State::closed || m_closing) return;
    if (m_state == State::head) {
        // The bytes stay in the channel until the head is complete, so a head that comes in pieces
        // is parsed from its start each time.
        const QByteArrayView unread = m_channel->unread();
        qsizetype used = 0;
        switch (Http::parseRequest(unread, &m_head, &used)) {
            case Http::HeadStatus::needMore:
                if (m_channel->atEnd()) close();
                return;
            case Http::HeadStatus::tooLarge:
                // After a head that cannot be parsed there is no telling where the next request
                // begins, so the connection is not kept.
                respond(431, {}, false);
                return;
            case Http::HeadStatus::bad:
                respond(400, {}, false);
                return;
            case Http::HeadStatus::done:
                break;
        }
        // Takes the head alone; the body's bytes stay in the channel for the next state.
        m_channel->skip(used);
        m_keepAlive = m_head.keepAlive();
        handle();
        return;
    }
    if (m_state == State::body) {
        bool bad = false;
        bool tooLong = false;
        bool overBudget = false;
        // The callback checks the limits piece by piece, which also covers a chunked body that
        // announced no length. For a small body, 65,000 bytes held and 600 more make 65,600, above
        // the 65,536 allowed, and the flag is set without storing the piece.
        const qsizetype used = m_body.feed(
            m_channel->unread(),
            [this, &tooLong, &overBudget](const char* data, qsizetype size) {
                if (m_bodyBytes.size() + size > m_bodyLimit) {
                    tooLong = true;
                } else if (m_server->bodyBytes + size > kBodyBudget) {
                    overBudget = true;
                } else {
                    m_bodyBytes.append(data, size);
                    m_server->bodyBytes += size;
                }
            },
            &bad);
        m_channel->skip(used);
        if (used > 0) m_limit.start(Timing::ms(kBodyStallMs));
        if (bad || tooLong || overBudget) {
            // The share is given back and the bytes are dropped together; the destructor subtracts
            // the size of m_bodyBytes again and must find it empty.
            m_server->bodyBytes -= m_bodyBytes.size();
            m_bodyBytes.clear();
            respond(bad ? 400 : tooLong ? 413 : 429, {}, false);
            return;
        }
        // Tested before the end of the channel, since a client may close its side right after a
        // complete body.
        if (!m_body.done()) {
            if (m_channel->atEnd()) close();
            return;
        }
        m_limit.stop();
        // Emptied and given back before the handler runs: the budget is for bodies being read, and
        // the handler may leave this connection waiting for minutes.
        const QByteArray body = std::exchange(m_bodyBytes, QByteArray());
        m_server->bodyBytes -= body.size();
        if (m_head.path() == kApi + "prepare-upload")
            prepareUpload(body);
        else
            handleSmall(body);
        return;
    }
    if (m_state == State::upload) {
        // The state is tested again after each piece, because readUpload can finish the file, fail
        // the session or close the connection.
        while (m_state == State::upload && readUpload()) {
        }
        return;
    }
    // Waiting for an answer or a turn: what comes stays unread, but a client that went away is
    // noticed.
    if ((m_state == State::waiting || m_state == State::queued) &&
        m_channel->isReadChannelFinished() && m_channel->bytesAvailable() == 0)
        gone();
}

// Settles from the head alone what can be settled. Refusals here close the connection, as the
// request's body is still unread and would be taken for the next head.
void Connection::handle() {
    const QByteArray path = m_head.path();
    const QByteArray& method = m_head.method;
    const bool known = path == kApi + "info" || path == kApi + "register" ||
                       path == kApi + "prepare-upload" || path == kApi + "upload" ||
                       path == kApi + "cancel";
    if (!known) {
        respond(404, {}, false);
        return;
    }
    if (method != "POST" && !(method == "GET" && path == kApi + "info")) {
        respond(405, {}, false);
        return;
    }
    // An upload goes to the disk as it comes, so the body limits and the shared budget below do
    // not concern it.
    if (path == kApi + "upload") {
        upload();
        return;
    }
    const std::optional<qint64> length = m_head.contentLength();
    m_bodyLimit = path == kApi + "prepare-upload" ? kMaxOfferBody : kMaxSmallBody;
    if (length && *length > m_bodyLimit) {
        respond(413, {}, false);
        return;
    }
    // An early refusal for an announced length. It reserves nothing, so pump checks again while
    // reading, when other bodies may have used the budget up.
    if (length && m_server->bodyBytes + *length > kBodyBudget) {
        respond(429, {}, false);
        return;
    }
    m_body.start(m_head);
    m_bodyBytes.clear();
    m_state = State::body;
    m_limit.start(Timing::ms(kBodyStallMs));
    // The body may be in the channel already, or be empty, and then no signal would come to go on.
    pump();
}

// Answers info, cancel and register. The body has been read in full, so the connection can be kept
// even after an error.
void Connection::handleSmall(const QByteArray& body) {
    const QByteArray path = m_head.path();
    if (path == kApi + "info") {
        respond(200, m_server->info().toBytes());
        return;
    }
    if (path == kApi + "cancel") {
        cancel();
        return;
    }
    // register
    QJsonParseError error{};
    const QJsonDocument document = QJsonDocument::fromJson(body, &error);
    const std::optional<DeviceInfo> info =
        document.isObject() ? DeviceInfo::fromJson(document.object()) : std::nullopt;
    if (!info) {
        respond(400, message(QStringLiteral("invalid body")));
        return;
    }
    const bool isVerified = verified(info->fingerprint);
    respond(200, m_server->info().toBytes());
    // Our own announcement can come back to us; it is answered but not reported as a device.
    if (m_server->identity && sameFingerprint(info->fingerprint, m_server->info().fingerprint))
        return;  // ourselves
    DeviceInfo heard = *info;
    emit m_server->q->registered(heard, m_address, isVerified);
}

void Connection::cancel() {
    const QString sessionId = m_head.query(QStringLiteral("sessionId")).value_or(QString());
    Session* session = m_server->session.data();
    if (session && !session->m_ended && session->m_id == sessionId &&
        sameHost(session->m_offer.address, m_address)) {
        // Answered before the session is failed, so the sender has its reply whatever the done
        // callback does. It asked for the end itself and is not told again.
        respond(200);
        session->fail(TransferError(Code::cancelledByPeer), false);
        return;
    }
    // A receiver of ours that ends the session we send it.
    SessionCancel::cancel(sessionId, m_address);
    // The answer is the same whether or not an outgoing session matched.
    respond(200);
}

// Takes an offer through its steps: PIN, form, one session at a time, our own header and plan,
// room on the disk, and at last the question to the user. Up to the Session a refusal leaves
// nothing behind; after it, each way out has to end the session too.
void Connection::prepareUpload(const QByteArray& body) {
    // A PIN first: nothing of the offer is looked at without it.
    if (m_server->pin) {
        // With the table full, addresses not yet in it are turned away, while those already
        // counted can go on trying.
        if (m_server->pinTries.size() >= kMaxPinAddresses &&
            !m_server->pinTries.contains(m_address)) {
            respond(429);
            return;
        }
        ServerPrivate::PinTries& tries = m_server->pinTries[m_address];
        // While the lock runs even the right PIN is refused, and the tries made meanwhile do not
        // lengthen it.
        if (tries.wrong >= Server::kMaxPinTries && !tries.until.hasExpired()) {
            respond(429);
            return;
        }
        // Starts the count anew after a lock. Otherwise the count would still be at its limit, and
        // a single wrong PIN would lock the address again.
        if (tries.until.hasExpired() && tries.wrong >= Server::kMaxPinTries) tries = {};
        const std::optional<QString> given = m_head.query(QStringLiteral("pin"));
        if (!given || *given != *m_server->pin) {
            // A request without a PIN is how a sender learns that one is wanted, so it does not
            // count as a wrong try.
            if (given && ++tries.wrong >= Server::kMaxPinTries)
                tries.until = QDeadlineTimer(Timing::ms(kPinLockMs));
            respond(401, message(given ? QStringLiteral("invalid pin")
                                       : QStringLiteral("pin required")));
            return;
        }
        // A right PIN clears the address's earlier mistakes.
        m_server->pinTries.remove(m_address);
    }
    QJsonParseError error{};
    const QJsonDocument document = QJsonDocument::fromJson(body, &error);
    const QJsonObject object = document.object();
    const std::optional<DeviceInfo> info =
        DeviceInfo::fromJson(object.value(QStringLiteral("info")).toObject());
    const QJsonValue filesValue = object.value(QStringLiteral("files"));
    if (!document.isObject() || !info || !filesValue.isObject()) {
        respond(400, message(QStringLiteral("invalid body")));
        return;
    }
    const QJsonObject files = filesValue.toObject();
    if (files.size() > Server::kMaxFiles) {
        respond(413, message(QStringLiteral("too many files")));
        return;
    }
    if (files.isEmpty()) {
        respond(400, message(QStringLiteral("no files")));
        return;
    }
    Offer offer;
    offer.sender = *info;
    offer.address = m_address;
    offer.verified = verified(info->fingerprint);
    // One bad file refuses the whole offer, and no session has been made by then.
    for (auto it = files.begin(); it != files.end(); ++it) {
        const QJsonObject file = it.value().toObject();
        OfferedFile offered;
        offered.id = file.value(QStringLiteral("id")).toString();
        offered.fileName = file.value(QStringLiteral("fileName")).toString();
        const QJsonValue size = file.value(QStringLiteral("size"));
        offered.fileType = file.value(QStringLiteral("fileType")).toString().left(255);
        // A missing or non-numeric size becomes -1 and fails the range test.
        const double bytes = size.toDouble(-1);
        // The size must be a whole number that a double holds exactly: 9.0e15 lies below 2 to the
        // 53rd, and 1.5 fails because it comes back from qint64 as 1. The id has to equal its key
        // in the object, which also makes the ids unique.
        if (offered.id.isEmpty() || offered.id.size() > 256 || offered.id != it.key() ||
            offered.fileName.isEmpty() || !size.isDouble() || bytes < 0 || bytes > 9.0e15 ||
            bytes != double(qint64(bytes))) {
            respond(400, message(QStringLiteral("invalid file")));
            return;
        }
        offered.size = qint64(bytes);
        const QJsonValue sha = file.value(QStringLiteral("sha256"));
        if (sha.isString() && !sha.toString().isEmpty()) {
            // fromHex skips characters that are not hex digits, so the text's length is tested as
            // well: 32 bytes written with 31 separators have 95 characters and are refused.
            const QByteArray digest = QByteArray::fromHex(sha.toString().toLatin1());
            if (digest.size() != 32 || sha.toString().size() != 64) {
                respond(400, message(QStringLiteral("invalid sha256")));
                return;
            }
            offered.sha256 = digest;
        }
        const QJsonValue preview = file.value(QStringLiteral("preview"));
        if (preview.isString()) offered.preview = preview.toString();
        const QJsonValue modified =
            file.value(QStringLiteral("metadata")).toObject().value(QStringLiteral("modified"));
        // A time that cannot be read is left out and does not refuse the file.
        if (modified.isString()) offered.modified = parseIsoTime(modified.toString());
        offer.totalBytes += offered.size;
        offer.files.append(offered);
    }
    // A message: one text file whose text came with it.
    if (offer.files.size() == 1 && offer.files.first().fileType.startsWith(u"text/") &&
        offer.files.first().preview && Ext::validText(*offer.files.first().preview))
        offer.text = offer.files.first().preview;
    // One session at a time, as the protocol has it.
    if (m_server->session && !m_server->session->m_ended) {
        // Reached after the PIN and the form, so a malformed offer gets its own answer even while
        // a session runs. A session that has ended but is not yet deleted does not block.
        respond(409, message(QStringLiteral("blocked by another session")));
        return;
    }
    // Our own terms: a single file, or a batch whose items are the first parts of the names.
    FileHeader& header = offer.header;
    header.version = 1;
    header.from = offer.sender.alias;
    header.size = offer.totalBytes;
    // A lone file with a folder in its name counts as a batch: Photos/a.jpg alone gives a batch
    // named 1.
    if (offer.files.size() == 1 && !offer.files.first().fileName.contains(u'/')) {
        header.name = offer.files.first().fileName;
        header.mtime = offer.files.first().modified;
    } else {
        header.batch = true;
        header.files.emplace();
        header.name = QString::number(offer.files.size());
        // Kept in the order of the offer, because the session later uses one index for both the
        // offer's files and the plan's.
        for (const OfferedFile& file : std::as_const(offer.files))
            header.files->append(FileEntry{file.fileName, file.size, false, file.modified});
    }
    // From here on, what the client sends stays unread until respond is called.
    m_state = State::waiting;
    auto* session = new Session(m_server, offer);
    m_server->session = session;
    // The two are linked both ways: the session knows whom to answer, and the connection can take
    // the question back if the client leaves.
    session->m_asking = this;
    m_session = session;
    if (offer.text) {
        // A text is handed over without being written, so it needs neither a plan nor a look at
        // the disk.
        session->m_plan = {};
    } else {
        session->m_plan = ReceivePlan::make(header);
        Session& s = *session;
        if (const int failure = s.m_store.makeRoot()) {
            const Ext::Reason why{Ext::Reason::Kind::cannotSave, errnoText(failure), 0, 0};
            if (m_server->onRefused) m_server->onRefused(offer, Ext::errorOf(why));
            // Ends the session but does not answer the offer: fail answers connections that upload
            // or wait to, and this one is neither. The refusal is reported by onRefused, since
            // onDone is for accepted sessions.
            s.fail(Ext::errorOf(why), false);
            respond(403, message(QStringLiteral("cannot save")));
            return;
        }
        // The order counts: the traits of the target come first, the names are fitted to them, and
        // the check then sees the names as they will be used.
        s.m_traits = Destination::traitsOf(m_server->saveDir, s.m_store.root());
        Destination::learn(&s.m_traits, m_server->saveDir, s.m_store.root(), s.m_plan);
        s.m_plan.fit(s.m_traits.names);
        if (const std::optional<Ext::Reason> why =
                Destination::check(m_server->saveDir, s.m_plan, 0, s.m_traits.names)) {
            s.m_store.removeRootIfEmpty();
            if (m_server->onRefused) m_server->onRefused(offer, Ext::errorOf(*why));
            // No work folder has been made and no question asked, so marking the session ended and
            // deleting it is enough.
            s.m_ended = true;
            s.deleteLater();
            respond(403, message(QStringLiteral("cannot save")));
            return;
        }
    }
    QPointer<Session> guard(session);
    // The answer may be given long after the session has gone, or from inside the ask callback. It
    // is therefore queued, so decide does not run in the middle of this method, and the guard is
    // tested both when it is given and when it runs.
    session->m_answer = Server::Answer([guard](bool accept) {
        if (!guard) return;
        QMetaObject::invokeMethod(
            guard.data(),
            [guard, accept] {
                if (guard) guard->decide(accept);
            },
            Qt::QueuedConnection);
    });
    // Started before the question is put. When it runs out, the answer is no.
    session->m_limit.start(Timing::ms(Server::kAskLimitMs));
    if (!m_server->ask) {
        session->decide(false);
        return;
    }
    // Comes last: the callback is foreign code, and nothing here is used after it.
    m_server->ask(session->m_offer, session->m_answer);
}

void Connection::withdrawn() {
    Session* session = m_session.data();
    // A session that has already ended needs nothing more. This is the usual case after fail has
    // answered its uploads.
    if (!session || session->m_ended) return;
    if (session->m_asking == this && !session->m_accepted) {
        // It stopped waiting for the answer: the question goes with it.
        session->m_answer.withdraw();
        session->m_ended = true;
        session->m_store.removeRootIfEmpty();
        // The session ends without a callback to onDone, as it was not accepted; the withdrawn
        // answer is what tells the asker.
        session->deleteLater();
        return;
    }
    // A half-written file cannot be completed by another connection, so the whole session fails.
    // An orderly goodbye is taken for a cancel, anything else for a lost connection.
    if (session->m_writer == this) {
        session->fail(
            TransferError(m_channel->peerSaidGoodbye() ? Code::cancelledByPeer : Code::closed),
            false);
        return;
    }
    session->m_waiting.removeAll(this);
}

// Checks an upload and puts it in the queue. Refusals close the connection, since the file's bytes
// follow the head and are not read.
void Connection::upload() {
    Session* session = m_server->session.data();
    const std::optional<QString> sessionId = m_head.query(QStringLiteral("sessionId"));
    const std::optional<QString> fileId = m_head.query(QStringLiteral("fileId"));
    const std::optional<QString> token = m_head.query(QStringLiteral("token"));
    if (!sessionId || !fileId || !token) {
        respond(400, message(QStringLiteral("missing parameters")), false);
        return;
    }
    if (!session || session->m_ended || !session->m_accepted || session->m_id != *sessionId) {
        // 409 while another session is open or the question is still unanswered, 403 when there is
        // none.
        respond(session && !session->m_ended ? 409 : 403,
                message(QStringLiteral("no such session")), false);
        return;
    }
    auto it = session->m_files.find(*fileId);
    // The end of the table is tested before the iterator is used. Besides the token, the address
    // must be that of the device that made the offer.
    if (!sameHost(session->m_offer.address, m_address) || it == session->m_files.end() ||
        it->token != *token || it->done || it->busy) {
        respond(403, message(QStringLiteral("invalid token or address")), false);
        return;
    }
    const std::optional<qint64> length = m_head.contentLength();
    // An announced length must be the offered size. Without one the body has to be chunked, and is
    // then counted while it is read, or the file must be empty.
    if ((length && *length != it->size) || (!length && !m_head.chunked() && it->size > 0)) {
        respond(400, message(QStringLiteral("wrong length")), false);
        return;
    }
    it->busy = true;
    m_session = session;
    m_fileId = *fileId;
    m_body.start(m_head);
    // Set before nextWriter, which may start this very connection writing before it returns.
    m_state = State::queued;
    m_limit.stop();
    session->m_waiting.append(this);
    // The idle limit is for the silence between uploads; now there is one to deal with, and its
    // own stall limit takes over when it is written.
    session->m_limit.stop();
    session->nextWriter();
}

void Connection::startWriting() {
    Session* session = m_session.data();
    const Session::File& file = session->m_files.value(m_fileId);
    QString error;
    // On failure this connection is already the session's writer, so fail is what answers it.
    if (!session->m_disk.open(file.index, 0, &error)) {
        session->fail(TransferError(Code::writeTarget, error), true);
        return;
    }
    // A kept connection can carry several files, one after another, so the digest and the count
    // start anew for each.
    m_hash.reset();
    m_fileBytes = 0;
    m_state = State::upload;
    m_limit.start(Timing::ms(kBodyStallMs));
    pump();
    // pump may have finished the file already. The state has then changed, and this test keeps it
    // from being finished twice.
    if (m_state == State::upload && m_body.done()) uploadDone();
}

// Takes what came of the upload into the file. True while there may be more to take now.
bool Connection::readUpload() {
    Session* session = m_session.data();
    if (!session || session->m_ended) {
        close();
        return false;
    }
    // Tested before looking at the input: bytes beyond the body belong to the next request.
    if (m_body.done()) {
        uploadDone();
        return false;
    }
    const QByteArrayView unread = m_channel->unread();
    // With nothing to read, either more will come, or the client has ended before its file was
    // complete, which fails the session.
    if (unread.isEmpty()) {
        if (m_channel->atEnd())
            session->fail(
                TransferError(m_channel->peerSaidGoodbye() ? Code::cancelledByPeer : Code::closed),
                false);
        return false;
    }
    const Session::File& file = session->m_files.value(m_fileId);
    // Bytes for a plan entry without a place are counted and hashed but not written.
    const bool discard = session->m_plan.files.value(file.index).top < 0;
    BufferedFile& out = session->m_disk.out();
    QString error;
    bool tooLong = false;
    qint64 taken = 0;
    auto write = [&](const char* data, qsizetype size) {
        // Tested before a piece is counted or written, so no byte beyond the offered size reaches
        // the file, even from a chunked body.
        if (m_fileBytes + size > file.size) {
            tooLong = true;
            return;
        }
        m_fileBytes += size;
        taken += size;
        if (!file.sha256.isEmpty()) m_hash.addData(QByteArrayView(data, size));
        if (discard) return;
        while (size > 0 && error.isEmpty()) {
            if (out.space() == 0 && !out.flush(&error)) return;
            // With an empty buffer a full block goes straight from the channel's memory to the
            // file, saving a copy. A piece of two and a half blocks is written as two direct
            // blocks, with the rest copied into the buffer; a buffer already begun is filled
            // first, which keeps the bytes in order.
            if (out.isEmpty() && size >= BufferedFile::kBlock) {
                // A failure without a text gets one, because the loop and the test after it
                // recognise a failure by the text alone.
                if (!out.writeThrough(data, BufferedFile::kBlock, &error) && error.isEmpty())
                    error = QStringLiteral("write failed");
                data += BufferedFile::kBlock;
                size -= BufferedFile::kBlock;
                continue;
            }
            const qsizetype n = qsizetype(std::min<qint64>(size, out.space()));
            memcpy(out.tail(), data, size_t(n));
            out.commit(n);
            data += n;
            size -= n;
        }
    };
    bool bad = false;
    qsizetype used;
    if (!m_body.isChunked()) {
        // A plain body needs no decoding and is taken directly, up to what remains of it.
        // tookDirectly keeps the reader's own count right, on which done depends.
        used = qsizetype(std::min<qint64>(unread.size(), m_body.remaining()));
        write(unread.data(), used);
        m_body.tookDirectly(used);
    } else {
        used = m_body.feed(unread, write, &bad);
    }
    // After the write, not before: the data written above is a view into the channel's buffer.
    m_channel->skip(used);
    if (!error.isEmpty()) {
        // No space and an exceeded quota are both reported as a full disk.
        const int code = out.lastErrno();
        session->fail(
            TransferError(code == ENOSPC || code == EDQUOT ? Code::diskFull : Code::writeTarget,
                          error),
            true);
        return false;
    }
    if (bad || tooLong) {
        // Cleared so that fail does not answer this connection with its general 500; it gets its
        // own 400 below.
        session->m_writer = nullptr;
        session->fail(TransferError(Code::incomplete,
                                    QStringLiteral("%1\n%2\n%3")
                                        .arg(file.size)
                                        .arg(m_fileBytes)
                                        .arg(session->m_offer.files.value(file.index).fileName)),
                      false);
        respond(400, message(QStringLiteral("wrong length")), false);
        return false;
    }
    if (taken > 0) {
        // Bytes have come, so the stall limit starts over.
        m_limit.start(Timing::ms(kBodyStallMs));
        if (!discard) session->m_received += taken;
        session->progress();
    }
    // True asks pump for another round, as the channel may hold more by now or the body may be
    // complete.
    return used > 0;
}

// Closes the file just read, answers its sender and lets the next upload write. After the last
// file the answer is held back and the disk finishes first.
void Connection::uploadDone() {
    Session* session = m_session.data();
    Session::File& file = session->m_files[m_fileId];
    m_limit.stop();
    const QString name = session->m_offer.files.value(file.index).fileName;
    // The digest is compared when the sender gave one; otherwise the size alone has to match.
    if (m_fileBytes != file.size || (!file.sha256.isEmpty() && m_hash.result() != file.sha256)) {
        // Not the file that was offered: the receipt does not take it.
        session->m_writer = nullptr;
        session->fail(
            TransferError(Code::incomplete,
                          QStringLiteral("%1\n%2\n%3").arg(file.size).arg(m_fileBytes).arg(name)),
            false);
        respond(400, message(QStringLiteral("content does not match")), false);
        return;
    }
    QString error;
    if (!session->m_disk.closeCurrent(&error)) {
        session->fail(TransferError(Code::writeTarget, error), true);
        return;
    }
    file.done = true;
    file.busy = false;
    --session->m_left;
    // Given up before the answer and before nextWriter, which does nothing while a writer is set.
    session->m_writer = nullptr;
    m_state = State::waiting;
    if (session->m_left > 0) {
        respond(200);
        session->nextWriter();
        return;
    }
    // The last one: its answer waits until every file is on the disk under its final name.
    session->m_finishing = true;
    // Stays the writer though its bytes are all in: finished finds here whom to answer, and if
    // this client leaves meanwhile the session fails.
    session->m_writer = this;
    // Runs on after this returns and reports to Session::finished. The first function adds no work
    // of its own; the call it returns just yields 0.
    session->m_disk.finish(
        session, [](const QStringList&) -> Flusher::Call { return [] { return 0; }; },
        [session](const std::optional<QStringList>& paths, const QString& error) {
            session->finished(paths, error);
        });
}

void Connection::respond(int status, const QByteArray& body, bool keepAlive) {
    if (m_state == State::closed) return;
    // Kept only if the caller, the client's head and the state agree; one of them is enough to
    // close.
    const bool keep = keepAlive && m_keepAlive && m_state != State::handshake;
    QList<QPair<QByteArray, QByteArray>> headers;
    if (!body.isEmpty())
        headers.append({QByteArray("Content-Type"), QByteArray("application/json")});
    m_channel->write(Http::responseHead(status, body.size(), keep, headers));
    if (!body.isEmpty()) m_channel->write(body);
    m_channel->flush();
    // Writing can bring up an error that calls gone, and the connection must not be revived after
    // that.
    if (m_state == State::closed) return;
    if (!keep) {
        // What the client still sends is not read; the connection ends once the answer is out.
        m_closing = true;
        m_state = State::waiting;
        // A client that does not take its answer is dropped after this time.
        m_limit.start(Timing::ms(kHeadMs));
        // If the answer is out already, no bytesWritten will come to close the connection, so it
        // is done here, in an orderly way and not by abort.
        if (m_channel->bytesToWrite() == 0) {
            m_channel->disconnectFromHost();
            m_state = State::closed;
            withdrawn();
            deleteLater();
        }
        return;
    }
    // With its request answered, this connection's end no longer concerns the session.
    m_session = nullptr;
    m_state = State::head;
    m_limit.start(Timing::ms(kHeadMs));
    // The next request may be in the buffer already, without a new signal to come. Deferred, so
    // that requests sent in a row do not nest ever deeper and the caller can finish with the
    // current head.
    QTimer::singleShot(0, this, &Connection::pump);
}

// ---------------------------------------------------------------------------------------------

Session::Session(ServerPrivate* server, Offer offer)
    : QObject(server),
      m_server(server),
      m_id(newTimeId()),
      m_offer(std::move(offer)),
      m_disk(server->saveDir),
      m_store(server->saveDir) {
    m_offer.sessionId = m_id;
    m_limit.setSingleShot(true);
    // One timer with two meanings: before acceptance it limits the question, afterwards the
    // silence between uploads. In the second case the sender is told, as it may still believe the
    // session open.
    connect(&m_limit, &QTimer::timeout, this, [this] {
        if (!m_accepted) {
            decide(false);  // unanswered: no
            return;
        }
        fail(TransferError(Code::stalled), true);
    });
    m_clock.start();
}

Session::~Session() {
    // Reached with a name still set when accept gave up after claiming the folder, or when the
    // session is destroyed while running.
    if (!m_work.isEmpty()) KeptStore::release(m_work);
}

void Session::decide(bool accept) {
    // A second answer, or one that comes after the time limit, has no effect.
    if (m_ended || m_accepted) return;
    m_limit.stop();
    Connection* asking = m_asking.data();
    if (!accept) {
        m_ended = true;
        m_store.removeRootIfEmpty();
        deleteLater();
        if (asking) asking->respond(403, message(QStringLiteral("declined")));
        return;
    }
    if (m_offer.text) {
        m_ended = true;
        deleteLater();
        // 204 tells the sender that it has nothing to upload; the text came with the offer and is
        // handed on from there.
        if (asking) asking->respond(204);
        if (m_server->onText) m_server->onText(m_offer, *m_offer.text);
        return;
    }
    this->accept();
}

// Prepares the disk, gives out the tokens and opens the session for uploads. m_accepted is set
// near the end, so a failure before that is reported by onRefused and not by onDone.
void Session::accept() {
    Connection* asking = m_asking.data();
    m_work = m_id;
    KeptStore::claim(m_work);
    QString error;
    int failure = m_store.makeFolder(m_work);
    DiskWriter::Setup setup;
    setup.fresh = true;
    setup.renamesFolders = m_traits.renamesFolders;
    // If the writer fails without an error number, EIO is used, so that the failure is not taken
    // for success below.
    if (!failure && !m_disk.prepare(m_plan, m_store.folderOf(m_work), setup, &error))
        failure = m_disk.lastErrno() ? m_disk.lastErrno() : EIO;
    if (failure) {
        if (error.isEmpty()) error = errnoText(failure);
        const Ext::Reason why{failure == ENOSPC || failure == EDQUOT
                                  ? Ext::Reason::Kind::diskFull
                                  : Ext::Reason::Kind::cannotSave,
                              error, 0, 0};
        if (m_server->onRefused) m_server->onRefused(m_offer, Ext::errorOf(why));
        // The writer is stopped before its work folder is removed from under it.
        m_disk.stop();
        m_store.remove(m_work);
        m_store.removeRootIfEmpty();
        m_ended = true;
        deleteLater();
        if (asking) asking->respond(500, message(QStringLiteral("cannot save")));
        return;
    }
    QJsonObject tokens;
    // The same index names a file in the offer and in the plan. Files the plan has no place for
    // get no token, which is how the sender learns they are not wanted.
    for (int i = 0; i < m_offer.files.size(); ++i) {
        const OfferedFile& offered = m_offer.files[i];
        // A name that is not safe anywhere in its path is not wanted.
        if (m_plan.files.value(i).top < 0) continue;
        File file;
        file.id = offered.id;
        file.token = randomToken();
        file.index = i;
        file.size = offered.size;
        file.sha256 = offered.sha256.value_or(QByteArray());
        // Ids are unique, as prepareUpload required them to equal their keys, so nothing is
        // overwritten and the size of the table is the number of uploads to wait for.
        m_files.insert(file.id, file);
        tokens.insert(file.id, file.token);
    }
    // With nothing left to send the sender gets 204, the same answer as for a text, and takes the
    // transfer for done.
    if (m_files.isEmpty()) {
        m_disk.stop();
        m_store.removeLater(m_work);
        m_ended = true;
        deleteLater();
        if (asking) asking->respond(204);
        return;
    }
    m_left = int(m_files.size());
    m_accepted = true;
    m_asking = nullptr;
    // Runs from the acceptance, so a sender that never begins its first upload is given up too.
    m_limit.start(Timing::ms(Server::kSessionIdleMs));
    if (asking)
        asking->respond(
            200, json({{QStringLiteral("sessionId"), m_id}, {QStringLiteral("files"), tokens}}));
    // Last, because the callback may cancel the session at once.
    if (m_server->onStart) m_server->onStart(m_id, m_offer);
}

void Session::nextWriter() {
    if (m_ended || m_finishing || m_writer) return;
    while (!m_waiting.isEmpty()) {
        Connection* next = m_waiting.takeFirst().data();
        // A connection deleted while it waited has left a null pointer behind.
        if (!next) continue;
        // Set before the start, since startWriting can finish a small file in the same call and
        // come back here for the next one.
        m_writer = next;
        next->startWriting();
        return;
    }
    // Nothing to write now: the sender has this long to send the next file.
    if (!m_ended) m_limit.start(Timing::ms(Server::kSessionIdleMs));
}

void Session::progress() {
    // Bytes are coming, so the idle limit does not apply.
    m_limit.stop();
    if (!m_server->onProgress) return;
    const qint64 now = m_clock.elapsed();
    // Reports that come too early are dropped, not kept for later; finished tells the final 1.0
    // itself.
    if (m_progressAt >= 0 && now - m_progressAt < kProgressEveryMs) return;
    m_progressAt = now;
    // The divisor is at least 1, so an offer of empty files does not divide by zero.
    m_server->onProgress(m_id, double(m_received) / double(std::max<qint64>(1, m_plan.total)));
}

void Session::finished(const std::optional<QStringList>& paths, const QString& error) {
    // The session may have been cancelled or lost its client while the disk was still at work.
    if (m_ended) return;
    Connection* last = m_writer.data();
    if (!paths) {
        // Files that came out shorter or longer than planned are told apart from errors of the
        // disk, with the expected and the found size.
        if (const auto& missing = m_disk.incomplete()) {
            fail(TransferError(Code::incomplete, QStringLiteral("%1\n%2\n%3")
                                                     .arg(missing->expected)
                                                     .arg(missing->found)
                                                     .arg(missing->item)),
                 false);
        } else {
            const int code = m_disk.lastErrno();
            fail(TransferError(
                     code == ENOSPC || code == EDQUOT ? Code::diskFull : Code::writeTarget, error),
                 false);
        }
        if (last) last->respond(500, {}, false);
        return;
    }
    m_ended = true;
    m_writer = nullptr;
    // Emptied here, so the destructor does not release the claim a second time; m_id below is the
    // same name.
    m_store.removeLater(std::exchange(m_work, QString()));
    KeptStore::release(m_id);
    deleteLater();
    // Only now does the sender hear that its last file is saved. The callbacks follow the answer,
    // so slow ones do not hold it up.
    if (last) last->respond(200);
    if (m_server->onProgress) m_server->onProgress(m_id, 1.0);
    if (m_server->onDone) m_server->onDone(m_id, m_disk.created(), std::nullopt);
}

// Ends the session with an error, once; later calls return at once. tellSender is for ends the
// sender cannot know of by itself, such as a cancel here or a failed write.
void Session::fail(const TransferError& error, bool tellSender) {
    if (m_ended) return;
    m_ended = true;
    m_limit.stop();
    if (!m_accepted) m_answer.withdraw();
    m_disk.stop();
    // Files that already have their final names are taken back: a receipt is whole or leaves
    // nothing.
    if (!m_disk.created().isEmpty()) m_disk.removeCreated();
    if (!m_work.isEmpty()) {
        // The name and a copy of the store go into the function, because the session may be
        // deleted before the writer is through with its files. The claim is released after the
        // removal has been ordered.
        const QString work = std::exchange(m_work, QString());
        m_disk.afterFiles([store = m_store, work] {
            store.removeLater(work);
            KeptStore::release(work);
        });
    } else {
        m_store.removeRootIfEmpty();
    }
    // The uploads under way and waiting end with it: at once, or, when the sender is told, once
    // it has heard (at most a moment later), so that it takes the end for the cancel it is
    // rather than for a failure. Meanwhile nothing more of them is read.
    QList<QPointer<Connection>> ending = m_waiting;
    ending.append(m_writer);
    m_waiting.clear();
    m_writer = nullptr;
    auto endUploads = [ending] {
        for (const QPointer<Connection>& c : ending)
            if (c) c->respond(500, {}, false);
    };
    // Answers at once when nobody is to be told. Otherwise the connections stay open but unread,
    // until the cancel below is answered, fails or runs out of time.
    if (!tellSender || !m_accepted) endUploads();
    for (const QPointer<Connection>& c : std::as_const(ending))
        if (c) c->stopReading();
    if (tellSender && m_accepted) {
        Target target;
        // The cancel goes to the address the offer came from, at the port the sender gave for its
        // own server.
        target.hosts = {m_offer.address.toString()};
        target.port = m_offer.sender.port;
        target.https = m_offer.sender.https();
        if (m_offer.verified) target.pinned = m_offer.sender.fingerprint;
        // A verified sender's certificate is pinned; an unverified one is told all the same
        // (the cancel carries nothing but the session's id).
        Exchange::CertCheck check;
        if (target.pinned)
            check = [pinned =
                         *target.pinned](const QByteArray& der) -> std::optional<TransferError> {
                if (!sameFingerprint(pinned, fingerprintOf(der)))
                    return TransferError(Code::badPeerKey);
                return std::nullopt;
            };
        // A child of the application and not of the session, which is deleted long before an
        // answer can come.
        auto* exchange =
            new Exchange(target.hosts, target.port, target.https, m_server->identity, check);
        exchange->setParent(QCoreApplication::instance());
        // Bound to the exchange, so it does not fire once that is deleted.
        QTimer::singleShot(Timing::ms(kTellCancelMs), exchange, [exchange, endUploads] {
            endUploads();
            exchange->deleteLater();
        });
        exchange->request(
            "POST", kApi + "cancel?sessionId=" + Http::encodeQuery(m_id), {}, kTellCancelMs,
            [exchange, endUploads](const Response&) {
                endUploads();
                exchange->deleteLater();
            },
            [exchange, endUploads](const TransferError&) {
                endUploads();
                exchange->deleteLater();
            });
    }
    deleteLater();
    // A session that was not accepted was not announced by onStart either, so its end is not
    // reported here.
    if (m_accepted && m_server->onDone) m_server->onDone(m_id, std::nullopt, error);
}

// ---------------------------------------------------------------------------------------------

ServerPrivate::~ServerPrivate() {
    // A copy, because each connection removes itself from the set as it is deleted.
    const QSet<Connection*> open = all;
    for (Connection* c : open) delete c;
}

void ServerPrivate::take(int fd) {
    // Large enough for either address family. If the peer cannot be read the address stays null,
    // and the connection is counted under that.
    sockaddr_storage peer{};
    socklen_t length = sizeof peer;
    QHostAddress address;
    if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &length) == 0)
        address.setAddress(reinterpret_cast<const sockaddr*>(&peer));
    // An IPv4 client as IPv4, though the listener takes both families.
    bool isV4 = false;
    // Without this the limits, the PIN counts and the session's address would use the mapped IPv6
    // form.
    const quint32 v4 = address.toIPv4Address(&isV4);
    if (isV4) address = QHostAddress(v4);
    if (connections >= kConnectionsInAll || perAddress.value(address) >= kConnectionsPerAddress) {
        ::close(fd);
        return;
    }
    // Counted here and uncounted by the Connection's destructor, so the two have to stay paired.
    ++perAddress[address];
    ++connections;
    Channel* channel =
        tls ? new Channel(fd, tls, true, {}, Timing::ms(kHandshakeMs)) : new Channel(fd);
    new Connection(this, channel, address, bool(tls));
}

// ---------------------------------------------------------------------------------------------

Server::Server(QString saveDir, std::shared_ptr<Identity> identity, AskFn ask, StartFn onStart,
               ProgressFn onProgress, DoneFn onDone, QObject* parent)
    : QObject(parent),
      d(new ServerPrivate(this, std::move(saveDir), std::move(identity), std::move(ask),
                          std::move(onStart), std::move(onProgress), std::move(onDone))) {}

Server::~Server() {
    // Closes the listener first, so no new connection comes in while the session is ended. d is a
    // child object and still whole at this point.
    stop();
    // Sessions under way end with the server; their callbacks are not told.
    if (Session* session = d->session.data()) {
        session->m_server->onDone = nullptr;
        session->fail(TransferError(Code::receiverStopped), false);
    }
}

// Returns the port in use, or 0 with the error set. On a server that already listens it changes
// nothing, even if another port is asked for.
quint16 Server::start(quint16 port, QString* error) {
    if (isListening()) return m_port;
    // Made once and kept when the server stops and starts again.
    if (d->identity && !d->tls) {
        QString tlsError;
        d->tls = TlsContext::server(d->identity->certPem().toUtf8(), d->identity->keyPem().toUtf8(),
                                    &tlsError, {});
        if (!d->tls) {
            if (error) *error = tlsError;
            return 0;
        }
        // Without a client's certificate, verified could not confirm a sender's fingerprint.
        d->tls->askClientCertificates();
    }
    auto* listener = new Listener([this](int fd) { d->take(fd); }, d);
    QString lastError;
    // Port 0 lets the system choose, so one try is enough. A given port is followed by its
    // successors while they are in use.
    const int tries = port == 0 ? 1 : kPortTries;
    for (int i = 0; i < tries; ++i) {
        const quint16 p = port == 0 ? 0 : quint16(port + i);
        // From 65535 the next port wraps round to 0, which is smaller than the first, and the
        // search ends.
        if (port != 0 && p < port) break;  // past 65535
        if (listener->listenOnAll(p)) {
            d->listener = listener;
            m_port = listener->serverPort();
            return m_port;
        }
        lastError = listener->errorString();
        // Errors other than a port in use would come back on the next port as well.
        if (listener->serverError() != QAbstractSocket::AddressInUseError) break;
    }
    delete listener;
    if (error) *error = lastError;
    return 0;
}

// Ends the listening alone: open connections and a running session go on.
void Server::stop() {
    if (Listener* listener = d->listener.data()) {
        listener->close();
        listener->deleteLater();
    }
    d->listener = nullptr;
    m_port = 0;
}

bool Server::isListening() const {
    return d->listener && d->listener->isListening();
}

void Server::setOnText(TextFn onText) {
    d->onText = std::move(onText);
}

void Server::setOnRefused(RefusedFn onRefused) {
    d->onRefused = std::move(onRefused);
}

void Server::setAlias(const QString& alias) {
    d->alias = alias;
}

DeviceInfo Server::info() const {
    return d->info();
}

void Server::setPin(const std::optional<QString>& pin) {
    // An empty PIN means none is asked for.
    d->pin = pin && !pin->isEmpty() ? pin : std::nullopt;
    // The counted mistakes and locks were about the old PIN.
    d->pinTries.clear();
}

// Ends an accepted session and tells its sender. A question still open is not ended here but
// through its Answer. The done callback has run by the time this returns true.
bool Server::cancel(const QString& id) {
    Session* session = d->session.data();
    if (!session || session->m_ended || session->m_id != id || !session->m_accepted) return false;
    session->fail(TransferError(Code::cancelled), true);
    return true;
}

}  // namespace LocalSend

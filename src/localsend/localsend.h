#pragma once
// LocalSend's protocol (version 2), spoken beside our own: discovery by multicast, the HTTPS
// server that receives, the client that sends and probes. Everything is written through the
// same disk writer, names and destination checks as our own receipts, and failures are
// TransferError codes as everywhere else in the protocol floor.
//
// HTTP/1.1 is our own (http.h) in both directions: Qt has no streaming HTTP server, and
// QNetworkAccessManager runs its own TLS, which does not fit our connection stream (OpenSSL on
// the socket, the peer's certificate checked by us, ours presented to the server).

#include <QByteArray>
#include <QDateTime>
#include <QHostAddress>
#include <QJsonObject>
#include <QList>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QStringList>
#include <functional>
#include <memory>
#include <optional>

#include "protocol/sender.h"
#include "protocol/server.h"
#include "protocol/wire.h"

class Identity;
class QTimer;
class QUdpSocket;

namespace LocalSend {

class ServerPrivate;
class BeaconPrivate;

// The protocol's defaults: the server's TCP port, the multicast group and its UDP port.
inline constexpr quint16 kPort = 53317;
inline constexpr quint16 kMulticastPort = 53317;
inline const QString kMulticastGroup = QStringLiteral("224.0.0.167");
// The version we speak, as announced.
inline const QString kVersion = QStringLiteral("2.1");
// The routes under /api/localsend/v2/.
inline const QByteArray kApi = "/api/localsend/v2/";

// What a device says of itself (announcement, register, info, prepare-upload's "info").
struct DeviceInfo {
    QString alias;
    QString version;
    QString deviceModel;                             // may be empty (null on the wire)
    QString deviceType = QStringLiteral("desktop");  // mobile, desktop, web, headless, server
    QString fingerprint;  // SHA-256 of its certificate, hex (with "https")
    quint16 port = kPort;
    QString protocol = QStringLiteral("https");  // "https" or "http"
    bool download = false;

    bool https() const { return protocol == u"https"; }
    // The object as sent; with `announce` set, the key "announce" too.
    QJsonObject toJson(std::optional<bool> announce = std::nullopt) const;
    QByteArray toBytes(std::optional<bool> announce = std::nullopt) const;
    // Reads what another device sent: alias and fingerprint must be strings (the alias cut to
    // Names::kMaxDeviceName), a missing port is kPort, an unknown deviceType is "desktop", a
    // protocol other than "http" is "https". Nullopt when it is not such an object.
    static std::optional<DeviceInfo> fromJson(const QJsonObject& object);
    bool operator==(const DeviceInfo&) const = default;
};

// This device as announced: `alias`, version kVersion, model "Linux", type "desktop", the
// fingerprint of `identity` (upper-case hex), `port`, "https", no download.
DeviceInfo ownInfo(const Identity& identity, const QString& alias, quint16 port);
// The fingerprint of a certificate (DER) as announced: 64 upper-case hex digits. Our device
// key is the same digest in lower case (Identity::fingerprintOf).
QString fingerprintOf(const QByteArray& certDer);
// Whether two fingerprints are the same (hex compared without regard to case).
bool sameFingerprint(const QString& a, const QString& b);

// One file of an offer, as the sender described it.
struct OfferedFile {
    QString id;
    QString fileName;  // as sent: may hold a relative path with '/'
    qint64 size = 0;
    QString fileType;                  // a MIME type
    std::optional<QByteArray> sha256;  // 32 bytes, when the sender gave it
    std::optional<QString> preview;
    std::optional<qint64> modified;  // ms since the epoch (metadata.modified)
};

// A prepare-upload as the receiver sees it.
struct Offer {
    QString sessionId;  // ours, given to the sender once accepted
    DeviceInfo sender;
    QHostAddress address;
    // The client presented a certificate whose SHA-256 is the fingerprint it claims: it is that
    // device. Unverified: it may be anyone (no certificate, or another one).
    bool verified = false;
    QList<OfferedFile> files;
    // A message: one text/* file whose text is in `preview`. Nothing is written for it.
    std::optional<QString> text;
    // The same offer in our own terms (names as they will be asked for in the save folder,
    // sizes, times), for the question, the transfer's row and the destination check.
    FileHeader header;
    qint64 totalBytes = 0;
};

// Receiving: HTTPS (our identity's certificate; every client is asked for its own) with the
// routes info, register, prepare-upload, upload and cancel. Every session is one incoming
// transfer for the app: asked, started, progressing, done, as with TransferServer.
class Server : public QObject {
    Q_OBJECT
public:
    // The same answer as our own server's: operator()(true/false) is the user's word,
    // acceptByRule() a trusted sender, refuseByRule() the receiving rules (403 all the same).
    using Answer = TransferServer::Answer;
    using AskFn = std::function<void(const Offer& offer, Answer answer)>;
    using StartFn = std::function<void(const QString& id, const Offer& offer)>;
    using ProgressFn = std::function<void(const QString& id, double fraction)>;
    // paths: where the files landed (plan order); or the error. Cancelled from our side:
    // Code::cancelled; by the sender: Code::cancelledByPeer.
    using DoneFn = std::function<void(const QString& id, const std::optional<QStringList>& paths,
                                      const std::optional<TransferError>& error)>;
    // A text that was accepted (the sender heard 204; nothing is written).
    using TextFn = std::function<void(const Offer& offer, const QString& text)>;
    // Refused before anyone was asked, because the save folder cannot take it (the sender hears
    // 403; LocalSend has no answer that says why).
    using RefusedFn = std::function<void(const Offer& offer, const TransferError& why)>;

    Server(QString saveDir, std::shared_ptr<Identity> identity, AskFn ask, StartFn onStart,
           ProgressFn onProgress, DoneFn onDone, QObject* parent = nullptr);
    ~Server() override;

    // Listens on every interface on `port`; when that one is taken, on the next free one
    // above it (up to `port` + kPortTries - 1). Returns the port, or 0 with *error set.
    // Port 0: one the system picks (tests). Without an identity: plain HTTP.
    quint16 start(quint16 port = kPort, QString* error = nullptr);
    static constexpr int kPortTries = 20;
    void stop();
    bool isListening() const;
    quint16 port() const { return m_port; }

    // What info and register answer about us (the alias is all that changes).
    void setAlias(const QString& alias);
    DeviceInfo info() const;
    // A PIN wanted of every sender (`?pin=`); none: no PIN.
    void setPin(const std::optional<QString>& pin);
    void setOnText(TextFn onText);
    void setOnRefused(RefusedFn onRefused);

    // Stops the session `id` from our side: what it wrote goes, the sender is told
    // (POST cancel to its own server, as the official apps do) and onDone reports cancelled.
    // False when no such session runs here.
    bool cancel(const QString& id);

    // Limits (real milliseconds, through Timing::ms): a question not answered in time is a
    // decline; a session with no upload for kSessionIdleMs ends as stalled.
    static constexpr int kAskLimitMs = 60000;
    static constexpr int kSessionIdleMs = 30000;
    // The most files in one prepare-upload; beyond, 413.
    static constexpr int kMaxFiles = 100000;
    // One session at a time, its question included: another prepare-upload meanwhile hears
    // 409, as the protocol has it.
    static constexpr int kMaxQuestions = 1;
    // Wrong PINs from one address before it is turned away for a while (429).
    static constexpr int kMaxPinTries = 5;

signals:
    // A device registered with us (its answer to our announcement, or its own discovery).
    // `verified` as for an offer.
    void registered(const LocalSend::DeviceInfo& info, const QHostAddress& address, bool verified);

private:
    friend class ServerPrivate;
    ServerPrivate* d;
    quint16 m_port = 0;
};

// Where a send or a probe goes.
struct Target {
    QStringList hosts;  // addresses or names, tried in turn (Connector)
    quint16 port = kPort;
    bool https = true;
    // The fingerprint the device announced: its certificate must have it. Empty: asked of the
    // device first (GET info), and its certificate must have what that says.
    QString fingerprint;
    // The fingerprint kept for this device (pinned at the first successful send): a
    // certificate without it is refused with Code::identityChanged.
    std::optional<QString> pinned;
};

struct SendOptions {
    std::shared_ptr<Identity> identity;  // presented to the receiver; our fingerprint
    QString alias;                       // our name in prepare-upload's "info"
    quint16 ownPort = kPort;             // where our own server listens (the receiver's cancel)
    std::optional<QString> pin;          // `?pin=` when the receiver asked for one
    // A receiver on plain HTTP is sent to only when this is set (the user agreed that anyone on
    // the network could read it); otherwise Code::unencrypted before any connection.
    bool allowPlain = false;
};

// Sends files and folders (a folder's files with their relative paths) to a LocalSend receiver,
// as our own sends are held: returns at once, reports `done` later from the event loop, and
// deletes itself once it has reported. 401 -> Code::pinWanted (no PIN given) or
// Code::pinWrong, 403 -> declined, 409 -> busyElsewhere, 429 -> busy, 204 -> done, nothing sent.
OutgoingTransfer* send(const QStringList& paths, const Target& target,
                       FileSender::ProgressFn onProgress, FileSender::DoneFn done,
                       const SendOptions& options);
// A text: one text/plain file whose text is in its preview (no upload follows a 204).
OutgoingTransfer* sendText(const QString& text, const Target& target,
                           FileSender::ProgressFn onProgress, FileSender::DoneFn done,
                           const SendOptions& options);

// What a probe of an address found.
struct ProbeResult {
    std::optional<DeviceInfo> info;  // set on success
    bool https = true;               // how it answered (false: plain HTTP only)
    QString certFingerprint;         // the certificate it presented (https), upper-case hex
    std::optional<TransferError> error;
};
using ProbeFn = std::function<void(const ProbeResult& result)>;
// Asks `hosts`:`port` for its info (GET info): HTTPS first, then plain HTTP. With HTTPS the
// certificate must have the fingerprint the info names (else Code::badPeerKey). Reports once,
// later from the event loop, unless `context` is gone.
void probe(const QStringList& hosts, quint16 port, std::shared_ptr<Identity> identity,
           QObject* context, ProbeFn done);

// Discovery by multicast: announces us, answers others' announcements with register, and keeps
// the devices heard of.
class Beacon : public QObject {
    Q_OBJECT
public:
    struct Device {
        DeviceInfo info;
        QHostAddress address;
        QDateTime lastSeen;  // UTC
        // Its certificate was seen to have its fingerprint (its register answer, its register
        // with us over HTTPS, or a probe).
        bool verified = false;
    };

    explicit Beacon(std::shared_ptr<Identity> identity, QObject* parent = nullptr);
    ~Beacon() override;

    // Joins the group on each IPv4 interface named (empty: every one that is up, not
    // loopback, and can multicast) and listens on `udpPort`. False with *error when no
    // interface could be joined. `group`: another group (tests).
    bool start(const DeviceInfo& own, const QStringList& interfaces = {},
               quint16 udpPort = kMulticastPort, QString* error = nullptr,
               const QHostAddress& group = QHostAddress(kMulticastGroup));
    void stop();
    bool isRunning() const;
    // What we announce from now on (a rename, another port); the next announce() says it.
    void setOwn(const DeviceInfo& own);
    // Sends our announcement (announce: true) to the group on every joined interface.
    void announce();
    // A device heard of elsewhere (it registered with our server, or was probed).
    void heard(const DeviceInfo& info, const QHostAddress& address, bool verified);
    QList<Device> devices() const;

    // A device not heard of for this long is asked for its info; one that does not answer is
    // dropped (both within kForgetMs).
    static constexpr int kForgetMs = 120000;
    static constexpr int kRecheckMs = 90000;

signals:
    // A device appeared or said something new of itself (alias, port...).
    void deviceSeen(const LocalSend::Beacon::Device& device);
    // A device has gone (not heard of, and did not answer).
    void deviceGone(const QString& fingerprint);

private:
    friend class BeaconPrivate;
    BeaconPrivate* d;
};

}  // namespace LocalSend

#pragma once
// The client side of LocalSend's HTTP: one connection to a device, requests one after another
// on it (kept open while the device keeps it open, made again when it closed it), each answered
// by a status and a small body. Bodies go out from memory or are streamed from a file with
// bounded memory. The device's certificate is checked during the handshake; ours is presented.

#include <QByteArray>
#include <QHostAddress>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QStringList>
#include <QTimer>
#include <functional>
#include <memory>
#include <optional>

#include "localsend/http.h"
#include "protocol/channel.h"
#include "protocol/wire.h"

class Connector;
class Identity;

namespace LocalSend {

struct Response {
    int status = 0;
    Http::Head head;
    QByteArray body;
};

class Exchange : public QObject {
    Q_OBJECT
public:
    // Decides whether the device's certificate is acceptable; nullopt: it is, else the error.
    using CertCheck = std::function<std::optional<TransferError>(const QByteArray& certDer)>;
    using DoneFn = std::function<void(const Response& response)>;
    using FailFn = std::function<void(const TransferError& error)>;
    using SentFn = std::function<void(qint64 bodyBytesSent)>;

    // `identity` null: no certificate presented. `https` false: plain TCP.
    Exchange(QStringList hosts, quint16 port, bool https, std::shared_ptr<Identity> identity,
             CertCheck check, QObject* parent = nullptr);
    ~Exchange() override;

    // Sends one request with `body` (JSON when not empty); `done` has the response, `failed`
    // the failure. The response must come within `responseLimitMs` (real ms) of the request's
    // last byte. One request at a time.
    void request(const QByteArray& method, const QByteArray& target, const QByteArray& body,
                 int responseLimitMs, DoneFn done, FailFn failed);
    // The same with the body streamed from the file at `path`, exactly `size` bytes of it;
    // `sent` tells how many are with the system.
    void upload(const QByteArray& target, const QString& path, qint64 size, int responseLimitMs,
                SentFn sent, DoneFn done, FailFn failed);
    // Stops at once; nothing is reported afterwards.
    void abort();
    // The certificate the device presented on the last connection (DER).
    QByteArray peerCertificate() const { return m_peerCert; }
    // The address of the device on the last connection.
    QHostAddress peerAddress() const { return m_peerAddress; }

    // Real milliseconds: to connect, for the handshake, and without any progress while a body
    // is sent.
    static constexpr int kConnectMs = 10000;
    static constexpr int kHandshakeMs = 10000;
    static constexpr int kStallMs = 30000;
    // The largest response body taken; beyond it the response is a failure.
    static constexpr qint64 kMaxResponseBody = 1024 * 1024;
    // How much of a file is queued on the connection at most.
    static constexpr qint64 kQueued = 4 * 1024 * 1024;
    static constexpr qint64 kReadPiece = 512 * 1024;

private:
    void begin();
    void connectNow();
    void onConnected(int fd);
    void sendNow();
    void pumpFile();
    void onReadyRead();
    void fail(const TransferError& error);
    void finishResponse();
    void dropChannel();

    QStringList m_hosts;
    quint16 m_port;
    bool m_https;
    std::shared_ptr<Identity> m_identity;
    std::shared_ptr<TlsContext> m_tls;
    CertCheck m_check;
    std::optional<TransferError> m_certError;
    QPointer<Connector> m_connector;
    QPointer<Channel> m_channel;
    QByteArray m_peerCert;
    QHostAddress m_peerAddress;
    bool m_secured = false;  // the connection's handshake is through
    QTimer m_limit;

    // The request under way.
    bool m_busy = false;
    bool m_reused = false;  // sent on a connection kept from before (a close may be a race)
    QByteArray m_head;
    QByteArray m_body;
    QString m_path;
    qint64 m_size = 0;
    int m_fd = -1;
    qint64 m_fileSent = 0;  // bytes of the file queued
    qint64 m_queuedAt = 0;  // channel's bytesToWrite when the last piece was queued
    int m_responseLimitMs = 0;
    bool m_allSent = false;
    DoneFn m_done;
    FailFn m_failed;
    SentFn m_sent;

    // The response under way.
    QByteArray m_in;
    bool m_haveHead = false;
    Response m_response;
    Http::BodyReader m_bodyReader;
};

}  // namespace LocalSend

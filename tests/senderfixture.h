#pragma once
// Helpers for the sender's tests: a scripted receiver that records every byte it gets, and a
// runner that waits for one FileSender::sendMany() to report.

#include <QCryptographicHash>
#include <QFile>
#include <QPointer>
#include <QSslConfiguration>
#include <QSslKey>
#include <QSslSocket>
#include <QTcpServer>
#include <QTcpSocket>
#include <QtEndian>
#include <QtTest>
#include <memory>
#include <optional>

#include "protocol/identity.h"
#include "protocol/sender.h"
#include "protocol/wire.h"
#include "transferkit.h"

using kit::patterned;
using kit::readFile;
using kit::writeFile;

// Answers like a receiver would, from a script. Listens on 127.0.0.1, port from the system; with
// an identity it speaks TLS with that identity's certificate.
class FakeReceiver : public QTcpServer {
public:
    // Reset: the connection goes without a word (not even TLS's goodbye), as a lost link.
    enum class Action { Nothing, Reply, ReplyAndClose, Close, Reset };
    struct Step {
        Action action = Action::Nothing;
        QByteArray reply;
    };
    Step onConnect;   // as soon as the connection is accepted (before any TLS)
    Step onHeader;    // once the whole frame is there
    Step onContents;  // once every announced content byte is there
    // The protocol names a TLS receiver agrees to (ALPN), its preferred first; none: it ignores
    // what the sender offers, as a program of the base protocol does.
    QList<QByteArray> protocols;

    explicit FakeReceiver(std::shared_ptr<Identity> identity = nullptr)
        : m_identity(std::move(identity)) {
        if (!listen(QHostAddress::LocalHost, 0)) qFatal("cannot listen");
    }

    int connections = 0;
    QPointer<QTcpSocket> last;  // the latest connection
    bool peerClosed = false;    // the sender closed its end
    QByteArray received;        // every application byte, in order
    qint64 frameLength = -1;    // 8 + header length once the frame is complete
    std::optional<FileHeader> header;

    QByteArray content() const {
        return frameLength < 0 ? QByteArray() : received.mid(frameLength);
    }
    // The header's text exactly as it came.
    QByteArray headerBytes() const {
        return frameLength < 0 ? QByteArray() : received.mid(8, frameLength - 8);
    }
    // The protocol the handshake agreed on (TLS only).
    QByteArray agreed() const {
        auto* ssl = qobject_cast<QSslSocket*>(last.data());
        return ssl ? ssl->sslConfiguration().nextNegotiatedProtocol() : QByteArray();
    }

protected:
    void incomingConnection(qintptr descriptor) override {
        ++connections;
        QTcpSocket* socket;
        if (onConnect.action != Action::Nothing) {
            socket = new QTcpSocket(this);
            socket->setSocketDescriptor(descriptor);
            run(socket, onConnect);
            return;
        }
        if (m_identity) {
            auto* ssl = new QSslSocket(this);
            QSslConfiguration config = QSslConfiguration::defaultConfiguration();
            config.setLocalCertificate(QSslCertificate(m_identity->certPem().toUtf8(), QSsl::Pem));
            config.setPrivateKey(QSslKey(m_identity->keyPem().toUtf8(), QSsl::Ec, QSsl::Pem));
            config.setPeerVerifyMode(QSslSocket::VerifyNone);
            if (!protocols.isEmpty()) config.setAllowedNextProtocols(protocols);
            ssl->setSslConfiguration(config);
            ssl->setSocketDescriptor(descriptor);
            ssl->startServerEncryption();
            socket = ssl;
        } else {
            socket = new QTcpSocket(this);
            socket->setSocketDescriptor(descriptor);
        }
        last = socket;
        connect(socket, &QIODevice::readyRead, this, [this, socket] { onData(socket); });
        connect(socket, &QAbstractSocket::disconnected, this, [this] { peerClosed = true; });
    }

private:
    void onData(QTcpSocket* socket) {
        received += socket->readAll();
        if (!header && received.size() >= 8) {
            const quint32 length = qFromBigEndian<quint32>(received.constData() + 4);
            if (received.size() >= 8 + qint64(length)) {
                frameLength = 8 + length;
                header = FileHeader::fromBytes(received.mid(8, length));
                if (!header) qWarning("fake receiver: bad header");
                if (!run(socket, onHeader)) return;
            }
        }
        if (header && !m_contentsSeen && received.size() - frameLength >= header->size) {
            m_contentsSeen = true;
            run(socket, onContents);
        }
    }

    bool run(QTcpSocket* socket, const Step& step) {
        if (step.action == Action::Reply || step.action == Action::ReplyAndClose)
            socket->write(step.reply);
        if (step.action == Action::Close || step.action == Action::ReplyAndClose) {
            socket->disconnectFromHost();
            return false;
        }
        if (step.action == Action::Reset) {
            socket->abort();
            return false;
        }
        return true;
    }

    std::shared_ptr<Identity> m_identity;
    bool m_contentsSeen = false;
};

// What one sendMany() reported.
struct SendOutcome {
    int doneCalls = 0;
    std::optional<TransferError> error;
    QList<double> progress;
    bool ok() const { return doneCalls == 1 && !error; }
    std::optional<TransferError::Code> code() const { return codeOf(error); }
    // For failure messages.
    QString message() const { return describe(error); }
};

// Runs one transfer to 127.0.0.1:`port` and waits (at most `limitMs`) for its report; then
// lets the event loop run a little more so a second report would be seen.
inline SendOutcome runSend(const QStringList& paths, quint16 port,
                           const std::optional<QString>& key, bool waitForGo,
                           std::shared_ptr<Identity> identity = nullptr,
                           std::function<void(double)> onProgress = {},
                           std::function<void()> afterStart = {}, int limitMs = 60000,
                           const QStringList& receiverSpeaks = {}) {
    auto outcome = std::make_shared<SendOutcome>();
    // A real event loop: QTest::qWaitFor naps between rounds and would throttle the transfer.
    auto loop = std::make_shared<QEventLoop>();
    FileSender::sendMany(
        paths, {QStringLiteral("127.0.0.1")}, port, QStringLiteral("Tester"),
        [outcome, onProgress](double fraction) {
            outcome->progress.append(fraction);
            if (onProgress) onProgress(fraction);
        },
        key, waitForGo,
        [outcome, loop](const std::optional<TransferError>& error) {
            ++outcome->doneCalls;
            outcome->error = error;
            loop->quit();
        },
        FileSender::Options{identity, QStringLiteral("%1 items").arg(paths.size()),
                            receiverSpeaks});
    if (afterStart) afterStart();
    QTimer::singleShot(limitMs, loop.get(), &QEventLoop::quit);
    if (outcome->doneCalls == 0) loop->exec();
    if (outcome->doneCalls == 0) qWarning("sendMany did not report in time");
    QTest::qWait(20);
    return *outcome;
}

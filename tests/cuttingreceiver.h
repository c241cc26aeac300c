#pragma once
// A receiver that cuts a send off, for tests of what follows (Resume).

#include <QSslConfiguration>
#include <QSslKey>
#include <QSslSocket>
#include <QTcpServer>
#include <QtEndian>
#include <memory>

#include "protocol/channel.h"
#include "protocol/identity.h"

// A receiver that says "GO", takes a little and then drops the connection, as a device does
// whose Wi-Fi went away. It speaks TLS under `identity` and agrees to this app's extensions, so
// that a send to it can be continued.
class CuttingReceiver : public QTcpServer {
public:
    explicit CuttingReceiver(std::shared_ptr<Identity> identity) : m_identity(std::move(identity)) {
        listen(QHostAddress::LocalHost, 0);
    }
    quint16 port() const { return serverPort(); }
    QString key() const { return m_identity->fingerprint(); }

protected:
    void incomingConnection(qintptr descriptor) override {
        auto* socket = new QSslSocket(this);
        QSslConfiguration config = QSslConfiguration::defaultConfiguration();
        config.setLocalCertificate(QSslCertificate(m_identity->certPem().toUtf8(), QSsl::Pem));
        config.setPrivateKey(QSslKey(m_identity->keyPem().toUtf8(), QSsl::Ec, QSsl::Pem));
        config.setPeerVerifyMode(QSslSocket::VerifyNone);
        config.setAllowedNextProtocols({Channel::ownProtocol()});
        socket->setSslConfiguration(config);
        socket->setSocketDescriptor(descriptor);
        socket->startServerEncryption();
        auto* taken = new qint64(-1);
        connect(socket, &QObject::destroyed, [taken] { delete taken; });
        connect(socket, &QSslSocket::readyRead, socket, [socket, taken] {
            if (*taken < 0 && socket->bytesAvailable() >= 8) {
                const qint64 frame = 8 + qFromBigEndian<quint32>(socket->peek(8).constData() + 4);
                if (socket->bytesAvailable() < frame) return;
                socket->read(frame);
                socket->write("GO\n");
                *taken = 0;
            }
            if (*taken < 0) return;
            *taken += socket->readAll().size();
            if (*taken > 1024 * 1024) socket->abort();
        });
    }

private:
    std::shared_ptr<Identity> m_identity;
};

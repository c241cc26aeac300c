#pragma once
// Makes one TCP connection to a device given by a host name or an address: looks the name up in
// both families, orders the addresses (address.h) and tries them one after the other, each with a
// short limit, so that a dead VPN address or a second network card does not hold up the rest.

#include <QHostAddress>
#include <QList>
#include <QObject>
#include <QString>
#include <QStringList>
#include <QTimer>

#include "protocol/wire.h"

class QTcpSocket;

class Connector : public QObject {
    Q_OBJECT
public:
    // How the attempt ended when no address took the connection.
    enum class Failure {
        notFound,    // the name has no address
        refused,     // every address refused it or could not be reached
        unanswered,  // at least one address took no notice at all until its time was up (a
                     // firewall that drops what it does not let through)
    };

    explicit Connector(QObject* parent = nullptr);
    ~Connector() override;

    // Starts connecting; reports through connected() or failed(), later from the event loop.
    // Each of `hosts` is a host name, an IPv4 address or an IPv6 address (with "%interface" for
    // a link-local one): names are looked up, then every address is tried in the order of
    // orderAddresses(). `limitMs` bounds the whole attempt, lookups included.
    void start(const QStringList& hosts, quint16 port, int limitMs);
    // Stops at once; nothing is reported afterwards.
    void abort();

    // The limit of one address while others are still to be tried.
    static constexpr int kPerAddressMs = 3000;
    // How a failure reads as a transfer's failure: silence names the port, a name without an
    // address names itself, a refusal is one.
    static TransferError error(Failure failure, const QStringList& hosts, quint16 port);

signals:
    // A connected socket descriptor, now owned by the receiver of the signal.
    void connected(int fd);
    void failed(Connector::Failure failure, const QString& detail);

private:
    void tryNext();
    void lookUpNext();
    void onLookedUp(const QList<QHostAddress>& addresses, const QString& error);
    void onSocketConnected();
    void onSocketFailed();
    void onAddressTimeout();
    void finishFailed(Failure failure, const QString& detail);
    void dropSocket();

    quint16 m_port = 0;
    int m_lookupId = -1;
    QStringList m_names;  // still to be looked up
    QList<QHostAddress> m_addresses;
    QString m_lookupError;
    QTcpSocket* m_socket = nullptr;
    QTimer m_total;    // the whole attempt
    QTimer m_attempt;  // the current address
    bool m_sawSilence = false;
    QString m_lastError;
    bool m_done = false;
};

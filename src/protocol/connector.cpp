/*
 * Turns a list of hosts into one connected descriptor or one failure. `start()` sorts the hosts
 * into literal addresses and names, `lookUpNext()` resolves the names one by one, and `tryNext()`
 * then works through the ordered addresses with a single socket at a time. Two timers run beside
 * this chain, one for the whole attempt and one for the current address. `m_done` ends everything:
 * once it is set, late timers, lookups and socket signals return without effect.
 */
#include "protocol/connector.h"

#include <fcntl.h>
#include <unistd.h>

#include <QHostInfo>
#include <QTcpSocket>
#include <cerrno>

#include "protocol/address.h"
#include "util/errnotext.h"
#include "util/timing.h"

Connector::Connector(QObject* parent) : QObject(parent) {
    m_total.setSingleShot(true);
    m_attempt.setSingleShot(true);
    // `m_socket` is null until the first address is tried, so running out of time before that
    // means that the lookups did not finish.
    connect(&m_total, &QTimer::timeout, this, [this] {
        finishFailed(m_socket ? Failure::unanswered : Failure::notFound, m_lastError);
    });
    connect(&m_attempt, &QTimer::timeout, this, &Connector::onAddressTimeout);
}

Connector::~Connector() {
    abort();
}

TransferError Connector::error(Failure failure, const QStringList& hosts, quint16 port) {
    switch (failure) {
        case Failure::unanswered:
            return TransferError(TransferError::Code::unanswered, QString::number(port));
        case Failure::notFound:
            return TransferError(TransferError::Code::hostNotFound,
                                 hosts.join(QStringLiteral(", ")));
        case Failure::refused:
            break;
    }
    return TransferError(TransferError::Code::refused);
}

// Meant for one run per object: `m_done` is not reset here, and addresses are added to what the
// lists already hold.
void Connector::start(const QStringList& hosts, quint16 port, int limitMs) {
    m_port = port;
    m_total.start(limitMs);
    for (const QString& host : hosts) {
        QHostAddress literal;
        if (literal.setAddress(host)) {
            if (!m_addresses.contains(literal)) m_addresses.append(literal);
        } else {
            m_names.append(host);
        }
    }
    // Addresses need no lookup; they are still reported from the event loop.
    QTimer::singleShot(0, this, [this] { lookUpNext(); });
}

void Connector::lookUpNext() {
    if (m_done) return;
    if (m_names.isEmpty()) {
        onLookedUp(m_addresses, m_lookupError);
        return;
    }
    // The next lookup starts only from this callback, so one id is enough for `abort()` to cancel.
    // A name that fails is passed over; its error is reported only if no address turns up at all.
    m_lookupId = QHostInfo::lookupHost(m_names.takeFirst(), this, [this](const QHostInfo& info) {
        m_lookupId = -1;
        if (info.error() != QHostInfo::NoError) m_lookupError = info.errorString();
        for (const QHostAddress& a : info.addresses())
            if (!m_addresses.contains(a)) m_addresses.append(a);
        lookUpNext();
    });
}

void Connector::abort() {
    m_done = true;
    m_total.stop();
    m_attempt.stop();
    if (m_lookupId >= 0) QHostInfo::abortHostLookup(m_lookupId);
    m_lookupId = -1;
    dropSocket();
}

void Connector::onLookedUp(const QList<QHostAddress>& addresses, const QString& error) {
    if (m_done) return;
    m_addresses = orderAddresses(addresses);
    if (m_addresses.isEmpty()) {
        finishFailed(Failure::notFound, error);
        return;
    }
    tryNext();
}

void Connector::tryNext() {
    dropSocket();
    if (m_addresses.isEmpty()) {
        finishFailed(m_sawSilence ? Failure::unanswered : Failure::refused, m_lastError);
        return;
    }
    // Taken off the list before the check below, so an empty list there means that this is the
    // last address. With two addresses, the first gets the short limit and the second runs until
    // `m_total` fires.
    const QHostAddress address = m_addresses.takeFirst();
    m_socket = new QTcpSocket(this);
    connect(m_socket, &QAbstractSocket::connected, this, &Connector::onSocketConnected);
    connect(m_socket, &QAbstractSocket::errorOccurred, this, &Connector::onSocketFailed);
    // The last address has the rest of the whole limit; one of several has a short one.
    if (!m_addresses.isEmpty()) m_attempt.start(Timing::ms(kPerAddressMs));
    m_socket->connectToHost(address, m_port);
}

void Connector::onSocketConnected() {
    if (m_done || !m_socket) return;
    // The descriptor is taken over: a copy stays open when Qt's socket lets go of its own.
    const int fd = ::fcntl(int(m_socket->socketDescriptor()), F_DUPFD_CLOEXEC, 0);
    // Saved at once, since `dropSocket()` makes calls that may change `errno`.
    const int dupError = errno;
    m_done = true;
    m_total.stop();
    m_attempt.stop();
    dropSocket();
    if (fd < 0) {
        emit failed(Failure::refused, errnoText(dupError));
        return;
    }
    emit connected(fd);
}

void Connector::onSocketFailed() {
    if (m_done || !m_socket) return;
    m_lastError = m_socket->errorString();
    if (m_socket->error() == QAbstractSocket::SocketTimeoutError) m_sawSilence = true;
    // Otherwise the address timer could also call `tryNext()` and an address would be skipped.
    m_attempt.stop();
    // Let Qt's socket finish its own signal before it goes.
    QTimer::singleShot(0, this, [this] {
        if (!m_done) tryNext();
    });
    QObject::disconnect(m_socket, nullptr, this, nullptr);
}

void Connector::onAddressTimeout() {
    if (m_done) return;
    m_sawSilence = true;
    tryNext();
}

void Connector::finishFailed(Failure failure, const QString& detail) {
    if (m_done) return;
    // Sets `m_done` and frees the socket before the signal goes out, so a failure is reported once
    // only.
    abort();
    emit failed(failure, detail);
}

void Connector::dropSocket() {
    if (!m_socket) return;
    // Disconnected first, so that `abort()` on the socket cannot call back into this object;
    // deletion is deferred because the socket may still be on the call stack.
    QObject::disconnect(m_socket, nullptr, this, nullptr);
    m_socket->abort();
    m_socket->deleteLater();
    m_socket = nullptr;
}

#include "protocol/keyprobe.h"

#include <unistd.h>

#include "protocol/channel.h"
#include "protocol/connector.h"
#include "protocol/identity.h"
#include "util/timing.h"

namespace {
constexpr int kConnectLimitMs = 15000;    // TCP connect, host lookup included
constexpr int kHandshakeLimitMs = 15000;  // TLS handshake, after the TCP connect
}  // namespace

KeyProbe::KeyProbe(const QString& host, quint16 port, DoneFn done, QObject* parent)
    : QObject(parent), m_port(port), m_done(std::move(done)) {
    m_timer.setSingleShot(true);
    // Connected, but no handshake in time: a receiver with too many connections to answer.
    connect(&m_timer, &QTimer::timeout, this,
            [this] { finish(std::nullopt, TransferError(TransferError::Code::busy)); });
    m_connector = new Connector(this);
    connect(m_connector, &Connector::connected, this, &KeyProbe::onConnected);
    connect(m_connector, &Connector::failed, this,
            [this, host](Connector::Failure failure, const QString&) {
                finish(std::nullopt, Connector::error(failure, {host}, m_port));
            });
    m_connector->start({host}, port, Timing::ms(kConnectLimitMs));
}

KeyProbe::~KeyProbe() {
    m_done = nullptr;
    if (m_channel) m_channel->abort();
}

void KeyProbe::onConnected(int fd) {
    if (!m_done) {
        ::close(fd);
        return;
    }
    QString error;
    auto tls = TlsContext::client(&error);
    if (!tls) {
        ::close(fd);
        finish(std::nullopt, TransferError(TransferError::Code::network, error));
        return;
    }
    // Any certificate is taken: the point is to show its key to the user.
    m_channel = new Channel(
        fd, tls, false, [](const QByteArray&) { return true; }, 0, this);
    // A copy of this app agrees to one of its protocol names, which says what it speaks.
    m_channel->offerProtocols(Channel::offerFor(Ext::all()));
    connect(m_channel, &Channel::encrypted, this, &KeyProbe::onEncrypted);
    connect(m_channel, &Channel::errorOccurred, this, [this] {
        if (m_channel->handshakeFailure() == Channel::HandshakeFailure::peerGone)
            finish(std::nullopt, TransferError(TransferError::Code::busy));
        else
            finish(std::nullopt,
                   TransferError(TransferError::Code::network, m_channel->errorString()));
    });
    connect(m_channel, &Channel::readChannelFinished, this, [this] {
        if (m_channel->state() == Channel::State::handshake)
            finish(std::nullopt, TransferError(TransferError::Code::busy));
    });
    m_timer.start(Timing::ms(kHandshakeLimitMs));
}

void KeyProbe::onEncrypted() {
    const QByteArray der = m_channel->peerCertificate();
    if (der.isEmpty()) {
        finish(std::nullopt, TransferError(TransferError::Code::badPeerKey));
        return;
    }
    for (const QString& word : m_channel->agreedWords(Channel::offerFor(Ext::all())))
        if (Ext::all().contains(word)) m_words.append(word);
    finish(Identity::fingerprintOf(der), std::nullopt);
}

void KeyProbe::finish(const std::optional<QString>& key,
                      const std::optional<TransferError>& error) {
    m_timer.stop();
    if (m_connector) m_connector->abort();
    if (m_channel) {
        QObject::disconnect(m_channel, nullptr, this, nullptr);
        // TLS says goodbye, so the other side sees an orderly end.
        m_channel->disconnectFromHost();
    }
    deleteLater();
    if (auto done = std::move(m_done)) {
        m_done = nullptr;
        done(key, error);
    }
}

/*
 * Carries out one HTTP request at a time with a device, over TLS or plain TCP, and reports the
 * outcome through a done or a failed callback. request() and upload() set the head and the source
 * of the body; begin() then takes the connection kept from before or has connectNow() open one.
 * sendNow() writes the request, pumpFile() feeds a file as the channel drains, and onReadyRead()
 * parses the answer. finishResponse() and fail() end the exchange. All of them share the same
 * members, with m_busy marking a running exchange, so the next request has to wait for the end of
 * the last.
 */
#include "localsend/client.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QFile>

#include "protocol/connector.h"
#include "protocol/identity.h"
#include "util/timing.h"

namespace LocalSend {

Exchange::Exchange(QStringList hosts, quint16 port, bool https, std::shared_ptr<Identity> identity,
                   CertCheck check, QObject* parent)
    : QObject(parent),
      m_hosts(std::move(hosts)),
      m_port(port),
      m_https(https),
      m_identity(std::move(identity)),
      m_check(std::move(check)) {
    // One timer serves two limits in turn: the longest stall while a file is sent, then the wait
    // for the response. Each start() replaces the one before.
    m_limit.setSingleShot(true);
    connect(&m_limit, &QTimer::timeout, this,
            [this] { fail(TransferError(TransferError::Code::timeout)); });
}

Exchange::~Exchange() {
    // abort() drops the callbacks first, so destroying a running exchange calls neither of them.
    abort();
}

void Exchange::request(const QByteArray& method, const QByteArray& target, const QByteArray& body,
                       int responseLimitMs, DoneFn done, FailFn failed) {
    // The Host header names the first host, even when the connector reaches a later one in the
    // list.
    const QByteArray host = m_hosts.value(0).toUtf8() + ':' + QByteArray::number(m_port);
    QList<QPair<QByteArray, QByteArray>> headers;
    if (!body.isEmpty())
        headers.append({QByteArray("Content-Type"), QByteArray("application/json")});
    m_head = Http::requestHead(method, target, host, body.size(), headers);
    m_body = body;
    // An empty path marks a body held in memory; sendNow() and the bytesWritten handler choose
    // their way by it.
    m_path.clear();
    m_size = 0;
    m_responseLimitMs = responseLimitMs;
    m_done = std::move(done);
    m_failed = std::move(failed);
    m_sent = {};
    begin();
}

void Exchange::upload(const QByteArray& target, const QString& path, qint64 size,
                      int responseLimitMs, SentFn sent, DoneFn done, FailFn failed) {
    const QByteArray host = m_hosts.value(0).toUtf8() + ':' + QByteArray::number(m_port);
    m_head = Http::requestHead("POST", target, host, size,
                               {{"Content-Type", "application/octet-stream"}});
    m_body.clear();
    m_path = path;
    m_size = size;
    m_responseLimitMs = responseLimitMs;
    m_done = std::move(done);
    m_failed = std::move(failed);
    m_sent = std::move(sent);
    if (m_fd >= 0) ::close(std::exchange(m_fd, -1));
    m_fd = ::open(QFile::encodeName(path).constData(), O_RDONLY | O_CLOEXEC);
    if (m_fd < 0) {
        const QString detail = path;
        // Reported from the event loop, so the caller never gets its callback inside its own call
        // to upload().
        QTimer::singleShot(0, this, [this, detail] {
            fail(TransferError(TransferError::Code::readSource, detail));
        });
        // fail() ignores an exchange that is not busy, so this has to be set before the timer
        // fires.
        m_busy = true;
        return;
    }
    begin();
}

void Exchange::begin() {
    m_busy = true;
    m_in.clear();
    m_haveHead = false;
    m_response = Response();
    m_allSent = false;
    m_fileSent = 0;
    if (m_channel && m_channel->state() == Channel::State::open && !m_channel->atEnd()) {
        // Remembers that the connection is an old one, which allows one new attempt if it turns
        // out to be closed.
        m_reused = true;
        // Sent from the event loop, as a new connection's request would be.
        QTimer::singleShot(0, this, [this] {
            // Tested again because abort() or the end of the connection may have come in between.
            if (m_busy && m_channel) sendNow();
        });
        return;
    }
    m_reused = false;
    connectNow();
}

void Exchange::connectNow() {
    dropChannel();
    // The context is made once and serves later connections too. With an identity it presents our
    // own certificate.
    if (m_https && !m_tls) {
        QString error;
        m_tls = m_identity ? TlsContext::client(m_identity->certPem().toUtf8(),
                                                m_identity->keyPem().toUtf8(), &error)
                           : TlsContext::client(&error);
        if (!m_tls) {
            QTimer::singleShot(0, this, [this, error] {
                fail(TransferError(TransferError::Code::network, error));
            });
            return;
        }
    }
    auto* connector = new Connector(this);
    m_connector = connector;
    connect(connector, &Connector::connected, this, [this, connector](int fd) {
        connector->deleteLater();
        onConnected(fd);
    });
    connect(connector, &Connector::failed, this,
            [this, connector](Connector::Failure failure, const QString&) {
                connector->deleteLater();
                fail(Connector::error(failure, m_hosts, m_port));
            });
    connector->start(m_hosts, m_port, Timing::ms(kConnectMs));
}

void Exchange::onConnected(int fd) {
    // Records the address actually reached, since several hosts may have been tried. An IPv4 peer
    // is stored as plain IPv4, even if the socket reports it in IPv6 form.
    sockaddr_storage peer{};
    socklen_t length = sizeof peer;
    m_peerAddress.clear();
    if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &length) == 0)
        m_peerAddress.setAddress(reinterpret_cast<const sockaddr*>(&peer));
    bool isV4 = false;
    const quint32 v4 = m_peerAddress.toIPv4Address(&isV4);
    if (isV4) m_peerAddress = QHostAddress(v4);
    Channel* channel;
    m_secured = false;
    if (m_https) {
        m_certError.reset();
        channel = new Channel(
            fd, m_tls, false,
            [this](const QByteArray& der) {
                // Keeps the reason for a refusal, so that the end handler can report it instead of
                // a general error. With no m_check the handshake goes on and the certificate can
                // be read afterwards.
                m_certError = m_check ? m_check(der) : std::nullopt;
                return !m_certError;
            },
            Timing::ms(kHandshakeMs), this);
    } else {
        channel = new Channel(fd, this);
    }
    m_channel = channel;
    connect(channel, &Channel::readyRead, this, &Exchange::onReadyRead);
    connect(channel, &Channel::bytesWritten, this, [this] {
        if (!m_busy) return;
        if (!m_path.isEmpty() && !m_allSent) {
            // Progress restarts the stall limit, so a large file may take as long as it needs
            // while bytes keep moving.
            m_limit.start(Timing::ms(kStallMs));
            pumpFile();
        }
        // With 300000 bytes read and 100000 still queued, 200000 is reported. The queue also holds
        // the head, so the difference can fall below 0 at first. pumpFile() may have failed just
        // above, which clears m_sent, hence the test here.
        if (m_sent && m_channel)
            m_sent(std::max<qint64>(0, m_fileSent - m_channel->bytesToWrite()));
    });
    auto ended = [this, channel] {
        // Two signals lead here and both may come for one channel; once it has been dropped or
        // replaced, the later one is ignored.
        if (channel != m_channel) return;
        // A kept connection that ends while idle is no error: the next request opens a new one.
        if (!m_busy) {
            dropChannel();
            return;
        }
        // The connection ended before encryption was up, so the request was never sent and the
        // cause lies in the handshake.
        if (m_https && !m_secured) {
            switch (channel->handshakeFailure()) {
                case Channel::HandshakeFailure::certificate:
                    fail(m_certError.value_or(TransferError(TransferError::Code::badPeerKey)));
                    return;
                case Channel::HandshakeFailure::timedOut:
                    fail(TransferError(TransferError::Code::timeout));
                    return;
                case Channel::HandshakeFailure::peerGone:
                    fail(TransferError(TransferError::Code::busy));
                    return;
                default:
                    fail(TransferError(TransferError::Code::network, channel->errorString()));
                    return;
            }
        }
        // The device closed a connection kept from before just as the request went out: the
        // request goes again on a new one.
        if (m_reused && !m_haveHead && m_in.isEmpty() && channel->bytesAvailable() == 0) {
            // connectNow() does not set this again, so a second loss fails instead of retrying
            // without end.
            m_reused = false;
            m_fileSent = 0;
            m_allSent = false;
            if (m_fd >= 0 && ::lseek(m_fd, 0, SEEK_SET) != 0) {
                fail(TransferError(TransferError::Code::readSource, m_path));
                return;
            }
            connectNow();
            return;
        }
        // The answer may have arrived together with the close, so what is left is read before the
        // end is judged. This may finish or fail the exchange, hence the test that follows.
        onReadyRead();
        if (!m_busy) return;
        // A body that ends with the connection (no length given) is whole now.
        if (m_haveHead && !m_response.head.has("content-length") && !m_response.head.chunked()) {
            finishResponse();
            return;
        }
        // No error text means an orderly close that came too early; otherwise the channel's own
        // error is passed on.
        fail(TransferError(channel->errorString().isEmpty() ? TransferError::Code::closed
                                                            : TransferError::Code::network,
                           channel->errorString()));
    };
    connect(channel, &Channel::readChannelFinished, this, ended);
    connect(channel, &Channel::errorOccurred, this, ended);
    if (m_https) {
        connect(channel, &Channel::encrypted, this, [this, channel] {
            m_peerCert = channel->peerCertificate();
            // From here on an end of the connection is no longer put down to the handshake.
            m_secured = true;
            if (m_busy) sendNow();
        });
    } else {
        sendNow();
    }
}

void Exchange::sendNow() {
    if (!m_channel) return;
    m_channel->write(m_head);
    if (m_path.isEmpty()) {
        if (!m_body.isEmpty()) m_channel->write(m_body);
        m_allSent = true;
        m_limit.start(Timing::ms(m_responseLimitMs));
    } else {
        m_limit.start(Timing::ms(kStallMs));
        pumpFile();
    }
    m_channel->flush();
}

void Exchange::pumpFile() {
    if (!m_channel || m_allSent) return;
    // Reads only until kQueued bytes wait in the channel; bytesWritten calls again as they drain.
    // Memory use so depends on the queue and not on the file's size.
    while (m_fileSent < m_size && m_channel->bytesToWrite() < kQueued) {
        // Never reads past the announced size: with m_size 100 and 70 sent, at most 30 are read. A
        // file that has grown still matches its Content-Length.
        const qint64 want = std::min(kReadPiece, m_size - m_fileSent);
        QByteArray piece(want, Qt::Uninitialized);
        const ssize_t n = ::read(m_fd, piece.data(), size_t(want));
        if (n <= 0) {
            // Shorter than it was when listed: it changed while it was sent.
            fail(TransferError(
                n == 0 ? TransferError::Code::fileChanged : TransferError::Code::readSource,
                m_path));
            return;
        }
        // read() may return less than asked; without the cut, uninitialized bytes would be sent.
        piece.truncate(n);
        m_fileSent += n;
        if (m_channel->write(piece) < 0) return;  // the end is reported by the channel
    }
    // An empty file skips the loop and is complete here at once.
    if (m_fileSent == m_size) {
        m_allSent = true;
        ::close(std::exchange(m_fd, -1));
        m_limit.start(Timing::ms(m_responseLimitMs));
    }
}

void Exchange::onReadyRead() {
    if (!m_channel) return;
    if (!m_busy) {
        // Nothing was asked: whatever comes is dropped with the connection.
        m_channel->skip(m_channel->bytesAvailable());
        return;
    }
    // Added to what is left over, because a head or a chunk may arrive in several pieces.
    m_in += m_channel->readAll();
    if (!m_haveHead) {
        qsizetype used = 0;
        switch (Http::parseResponse(m_in, &m_response.head, &used)) {
            case Http::HeadStatus::needMore:
                return;
            case Http::HeadStatus::tooLarge:
            case Http::HeadStatus::bad:
                fail(TransferError(TransferError::Code::remote));
                return;
            case Http::HeadStatus::done:
                break;
        }
        // An interim response (100 Continue) is passed over.
        if (m_response.head.status < 200) {
            // The final response may already lie behind the interim one in the same read, and no
            // further signal need come for it, so parsing starts over on the rest.
            m_in.remove(0, used);
            m_response = Response();
            onReadyRead();
            return;
        }
        m_haveHead = true;
        m_response.status = m_response.head.status;
        m_in.remove(0, used);
        const auto length = m_response.head.contentLength();
        // An announced length over the limit is refused before any of the body is stored; other
        // bodies are measured as they arrive.
        if (length && *length > kMaxResponseBody) {
            fail(TransferError(TransferError::Code::remote));
            return;
        }
        // Without a length or chunks the body runs to the end of the connection, except for 204
        // and 304, which have none. One byte above the limit is asked for, so a body of exactly
        // the limit does not count as done before the connection ends.
        if (!length && !m_response.head.chunked() && m_response.status != 204 &&
            m_response.status != 304)
            m_bodyReader.startLength(kMaxResponseBody + 1);  // up to the connection's end
        else
            m_bodyReader.start(m_response.head, true);
    }
    bool bad = false;
    bool tooLong = false;
    const qsizetype used = m_bodyReader.feed(
        m_in,
        [this, &tooLong](const char* data, qsizetype size) {
            if (m_response.body.size() + size > kMaxResponseBody)
                tooLong = true;
            else
                m_response.body.append(data, size);
        },
        &bad);
    m_in.remove(0, used);
    if (bad || tooLong) {
        fail(TransferError(TransferError::Code::remote));
        return;
    }
    // Also true at once for an empty body, which needs no further data.
    if (m_bodyReader.done()) finishResponse();
}

// An answer may come before the whole file has gone out, as a refusal can. The connection is then
// dropped, since the rest of the old body would still be due on it.
void Exchange::finishResponse() {
    m_limit.stop();
    // A connection is kept only after a whole exchange that both sides leave open.
    if (!m_response.head.keepAlive() || !m_allSent || !m_in.isEmpty()) dropChannel();
    if (m_fd >= 0) ::close(std::exchange(m_fd, -1));
    m_busy = false;
    // The result and the callback are moved out and the state cleared before the call, because the
    // callback may start the next request on this object. Nothing touches the members after it.
    const Response response = std::exchange(m_response, Response());
    DoneFn done = std::exchange(m_done, nullptr);
    m_failed = nullptr;
    m_sent = nullptr;
    if (done) done(response);
}

void Exchange::fail(const TransferError& error) {
    // Makes the first failure the only one reported; later errors and timers find the exchange no
    // longer busy.
    if (!m_busy) return;
    m_busy = false;
    m_limit.stop();
    dropChannel();
    if (m_connector) m_connector->abort();
    if (m_fd >= 0) ::close(std::exchange(m_fd, -1));
    FailFn failed = std::exchange(m_failed, nullptr);
    m_done = nullptr;
    m_sent = nullptr;
    if (failed) failed(error);
}

void Exchange::dropChannel() {
    if (Channel* channel = m_channel.data()) {
        // Cleared before the channel is aborted, so that nothing raised by the abort is taken for
        // the end of the current channel. The deletion waits because this often runs inside one of
        // the channel's own signals.
        m_channel = nullptr;
        channel->disconnect(this);
        channel->abort();
        channel->deleteLater();
    }
}

// Ends the exchange without calling either callback. The TLS context is kept, so the object can
// take another request.
void Exchange::abort() {
    m_busy = false;
    m_limit.stop();
    m_done = nullptr;
    m_failed = nullptr;
    m_sent = nullptr;
    if (m_connector) {
        m_connector->abort();
        m_connector->deleteLater();
    }
    dropChannel();
    if (m_fd >= 0) ::close(std::exchange(m_fd, -1));
}

}  // namespace LocalSend

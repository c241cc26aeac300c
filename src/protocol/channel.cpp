#include "protocol/channel.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QPointer>
#include <QSocketNotifier>
#include <QTimer>
#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <vector>

#include "util/errnotext.h"

namespace {

// Largest single read from the connection: a plain read takes this much at once, a TLS read
// one record (16 KiB) at a time up to it.
constexpr qint64 kReadChunk = 256 * 1024;
// Most read in one round before the reader is told; a peer that sends without pause cannot
// keep a round going (and the buffer growing) for ever.
constexpr qint64 kReadRound = 4 * kReadChunk;

// What a TLS call reports that failed with no error of its own nor of the socket: the stream
// ended (in the middle of a handshake, say).
const QString kPeerClosed = QStringLiteral("The remote host closed the connection");

// Idle connections are probed after this long, then every kKeepAliveInterval; after
// kKeepAliveProbes unanswered probes the system gives the connection up, so a peer that has
// vanished (a machine switched off, a cable pulled) is noticed within about a minute.
constexpr int kKeepAliveIdleS = 30;
constexpr size_t kReadAheadBytes = 16 * (16 * 1024 + 256);  // sixteen records of the largest kind
constexpr int kKeepAliveIntervalS = 10;
constexpr int kKeepAliveProbes = 3;

// The system's error of the last send or receive that OpenSSL made through the socket, 0 when
// it succeeded or met the end of the stream. Kept here because OpenSSL may touch errno on its
// way back.
int g_socketErrno = 0;

// Most encrypted bytes gathered while a queue is encrypted before they go to the system in one
// send: sixteen records of the largest kind. One send per record would cost a system call per
// 16 KiB, a large part of what sending costs.
constexpr size_t kGatherBytes = 16 * (16 * 1024 + 256);

}  // namespace

// The socket as OpenSSL sees it: send and receive on the descriptor, never raising SIGPIPE.
// While `gather` is set (Channel::flush encrypting its queue), records are kept in `pending`
// and sent together; what the system does not take yet stays there, ahead of anything later.
struct Channel::SocketBio {
    int fd = -1;
    bool gather = false;
    std::vector<char> pending;  // encrypted, accepted from OpenSSL, not yet taken by the system
    size_t start = 0;           // pending bytes before this one are sent
    int error = 0;              // a send of pending bytes failed with this
    bool peerGone = false;      // a read met the end of the stream, or a reset

    size_t held() const { return pending.size() - start; }
    // Sends what is pending, as far as the system takes it. False on a failure other than a
    // full socket (kept in `error`).
    bool drain() {
        while (held() > 0) {
            ssize_t n;
            do n = ::send(fd, pending.data() + start, held(), MSG_NOSIGNAL);
            while (n < 0 && errno == EINTR);
            if (n < 0) {
                if (errno == EAGAIN || errno == EWOULDBLOCK) return true;
                error = errno;
                return false;
            }
            start += size_t(n);
        }
        pending.clear();
        start = 0;
        return true;
    }
};

namespace {

Channel::SocketBio* socketOf(BIO* bio) {
    return static_cast<Channel::SocketBio*>(BIO_get_data(bio));
}

int fdOf(BIO* bio) {
    return socketOf(bio)->fd;
}

int bioWrite(BIO* bio, const char* data, int length) {
    BIO_clear_retry_flags(bio);
    Channel::SocketBio* socket = socketOf(bio);
    if (socket->held() > 0 || socket->gather) {
        // Later bytes never pass pending ones: they join them, once there is room.
        if (socket->held() + size_t(length) > kGatherBytes && !socket->drain()) {
            g_socketErrno = socket->error;
            return -1;
        }
        if (socket->held() + size_t(length) > kGatherBytes) {
            g_socketErrno = EAGAIN;
            BIO_set_retry_write(bio);
            return -1;
        }
        if (socket->start > 0 && socket->start >= socket->pending.size() / 2) {
            socket->pending.erase(socket->pending.begin(),
                                  socket->pending.begin() + std::ptrdiff_t(socket->start));
            socket->start = 0;
        }
        socket->pending.insert(socket->pending.end(), data, data + length);
        g_socketErrno = 0;
        if (!socket->gather && !socket->drain()) g_socketErrno = socket->error;
        return length;
    }
    ssize_t n;
    do n = ::send(socket->fd, data, size_t(length), MSG_NOSIGNAL);
    while (n < 0 && errno == EINTR);
    g_socketErrno = n < 0 ? errno : 0;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) BIO_set_retry_write(bio);
    return int(n);
}

int bioRead(BIO* bio, char* data, int length) {
    BIO_clear_retry_flags(bio);
    ssize_t n;
    do n = ::recv(fdOf(bio), data, size_t(length), 0);
    while (n < 0 && errno == EINTR);
    g_socketErrno = n < 0 ? errno : 0;
    if (n == 0 || (n < 0 && (errno == ECONNRESET || errno == EPIPE)))
        socketOf(bio)->peerGone = true;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) BIO_set_retry_read(bio);
    return int(n);
}

long bioCtrl(BIO*, int command, long, void*) {
    return command == BIO_CTRL_FLUSH ? 1 : 0;
}

BIO_METHOD* socketMethod() {
    static BIO_METHOD* method = [] {
        BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "socket");
        BIO_meth_set_write(m, bioWrite);
        BIO_meth_set_read(m, bioRead);
        BIO_meth_set_ctrl(m, bioCtrl);
        return m;
    }();
    return method;
}

int checkIndex() {
    static const int index = SSL_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
    return index;
}

QByteArray derOf(X509* cert) {
    if (!cert) return {};
    const int length = i2d_X509(cert, nullptr);
    if (length <= 0) return {};
    QByteArray der(length, Qt::Uninitialized);
    auto* out = reinterpret_cast<unsigned char*>(der.data());
    i2d_X509(cert, &out);
    return der;
}

// Only the peer's own certificate decides; whatever the chain says about it is not asked.
int verifyPeer(int, X509_STORE_CTX* store) {
    if (X509_STORE_CTX_get_error_depth(store) != 0) return 1;
    auto* ssl =
        static_cast<SSL*>(X509_STORE_CTX_get_ex_data(store, SSL_get_ex_data_X509_STORE_CTX_idx()));
    const auto* check =
        ssl ? static_cast<Channel::PeerCheck*>(SSL_get_ex_data(ssl, checkIndex())) : nullptr;
    if (!check || !*check) return 0;
    return (*check)(derOf(X509_STORE_CTX_get_current_cert(store))) ? 1 : 0;
}

// The reason a TLS call failed: OpenSSL's own error when it has one, else the socket's.
QString tlsErrorText(int socketErrno) {
    const unsigned long code = ERR_get_error();
    ERR_clear_error();
    if (code != 0) {
        char text[256];
        ERR_error_string_n(code, text, sizeof text);
        return QStringLiteral("TLS error: %1").arg(QString::fromLatin1(text));
    }
    if (socketErrno != 0) return errnoText(socketErrno);
    return kPeerClosed;
}

SSL_CTX* newContext(const SSL_METHOD* method) {
    SSL_CTX* ctx = SSL_CTX_new(method);
    if (!ctx) return nullptr;
    SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
    // Writes hand over as many whole records as the system takes and are retried with the
    // rest; the queued data may move between attempts.
    SSL_CTX_set_mode(ctx, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
    // The transfer protocol frames its own data (sizes and a closing "OK"), so a connection
    // that ends without the TLS goodbye is simply an ended connection.
    SSL_CTX_set_options(ctx, SSL_OP_IGNORE_UNEXPECTED_EOF | SSL_OP_NO_RENEGOTIATION);
    // Records are read from the socket several at a time, not a header and then a body: half
    // the system calls or fewer while content streams in. What is read ahead stays with
    // OpenSSL until SSL_read takes it, and fill() reads on until OpenSSL wants the socket.
    SSL_CTX_set_read_ahead(ctx, 1);
    SSL_CTX_set_default_read_buffer_len(ctx, kReadAheadBytes);
    return ctx;
}

bool useCertificate(SSL_CTX* ctx, const QByteArray& certPem, const QByteArray& keyPem) {
    BIO* certBio = BIO_new_mem_buf(certPem.constData(), int(certPem.size()));
    X509* cert = certBio ? PEM_read_bio_X509(certBio, nullptr, nullptr, nullptr) : nullptr;
    BIO_free(certBio);
    BIO* keyBio = BIO_new_mem_buf(keyPem.constData(), int(keyPem.size()));
    EVP_PKEY* key = keyBio ? PEM_read_bio_PrivateKey(keyBio, nullptr, nullptr, nullptr) : nullptr;
    BIO_free(keyBio);
    const bool usable = cert && key && SSL_CTX_use_certificate(ctx, cert) == 1 &&
                        SSL_CTX_use_PrivateKey(ctx, key) == 1 &&
                        SSL_CTX_check_private_key(ctx) == 1;
    X509_free(cert);
    EVP_PKEY_free(key);
    return usable;
}

}  // namespace

// ---------------------------------------------------------------------------------------------

std::shared_ptr<TlsContext> TlsContext::server(const QByteArray& certPem, const QByteArray& keyPem,
                                               QString* error, QStringList speaks) {
    auto fail = [error](const QString& text) {
        if (error) *error = text;
        ERR_clear_error();
        return nullptr;
    };
    SSL_CTX* ctx = newContext(TLS_server_method());
    if (!ctx) return fail(QStringLiteral("TLS is not available"));
    std::shared_ptr<TlsContext> context(new TlsContext(ctx));
    context->m_speaks = std::move(speaks);
    if (!useCertificate(ctx, certPem, keyPem))
        return fail(QStringLiteral("the device certificate or key cannot be used"));
    SSL_CTX_set_verify(ctx, SSL_VERIFY_NONE, nullptr);
    // Of the names a client offers, in its order, the first of this app's whose words are all
    // spoken here is agreed to; a client that offers none of them (or none) sees no answer.
    SSL_CTX_set_alpn_select_cb(
        ctx,
        [](SSL*, const unsigned char** out, unsigned char* outLength, const unsigned char* in,
           unsigned int inLength, void* arg) -> int {
            const QStringList& speaks = static_cast<const TlsContext*>(arg)->speaks();
            unsigned int at = 0;
            while (at < inLength) {
                const unsigned int length = in[at];
                if (at + 1 + length > inLength) break;
                const std::optional<QStringList> words = Channel::wordsOf(
                    QByteArray(reinterpret_cast<const char*>(in + at + 1), qsizetype(length)));
                if (words && std::all_of(words->begin(), words->end(),
                                         [&](const QString& w) { return speaks.contains(w); })) {
                    *out = in + at + 1;
                    *outLength = static_cast<unsigned char>(length);
                    return SSL_TLSEXT_ERR_OK;
                }
                at += 1 + length;
            }
            return SSL_TLSEXT_ERR_NOACK;
        },
        context.get());
    // Sessions are never resumed: no tickets are sent.
    SSL_CTX_set_num_tickets(ctx, 0);
    return context;
}

std::shared_ptr<TlsContext> TlsContext::client(QString* error) {
    SSL_CTX* ctx = newContext(TLS_client_method());
    if (!ctx) {
        if (error) *error = QStringLiteral("TLS is not available");
        ERR_clear_error();
        return nullptr;
    }
    // No authority is loaded: a connection accepts only the certificate its check names.
    SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, verifyPeer);
    return std::shared_ptr<TlsContext>(new TlsContext(ctx));
}

std::shared_ptr<TlsContext> TlsContext::client(const QByteArray& certPem, const QByteArray& keyPem,
                                               QString* error) {
    std::shared_ptr<TlsContext> context = client(error);
    if (context && !useCertificate(context->get(), certPem, keyPem)) {
        if (error) *error = QStringLiteral("the device certificate or key cannot be used");
        ERR_clear_error();
        return nullptr;
    }
    return context;
}

void TlsContext::askClientCertificates() {
    // Any certificate is taken here, and none too; what it is worth is decided above.
    SSL_CTX_set_verify(m_ctx, SSL_VERIFY_PEER, [](int, X509_STORE_CTX*) { return 1; });
}

TlsContext::~TlsContext() {
    SSL_CTX_free(m_ctx);
}

// ---------------------------------------------------------------------------------------------

Channel::Channel(int fd, QObject* parent) : QObject(parent) {
    setUp(fd);
    m_state = State::open;
    watchRead(true);
}

Channel::Channel(int fd, std::shared_ptr<TlsContext> tls, bool asServer, PeerCheck check,
                 int limitMs, QObject* parent)
    : QObject(parent), m_tls(std::move(tls)), m_check(std::move(check)) {
    setUp(fd);
    m_state = State::handshake;
    m_ssl = m_tls ? SSL_new(m_tls->get()) : nullptr;
    BIO* bio = m_ssl ? BIO_new(socketMethod()) : nullptr;
    if (!bio) {
        if (m_ssl) SSL_free(std::exchange(m_ssl, nullptr));
        m_error = QStringLiteral("TLS is not available");
        // Reported from the event loop, once the owner listens.
        QTimer::singleShot(0, this, [this] { end(m_error); });
        return;
    }
    m_bio = std::make_unique<SocketBio>();
    m_bio->fd = fd;
    BIO_set_data(bio, m_bio.get());
    BIO_set_init(bio, 1);
    SSL_set_bio(m_ssl, bio, bio);
    if (asServer) {
        SSL_set_accept_state(m_ssl);
    } else {
        SSL_set_connect_state(m_ssl);
        // A certificate refused by the check is told apart from a handshake that failed
        // otherwise.
        if (m_check)
            m_check = [this, check = std::move(m_check)](const QByteArray& der) {
                const bool ok = check(der);
                if (!ok) m_certRejected = true;
                return ok;
            };
        SSL_set_ex_data(m_ssl, checkIndex(), &m_check);
    }
    if (limitMs > 0) {
        m_limit = new QTimer(this);
        m_limit->setSingleShot(true);
        connect(m_limit, &QTimer::timeout, this, [this] {
            if (m_state != State::handshake) return;
            m_handshakeFailure = HandshakeFailure::timedOut;
            end(QStringLiteral("TLS handshake timed out"));
        });
        m_limit->start(limitMs);
    }
    // The handshake starts from the event loop: a client speaks first, a server listens.
    if (asServer)
        watchRead(true);
    else
        watchWrite(true);
}

Channel::~Channel() {
    closeSocket();
}

namespace {
int g_leaving = 0;
}  // namespace

int Channel::leavingNow() {
    return g_leaving;
}

QByteArray Channel::ownProtocol() {
    return QByteArrayLiteral("tidewright/1");
}

namespace {
// What "tidewright/1" has always meant.
QStringList firstWords() {
    return {Ext::kTimes, Ext::kResume, Ext::kReasons};
}
}  // namespace

QByteArray Channel::protocolFor(const QStringList& words) {
    QByteArray name = ownProtocol();
    for (const QString& word : words) name += '+' + word.toUtf8();
    return name;
}

std::optional<QStringList> Channel::wordsOf(const QByteArray& name) {
    const QByteArray own = ownProtocol();
    if (name == own) return firstWords();
    if (!name.startsWith(own + '+')) return std::nullopt;
    QStringList words;
    for (const QByteArray& word : name.mid(own.size() + 1).split('+')) {
        if (word.isEmpty()) return std::nullopt;
        const QString text = QString::fromUtf8(word);
        if (!words.contains(text)) words.append(text);
    }
    return words;
}

QList<QByteArray> Channel::offerFor(const QStringList& words) {
    if (words.isEmpty()) return {};
    QStringList sorted = words, first = firstWords();
    sorted.sort();
    first.sort();
    if (sorted == first) return {ownProtocol()};
    return {protocolFor(words), ownProtocol()};
}

QStringList Channel::agreedWords(const QList<QByteArray>& offered) const {
    const QByteArray agreed = agreedProtocol();
    if (agreed.isEmpty() || !offered.contains(agreed)) return {};
    return wordsOf(agreed).value_or(QStringList());
}

void Channel::offerProtocols(const QList<QByteArray>& names) {
    if (!m_ssl) return;
    QByteArray wire;
    for (const QByteArray& name : names) {
        if (name.isEmpty() || name.size() > 255) continue;
        wire.append(char(name.size()));
        wire.append(name);
    }
    if (wire.isEmpty()) return;
    SSL_set_alpn_protos(m_ssl, reinterpret_cast<const unsigned char*>(wire.constData()),
                        static_cast<unsigned int>(wire.size()));
}

QByteArray Channel::agreedProtocol() const {
    if (!m_ssl) return {};
    const unsigned char* data = nullptr;
    unsigned int length = 0;
    SSL_get0_alpn_selected(m_ssl, &data, &length);
    return data ? QByteArray(reinterpret_cast<const char*>(data), qsizetype(length)) : QByteArray();
}

void Channel::setUp(int fd) {
    m_fd = fd;
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags >= 0) ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
    // Short messages (the handshake's last one, a header, a reply line) go out at once rather
    // than waiting for the peer's acknowledgement of the one before.
    const int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    // A peer that vanishes without a word is noticed by the system even while nothing is sent.
    ::setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &one, sizeof one);
    ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &kKeepAliveIdleS, sizeof kKeepAliveIdleS);
    ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &kKeepAliveIntervalS, sizeof kKeepAliveIntervalS);
    ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &kKeepAliveProbes, sizeof kKeepAliveProbes);
    m_readNotifier = new QSocketNotifier(qintptr(fd), QSocketNotifier::Read, this);
    m_readNotifier->setEnabled(false);
    connect(m_readNotifier, &QSocketNotifier::activated, this, [this] { onReadable(); });
    m_writeNotifier = new QSocketNotifier(qintptr(fd), QSocketNotifier::Write, this);
    m_writeNotifier->setEnabled(false);
    connect(m_writeNotifier, &QSocketNotifier::activated, this, [this] { onWritable(); });
}

QByteArray Channel::peerCertificate() const {
    return m_peerCert;
}

void Channel::watchRead(bool on) {
    if (m_readNotifier) m_readNotifier->setEnabled(on);
}

void Channel::watchWrite(bool on) {
    if (m_writeNotifier) m_writeNotifier->setEnabled(on);
}

void Channel::onReadable() {
    if (m_state == State::handshake) {
        handshake();
        return;
    }
    if (m_writeWantsRead) {
        m_writeWantsRead = false;
        flush();
    }
    fill();
}

void Channel::onWritable() {
    if (m_state == State::handshake) {
        handshake();
        return;
    }
    if (m_readWantsWrite) {
        m_readWantsWrite = false;
        fill();
    }
    flush();
}

void Channel::handshake() {
    if (m_state != State::handshake || !m_ssl) return;
    ERR_clear_error();
    g_socketErrno = 0;
    const int result = SSL_do_handshake(m_ssl);
    if (result != 1) {
        const int code = SSL_get_error(m_ssl, result);
        if (code == SSL_ERROR_WANT_READ) {
            watchWrite(false);
            watchRead(true);
            return;
        }
        if (code == SSL_ERROR_WANT_WRITE) {
            watchRead(false);
            watchWrite(true);
            return;
        }
        m_handshakeFailure = m_certRejected    ? HandshakeFailure::certificate
                             : m_bio->peerGone ? HandshakeFailure::peerGone
                                               : HandshakeFailure::other;
        end(tlsErrorText(code == SSL_ERROR_SYSCALL ? g_socketErrno : 0));
        return;
    }
    m_peerCert = derOf(SSL_get0_peer_certificate(m_ssl));
    // The check ran during the handshake; it is asked once more of what was agreed.
    if (m_check && (m_peerCert.isEmpty() || !m_check(m_peerCert))) {
        m_handshakeFailure = HandshakeFailure::certificate;
        end(QStringLiteral("The peer's certificate is not the expected one"));
        return;
    }
    m_state = State::open;
    if (m_limit) m_limit->stop();
    watchRead(true);
    watchWrite(!m_out.empty());
    QPointer<Channel> alive(this);
    emit encrypted();
    if (!alive || m_state != State::open) return;
    // Data may have come with the last handshake message, and data may be queued.
    fillSoon();
    if (!m_out.empty()) flush();
}

void Channel::setReadBufferSize(qint64 size) {
    m_readLimit = std::max<qint64>(0, size);
    if (m_readPaused) fillSoon();
}

// Runs `step` once from the event loop, however often it is asked for before then.
void Channel::runSoon(bool& queued, void (Channel::*step)()) {
    if (queued) return;
    queued = true;
    QMetaObject::invokeMethod(
        this,
        [this, &queued, step] {
            queued = false;
            (this->*step)();
        },
        Qt::QueuedConnection);
}

void Channel::fillSoon() {
    runSoon(m_fillQueued, &Channel::fill);
}

// Reads what the connection has, up to the buffer's limit; reports new data, then the end of
// the stream or a failure.
void Channel::fill() {
    if (m_state != State::open || m_filling || m_peerEnded) return;
    m_filling = true;
    qint64 got = 0;
    bool endOfStream = false;
    bool failed = false;
    QString error;
    for (;;) {
        if (got >= kReadRound) {
            fillSoon();  // the rest after the reader's turn
            break;
        }
        const qint64 held = bytesAvailable();
        const qint64 room = m_readLimit > 0 ? std::min(m_readLimit - held, kReadChunk) : kReadChunk;
        if (room <= 0) {
            m_readPaused = true;
            watchRead(false);
            break;
        }
        m_readPaused = false;
        // Unread bytes move to the front before the buffer grows.
        if (m_inStart > 0 && (held == 0 || m_inStart >= m_in.size() / 2)) {
            if (held > 0) std::memmove(m_in.data(), m_in.constData() + m_inStart, size_t(held));
            m_in.truncate(held);
            m_inStart = 0;
        }
        const qsizetype used = m_in.size();
        m_in.resize(used + room);
        char* into = m_in.data() + used;
        qint64 n;
        if (m_ssl) {
            ERR_clear_error();
            g_socketErrno = 0;
            const int result = SSL_read(m_ssl, into, int(room));
            n = result;
            if (result <= 0) {
                m_in.truncate(used);
                const int code = SSL_get_error(m_ssl, result);
                if (code == SSL_ERROR_WANT_READ) {
                    watchRead(true);
                    break;
                }
                if (code == SSL_ERROR_WANT_WRITE) {
                    m_readWantsWrite = true;
                    watchWrite(true);
                    break;
                }
                // The peer's goodbye, or the stream ending without one (taken as an end, see
                // newContext()); anything else is a failure.
                if (code == SSL_ERROR_ZERO_RETURN ||
                    (code == SSL_ERROR_SYSCALL && g_socketErrno == 0 && ERR_peek_error() == 0)) {
                    endOfStream = true;
                    if (code == SSL_ERROR_ZERO_RETURN) m_peerGoodbye = true;
                } else {
                    failed = true;
                    error = tlsErrorText(code == SSL_ERROR_SYSCALL ? g_socketErrno : 0);
                }
                ERR_clear_error();
                break;
            }
        } else {
            ssize_t result;
            do result = ::recv(m_fd, into, size_t(room), 0);
            while (result < 0 && errno == EINTR);
            const int err = result < 0 ? errno : 0;
            n = result;
            if (result <= 0) {
                m_in.truncate(used);
                if (err == EAGAIN || err == EWOULDBLOCK) {
                    watchRead(true);
                    break;
                }
                if (result == 0) {
                    endOfStream = true;
                } else {
                    failed = true;
                    error = errnoText(err);
                }
                break;
            }
        }
        m_in.truncate(used + n);
        got += n;
    }
    m_filling = false;
    if (m_leaving) {  // what the peer sends now is dropped; its end is ours
        m_in.clear();
        m_inStart = 0;
        if (endOfStream || failed) leaveDone();
        return;
    }
    if (endOfStream) {
        m_peerEnded = true;
        m_readPaused = false;
        watchRead(false);  // a socket at its end is always readable
    }
    QPointer<Channel> alive(this);
    if (got > 0) emit readyRead();
    if (!alive) return;
    if (failed) {
        end(error);
    } else if (endOfStream && m_state == State::open) {
        emit readChannelFinished();
    }
}

qint64 Channel::read(char* into, qint64 max) {
    const qint64 n = std::min(max, bytesAvailable());
    if (n <= 0) return 0;
    if (into) std::memcpy(into, m_in.constData() + m_inStart, size_t(n));
    m_inStart += n;
    if (m_inStart == m_in.size()) {
        m_in.truncate(0);
        m_inStart = 0;
    }
    if (m_readPaused) fillSoon();
    return n;
}

QByteArray Channel::read(qint64 max) {
    const qint64 n = std::min(max, bytesAvailable());
    if (n <= 0) return {};
    QByteArray out(m_in.constData() + m_inStart, n);
    read(nullptr, n);
    return out;
}

qint64 Channel::write(const QByteArray& data) {
    if (m_state == State::closed || m_closeWhenWritten) return -1;
    if (data.isEmpty()) return 0;
    m_out.push_back(data);
    m_outBytes += data.size();
    flushSoon();
    return data.size();
}

bool Channel::sending() const {
    return m_bio && m_bio->held() > 0;
}

void Channel::flushSoon() {
    runSoon(m_flushQueued, &Channel::flush);
}

void Channel::flush() {
    if (m_state != State::open || m_flushing) return;
    m_flushing = true;
    qint64 written = 0;
    bool failed = false;
    QString error;
    // Records are gathered while the queue is encrypted and go to the system together.
    if (m_ssl && !m_bio->drain()) {
        failed = true;
        error = errnoText(m_bio->error);
    }
    if (m_ssl) m_bio->gather = true;
    while (!failed && !m_out.empty()) {
        const QByteArray& front = m_out.front();
        const char* from = front.constData() + m_outStart;
        const qint64 length = std::min<qint64>(front.size() - m_outStart, INT_MAX);
        qint64 n;
        if (m_ssl) {
            ERR_clear_error();
            g_socketErrno = 0;
            const int result = SSL_write(m_ssl, from, int(length));
            m_sslWritePending = result <= 0;
            if (result <= 0) {
                const int code = SSL_get_error(m_ssl, result);
                if (code == SSL_ERROR_WANT_WRITE) break;
                if (code == SSL_ERROR_WANT_READ && !m_peerEnded) {
                    m_writeWantsRead = true;
                    watchRead(true);
                    break;
                }
                // Once the peer has said goodbye OpenSSL names every failure a "zero return";
                // the socket's own error says what happened (a reset, a broken pipe).
                failed = true;
                error = tlsErrorText(g_socketErrno);
                break;
            }
            n = result;
        } else {
            const ssize_t result = ::send(m_fd, from, size_t(length), MSG_NOSIGNAL);
            if (result < 0) {
                if (errno == EINTR) continue;
                if (errno == EAGAIN || errno == EWOULDBLOCK) break;
                failed = true;
                error = errnoText(errno);
                break;
            }
            n = result;
        }
        m_outStart += n;
        m_outBytes -= n;
        written += n;
        if (m_outStart == front.size()) {
            m_out.pop_front();
            m_outStart = 0;
        }
    }
    if (m_ssl) {
        m_bio->gather = false;
        if (!failed && !m_bio->drain()) {
            failed = true;
            error = errnoText(m_bio->error);
        }
    }
    m_flushing = false;
    if (failed) {
        // The peer may have said why before it went (a reason line, then a reset while we were
        // still writing): that stays readable.
        readWhatIsLeft();
        end(error);
        return;
    }
    if (m_leaving) {
        if (m_goodbyeLater) {
            if (m_out.empty() && !m_sslWritePending) {
                m_goodbyeLater = false;
                if (goodbye()) return;
            }
        } else if (m_shutWhenSent && !sending()) {
            m_shutWhenSent = false;
            ::shutdown(m_fd, SHUT_WR);
            if (m_peerEnded) {
                leaveDone();
                return;
            }
        }
        watchWrite(sending() || !m_out.empty());
        return;
    }
    watchWrite(!m_out.empty() || sending() || m_readWantsWrite);
    QPointer<Channel> alive(this);
    if (written > 0) emit bytesWritten(written);
    if (!alive) return;
    if (m_out.empty() && !sending() && m_closeWhenWritten && m_state == State::open) {
        m_closeWhenWritten = false;
        disconnectFromHost();
    }
}

void Channel::abort() {
    closeSocket();
    m_in.clear();
    m_inStart = 0;
}

void Channel::disconnectFromHost() {
    if (m_state == State::closed) return;
    // During a handshake, queued data goes out once it is through.
    if (m_outBytes > 0 || sending()) {
        m_closeWhenWritten = true;
        flush();
        return;
    }
    if (m_ssl && m_state == State::open) {
        ERR_clear_error();
        SSL_shutdown(m_ssl);  // the goodbye; its answer is not waited for
        ERR_clear_error();
    }
    closeSocket();
    emit disconnected();
}

void Channel::leave(int limitMs) {
    blockSignals(true);  // its owner has let go
    if (m_state != State::open) {
        leaveDone();
        return;
    }
    m_leaving = true;
    ++g_leaving;
    m_readLimit = 0;
    // A record that OpenSSL began (the system took part of it) is finished first, or the
    // goodbye could not follow it: the first buffer of the queue stays until it is through,
    // the rest is dropped.
    if (m_ssl && m_sslWritePending && !m_out.empty()) {
        while (m_out.size() > 1) m_out.pop_back();
        m_outBytes = m_out.front().size() - m_outStart;
        m_goodbyeLater = true;
    } else {
        m_out.clear();
        m_outStart = 0;
        m_outBytes = 0;
    }
    m_closeWhenWritten = false;
    m_in.clear();
    m_inStart = 0;
    if (m_goodbyeLater) {
        watchWrite(true);
        flushSoon();
    } else if (goodbye()) {
        return;
    }
    watchRead(true);
    fillSoon();
    QTimer::singleShot(limitMs, this, [this] { leaveDone(); });
}

bool Channel::goodbye() {
    if (m_ssl) {
        ERR_clear_error();
        SSL_shutdown(m_ssl);  // after the records already on their way
        ERR_clear_error();
    }
    if (sending()) {
        m_shutWhenSent = true;
        watchWrite(true);
        return false;
    }
    ::shutdown(m_fd, SHUT_WR);
    if (m_peerEnded) {
        leaveDone();
        return true;
    }
    return false;
}

void Channel::leaveDone() {
    if (std::exchange(m_leaving, false)) --g_leaving;
    closeSocket();
    deleteLater();
}

void Channel::readWhatIsLeft() {
    if (m_state != State::open || m_leaving || m_peerEnded) return;
    for (qint64 got = 0; got < kReadRound;) {
        const qsizetype used = m_in.size();
        m_in.resize(used + kReadChunk);
        char* into = m_in.data() + used;
        qint64 n;
        if (m_ssl) {
            ERR_clear_error();
            n = SSL_read(m_ssl, into, int(kReadChunk));
            ERR_clear_error();
        } else {
            do n = ::recv(m_fd, into, size_t(kReadChunk), 0);
            while (n < 0 && errno == EINTR);
        }
        m_in.truncate(used + std::max<qint64>(n, 0));
        if (n <= 0) return;
        got += n;
    }
}

void Channel::end(const QString& error) {
    if (m_state == State::closed) return;
    m_error = error;
    closeSocket();
    QPointer<Channel> alive(this);
    emit errorOccurred();
    if (!alive) return;
    emit disconnected();
}

void Channel::closeSocket() {
    if (m_state == State::closed && m_fd < 0) return;
    m_state = State::closed;
    if (m_limit) m_limit->stop();
    for (QSocketNotifier* notifier : {m_readNotifier, m_writeNotifier}) {
        if (!notifier) continue;
        notifier->setEnabled(false);
        notifier->deleteLater();  // may be the one whose signal is running
    }
    m_readNotifier = m_writeNotifier = nullptr;
    if (m_ssl) SSL_free(std::exchange(m_ssl, nullptr));
    if (m_fd >= 0) ::close(std::exchange(m_fd, -1));
    if (m_bio) {
        m_bio->pending.clear();
        m_bio->start = 0;
    }
    m_out.clear();
    m_outStart = 0;
    m_outBytes = 0;
    m_closeWhenWritten = false;
    m_readPaused = false;
}

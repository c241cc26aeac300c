#pragma once
// Pieces shared by the fault, load and trust tests: identities, a receiving server that records
// every callback, a raw client that writes exactly the bytes it is given, and folder snapshots.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QCryptographicHash>
#include <QDir>
#include <QDirIterator>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QMap>
#include <QSet>
#include <QSslSocket>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTimer>
#include <QtTest>
#include <functional>
#include <memory>

#include "errorcodes.h"
#include "protocol/flusher.h"
#include "protocol/identity.h"
#include "protocol/server.h"
#include "protocol/wire.h"

namespace kit {

// Runs the event loop until `done` holds or `ms` have passed. Unlike QTest::qWaitFor it does not
// sleep between checks, so a long run of short exchanges is not slowed down by it.
inline bool waitUntil(const std::function<bool()>& done, int ms) {
    QElapsedTimer timer;
    timer.start();
    QTimer wake;  // so that the deadline is noticed while nothing else happens
    wake.start(5);
    while (!done()) {
        if (timer.elapsed() > ms) return done();
        QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents);
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }
    return true;
}

inline QString writeFile(const QString& path, const QByteArray& content) {
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly) || file.write(content) != content.size())
        qFatal("cannot write %s", qPrintable(path));
    return path;
}

inline QByteArray readFile(const QString& path) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) return {};
    return file.readAll();
}

// The SHA-256 of a file's content in hex; empty when it cannot be read.
inline QByteArray sha256Of(const QString& path) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) return {};
    QCryptographicHash hash(QCryptographicHash::Sha256);
    hash.addData(&file);
    return hash.result().toHex();
}

// Bytes that differ from one MiB to the next, so a misplaced piece changes the hash.
inline QByteArray patterned(qint64 size, quint32 seed = 1) {
    QByteArray data(size, Qt::Uninitialized);
    quint32 x = seed * 2654435761u + 1;
    for (qint64 i = 0; i < size; ++i) {
        x = x * 1103515245u + 12345u;
        data[i] = char(x >> 24);
    }
    return data;
}

// Every entry below `dir` (relative path) with its content; folders as "<dir>", links as
// "<link>". Two equal snapshots mean nothing was added, removed or changed. What a receipt
// gave the flusher's worker to write or remove has been done by then.
inline QMap<QString, QByteArray> snapshot(const QString& dir) {
    Flusher::drain();
    QMap<QString, QByteArray> out;
    QDirIterator it(dir, QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot,
                    QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString path = it.next();
        const QFileInfo info(path);
        const QString rel = path.mid(dir.size() + 1);
        if (info.isSymLink())
            out.insert(rel, "<link>");
        else if (info.isDir())
            out.insert(rel, "<dir>");
        else
            out.insert(rel, readFile(path));
    }
    return out;
}

// A new identity stored in `folder`.
inline std::shared_ptr<Identity> makeIdentity(const QString& folder) {
    QString error;
    auto identity = Identity::init(folder, &error);
    if (!identity) qFatal("identity: %s", qPrintable(error));
    return identity;
}

// A transfer server that answers `accept` and records what it reports.
struct Receiver {
    struct Done {
        QString id;
        std::optional<QStringList> paths;
        std::optional<TransferError> error;
    };

    Receiver(const QString& saveDir, std::shared_ptr<Identity> identity, bool accept = true) {
        server = std::make_unique<TransferServer>(
            saveDir, std::move(identity),
            [this, accept](const FileHeader& header, const std::optional<QString>& key,
                           TransferServer::Answer answer) {
                asks.append(header);
                askKeys.append(key);
                answer(accept);
            },
            [this](const QString& id, const FileHeader&) {
                starts.append(id);
                events.append("start " + id);
            },
            [this](const QString&, double fraction) {
                if (fraction < 0.0 || fraction > 1.0) badProgress = true;
            },
            [this](const QString& id, const std::optional<QStringList>& paths,
                   const std::optional<TransferError>& error) {
                dones.append({id, paths, error});
                events.append("done " + id);
            });
        QString error;
        port = server->start(&error);
        if (port == 0) qFatal("server: %s", qPrintable(error));
        // The server's side of each TLS handshake. A client is through its handshake one
        // message before the server is; a test that ends the connection at once waits for this
        // first, or the end could overtake the handshake, which then fails unreported.
        QObject::connect(server.get(), &TransferServer::handshakeDone, [this] { ++tlsHandshakes; });
    }

    std::unique_ptr<TransferServer> server;
    quint16 port = 0;
    QList<FileHeader> asks;
    QList<std::optional<QString>> askKeys;
    QStringList starts;
    QList<Done> dones;
    QStringList events;  // "start <id>" and "done <id>" in the order they came

    // True when every transfer started at most once, ended exactly once, and never started
    // after it ended.
    bool orderly() const {
        QSet<QString> started, ended;
        for (const QString& e : events) {
            const QString id = e.section(' ', 1);
            if (e.startsWith("start ")) {
                if (started.contains(id) || ended.contains(id)) return false;
                started.insert(id);
            } else {
                if (ended.contains(id)) return false;
                ended.insert(id);
            }
        }
        return started.size() <= ended.size() && (started - ended).isEmpty();
    }
    bool badProgress = false;
    int tlsHandshakes = 0;
};

// A client that writes exactly the bytes it is told to, on plain TCP or on TLS without looking
// at the server's certificate, and keeps whatever the server answers.
class RawClient {
public:
    RawClient(quint16 port, bool tls) {
        if (tls) {
            auto* ssl = new QSslSocket;
            ssl->setPeerVerifyMode(QSslSocket::VerifyNone);
            ssl->connectToHostEncrypted(QStringLiteral("127.0.0.1"), port);
            m_socket.reset(ssl);
            m_ready = waitUntil([ssl] { return ssl->isEncrypted(); }, 10000);
        } else {
            m_socket = std::make_unique<QTcpSocket>();
            m_socket->connectToHost(QStringLiteral("127.0.0.1"), port);
            m_ready = m_socket->waitForConnected(10000);
        }
        QObject::connect(m_socket.get(), &QIODevice::readyRead,
                         [this] { m_replies += m_socket->readAll(); });
        QObject::connect(m_socket.get(), &QAbstractSocket::disconnected,
                         [this] { m_closed = true; });
    }
    ~RawClient() {
        if (m_socket) m_socket->abort();
    }

    bool ready() const { return m_ready; }
    QTcpSocket& socket() { return *m_socket; }

    // Writes `bytes` and waits until the system took them.
    void write(const QByteArray& bytes) {
        if (bytes.isEmpty()) return;
        m_socket->write(bytes);
        (void)waitUntil([this] { return m_socket->bytesToWrite() == 0; }, 10000);
    }
    // Ends the connection: an orderly close, or a reset (no lingering, unsent data dropped).
    void close(bool reset) {
        if (reset) {
            const qintptr fd = m_socket->socketDescriptor();
            if (fd >= 0) {
                const struct linger lin = {1, 0};
                ::setsockopt(int(fd), SOL_SOCKET, SO_LINGER, &lin, sizeof lin);
            }
            m_socket->abort();
        } else {
            m_socket->disconnectFromHost();
        }
    }
    bool waitReply(const QByteArray& prefix, int ms = 10000) {
        return waitUntil([&] { return m_replies.startsWith(prefix); }, ms);
    }
    bool waitClosed(int ms = 10000) {
        return waitUntil([this] { return m_closed; }, ms);
    }
    const QByteArray& replies() const { return m_replies; }
    bool closed() const { return m_closed; }

private:
    std::unique_ptr<QTcpSocket> m_socket;
    QByteArray m_replies;
    bool m_ready = false;
    bool m_closed = false;
};

// Relays connections to 127.0.0.1:`target`, counting what the sender sends over all of them;
// with a limit, it passes that many bytes and then resets both sides, as a lost link does.
// Once cut, it passes nothing more, unless only that connection is to be cut (`cutOnce`).
class Relay : public QTcpServer {
public:
    explicit Relay(quint16 target) : m_target(target) {
        if (!listen(QHostAddress::LocalHost, 0)) qFatal("relay cannot listen");
    }
    qint64 cutAfter = -1;
    bool cutOnce = false;  // connections after the one cut pass whole
    bool silent = false;   // at the cut, stop passing bytes without a word, as a dead link does
    qint64 carried = 0;    // sender to receiver, over every connection
    bool cut = false;

protected:
    void incomingConnection(qintptr descriptor) override {
        auto* in = new QTcpSocket(this);
        in->setSocketDescriptor(descriptor);
        auto* out = new QTcpSocket(this);
        out->connectToHost(QHostAddress::LocalHost, m_target);
        auto pending = std::make_shared<QByteArray>();
        auto cutHere = std::make_shared<bool>(false);
        auto stopped = [this, cutHere] { return *cutHere || (cut && !cutOnce); };
        auto reset = [in, out] {
            in->abort();
            out->abort();
        };
        connect(out, &QTcpSocket::connected, this, [out, pending] {
            out->write(*pending);
            pending->clear();
        });
        connect(in, &QTcpSocket::readyRead, this,
                [this, in, out, pending, reset, cutHere, stopped] {
                    QByteArray data = in->readAll();
                    if (stopped()) return;
                    if (!cut && cutAfter >= 0 && carried + data.size() >= cutAfter) {
                        data.truncate(cutAfter - carried);
                        cut = *cutHere = true;
                    }
                    carried += data.size();
                    if (out->state() == QAbstractSocket::ConnectedState)
                        out->write(data);
                    else
                        pending->append(data);
                    if (*cutHere && !silent) {
                        out->flush();
                        QTimer::singleShot(100, this, reset);
                    }
                });
        connect(out, &QTcpSocket::readyRead, this, [this, in, out, stopped] {
            const QByteArray data = out->readAll();
            if (!(stopped() && silent)) in->write(data);
        });
        connect(in, &QTcpSocket::disconnected, out, &QTcpSocket::disconnectFromHost);
        connect(out, &QTcpSocket::disconnected, in, &QTcpSocket::disconnectFromHost);
    }

private:
    quint16 m_target;
};

// A blocking TCP connection to 127.0.0.1:`port`, or -1.
inline int connectLoopback(quint16 port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// Ends the connection on `fd` with a reset instead of an orderly close.
inline void resetOnClose(int fd) {
    const struct linger lin = {1, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &lin, sizeof lin);
}

constexpr int kRawWait = 10000;

// Reads a plain socket until the peer's end of stream; false on a failure (a reset) or when the
// end does not come.
inline bool readToEnd(int fd, QByteArray* into) {
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
    bool ended = false;
    waitUntil(
        [&] {
            char buffer[4096];
            const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
            if (n > 0) {
                into->append(buffer, n);
                return false;
            }
            if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return false;
            ended = n == 0;
            return true;
        },
        kRawWait);
    return ended;
}

// A TLS client driven directly through OpenSSL on a non-blocking socket, so that the test
// chooses exactly how it ends its side: with the TLS goodbye or without, and then with the
// socket's half-close.
class RawTls {
public:
    RawTls(SSL_CTX* ctx, int fd) : m_fd(fd), m_ssl(SSL_new(ctx)) {
        ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
        SSL_set_verify(m_ssl, SSL_VERIFY_NONE, nullptr);
        SSL_set_fd(m_ssl, fd);
        SSL_set_connect_state(m_ssl);
    }
    ~RawTls() {
        SSL_free(m_ssl);
        ::close(m_fd);
    }
    int fd() const { return m_fd; }
    SSL* handle() const { return m_ssl; }
    bool handshake() {
        return kit::waitUntil([this] { return call(SSL_do_handshake(m_ssl)) > 0; }, kRawWait);
    }
    bool write(const QByteArray& data) {
        if (data.isEmpty()) return true;
        qsizetype at = 0;
        return kit::waitUntil(
                   [&] {
                       const int n =
                           call(SSL_write(m_ssl, data.constData() + at, int(data.size() - at)));
                       if (n > 0) at += n;
                       return at == data.size() || m_failed;
                   },
                   kRawWait) &&
               !m_failed;
    }
    // Ends the sending side: the TLS goodbye when asked, then the socket's half-close.
    void finishSending(bool goodbye) {
        if (goodbye) (void)call(SSL_shutdown(m_ssl));
        ::shutdown(m_fd, SHUT_WR);
    }
    // Reads until the peer's end of stream; false on a failure or when it does not come.
    bool readToEnd(QByteArray* into) {
        bool ended = false;
        kit::waitUntil(
            [&] {
                char buffer[4096];
                const int n = SSL_read(m_ssl, buffer, sizeof buffer);
                if (n > 0) {
                    into->append(buffer, n);
                    return false;
                }
                const int code = SSL_get_error(m_ssl, n);
                ERR_clear_error();
                if (code == SSL_ERROR_WANT_READ || code == SSL_ERROR_WANT_WRITE) return false;
                ended = code == SSL_ERROR_ZERO_RETURN;
                return true;
            },
            kRawWait);
        return ended;
    }

private:
    // The result of an OpenSSL call; waiting is not failing.
    int call(int result) {
        if (result > 0) return result;
        const int code = SSL_get_error(m_ssl, result);
        ERR_clear_error();
        if (code != SSL_ERROR_WANT_READ && code != SSL_ERROR_WANT_WRITE) m_failed = true;
        return result;
    }
    int m_fd;
    SSL* m_ssl;
    bool m_failed = false;
};

// A header signed by `sender` for the receiver whose key is `receiverKey`.
inline void sign(FileHeader& header, const Identity& sender, const QString& receiverKey) {
    header.cert = QString::fromLatin1(sender.certDer().toBase64());
    header.sig = QString::fromLatin1(sender.sign(Identity::authMessage(receiverKey)).toBase64());
}

}  // namespace kit

#pragma once
// A connected TCP stream driven from the event loop, plain or TLS. TLS runs OpenSSL directly on
// the socket: records are encrypted straight from the queued data and handed to the system
// sixteen at a time, and decrypted straight into the read buffer.

#include <QByteArray>
#include <QByteArrayView>
#include <QList>
#include <QObject>
#include <QString>
#include <QStringList>
#include <deque>
#include <functional>
#include <memory>
#include <optional>

#include "protocol/wire.h"

class QSocketNotifier;
class QTimer;
typedef struct ssl_st SSL;
typedef struct ssl_ctx_st SSL_CTX;

// TLS settings shared by the connections of one side.
class TlsContext {
public:
    // A server presenting `certPem` with `keyPem`; it asks nothing of clients. Of the protocol
    // names a client offers (Channel::offerProtocols), it agrees to the first whose words it
    // all speaks: `speaks`, this copy's own (Ext::all()) unless told otherwise.
    static std::shared_ptr<TlsContext> server(const QByteArray& certPem, const QByteArray& keyPem,
                                              QString* error, QStringList speaks = Ext::all());
    // A client that trusts no authority: each connection checks the peer's certificate itself.
    static std::shared_ptr<TlsContext> client(QString* error);
    // A client that also presents `certPem` with `keyPem` when a server asks for one.
    static std::shared_ptr<TlsContext> client(const QByteArray& certPem, const QByteArray& keyPem,
                                              QString* error);
    // A server of this context asks every client for its certificate and takes whatever comes,
    // or none: the connection's peerCertificate() is there for its owner to judge.
    void askClientCertificates();
    ~TlsContext();
    TlsContext(const TlsContext&) = delete;
    TlsContext& operator=(const TlsContext&) = delete;

    SSL_CTX* get() const { return m_ctx; }
    // The extensions a server agrees to speak.
    const QStringList& speaks() const { return m_speaks; }

private:
    explicit TlsContext(SSL_CTX* ctx) : m_ctx(ctx) {}
    SSL_CTX* m_ctx;
    QStringList m_speaks;
};

class Channel : public QObject {
    Q_OBJECT
public:
    enum class State { handshake, open, closed };
    // Why a TLS handshake failed.
    enum class HandshakeFailure {
        none,
        certificate,  // the peer's certificate is not the expected one
        peerGone,     // the peer closed or reset the connection before it was through
        timedOut,     // it took longer than its limit
        other,        // a TLS error of another kind
    };
    // Decides whether the peer's certificate (DER) is the expected one; called during the
    // handshake, which fails when it says no.
    using PeerCheck = std::function<bool(const QByteArray& certDer)>;

    // Takes over `fd`, a connected TCP socket; plain, open at once.
    explicit Channel(int fd, QObject* parent = nullptr);
    // Takes over `fd` and runs the TLS handshake as the server or as the client. `limitMs` > 0
    // ends a handshake that takes longer with an error.
    Channel(int fd, std::shared_ptr<TlsContext> tls, bool asServer, PeerCheck check = {},
            int limitMs = 0, QObject* parent = nullptr);
    ~Channel() override;

    State state() const { return m_state; }
    HandshakeFailure handshakeFailure() const { return m_handshakeFailure; }
    // The peer ended its side with the TLS goodbye: on purpose, not cut (TLS only).
    bool peerSaidGoodbye() const { return m_peerGoodbye; }
    // A client's offer of application protocols in its handshake (ALPN), the most wanted
    // first, made right after the channel is made; and the one that the handshake agreed on,
    // empty when none (a server that knows none of them ignores the offer).
    void offerProtocol(const QByteArray& name) { offerProtocols({name}); }
    void offerProtocols(const QList<QByteArray>& names);
    QByteArray agreedProtocol() const;

    // This app's protocol names, which say what each side speaks beyond the base protocol in
    // the authenticated handshake rather than in what anyone can advertise. ownProtocol(),
    // "tidewright/1", stands for the words every copy has spoken since it existed: Ext::kTimes,
    // kResume and kReasons. A name that lists words after it, each after a '+'
    // ("tidewright/1+mtime+text"), stands for exactly those. A word added later travels the
    // same way: a server agrees to a name only when it speaks all of its words.
    static QByteArray ownProtocol();
    static QByteArray protocolFor(const QStringList& words);
    // The words a name stands for; nullopt for a name that is not one of this app's.
    static std::optional<QStringList> wordsOf(const QByteArray& name);
    // What a client offers to use `words`: the name that lists them, then ownProtocol() for a
    // copy that knows no more. Nothing for no words.
    static QList<QByteArray> offerFor(const QStringList& words);
    // The words of the name agreed, when it is one of `offered`; none otherwise.
    QStringList agreedWords(const QList<QByteArray>& offered) const;
    // Connections of this process still saying goodbye (leave()): a program that ends waits
    // for them a moment, or the other side would take a deliberate end for a cut.
    static int leavingNow();
    // The peer's certificate (DER) once the handshake is done; empty on plain connections.
    QByteArray peerCertificate() const;
    QString errorString() const { return m_error; }

    qint64 bytesAvailable() const { return m_in.size() - m_inStart; }
    // Nothing is left to read and nothing more will come: the peer has finished sending (or the
    // connection is closed) and every byte it sent has been taken.
    bool atEnd() const {
        return (m_peerEnded || m_state == State::closed) && bytesAvailable() == 0;
    }
    // The peer has finished sending (readChannelFinished() was emitted).
    bool isReadChannelFinished() const { return m_peerEnded; }
    // What has been read and not yet taken, valid until the next call on the channel.
    QByteArrayView unread() const { return QByteArrayView(m_in).sliced(m_inStart); }
    qint64 read(char* into, qint64 max);
    QByteArray read(qint64 max);
    QByteArray readAll() { return read(bytesAvailable()); }
    qint64 skip(qint64 max) { return read(nullptr, max); }
    // At most this much is read ahead of the reader (0: no limit); the rest stays with TCP.
    void setReadBufferSize(qint64 size);

    // Queues `data` as it is (shared, not copied); it is sent as the connection drains. -1 once
    // the connection is closed.
    qint64 write(const QByteArray& data);
    qint64 bytesToWrite() const { return m_outBytes; }
    // Hands what is queued to the system now, as far as it takes it.
    void flush();

    // Closes at once; queued data is dropped.
    void abort();
    // Closes once everything queued is written: TLS says goodbye, then the socket is closed.
    void disconnectFromHost();
    // Ends the connection on purpose and lets it go: data queued and not yet sent is dropped,
    // TLS says goodbye after the records already on their way, and what the peer still sends is
    // read and dropped until it closes too, so that the goodbye reaches it rather than a reset.
    // At most `limitMs`; then the connection is cut. The channel deletes itself afterwards and
    // emits nothing more; its owner lets go of it.
    void leave(int limitMs);

    // The socket as TLS writes and reads it (for the code that drives it).
    struct SocketBio;

signals:
    void encrypted();  // the TLS handshake has completed
    void readyRead();
    // The peer has finished sending (end of stream: its FIN, or its TLS goodbye). Only the
    // reading side ends: what was read stays readable, and writing goes on until the owner
    // closes the connection or the peer is found gone.
    void readChannelFinished();
    void bytesWritten(qint64 bytes);
    // The connection failed (reset by the peer, a broken pipe, a TLS error, a handshake refused
    // or too slow); errorString() says how. It is closed now; what was already read stays
    // readable, and so does what the peer sent before a write found it gone (its last words
    // before it reset the connection), though readyRead() is not emitted for that.
    // disconnected() follows.
    void errorOccurred();
    void disconnected();

private:
    void setUp(int fd);
    void handshake();
    void fill();
    void runSoon(bool& queued, void (Channel::*step)());
    void fillSoon();
    void flushSoon();
    void onReadable();
    void onWritable();
    void watchRead(bool on);
    void watchWrite(bool on);
    void end(const QString& error);
    // Takes in what the peer sent and the system still holds, without a word about it: a
    // write failed, and the connection ends next.
    void readWhatIsLeft();
    void leaveDone();
    // leave()'s goodbye: TLS's, then the end of our side once it is sent. True when the
    // connection is done with (leaveDone() ran).
    bool goodbye();
    void closeSocket();
    bool sending() const;  // encrypted bytes wait for the socket to take them

    int m_fd = -1;
    SSL* m_ssl = nullptr;
    std::unique_ptr<SocketBio> m_bio;  // TLS only
    std::shared_ptr<TlsContext> m_tls;
    PeerCheck m_check;
    State m_state = State::open;
    QString m_error;
    QByteArray m_peerCert;
    QSocketNotifier* m_readNotifier = nullptr;
    QSocketNotifier* m_writeNotifier = nullptr;
    QTimer* m_limit = nullptr;

    QByteArray m_in;  // read buffer; bytes from m_inStart on are unread
    qsizetype m_inStart = 0;
    qint64 m_readLimit = 0;
    bool m_readPaused = false;  // the buffer is full: the socket is not watched for reading
    bool m_peerEnded = false;   // the peer closed its side; nothing more will come
    bool m_filling = false;
    bool m_fillQueued = false;
    bool m_readWantsWrite = false;  // TLS: reading needs the socket to take data first
    bool m_writeWantsRead = false;  // TLS: writing needs data from the peer first

    std::deque<QByteArray> m_out;  // queued data; the front one is partly sent
    qsizetype m_outStart = 0;
    qint64 m_outBytes = 0;
    bool m_flushing = false;
    bool m_flushQueued = false;
    bool m_closeWhenWritten = false;

    HandshakeFailure m_handshakeFailure = HandshakeFailure::none;
    bool m_certRejected = false;
    bool m_peerGoodbye = false;
    bool m_leaving = false;          // leave(): dropping what comes until the peer closes
    bool m_shutWhenSent = false;     // leave(): our side ends once the bio has sent its records
    bool m_sslWritePending = false;  // TLS: OpenSSL holds a record it began, to finish first
    bool m_goodbyeLater = false;     // leave(): the goodbye follows that record
};

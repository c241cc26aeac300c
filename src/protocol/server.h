#pragma once
// The receiving side of a transfer: listens (TLS with an identity, plain TCP without one) and
// runs every incoming connection from its header to "OK" or to a clean failure.

#include <QDeadlineTimer>
#include <QHostAddress>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QStringList>
#include <functional>
#include <memory>
#include <optional>

#include "protocol/wire.h"

class Channel;
class Identity;
class QTcpServer;
class TlsContext;
class IncomingTransfer;
class PendingCount;
class PendingSlot;

class TransferServer : public QObject {
    Q_OBJECT
public:
    // Answers the question "accept this transfer?"; may be called late or never. A copy shares
    // the question with the original.
    class Answer {
    public:
        Answer() = default;
        explicit Answer(std::function<void(bool)> deliver);
        void operator()(bool accept) const;
        // `f` runs when the sender goes away while the question is open (it stopped waiting);
        // the question then needs no answer. At most once, never after an answer.
        void onWithdrawn(std::function<void()> f) const;
        // The server's side: the sender went away.
        void withdraw() const;

    private:
        struct State {
            std::function<void(bool)> deliver;
            std::function<void()> withdrawn;
            bool open = true;
        };
        std::shared_ptr<State> m_state;
    };
    using AskFn = std::function<void(const FileHeader& header,
                                     const std::optional<QString>& senderKey, Answer answer)>;
    using StartFn = std::function<void(const QString& id, const FileHeader& header)>;
    using ProgressFn = std::function<void(const QString& id, double fraction)>;
    using DoneFn = std::function<void(const QString& id, const std::optional<QStringList>& paths,
                                      const std::optional<TransferError>& error)>;

    TransferServer(QString saveDir, std::shared_ptr<Identity> identity, AskFn ask, StartFn onStart,
                   ProgressFn onProgress, DoneFn onDone, QObject* parent = nullptr);
    ~TransferServer() override;

    // Listens on every interface (IPv4 and IPv6) on a port the system picks. Returns the port,
    // or 0 with *error set.
    quint16 start(QString* error = nullptr) { return start(0, true, error); }
    // The same on `port`; when that one is taken, on a port the system picks if `orAnyPort`,
    // else not at all (0, *error set, *taken set when the port was in use).
    quint16 start(quint16 port, bool orAnyPort, QString* error = nullptr, bool* taken = nullptr);
    // Closes the listener; connections already accepted run on to their end.
    void stop();
    quint16 port() const { return m_port; }
    bool isListening() const;

    // Connections that wait for their answer ("GO" or "NO") are counted from acceptance: in the
    // TLS handshake, while the header arrives and while the question is open. At most
    // kPendingPerAddress of them from one address and kPendingInAll in all; a connection beyond
    // either is closed as it is accepted, without a word.
    static constexpr int kPendingPerAddress = 8;
    static constexpr int kPendingInAll = 64;
    // Other limits for this server, for tests: every loopback client has the same address.
    void setPendingLimits(int perAddress, int inAll);

    // Stops the running incoming transfer `id` (whichever server took it, even one that has
    // stopped listening) as a cut would: its files are removed and onDone reports cancelled.
    // False when no such transfer runs.
    static bool cancel(const QString& id);

signals:
    // A client's TLS handshake has completed; its connection is taken next.
    void handshakeDone();

private:
    void _accept(int fd);
    void _handle(Channel* connection, bool tls, PendingSlot* slot, QDeadlineTimer headerDeadline);

    QString m_saveDir;
    std::shared_ptr<Identity> m_identity;
    AskFn m_ask;
    StartFn m_onStart;
    ProgressFn m_onProgress;
    DoneFn m_onDone;
    QPointer<QTcpServer> m_listener;
    std::shared_ptr<TlsContext> m_tls;  // set while listening with an identity
    quint16 m_port = 0;
    QString m_ownKey;                         // this device's key, computed once per start()
    std::shared_ptr<PendingCount> m_pending;  // shared with the connections, which may outlive us
    friend class IncomingTransfer;
};

#pragma once
// The receiving side of a transfer: listens (TLS with an identity, plain TCP without one) and
// runs every incoming connection from its header to "OK" or to a clean failure.

#include <QDateTime>
#include <QDeadlineTimer>
#include <QHostAddress>
#include <QList>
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
class QTimer;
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
        // A transfer that continues one cut off earlier: how much of it is here already, and
        // when its sender was last accepted.
        struct Resume {
            qint64 bytesHere = 0;
            qint64 total = 0;
            QDateTime acceptedAt;
            // That acceptance was the user's answer (not the receiving rules' trust).
            bool byAnswer = false;
        };

        Answer() = default;
        explicit Answer(std::function<void(bool)> deliver);
        // The user's answer.
        void operator()(bool accept) const;
        // Accepted by the receiving rules (a trusted sender), not by an answer.
        void acceptByRule() const;
        // Whether the answer was the user's own.
        bool byAnswer() const;
        const std::optional<Resume>& resume() const;
        void setResume(const Resume& resume) const;
        // Accepts a continuation without renewing the time of acceptance: taken because its
        // sender was accepted a little while ago, not because the user said so now.
        void acceptContinuation() const;
        // Whether the answer renews the time of acceptance (every answer but the one above).
        bool renewsAcceptance() const;
        // Refuses by the receiving rules (the mode, too many open questions), not by the
        // user's word: what an earlier attempt left is kept for a later one.
        void refuseByRule() const;
        bool keepsKept() const;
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
            std::optional<Resume> resume;
            bool renews = true;
            bool keepsKept = false;
            bool byAnswer = true;
        };
        std::shared_ptr<State> m_state;
    };
    using AskFn = std::function<void(const FileHeader& header,
                                     const std::optional<QString>& senderKey, Answer answer)>;
    using StartFn = std::function<void(const QString& id, const FileHeader& header)>;
    using ProgressFn = std::function<void(const QString& id, double fraction)>;
    using DoneFn = std::function<void(const QString& id, const std::optional<QStringList>& paths,
                                      const std::optional<TransferError>& error)>;
    // A transfer refused before anyone was asked, because the save folder cannot take it.
    using RefusedFn =
        std::function<void(const FileHeader& header, const std::optional<QString>& senderKey,
                           const TransferError& why)>;
    // Whether the receiving rules would let this sender in (ask the user, or accept it): only
    // such a sender is told why a transfer is refused.
    using AdmitFn = std::function<bool(const std::optional<QString>& senderKey)>;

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
    void setOnRefused(RefusedFn onRefused) { m_onRefused = std::move(onRefused); }
    void setAdmits(AdmitFn admits) { m_admits = std::move(admits); }
    quint16 port() const { return m_port; }
    bool isListening() const;

    // Connections that wait for their answer ("GO" or "NO") are counted from acceptance: in the
    // TLS handshake, while the header arrives and while the question is open. At most
    // kPendingPerAddress of them from one address and kPendingInAll in all are served at once.
    // One beyond either waits its turn, unread (the system holds the little it sent), until a
    // place frees or its header's time is up: a burst of honest sends all get through. Waiting
    // connections are bounded too: beyond kWaitingEarly, a new one is turned away with a chance
    // that grows with the queue, and beyond kWaitingPerAddress from its address or
    // kWaitingInAll in all, always. Nothing holds a place longer than the header's time, so no
    // host, however many addresses it has, keeps others out for longer.
    static constexpr int kPendingPerAddress = 8;
    static constexpr int kPendingInAll = 64;
    static constexpr int kWaitingPerAddress = 64;
    static constexpr int kWaitingEarly = 128;
    static constexpr int kWaitingInAll = 512;
    // Other limits for this server, for tests: every loopback client has the same address.
    void setPendingLimits(int perAddress, int inAll);
    void setWaitingLimits(int perAddress, int early, int inAll);
    // Connections waiting for a place now (for tests).
    int waitingCount() const { return int(m_waiting.size()); }

    // Stops the running incoming transfer `id` (whichever server took it, even one that has
    // stopped listening) as a cut would: its files are removed and onDone reports cancelled.
    // False when no such transfer runs.
    static bool cancel(const QString& id);
    // Every incoming transfer of this process ends as the receiving program's stop (not a
    // cancel): what arrived is kept for its sender to continue, and a sender that knows the
    // words hears that this device stopped receiving. Questions still open go unanswered.
    static void stopAll();
    // How many bytes of the running incoming transfer `id` were there before it started (kept
    // from an earlier attempt that it continues); 0 when none or no such transfer runs.
    static qint64 alreadyHere(const QString& id);
    // How many names below the top-level items of the running (or just ended) incoming
    // transfer `id` were changed to suit the save folder's file system.
    static int renamedInside(const QString& id);

signals:
    // A client's TLS handshake has completed; its connection is taken next.
    void handshakeDone();

private:
    void _accept(int fd);
    void _take(int fd, const QHostAddress& address, QDeadlineTimer headerDeadline);
    void admitWaiting();
    void dropWaiting();
    void _handle(Channel* connection, bool tls, PendingSlot* slot, QDeadlineTimer headerDeadline);

    QString m_saveDir;
    std::shared_ptr<Identity> m_identity;
    AskFn m_ask;
    StartFn m_onStart;
    ProgressFn m_onProgress;
    DoneFn m_onDone;
    RefusedFn m_onRefused;
    AdmitFn m_admits;
    QTimer* m_prune;  // drops kept data nobody came back for, while listening
    QPointer<QTcpServer> m_listener;
    std::shared_ptr<TlsContext> m_tls;  // set while listening with an identity
    quint16 m_port = 0;
    QString m_ownKey;                         // this device's key, computed once per start()
    std::shared_ptr<PendingCount> m_pending;  // shared with the connections, which may outlive us
    // A connection accepted beyond the limits, waiting for a place.
    struct Waiting {
        int fd;
        QHostAddress address;
        QDeadlineTimer headerDeadline;
    };
    QList<Waiting> m_waiting;
    QTimer* m_waitLimit;  // fires at the first waiting connection's deadline
    int m_waitingPerAddress = kWaitingPerAddress;
    int m_waitingEarly = kWaitingEarly;
    int m_waitingInAll = kWaitingInAll;
    friend class IncomingTransfer;
};

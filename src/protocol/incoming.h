#pragma once
// One incoming connection of the transfer server, from its first byte to "OK", a refusal or a
// clean failure, and the count of connections that wait for their answer.

#include <QDeadlineTimer>
#include <QElapsedTimer>
#include <QHash>
#include <QHostAddress>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QTimer>
#include <functional>
#include <memory>
#include <optional>

#include "protocol/destination.h"
#include "protocol/diskwriter.h"
#include "protocol/kept.h"
#include "protocol/prefixdigest.h"
#include "protocol/receiveplan.h"
#include "protocol/server.h"
#include "protocol/wire.h"

class Channel;

// Connections that have not had their answer yet ("GO" or "NO"), counted from acceptance: in
// the TLS handshake, while the frame is read and while the question is open. Shared by a server
// and the connections it took, which may outlive it.
class PendingCount {
public:
    int perAddress = TransferServer::kPendingPerAddress;
    int inAll = TransferServer::kPendingInAll;

    bool admit(const QHostAddress& address) {
        int& fromThere = m_byAddress[address];
        if (fromThere >= perAddress || m_inAll >= inAll) {
            if (fromThere == 0) m_byAddress.remove(address);
            return false;
        }
        ++fromThere;
        ++m_inAll;
        return true;
    }
    void leave(const QHostAddress& address) {
        auto it = m_byAddress.find(address);
        if (it == m_byAddress.end()) return;
        if (--*it <= 0) m_byAddress.erase(it);
        --m_inAll;
        if (placeFreed) placeFreed();
    }
    // Told whenever a place is given back (set by the server while it lives).
    std::function<void()> placeFreed;

private:
    QHash<QHostAddress, int> m_byAddress;
    int m_inAll = 0;
};

// One connection's place in the count, given back once (when released, at the latest when the
// connection goes). It lives as a child of the connection's stream.
class PendingSlot : public QObject {
public:
    PendingSlot(std::shared_ptr<PendingCount> count, QHostAddress address)
        : m_count(std::move(count)), m_address(std::move(address)) {}
    ~PendingSlot() override { release(); }
    void release() {
        if (auto count = std::exchange(m_count, nullptr)) count->leave(m_address);
    }

private:
    std::shared_ptr<PendingCount> m_count;
    QHostAddress m_address;
};

// One incoming connection, from its first byte to "OK", a refusal or a clean failure. Bytes are
// taken from the socket only when the current state can use them, so everything a peer sends
// is handled strictly in arrival order and unread data stays with TCP (the sender is held
// back) while a decision is pending.
class IncomingTransfer : public QObject {
public:
    struct Setup {
        QString saveDir;
        bool tls = false;
        QString ownKey;  // this device's key, for the signed message (TLS only)
        TransferServer::AskFn ask;
        TransferServer::StartFn onStart;
        TransferServer::ProgressFn onProgress;
        TransferServer::DoneFn onDone;
        TransferServer::RefusedFn onRefused;
        TransferServer::AdmitFn admits;  // unset: every sender
        QDeadlineTimer headerDeadline;   // the whole header is due by then
        PendingSlot* slot = nullptr;     // this connection's place among those awaiting an answer
    };

    IncomingTransfer(Channel* socket, Setup setup, QObject* parent);
    ~IncomingTransfer() override;

    // Every connection that is running, by id.
    static QHash<QString, IncomingTransfer*>& running() {
        static QHash<QString, IncomingTransfer*> all;
        return all;
    }
    // Stops this transfer on purpose: what it wrote goes, and the sender is told by the
    // connection's orderly end (TLS says goodbye) rather than cut off.
    void cancel();
    // The receiving program stops (not the user): what arrived is kept for the sender to
    // continue, and a sender that knows the words is told so.
    void stopReceiving();
    // The working folders of the receipts under way (see KeptStore).
    static QStringList runningWork();
    // Bytes that were there before this attempt started (kept from an earlier one).
    qint64 alreadyHere() const;
    int renamedInside() const { return m_plan.renamedInside; }

    // Limits, in real milliseconds.
    static constexpr int kAskLimitMs = 60000;     // an unanswered question counts as "no"
    static constexpr int kRefuseCloseMs = 200;    // after "NO" (or a silent refusal)
    static constexpr int kOkCloseMs = 300;        // after "OK"
    static constexpr int kHeaderLimitMs = 30000;  // from acceptance to the header's last byte
    // While contents are due: this long without a byte, while we wait for one, is a sender
    // that has gone. The same limit holds for "OK" to be taken by the system.
    static constexpr int kStallLimitMs = 30000;
    // A sender that keeps the transfer alive with a byte now and then: fewer than this many
    // bytes in a window (or fewer than were left) fail it like a stall.
    static constexpr int kTrickleWindowMs = 120000;
    static constexpr qint64 kTrickleBytes = 64 * 1024;
    // A transfer cancelled here says goodbye to the sender; this long at most.
    static constexpr int kLeaveLimitMs = 2000;
    // After an offer to continue, the sender checks what is kept against its own files before
    // it says where each file continues: the stall limit, and this long per byte kept (a
    // sender that reads 50 MB a second).
    static constexpr qint64 kCheckBytesPerMs = 50 * 1000;

private:
    // Preparing: the digests of what an earlier attempt left are worked out before the
    // question. Planning: an offer to continue went with "GO"; the sender's answer is due.
    // Flushing: every byte is in; it is made durable, moved under its final names and checked
    // (the disk's time, not the sender's). Confirming: "OK" is on its way; the transfer is
    // done once the system has taken it.
    enum class State {
        frame,
        preparing,
        deciding,
        planning,
        receiving,
        flushing,
        confirming,
        closing
    };
    enum class Next { open, exhausted, failed };

    void pump();
    void pumpSoon();
    void limitReached();
    void answered();
    bool step();
    bool readFrame();
    void headerComplete();
    std::optional<QString> verifiedSender() const;
    void findKept();
    void askUser();
    // `report`: onRefused hears of it (a reason of the save folder's, not the program's end).
    void refuseFor(const Ext::Reason& reason, bool report = true);
    bool admitted() const;
    void failWith(const Ext::Reason& reason, const TransferError& error);
    DiskWriter::Setup diskSetup() const;
    // `byUser`: the answer came from the user (or the receiving rules), not from the time limit.
    void decide(bool accept, bool byUser = true);
    bool readPlan();
    void startReceiving();
    void deliverText();
    bool resumable() const;
    void keepOrRemove(const TransferError& error);
    void withdrawn();
    Next openNext();
    bool receive();
    void tellProgress();
    qint64 take(char* into, qint64 max);
    void finishOk();
    void finished(const std::optional<QStringList>& paths, const QString& error);
    void confirmIfSent();
    void refuse(bool sayNo);
    void fail(const TransferError& error, bool orderly = false);
    void checkTrickle();
    void failFileSystem(const QString& message);
    void closeNow();
    void closeLater(int delayMs);

    Channel* m_socket;
    Setup m_setup;
    const QString m_id;
    State m_state = State::frame;
    bool m_finished = false;
    bool m_pumping = false;
    bool m_pumpQueued = false;

    FrameReader m_frame;
    qint64 m_frameSeen = 0;
    char m_lead[8] = {};
    qint64 m_headerLength = -1;
    FileHeader m_header;
    QByteArray m_rest;  // content that came inside the frame reader's buffer (normally none)
    qsizetype m_restOffset = 0;
    // The time limit of the current state: the header's deadline, the question's limit, the
    // sender's silence while contents are due, "OK" being taken.
    QTimer m_limit;
    QElapsedTimer m_clock;
    qint64 m_waitingSince = 0;  // m_clock's time when we last began to wait for content

    TransferServer::Answer m_answer;  // the open question, until it is answered
    std::optional<QString> m_senderKey;
    QStringList m_features;  // the words of the extensions the sender and we both speak

    ReceivePlan m_plan;
    Destination::Traits m_traits;  // of the save folder's file system
    DiskWriter m_disk;
    KeptStore m_store;
    QString m_work;                      // the working folder's id, once the transfer is accepted
    KeptTransfer m_note;                 // ... and its note, as it is written
    QByteArray m_shapeText;              // the header's text as it came, kept in the note
    std::optional<KeptTransfer> m_kept;  // the earlier attempt this one continues
    QList<qint64> m_held;                // bytes of each file kept from it (content order)
    QList<QByteArray> m_heldDigests;     // their SHA-256, where known
    QList<qint64> m_from;                // where each file's bytes start in this attempt
    QPointer<PrefixDigest> m_digest;
    char m_planLead[8] = {};
    qint64 m_planSeen = 0;
    QByteArray m_planText;
    qsizetype m_nextIndex = 0;
    bool m_discarding = false;
    qint64 m_remaining = 0;
    qint64 m_received = 0;
    qint64 m_progressAt = -1;    // m_clock's time when progress was last told
    qint64 m_progressBytes = 0;  // and the bytes it told
    QTimer m_progressLater;      // tells what came since, once it may
    QTimer m_trickle;            // every kTrickleWindowMs while receiving
    qint64 m_contentBytes = 0;   // content bytes the header announces, dropped ones included
    qint64 m_taken = 0;          // content bytes taken, those dropped included
    qint64 m_takenAtWindow = 0;  // ... when the current window began
};

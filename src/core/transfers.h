#pragma once
// The transfers list (sends and receipts, from start to a few seconds after their end), the
// pending questions about incoming transfers, and the rule that decides who may send.

#include <QDateTime>
#include <QElapsedTimer>
#include <QHash>
#include <QList>
#include <QObject>
#include <QPair>
#include <QPointer>
#include <QString>
#include <QStringList>
#include <QTimer>
#include <functional>
#include <memory>
#include <optional>

#include "protocol/sender.h"
#include "protocol/wire.h"

enum class ReceiveMode { everyone, known, off };
// The stored form: "everyone", "known", "off".
QString receiveModeName(ReceiveMode mode);

enum class JobState { running, done, failed };

// How fast a transfer goes: bytes per second over its last few seconds, so that the figure
// follows the link without jumping with every piece.
class RateMeter {
public:
    static constexpr qint64 kWindowMs = 3000;  // samples older than this are dropped...
    static constexpr qint64 kKnownMs = 1000;   // ...and a rate is given once they span this

    // `bytes` done at `atMs` (any clock that only goes forward).
    void add(qint64 atMs, qint64 bytes);
    // Bytes per second; none until the samples span a second.
    std::optional<double> rate() const;

private:
    QList<QPair<qint64, qint64>> m_samples;  // (time, bytes), oldest first
};

// The top-level items that `header` brings, by the names it asks for them, in order: the one
// file's or folder's name, or each item of a batch.
QStringList itemNames(const FileHeader& header);

struct TransferJob {
    QString id;
    // As made: the one item's name, or the batch text. Rows show jobTitle() (core/texts.h), which
    // follows the language.
    QString title;
    QString peerName;
    bool outgoing = false;
    double progress = 0.0;
    JobState state = JobState::running;
    std::optional<TransferError> error;
    // Said beside a success: the key of a device sent to could not be remembered.
    std::optional<TransferError> warning;
    qint64 totalBytes = 0;  // what the transfer carries, when known
    // A send that waits for the other device to accept (its user is asked).
    bool waiting = false;
    RateMeter meter;
    // The share that was there before it started (kept from an earlier attempt it continues);
    // for a send, as the receiver's offer showed once it was checked, 0 until then.
    double alreadyHere = 0.0;
    // A send: what it sends and to whom, so that one cut off can be continued (resumable: the
    // other device keeps what arrived, and the failure was the network's).
    QStringList paths;
    QString peerKey;
    bool resumable = false;
    // The top-level items by name: what a send sends, what a receipt asked for (itemNames()).
    QStringList items;
    // A receipt that ended well: the names its items were saved under, in the order of `items`
    // ("note 3.txt" where "note.txt" was taken).
    QStringList savedAs;
    // ... and names below them were changed to suit the save folder's drive.
    bool renamedInside = false;
    // A text rather than files (sent in the header to a device that takes texts).
    bool text = false;
    // Running, and no byte moved for Transfers::kQuietMs: the network (or the other device) may
    // be away. False again as soon as bytes move.
    bool quiet = false;
    qint64 movedAtMs = 0;  // when bytes last moved (or it started), on the list's clock
    // A send of a text: the text, so that it can be sent again.
    QString textSent;
};

// A pending question to the user about one incoming transfer. Its answer completes at most once.
class IncomingRequest {
public:
    IncomingRequest(QString id, QString from, std::optional<QString> senderKey, QString name,
                    int fileCount, qint64 size);
    QString id;
    QString from;
    std::optional<QString> senderKey;
    QString name;
    int fileCount;
    qint64 size;
    // A request that continues one cut off earlier: the share that is here already.
    double alreadyHere = 0.0;
    // The top-level items it brings, by name (itemNames()); names that the sender chose.
    QStringList items;
    // A text in place of files, as the sender wrote it.
    std::optional<QString> text;
    // From a LocalSend device: the fingerprint it claims. `senderKey` is that fingerprint only
    // when the device proved it (its certificate has it); otherwise it is unverified: it may be
    // any device, and it is never trusted.
    std::optional<QString> localSendFingerprint;

    bool answered() const { return m_answered; }
    // Completes the answer once; later calls do nothing.
    void complete(bool accept);
    // Called with the answer when it completes.
    std::function<void(bool)> onAnswer;

private:
    bool m_answered = false;
};
using RequestPtr = std::shared_ptr<IncomingRequest>;

// A request that ended without the user's answer: nobody answered in time, or its sender went
// away first. Kept in sight until the user dismisses it.
struct MissedRequest {
    QString id;  // the request's
    QString from;
    QString name;
    int fileCount = 0;
    qint64 size = 0;
    bool withdrawn = false;  // the sender stopped waiting (else: no answer in time)
    QDateTime at;
    QStringList items;  // the request's
    bool operator==(const MissedRequest&) const = default;
};

class Transfers : public QObject {
    Q_OBJECT
public:
    static constexpr int kMaxPendingRequests = 3;
    static constexpr int kRequestTimeoutMs = 60000;  // then the answer is no
    static constexpr int kDoneLingerMs = 3000;       // a job that ended well stays this long
    // A failed one stays until the user dismisses it: what went wrong stays in sight.

    // A running transfer through which nothing moved this long is said to wait for the network.
    static constexpr int kQuietMs = 5000;
    explicit Transfers(QObject* parent = nullptr);

    const QList<TransferJob>& jobs() const { return m_jobs; }
    const QList<RequestPtr>& requests() const { return m_requests; }
    TransferJob* job(const QString& id);

    // Appends a running job.
    void add(TransferJob job);
    void setProgress(const QString& id, double fraction);
    // Ends a job (nothing happens when there is none); it leaves the list 3 s later when it
    // ended well or was cancelled here, and stays otherwise until dismissed.
    void finish(const QString& id, JobState state, std::optional<TransferError> error = {});

    // Takes an ended job off the list at once (the user dismissed it, or it is being resumed).
    void dismiss(const QString& id);
    // The send behind a running job, so that it can be stopped.
    void track(const QString& id, OutgoingTransfer* send);
    OutgoingTransfer* send(const QString& id) const;

    enum class Decision { accept, refuse, ask };
    // Trusted senders are taken at once in both receiving modes; in "Ask me" others are asked
    // about while fewer than three questions wait, and refused beyond that.
    static Decision decide(ReceiveMode mode, bool trustedSender, qsizetype pendingRequests);

    // Raises a question; `answer` is called once, with the user's answer or with no after 60 s.
    // `alreadyHere`: the share of a transfer that continues one cut off earlier.
    // `localSendFingerprint`: a LocalSend device's request, with the fingerprint it claims.
    RequestPtr ask(const FileHeader& header, const std::optional<QString>& senderKey,
                   std::function<void(bool)> answer, double alreadyHere = 0.0,
                   const std::optional<QString>& localSendFingerprint = std::nullopt);
    // Answers a pending question.
    void respond(const RequestPtr& request, bool accept);
    // The sender of a pending question stopped waiting: the question goes, as missed.
    void withdraw(const RequestPtr& request);

    // Requests that ended without an answer, newest last; at most kMissedKept.
    static constexpr int kMissedKept = 20;
    const QList<MissedRequest>& missed() const { return m_missed; }
    void dismissMissed(const QString& requestId);

signals:
    void changed();
    void jobFinished(const QString& id, const std::optional<TransferError>& error);
    void requestAdded(const RequestPtr& request);
    void requestEnded(const QString& requestId);
    // Before requestEnded, for a request that ended without an answer.
    void requestMissed(const MissedRequest& missed);

private:
    void endRequest(const QString& requestId);
    qint64 nowMs();
    // Arms the timer for the first running job that may fall quiet; stops it when there is none,
    // so that nothing runs while nothing is transferred.
    void watchQuiet();
    void markQuiet();
    void miss(const RequestPtr& request, bool withdrawn);

    QList<TransferJob> m_jobs;
    QList<RequestPtr> m_requests;
    QList<MissedRequest> m_missed;
    QElapsedTimer m_clock;
    QTimer m_quiet;
    QHash<QString, QPointer<OutgoingTransfer>> m_sends;
};

Q_DECLARE_METATYPE(RequestPtr)
Q_DECLARE_METATYPE(MissedRequest)
Q_DECLARE_METATYPE(std::optional<TransferError>)

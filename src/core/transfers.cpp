/*
 * Keeps the list of running and ended transfers, and the questions about incoming ones until they
 * are answered or missed. A job enters by add(), moves by setProgress(), ends by finish() and
 * leaves the list after a delay or by dismiss(); one shared timer marks running jobs whose
 * progress has stopped. A request is created by ask() and ends once, by respond(), by withdraw()
 * or by its timeout, each of which runs through IncomingRequest::complete(). Changes to the lists
 * are announced by signals.
 */
#include "core/transfers.h"

#include <QTimer>

#include "core/texts.h"
#include "protocol/receiveplan.h"
#include "protocol/sender.h"
#include "util/ids.h"
#include "util/timing.h"

// These words are also the ends of the catalogue keys that receiveModeText() builds. A value
// outside the enum reads as "everyone".
QString receiveModeName(ReceiveMode mode) {
    switch (mode) {
        case ReceiveMode::everyone:
            return QStringLiteral("everyone");
        case ReceiveMode::known:
            return QStringLiteral("known");
        case ReceiveMode::off:
            return QStringLiteral("off");
    }
    return QStringLiteral("everyone");
}

// Takes the names from the receive plan's top entries, so a request lists the same items as the
// plan made from that header.
QStringList itemNames(const FileHeader& header) {
    QStringList names;
    for (const ReceivePlan::Top& top : ReceivePlan::make(header).tops) names.append(top.name);
    return names;
}

IncomingRequest::IncomingRequest(QString id, QString from, std::optional<QString> senderKey,
                                 QString name, int fileCount, qint64 size)
    : id(std::move(id)),
      from(std::move(from)),
      senderKey(std::move(senderKey)),
      name(std::move(name)),
      fileCount(fileCount),
      size(size) {}

// Only the first answer counts. The flag is set before the callback runs, so an answer given from
// within it is ignored.
void IncomingRequest::complete(bool accept) {
    if (m_answered) return;
    m_answered = true;
    if (onAnswer) {
        // The callback is moved to a local because it may drop the last reference to this request;
        // it stays alive while it runs, and no member is touched after it.
        auto callback = std::move(onAnswer);
        onAnswer = nullptr;
        callback(accept);
    }
}

// ---------------------------------------------------------------------------------------------

void RateMeter::add(qint64 atMs, qint64 bytes) {
    m_samples.append({atMs, bytes});
    // Keep the newest sample that is at least a window old, and everything after it.
    qsizetype drop = 0;
    while (drop + 1 < m_samples.size() && atMs - m_samples[drop + 1].first >= kWindowMs) ++drop;
    // The loop leaves at least the newest sample. The oldest one kept may lie before the window,
    // so that the span still covers a full window once there is enough history.
    m_samples.remove(0, drop);
}

// An average between the oldest and newest samples kept, not the speed of the last step: 2,000,000
// bytes in 4000 ms give 500,000 bytes per second. Too few samples or too short a span give no
// rate.
std::optional<double> RateMeter::rate() const {
    if (m_samples.size() < 2) return std::nullopt;
    const auto& [firstMs, firstBytes] = m_samples.first();
    const auto& [lastMs, lastBytes] = m_samples.last();
    if (lastMs - firstMs < kKnownMs) return std::nullopt;
    return double(lastBytes - firstBytes) * 1000.0 / double(lastMs - firstMs);
}

// The pointer leads into m_jobs and holds only until that list changes, so look the job up again
// by id rather than keeping it.
TransferJob* Transfers::job(const QString& id) {
    for (TransferJob& job : m_jobs)
        if (job.id == id) return &job;
    return nullptr;
}

Transfers::Transfers(QObject* parent) : QObject(parent) {
    m_quiet.setSingleShot(true);
    connect(&m_quiet, &QTimer::timeout, this, &Transfers::markQuiet);
}

// Milliseconds since the first call, not a time of day; the values are only good for comparing
// with each other.
qint64 Transfers::nowMs() {
    if (!m_clock.isValid()) m_clock.start();
    return m_clock.elapsed();
}

void Transfers::add(TransferJob job) {
    job.movedAtMs = nowMs();
    m_jobs.append(std::move(job));
    watchQuiet();
    emit changed();
}

// Sets the one timer for the running job that moved longest ago and is not yet quiet; jobs that
// moved later are looked at again when it fires.
void Transfers::watchQuiet() {
    std::optional<qint64> first;
    for (const TransferJob& j : std::as_const(m_jobs))
        if (j.state == JobState::running && !j.quiet)
            first = std::min(first.value_or(j.movedAtMs), j.movedAtMs);
    if (!first) {
        m_quiet.stop();
        return;
    }
    // Progress that comes meanwhile only moves movedAtMs; the timer looks at it when it fires.
    if (!m_quiet.isActive())
        m_quiet.start(int(std::max<qint64>(0, *first + Timing::ms(kQuietMs) - nowMs())));
}

void Transfers::markQuiet() {
    const qint64 now = nowMs();
    bool any = false;
    for (TransferJob& j : m_jobs) {
        if (j.state != JobState::running || j.quiet) continue;
        // Waiting for the other user's answer is no silence of the network: the time counts
        // from the answer.
        if (j.waiting) {
            j.movedAtMs = now;
            continue;
        }
        // Progress came after the timer was set, so this job is not due yet; watchQuiet() below
        // sets the timer for the time it has left.
        if (now - j.movedAtMs < Timing::ms(kQuietMs)) continue;
        j.quiet = true;
        any = true;
    }
    watchQuiet();
    if (any) emit changed();
}

// Any report ends both the waiting and the quiet state. The timer may have stopped while the job
// was quiet, which is why watchQuiet() runs again here.
void Transfers::setProgress(const QString& id, double fraction) {
    TransferJob* j = job(id);
    if (!j) return;  // gone already: a late report
    j->progress = fraction;
    j->waiting = false;
    j->movedAtMs = nowMs();
    j->quiet = false;
    j->meter.add(j->movedAtMs, qint64(fraction * double(j->totalBytes)));
    watchQuiet();
    emit changed();
}

void Transfers::finish(const QString& id, JobState state, std::optional<TransferError> error) {
    // Comes before the lookup, so the send is forgotten even when its job has already left the
    // list.
    m_sends.remove(id);
    TransferJob* j = job(id);
    if (!j) return;
    j->state = state;
    j->quiet = false;
    j->error = std::move(error);
    if (state == JobState::done) j->progress = 1.0;
    emit jobFinished(id, j->error);
    emit changed();
    // A job stopped on purpose goes as soon as one that ended well; a failure stays.
    const bool cancelled = j->error && j->error->code() == TransferError::Code::cancelled;
    if (state != JobState::done && !cancelled) return;
    // Captures the id and not the job, whose address may have changed by then. With this object as
    // context, the call is dropped if the object is destroyed first.
    QTimer::singleShot(Timing::ms(kDoneLingerMs), this, [this, id] {
        m_jobs.removeIf([&](const TransferJob& j) { return j.id == id; });
        emit changed();
    });
}

// A running job stays, whatever id is given, and nothing is announced when nothing was removed.
void Transfers::dismiss(const QString& id) {
    if (m_jobs.removeIf(
            [&](const TransferJob& j) { return j.id == id && j.state != JobState::running; }) == 0)
        return;
    emit changed();
}

// The entry lasts until finish() is called for the same id; after that send() gives null.
void Transfers::track(const QString& id, OutgoingTransfer* send) {
    m_sends.insert(id, send);
}

OutgoingTransfer* Transfers::send(const QString& id) const {
    return m_sends.value(id);
}

// Trusted senders are accepted in both receiving modes, and the limit on open questions does not
// hold them back. Only an unknown sender in the mode for everyone leads to a question.
Transfers::Decision Transfers::decide(ReceiveMode mode, bool trustedSender,
                                      qsizetype pendingRequests) {
    switch (mode) {
        case ReceiveMode::off:
            return Decision::refuse;
        case ReceiveMode::known:
            return trustedSender ? Decision::accept : Decision::refuse;
        case ReceiveMode::everyone:
            if (trustedSender) return Decision::accept;
            return pendingRequests < kMaxPendingRequests ? Decision::ask : Decision::refuse;
    }
    return Decision::refuse;
}

RequestPtr Transfers::ask(const FileHeader& header, const std::optional<QString>& senderKey,
                          std::function<void(bool)> answer, double alreadyHere,
                          const std::optional<QString>& localSendFingerprint) {
    auto request = std::make_shared<IncomingRequest>(newTimeId(), header.from, senderKey,
                                                     header.name, header.fileCount(), header.size);
    request->alreadyHere = alreadyHere;
    request->items = itemNames(header);
    request->text = header.text;
    request->localSendFingerprint = localSendFingerprint;
    // A text is named by its start wherever the request is named (a missed request, say).
    if (header.text) {
        // With the items cleared, requestWhat() falls back to this name, so the text's start
        // stands wherever items would be listed.
        request->name = textPreview(*header.text, 60);
        request->items.clear();
    }
    // The timer belongs to this object and may be deleted before the request is answered, so the
    // callback holds it through a QPointer.
    QPointer<QTimer> timer = new QTimer(this);
    timer->setSingleShot(true);
    QPointer<Transfers> self(this);
    const QString requestId = request->id;
    // The request can outlive this object, hence the check of self. It leaves the list before the
    // caller hears the answer, and only its id is captured, since a shared pointer to itself would
    // keep it alive.
    request->onAnswer = [self, timer, requestId, answer = std::move(answer)](bool accept) {
        if (timer) timer->deleteLater();
        if (self) self->endRequest(requestId);
        answer(accept);
    };
    // The timer holds the request weakly, so a pending timeout does not keep it alive.
    std::weak_ptr<IncomingRequest> weak = request;
    connect(timer, &QTimer::timeout, this, [this, weak] {
        if (auto r = weak.lock()) miss(r, false);
    });
    m_requests.append(request);
    emit requestAdded(request);
    emit changed();
    timer->start(Timing::ms(kRequestTimeoutMs));
    return request;
}

void Transfers::respond(const RequestPtr& request, bool accept) {
    // Copied first, because `request` may refer to the very list entry that answering removes. For
    // a request from ask(), complete() has already ended it and the call below finds nothing.
    const QString requestId = request->id;
    request->complete(accept);
    endRequest(requestId);
}

void Transfers::withdraw(const RequestPtr& request) {
    miss(request, true);
}

// The question ends unanswered, which counts as no; the user finds it among the missed ones.
void Transfers::miss(const RequestPtr& request, bool withdrawn) {
    // An answer may have come before the timeout or the withdrawal; such a request is not missed.
    if (request->answered()) return;
    MissedRequest missed{request->id,
                         request->from,
                         request->name,
                         request->fileCount,
                         request->size,
                         withdrawn,
                         QDateTime::currentDateTime(),
                         request->items};
    m_missed.append(missed);
    while (m_missed.size() > kMissedKept) m_missed.removeFirst();
    emit requestMissed(missed);
    // Comes last, so the missed entry is in place before the request leaves the list. For a
    // request from ask(), this leads to endRequest(), whose changed() also covers the new entry.
    request->complete(false);
}

void Transfers::dismissMissed(const QString& requestId) {
    if (m_missed.removeIf([&](const MissedRequest& m) { return m.id == requestId; }) == 0) return;
    emit changed();
}

// May be called twice for one request, by its callback and by respond(); only the call that
// removes it sends the signals.
void Transfers::endRequest(const QString& requestId) {
    if (m_requests.removeIf([&](const RequestPtr& r) { return r->id == requestId; }) == 0) return;
    emit requestEnded(requestId);
    emit changed();
}

#include "protocol/incoming.h"

#include <sys/stat.h>

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QPointer>
#include <QtEndian>
#include <algorithm>
#include <cerrno>
#include <climits>

#include "protocol/channel.h"
#include "protocol/destination.h"
#include "protocol/identity.h"
#include "protocol/names.h"
#include "util/errnotext.h"
#include "util/ids.h"
#include "util/timing.h"

namespace {
// While the frame is read and while the question is open, the socket holds at most this much:
// the sender is held back by TCP instead of by our memory.
constexpr qint64 kHeldReadBuffer = 64 * 1024;
// While receiving: bounded, large enough to keep the pipe full.
constexpr qint64 kReceiveReadBuffer = 1024 * 1024;
// Progress is told with the first bytes, at every MiB, at least this often in between, and with
// the last: bytes come a block (32 KiB) at a time, tens of thousands of times per GiB, and
// whoever shows the progress has no use for more.
constexpr qint64 kProgressEveryMs = 50;
constexpr qint64 kProgressEveryBytes = 1024 * 1024;
}  // namespace

IncomingTransfer::IncomingTransfer(Channel* socket, Setup setup, QObject* parent)
    : QObject(parent),
      m_socket(socket),
      m_setup(std::move(setup)),
      m_id(newTimeId()),
      m_disk(m_setup.saveDir),
      m_store(m_setup.saveDir) {
    running().insert(m_id, this);
    m_socket->setParent(this);
    m_socket->setReadBufferSize(kHeldReadBuffer);
    connect(m_socket, &Channel::readyRead, this, [this] { pumpSoon(); });
    m_progressLater.setSingleShot(true);
    connect(&m_progressLater, &QTimer::timeout, this, [this] {
        if (m_state != State::receiving) return;
        // The time whoever listens takes is ours, as writing is, not the sender's silence.
        const qint64 before = m_clock.elapsed();
        tellProgress();
        m_waitingSince += m_clock.elapsed() - before;
    });
    connect(m_socket, &Channel::readChannelFinished, this, [this] {
        if (m_state == State::closing)
            closeNow();  // the answer is out and the peer is done: nothing to wait for
        else if ((m_state == State::deciding || m_state == State::preparing) &&
                 m_header.version > 2)
            withdrawn();  // it has nothing to send before "GO": it gave up waiting
        else
            pumpSoon();  // what is still buffered comes first, then the end is judged
    });
    connect(m_socket, &Channel::bytesWritten, this, [this] { confirmIfSent(); });
    connect(m_socket, &Channel::disconnected, this, [this] {
        if (m_finished) deleteLater();
    });
    connect(m_socket, &Channel::errorOccurred, this,
            [this] { fail(TransferError(TransferError::Code::network, m_socket->errorString())); });
    m_limit.setSingleShot(true);
    connect(&m_limit, &QTimer::timeout, this, [this] { limitReached(); });
    connect(&m_trickle, &QTimer::timeout, this, [this] { checkTrickle(); });
    m_clock.start();
    if (!m_setup.headerDeadline.isForever())
        m_limit.start(std::max<qint64>(0, m_setup.headerDeadline.remainingTime()));
    // Bytes may have arrived with the handshake, before anyone listened to readyRead.
    pumpSoon();
}

IncomingTransfer::~IncomingTransfer() {
    running().remove(m_id);
    delete m_digest.data();
    // Torn down mid-transfer (the application ends): nothing half-received takes a final name;
    // what arrived is kept for the sender to continue, where it can.
    if (!m_finished) keepOrRemove(TransferError(TransferError::Code::closed));
    if (m_socket) {
        m_socket->disconnect(this);
        delete m_socket;
    }
}

void IncomingTransfer::cancel() {
    fail(TransferError(TransferError::Code::cancelled), true);
}

qint64 IncomingTransfer::alreadyHere() const {
    qint64 here = 0;
    for (int i = 0; i < m_from.size(); ++i)
        if (m_plan.files.value(i).top >= 0) here += m_from[i];
    return here;
}

QStringList IncomingTransfer::runningWork() {
    QStringList ids = KeptStore::claimed();
    for (const IncomingTransfer* t : std::as_const(running()))
        if (!t->m_work.isEmpty()) ids.append(t->m_work);
    return ids;
}

// A transfer that can be continued later: a sender known by its key, that speaks resuming and
// gives the files' times (without which a changed file could not be told from the one kept).
// Nor onto a file system that loses what is written on in a file kept from before.
bool IncomingTransfer::resumable() const {
    return m_setup.tls && m_senderKey && m_features.contains(Ext::kResume) &&
           m_features.contains(Ext::kTimes) && m_traits.continuesFiles;
}

bool IncomingTransfer::admitted() const {
    return !m_setup.admits || m_setup.admits(m_senderKey);
}

// What happens to the working folder of a transfer that ends without success: kept when the
// network (or the end of the program) cut it off and it can be continued, removed otherwise
// (a cancel on either side, anything from a sender that cannot continue).
void IncomingTransfer::keepOrRemove(const TransferError& error) {
    m_disk.stop();
    using Code = TransferError::Code;
    const Code code = error.code();
    const bool cut = code == Code::closed || code == Code::network || code == Code::stalled ||
                     code == Code::timeout || code == Code::diskFull ||
                     code == Code::receiverStopped;
    const bool keep = cut && resumable() && !m_work.isEmpty();
    // The items took their final names, but "OK" did not get through: they go back to the
    // working folder, whole, for the sender to find there; or they go.
    if (!m_disk.created().isEmpty() && (!keep || !m_disk.moveBack())) m_disk.removeCreated();
    if (m_work.isEmpty()) {
        m_store.removeRootIfEmpty();
        return;
    }
    const QString work = std::exchange(m_work, QString());
    // Once the small files made beside the event loop are done: removed with the folder, or
    // read for their digests.
    if (!keep) {
        m_disk.afterFiles([store = m_store, work] { store.removeLater(work); });
        return;
    }
    // Written after whatever is still on its way to the note (on the flusher's worker).
    m_note.keptAt = QDateTime::currentDateTime();
    m_note.moved.clear();
    m_store.writeLater(m_note, m_shapeText);
    m_disk.afterFiles([saveDir = m_setup.saveDir, work, plan = m_plan, paths = m_disk.paths()] {
        KeptStore::digestLater(saveDir, work, plan, paths);
    });
    // What was just kept is spared by the rule of free room for a while (KeptStore::kSpareMs).
    m_store.prune(QDateTime::currentDateTime(), runningWork());
}

// Tells a sender that knows the words why the receipt ends ("ERR {...}"), then fails it: in
// order, so that the line reaches it before the end.
void IncomingTransfer::failWith(const Ext::Reason& reason, const TransferError& error) {
    const bool tell = m_features.contains(Ext::kReasons) && m_socket &&
                      m_socket->state() == Channel::State::open &&
                      (m_state == State::receiving || m_state == State::planning ||
                       m_state == State::flushing || m_state == State::confirming);
    if (tell) {
        m_socket->write(Ext::failureLine(reason));
        m_socket->flush();
    }
    fail(error, tell);
}

void IncomingTransfer::failFileSystem(const QString& message) {
    // A full disk keeps what arrived; a sender that knows the words is told why it stops.
    const int err = m_disk.lastErrno();
    if (err == ENOSPC || err == EDQUOT) {
        failWith({Ext::Reason::Kind::diskFull, {}, 0, 0},
                 TransferError(TransferError::Code::diskFull));
        return;
    }
    failWith({Ext::Reason::Kind::cannotSave, message, 0, 0},
             TransferError(TransferError::Code::writeTarget, message));
}

void IncomingTransfer::stopReceiving() {
    using Kind = Ext::Reason::Kind;
    if (m_finished) return;
    if (m_state == State::frame) {
        fail(TransferError(TransferError::Code::receiverStopped));
        return;
    }
    if (m_state == State::deciding || m_state == State::preparing) {
        // The question goes unanswered; what an earlier attempt left stays.
        m_answer.withdraw();
        refuseFor({Kind::stopped, {}, 0, 0}, false);
        return;
    }
    failWith({Kind::stopped, {}, 0, 0}, TransferError(TransferError::Code::receiverStopped));
}

// Every window of the contents must bring kTrickleBytes, or all that was left when it began.
void IncomingTransfer::checkTrickle() {
    if (m_state != State::receiving) return;
    const qint64 moved = m_taken - m_takenAtWindow;
    if (moved < std::min(kTrickleBytes, m_contentBytes - m_takenAtWindow)) {
        fail(TransferError(TransferError::Code::stalled, TransferError::kTrickle));
        return;
    }
    m_takenAtWindow = m_taken;
}

// Bytes are taken once the socket's round of reading is over, in large reads.
void IncomingTransfer::pumpSoon() {
    if (m_pumpQueued) return;
    m_pumpQueued = true;
    QMetaObject::invokeMethod(
        this,
        [this] {
            m_pumpQueued = false;
            pump();
        },
        Qt::QueuedConnection);
}

void IncomingTransfer::pump() {
    if (m_pumping) return;  // re-entered from a callback: the running loop carries on
    m_pumping = true;
    while (step()) {
    }
    m_pumping = false;
    // Everything that came is taken (and written): from here on we wait for the sender. Time
    // spent on our side (writing to disk, a turn of the event loop before a read is taken)
    // never counts against it. The limit's timer runs on and looks at this when it fires, so
    // reading costs no timer work.
    if (m_state == State::receiving) m_waitingSince = m_clock.elapsed();
}

void IncomingTransfer::limitReached() {
    switch (m_state) {
        case State::receiving: {
            // Bytes that came and wait for their turn are the sender's progress, not silence.
            if (m_socket->bytesAvailable() > 0 || m_restOffset < m_rest.size())
                m_waitingSince = m_clock.elapsed();
            const qint64 left = m_waitingSince + Timing::ms(kStallLimitMs) - m_clock.elapsed();
            if (left > 0) {
                m_limit.start(int(left));  // the sender sent something since the timer started
                return;
            }
            fail(TransferError(TransferError::Code::stalled));
            return;
        }
        case State::frame:
            fail(TransferError(TransferError::Code::stalled));
            return;
        case State::preparing:
            // Working out what is kept took too long: the transfer starts from nothing, and
            // what is kept stays for another time.
            delete m_digest.data();
            m_kept.reset();
            m_held.clear();
            m_heldDigests.clear();
            askUser();
            return;
        case State::deciding:
            decide(false, false);  // an unanswered question counts as "no"
            return;
        case State::planning:
            fail(TransferError(TransferError::Code::stalled));
            return;
        case State::confirming:
            fail(TransferError(TransferError::Code::timeout));
            return;
        case State::flushing:
        case State::closing:
            return;
    }
}

// The connection has its answer (or has failed): it no longer counts among those waiting.
void IncomingTransfer::answered() {
    if (m_setup.slot) std::exchange(m_setup.slot, nullptr)->release();
}

// One unit of work; true when another may follow at once.
bool IncomingTransfer::step() {
    if (!m_socket) return false;  // let go of: the transfer is over
    switch (m_state) {
        case State::frame:
            return readFrame();
        case State::preparing:
        case State::deciding:
            return false;
        case State::planning:
            return readPlan();
        case State::receiving:
            return receive();
        case State::flushing:
        case State::confirming:
        case State::closing:
            // Late bytes are dropped; reading them keeps the close a clean one.
            if (m_socket->bytesAvailable() > 0) m_socket->skip(m_socket->bytesAvailable());
            return false;
    }
    return false;
}

bool IncomingTransfer::readFrame() {
    const qint64 available = m_socket->bytesAvailable();
    if (available <= 0) {
        if (m_socket->atEnd()) fail(TransferError(TransferError::Code::closed));
        return false;
    }
    // Exactly the frame is taken off the socket; content stays where it is until accepted.
    const qint64 need = m_frameSeen < 8 ? 8 - m_frameSeen : 8 + m_headerLength - m_frameSeen;
    if (need <= 0) {
        fail(TransferError(TransferError::Code::badHeader));
        return false;
    }
    const QByteArray chunk = m_socket->read(std::min(available, need));
    if (chunk.isEmpty()) return false;
    if (m_frameSeen < 8)
        memcpy(m_lead + m_frameSeen, chunk.constData(),
               size_t(std::min<qint64>(chunk.size(), 8 - m_frameSeen)));
    m_frameSeen += chunk.size();
    switch (m_frame.feed(chunk)) {
        case FrameReader::Status::needMore:
            if (m_frameSeen >= 8 && m_headerLength < 0)
                m_headerLength = qFromBigEndian<quint32>(m_lead + 4);
            return true;
        case FrameReader::Status::badMagic:
            fail(TransferError(TransferError::Code::badMagic));
            return false;
        case FrameReader::Status::badHeader:
            fail(TransferError(TransferError::Code::badHeader));
            return false;
        case FrameReader::Status::done:
            headerComplete();
            // Contents wait for the answer; a refusal drops what follows.
            return m_state != State::deciding && m_state != State::preparing;
    }
    return false;
}

void IncomingTransfer::headerComplete() {
    m_header = m_frame.header();
    // What the sender calls itself is shown, listed and kept: never longer than a name is kept.
    m_header.from = Names::limitName(m_header.from);
    m_rest = m_frame.takeRest();
    if (m_setup.tls) {
        m_senderKey = verifiedSender();
        if (!m_senderKey) {
            refuse(true);
            return;
        }
    }
    for (const QString& word : Ext::all())
        if (m_header.speaks(word)) m_features.append(word);
    // A text brings nothing to plan, keep or make room for: only the question.
    if (m_header.text) {
        askUser();
        return;
    }
    m_plan = ReceivePlan::make(m_header);
    m_limit.start(Timing::ms(kAskLimitMs));
    m_state = State::preparing;
    // Where the items are made, and under what names the save folder's file system takes them:
    // all decided before anyone is asked.
    if (const int failure = m_store.makeRoot()) {
        refuseFor({Ext::Reason::Kind::cannotSave, errnoText(failure), 0, 0});
        return;
    }
    m_traits = Destination::traitsOf(m_setup.saveDir, m_store.root());
    Destination::learn(&m_traits, m_setup.saveDir, m_store.root(), m_plan);
    m_plan.fit(m_traits.names);
    findKept();
    qint64 heldTotal = 0;
    for (qint64 n : std::as_const(m_held)) heldTotal += n;
    // Nobody is asked about what the save folder cannot take.
    if (const std::optional<Ext::Reason> why =
            Destination::check(m_setup.saveDir, m_plan, heldTotal, m_traits.names)) {
        refuseFor(*why);
        return;
    }
    // What is kept has its digests worked out before the question, once.
    QList<PrefixDigest::Job> jobs;
    QList<int> which;
    for (int i = 0; i < m_held.size(); ++i) {
        if (m_held[i] <= 0 || !m_heldDigests[i].isEmpty()) continue;
        jobs.append({m_disk.pathOf(i), m_held[i]});
        which.append(i);
    }
    if (jobs.isEmpty()) {
        askUser();
        return;
    }
    m_digest = new PrefixDigest(
        jobs,
        [this, which](const QList<QByteArray>& digests) {
            for (int j = 0; j < which.size(); ++j) {
                m_heldDigests[which[j]] = digests.value(j);
                if (digests.value(j).isEmpty()) m_held[which[j]] = 0;  // cannot be read: sent anew
            }
            if (m_state == State::preparing) askUser();
        },
        this);
}

// The earlier attempt that this transfer continues, if one was kept: what it holds of each
// file, and what is known of its digests.
void IncomingTransfer::findKept() {
    // On a file system that cannot continue a file in place, what an earlier attempt of the
    // same items left (a receiver killed there) is of no use once they come again.
    if (!m_traits.continuesFiles && m_setup.tls && m_senderKey) {
        if (const std::optional<KeptTransfer> old = m_store.match(*m_senderKey, m_header))
            if (!runningWork().contains(old->id)) m_store.removeLater(old->id);
        return;
    }
    if (!resumable()) return;
    // The same sender sending the same items again while their last attempt still looks alive
    // here: that attempt's link is gone (a sender runs one at a time), and waiting for its time
    // limit would start this one from nothing. It ends as cut off, keeping what it has.
    const QList<IncomingTransfer*> others = running().values();
    for (IncomingTransfer* other : others) {
        if (other == this || other->m_finished || other->m_work.isEmpty() ||
            other->m_setup.saveDir != m_setup.saveDir || other->m_senderKey != m_senderKey ||
            !KeptStore::sameItems(KeptStore::shapeOf(other->m_header), m_header))
            continue;
        other->fail(TransferError(TransferError::Code::closed));
    }
    // What another receipt under way continues (or asks about continuing) is not shared.
    QStringList taken;
    for (const IncomingTransfer* other : std::as_const(running())) {
        if (other == this || other->m_finished) continue;
        if (!other->m_work.isEmpty()) taken.append(other->m_work);
        if (other->m_kept) taken.append(other->m_kept->id);
    }
    m_kept = m_store.match(*m_senderKey, m_header, taken);
    if (!m_kept) return;
    QString error;
    if (!m_disk.prepare(m_plan, m_store.folderOf(m_kept->id), diskSetup(), &error)) {
        m_kept.reset();
        return;
    }
    for (int i = 0; i < m_plan.files.size(); ++i) {
        const ReceivePlan::File& file = m_plan.files[i];
        const QString path = m_disk.pathOf(i);
        qint64 held = 0;
        struct stat st;
        if (file.top >= 0 && ::lstat(QFile::encodeName(path).constData(), &st) == 0 &&
            S_ISREG(st.st_mode))
            held = std::min<qint64>(st.st_size, file.size);
        m_held.append(held);
        // A digest is offered only for the very bytes it was taken of: a file that changed
        // since (even to the same length) is read again.
        const bool known = m_kept->digests.size() == m_plan.files.size() &&
                           m_kept->digestedBytes.value(i) == held &&
                           !m_kept->stamps.value(i).isEmpty() &&
                           m_kept->stamps.value(i) == KeptStore::fileStamp(path);
        m_heldDigests.append(known ? m_kept->digests[i] : QByteArray());
    }
}

DiskWriter::Setup IncomingTransfer::diskSetup() const {
    DiskWriter::Setup setup;
    setup.fresh = !m_kept;
    if (m_kept) setup.moved = m_kept->moved;
    setup.renamesFolders = m_traits.renamesFolders;
    return setup;
}

void IncomingTransfer::askUser() {
    m_state = State::deciding;
    m_limit.start(Timing::ms(kAskLimitMs));  // the question has its whole time
    if (!m_setup.ask) {
        decide(false);
        return;
    }
    // The answer may come at once, late, never, or after this connection is gone.
    QPointer<IncomingTransfer> self(this);
    m_answer = TransferServer::Answer([self](bool accept) {
        if (!self) return;
        QMetaObject::invokeMethod(
            self.data(),
            [self, accept] {
                if (self) self->decide(accept);
            },
            Qt::QueuedConnection);
    });
    qint64 here = 0;
    for (int i = 0; i < m_held.size(); ++i)
        if (!m_heldDigests[i].isEmpty()) here += m_held[i];
    if (m_kept && here > 0)
        m_answer.setResume({here, m_plan.total, m_kept->acceptedAt, m_kept->byAnswer});
    m_setup.ask(m_header, m_senderKey, m_answer);
}

// Refused at once, without asking: the save folder cannot take it. A sender that knows the
// words, and that the receiving rules would let in, is told why (the reasons carry the save
// folder's free room and names, which are nobody else's business); any other hears the usual
// refusal.
void IncomingTransfer::refuseFor(const Ext::Reason& reason, bool report) {
    if (report && m_setup.onRefused) m_setup.onRefused(m_header, m_senderKey, Ext::errorOf(reason));
    m_store.removeRootIfEmpty();
    if (m_features.contains(Ext::kReasons) && admitted()) {
        answered();
        m_finished = true;
        m_state = State::closing;
        m_limit.stop();
        m_socket->write(Ext::refusalLine(reason));
        m_socket->flush();
        closeLater(Timing::ms(kRefuseCloseMs));
        return;
    }
    refuse(m_header.version > 2);
}

std::optional<QString> IncomingTransfer::verifiedSender() const {
    if (!m_header.cert || !m_header.sig) return std::nullopt;
    const auto cert = QByteArray::fromBase64Encoding(m_header.cert->toUtf8(),
                                                     QByteArray::AbortOnBase64DecodingErrors);
    const auto sig = QByteArray::fromBase64Encoding(m_header.sig->toUtf8(),
                                                    QByteArray::AbortOnBase64DecodingErrors);
    if (!cert || !sig || cert.decoded.isEmpty() || sig.decoded.isEmpty()) return std::nullopt;
    if (!Identity::verify(*cert, Identity::authMessage(m_setup.ownKey), *sig)) return std::nullopt;
    return Identity::fingerprintOf(*cert);
}

void IncomingTransfer::decide(bool accept, bool byUser) {
    if (m_state != State::deciding && m_state != State::preparing) return;  // late or second
    m_limit.stop();
    delete m_digest.data();
    answered();
    if (!accept) {
        // Declined: what an earlier attempt left goes too. A question left unanswered keeps it,
        // for when the user is back.
        if (m_kept && byUser && !m_answer.keepsKept()) {
            m_disk.stop();
            m_store.removeLater(m_kept->id);
        }
        refuse(m_header.version > 2);
        return;
    }
    if (m_header.text) {
        deliverText();
        return;
    }
    // The working folder, and a note of what it receives, before the first byte. What cannot
    // be made is said before "GO", on both sides.
    const QString work = m_kept ? m_kept->id : m_id;
    KeptTransfer& note = m_note;
    note.id = work;
    note.senderKey = m_senderKey.value_or(QString());
    note.from = m_header.from;
    note.shape = KeptStore::shapeOf(m_header);
    const bool renews = !m_kept || m_answer.renewsAcceptance();
    note.acceptedAt = renews ? QDateTime::currentDateTime() : m_kept->acceptedAt;
    note.byAnswer = renews ? m_answer.byAnswer() : m_kept->byAnswer;
    QString error;
    int failure = m_kept ? 0 : m_store.makeFolder(work);
    if (!failure && !m_disk.prepare(m_plan, m_store.folderOf(work), diskSetup(), &error))
        failure = m_disk.lastErrno() ? m_disk.lastErrno() : EIO;
    if (failure) {
        m_disk.stop();
        if (!m_kept) m_store.remove(work);
        m_state = State::deciding;
        if (error.isEmpty()) error = errnoText(failure);
        refuseFor({failure == ENOSPC || failure == EDQUOT ? Ext::Reason::Kind::diskFull
                                                          : Ext::Reason::Kind::cannotSave,
                   error, 0, 0});
        return;
    }
    m_work = work;
    // The note is written on the flusher's worker, the header's text as it came: the contents
    // need not wait for it. One that cannot be written ends the receipt.
    m_shapeText = m_frame.text();
    Flusher::run(m_store.writeCall(note, m_shapeText), this, [this](int failure) {
        if (!failure || m_finished) return;
        if (failure == ENOSPC || failure == EDQUOT)
            failWith({Ext::Reason::Kind::diskFull, {}, 0, 0},
                     TransferError(TransferError::Code::diskFull));
        else
            failWith({Ext::Reason::Kind::cannotSave, errnoText(failure), 0, 0},
                     TransferError(TransferError::Code::writeTarget, errnoText(failure)));
    });
    m_from = QList<qint64>(m_plan.files.size(), 0);
    // What is kept is offered (each file's bytes and their digest); the sender says where each
    // file continues.
    QList<Ext::Held> offer;
    qint64 offered = 0;
    for (int i = 0; i < m_held.size(); ++i) {
        if (m_held[i] <= 0 || m_heldDigests[i].isEmpty()) continue;
        offer.append({i, m_held[i], m_heldDigests[i]});
        offered += m_held[i];
    }
    m_state = offer.isEmpty() ? State::receiving : State::planning;
    m_waitingSince = m_clock.elapsed();
    m_limit.start(int(std::min<qint64>(
        INT_MAX, Timing::ms(kStallLimitMs) +
                     Timing::ms(int(std::min<qint64>(INT_MAX, offered / kCheckBytesPerMs))))));
    if (m_header.version > 2) {
        m_socket->write(offer.isEmpty() ? Wire::kGo : Ext::offer(offer));
        m_socket->flush();
        // Flushing to a peer that has already gone can report the end of the connection right
        // here, which fails the transfer; nothing may be started after that.
        if (m_finished) return;
    }
    if (m_state == State::planning) {
        pump();
        return;
    }
    startReceiving();
}

// The sender's answer to an offer: "TWXR", a length and where each file continues. Taken off
// the socket exactly; the contents follow it.
bool IncomingTransfer::readPlan() {
    const qint64 available = m_socket->bytesAvailable();
    if (available <= 0) {
        if (m_socket->atEnd()) fail(TransferError(TransferError::Code::closed));
        return false;
    }
    if (m_planSeen < 8) {
        const QByteArray lead = m_socket->read(std::min<qint64>(available, 8 - m_planSeen));
        memcpy(m_planLead + m_planSeen, lead.constData(), size_t(lead.size()));
        m_planSeen += lead.size();
        if (m_planSeen < 8) return true;
        const quint32 length = qFromBigEndian<quint32>(m_planLead + 4);
        if (memcmp(m_planLead, Ext::kPlanMagic, 4) != 0 || length == 0 ||
            length > Wire::kMaxHeaderLength) {
            fail(TransferError(TransferError::Code::badHeader));
            return false;
        }
        m_planText.reserve(length);
        return true;
    }
    const qint64 length = qFromBigEndian<quint32>(m_planLead + 4);
    m_planText += m_socket->read(length - m_planText.size());
    if (m_planText.size() < length) return true;
    const auto plan = Ext::parsePlan(m_planText);
    if (!plan) {
        fail(TransferError(TransferError::Code::badHeader));
        return false;
    }
    // Only what was offered can be continued, from no further than it was kept.
    for (const auto& [index, from] : *plan) {
        if (index >= m_held.size() || from > m_held[index] || m_heldDigests[index].isEmpty()) {
            fail(TransferError(TransferError::Code::badHeader));
            return false;
        }
        m_from[index] = from;
    }
    m_planText.clear();
    startReceiving();
    return m_state == State::receiving;
}

// An accepted text is complete with its header: "GO", then "OK" at once. Nothing is written.
void IncomingTransfer::deliverText() {
    m_state = State::receiving;
    if (m_header.version > 2) {
        m_socket->write(Wire::kGo);
        m_socket->flush();
        if (m_finished) return;
    }
    if (m_setup.onStart) m_setup.onStart(m_id, m_header);
    if (m_finished) return;
    m_state = State::confirming;
    m_limit.start(Timing::ms(kStallLimitMs));
    if (m_socket->write(Wire::kOk) < 0) {
        fail(TransferError(TransferError::Code::network, m_socket->errorString()));
        return;
    }
    m_socket->flush();
    confirmIfSent();
}

void IncomingTransfer::startReceiving() {
    m_state = State::receiving;
    m_waitingSince = m_clock.elapsed();
    m_limit.start(Timing::ms(kStallLimitMs));
    m_socket->setReadBufferSize(kReceiveReadBuffer);
    for (int i = 0; i < m_plan.files.size(); ++i) {
        const ReceivePlan::File& file = m_plan.files[i];
        m_contentBytes += file.size - m_from[i];
        if (file.top >= 0) m_received += m_from[i];
    }
    m_trickle.start(Timing::ms(kTrickleWindowMs));
    if (m_setup.onStart) m_setup.onStart(m_id, m_header);
    if (m_state != State::receiving) return;
    if (m_received > 0) tellProgress();  // what is here already
    switch (openNext()) {
        case Next::open:
            pump();
            break;
        case Next::exhausted:
            finishOk();
            break;
        case Next::failed:
            break;
    }
}

// Opens the next file with content still to come, creating the empty ones and closing the
// complete ones on the way.
IncomingTransfer::Next IncomingTransfer::openNext() {
    QString error;
    while (m_nextIndex < m_plan.files.size()) {
        const qsizetype index = m_nextIndex++;
        const ReceivePlan::File& file = m_plan.files.at(index);
        const qint64 from = m_from.value(index);
        if (!m_disk.open(index, from, &error)) {
            failFileSystem(error);
            return Next::failed;
        }
        if (file.size - from == 0) {
            if (!m_disk.closeCurrent(&error)) {
                failFileSystem(error);
                return Next::failed;
            }
            continue;
        }
        m_discarding = file.top < 0;
        m_remaining = file.size - from;
        return Next::open;
    }
    if (!m_disk.closeCurrent(&error)) {
        failFileSystem(error);
        return Next::failed;
    }
    return Next::exhausted;
}

// Tells the bytes received so far, unless progress was told less than kProgressEveryMs ago
// within the same MiB; then they are told once that time is up, so a pause in the stream never
// leaves them untold.
void IncomingTransfer::tellProgress() {
    if (!m_setup.onProgress) return;
    const qint64 now = m_clock.elapsed();
    if (m_progressAt >= 0 && now - m_progressAt < kProgressEveryMs && m_received < m_plan.total &&
        m_received / kProgressEveryBytes == m_progressBytes / kProgressEveryBytes) {
        if (!m_progressLater.isActive())
            m_progressLater.start(int(m_progressAt + kProgressEveryMs - now));
        return;
    }
    m_progressLater.stop();
    m_progressAt = now;
    m_progressBytes = m_received;
    m_setup.onProgress(m_id, double(m_received) / double(m_plan.total));
}

// Takes up to `max` content bytes, from what the frame reader held first, then from the
// socket; `into` null drops them.
qint64 IncomingTransfer::take(char* into, qint64 max) {
    const qint64 held = m_rest.size() - m_restOffset;
    if (held > 0) {
        const qint64 n = std::min(held, max);
        if (into) memcpy(into, m_rest.constData() + m_restOffset, size_t(n));
        m_restOffset += n;
        if (m_restOffset == m_rest.size()) {
            m_rest.clear();
            m_restOffset = 0;
        }
        return n;
    }
    return into ? m_socket->read(into, max) : m_socket->skip(max);
}

bool IncomingTransfer::receive() {
    const qint64 available = (m_rest.size() - m_restOffset) + m_socket->bytesAvailable();
    if (available <= 0) {
        // The sender stopped on purpose (its TLS goodbye), or the connection was cut.
        if (m_socket->atEnd())
            fail(TransferError(m_socket->peerSaidGoodbye() ? TransferError::Code::cancelledByPeer
                                                           : TransferError::Code::closed));
        return false;
    }
    qint64 want = std::min(m_remaining, available);
    qint64 got;
    if (m_discarding) {
        got = take(nullptr, want);
    } else {
        QString error;
        BufferedFile& out = m_disk.out();
        if (out.space() == 0 && !out.flush(&error)) {
            failFileSystem(error);
            return false;
        }
        // A whole block (or the file's last bytes) goes from the socket's buffer to the file
        // with no copy in between; smaller amounts gather in the file's buffer first.
        const QByteArrayView unread = m_socket->unread();
        const qint64 block = std::min(m_remaining, BufferedFile::kBlock);
        if (m_rest.size() == m_restOffset && out.isEmpty() && unread.size() >= block) {
            if (!out.writeThrough(unread.data(), block, &error)) {
                failFileSystem(error);
                return false;
            }
            got = m_socket->skip(block);
        } else {
            want = std::min(want, out.space());
            got = take(out.tail(), want);
            if (got > 0) out.commit(got);
        }
    }
    if (got <= 0 || m_finished) return false;  // a socket error follows through errorOccurred
    m_remaining -= got;
    m_taken += got;
    if (!m_discarding) {
        m_received += got;
        tellProgress();
        if (m_state != State::receiving) return false;
    }
    if (m_remaining == 0) {
        switch (openNext()) {
            case Next::open:
                break;
            case Next::exhausted:
                finishOk();
                return true;  // on to dropping whatever follows
            case Next::failed:
                return false;
        }
    }
    return true;
}

void IncomingTransfer::finishOk() {
    if (m_finished || m_state == State::flushing || m_state == State::confirming) return;
    // Every byte on the disk, and the items under their final names (which the note has before
    // they move), before "OK". Never "OK" for data that did not reach the disk whole. This
    // takes the disk's time, on the flusher's worker: no limit of the sender's runs meanwhile.
    m_state = State::flushing;
    m_limit.stop();
    m_trickle.stop();
    m_disk.finish(
        this,
        [this](const QStringList& names) {
            m_note.moved = names;
            return m_store.writeCall(m_note, m_shapeText);
        },
        [this](const std::optional<QStringList>& paths, const QString& error) {
            finished(paths, error);
        });
}

void IncomingTransfer::finished(const std::optional<QStringList>& paths, const QString& error) {
    if (m_finished || m_state != State::flushing) return;
    if (!paths) {
        if (const auto& missing = m_disk.incomplete()) {
            const Ext::Reason why{Ext::Reason::Kind::incomplete, missing->item, missing->expected,
                                  missing->found};
            failWith(why, Ext::errorOf(why));
            return;
        }
        failFileSystem(error);
        return;
    }
    // The transfer is done only once "OK" is with the system: a sender that has finished sending
    // (ended its side of the stream) still reads it, and a connection that breaks before it
    // can take it fails like a cut, so both sides agree that the transfer failed.
    m_state = State::confirming;
    m_limit.start(Timing::ms(kStallLimitMs));
    if (m_socket->write(Wire::kOk) < 0) {
        fail(TransferError(TransferError::Code::network, m_socket->errorString()));
        return;
    }
    m_socket->flush();  // a failure here fails the transfer through errorOccurred
    confirmIfSent();
}

void IncomingTransfer::confirmIfSent() {
    if (m_state != State::confirming || m_socket->bytesToWrite() > 0) return;
    if (m_socket->state() != Channel::State::open) {
        fail(TransferError(TransferError::Code::network, m_socket->errorString()));
        return;
    }
    m_finished = true;
    m_state = State::closing;
    m_limit.stop();
    // Delivered: the note of the move has done its work.
    m_store.removeLater(std::exchange(m_work, QString()));
    if (m_socket->isReadChannelFinished())
        closeNow();
    else
        closeLater(Timing::ms(kOkCloseMs));
    if (m_setup.onDone) m_setup.onDone(m_id, m_disk.created(), std::nullopt);
}

void IncomingTransfer::refuse(bool sayNo) {
    answered();
    m_store.removeRootIfEmpty();
    m_finished = true;
    m_state = State::closing;
    m_limit.stop();
    if (sayNo) {
        m_socket->write(Wire::kNo);
        m_socket->flush();
    }
    closeLater(Timing::ms(kRefuseCloseMs));
}

// The sender went away while its question was open: the question goes with it, unanswered, and
// nothing was made.
void IncomingTransfer::withdrawn() {
    m_answer.withdraw();
    m_store.removeRootIfEmpty();
    answered();
    m_finished = true;
    m_state = State::closing;
    m_limit.stop();
    m_socket->abort();
    deleteLater();
}

// `orderly`: stopped here on purpose; the sender is told by a goodbye instead of a cut.
void IncomingTransfer::fail(const TransferError& error, bool orderly) {
    if (m_finished) return;
    if (m_state == State::deciding || m_state == State::preparing) m_answer.withdraw();
    m_finished = true;
    m_state = State::closing;
    m_limit.stop();
    m_trickle.stop();
    delete m_digest.data();
    answered();
    keepOrRemove(error);
    if (orderly && m_socket->state() == Channel::State::open) {
        m_socket->disconnect(this);
        m_socket->setParent(QCoreApplication::instance());
        std::exchange(m_socket, nullptr)->leave(Timing::ms(kLeaveLimitMs));
    } else {
        m_socket->abort();
    }
    deleteLater();
    if (m_setup.onDone) m_setup.onDone(m_id, std::nullopt, error);
}

void IncomingTransfer::closeNow() {
    m_socket->skip(m_socket->bytesAvailable());
    m_socket->disconnectFromHost();  // after what is queued, if the peer takes it
    if (m_socket->state() == Channel::State::closed) deleteLater();
}

void IncomingTransfer::closeLater(int delayMs) {
    QTimer::singleShot(delayMs, this, [this] {
        m_socket->disconnectFromHost();
        // What the peer has not taken by now (a reply of a few bytes) it never will.
        if (m_socket->state() != Channel::State::closed) m_socket->abort();
        deleteLater();
    });
}

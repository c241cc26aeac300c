#include "protocol/incoming.h"

#include <QCoreApplication>
#include <QPointer>
#include <QtEndian>
#include <algorithm>

#include "protocol/channel.h"
#include "protocol/identity.h"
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
      m_disk(m_setup.saveDir) {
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
        else if (m_state == State::deciding && m_header.version > 2)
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
    // Torn down mid-transfer (the application ends): leave nothing half-received behind.
    if (!m_finished) m_disk.removeCreated();
    if (m_socket) {
        m_socket->disconnect(this);
        delete m_socket;
    }
}

void IncomingTransfer::cancel() {
    fail(TransferError(TransferError::Code::cancelled), true);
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
        case State::deciding:
            decide(false);  // an unanswered question counts as "no"
            return;
        case State::confirming:
            fail(TransferError(TransferError::Code::timeout));
            return;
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
        case State::deciding:
            return false;
        case State::receiving:
            return receive();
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
            return m_state != State::deciding;  // a refusal drops what follows
    }
    return false;
}

void IncomingTransfer::headerComplete() {
    m_header = m_frame.header();
    m_rest = m_frame.takeRest();
    std::optional<QString> senderKey;
    if (m_setup.tls) {
        senderKey = verifiedSender();
        if (!senderKey) {
            refuse(true);
            return;
        }
    }
    m_state = State::deciding;
    m_limit.start(Timing::ms(kAskLimitMs));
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
    m_setup.ask(m_header, senderKey, m_answer);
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

void IncomingTransfer::decide(bool accept) {
    if (m_state != State::deciding) return;  // a late or second answer
    m_limit.stop();
    answered();
    if (!accept) {
        refuse(m_header.version > 2);
        return;
    }
    m_state = State::receiving;
    m_waitingSince = m_clock.elapsed();
    m_limit.start(Timing::ms(kStallLimitMs));
    if (m_header.version > 2) {
        m_socket->write(Wire::kGo);
        m_socket->flush();
        // Flushing to a peer that has already gone can report the end of the connection right
        // here, which fails the transfer; nothing may be planned (created) after that.
        if (m_state != State::receiving) return;
    }
    QString error;
    m_plan = ReceivePlan::make(m_header);
    if (!m_disk.prepare(m_plan, &error)) {
        failFileSystem(error);
        return;
    }
    m_socket->setReadBufferSize(kReceiveReadBuffer);
    for (const ReceivePlan::File& file : std::as_const(m_plan.files)) m_contentBytes += file.size;
    m_trickle.start(Timing::ms(kTrickleWindowMs));
    if (m_setup.onStart) m_setup.onStart(m_id, m_header);
    if (m_state != State::receiving) return;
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

// Opens the next file with content, creating the empty ones on the way.
IncomingTransfer::Next IncomingTransfer::openNext() {
    QString error;
    while (m_nextIndex < m_plan.files.size()) {
        const ReceivePlan::File& file = m_plan.files.at(m_nextIndex++);
        if (!m_disk.open(file, &error)) {
            failFileSystem(error);
            return Next::failed;
        }
        if (file.size == 0) continue;
        m_discarding = file.top < 0;
        m_remaining = file.size;
        return Next::open;
    }
    if (m_disk.out().isOpen() && !m_disk.out().close(&error)) {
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
    if (m_finished || m_state == State::confirming) return;
    QString error;
    if (m_disk.out().isOpen() && !m_disk.out().close(&error)) {
        failFileSystem(error);  // never "OK" for data that did not reach the disk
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
    if (m_socket->isReadChannelFinished())
        closeNow();
    else
        closeLater(Timing::ms(kOkCloseMs));
    if (m_setup.onDone) m_setup.onDone(m_id, m_disk.created(), std::nullopt);
}

void IncomingTransfer::refuse(bool sayNo) {
    answered();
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
    if (m_state == State::deciding) m_answer.withdraw();
    m_finished = true;
    m_state = State::closing;
    m_limit.stop();
    m_trickle.stop();
    answered();
    m_disk.removeCreated();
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

/*
 * Takes in connections, limits how many may be unanswered at once, and hands each one it serves to
 * an IncomingTransfer. A new descriptor comes from the listener into _accept(), which takes it,
 * queues it in m_waiting or closes it; _take() wraps it in a Channel, runs the TLS handshake if
 * there is a context, and ends in _handle(). Places are counted in m_pending, shared with the
 * connections, and a freed place brings admitWaiting() round to move the queue on. Copies of an
 * Answer work on one shared State, through which the asking side and the answering side see the
 * same flags.
 */
#include "protocol/server.h"

#include <sys/socket.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QHostAddress>
#include <QPointer>
#include <QRandomGenerator>
#include <QTcpServer>
#include <QTimer>

#include "protocol/channel.h"
#include "protocol/identity.h"
#include "protocol/incoming.h"
#include "protocol/kept.h"
#include "protocol/listener.h"
#include "util/timing.h"

namespace {
constexpr int kHandshakeLimitMs = 10000;  // a TLS client that does not finish its handshake
}  // namespace

// ---------------------------------------------------------------------------------------------
// Answer

TransferServer::Answer::Answer(std::function<void(bool)> deliver)
    : m_state(std::make_shared<State>()) {
    m_state->deliver = std::move(deliver);
}

// The question is marked closed before the result is delivered, so a withdraw() set off by the
// delivery, or coming after it, does nothing. An Answer made without a callback has no State and
// ignores the call.
void TransferServer::Answer::operator()(bool accept) const {
    if (!m_state) return;
    m_state->open = false;
    if (m_state->deliver) m_state->deliver(accept);
}

void TransferServer::Answer::acceptByRule() const {
    if (!m_state) return;
    // Set before the delivery, because the receiver of the answer may read byAnswer() while it
    // runs.
    m_state->byAnswer = false;
    (*this)(true);
}

bool TransferServer::Answer::byAnswer() const {
    return m_state && m_state->byAnswer;
}

const std::optional<TransferServer::Answer::Resume>& TransferServer::Answer::resume() const {
    // The method returns a reference, so an Answer without a State needs an empty value that
    // outlives the call.
    static const std::optional<Resume> none;
    return m_state ? m_state->resume : none;
}

void TransferServer::Answer::setResume(const Resume& resume) const {
    if (m_state) m_state->resume = resume;
}

void TransferServer::Answer::acceptContinuation() const {
    if (!m_state) return;
    m_state->renews = false;
    m_state->byAnswer = false;
    (*this)(true);
}

bool TransferServer::Answer::renewsAcceptance() const {
    return !m_state || m_state->renews;
}

void TransferServer::Answer::refuseByRule() const {
    if (!m_state) return;
    // Like the other flags, it has to be in place before the refusal is delivered.
    m_state->keepsKept = true;
    (*this)(false);
}

bool TransferServer::Answer::keepsKept() const {
    return m_state && m_state->keepsKept;
}

void TransferServer::Answer::onWithdrawn(std::function<void()> f) const {
    if (m_state) m_state->withdrawn = std::move(f);
}

void TransferServer::Answer::withdraw() const {
    if (!m_state || !m_state->open) return;
    m_state->open = false;
    // Moved into a local first: the callback stays alive while it runs, even if it drops the last
    // copy of this Answer.
    if (auto f = std::move(m_state->withdrawn)) f();
}

// ---------------------------------------------------------------------------------------------

TransferServer::TransferServer(QString saveDir, std::shared_ptr<Identity> identity, AskFn ask,
                               StartFn onStart, ProgressFn onProgress, DoneFn onDone,
                               QObject* parent)
    : QObject(parent),
      m_saveDir(std::move(saveDir)),
      m_identity(std::move(identity)),
      m_ask(std::move(ask)),
      m_onStart(std::move(onStart)),
      m_onProgress(std::move(onProgress)),
      m_onDone(std::move(onDone)),
      m_prune(new QTimer(this)),
      m_pending(std::make_shared<PendingCount>()),
      m_waitLimit(new QTimer(this)) {
    // Kept data goes after its time while the receiver runs too, not only when it starts.
    connect(m_prune, &QTimer::timeout, this, [this] {
        KeptStore(m_saveDir).prune(QDateTime::currentDateTime(), IncomingTransfer::runningWork());
    });
    m_waitLimit->setSingleShot(true);
    connect(m_waitLimit, &QTimer::timeout, this, &TransferServer::admitWaiting);
    // A place given back lets a waiting connection in, once the one that gave it has returned.
    QPointer<TransferServer> self(this);
    // The guard is needed because connections share m_pending and can free a place when the server
    // is gone.
    m_pending->placeFreed = [self] {
        if (self)
            QMetaObject::invokeMethod(self.data(), &TransferServer::admitWaiting,
                                      Qt::QueuedConnection);
    };
}

TransferServer::~TransferServer() {
    m_pending->placeFreed = nullptr;
    // Queued descriptors are plain numbers that nothing else owns, so they would leak if they were
    // not closed here.
    dropWaiting();
}

bool TransferServer::isListening() const {
    return m_listener && m_listener->isListening();
}

quint16 TransferServer::start(quint16 port, bool orAnyPort, QString* error, bool* taken) {
    if (isListening()) return m_port;
    // What earlier receipts kept and nobody came back for goes after a while.
    KeptStore(m_saveDir).prune(QDateTime::currentDateTime(), IncomingTransfer::runningWork());
    auto setError = [error](const QString& text) {
        if (error) *error = text;
    };
    if (taken) *taken = false;
    // A null context is what _take() reads as plain TCP, so each start() builds it afresh from the
    // identity or leaves it null.
    m_tls.reset();
    if (m_identity) {
        QString tlsError;
        m_tls = TlsContext::server(m_identity->certPem().toUtf8(), m_identity->keyPem().toUtf8(),
                                   &tlsError);
        if (!m_tls) {
            setError(tlsError);
            return 0;
        }
        m_ownKey = Identity::fingerprintOf(m_identity->certDer());
    }
    auto* listener = new Listener([this](int fd) { _accept(fd); }, this);
    bool listening = listener->listenOnAll(port);
    // For example, port 5000 in use with orAnyPort set: *taken becomes true, the second attempt
    // asks for port 0, and the port returned is the one the system picked. Any other error is not
    // retried.
    if (!listening && port != 0 && listener->serverError() == QAbstractSocket::AddressInUseError) {
        if (taken) *taken = true;
        if (orAnyPort) listening = listener->listenOnAll(0);
    }
    if (!listening) {
        setError(listener->errorString());
        delete listener;
        return 0;
    }
    m_listener = listener;
    m_port = listener->serverPort();
    m_prune->start(Timing::ms(KeptStore::kPruneEveryMs));
    return m_port;
}

void TransferServer::stop() {
    dropWaiting();  // not taken: they would never be answered
    if (QTcpServer* listener = m_listener.data()) {
        listener->close();
        // Handshakes still under way end with it; accepted connections are no longer its.
        listener->deleteLater();
    }
    m_listener = nullptr;
    m_port = 0;
    m_prune->stop();
}

void TransferServer::setPendingLimits(int perAddress, int inAll) {
    m_pending->perAddress = perAddress;
    m_pending->inAll = inAll;
}

void TransferServer::setWaitingLimits(int perAddress, int early, int inAll) {
    m_waitingPerAddress = perAddress;
    m_waitingEarly = early;
    m_waitingInAll = inAll;
}

void TransferServer::_accept(int fd) {
    sockaddr_storage peer{};
    socklen_t length = sizeof peer;
    QHostAddress address;
    // If the peer cannot be read, the address stays null, and all such connections count as coming
    // from one address.
    if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &length) == 0)
        address.setAddress(reinterpret_cast<const sockaddr*>(&peer));
    // The clock starts at acceptance, so time spent in the queue and in the handshake is taken
    // from the header's time.
    const QDeadlineTimer headerDeadline(Timing::ms(IncomingTransfer::kHeaderLimitMs));
    // While others wait, a newcomer goes through the queue, so it cannot overtake an older
    // connection that could have the place.
    if (m_waiting.isEmpty() && m_pending->admit(address)) {
        _take(fd, address, headerDeadline);
        return;
    }
    // No place now: it waits its turn, unless too many wait already. Nothing is spent on a
    // connection that is turned away.
    int fromThere = 0;
    for (const Waiting& w : std::as_const(m_waiting))
        if (w.address == address) ++fromThere;
    const int waiting = int(m_waiting.size());
    bool shed = fromThere >= m_waitingPerAddress || waiting >= m_waitingInAll;
    // With the default limits the draw is from 0 to 383: at 128 waiting, 1 chance in 384 of being
    // turned away; at 320, 193 in 384; at 511, certain. The range cannot be empty: were early not
    // below inAll, the line above would already have shed the connection.
    if (!shed && waiting >= m_waitingEarly)
        shed = int(QRandomGenerator::global()->bounded(m_waitingInAll - m_waitingEarly)) <
               waiting - m_waitingEarly + 1;
    if (shed) {
        ::close(fd);
        return;
    }
    m_waiting.append(Waiting{fd, address, headerDeadline});
    // The queue may be held up by one address alone. If eight connections from A are pending and a
    // ninth waits, a newcomer from B is let in here at once.
    admitWaiting();
}

// Lets waiting connections in, oldest first, as far as there are places; those whose time is up
// go.
void TransferServer::admitWaiting() {
    qint64 next = -1;
    for (qsizetype i = 0; i < m_waiting.size();) {
        // A copy, since removeAt() below would leave a reference dangling. The index moves on only
        // past an entry that stays.
        const Waiting w = m_waiting.at(i);
        if (w.headerDeadline.hasExpired()) {
            m_waiting.removeAt(i);
            ::close(w.fd);
            continue;
        }
        if (m_pending->admit(w.address)) {
            // Out of the queue before it is taken, so that the descriptor has one owner and
            // dropWaiting() cannot close it under the Channel.
            m_waiting.removeAt(i);
            _take(w.fd, w.address, w.headerDeadline);
            continue;
        }
        const qint64 left = w.headerDeadline.remainingTime();
        if (next < 0 || left < next) next = left;
        ++i;
    }
    // The timer follows the shortest time left: with 300 ms and 4500 ms it fires after 300. At
    // least 1 ms, as the remainder may have reached 0 since the check above.
    if (next >= 0)
        m_waitLimit->start(int(std::max<qint64>(next, 1)));
    else
        m_waitLimit->stop();
}

void TransferServer::dropWaiting() {
    for (const Waiting& w : std::as_const(m_waiting)) ::close(w.fd);
    m_waiting.clear();
    m_waitLimit->stop();
}

// A connection with its place: the handshake, then the transfer.
void TransferServer::_take(int fd, const QHostAddress& address, QDeadlineTimer headerDeadline) {
    auto* slot = new PendingSlot(m_pending, address);
    if (!m_tls) {
        auto* channel = new Channel(fd);
        slot->setParent(channel);
        _handle(channel, false, slot, headerDeadline);
        return;
    }
    // A connection is taken once its handshake is through; one whose handshake fails or takes
    // too long goes at once, and gives its place back with it.
    const int handshakeMs = int(std::min<qint64>(
        Timing::ms(kHandshakeLimitMs), std::max<qint64>(headerDeadline.remainingTime(), 1)));
    // The handshake gets the smaller of its own limit and the header's time left: 3200 ms left
    // against 10000 gives 3200. The listener as parent is what ends an unfinished handshake when
    // stop() deletes it.
    auto* channel = new Channel(fd, m_tls, true, {}, handshakeMs, m_listener);
    slot->setParent(channel);
    connect(channel, &Channel::encrypted, this, [this, channel, slot, headerDeadline] {
        // Drops the disconnected handler below as well; otherwise it would delete the channel
        // under the transfer that now uses it.
        disconnect(channel, nullptr, this, nullptr);
        emit handshakeDone();
        _handle(channel, true, slot, headerDeadline);
    });
    connect(channel, &Channel::disconnected, this, [channel, slot] {
        // Released by hand because deleteLater() waits for the event loop, and the place can be
        // used now.
        slot->release();
        channel->deleteLater();
    });
}

bool TransferServer::cancel(const QString& id) {
    IncomingTransfer* transfer = IncomingTransfer::running().value(id);
    if (!transfer) return false;
    transfer->cancel();
    return true;
}

int TransferServer::renamedInside(const QString& id) {
    const IncomingTransfer* transfer = IncomingTransfer::running().value(id);
    return transfer ? transfer->renamedInside() : 0;
}

void TransferServer::stopAll() {
    // A copy of the list, because stopping a transfer can change the running set. Each pointer is
    // looked up again before use, as an earlier stop may have ended that transfer too.
    const QList<IncomingTransfer*> all = IncomingTransfer::running().values();
    for (IncomingTransfer* transfer : all)
        if (IncomingTransfer::running().values().contains(transfer)) transfer->stopReceiving();
}

qint64 TransferServer::alreadyHere(const QString& id) {
    const IncomingTransfer* transfer = IncomingTransfer::running().value(id);
    return transfer ? transfer->alreadyHere() : 0;
}

void TransferServer::_handle(Channel* connection, bool tls, PendingSlot* slot,
                             QDeadlineTimer headerDeadline) {
    // The callbacks are copied in, so a later setOnRefused() or setAdmits() affects only
    // connections handled after it.
    IncomingTransfer::Setup setup;
    setup.slot = slot;
    setup.headerDeadline = headerDeadline;
    setup.saveDir = m_saveDir;
    setup.tls = tls;
    setup.ownKey = m_ownKey;
    setup.ask = m_ask;
    setup.onStart = m_onStart;
    setup.onProgress = m_onProgress;
    setup.onDone = m_onDone;
    setup.onRefused = m_onRefused;
    setup.admits = m_admits;
    // Not a child of the server: a connection runs on after stop() and after the server is gone.
    new IncomingTransfer(connection, std::move(setup), QCoreApplication::instance());
}

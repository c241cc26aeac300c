#include "protocol/server.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QElapsedTimer>
#include <QFile>
#include <QHash>
#include <QHostAddress>
#include <QSet>
#include <QTcpServer>
#include <QTimer>
#include <QtEndian>
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <limits>

#include "protocol/identity.h"
#include "protocol/channel.h"
#include "protocol/names.h"
#include "util/timing.h"

namespace {

constexpr int kAskLimitMs = 60000;        // an unanswered question counts as "no"
constexpr int kRefuseCloseMs = 200;       // after "NO" (or a silent refusal)
constexpr int kOkCloseMs = 300;           // after "OK"
constexpr int kHandshakeLimitMs = 10000;  // a TLS client that does not finish its handshake
constexpr int kHeaderLimitMs = 30000;     // from acceptance to the header's last byte
// While contents are due: this long without a byte, while we wait for one, is a sender that has
// gone. The same limit holds for "OK" to be taken by the system.
constexpr int kStallLimitMs = 30000;
// While the frame is read and while the question is open, the socket holds at most this much:
// the sender is held back by TCP instead of by our memory.
constexpr qint64 kHeldReadBuffer = 64 * 1024;
// While receiving: bounded, large enough to keep the pipe full.
constexpr qint64 kReceiveReadBuffer = 1024 * 1024;
// Content is handed to the file system in blocks of this size. The kernel sizes page-cache blocks
// by the length of a write, and blocks above 32 KiB come from the page allocator's slow path:
// receiving 1 GiB into a disk-backed folder took 1.4-1.5 s with 16 KiB writes, 1.4-1.9 s with
// 64 KiB and 2.7-3.0 s with 256 KiB ones (dd alone: 0.46-0.49 s at 16 KiB, 0.4-2.6 s at 64 KiB).
constexpr qint64 kWriteBuffer = 32 * 1024;
// Attempts to reserve a top-level name when another process keeps taking the one we picked.
constexpr int kReserveAttempts = 1000;

QString systemError(int code) {
    return qt_error_string(code);
}

// Decimal microseconds since the epoch, strictly increasing within this process so two
// connections accepted in the same microsecond still get different ids.
QString newTransferId() {
    static qint64 last = 0;
    const qint64 now = std::chrono::duration_cast<std::chrono::microseconds>(
                           std::chrono::system_clock::now().time_since_epoch())
                           .count();
    last = std::max(now, last + 1);
    return QString::number(last);
}

qint64 nonNegative(qint64 size) {
    return size < 0 ? 0 : size;
}

qint64 saturatingAdd(qint64 a, qint64 b) {
    return a > std::numeric_limits<qint64>::max() - b ? std::numeric_limits<qint64>::max() : a + b;
}

bool allSafe(const QStringList& components) {
    for (const QString& c : components)
        if (!Names::_safeComponent(c)) return false;
    return true;
}

// Makes a new, empty file or folder at the first free name for `path`. Nothing that exists is
// ever opened or written: the file is created exclusively (never through a symbolic link) and
// mkdir fails on any existing name, in which case the next free name is tried.
std::optional<QString> reserveFresh(const QString& path, bool folder, QString* error) {
    for (int attempt = 0; attempt < kReserveAttempts; ++attempt) {
        QString nameError;
        const std::optional<QString> candidate = Names::_uniquePath(path, &nameError);
        if (!candidate) {
            *error = nameError.isEmpty() ? systemError(EIO) : nameError;
            return std::nullopt;
        }
        const QByteArray native = QFile::encodeName(*candidate);
        int rc;
        if (folder) {
            rc = ::mkdir(native.constData(), 0777);
        } else {
            const int fd = ::open(native.constData(),
                                  O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
            rc = fd >= 0 ? 0 : -1;
            if (fd >= 0) ::close(fd);
        }
        if (rc == 0) return candidate;
        if (errno != EEXIST) {
            *error = systemError(errno);
            return std::nullopt;
        }
    }
    *error = systemError(EEXIST);
    return std::nullopt;
}

// One output file written through a large buffer with plain write(2): no per-piece allocation
// and no system call per network read.
class BufferedFile {
public:
    ~BufferedFile() { abandon(); }

    bool isOpen() const { return m_fd >= 0; }

    // Opens `path` for writing from its start. `truncate` false keeps existing content (an
    // empty row never empties a file that an earlier row of the same transfer filled).
    bool open(const QString& path, bool truncate, QString* error) {
        abandon();
        m_fd = ::open(QFile::encodeName(path).constData(),
                      O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0666);
        if (m_fd < 0) {
            *error = systemError(errno);
            return false;
        }
        // Emptied only when there is something to empty: the file system takes a truncation as
        // the sign of a file being replaced and then writes the whole new content out to disk
        // when it is closed, which made the receiver wait a second at the end of a 1 GiB file.
        struct stat st;
        if (truncate && (::fstat(m_fd, &st) != 0 || st.st_size > 0) && ::ftruncate(m_fd, 0) != 0) {
            *error = systemError(errno);
            abandon();
            return false;
        }
        if (!m_buffer) m_buffer.reset(new char[kWriteBuffer]);
        m_used = 0;
        return true;
    }

    char* tail() { return m_buffer.get() + m_used; }
    qint64 space() const { return kWriteBuffer - m_used; }
    bool isEmpty() const { return m_used == 0; }
    void commit(qint64 n) { m_used += n; }

    bool flush(QString* error) {
        if (!writeAll(m_buffer.get(), m_used, error)) return false;
        m_used = 0;
        return true;
    }

    // Writes `data` straight to the file; only while nothing is buffered, to keep the order.
    bool writeThrough(const char* data, qint64 size, QString* error) {
        return isEmpty() && writeAll(data, size, error);
    }

    bool close(QString* error) {
        const bool flushed = flush(error);
        const int fd = std::exchange(m_fd, -1);
        if (::close(fd) != 0 && flushed && errno != EINTR) {
            *error = systemError(errno);
            return false;
        }
        return flushed;
    }

    // Closes without writing what is buffered.
    void abandon() {
        if (m_fd >= 0) ::close(std::exchange(m_fd, -1));
        m_used = 0;
    }

private:
    bool writeAll(const char* data, qint64 size, QString* error) {
        while (size > 0) {
            const ssize_t n = ::write(m_fd, data, size_t(size));
            if (n < 0) {
                if (errno == EINTR) continue;
                *error = systemError(errno);
                return false;
            }
            data += n;
            size -= n;
        }
        return true;
    }

    std::unique_ptr<char[]> m_buffer;
    qint64 m_used = 0;
    int m_fd = -1;
};

}  // namespace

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
    }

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
        QDeadlineTimer headerDeadline;  // the whole header is due by then
        PendingSlot* slot = nullptr;    // this connection's place among those awaiting an answer
    };

    IncomingTransfer(Channel* socket, Setup setup, QObject* parent);
    ~IncomingTransfer() override;

    // Every connection that is running, by id.
    static QHash<QString, IncomingTransfer*>& running() {
        static QHash<QString, IncomingTransfer*> all;
        return all;
    }
    // Stops this transfer as a cut would: what it wrote goes, the connection closes at once.
    void cancel() { fail(TransferError(TransferError::Code::cancelled)); }

private:
    // Confirming: everything is on disk and "OK" is on its way; the transfer is done once the
    // system has taken it.
    enum class State { Frame, Deciding, Receiving, Confirming, Closing };
    enum class Next { Open, Exhausted, Failed };

    struct Row {
        QString path;
        int topLength;  // length of the top-level path this row lies in (ours, fresh)
        qint64 size;
        bool discard;  // an entry left out: its bytes are read and dropped
    };

    void pump();
    void pumpSoon();
    void limitReached();
    void answered();
    bool step();
    bool readFrame();
    void headerComplete();
    std::optional<QString> verifiedSender() const;
    void decide(bool accept);
    bool setupPlan(QString* error);
    bool makeFolders(const QString& path, int topLength, QString* error);
    void addRow(const QString& path, int topLength, qint64 size, bool discard);
    Next openNext();
    bool receive();
    qint64 take(char* into, qint64 max);
    void finishOk();
    void confirmIfSent();
    void refuse(bool sayNo);
    void fail(const TransferError& error);
    void failFileSystem(const QString& message) {
        fail(TransferError(TransferError::Code::writeTarget, message));
    }
    void closeNow();
    void closeLater(int delayMs);
    void removeCreated();

    Channel* m_socket;
    Setup m_setup;
    const QString m_id;
    State m_state = State::Frame;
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

    QList<Row> m_plan;
    qsizetype m_nextIndex = 0;
    BufferedFile m_out;
    bool m_discarding = false;
    qint64 m_remaining = 0;
    qint64 m_received = 0;
    qint64 m_total = 1;
    QStringList m_created;
    QSet<QString> m_folders;  // folders of this transfer known to exist
};

IncomingTransfer::IncomingTransfer(Channel* socket, Setup setup, QObject* parent)
    : QObject(parent), m_socket(socket), m_setup(std::move(setup)), m_id(newTransferId()) {
    running().insert(m_id, this);
    m_socket->setParent(this);
    m_socket->setReadBufferSize(kHeldReadBuffer);
    connect(m_socket, &Channel::readyRead, this, [this] { pumpSoon(); });
    connect(m_socket, &Channel::readChannelFinished, this, [this] {
        if (m_state == State::Closing)
            closeNow();  // the answer is out and the peer is done: nothing to wait for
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
    m_clock.start();
    if (!m_setup.headerDeadline.isForever())
        m_limit.start(std::max<qint64>(0, m_setup.headerDeadline.remainingTime()));
    // Bytes may have arrived with the handshake, before anyone listened to readyRead.
    pumpSoon();
}

IncomingTransfer::~IncomingTransfer() {
    running().remove(m_id);
    // Torn down mid-transfer (the application ends): leave nothing half-received behind.
    if (!m_finished) {
        m_out.abandon();
        removeCreated();
    }
    m_socket->disconnect(this);
    delete m_socket;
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
    if (m_state == State::Receiving) m_waitingSince = m_clock.elapsed();
}

void IncomingTransfer::limitReached() {
    switch (m_state) {
        case State::Receiving: {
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
        case State::Frame:
            fail(TransferError(TransferError::Code::stalled));
            return;
        case State::Deciding:
            decide(false);  // an unanswered question counts as "no"
            return;
        case State::Confirming:
            fail(TransferError(TransferError::Code::timeout));
            return;
        case State::Closing:
            return;
    }
}

// The connection has its answer (or has failed): it no longer counts among those waiting.
void IncomingTransfer::answered() {
    if (m_setup.slot) std::exchange(m_setup.slot, nullptr)->release();
}

// One unit of work; true when another may follow at once.
bool IncomingTransfer::step() {
    switch (m_state) {
        case State::Frame:
            return readFrame();
        case State::Deciding:
            return false;
        case State::Receiving:
            return receive();
        case State::Confirming:
        case State::Closing:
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
        case FrameReader::Status::NeedMore:
            if (m_frameSeen >= 8 && m_headerLength < 0)
                m_headerLength = qFromBigEndian<quint32>(m_lead + 4);
            return true;
        case FrameReader::Status::BadMagic:
            fail(TransferError(TransferError::Code::badMagic));
            return false;
        case FrameReader::Status::BadHeader:
            fail(TransferError(TransferError::Code::badHeader));
            return false;
        case FrameReader::Status::Done:
            headerComplete();
            return m_state != State::Deciding;  // a refusal drops what follows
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
    m_state = State::Deciding;
    m_limit.start(Timing::ms(kAskLimitMs));
    if (!m_setup.ask) {
        decide(false);
        return;
    }
    // The answer may come at once, late, never, or after this connection is gone.
    QPointer<IncomingTransfer> self(this);
    TransferServer::Answer answer = [self](bool accept) {
        if (!self) return;
        QMetaObject::invokeMethod(
            self.data(),
            [self, accept] {
                if (self) self->decide(accept);
            },
            Qt::QueuedConnection);
    };
    m_setup.ask(m_header, senderKey, std::move(answer));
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
    if (m_state != State::Deciding) return;  // a late or second answer
    m_limit.stop();
    answered();
    if (!accept) {
        refuse(m_header.version > 2);
        return;
    }
    m_state = State::Receiving;
    m_waitingSince = m_clock.elapsed();
    m_limit.start(Timing::ms(kStallLimitMs));
    if (m_header.version > 2) {
        m_socket->write(Wire::kGo);
        m_socket->flush();
        // Flushing to a peer that has already gone can report the end of the connection right
        // here, which fails the transfer; nothing may be planned (created) after that.
        if (m_state != State::Receiving) return;
    }
    QString error;
    if (!setupPlan(&error)) {
        failFileSystem(error);
        return;
    }
    m_socket->setReadBufferSize(kReceiveReadBuffer);
    if (m_setup.onStart) m_setup.onStart(m_id, m_header);
    if (m_state != State::Receiving) return;
    switch (openNext()) {
        case Next::Open:
            pump();
            break;
        case Next::Exhausted:
            finishOk();
            break;
        case Next::Failed:
            break;
    }
}

bool IncomingTransfer::setupPlan(QString* error) {
    QString saveDir = m_setup.saveDir;
    while (saveDir.size() > 1 && saveDir.endsWith(QLatin1Char('/'))) saveDir.chop(1);
    std::error_code ec;
    std::filesystem::create_directories(QFile::encodeName(saveDir).toStdString(), ec);
    if (ec) {
        *error = QString::fromStdString(ec.message());
        return false;
    }
    const QString base = saveDir == QLatin1String("/") ? saveDir : saveDir + QLatin1Char('/');

    if (!m_header.files) {
        const auto target =
            reserveFresh(base + Names::cleanHeaderName(m_header.name), false, error);
        if (!target) return false;
        m_created.append(*target);
        addRow(*target, int(target->size()), nonNegative(m_header.size), false);
    } else if (!m_header.batch) {
        const auto root = reserveFresh(base + Names::cleanHeaderName(m_header.name), true, error);
        if (!root) return false;
        m_created.append(*root);
        m_folders.insert(*root);
        const int top = int(root->size());
        for (const FileEntry& entry : *m_header.files) {
            if (!allSafe(entry.path.split(QLatin1Char('/')))) {
                if (!entry.isDir) addRow(QString(), 0, nonNegative(entry.size), true);
                continue;
            }
            const QString target = *root + QLatin1Char('/') + entry.path;
            if (entry.isDir) {
                if (!makeFolders(target, top, error)) return false;
            } else {
                addRow(target, top, nonNegative(entry.size), false);
            }
        }
    } else {
        QHash<QString, QString> tops;  // first component -> top-level path chosen for it
        for (const FileEntry& entry : *m_header.files) {
            const QStringList parts = entry.path.split(QLatin1Char('/'));
            if (!allSafe(parts)) {
                if (!entry.isDir) addRow(QString(), 0, nonNegative(entry.size), true);
                continue;
            }
            auto it = tops.find(parts.first());
            if (it == tops.end()) {
                const bool folder = entry.isDir || parts.size() > 1;
                const auto top = reserveFresh(base + parts.first(), folder, error);
                if (!top) return false;
                m_created.append(*top);
                if (folder) m_folders.insert(*top);
                it = tops.insert(parts.first(), *top);
            }
            QString target = *it;
            for (qsizetype i = 1; i < parts.size(); ++i) target += QLatin1Char('/') + parts[i];
            if (entry.isDir) {
                if (!makeFolders(target, int(it->size()), error)) return false;
            } else {
                addRow(target, int(it->size()), nonNegative(entry.size), false);
            }
        }
    }

    qint64 sum = 0;
    for (const Row& row : std::as_const(m_plan))
        if (!row.discard) sum = saturatingAdd(sum, row.size);
    m_total = std::max<qint64>(sum, 1);
    return true;
}

void IncomingTransfer::addRow(const QString& path, int topLength, qint64 size, bool discard) {
    m_plan.append(Row{path, topLength, size, discard});
}

// Makes `path` and its missing parents below the top-level folder (the first `topLength`
// characters, made by this transfer). An existing name is accepted only when it is a real
// folder, never a symbolic link.
bool IncomingTransfer::makeFolders(const QString& path, int topLength, QString* error) {
    if (path.size() <= topLength || m_folders.contains(path)) return true;
    qsizetype from = topLength + 1;
    while (true) {
        const qsizetype slash = path.indexOf(QLatin1Char('/'), from);
        const QString prefix = slash < 0 ? path : path.left(slash);
        if (!m_folders.contains(prefix)) {
            const QByteArray native = QFile::encodeName(prefix);
            if (::mkdir(native.constData(), 0777) != 0) {
                const int code = errno;
                struct stat st;
                if (code != EEXIST || ::lstat(native.constData(), &st) != 0 ||
                    !S_ISDIR(st.st_mode)) {
                    *error = systemError(code == EEXIST ? ENOTDIR : code);
                    return false;
                }
            }
            m_folders.insert(prefix);
        }
        if (slash < 0) return true;
        from = slash + 1;
    }
}

IncomingTransfer::Next IncomingTransfer::openNext() {
    QString error;
    if (m_out.isOpen() && !m_out.close(&error)) {
        failFileSystem(error);
        return Next::Failed;
    }
    while (m_nextIndex < m_plan.size()) {
        const Row& row = m_plan.at(m_nextIndex++);
        if (row.discard) {
            if (row.size == 0) continue;
            m_discarding = true;
            m_remaining = row.size;
            return Next::Open;
        }
        const qsizetype slash = row.path.lastIndexOf(QLatin1Char('/'));
        if (slash > row.topLength && !makeFolders(row.path.left(slash), row.topLength, &error)) {
            failFileSystem(error);
            return Next::Failed;
        }
        if (!m_out.open(row.path, row.size > 0, &error)) {
            failFileSystem(error);
            return Next::Failed;
        }
        if (row.size == 0) {
            if (!m_out.close(&error)) {
                failFileSystem(error);
                return Next::Failed;
            }
            continue;
        }
        m_discarding = false;
        m_remaining = row.size;
        return Next::Open;
    }
    return Next::Exhausted;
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
        if (m_socket->atEnd()) fail(TransferError(TransferError::Code::closed));
        return false;
    }
    qint64 want = std::min(m_remaining, available);
    qint64 got;
    if (m_discarding) {
        got = take(nullptr, want);
    } else {
        QString error;
        if (m_out.space() == 0 && !m_out.flush(&error)) {
            failFileSystem(error);
            return false;
        }
        // A whole block (or the file's last bytes) goes from the socket's buffer to the file
        // with no copy in between; smaller amounts gather in the file's buffer first.
        const QByteArrayView unread = m_socket->unread();
        const qint64 block = std::min(m_remaining, kWriteBuffer);
        if (m_rest.size() == m_restOffset && m_out.isEmpty() && unread.size() >= block) {
            if (!m_out.writeThrough(unread.data(), block, &error)) {
                failFileSystem(error);
                return false;
            }
            got = m_socket->skip(block);
        } else {
            want = std::min(want, m_out.space());
            got = take(m_out.tail(), want);
            if (got > 0) m_out.commit(got);
        }
    }
    if (got <= 0 || m_finished) return false;  // a socket error follows through errorOccurred
    m_remaining -= got;
    if (!m_discarding) {
        m_received += got;
        if (m_setup.onProgress) m_setup.onProgress(m_id, double(m_received) / double(m_total));
        if (m_state != State::Receiving) return false;
    }
    if (m_remaining == 0) {
        switch (openNext()) {
            case Next::Open:
                break;
            case Next::Exhausted:
                finishOk();
                return true;  // on to dropping whatever follows
            case Next::Failed:
                return false;
        }
    }
    return true;
}

void IncomingTransfer::finishOk() {
    if (m_finished || m_state == State::Confirming) return;
    QString error;
    if (m_out.isOpen() && !m_out.close(&error)) {
        failFileSystem(error);  // never "OK" for data that did not reach the disk
        return;
    }
    // The transfer is done only once "OK" is with the system: a sender that has finished sending
    // (ended its side of the stream) still reads it, and a connection that breaks before it
    // can take it fails like a cut, so both sides agree that the transfer failed.
    m_state = State::Confirming;
    m_limit.start(Timing::ms(kStallLimitMs));
    if (m_socket->write(Wire::kOk) < 0) {
        fail(TransferError(TransferError::Code::network, m_socket->errorString()));
        return;
    }
    m_socket->flush();  // a failure here fails the transfer through errorOccurred
    confirmIfSent();
}

void IncomingTransfer::confirmIfSent() {
    if (m_state != State::Confirming || m_socket->bytesToWrite() > 0) return;
    if (m_socket->state() != Channel::State::Open) {
        fail(TransferError(TransferError::Code::network, m_socket->errorString()));
        return;
    }
    m_finished = true;
    m_state = State::Closing;
    m_limit.stop();
    if (m_socket->isReadChannelFinished())
        closeNow();
    else
        closeLater(Timing::ms(kOkCloseMs));
    if (m_setup.onDone) m_setup.onDone(m_id, m_created, std::nullopt);
}

void IncomingTransfer::refuse(bool sayNo) {
    answered();
    m_finished = true;
    m_state = State::Closing;
    m_limit.stop();
    if (sayNo) {
        m_socket->write(Wire::kNo);
        m_socket->flush();
    }
    closeLater(Timing::ms(kRefuseCloseMs));
}

void IncomingTransfer::fail(const TransferError& error) {
    if (m_finished) return;
    m_finished = true;
    m_state = State::Closing;
    m_limit.stop();
    answered();
    m_out.abandon();
    removeCreated();
    m_socket->abort();
    deleteLater();
    if (m_setup.onDone) m_setup.onDone(m_id, std::nullopt, error);
}

void IncomingTransfer::closeNow() {
    m_socket->skip(m_socket->bytesAvailable());
    m_socket->disconnectFromHost();  // after what is queued, if the peer takes it
    if (m_socket->state() == Channel::State::Closed) deleteLater();
}

void IncomingTransfer::closeLater(int delayMs) {
    QTimer::singleShot(delayMs, this, [this] {
        m_socket->disconnectFromHost();
        // What the peer has not taken by now (a reply of a few bytes) it never will.
        if (m_socket->state() != Channel::State::Closed) m_socket->abort();
        deleteLater();
    });
}

// Deletes every top-level item this transfer made, with what is inside; symbolic links are
// removed, never followed. Errors are ignored one path at a time.
void IncomingTransfer::removeCreated() {
    for (const QString& path : std::as_const(m_created)) {
        std::error_code ec;
        std::filesystem::remove_all(QFile::encodeName(path).toStdString(), ec);
    }
    m_created.clear();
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
      m_pending(std::make_shared<PendingCount>()) {}

TransferServer::~TransferServer() = default;

namespace {

// Hands each accepted connection's descriptor on as it comes.
class Listener : public QTcpServer {
public:
    Listener(std::function<void(int fd)> take, QObject* parent)
        : QTcpServer(parent), m_take(std::move(take)) {}

protected:
    void incomingConnection(qintptr fd) override { m_take(int(fd)); }

private:
    std::function<void(int fd)> m_take;
};

}  // namespace

bool TransferServer::isListening() const {
    return m_listener && m_listener->isListening();
}

quint16 TransferServer::start(QString* error) {
    if (isListening()) return m_port;
    auto setError = [error](const QString& text) {
        if (error) *error = text;
    };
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
    if (!listener->listen(QHostAddress::AnyIPv4, 0)) {
        setError(listener->errorString());
        delete listener;
        return 0;
    }
    m_listener = listener;
    m_port = listener->serverPort();
    return m_port;
}

void TransferServer::stop() {
    if (QTcpServer* listener = m_listener.data()) {
        listener->close();
        // Handshakes still under way end with it; accepted connections are no longer its.
        listener->deleteLater();
    }
    m_listener = nullptr;
    m_port = 0;
}

void TransferServer::setPendingLimits(int perAddress, int inAll) {
    m_pending->perAddress = perAddress;
    m_pending->inAll = inAll;
}

void TransferServer::_accept(int fd) {
    // Too many connections waiting for their answer: this one goes at once, before any work
    // (or memory) is spent on it.
    sockaddr_storage peer{};
    socklen_t length = sizeof peer;
    QHostAddress address;
    if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &length) == 0)
        address.setAddress(reinterpret_cast<const sockaddr*>(&peer));
    if (!m_pending->admit(address)) {
        ::close(fd);
        return;
    }
    auto* slot = new PendingSlot(m_pending, address);
    const QDeadlineTimer headerDeadline(Timing::ms(kHeaderLimitMs));
    if (!m_tls) {
        auto* channel = new Channel(fd);
        slot->setParent(channel);
        _handle(channel, false, slot, headerDeadline);
        return;
    }
    // A connection is taken once its handshake is through; one whose handshake fails or takes
    // too long goes at once, and gives its place back with it.
    auto* channel = new Channel(fd, m_tls, true, {}, Timing::ms(kHandshakeLimitMs), m_listener);
    slot->setParent(channel);
    connect(channel, &Channel::encrypted, this, [this, channel, slot, headerDeadline] {
        disconnect(channel, nullptr, this, nullptr);
        emit handshakeDone();
        _handle(channel, true, slot, headerDeadline);
    });
    connect(channel, &Channel::disconnected, this, [channel, slot] {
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

void TransferServer::_handle(Channel* connection, bool tls, PendingSlot* slot,
                             QDeadlineTimer headerDeadline) {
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
    // Not a child of the server: a connection runs on after stop() and after the server is gone.
    new IncomingTransfer(connection, std::move(setup), QCoreApplication::instance());
}

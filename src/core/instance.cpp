/*
 * Lets one copy of the app per user own a local socket, passes requests between copies as single
 * lines of JSON, and settles which program may receive. A starting copy calls claim(); when that
 * finds a running copy, handOver() can send it the paths, which arrive there through serve() and
 * the activated signal. Receivers are told apart in two ways: by a socket that merely has to
 * accept a connection, and by a lock on a file that also records the holder's program and port.
 * AppReceiving joins both for the app, taking the lock before the model listens and dropping it
 * once it does not.
 */
#include "core/instance.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLocalServer>
#include <QLocalSocket>
#include <QTimer>
#include <cerrno>

#include "core/model.h"
#include "protocol/server.h"
#include "util/errnotext.h"
#include "util/privatefile.h"
#include "util/timing.h"

namespace {

constexpr int kReplyLimitMs = 2000;  // a client that does not finish its line is dropped
// The most a client may have waiting unread, 1,048,576 bytes.
constexpr qint64 kMaxLine = 1 << 20;
constexpr qint64 kMaxRecord = 4096;  // what the receiver lock's file tells

// One request and its answer, each a line of compact JSON.
std::optional<QJsonObject> exchange(const QString& path, const QJsonObject& request,
                                    int timeoutMs) {
    if (!AppInstance::privateFolder(path)) return std::nullopt;  // not talking to a stranger
    QLocalSocket socket;
    socket.connectToServer(path);
    // The timeout applies to each wait separately, so a whole exchange can take several times
    // `timeoutMs`.
    if (!socket.waitForConnected(timeoutMs)) return std::nullopt;
    socket.write(QJsonDocument(request).toJson(QJsonDocument::Compact) + '\n');
    if (!socket.waitForBytesWritten(timeoutMs)) return std::nullopt;
    QByteArray line;
    // The answer may arrive in pieces. If the other side closes before sending a newline, the wait
    // fails and there is no answer.
    while (!line.contains('\n')) {
        if (!socket.waitForReadyRead(timeoutMs)) return std::nullopt;
        line += socket.readAll();
    }
    const QJsonDocument doc = QJsonDocument::fromJson(line.left(line.indexOf('\n')));
    if (!doc.isObject()) return std::nullopt;
    return doc.object();
}

}  // namespace

// For user 1000 this gives "/run/user/1000/tidewright/app" when XDG_RUNTIME_DIR is
// "/run/user/1000". Without a usable runtime folder the user id goes into the folder name, because
// the temporary folder is shared between users.
QString AppInstance::socketPath() {
    QString runtime = qEnvironmentVariable("XDG_RUNTIME_DIR");
    if (runtime.isEmpty() || !QDir(runtime).exists())
        return QDir::tempPath() + QStringLiteral("/tidewright-%1/app").arg(::getuid());
    return runtime + QStringLiteral("/tidewright/app");
}

// Makes the folder that holds the socket if needed, and accepts it only as a real folder of this
// user with mode 0700. Only the last level is created, so its parent must exist. Callers run this
// before connecting or listening, since whoever controls the folder controls which socket is found
// there.
bool AppInstance::privateFolder(const QString& socketPath, QString* why) {
    const QString folder = QFileInfo(socketPath).absolutePath();
    const QByteArray native = QFile::encodeName(folder);
    auto fail = [why, &folder](const QString& reason) {
        if (why) *why = folder + QStringLiteral(": ") + reason;
        return false;
    };
    // A folder that is already there is no error; the checks below decide whether it will do.
    // lstat() is used so that a link is seen as a link and not as its target.
    if (::mkdir(native.constData(), 0700) != 0 && errno != EEXIST) return fail(errnoText(errno));
    struct stat st;
    if (::lstat(native.constData(), &st) != 0) return fail(errnoText(errno));
    if (S_ISLNK(st.st_mode)) return fail(QStringLiteral("a symbolic link"));
    if (!S_ISDIR(st.st_mode)) return fail(QStringLiteral("not a folder"));
    if (st.st_uid != ::getuid())
        return fail(QStringLiteral("owned by user %1").arg(qulonglong(st.st_uid)));
    // A folder with mode 0755, for example, is narrowed to 0700. Device and inode are compared
    // first, so the mode is changed only on the very folder whose owner was checked above.
    if ((st.st_mode & 07777) != 0700) {
        // Ours, but open to others: closed through the folder itself, never through a link.
        const int fd = ::open(native.constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        struct stat opened;
        const bool same = fd >= 0 && ::fstat(fd, &opened) == 0 && opened.st_dev == st.st_dev &&
                          opened.st_ino == st.st_ino && ::fchmod(fd, 0700) == 0;
        if (fd >= 0) ::close(fd);
        if (!same) return fail(QStringLiteral("open to other users"));
    }
    return true;
}

AppInstance::AppInstance(QString path, QObject* parent)
    : QObject(parent), m_path(std::move(path)) {}

AppInstance::~AppInstance() = default;

// False means that another copy answered or that listening failed. True normally means this copy
// now listens; it is also returned when the folder cannot be used, with the reason in m_problem
// and no server made.
bool AppInstance::claim() {
    if (privateFolder(m_path)) {
        // This probe has to come before removeServer() below: removing the socket file of a live
        // copy would leave it running but out of reach.
        QLocalSocket probe;
        probe.connectToServer(m_path);
        if (probe.waitForConnected(500)) return false;  // a running copy answers
    }
    QString why;
    if (!privateFolder(m_path, &why)) {
        m_problem = why;
        return true;
    }
    QLocalServer::removeServer(m_path);  // left behind by a copy that ended
    m_server = new QLocalServer(this);
    m_server->setSocketOptions(QLocalServer::UserAccessOption);
    if (!m_server->listen(m_path)) {
        delete m_server;
        m_server = nullptr;
        return false;
    }
    connect(m_server, &QLocalServer::newConnection, this, &AppInstance::serve);
    return true;
}

// One signal may stand for several waiting connections, so the queue is emptied. Each client sends
// one line, gets one line back and is disconnected.
void AppInstance::serve() {
    while (QLocalSocket* client = m_server->nextPendingConnection()) {
        client->setParent(this);
        // The timer is a child of the socket and goes away with it, so it cannot fire on a deleted
        // client.
        auto* limit = new QTimer(client);
        limit->setSingleShot(true);
        connect(limit, &QTimer::timeout, client, &QLocalSocket::abort);
        // Timeout, oversized request and normal end all finish in a disconnect, which makes this
        // the one place where the socket is freed.
        connect(client, &QLocalSocket::disconnected, client, &QObject::deleteLater);
        connect(client, &QLocalSocket::readyRead, client, [this, client] {
            // Checked before looking for a newline, so a complete line is refused too if more than
            // the limit is waiting.
            if (client->bytesAvailable() > kMaxLine) {
                client->abort();
                return;
            }
            // An unfinished line stays in the socket's buffer until the next readyRead.
            if (!client->canReadLine()) return;
            // Text that is not a JSON object yields an empty object and so an empty command; like
            // an unknown command, it is answered with "{}".
            const QJsonDocument doc = QJsonDocument::fromJson(client->readLine());
            const QJsonObject request = doc.object();
            const QString command = request.value(QLatin1String("cmd")).toString();
            QJsonObject reply;
            if (command == u"activate") {
                QStringList paths;
                for (const QJsonValue& p : request.value(QLatin1String("paths")).toArray())
                    if (p.isString()) paths.append(p.toString());
                reply.insert(QStringLiteral("ok"), true);
                emit activated(paths);
            } else if (command == u"status") {
                // Without a callback set, the answer is that nothing is being received. The port
                // is added only while receiving.
                const bool receiving = isReceiving ? isReceiving() : false;
                reply.insert(QStringLiteral("receiving"), receiving);
                if (receiving && receivingPort)
                    reply.insert(QStringLiteral("port"), receivingPort());
            }
            client->write(QJsonDocument(reply).toJson(QJsonDocument::Compact) + '\n');
            // Closes only after the pending reply has been written, unlike abort(), which would
            // discard it.
            client->disconnectFromServer();
        });
        // Started once per connection and not extended by incoming data, so a client that trickles
        // bytes is still cut off.
        limit->start(Timing::ms(kReplyLimitMs));
    }
}

// True only when the running copy confirmed with "ok"; no answer, or one without that field, gives
// false.
bool AppInstance::handOver(const QStringList& paths, int timeoutMs) {
    QJsonObject request{{QStringLiteral("cmd"), QStringLiteral("activate")},
                        {QStringLiteral("paths"), QJsonArray::fromStringList(paths)}};
    const auto reply = exchange(m_path, request, timeoutMs);
    return reply && reply->value(QLatin1String("ok")).toBool();
}

QString AppInstance::receiverSocketPath() {
    return QFileInfo(socketPath()).absolutePath() + QStringLiteral("/receive");
}

// The returned server is the mark: it belongs to `owner`, and destroying it ends the mark. Nullptr
// means that the folder is unusable, another receiver answers or listening failed. As in claim(),
// the probe precedes the removal so that a live receiver's socket is not deleted.
QObject* AppInstance::markReceiving(QObject* owner, const QString& path) {
    if (!privateFolder(path) || receiverRunning(500, path)) return nullptr;
    QLocalServer::removeServer(path);  // left behind by a receiver that ended
    auto* server = new QLocalServer(owner);
    server->setSocketOptions(QLocalServer::UserAccessOption);
    if (!server->listen(path)) {
        delete server;
        return nullptr;
    }
    // Whoever asks only needs to reach it.
    connect(server, &QLocalServer::newConnection, server, [server] {
        while (QLocalSocket* client = server->nextPendingConnection()) {
            client->disconnectFromServer();
            client->deleteLater();
        }
    });
    return server;
}

// Being able to connect is the whole test. A socket file left by an ended program refuses the
// connection and counts as not running.
bool AppInstance::receiverRunning(int timeoutMs, const QString& path) {
    if (!privateFolder(path)) return false;
    QLocalSocket probe;
    probe.connectToServer(path);
    return probe.waitForConnected(timeoutMs);
}

// Nullopt means that no valid answer came, which is different from an answer of false.
std::optional<bool> AppInstance::askReceiving(int timeoutMs, const QString& path) {
    const auto reply =
        exchange(path, QJsonObject{{QStringLiteral("cmd"), QStringLiteral("status")}}, timeoutMs);
    if (!reply) return std::nullopt;
    return reply->value(QLatin1String("receiving")).toBool();
}

std::optional<quint16> AppInstance::askPort(int timeoutMs, const QString& path) {
    const auto reply =
        exchange(path, QJsonObject{{QStringLiteral("cmd"), QStringLiteral("status")}}, timeoutMs);
    if (!reply || !reply->value(QLatin1String("receiving")).toBool()) return std::nullopt;
    // A missing port reads as 0 and is rejected with other values out of range. Without the upper
    // check, 70000 would wrap to 4464 in the conversion.
    const int port = reply->value(QLatin1String("port")).toInt();
    if (port <= 0 || port > 65535) return std::nullopt;
    return quint16(port);
}

// ---------------------------------------------------------------------------------------------
// The receiver lock

namespace {

// The lock's file, opened below its folder without following a link at its end (made when
// `create`); -1 with *why set when it is missing or cannot be trusted.
int openLockFile(const QString& path, bool create, QString* why) {
    auto fail = [why](const QString& reason) {
        if (why) *why = reason;
        return -1;
    };
    const QString folder = QFileInfo(path).absolutePath();
    if (create) {
        QString made;
        if (!makePrivateFolder(folder, &made)) return fail(made);
    }
    // The folder is opened once, then checked and used through this descriptor, so replacing the
    // path meanwhile cannot lead to a different folder.
    const int dir =
        ::open(QFile::encodeName(folder).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir < 0) return fail(folder + QStringLiteral(": ") + errnoText(errno));
    struct stat st;
    // Others may read the folder but not write to it: 0755 passes, while 0775 fails because 0775 &
    // 022 is 020.
    if (::fstat(dir, &st) != 0 || st.st_uid != ::geteuid() || (st.st_mode & 022) != 0) {
        ::close(dir);
        return fail(folder + QStringLiteral(": not this user's alone"));
    }
    const QByteArray name = QFile::encodeName(QFileInfo(path).fileName());
    // Without waiting: a pipe put in its place would hold the opening up.
    const int flags =
        (create ? O_RDWR | O_CREAT : O_RDONLY) | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY | O_NONBLOCK;
    // Mode 0600 applies only to a file made here. An existing one that is open to others is
    // narrowed below when `create` is set; a mere reader leaves the mode alone.
    const int fd = ::openat(dir, name.constData(), flags, 0600);
    // Kept because close() may overwrite errno.
    const int openError = errno;
    ::close(dir);
    if (fd < 0)
        return fail(
            path + QStringLiteral(": ") +
            (openError == ELOOP ? QStringLiteral("a symbolic link") : errnoText(openError)));
    // Not a regular file of this user's (a pipe, a device, a file someone else made): unused.
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid() ||
        (create && (st.st_mode & 077) != 0 && ::fchmod(fd, 0600) != 0)) {
        ::close(fd);
        return fail(path + QStringLiteral(": not a file of this user's alone"));
    }
    return fd;
}

// The braces also zero l_pid, which the F_OFD_ commands require.
struct flock wholeFile(short type) {
    struct flock lock {};
    lock.l_type = type;
    lock.l_whence = SEEK_SET;
    lock.l_start = 0;
    lock.l_len = 0;  // to the end, however long
    return lock;
}

}  // namespace

QString ReceiverLock::pathIn(const QString& appSupportFolder) {
    return appSupportFolder + QStringLiteral("/receiving.lock");
}

ReceiverLock::ReceiverLock(QString path, Program program)
    : m_path(std::move(path)), m_program(program) {}

ReceiverLock::~ReceiverLock() {
    release();
}

// Does not wait for the lock. Calling it again while holding the lock changes nothing and returns
// taken. `why` is filled in for unusable, not for held.
ReceiverLock::Take ReceiverLock::take(QString* why) {
    if (m_fd >= 0) return Take::taken;
    const int fd = openLockFile(m_path, true, why);
    if (fd < 0) return Take::unusable;
    struct flock lock = wholeFile(F_WRLCK);
    // This kind of lock belongs to the open file and not to the process, so two ReceiverLock
    // objects in one program exclude each other as well.
    if (::fcntl(fd, F_OFD_SETLK, &lock) != 0) {
        const int error = errno;
        ::close(fd);
        if (error == EAGAIN || error == EACCES) return Take::held;
        if (why) *why = m_path + QStringLiteral(": ") + errnoText(error);
        return Take::unusable;
    }
    m_fd = fd;
    // The file may still tell the previous holder's port, so a record without one is written at
    // once.
    m_port = 0;
    record();
    return Take::taken;
}

// The file stays, with its last record in it; holder() disregards that once the lock is free.
// Deleting the file could let two programs lock different files under the same name.
void ReceiverLock::release() {
    if (m_fd < 0) return;
    ::close(m_fd);  // the lock goes with the file's last descriptor
    m_fd = -1;
}

void ReceiverLock::setPort(quint16 port) {
    // follow() calls this on every change of the model, so an unchanged port costs no write.
    if (m_fd < 0 || port == m_port) return;
    m_port = port;
    record();
}

// Written in place and then cut to length; one who reads in between finds no record and asks
// again later. A write that fails leaves the lock held: only the port goes untold.
void ReceiverLock::record() {
    QJsonObject record{{QStringLiteral("program"),
                        m_program == Program::app ? QStringLiteral("app") : QStringLiteral("cli")}};
    if (m_port != 0) record.insert(QStringLiteral("port"), m_port);
    const QByteArray bytes = QJsonDocument(record).toJson(QJsonDocument::Compact) + '\n';
    // Writing the 18 bytes of {"program":"app"} over a 31-byte record with a port leaves 13 old
    // bytes behind. Until the cut, that does not parse as JSON.
    if (::pwrite(m_fd, bytes.constData(), size_t(bytes.size()), 0) == bytes.size())
        (void)::ftruncate(m_fd, bytes.size());
}

// Nullopt means that nobody holds the lock. A holder whose record cannot be read is still
// reported, with the default program and no port.
std::optional<ReceiverLock::Holder> ReceiverLock::holder(const QString& path) {
    const int fd = openLockFile(path, false, nullptr);
    if (fd < 0) return std::nullopt;
    // Asked without taking a lock of its own, so that asking never stands in a receiver's way.
    struct flock lock = wholeFile(F_WRLCK);
    // The call sets l_type to F_UNLCK if a write lock could be had, and otherwise describes the
    // lock in the way. A lock taken in this same process through another descriptor is reported
    // too.
    const bool held = ::fcntl(fd, F_OFD_GETLK, &lock) == 0 && lock.l_type != F_UNLCK;
    QByteArray bytes;
    if (held) {
        bytes.resize(kMaxRecord);
        const ssize_t got = ::pread(fd, bytes.data(), size_t(bytes.size()), 0);
        bytes.resize(got > 0 ? int(got) : 0);
    }
    ::close(fd);
    if (!held) return std::nullopt;
    Holder holder;
    const QJsonObject record = QJsonDocument::fromJson(bytes.trimmed()).object();
    if (record.value(QLatin1String("program")).toString() == u"cli")
        holder.program = Program::commandLine;
    const int port = record.value(QLatin1String("port")).toInt();
    if (port > 0 && port <= 65535) holder.port = quint16(port);
    return holder;
}

// ---------------------------------------------------------------------------------------------
// The app's turn to receive

AppReceiving::AppReceiving(AppModel& model, const QString& lockPath, QString receiverSocket,
                           QObject* parent)
    : QObject(parent),
      m_model(model),
      m_lock(lockPath, ReceiverLock::Program::app),
      m_receiverSocket(std::move(receiverSocket)) {
    // Asking has an effect: when the answer is that nobody else receives, mayReceive() has
    // normally taken the lock as well.
    m_model.otherReceiver = [this] { return !mayReceive(); };
    m_check.setInterval(Timing::ms(kCheckMs));
    // Polls only while another program receives. The check that finds the way free already holds
    // the lock when it tells the model.
    connect(&m_check, &QTimer::timeout, this,
            [this] { m_model.setReceivingElsewhere(!mayReceive()); });
    connect(&m_model, &AppModel::receivingElsewhereChanged, this, [this](bool elsewhere) {
        if (elsewhere)
            m_check.start();
        else
            m_check.stop();
    });
    // Looked at once the model has settled: between taking the lock and listening it may
    // notify, and is not listening yet then.
    connect(&m_model, &AppModel::changed, this, &AppReceiving::follow, Qt::QueuedConnection);
}

// Asks the receiver's socket first, so the lock is left alone while a receiver answers there.
// After true, the lock stays held until follow() finds the model not listening.
bool AppReceiving::mayReceive() {
    if (AppInstance::receiverRunning(500, m_receiverSocket)) return false;
    QString why;
    switch (m_lock.take(&why)) {
        case ReceiverLock::Take::taken:
            return true;
        case ReceiverLock::Take::held:
            return false;
        // A lock that cannot be used does not keep the app from receiving. The reason is signalled
        // once per object, although the check may run many times.
        case ReceiverLock::Take::unusable:
            if (!m_toldUnusable) {
                m_toldUnusable = true;
                emit lockUnusable(why);
            }
            return true;
    }
    return true;
}

// Brings the lock in line with the server: the port is recorded while it listens, and the lock is
// given up when there is no server or it has stopped.
void AppReceiving::follow() {
    if (m_model.server() && m_model.server()->isListening())
        m_lock.setPort(m_model.port());
    else
        m_lock.release();
}

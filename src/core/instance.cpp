/*
 * Lets processes of one user find each other through local sockets and trade one JSON line each
 * way. claim() sets up the listening side and serve() answers it, while handOver(), askReceiving()
 * and askPort() are clients that go through exchange(). A second socket, made by markReceiving()
 * and probed by receiverRunning(), carries no data: reaching it is the whole answer. Both sides
 * check the folder with privateFolder() before they touch a socket in it. A socket file is removed
 * only after a probe found nobody behind it.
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

#include "util/errnotext.h"
#include "util/timing.h"

namespace {

constexpr int kReplyLimitMs = 2000;  // a client that does not finish its line is dropped
constexpr qint64 kMaxLine = 1 << 20;

// One request and its answer, each a line of compact JSON.
std::optional<QJsonObject> exchange(const QString& path, const QJsonObject& request,
                                    int timeoutMs) {
    // The limit applies to each wait below separately, so connecting, writing and reading together
    // can take longer than timeoutMs.
    if (!AppInstance::privateFolder(path)) return std::nullopt;  // not talking to a stranger
    QLocalSocket socket;
    socket.connectToServer(path);
    if (!socket.waitForConnected(timeoutMs)) return std::nullopt;
    socket.write(QJsonDocument(request).toJson(QJsonDocument::Compact) + '\n');
    if (!socket.waitForBytesWritten(timeoutMs)) return std::nullopt;
    QByteArray line;
    // A socket is a stream and the reply may come in pieces, so reading goes on until the newline;
    // anything after it is ignored.
    while (!line.contains('\n')) {
        if (!socket.waitForReadyRead(timeoutMs)) return std::nullopt;
        line += socket.readAll();
    }
    const QJsonDocument doc = QJsonDocument::fromJson(line.left(line.indexOf('\n')));
    if (!doc.isObject()) return std::nullopt;
    return doc.object();
}

}  // namespace

// User 1000 without a runtime folder gets "/tmp/tidewright-1000/app" when the temporary folder is
// /tmp. Either way only the last folder may be missing, which is all that the single mkdir in
// privateFolder() can make.
QString AppInstance::socketPath() {
    QString runtime = qEnvironmentVariable("XDG_RUNTIME_DIR");
    if (runtime.isEmpty() || !QDir(runtime).exists())
        return QDir::tempPath() + QStringLiteral("/tidewright-%1/app").arg(::getuid());
    return runtime + QStringLiteral("/tidewright/app");
}

bool AppInstance::privateFolder(const QString& socketPath, QString* why) {
    const QString folder = QFileInfo(socketPath).absolutePath();
    const QByteArray native = QFile::encodeName(folder);
    auto fail = [why, &folder](const QString& reason) {
        if (why) *why = folder + QStringLiteral(": ") + reason;
        return false;
    };
    // Creating first and accepting EEXIST leaves no gap between a check and the creation. Whatever
    // is there, new or old, is then judged by lstat.
    if (::mkdir(native.constData(), 0700) != 0 && errno != EEXIST) return fail(errnoText(errno));
    struct stat st;
    if (::lstat(native.constData(), &st) != 0) return fail(errnoText(errno));
    if (S_ISLNK(st.st_mode)) return fail(QStringLiteral("a symbolic link"));
    if (!S_ISDIR(st.st_mode)) return fail(QStringLiteral("not a folder"));
    if (st.st_uid != ::getuid())
        return fail(QStringLiteral("owned by user %1").arg(qulonglong(st.st_uid)));
    // The mask takes in the special bits as well, so 0755 and 01700 both count as different from
    // 0700 and are corrected.
    if ((st.st_mode & 07777) != 0700) {
        // Ours, but open to others: closed through the folder itself, never through a link.
        const int fd = ::open(native.constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        struct stat opened;
        // Device and inode must match what lstat saw, so that the mode is changed on the folder
        // that was checked and not on one swapped in since.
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

// True means this copy should run, with or without a server; m_server stays null when the folder
// was refused. False covers a failed listen as well as a copy that answered.
bool AppInstance::claim() {
    if (privateFolder(m_path)) {
        QLocalSocket probe;
        probe.connectToServer(m_path);
        if (probe.waitForConnected(500)) return false;  // a running copy answers
    }
    QString why;
    // Asked again to get the reason, since a refused folder skips the probe above and ends up
    // here.
    if (!privateFolder(m_path, &why)) {
        m_problem = why;
        return true;
    }
    // Must come after the probe: removing the file of a live server would leave that copy running
    // but out of reach.
    QLocalServer::removeServer(m_path);  // left behind by a copy that ended
    m_server = new QLocalServer(this);
    // Has to be set before listen(), which creates the socket with these permissions.
    m_server->setSocketOptions(QLocalServer::UserAccessOption);
    if (!m_server->listen(m_path)) {
        delete m_server;
        m_server = nullptr;
        return false;
    }
    connect(m_server, &QLocalServer::newConnection, this, &AppInstance::serve);
    return true;
}

void AppInstance::serve() {
    // One signal may stand for several waiting connections, so the queue is emptied.
    while (QLocalSocket* client = m_server->nextPendingConnection()) {
        client->setParent(this);
        // Owned by the client, so it goes when the client does and cannot fire on a deleted
        // socket.
        auto* limit = new QTimer(client);
        limit->setSingleShot(true);
        connect(limit, &QTimer::timeout, client, &QLocalSocket::abort);
        connect(client, &QLocalSocket::disconnected, client, &QObject::deleteLater);
        connect(client, &QLocalSocket::readyRead, client, [this, client] {
            // Checked before looking for a newline, so that a client that never sends one cannot
            // fill memory.
            if (client->bytesAvailable() > kMaxLine) {
                client->abort();
                return;
            }
            // Half a line stays in the socket's buffer until the next readyRead.
            if (!client->canReadLine()) return;
            // Broken JSON becomes an empty object and matches no command; the client then gets
            // "{}", which handOver() reads as a failure.
            const QJsonDocument doc = QJsonDocument::fromJson(client->readLine());
            const QJsonObject request = doc.object();
            const QString command = request.value(QLatin1String("cmd")).toString();
            QJsonObject reply;
            if (command == u"activate") {
                QStringList paths;
                for (const QJsonValue& p : request.value(QLatin1String("paths")).toArray())
                    if (p.isString()) paths.append(p.toString());
                reply.insert(QStringLiteral("ok"), true);
                // Slots connected directly run here, before the reply is written, so a slow one
                // uses up the time that handOver() waits.
                emit activated(paths);
            } else if (command == u"status") {
                // Calling an empty std::function would throw, so an unset callback counts as not
                // receiving.
                const bool receiving = isReceiving ? isReceiving() : false;
                reply.insert(QStringLiteral("receiving"), receiving);
                if (receiving && receivingPort)
                    reply.insert(QStringLiteral("port"), receivingPort());
            }
            client->write(QJsonDocument(reply).toJson(QJsonDocument::Compact) + '\n');
            // Closes once the reply has been written: one request per connection.
            client->disconnectFromServer();
        });
        limit->start(Timing::ms(kReplyLimitMs));
    }
}

bool AppInstance::handOver(const QStringList& paths, int timeoutMs) {
    QJsonObject request{{QStringLiteral("cmd"), QStringLiteral("activate")},
                        {QStringLiteral("paths"), QJsonArray::fromStringList(paths)}};
    const auto reply = exchange(m_path, request, timeoutMs);
    return reply && reply->value(QLatin1String("ok")).toBool();
}

QString AppInstance::receiverSocketPath() {
    return QFileInfo(socketPath()).absolutePath() + QStringLiteral("/receive");
}

// The returned object is the mark itself: deleting it, or its owner, closes the socket and lets
// another receiver start.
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
        // Clients are closed without a reply, so askReceiving() on this path gives nullopt even
        // while the receiver runs.
        while (QLocalSocket* client = server->nextPendingConnection()) {
            client->disconnectFromServer();
            client->deleteLater();
        }
    });
    return server;
}

bool AppInstance::receiverRunning(int timeoutMs, const QString& path) {
    if (!privateFolder(path)) return false;
    QLocalSocket probe;
    probe.connectToServer(path);
    // Connecting is enough, even if the receiver's event loop is busy and has not picked the
    // client up yet.
    return probe.waitForConnected(timeoutMs);
}

std::optional<bool> AppInstance::askReceiving(int timeoutMs, const QString& path) {
    const auto reply =
        exchange(path, QJsonObject{{QStringLiteral("cmd"), QStringLiteral("status")}}, timeoutMs);
    // No answer is kept apart from the answer "not receiving", which is false.
    if (!reply) return std::nullopt;
    return reply->value(QLatin1String("receiving")).toBool();
}

std::optional<quint16> AppInstance::askPort(int timeoutMs, const QString& path) {
    const auto reply =
        exchange(path, QJsonObject{{QStringLiteral("cmd"), QStringLiteral("status")}}, timeoutMs);
    if (!reply || !reply->value(QLatin1String("receiving")).toBool()) return std::nullopt;
    const int port = reply->value(QLatin1String("port")).toInt();
    // A missing port reads as 0 and is refused here. The upper bound matters because the cast
    // would wrap: 70000 would become 4464.
    if (port <= 0 || port > 65535) return std::nullopt;
    return quint16(port);
}

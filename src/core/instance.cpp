#include "core/instance.h"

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

#include "util/timing.h"

namespace {

constexpr int kReplyLimitMs = 2000;  // a client that does not finish its line is dropped
constexpr qint64 kMaxLine = 1 << 20;

// One request and its answer, each a line of compact JSON.
std::optional<QJsonObject> exchange(const QString& path, const QJsonObject& request,
                                    int timeoutMs) {
    QLocalSocket socket;
    socket.connectToServer(path);
    if (!socket.waitForConnected(timeoutMs)) return std::nullopt;
    socket.write(QJsonDocument(request).toJson(QJsonDocument::Compact) + '\n');
    if (!socket.waitForBytesWritten(timeoutMs)) return std::nullopt;
    QByteArray line;
    while (!line.contains('\n')) {
        if (!socket.waitForReadyRead(timeoutMs)) return std::nullopt;
        line += socket.readAll();
    }
    const QJsonDocument doc = QJsonDocument::fromJson(line.left(line.indexOf('\n')));
    if (!doc.isObject()) return std::nullopt;
    return doc.object();
}

}  // namespace

QString AppInstance::socketPath() {
    QString runtime = qEnvironmentVariable("XDG_RUNTIME_DIR");
    if (runtime.isEmpty() || !QDir(runtime).exists())
        return QDir::tempPath() + QStringLiteral("/tidewright-%1/app").arg(::getuid());
    return runtime + QStringLiteral("/tidewright/app");
}

AppInstance::AppInstance(QString path, QObject* parent)
    : QObject(parent), m_path(std::move(path)) {}

AppInstance::~AppInstance() = default;

bool AppInstance::claim() {
    {
        QLocalSocket probe;
        probe.connectToServer(m_path);
        if (probe.waitForConnected(500)) return false;  // a running copy answers
    }
    const QString folder = QFileInfo(m_path).absolutePath();
    QDir().mkpath(folder);
    QFile::setPermissions(folder, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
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

void AppInstance::serve() {
    while (QLocalSocket* client = m_server->nextPendingConnection()) {
        client->setParent(this);
        auto* limit = new QTimer(client);
        limit->setSingleShot(true);
        connect(limit, &QTimer::timeout, client, &QLocalSocket::abort);
        connect(client, &QLocalSocket::disconnected, client, &QObject::deleteLater);
        connect(client, &QLocalSocket::readyRead, client, [this, client] {
            if (client->bytesAvailable() > kMaxLine) {
                client->abort();
                return;
            }
            if (!client->canReadLine()) return;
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
                reply.insert(QStringLiteral("receiving"), isReceiving ? isReceiving() : false);
            }
            client->write(QJsonDocument(reply).toJson(QJsonDocument::Compact) + '\n');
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

std::optional<bool> AppInstance::askReceiving(int timeoutMs, const QString& path) {
    const auto reply =
        exchange(path, QJsonObject{{QStringLiteral("cmd"), QStringLiteral("status")}}, timeoutMs);
    if (!reply) return std::nullopt;
    return reply->value(QLatin1String("receiving")).toBool();
}

#include "ui/desktop.h"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QDesktopServices>
#include <QDirIterator>
#include <QFileInfo>

namespace panel {

QStringList shareList(const QString& path, bool isDir) {
    if (!isDir) return {path};
    QStringList files;
    // Symbolic-link loops are detected and skipped by the iterator.
    QDirIterator it(path, QDir::Files | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot,
                    QDirIterator::Subdirectories | QDirIterator::FollowSymlinks);
    while (it.hasNext()) {
        const QString file = it.next();
        if (QFileInfo(file).isFile()) files.append(file);
    }
    return files;
}

void openWithDefaultApp(const QUrl& url) {
    QDesktopServices::openUrl(url);
}

void showInFileManager(const QStringList& paths) {
    if (paths.isEmpty()) return;
    const QString folder = QFileInfo(paths.first()).absolutePath();
    auto fallback = [folder] { QDesktopServices::openUrl(QUrl::fromLocalFile(folder)); };
    QDBusConnection bus = QDBusConnection::sessionBus();
    if (!bus.isConnected()) {
        fallback();
        return;
    }
    QStringList uris;
    for (const QString& path : paths) uris.append(QUrl::fromLocalFile(path).toString());
    QDBusMessage call = QDBusMessage::createMethodCall(
        QStringLiteral("org.freedesktop.FileManager1"),
        QStringLiteral("/org/freedesktop/FileManager1"),
        QStringLiteral("org.freedesktop.FileManager1"), QStringLiteral("ShowItems"));
    call << uris << QString();
    auto* watcher = new QDBusPendingCallWatcher(bus.asyncCall(call));
    QObject::connect(watcher, &QDBusPendingCallWatcher::finished, watcher,
                     [fallback](QDBusPendingCallWatcher* w) {
                         if (w->isError()) fallback();
                         w->deleteLater();
                     });
}

}  // namespace panel

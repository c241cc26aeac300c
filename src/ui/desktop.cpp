/*
 * Helpers for handing files to the desktop: listing what a path holds for sharing, opening a URL
 * and showing files in the file manager. They keep no state between calls. Opening a local file
 * first looks through the association lists for an application of its type, and goes on to the
 * desktop only when one is listed. Showing files is asynchronous and falls back to opening their
 * folder.
 */
#include "ui/desktop.h"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QDesktopServices>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QMimeDatabase>
#include <QSet>
#include <QStandardPaths>

namespace panel {

// A path that is not a folder is returned unchecked. An empty folder gives an empty list, and
// subfolders appear only through the files in them.
QStringList shareList(const QString& path, bool isDir) {
    if (!isDir) return {path};
    QStringList files;
    // Symbolic-link loops are detected and skipped by the iterator.
    QDirIterator it(path, QDir::Files | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot,
                    QDirIterator::Subdirectories | QDirIterator::FollowSymlinks);
    while (it.hasNext()) {
        const QString file = it.next();
        // The System filter also lets through broken links, sockets and devices; isFile() follows
        // links and keeps only regular files.
        if (QFileInfo(file).isFile()) files.append(file);
    }
    return files;
}

namespace {

// The types an application may declare for a file of `mimeType`: the type, its aliases and
// every type it derives from.
QSet<QString> typesOf(const QString& mimeType) {
    // Starts with the given name, so a type the database does not know can still match literally.
    // For text/x-csrc the ancestors add text/plain, so a plain text editor counts.
    QSet<QString> types{mimeType};
    const QMimeType type = QMimeDatabase().mimeTypeForName(mimeType);
    if (type.isValid()) {
        types.insert(type.name());
        for (const QString& name : type.aliases()) types.insert(name);
        for (const QString& name : type.allAncestors()) types.insert(name);
    }
    return types;
}

// Whether a line "type=app.desktop;…" of a group in `groups` of the file at `path` names one of
// `types` with at least one application.
bool listsAny(const QString& path, const QSet<QString>& types, const QStringList& groups) {
    QFile file(path);
    // A file that cannot be opened counts as listing nothing, since many of the searched folders
    // have none.
    if (!file.open(QIODevice::ReadOnly | QIODevice::Text)) return false;
    bool inGroup = false;
    while (!file.atEnd()) {
        // The limit bounds the memory for one line; a longer line arrives in pieces.
        const QString line = QString::fromUtf8(file.readLine(64 * 1024)).trimmed();
        // Each header switches matching on or off, so entries under a group such as "[Removed
        // Associations]" are passed over.
        if (line.startsWith(u'[')) {
            inGroup = groups.contains(line);
            continue;
        }
        if (!inGroup) continue;
        const qsizetype eq = line.indexOf(u'=');
        if (eq <= 0 || !types.contains(line.left(eq).trimmed())) continue;
        // "image/png=;" leaves nothing once the semicolons are gone and does not count, while
        // "image/png=viewer.desktop;" does. Whether that application is installed is not checked.
        if (!line.mid(eq + 1).trimmed().remove(u';').isEmpty()) return true;
    }
    return false;
}

}  // namespace

// Tells whether some application is listed, not which one would be used. The order of folders
// therefore does not affect the answer.
bool hasApplicationFor(const QString& mimeType, const QStringList& dataDirs,
                       const QStringList& configDirs) {
    const QSet<QString> types = typesOf(mimeType);
    const QStringList chosen{QStringLiteral("[Default Applications]"),
                             QStringLiteral("[Added Associations]")};
    for (const QString& dir : configDirs)
        if (listsAny(dir + QStringLiteral("/mimeapps.list"), types, chosen)) return true;
    for (const QString& dir : dataDirs) {
        if (listsAny(dir + QStringLiteral("/applications/mimeapps.list"), types, chosen))
            return true;
        if (listsAny(dir + QStringLiteral("/applications/mimeinfo.cache"), types,
                     {QStringLiteral("[MIME Cache]")}))
            return true;
    }
    return false;
}

bool openWithDefaultApp(const QUrl& url) {
    // Folders and URLs that are not local files skip the check and go straight to the desktop.
    if (url.isLocalFile() && !QFileInfo(url.toLocalFile()).isDir()) {
        const QString type = QMimeDatabase().mimeTypeForFile(url.toLocalFile()).name();
        const QStringList data =
            QStandardPaths::standardLocations(QStandardPaths::GenericDataLocation);
        const QStringList config =
            QStandardPaths::standardLocations(QStandardPaths::GenericConfigLocation);
        if (!hasApplicationFor(type, data, config)) return false;
    }
    return QDesktopServices::openUrl(url);
}

void showInFileManager(const QStringList& paths) {
    if (paths.isEmpty()) return;
    const QString folder = QFileInfo(paths.first()).absolutePath();
    // Holds its own copy of the folder, because it may run after this function has returned. Only
    // the first path decides which folder opens.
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
    // The call does not block. The watcher has no parent, so it deletes itself once the reply or
    // an error has come in.
    auto* watcher = new QDBusPendingCallWatcher(bus.asyncCall(call));
    QObject::connect(watcher, &QDBusPendingCallWatcher::finished, watcher,
                     [fallback](QDBusPendingCallWatcher* w) {
                         if (w->isError()) fallback();
                         w->deleteLater();
                     });
}

}  // namespace panel

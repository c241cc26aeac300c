#pragma once
// Desktop services of the window: opening a file with its default application, and showing
// items in the file manager (Linux desktops have no share sheet; the file manager, with the item
// selected, is where the user takes it on from).

#include <QObject>
#include <QStringList>
#include <QUrl>

namespace panel {

// The files that sharing `path` hands on: the file itself, or every regular file below a folder
// at any depth (symbolic links followed), in listing order. Empty for an empty folder.
QStringList shareList(const QString& path, bool isDir);

// Opens `url` with the desktop's default application. False when no installed application
// takes a local file of its type (nothing is started then) or when the opener did not start.
bool openWithDefaultApp(const QUrl& url);

// Whether some installed application declares that it opens `mimeType` or a type it derives
// from, by the desktop's associations (mimeapps.list) and the applications' own lists
// (mimeinfo.cache) in `dataDirs` and `configDirs`.
bool hasApplicationFor(const QString& mimeType, const QStringList& dataDirs,
                       const QStringList& configDirs);

// Asks the file manager (org.freedesktop.FileManager1.ShowItems) to show `paths` selected; where
// no file manager answers, opens the folder holding the first of them.
void showInFileManager(const QStringList& paths);

}  // namespace panel

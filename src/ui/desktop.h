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

// Opens `url` with the desktop's default application; the outcome is not looked at.
void openWithDefaultApp(const QUrl& url);

// Asks the file manager (org.freedesktop.FileManager1.ShowItems) to show `paths` selected; where
// no file manager answers, opens the folder holding the first of them.
void showInFileManager(const QStringList& paths);

}  // namespace panel

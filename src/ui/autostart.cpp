/*
 * Keeps the login setting in one desktop entry on disk and nowhere else: a query reads the file
 * again and a change writes or removes it, so no copy in memory can go stale.
 */
#include "ui/autostart.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSaveFile>
#include <QStandardPaths>

namespace panel {

namespace {
const char kEntry[] =
    "[Desktop Entry]\n"
    "Type=Application\n"
    "Name=Tidewright\n"
    "Comment=Receive files from your other devices in the background\n"
    "Exec=tidewright --hidden\n"
    "Icon=tidewright\n"
    "Terminal=false\n"
    "X-GNOME-Autostart-enabled=true\n";
}  // namespace

QString autostartPath() {
    return QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation) +
           QStringLiteral("/autostart/tidewright.desktop");
}

bool startsAtLogin() {
    QFile file(autostartPath());
    if (!file.open(QIODevice::ReadOnly)) return false;
    const QByteArray text = file.readAll();
    // The newline before `Hidden` lets it match only at the start of a line, not inside a longer
    // key.
    return !text.contains("\nHidden=true") && !text.contains("X-GNOME-Autostart-enabled=false");
}

bool setStartAtLogin(bool on, QString* error) {
    const QString path = autostartPath();
    if (!on) {
        // An entry that is already absent counts as removed, so switching off twice succeeds.
        if (!QFileInfo::exists(path) || QFile::remove(path)) return true;
        if (error) *error = path;
        return false;
    }
    QDir().mkpath(QFileInfo(path).absolutePath());
    // QSaveFile replaces the old entry only at commit(), so a failed write leaves that entry
    // whole.
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly) || file.write(kEntry) < 0 || !file.commit()) {
        if (error) *error = file.errorString();
        return false;
    }
    return true;
}

}  // namespace panel

/*
 * Writes, removes and checks the desktop entry that starts the app at login. The file is the only
 * state: setStartAtLogin() writes it whole or removes it, and startsAtLogin() reads it afresh on
 * each call, so a change made by the desktop counts too.
 */
#include "ui/autostart.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSaveFile>
#include <QStandardPaths>

#include "l10n/l10n.h"
#include "ui/language.h"

namespace panel {

namespace {
// The entry, with its description in every language of the catalogue (the keys the desktop
// reads: Comment[de], Comment[zh_CN]...).
QByteArray entry() {
    QString text = QStringLiteral(
        "[Desktop Entry]\n"
        "Type=Application\n"
        "Name=Tidewright\n");
    const QString key = QStringLiteral("autostart.comment");
    for (const auto& [code, table] : L::texts()) {
        QString comment;
        for (const auto& [k, value] : table)
            if (k == key) comment = value;
        if (comment.isEmpty()) continue;
        // A value ends at its line feed; a break inside the text would leave a stray line in the
        // entry.
        comment.replace(QLatin1Char('\n'), QLatin1Char(' '));
        // The key without a language is the fallback where no Comment[..] fits.
        if (code == QLatin1String("en")) {
            text += QStringLiteral("Comment=") + comment + QLatin1Char('\n');
            continue;
        }
        text += QStringLiteral("Comment[%1]=%2\n").arg(localeNameOf(code), comment);
    }
    text += QStringLiteral(
        "Exec=tidewright --hidden\n"
        "Icon=tidewright\n"
        "Terminal=false\n"
        "X-GNOME-Autostart-enabled=true\n");
    return text.toUtf8();
}
}  // namespace

QString autostartPath() {
    return QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation) +
           QStringLiteral("/autostart/tidewright.desktop");
}

bool startsAtLogin() {
    QFile file(autostartPath());
    if (!file.open(QIODevice::ReadOnly)) return false;
    const QByteArray text = file.readAll();
    // Either mark switches the entry off although the file exists.
    return !text.contains("\nHidden=true") && !text.contains("X-GNOME-Autostart-enabled=false");
}

bool setStartAtLogin(bool on, QString* error) {
    const QString path = autostartPath();
    if (!on) {
        // An entry that is not there counts as removed.
        if (!QFileInfo::exists(path) || QFile::remove(path)) return true;
        if (error) *error = path;
        return false;
    }
    QDir().mkpath(QFileInfo(path).absolutePath());
    // The old entry is replaced only by commit(), so a failed write leaves it as it was.
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly) || file.write(entry()) < 0 || !file.commit()) {
        if (error) *error = file.errorString();
        return false;
    }
    return true;
}

}  // namespace panel

/*
 * Keeps a capped, newest-first list of received files in memory and carries out deleting, trashing
 * and restoring on disk. scan() rebuilds the list from the save folder, while add() puts new
 * arrivals on top without listing the folder again. Entries are matched by the exact text of their
 * path, so one file stays one entry only if its path is spelled the way scan() builds it.
 * restore() works from the path that trash() returned.
 */
#include "core/inbox.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <algorithm>
#include <filesystem>

// The floating-point loop only picks the unit and its divisor; the printed number is computed from
// the exact byte count. It stops at TB, so 5,000,000,000,000,000 bytes read "5000 TB".
QString formatBytes(qint64 bytes) {
    static const char* const units[] = {"B", "KB", "MB", "GB", "TB"};
    int index = 0;
    double value = static_cast<double>(bytes);
    __int128 divisor = 1;
    while (value >= 1000 && index < 4) {
        value /= 1000;
        ++index;
        divisor *= 1000;
    }
    if (index == 0) return QString::number(bytes) + QStringLiteral(" B");
    // Round in integers so that ties (12.5, 1.25) always go to the larger result.
    const __int128 b = bytes;
    // Adding half a divisor before dividing rounds half up: 1250 bytes give (25000 + 1000) / 2000
    // = 13 tenths, "1.3 KB".
    if (value < 10) {
        const qint64 tenths = static_cast<qint64>((b * 20 + divisor) / (divisor * 2));
        return QStringLiteral("%1.%2 %3")
            .arg(tenths / 10)
            .arg(tenths % 10)
            .arg(QLatin1String(units[index]));
    }
    // 12500 bytes give (25000 + 1000) / 2000 = 13, "13 KB". Doubling a count near the top of
    // qint64 would overflow 64 bits, hence the 128-bit operands.
    const qint64 whole = static_cast<qint64>((b * 2 + divisor) / (divisor * 2));
    return QStringLiteral("%1 %2").arg(whole).arg(QLatin1String(units[index]));
}

// The pointer leads into m_items and holds only until the list next changes.
const InboxItem* Inbox::find(const QString& path) const {
    for (const InboxItem& item : m_items)
        if (item.path == path) return &item;
    return nullptr;
}

bool Inbox::scan(const QString& saveDir, const QHash<QString, QString>& senders) {
    QDir dir(saveDir);
    if (!dir.exists()) return false;
    QList<InboxItem> items;
    // QDir::System is needed for links whose target is gone to be listed too.
    const QFileInfoList entries = dir.entryInfoList(
        QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot, QDir::NoSort);
    for (const QFileInfo& info : entries) {
        if (info.fileName().startsWith(u'.')) continue;
        InboxItem item;
        item.path = saveDir + u'/' + info.fileName();
        item.from = senders.value(info.fileName());
        item.modified = info.lastModified();
        item.isDir = info.isDir();
        // isFile() and size() follow a link, so a link to a file shows the size of its target.
        item.size = info.isFile() ? info.size() : 0;
        items.append(item);
    }
    // Entries with equal times keep the order in which the folder listed them.
    std::stable_sort(items.begin(), items.end(), [](const InboxItem& a, const InboxItem& b) {
        return a.modified > b.modified;
    });
    if (items.size() > kLimit) items.resize(kLimit);
    m_items = items;
    return true;
}

void Inbox::add(const QStringList& paths, const QString& from, const QList<bool>& renamed,
                bool renamedInside) {
    // Walks backwards because each item is prepended: for [a, b], b goes in first and a lands
    // above it. The clock is read anew for each item, so the times also run newest first, which
    // restore() counts on.
    for (qsizetype i = paths.size() - 1; i >= 0; --i) {
        const QString& path = paths[i];
        const QFileInfo info(path);
        InboxItem item;
        item.path = path;
        item.from = from;
        item.modified = QDateTime::currentDateTime();
        item.isDir = info.isDir();
        item.size = item.isDir ? 0 : info.size();
        // value() gives false past the end, so `renamed` may be shorter than `paths` or empty.
        item.renamed = renamed.value(i);
        item.renamedInside = renamedInside && item.isDir;
        m_items.removeIf([&](const InboxItem& old) { return old.path == path; });
        m_items.prepend(item);
    }
    if (m_items.size() > kLimit) m_items.resize(kLimit);
}

namespace {

// Whether `path` names an entry directly inside `saveDir`.
bool directlyIn(const QString& path, const QString& saveDir) {
    // Compares cleaned absolute paths as text, without resolving links. With "/save", "/save/x"
    // passes, while "/save/sub/x" fails by its parent and "/save/" by its empty name.
    const QFileInfo info(path);
    const QString name = info.fileName();
    return !saveDir.isEmpty() && !name.isEmpty() && name != u"." && name != u".." &&
           QDir::cleanPath(info.absolutePath()) ==
               QDir::cleanPath(QFileInfo(saveDir).absoluteFilePath());
}

// Looks at the entry itself, so a link with a missing target still exists.
bool exists(const QString& path) {
    struct stat st;
    return ::lstat(QFile::encodeName(path).constData(), &st) == 0;
}

}  // namespace

// Three outcomes: a path in the trash, an empty string when the item was only taken off the list,
// and nullopt when the move failed and the list is unchanged.
std::optional<QString> Inbox::trash(const InboxItem& item, const QString& saveDir) {
    if (!directlyIn(item.path, saveDir) || !exists(item.path)) {
        m_items.removeIf([&](const InboxItem& old) { return old.path == item.path; });
        return QString();  // nothing there to keep
    }
    QFile file(item.path);
    if (!file.moveToTrash()) return std::nullopt;
    m_items.removeIf([&](const InboxItem& old) { return old.path == item.path; });
    return file.fileName();  // where it is now
}

bool Inbox::restore(const InboxItem& item, const QString& inTrash) {
    if (inTrash.isEmpty() || exists(item.path) || !exists(inTrash)) return false;
    // Never over something that took its place: the rename is refused then.
    if (::renameat2(AT_FDCWD, QFile::encodeName(inTrash).constData(), AT_FDCWD,
                    QFile::encodeName(item.path).constData(), RENAME_NOREPLACE) != 0)
        return false;
    // The trash's note of where it came from goes with it ("Trash/files/x" ->
    // "Trash/info/x.trashinfo").
    const QFileInfo trashed(inTrash);
    // section() drops the last folder, "files", from the path.
    const QString info = trashed.absolutePath().section(u'/', 0, -2) + QStringLiteral("/info/") +
                         trashed.fileName() + QStringLiteral(".trashinfo");
    QFile::remove(info);
    m_items.removeIf([&](const InboxItem& old) { return old.path == item.path; });
    // Back in its place in the list, by its time.
    qsizetype at = 0;
    while (at < m_items.size() && m_items.at(at).modified >= item.modified) ++at;
    m_items.insert(at, item);
    // On a full list, an item older than the rest is cut off again here; the file is back all the
    // same, so the result is still true.
    if (m_items.size() > kLimit) m_items.resize(kLimit);
    return true;
}

void Inbox::remove(const InboxItem& item, const QString& saveDir) {
    const bool inSaveDir = directlyIn(item.path, saveDir);
    if (inSaveDir) {
        // Removes a link itself, and the links inside a folder, without following any.
        std::error_code ec;
        // The error_code overload reports failure without throwing, so the entry leaves the list
        // either way.
        std::filesystem::remove_all(QFile::encodeName(item.path).toStdString(), ec);
    }
    m_items.removeIf([&](const InboxItem& old) { return old.path == item.path; });
}

bool Inbox::dropMissing() {
    // A symbolic link counts as there while the link itself is, whatever it points to.
    return m_items.removeIf([](const InboxItem& item) {
        return !QFileInfo(item.path).isSymLink() && !QFileInfo::exists(item.path);
    }) > 0;
}

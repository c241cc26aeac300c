#pragma once
// The received-files list: the newest entries of the save folder, newest first, and deleting
// them.

#include <QDateTime>
#include <QHash>
#include <QList>
#include <QString>
#include <QStringList>
#include <optional>

struct InboxItem {
    QString path;
    QString from;
    QDateTime modified;
    qint64 size = 0;
    bool isDir = false;
    // Received in this run under another name than it was sent under ("photo 2.jpg", or a
    // name the drive takes), and names inside it changed to suit the drive.
    bool renamed = false;
    bool renamedInside = false;
};

// Byte counts in decimal units: "999 B", "1.5 KB", "13 KB", "1000 KB", "2.5 GB".
QString formatBytes(qint64 bytes);

class Inbox {
public:
    static constexpr int kLimit = 40;

    const QList<InboxItem>& items() const { return m_items; }
    const InboxItem* find(const QString& path) const;

    // Replaces the list with the newest entries of `saveDir` (names starting with "." left
    // out), each from its sender in `senders` (by name) where known; false when the folder
    // cannot be listed, the list then stays as it was.
    bool scan(const QString& saveDir, const QHash<QString, QString>& senders = {});
    // Puts a receipt's paths at the top, in their order, each listed once; `renamed` (by index)
    // those saved under another name than they were sent under.
    void add(const QStringList& paths, const QString& from, const QList<bool>& renamed = {},
             bool renamedInside = false);
    // Deletes the item from disk when it lies directly in `saveDir` (a symbolic link itself,
    // never what it points to) and takes it off the list, whatever became of the deletion.
    void remove(const InboxItem& item, const QString& saveDir);
    // Moves the item to the desktop's trash when it lies directly in `saveDir` (a symbolic link
    // itself) and takes it off the list; its place in the trash. Nullopt when it cannot go to a
    // trash (a file system without one): it then stays where it is, and on the list.
    std::optional<QString> trash(const InboxItem& item, const QString& saveDir);
    // Brings an item moved to the trash back to its place and puts it on the list again; false
    // when it is no longer in the trash or its place has been taken since.
    bool restore(const InboxItem& item, const QString& inTrash);
    // Takes off the list what is no longer there (deleted or moved away by another program);
    // true when anything went.
    bool dropMissing();

private:
    QList<InboxItem> m_items;
};

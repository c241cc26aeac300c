#pragma once
// Who sent the received items: the sender of each top-level item of the save folder, kept in a
// small file of the app's own (never in the save folder) so that "from Alpha" outlives a
// restart. The file is read with suspicion: it may be damaged or written by someone else, and
// whatever does not look right in it is left out.

#include <QHash>
#include <QList>
#include <QPair>
#include <QString>
#include <QStringList>

class SenderLog {
public:
    static constexpr int kMaxEntries = 500;             // the newest are kept
    static constexpr qint64 kMaxFileBytes = 1 << 20;    // a longer file is not read
    static constexpr qsizetype kMaxSenderLength = 256;  // characters of a sender's name

    // Reads `file`, the log of the items of `saveDir`. An item that is no longer there loses
    // its entry, and the file is written again without what was left out (so that a later item
    // of the same name is not taken for the received one); an unreadable or damaged file gives
    // no entries.
    void load(const QString& file, const QString& saveDir);
    // The sender of each item by its name in the save folder.
    const QHash<QString, QString>& senders() const { return m_senders; }
    // Notes that `paths` (items directly in the save folder) came from `from`, and writes the
    // log: what another process of this user wrote meanwhile is kept, items that are gone are
    // dropped, and at most kMaxEntries remain. False when the file could not be written.
    bool record(const QStringList& paths, const QString& from);

private:
    // Reads the file; true when it held anything that was left out.
    bool read();
    bool write();
    bool exists(const QString& name) const;

    QString m_file;
    QString m_saveDir;
    QList<QPair<QString, QString>> m_entries;  // (item name, sender), oldest first
    QHash<QString, QString> m_senders;         // the same by name
};

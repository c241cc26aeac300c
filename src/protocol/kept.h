#pragma once
// Where a receipt is written until it is complete, and what an interrupted one leaves for the
// next attempt. Every receipt writes its items inside a working folder of its own, hidden in
// the save folder (".tidewright-partial/<id>/"), beside a note of what it receives
// (".tidewright-partial/<id>.json"); only a complete receipt moves its items out, under their
// final names. A receipt cut off by the network (or by the end of the app) keeps its folder and
// note, so that the same sender sending the same items again continues where it was; a deliberate
// cancel removes them. Kept data is never offered to another sender: the sender's key, the items,
// their sizes and their times must all match. Only what this program made there is ever
// removed: its working folders carry a mark of their own, and its notes are known by their form.

#include <QByteArray>
#include <QDateTime>
#include <QList>
#include <QString>
#include <functional>
#include <optional>

#include "protocol/flusher.h"
#include "protocol/receiveplan.h"
#include "protocol/wire.h"

struct KeptTransfer {
    QString id;
    QString senderKey;
    QString from;
    // What was being received: name, size, batch, entries with sizes and times, the single
    // file's time. Compared as a whole with a new header.
    FileHeader shape;
    // When the user (or the receiving rules) accepted it, and when it was cut (none while it
    // runs, or when the program ended without a word).
    QDateTime acceptedAt;
    std::optional<QDateTime> keptAt;
    // The user accepted it by an answer (not the receiving rules, which trusted the sender).
    bool byAnswer = false;
    // SHA-256 of the bytes held of each file (content order), worked out once it was cut; empty
    // where not known yet.
    QList<QByteArray> digests;
    QList<qint64> digestedBytes;  // the byte counts the digests were taken over
    // What tells the digested file as it was then (fileStamp()): a digest is offered only while
    // the file is the same.
    QStringList stamps;
    // The final path of each top-level item (plan order), written before the items are moved
    // there: a receipt that ended between the move and "OK" finds them there.
    QStringList moved;
};

class KeptStore {
public:
    // Kept data goes after this long, and whenever less than this share of the disk is free.
    static constexpr qint64 kKeepForMs = 24LL * 3600 * 1000;
    static constexpr double kFreeShare = 0.10;

    explicit KeptStore(QString saveDir);

    // ".tidewright-partial" in the save folder.
    QString root() const { return m_root; }
    // The mark inside each working folder this program made.
    static inline const QString kMark = QStringLiteral(".tidewright-work");
    QString folderOf(const QString& id) const { return m_root + u'/' + id; }
    QString noteOf(const QString& id) const { return m_root + u'/' + id + QStringLiteral(".json"); }

    // Whether the working root is this user's own folder, or not there yet: never a link, so
    // nothing that someone else planted is followed, written or removed.
    bool rootIsUsable() const;
    // Makes the working root (when missing) and checks that it is usable; 0 or the system's
    // error number (ENOTDIR for a link or a file there, EPERM for another user's folder).
    int makeRoot() const;
    // Makes the working folder of `id` with its mark, or finds it there (a kept one); 0 or the
    // system's error number. Nothing is made inside a root that is not usable.
    int makeFolder(const QString& id) const;
    // Removes the working root when nothing is left in it (and it is this user's own): it goes
    // with the last receipt, and one made for a receipt that did not happen goes with it.
    void removeRootIfEmpty() const;
    // Whether the working folder of `id` (or its note) is one this program made.
    bool isOurs(const QString& id) const;
    // The note of `id`; nullopt when there is none or it cannot be read.
    std::optional<KeptTransfer> read(const QString& id) const;
    bool write(const KeptTransfer& kept) const;
    // The same write as a call for the flusher's worker, which writes the note whole there,
    // in order with every other call given to it. `shapeText`, when given, is the header's text
    // as it came, kept in the note as it is (in place of `kept.shape`): a large header is not
    // written out again.
    Flusher::Call writeCall(const KeptTransfer& kept, const QByteArray& shapeText = {}) const;
    void writeLater(const KeptTransfer& kept, const QByteArray& shapeText = {}) const;
    // Removes the folder and the note of `id`, never following a link.
    void remove(const QString& id) const;
    // The same on the flusher's worker, after what was given to it before (a folder of many
    // files takes a while to remove); then the working root too, when nothing is left in it.
    void removeLater(const QString& id) const;
    // Working folders in use by receipts that are not this protocol's own connections (another
    // protocol's sessions): never pruned while claimed. Ids are unique to a process.
    static void claim(const QString& id);
    static void release(const QString& id);
    static QStringList claimed();
    // Every kept transfer, oldest first.
    QList<KeptTransfer> all() const;
    // The kept transfer that `header`, from the sender `senderKey`, continues: same key, same
    // items with the same sizes and times (which the header must carry).
    // `taken` are the ids that receipts under way continue already: never offered again.
    std::optional<KeptTransfer> match(const QString& senderKey, const FileHeader& header,
                                      const QStringList& taken = {}) const;

    // Drops what is kept for longer than kKeepForMs (by `now`; a time after `now` counts as
    // expired, and a note that cannot be read is as old as its file), every working folder
    // without a note, and then the oldest while less than kFreeShare of the disk is free, but
    // not what was cut less than kSpareMs ago: a receipt cut by a full disk is not dropped
    // for the room it took. `running` are the ids of receipts under way, never touched.
    // `roomEnough` tells whether the disk has its share free (asked again after each removal);
    // by default the file system is asked. Only what this program made is removed.
    void prune(const QDateTime& now, const QStringList& running = {},
               const std::function<bool()>& roomEnough = {}) const;
    static constexpr qint64 kSpareMs = 3600LL * 1000;
    // For tests: what the file system would be asked when prune() is given no `roomEnough`
    // (unset: the file system is asked), so that a test does not depend on how full the disk of
    // the machine it runs on happens to be.
    static void setRoomForTests(std::function<bool()> roomEnough);
    // How often a running receiver looks for kept data to drop.
    static constexpr int kPruneEveryMs = 10 * 60 * 1000;

    // What tells a file's bytes apart from those of another file or of the same file changed:
    // its inode, size, modification and change times; empty when it cannot be read.
    static QString fileStamp(const QString& path);

    // Works out the digests of what `id` holds in the background (a slice at a time) and
    // writes them into its note, so that a sender that comes back is answered at once.
    // `paths` are where the plan's files are (content order; empty for a left-out entry).
    static void digestLater(const QString& saveDir, const QString& id, const ReceivePlan& plan,
                            const QStringList& paths);

    // Whether `header` describes the same items as `shape`.
    static bool sameItems(const FileHeader& shape, const FileHeader& header);
    // The header as kept: what identifies the items, nothing of the connection.
    static FileHeader shapeOf(const FileHeader& header);

private:
    QString m_root;
};

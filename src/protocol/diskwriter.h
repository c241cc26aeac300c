#pragma once
// Writing a receipt into the save folder: fresh names for its top-level items, its folders, and
// its files through one buffer; and removing all of it when the receipt fails.

#include <QSet>
#include <QString>
#include <QStringList>
#include <cstring>
#include <functional>
#include <memory>
#include <optional>

#include "protocol/flusher.h"
#include "protocol/receiveplan.h"

// One output file written through a buffer with plain write(2): no allocation per piece and no
// system call per network read.
class BufferedFile {
public:
    // Content is handed to the file system in blocks of this size. The kernel sizes page-cache
    // blocks by the length of a write, and blocks above 32 KiB come from the page allocator's
    // slow path: receiving 1 GiB into a disk-backed folder took 1.4-1.5 s with 16 KiB writes,
    // 1.4-1.9 s with 64 KiB and 2.7-3.0 s with 256 KiB ones (dd alone: 0.46-0.49 s at 16 KiB,
    // 0.4-2.6 s at 64 KiB).
    static constexpr qint64 kBlock = 32 * 1024;
    // Every this many bytes of a file the system is asked to start writing them out (on the
    // flusher's worker), so that what a receipt wrote is mostly on the disk already when it
    // makes sure of that at its end.
    static constexpr qint64 kWriteOutEvery = 8 * 1024 * 1024;

    ~BufferedFile() { abandon(); }

    bool isOpen() const { return m_fd >= 0 || m_deferred; }
    // Opens `path` for writing from byte `from` (the bytes before it are kept, anything after
    // is cut off), never through a symbolic link. With `exclusive` the file is made now: one
    // that is there already is an error (EEXIST), never written over.
    bool open(const QString& path, qint64 from, bool exclusive, QString* error);
    // Takes a whole small file (at most kBlock bytes) into the buffer without opening it: it is
    // made at once with everything, elsewhere (takeDeferred()).
    void openDeferred();
    bool isDeferred() const { return m_deferred; }
    // The deferred file's bytes, and its end.
    QByteArray takeDeferred();

    char* tail() { return m_buffer.get() + m_used; }
    qint64 space() const { return kBlock - m_used; }
    bool isEmpty() const { return m_used == 0; }
    void commit(qint64 n) { m_used += n; }
    bool flush(QString* error);
    // Writes `data` straight to the file; only while nothing is buffered, to keep the order.
    bool writeThrough(const char* data, qint64 size, QString* error) {
        if (m_deferred) {
            if (size > space()) return false;
            std::memcpy(tail(), data, size_t(size));
            commit(size);
            return true;
        }
        return isEmpty() && writeAll(data, size, error);
    }
    // Closes the file, after setting its modification time (milliseconds since the epoch) when
    // one is given.
    bool close(QString* error, std::optional<qint64> mtime = std::nullopt);
    // Closes without writing what is buffered.
    void abandon();
    // The system's error number of the last failure (ENOSPC for a full disk).
    int lastErrno() const { return m_errno; }
    // The open file's descriptor (-1 when none), where the next write goes, and up to where its
    // writeback was started.
    int descriptor() const { return m_fd; }
    qint64 position() const { return m_position; }
    qint64 writtenOut() const { return m_writtenOut; }
    // Starts the writeback of what was written since the last time, on the flusher's worker.
    void writeOut();

private:
    bool writeAll(const char* data, qint64 size, QString* error);

    std::unique_ptr<char[]> m_buffer;
    qint64 m_used = 0;
    int m_fd = -1;
    qint64 m_position = 0;    // where the next write goes
    qint64 m_writtenOut = 0;  // what the system was asked to write out, up to here
    int m_errno = 0;
    bool m_deferred = false;
};

// A receipt on disk. Its items are written in a working folder of their own (hidden in the save
// folder, see KeptStore) and moved to the save folder under fresh names only once every byte is
// in and on the disk, so that nothing under an item's final name is ever incomplete, whatever
// happens to the program or the machine.
class DiskWriter {
public:
    struct Setup {
        // The working folder was made for this attempt: every file in it is new, and one found
        // there already is a clash, never written over.
        bool fresh = true;
        // Where an earlier attempt was moving the items (its note): those found there are
        // taken as they are.
        QStringList moved;
        // The file system keeps a folder's contents when it renames it; otherwise the files
        // of a folder move one by one.
        bool renamesFolders = true;
    };
    // An item that is not whole under its final name (the sizes both 0: not there at all).
    struct Incomplete {
        QString item;
        qint64 expected = 0;
        qint64 found = 0;
    };

    explicit DiskWriter(QString saveDir);

    // Starts the receipt in `folder` (which exists; the plan's folders are made now, what it
    // holds from an earlier attempt stays), and reserves a final name for each top-level item:
    // free in the save folder and not reserved by another receipt under way (`_uniquePath`'s
    // numbering, names compared as the file system does). The reservations last as long as
    // this writer.
    bool prepare(const ReceivePlan& plan, const QString& folder, const Setup& setup,
                 QString* error);
    ~DiskWriter();
    // Where the file `index` of the plan is written: in the working folder, or under its final
    // name where an earlier attempt moved it there; empty for a left-out entry.
    QString pathOf(qsizetype index) const;
    // Where each file of the plan is (content order).
    QStringList paths() const;
    // Where a file of the plan is written in the working folder `folder`.
    static QString workingPath(const QString& folder, const ReceivePlan& plan,
                               const ReceivePlan::File& file);

    // Opens the file `index` of the plan for its content from byte `from` (making its
    // folders), or creates it empty when it has none; nothing for a left-out entry. Closes the
    // previous one, setting its time.
    bool open(qsizetype index, qint64 from, QString* error);
    // Closes the file open now, setting its time.
    bool closeCurrent(QString* error);
    BufferedFile& out() { return m_out; }
    // The system's error number of the last failure of preparing, opening or finishing.
    int lastErrno() const { return m_errno ? m_errno : m_out.lastErrno(); }

    // Makes the call that writes the final names into the receipt's note, run on the
    // flusher's worker before any item moves.
    using RecordMove = std::function<Flusher::Call(const QStringList& names)>;
    // Reports the final paths in plan order, or nullopt with the reason: the system's words
    // (lastErrno() says which failure), or incomplete() set when an item is not whole.
    using Finished =
        std::function<void(const std::optional<QStringList>& paths, const QString& error)>;
    // Every byte is in: sets the folders' times; makes sure everything is on the disk (each
    // file's data where there are few, the whole file system where there are many); has the
    // final names recorded; moves each top-level item to the save folder under the name
    // reserved for it (or the next free one, should another program have taken it since);
    // makes the new names durable; and checks each item there against the plan (each file
    // listed with its size, each folder there). The flushes run on the flusher's worker, so
    // the event loop goes on meanwhile; `done` follows on the event loop, unless `context` is
    // gone or stop() came first. What moved already stays moved on a failure and is reported
    // in created().
    void finish(QObject* context, RecordMove recordMove, Finished done);
    // Where a receipt has at most this many files (and folders), each is flushed on its own
    // at the end; with more, the file system is flushed as a whole.
    static constexpr int kFewFiles = 128;
    // Files of at least this size have their writeback started as they are written; smaller
    // ones together, by flushing the file system once this many bytes of them came.
    static constexpr qint64 kLargeFile = 1024 * 1024;
    static constexpr qint64 kSmallFilesBetweenFlushes = 4 * 1024 * 1024;
    const std::optional<Incomplete>& incomplete() const { return m_incomplete; }
    // The items moved to the save folder so far.
    const QStringList& created() const { return m_created; }
    // Removes them again: a receipt that fails after they took their names (its sender never
    // heard "OK") leaves nothing, as any failed receipt.
    void removeCreated();
    // Moves them back into the working folder, where a later attempt finds them whole; false
    // when one could not be moved back (it stays where it is, and created() still names it).
    bool moveBack();
    // Closes the open file without finishing it (what was written stays for another attempt)
    // and gives up the names it reserved: a receipt that ended takes none of them. A finish
    // under way goes no further.
    void stop();
    // Runs `f` once every small file made beside the event loop is done (at once when none is
    // under way); `f` must not need this writer, which may be gone by then.
    void afterFiles(std::function<void()> f);
    // Small files under way beside the event loop, and the bytes they hold, at most.
    static constexpr qint64 kAsideBytes = 16 * 1024 * 1024;

private:
    bool makeFolders(const QString& path, int topLength, QString* error);
    bool makePlanFolders(QString* error);
    QString finalPathOf(const ReceivePlan::File& file) const;
    bool moveTop(qsizetype top, const QString& to, int* failure);
    void verify(QObject* context, std::function<void(bool whole)> done);
    void closeFile(qint64 size);
    void makeAside(std::optional<qint64> mtime);
    void startFlushingSmallFiles();
    void flushAndMove(QObject* context, int generation, Finished done);
    Flusher::Call flushCall();
    Flusher::Call namesCall() const;
    void moveAll(QObject* context, Finished done);
    void releaseKept();

    QString m_base;    // the save folder with a final "/"
    QString m_folder;  // the working folder
    ReceivePlan m_plan;
    Setup m_setup;
    QStringList m_tops;          // working path of each top, by its index in the plan
    QStringList m_names;         // the final path reserved for each top
    QStringList m_paths;         // where each file of the plan is written
    QSet<qsizetype> m_existing;  // files found there when prepared (kept from an earlier attempt)
    QStringList m_created;
    QList<bool> m_wholeMove;  // how each created item moved: whole, or file by file
    QSet<QString> m_folders;  // folders of this receipt known to exist
    BufferedFile m_out;
    std::optional<qint64> m_outTime;  // the open file's time
    int m_errno = 0;
    std::optional<Incomplete> m_incomplete;
    bool m_few = true;  // few files: each flushed on its own
    // Small files of a receipt of many are made whole beside the event loop (Flusher::
    // runAside); what is under way of them, shared with the calls' reports, which may come
    // after this writer is gone.
    struct Aside {
        int count = 0;
        qint64 bytes = 0;
        int failure = 0;
        QList<std::function<void()>> whenDone;
    };
    std::shared_ptr<Aside> m_aside = std::make_shared<Aside>();
    QString m_deferredPath;
    bool m_deferredExclusive = true;
    QList<int> m_keptFds;  // duplicates of the closed files, for their flush at the end
    qint64 m_smallSinceFlush = 0;
    int m_generation = 0;  // a finish under way carries it; stop() moves it on
    RecordMove m_recordMove;
};

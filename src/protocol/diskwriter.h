#pragma once
// Writing a receipt into the save folder: fresh names for its top-level items, its folders, and
// its files through one buffer; and removing all of it when the receipt fails.

#include <QSet>
#include <QString>
#include <QStringList>
#include <memory>
#include <optional>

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
    // Every this many bytes the system is asked to start writing them out, so that what a
    // receipt wrote is mostly on the disk already when it makes sure of that at its end.
    static constexpr qint64 kWriteOutEvery = 32 * 1024 * 1024;

    ~BufferedFile() { abandon(); }

    bool isOpen() const { return m_fd >= 0; }
    // Opens `path` for writing from byte `from` (the bytes before it are kept, anything after
    // is cut off), never through a symbolic link.
    bool open(const QString& path, qint64 from, QString* error);

    char* tail() { return m_buffer.get() + m_used; }
    qint64 space() const { return kBlock - m_used; }
    bool isEmpty() const { return m_used == 0; }
    void commit(qint64 n) { m_used += n; }
    bool flush(QString* error);
    // Writes `data` straight to the file; only while nothing is buffered, to keep the order.
    bool writeThrough(const char* data, qint64 size, QString* error) {
        return isEmpty() && writeAll(data, size, error);
    }
    // Closes the file, after setting its modification time (milliseconds since the epoch) when
    // one is given.
    bool close(QString* error, std::optional<qint64> mtime = std::nullopt);
    // Closes without writing what is buffered.
    void abandon();
    // The system's error number of the last failure (ENOSPC for a full disk).
    int lastErrno() const { return m_errno; }

private:
    bool writeAll(const char* data, qint64 size, QString* error);

    std::unique_ptr<char[]> m_buffer;
    qint64 m_used = 0;
    int m_fd = -1;
    qint64 m_position = 0;    // where the next write goes
    qint64 m_writtenOut = 0;  // what the system was asked to write out, up to here
    int m_errno = 0;
};

// A receipt on disk. Its items are written in a working folder of their own (hidden in the save
// folder, see KeptStore) and moved to the save folder under fresh names only once every byte is
// in and on the disk, so that nothing under an item's final name is ever incomplete, whatever
// happens to the program or the machine.
class DiskWriter {
public:
    explicit DiskWriter(QString saveDir);

    // Starts the receipt in `folder` (made now, with the plan's folders; what it holds from an
    // earlier attempt stays), and reserves a final name for each top-level item: free in the
    // save folder and not reserved by another receipt under way (`_uniquePath`'s numbering).
    // The reservations last as long as this writer.
    bool prepare(const ReceivePlan& plan, const QString& folder, QString* error);
    ~DiskWriter();
    // Where a file of the plan is written, in the working folder; empty for a left-out entry.
    QString workingPath(const ReceivePlan::File& file) const;
    static QString workingPath(const QString& folder, const ReceivePlan& plan,
                               const ReceivePlan::File& file);

    // Opens the file of `file` for its content from byte `from` (making its folders), or
    // creates it empty when it has none; nothing for a left-out entry. Closes the previous one,
    // setting its time.
    bool open(const ReceivePlan::File& file, qint64 from, QString* error);
    // Closes the file open now, setting its time.
    bool closeCurrent(QString* error);
    BufferedFile& out() { return m_out; }

    // Every byte is in: sets the folders' times, makes sure everything is on the disk, and
    // moves each top-level item to the save folder under the name reserved for it (or the
    // next free one, should another program have taken it since). The final paths in plan
    // order; nullopt with *error on a failure (what moved already stays moved and is reported
    // in created()).
    std::optional<QStringList> finish(QString* error);
    // The items moved to the save folder so far.
    const QStringList& created() const { return m_created; }
    // Removes them again: a receipt that fails after they took their names (its sender never
    // heard "OK") leaves nothing, as any failed receipt.
    void removeCreated();
    // Closes the open file without finishing it (what was written stays for another attempt)
    // and gives up the names it reserved: a receipt that ended takes none of them.
    void stop();

private:
    bool makeFolders(const QString& path, int topLength, QString* error);

    QString m_base;    // the save folder with a final "/"
    QString m_folder;  // the working folder
    ReceivePlan m_plan;
    QStringList m_tops;   // working path of each top, by its index in the plan
    QStringList m_names;  // the final path reserved for each top
    QStringList m_created;
    QSet<QString> m_folders;  // folders of this receipt known to exist
    BufferedFile m_out;
    std::optional<qint64> m_outTime;  // the open file's time
};

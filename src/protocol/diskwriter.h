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

    ~BufferedFile() { abandon(); }

    bool isOpen() const { return m_fd >= 0; }
    // Opens `path` for writing from its start, never through a symbolic link. `truncate` false
    // keeps existing content (an empty row never empties a file that an earlier row of the same
    // receipt filled).
    bool open(const QString& path, bool truncate, QString* error);

    char* tail() { return m_buffer.get() + m_used; }
    qint64 space() const { return kBlock - m_used; }
    bool isEmpty() const { return m_used == 0; }
    void commit(qint64 n) { m_used += n; }
    bool flush(QString* error);
    // Writes `data` straight to the file; only while nothing is buffered, to keep the order.
    bool writeThrough(const char* data, qint64 size, QString* error) {
        return isEmpty() && writeAll(data, size, error);
    }
    bool close(QString* error);
    // Closes without writing what is buffered.
    void abandon();

private:
    bool writeAll(const char* data, qint64 size, QString* error);

    std::unique_ptr<char[]> m_buffer;
    qint64 m_used = 0;
    int m_fd = -1;
};

class DiskWriter {
public:
    explicit DiskWriter(QString saveDir);

    // Reserves a fresh name for every top-level item of `plan` (made at once, empty, so no
    // other receipt takes it) and makes the plan's folders. Nothing that exists is ever opened:
    // a taken name moves on to the next numbered one.
    bool prepare(const ReceivePlan& plan, QString* error);
    // The top-level items made, in order: what a successful receipt reports.
    const QStringList& created() const { return m_created; }

    // Opens the file of `file` for its content (making its folders), or creates it empty and
    // closes it again when it has none; nothing for a left-out entry. Closes the previous one.
    bool open(const ReceivePlan::File& file, QString* error);
    BufferedFile& out() { return m_out; }

    // Deletes every top-level item made, with what is inside; symbolic links are removed, never
    // followed. Errors are ignored one path at a time.
    void removeCreated();

    // Makes a new, empty file or folder at the first free name for `path` (`_uniquePath`'s
    // numbering); nullopt with *error set when the file system refuses.
    static std::optional<QString> reserveFresh(const QString& path, bool folder, QString* error);

private:
    bool makeFolders(const QString& path, int topLength, QString* error);

    QString m_base;      // the save folder with a final "/"
    QStringList m_tops;  // path of each top, by its index in the plan
    QStringList m_created;
    QSet<QString> m_folders;  // folders of this receipt known to exist
    BufferedFile m_out;
};

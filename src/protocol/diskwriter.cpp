#include "protocol/diskwriter.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QFile>
#include <QFileInfo>
#include <array>
#include <cerrno>
#include <filesystem>

#include "protocol/names.h"
#include "util/errnotext.h"

namespace {
// Attempts to reserve a top-level name when another process keeps taking the one we picked.
constexpr int kReserveAttempts = 1000;
}  // namespace

// ---------------------------------------------------------------------------------------------
// BufferedFile

namespace {
constexpr qint64 kFarMs = 1'000'000'000'000'000LL;
// The times to set on a received item: read now, modified when the sender says. Both are given
// as values: FAT through FUSE ignores a call that leaves one of them as it is (UTIME_OMIT).
std::array<timespec, 2> accessedNowModifiedAt(qint64 mtimeMs) {
    timespec now{};
    ::clock_gettime(CLOCK_REALTIME, &now);
    // Beyond a few hundred thousand years either way a time is nonsense: now, then.
    if (mtimeMs < -kFarMs || mtimeMs > kFarMs) return {now, now};
    const qint64 seconds = mtimeMs >= 0 ? mtimeMs / 1000 : (mtimeMs - 999) / 1000;
    return {now, timespec{time_t(seconds), long((mtimeMs - seconds * 1000) * 1000000)}};
}
}  // namespace

bool BufferedFile::open(const QString& path, qint64 from, QString* error) {
    abandon();
    m_errno = 0;
    m_fd = ::open(QFile::encodeName(path).constData(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC,
                  0666);
    if (m_fd < 0) {
        m_errno = errno;
        *error = errnoText(m_errno);
        return false;
    }
    // Cut only when there is something to cut: the file system takes a truncation as the sign of
    // a file being replaced and then writes the whole new content out to disk when it is closed,
    // which made the receiver wait a second at the end of a 1 GiB file.
    struct stat st;
    if (::fstat(m_fd, &st) != 0) {
        m_errno = errno;
        *error = errnoText(m_errno);
        abandon();
        return false;
    }
    // Continuing a file whose kept part is no longer all there: never made up with zeros.
    if (st.st_size < from) {
        m_errno = ENODATA;
        *error = errnoText(m_errno);
        abandon();
        return false;
    }
    if (st.st_size != from && ::ftruncate(m_fd, from) != 0) {
        m_errno = errno;
        *error = errnoText(m_errno);
        abandon();
        return false;
    }
    if (from > 0 && ::lseek(m_fd, from, SEEK_SET) != from) {
        m_errno = errno;
        *error = errnoText(m_errno);
        abandon();
        return false;
    }
    if (!m_buffer) m_buffer.reset(new char[kBlock]);
    m_used = 0;
    m_position = from;
    m_writtenOut = from;
    return true;
}

bool BufferedFile::flush(QString* error) {
    if (!writeAll(m_buffer.get(), m_used, error)) return false;
    m_used = 0;
    return true;
}

bool BufferedFile::close(QString* error, std::optional<qint64> mtime) {
    const bool flushed = flush(error);
    if (flushed && mtime) {
        const std::array<timespec, 2> times = accessedNowModifiedAt(*mtime);
        ::futimens(m_fd, times.data());  // a time the file system refuses is no reason to fail
    }
    const int fd = std::exchange(m_fd, -1);
    if (::close(fd) != 0 && flushed && errno != EINTR) {
        m_errno = errno;
        *error = errnoText(m_errno);
        return false;
    }
    return flushed;
}

void BufferedFile::abandon() {
    if (m_fd >= 0) ::close(std::exchange(m_fd, -1));
    m_used = 0;
}

bool BufferedFile::writeAll(const char* data, qint64 size, QString* error) {
    while (size > 0) {
        const ssize_t n = ::write(m_fd, data, size_t(size));
        if (n < 0) {
            if (errno == EINTR) continue;
            m_errno = errno;
            *error = errnoText(m_errno);
            return false;
        }
        data += n;
        size -= n;
        m_position += n;
    }
    if (m_position - m_writtenOut >= kWriteOutEvery) {
        ::sync_file_range(m_fd, m_writtenOut, m_position - m_writtenOut, SYNC_FILE_RANGE_WRITE);
        m_writtenOut = m_position;
    }
    return true;
}

// ---------------------------------------------------------------------------------------------
// DiskWriter

DiskWriter::DiskWriter(QString saveDir) {
    while (saveDir.size() > 1 && saveDir.endsWith(QLatin1Char('/'))) saveDir.chop(1);
    m_base = saveDir == QLatin1String("/") ? saveDir : saveDir + QLatin1Char('/');
}

namespace {

// Final names reserved by the receipts under way in this process.
QSet<QString>& reserved() {
    static QSet<QString> names;
    return names;
}

// The first free name for `path` that no receipt under way has reserved.
std::optional<QString> freeName(const QString& path, QString* error) {
    const QString name = QFileInfo(path).fileName();
    const QString folder = path.left(path.size() - name.size());
    for (int n = 1; n < 1000000; ++n) {
        const QString candidate = n == 1 ? path : folder + Names::numberedName(name, n);
        if (reserved().contains(candidate)) continue;
        const std::optional<QString> free = Names::_uniquePath(candidate, error);
        if (!free) return std::nullopt;
        if (*free == candidate) return candidate;
    }
    return std::nullopt;
}

}  // namespace

DiskWriter::~DiskWriter() {
    stop();
}

void DiskWriter::removeCreated() {
    for (const QString& path : std::as_const(m_created)) {
        std::error_code ec;
        std::filesystem::remove_all(QFile::encodeName(path).toStdString(), ec);
    }
    m_created.clear();
}

void DiskWriter::stop() {
    m_out.abandon();
    for (const QString& name : std::as_const(m_names)) reserved().remove(name);
    m_names.clear();
}

bool DiskWriter::prepare(const ReceivePlan& plan, const QString& folder, QString* error) {
    m_plan = plan;
    m_folder = folder;
    if (m_names.isEmpty()) {
        for (const ReceivePlan::Top& top : plan.tops) {
            QString nameError;
            const std::optional<QString> name = freeName(m_base + top.name, &nameError);
            if (!name) {
                *error = nameError.isEmpty() ? errnoText(EIO) : nameError;
                return false;
            }
            reserved().insert(*name);
            m_names.append(*name);
        }
    }
    // The working folder's parent (the hidden root) must be a real folder: a link planted
    // there is never followed.
    const QByteArray parent = QFile::encodeName(QFileInfo(folder).path());
    struct stat parentSt;
    if (::lstat(parent.constData(), &parentSt) == 0 && !S_ISDIR(parentSt.st_mode)) {
        *error = errnoText(ENOTDIR);
        return false;
    }
    std::error_code ec;
    std::filesystem::create_directories(QFile::encodeName(folder).toStdString(), ec);
    struct stat st;
    if (ec || ::lstat(QFile::encodeName(folder).constData(), &st) != 0 || !S_ISDIR(st.st_mode)) {
        *error = ec ? QString::fromStdString(ec.message()) : errnoText(ENOTDIR);
        return false;
    }
    m_tops.clear();
    for (const ReceivePlan::Top& top : plan.tops) {
        const QString path = folder + QLatin1Char('/') + top.name;
        m_tops.append(path);
        if (top.folder && !makeFolders(path, int(folder.size()), error)) return false;
    }
    for (const ReceivePlan::Folder& f : plan.folders) {
        const QString& top = m_tops.at(f.top);
        if (!makeFolders(top + QLatin1Char('/') + f.path, int(top.size()), error)) return false;
    }
    return true;
}

QString DiskWriter::workingPath(const ReceivePlan::File& file) const {
    return workingPath(m_folder, m_plan, file);
}

QString DiskWriter::workingPath(const QString& folder, const ReceivePlan& plan,
                                const ReceivePlan::File& file) {
    if (file.top < 0 || file.top >= plan.tops.size()) return QString();
    const QString top = folder + QLatin1Char('/') + plan.tops.at(file.top).name;
    return file.path.isEmpty() ? top : top + QLatin1Char('/') + file.path;
}

bool DiskWriter::closeCurrent(QString* error) {
    if (!m_out.isOpen()) return true;
    return m_out.close(error, std::exchange(m_outTime, std::nullopt));
}

bool DiskWriter::open(const ReceivePlan::File& file, qint64 from, QString* error) {
    if (!closeCurrent(error)) return false;
    if (file.top < 0) return true;  // left out: its bytes go nowhere
    const QString& top = m_tops.at(file.top);
    const QString path = workingPath(file);
    const qsizetype slash = path.lastIndexOf(QLatin1Char('/'));
    if (slash > top.size() && !makeFolders(path.left(slash), int(top.size()), error)) return false;
    if (!m_out.open(path, std::min(from, file.size), error)) return false;
    m_outTime = file.mtime;
    if (file.size == 0) return closeCurrent(error);  // empty files are made and left empty
    return true;
}

// Makes `path` and its missing parents below the first `topLength` characters (which exist).
// An existing name is accepted only when it is a real folder, never a symbolic link.
bool DiskWriter::makeFolders(const QString& path, int topLength, QString* error) {
    if (path.size() <= topLength || m_folders.contains(path)) return true;
    qsizetype from = topLength + 1;
    while (true) {
        const qsizetype slash = path.indexOf(QLatin1Char('/'), from);
        const QString prefix = slash < 0 ? path : path.left(slash);
        if (!m_folders.contains(prefix)) {
            const QByteArray native = QFile::encodeName(prefix);
            if (::mkdir(native.constData(), 0777) != 0) {
                const int code = errno;
                struct stat st;
                if (code != EEXIST || ::lstat(native.constData(), &st) != 0 ||
                    !S_ISDIR(st.st_mode)) {
                    *error = errnoText(code == EEXIST ? ENOTDIR : code);
                    return false;
                }
            }
            m_folders.insert(prefix);
        }
        if (slash < 0) return true;
        from = slash + 1;
    }
}

namespace {

void setTime(const QString& path, std::optional<qint64> mtime) {
    if (!mtime) return;
    const std::array<timespec, 2> times = accessedNowModifiedAt(*mtime);
    ::utimensat(AT_FDCWD, QFile::encodeName(path).constData(), times.data(), AT_SYMLINK_NOFOLLOW);
}

// Flushes what the file system holds for the folder at `path` to the disk; 0 or the error
// number of a write that did not reach it.
int syncFolder(const QString& path, bool wholeFileSystem) {
    const int fd = ::open(QFile::encodeName(path).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return 0;  // nothing to flush through
    const int result = wholeFileSystem ? ::syncfs(fd) : ::fsync(fd);
    const int failure = result == 0 ? 0 : errno;
    ::close(fd);
    // A file system that cannot be asked has nothing to report.
    return failure == EINVAL || failure == ENOSYS || failure == ENOTSUP ? 0 : failure;
}

// Moves `from` to `to` unless something is there already (EEXIST); 0 or the error number.
// File systems that cannot rename without replacing (FAT through FUSE, some network shares)
// are asked whether the name is free first: a narrow window, against other programs only (the
// receipts of this process reserve their names).
int moveWithoutReplacing(const QByteArray& from, const QByteArray& to) {
    if (::renameat2(AT_FDCWD, from.constData(), AT_FDCWD, to.constData(), RENAME_NOREPLACE) == 0)
        return 0;
    if (errno != EINVAL && errno != ENOSYS && errno != ENOTSUP) return errno;
    struct stat st;
    if (::lstat(to.constData(), &st) == 0) return EEXIST;
    if (errno != ENOENT) return errno;
    return ::rename(from.constData(), to.constData()) == 0 ? 0 : errno;
}

}  // namespace

std::optional<QStringList> DiskWriter::finish(QString* error) {
    if (!closeCurrent(error)) return std::nullopt;
    // Folders after their contents: the innermost (listed last) first.
    for (auto it = m_plan.folders.crbegin(); it != m_plan.folders.crend(); ++it)
        setTime(m_tops.at(it->top) + QLatin1Char('/') + it->path, it->mtime);
    for (qsizetype i = 0; i < m_plan.tops.size(); ++i)
        if (m_plan.tops[i].folder) setTime(m_tops[i], m_plan.tops[i].mtime);
    // Every byte on the disk before any item takes its final name.
    if (const int failure = syncFolder(m_folder, true)) {
        *error = errnoText(failure);
        return std::nullopt;
    }
    for (qsizetype i = 0; i < m_plan.tops.size(); ++i) {
        const QByteArray from = QFile::encodeName(m_tops[i]);
        bool moved = false;
        for (int attempt = 0; attempt < kReserveAttempts && !moved; ++attempt) {
            QString nameError;
            // The reserved name first; after that, the next free one.
            const std::optional<QString> target =
                attempt == 0 ? std::optional(m_names.value(i))
                             : freeName(m_base + m_plan.tops[i].name, &nameError);
            if (!target || target->isEmpty()) {
                *error = nameError.isEmpty() ? errnoText(EIO) : nameError;
                return std::nullopt;
            }
            // Never over something that took the name since it was found free.
            const int failure = moveWithoutReplacing(from, QFile::encodeName(*target));
            if (failure == 0) {
                m_created.append(*target);
                moved = true;
                // Once more under the final name: some file systems (FAT through FUSE) make a
                // new entry for a move and drop the time set before it.
                std::optional<qint64> when = m_plan.tops[i].mtime;
                if (!m_plan.tops[i].folder)
                    for (const ReceivePlan::File& f : std::as_const(m_plan.files))
                        if (f.top == i && f.path.isEmpty()) when = f.mtime;
                setTime(*target, when);
            } else if (failure != EEXIST) {
                *error = errnoText(failure);
                return std::nullopt;
            }
        }
        if (!moved) {
            *error = errnoText(EEXIST);
            return std::nullopt;
        }
    }
    if (const int failure = syncFolder(m_base, false)) {  // the new names too
        *error = errnoText(failure);
        return std::nullopt;
    }
    return m_created;
}

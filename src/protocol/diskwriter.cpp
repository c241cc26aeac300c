#include "protocol/diskwriter.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QFile>
#include <QFileInfo>
#include <QHash>
#include <QPointer>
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

bool BufferedFile::open(const QString& path, qint64 from, bool exclusive, QString* error) {
    abandon();
    m_errno = 0;
    m_fd = ::open(QFile::encodeName(path).constData(),
                  O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC | (exclusive ? O_EXCL : 0), 0666);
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

void BufferedFile::openDeferred() {
    abandon();
    m_errno = 0;
    if (!m_buffer) m_buffer.reset(new char[kBlock]);
    m_used = 0;
    m_position = 0;
    m_writtenOut = 0;
    m_deferred = true;
}

QByteArray BufferedFile::takeDeferred() {
    QByteArray bytes(m_buffer.get(), m_used);
    m_position = m_used;
    m_used = 0;
    m_deferred = false;
    return bytes;
}

bool BufferedFile::flush(QString* error) {
    if (m_deferred) return true;  // all of it goes at once, at the end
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
    m_deferred = false;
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
    if (m_position - m_writtenOut >= kWriteOutEvery) writeOut();
    return true;
}

void BufferedFile::writeOut() {
    if (m_fd < 0 || m_position <= m_writtenOut) return;
    // The call may wait for the disk's queue: it runs on the worker, on a descriptor of its own.
    const int fd = ::fcntl(m_fd, F_DUPFD_CLOEXEC, 0);
    if (fd < 0) return;
    const qint64 from = m_writtenOut, length = m_position - m_writtenOut;
    Flusher::run([fd, from, length] {
        ::sync_file_range(fd, from, length, SYNC_FILE_RANGE_WRITE);
        ::close(fd);
        return 0;
    });
    m_writtenOut = m_position;
}

// ---------------------------------------------------------------------------------------------
// DiskWriter

DiskWriter::DiskWriter(QString saveDir) {
    while (saveDir.size() > 1 && saveDir.endsWith(QLatin1Char('/'))) saveDir.chop(1);
    m_base = saveDir == QLatin1String("/") ? saveDir : saveDir + QLatin1Char('/');
}

namespace {

// Final names reserved by the receipts under way in this process, as the file system compares
// them.
QSet<QString>& reserved() {
    static QSet<QString> names;
    return names;
}

// The first free name for `path` that no receipt under way has reserved.
std::optional<QString> freeName(const QString& path, bool foldsCase, QString* error) {
    const QString name = QFileInfo(path).fileName();
    const QString folder = path.left(path.size() - name.size());
    for (int n = 1; n < 1000000; ++n) {
        const QString candidate = n == 1 ? path : folder + Names::numberedName(name, n);
        if (reserved().contains(Names::comparable(candidate, foldsCase))) continue;
        const std::optional<QString> free = Names::_uniquePath(candidate, error);
        if (!free) return std::nullopt;
        if (*free == candidate) return candidate;
    }
    return std::nullopt;
}

bool exists(const QString& path, struct stat* st = nullptr) {
    struct stat own;
    return ::lstat(QFile::encodeName(path).constData(), st ? st : &own) == 0;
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
    m_wholeMove.clear();
}

void DiskWriter::stop() {
    ++m_generation;  // a finish under way goes no further
    releaseKept();
    m_out.abandon();
    for (const QString& name : std::as_const(m_names))
        reserved().remove(Names::comparable(name, m_plan.foldsCase));
    m_names.clear();
}

bool DiskWriter::prepare(const ReceivePlan& plan, const QString& folder, const Setup& setup,
                         QString* error) {
    m_plan = plan;
    m_folder = folder;
    m_setup = setup;
    m_errno = 0;
    // Few files (and folders) are flushed one by one at the end; many, with their file system.
    qsizetype files = 0, folders = plan.folders.size();
    for (const ReceivePlan::File& file : plan.files) files += file.top >= 0 ? 1 : 0;
    for (const ReceivePlan::Top& top : plan.tops) folders += top.folder ? 1 : 0;
    m_few = files <= kFewFiles && folders <= kFewFiles;
    if (m_names.isEmpty()) {
        for (qsizetype i = 0; i < plan.tops.size(); ++i) {
            // The names an earlier attempt was moving the items to stay theirs.
            std::optional<QString> name = setup.moved.value(i);
            QString nameError;
            if (name->isEmpty() || !name->startsWith(m_base))
                name = freeName(m_base + plan.tops[i].name, plan.foldsCase, &nameError);
            if (!name) {
                m_errno = EIO;
                *error = nameError.isEmpty() ? errnoText(EIO) : nameError;
                return false;
            }
            reserved().insert(Names::comparable(*name, plan.foldsCase));
            m_names.append(*name);
        }
    }
    struct stat st;
    if (::lstat(QFile::encodeName(folder).constData(), &st) != 0 || !S_ISDIR(st.st_mode)) {
        m_errno = ENOTDIR;
        *error = errnoText(m_errno);
        return false;
    }
    m_tops.clear();
    for (const ReceivePlan::Top& top : plan.tops) m_tops.append(folder + u'/' + top.name);
    // Where each file is: in the working folder, or where an earlier attempt moved it.
    m_paths.clear();
    m_existing.clear();
    for (qsizetype i = 0; i < plan.files.size(); ++i) {
        const ReceivePlan::File& file = plan.files[i];
        QString path = workingPath(folder, plan, file);
        if (!path.isEmpty() && !setup.fresh) {
            if (exists(path))
                m_existing.insert(i);
            else if (!setup.moved.isEmpty() && exists(finalPathOf(file)))
                path = finalPathOf(file), m_existing.insert(i);
        }
        m_paths.append(path);
    }
    for (qsizetype i = 0; i < plan.tops.size(); ++i) {
        // A top that an earlier attempt moved whole is not made again.
        if (!setup.fresh && !exists(m_tops[i]) && !setup.moved.isEmpty() && exists(m_names[i]))
            continue;
        if (plan.tops[i].folder && !makeFolders(m_tops[i], int(folder.size()), error)) return false;
    }
    // A fresh receipt makes its folders as its files need them, and the rest at its end:
    // nothing more waits for the answer.
    if (setup.fresh) return true;
    return makePlanFolders(error);
}

// Makes the plan's folders that are not there yet (below tops still in the working folder).
bool DiskWriter::makePlanFolders(QString* error) {
    for (const ReceivePlan::Folder& f : std::as_const(m_plan.folders)) {
        const QString& top = m_tops.at(f.top);
        if (m_folders.contains(top + QLatin1Char('/') + f.path)) continue;
        if (!exists(top)) continue;  // moved
        if (!makeFolders(top + QLatin1Char('/') + f.path, int(top.size()), error)) return false;
    }
    return true;
}

QString DiskWriter::pathOf(qsizetype index) const {
    return m_paths.value(index);
}

QStringList DiskWriter::paths() const {
    return m_paths;
}

QString DiskWriter::workingPath(const QString& folder, const ReceivePlan& plan,
                                const ReceivePlan::File& file) {
    if (file.top < 0 || file.top >= plan.tops.size()) return QString();
    const QString top = folder + QLatin1Char('/') + plan.tops.at(file.top).name;
    return file.path.isEmpty() ? top : top + QLatin1Char('/') + file.path;
}

QString DiskWriter::finalPathOf(const ReceivePlan::File& file) const {
    if (file.top < 0 || file.top >= m_names.size()) return QString();
    const QString& top = m_names.at(file.top);
    return file.path.isEmpty() ? top : top + QLatin1Char('/') + file.path;
}

bool DiskWriter::open(qsizetype index, qint64 from, QString* error) {
    if (!closeCurrent(error)) return false;
    const ReceivePlan::File& file = m_plan.files.at(index);
    if (file.top < 0) return true;  // left out: its bytes go nowhere
    const QString path = m_paths.at(index);
    const bool working = path.startsWith(m_folder + u'/');
    if (!working) {
        // Under its final name already (an earlier attempt moved it): nothing is written there.
        struct stat st;
        if (from >= file.size && exists(path, &st) && S_ISREG(st.st_mode) &&
            st.st_size == file.size)
            return true;
        m_errno = EEXIST;
        *error = errnoText(m_errno);
        return false;
    }
    const QString& top = m_tops.at(file.top);
    const qsizetype slash = path.lastIndexOf(QLatin1Char('/'));
    if (slash > top.size() && !makeFolders(path.left(slash), int(top.size()), error)) return false;
    if (m_aside->failure) {  // a small file made beside the loop could not be made
        m_errno = m_aside->failure;
        *error = errnoText(m_errno);
        return false;
    }
    // A file of this attempt is made now; only one kept from an earlier attempt is there.
    const bool kept = m_existing.contains(index);
    // Among many, a small new file is made whole beside the event loop once all of it is in.
    if (!m_few && !kept && file.size > 0 && file.size <= BufferedFile::kBlock &&
        m_aside->bytes < kAsideBytes) {
        m_out.openDeferred();
        m_deferredPath = path;
        m_outTime = file.mtime;
        return true;
    }
    if (!m_out.open(path, kept ? std::min(from, file.size) : 0, !kept, error)) return false;
    m_outTime = file.mtime;
    if (file.size == 0) return closeCurrent(error);  // empty files are made and left empty
    return true;
}

// Makes `path` and its missing parents below the first `topLength` characters (which exist).
// An existing name is accepted only when it is a real folder, never a symbolic link, and in a
// working folder made for this attempt only when this receipt made it: anything else there is
// a clash of names that the file system takes for one.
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
                if (code != EEXIST || m_setup.fresh || ::lstat(native.constData(), &st) != 0 ||
                    !S_ISDIR(st.st_mode)) {
                    m_errno = code == EEXIST && !m_setup.fresh ? ENOTDIR : code;
                    *error = errnoText(m_errno);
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

// Makes the folder `path`, or takes it when it is one already (and `mayBeThere`); 0 or the
// error number.
int makeFolder(const QString& path, bool mayBeThere) {
    const QByteArray native = QFile::encodeName(path);
    if (::mkdir(native.constData(), 0777) == 0) return 0;
    const int failure = errno;
    struct stat st;
    if (failure == EEXIST && mayBeThere && ::lstat(native.constData(), &st) == 0 &&
        S_ISDIR(st.st_mode))
        return 0;
    return failure;
}

}  // namespace

// Moves the top `top` to `to`: in one rename, or (a folder, on a file system that loses a
// renamed folder's contents) file by file into a folder made there. 0 in *failure, or the
// error number (EEXIST: the name was taken, and nothing of this top moved).
bool DiskWriter::moveTop(qsizetype top, const QString& to, int* failure) {
    const ReceivePlan::Top& item = m_plan.tops[top];
    if (!item.folder || m_setup.renamesFolders) {
        *failure = moveWithoutReplacing(QFile::encodeName(m_tops[top]), QFile::encodeName(to));
        return *failure == 0;
    }
    // A folder that an earlier attempt began to fill is filled on.
    const bool resumed = !m_setup.moved.isEmpty() && m_setup.moved.value(top) == to;
    if ((*failure = makeFolder(to, resumed))) return false;
    for (const ReceivePlan::Folder& f : std::as_const(m_plan.folders)) {
        if (f.top != top) continue;
        // Its parents come first in the plan, or are made with the files below.
        const QStringList parts = f.path.split(u'/');
        for (qsizetype i = 1; i <= parts.size(); ++i)
            if ((*failure = makeFolder(to + u'/' + parts.mid(0, i).join(u'/'), true))) return false;
    }
    for (qsizetype i = 0; i < m_plan.files.size(); ++i) {
        const ReceivePlan::File& file = m_plan.files[i];
        if (file.top != top) continue;
        const QString target = to + u'/' + file.path;
        const QString& from = m_paths[i];
        if (from == target || !exists(from)) continue;  // there already
        const QStringList parts = file.path.split(u'/');
        for (qsizetype p = 1; p < parts.size(); ++p)
            if ((*failure = makeFolder(to + u'/' + parts.mid(0, p).join(u'/'), true))) return false;
        if ((*failure = moveWithoutReplacing(QFile::encodeName(from), QFile::encodeName(target))))
            return false;
        m_paths[i] = target;
        setTime(target, file.mtime);  // a move makes a new entry there, without the time
    }
    // The working folder's copy is empty now: its folders go, innermost first.
    std::error_code ec;
    std::filesystem::remove_all(QFile::encodeName(m_tops[top]).toStdString(), ec);
    for (auto it = m_plan.folders.crbegin(); it != m_plan.folders.crend(); ++it)
        if (it->top == top) setTime(to + u'/' + it->path, it->mtime);
    return true;
}

namespace {

// A flush's result: what a file system that cannot be asked answers is no failure.
int flushResult(int result) {
    if (result == 0) return 0;
    const int err = errno;
    return err == EINVAL || err == ENOSYS || err == ENOTSUP || err == EROFS ? 0 : err;
}

// Runs `f` on the event loop soon, unless `context` is gone by then.
void soon(QObject* context, std::function<void()> f) {
    QMetaObject::invokeMethod(context, std::move(f), Qt::QueuedConnection);
}

}  // namespace

void DiskWriter::releaseKept() {
    for (const int fd : std::as_const(m_keptFds)) ::close(fd);
    m_keptFds.clear();
}

// The file open now is complete: its data is started on its way to the disk (a large file) or
// counted until a flush of the file system starts it with others (small ones among many), and
// where the receipt has few files it is kept for its own flush at the end.
void DiskWriter::closeFile(qint64 size) {
    const int fd = m_out.descriptor();
    if (fd < 0) return;
    if (size >= kLargeFile) m_out.writeOut();
    if (m_few) {
        const int kept = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
        if (kept >= 0) m_keptFds.append(kept);
        return;
    }
    if (size >= kLargeFile) return;
    m_smallSinceFlush += size;
    if (m_smallSinceFlush < kSmallFilesBetweenFlushes) return;
    m_smallSinceFlush = 0;
    startFlushingSmallFiles();
}

// Starts the writeback of small files by flushing their file system on the worker: one flush at
// a time is enough to keep the disk busy with what came.
void DiskWriter::startFlushingSmallFiles() {
    static bool flushing = false;
    if (flushing) return;
    const int dir =
        ::open(QFile::encodeName(m_folder).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir < 0) return;
    flushing = true;
    Flusher::run(
        [dir] {
            ::syncfs(dir);
            ::close(dir);
            return 0;
        },
        nullptr, [](int) { flushing = false; });
}

bool DiskWriter::closeCurrent(QString* error) {
    if (!m_out.isOpen()) return true;
    if (m_out.isDeferred()) {
        makeAside(std::exchange(m_outTime, std::nullopt));
        return true;
    }
    if (!m_out.flush(error)) return false;
    closeFile(m_out.position());
    return m_out.close(error, std::exchange(m_outTime, std::nullopt));
}

// Makes the deferred small file whole on a worker beside the event loop: created afresh,
// written, its time set, closed. A failure fails the receipt at its next file or at its end.
void DiskWriter::makeAside(std::optional<qint64> mtime) {
    const QByteArray bytes = m_out.takeDeferred();
    const QByteArray path = QFile::encodeName(m_deferredPath);
    m_smallSinceFlush += bytes.size();
    ++m_aside->count;
    m_aside->bytes += bytes.size();
    std::shared_ptr<Aside> aside = m_aside;
    Flusher::runAside(
        [path, bytes, mtime] {
            const int fd = ::open(path.constData(),
                                  O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
            if (fd < 0) return errno;
            qint64 done = 0;
            int failure = 0;
            while (done < bytes.size()) {
                const ssize_t n =
                    ::write(fd, bytes.constData() + done, size_t(bytes.size() - done));
                if (n < 0 && errno == EINTR) continue;
                if (n <= 0) {
                    failure = n < 0 ? errno : EIO;
                    break;
                }
                done += n;
            }
            if (!failure && mtime) {
                const std::array<timespec, 2> times = accessedNowModifiedAt(*mtime);
                ::futimens(fd, times.data());
            }
            if (::close(fd) != 0 && !failure && errno != EINTR) failure = errno;
            return failure;
        },
        nullptr,
        [aside, size = bytes.size()](int failure) {
            --aside->count;
            aside->bytes -= size;
            if (failure && !aside->failure) aside->failure = failure;
            if (aside->count > 0) return;
            for (const auto& f : std::exchange(aside->whenDone, {})) f();
        });
    // Among many small files, writeback starts with a flush of the file system now and then.
    if (m_smallSinceFlush >= kSmallFilesBetweenFlushes) {
        m_smallSinceFlush = 0;
        startFlushingSmallFiles();
    }
}

void DiskWriter::afterFiles(std::function<void()> f) {
    if (m_aside->count == 0) {
        f();
        return;
    }
    m_aside->whenDone.append(std::move(f));
}

// What makes every byte of the receipt durable: each file's data where it has few (whose
// writeback began as they were written), else the whole file system at once.
Flusher::Call DiskWriter::flushCall() {
    if (m_few)
        return [fds = std::exchange(m_keptFds, {})] {
            int failure = 0;
            for (const int fd : fds) {
                const int result = flushResult(::fdatasync(fd));
                if (!failure) failure = result;
                ::close(fd);
            }
            return failure;
        };
    const int dir =
        ::open(QFile::encodeName(m_folder).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir < 0) return [err = errno] { return err; };
    return [dir] {
        const int result = flushResult(::syncfs(dir));
        ::close(dir);
        return result;
    };
}

// What makes the new names durable: the save folder's own entries, and where each file was
// flushed on its own, the folders that moved in (after a flush of the whole file system their
// entries are on the disk already).
Flusher::Call DiskWriter::namesCall() const {
    QStringList folders{m_base};
    if (m_few) {
        for (qsizetype i = 0; i < m_plan.tops.size(); ++i)
            if (m_plan.tops[i].folder) folders.append(m_names.value(i));
        for (const ReceivePlan::Folder& f : std::as_const(m_plan.folders))
            folders.append(m_names.value(f.top) + u'/' + f.path);
    }
    QList<QByteArray> paths;
    for (const QString& folder : std::as_const(folders)) paths.append(QFile::encodeName(folder));
    return [paths] {
        int failure = 0;
        for (const QByteArray& path : paths) {
            const int fd = ::open(path.constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
            if (fd < 0) continue;  // nothing to flush through
            const int result = flushResult(::fsync(fd));
            if (!failure) failure = result;
            ::close(fd);
        }
        return failure;
    };
}

void DiskWriter::finish(QObject* context, RecordMove recordMove, Finished done) {
    m_incomplete.reset();
    QString error;
    if (!closeCurrent(&error) || !makePlanFolders(&error)) {
        soon(context, [done, error] { done(std::nullopt, error); });
        return;
    }
    // Folders after their contents: the innermost (listed last) first.
    for (auto it = m_plan.folders.crbegin(); it != m_plan.folders.crend(); ++it)
        setTime(m_tops.at(it->top) + QLatin1Char('/') + it->path, it->mtime);
    for (qsizetype i = 0; i < m_plan.tops.size(); ++i)
        if (m_plan.tops[i].folder) setTime(m_tops[i], m_plan.tops[i].mtime);
    m_recordMove = std::move(recordMove);
    const int generation = ++m_generation;
    auto failed = [this, done](int failure) {
        m_errno = failure;
        done(std::nullopt, errnoText(failure));
    };
    // The small files made beside the event loop first: they are part of what is flushed.
    QPointer<QObject> alive(context);
    afterFiles([=, this] {
        if (!alive || generation != m_generation) return;
        if (m_aside->failure) return failed(m_aside->failure);
        flushAndMove(context, generation, done);
    });
}

void DiskWriter::flushAndMove(QObject* context, int generation, Finished done) {
    auto failed = [this, done](int failure) {
        m_errno = failure;
        done(std::nullopt, errnoText(failure));
    };
    // Every byte on the disk, and the names recorded, before any item takes its final name.
    Flusher::run(flushCall(), context, [=, this](int failure) {
        if (generation != m_generation) return;
        if (failure) return failed(failure);
        Flusher::run(m_recordMove ? m_recordMove(m_names) : Flusher::Call(), context,
                     [=, this](int failure) {
                         if (generation != m_generation) return;
                         if (failure) return failed(failure);
                         moveAll(context, done);
                     });
    });
}

void DiskWriter::moveAll(QObject* context, Finished done) {
    auto failed = [this, done](int failure, const QString& why = {}) {
        m_errno = failure;
        done(std::nullopt, why.isEmpty() ? errnoText(failure) : why);
    };
    for (qsizetype i = 0; i < m_plan.tops.size(); ++i) {
        // Moved whole by an earlier attempt.
        if (!exists(m_tops[i]) && !m_setup.moved.isEmpty() && exists(m_names[i])) {
            m_created.append(m_names[i]);
            m_wholeMove.append(true);
            continue;
        }
        bool moved = false;
        for (int attempt = 0; attempt < kReserveAttempts && !moved; ++attempt) {
            QString nameError;
            // The reserved name first; after that, the next free one.
            const std::optional<QString> target =
                attempt == 0 ? std::optional(m_names.value(i))
                             : freeName(m_base + m_plan.tops[i].name, m_plan.foldsCase, &nameError);
            if (!target || target->isEmpty()) return failed(EIO, nameError);
            if (*target != m_names[i]) {
                // Another program took the name since it was found free: the note learns the
                // new one, in order with everything written after it.
                reserved().remove(Names::comparable(m_names[i], m_plan.foldsCase));
                reserved().insert(Names::comparable(*target, m_plan.foldsCase));
                m_names[i] = *target;
                if (m_recordMove) Flusher::run(m_recordMove(m_names));
            }
            // Never over something that took the name since it was found free.
            int failure = 0;
            if (moveTop(i, *target, &failure)) {
                m_created.append(*target);
                m_wholeMove.append(!m_plan.tops[i].folder || m_setup.renamesFolders);
                moved = true;
                // Once more under the final name: some file systems (FAT through FUSE) make a
                // new entry for a move and drop the time set before it.
                std::optional<qint64> when = m_plan.tops[i].mtime;
                if (!m_plan.tops[i].folder)
                    for (const ReceivePlan::File& f : std::as_const(m_plan.files))
                        if (f.top == i && f.path.isEmpty()) when = f.mtime;
                setTime(*target, when);
            } else if (failure != EEXIST) {
                return failed(failure);
            }
        }
        if (!moved) return failed(EEXIST);
    }
    // The new names on the disk too, then each item checked where it is now.
    const int generation = m_generation;
    Flusher::run(namesCall(), context, [=, this](int failure) {
        if (generation != m_generation) return;
        if (failure) return failed(failure);
        verify(context, [=, this](bool whole) {
            if (!whole) {
                done(std::nullopt, m_incomplete ? m_incomplete->item : errnoText(EIO));
                return;
            }
            done(m_created, QString());
        });
    });
}

namespace {

// What a folder must hold: a name, and the size of a file or -1 for a folder; what is said when
// it is not there.
struct Expected {
    QString name;
    qint64 size;
    QString shown;
};
struct FolderCheck {
    QString path;
    bool listed;  // read whole, not only looked up in
    QList<Expected> entries;
};

// Checks `folders` as they are on the disk; the first entry that is not whole, in `missing`.
bool checkFolders(const QList<FolderCheck>& folders, bool foldsCase,
                  DiskWriter::Incomplete* missing) {
    for (const FolderCheck& folder : folders) {
        const int dirFd =
            ::open(QFile::encodeName(folder.path).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        QSet<QString> names;
        if (dirFd >= 0 && folder.listed) {
            if (DIR* dir = ::fdopendir(::fcntl(dirFd, F_DUPFD_CLOEXEC, 0))) {
                while (const dirent* entry = ::readdir(dir))
                    names.insert(Names::comparable(QFile::decodeName(entry->d_name), foldsCase));
                ::closedir(dir);
            }
        }
        for (const Expected& e : folder.entries) {
            struct stat st;
            const bool there =
                dirFd >= 0 &&
                (!folder.listed || names.contains(Names::comparable(e.name, foldsCase))) &&
                ::fstatat(dirFd, QFile::encodeName(e.name).constData(), &st, AT_SYMLINK_NOFOLLOW) ==
                    0 &&
                (e.size < 0 ? S_ISDIR(st.st_mode) : S_ISREG(st.st_mode));
            if (!there || (e.size >= 0 && st.st_size != e.size)) {
                *missing = {e.shown, there ? e.size : 0, there ? qint64(st.st_size) : 0};
                if (dirFd >= 0) ::close(dirFd);
                return false;
            }
        }
        if (dirFd >= 0) ::close(dirFd);
    }
    return true;
}

}  // namespace

// Each item as it is now under its final name, against the plan: every file listed in its
// folder with its size, every folder a folder. A file system that loses what it is given is
// caught here, before "OK" is said. Folders are listed, not only looked up: FAT through FUSE
// finds a lost file by its name for a while. The folders are read beside the event loop, a
// share on each worker; `done` follows on the event loop with the outcome.
void DiskWriter::verify(QObject* context, std::function<void(bool whole)> done) {
    auto shortName = [this](qsizetype top, const QString& below) {
        const QString name = m_names.value(top).section(u'/', -1);
        return below.isEmpty() ? name : name + u'/' + below;
    };
    QHash<QString, qsizetype> index;
    QList<FolderCheck> folders;
    auto expect = [&](const QString& path, qint64 size, const QString& shown) {
        const qsizetype slash = path.lastIndexOf(u'/');
        const QString folder = path.left(slash);
        auto it = index.find(folder);
        if (it == index.end()) {
            // The save folder itself holds what the user keeps there, maybe a great deal: its
            // new items are looked up, not the whole of it read.
            it = index.insert(folder, folders.size());
            folders.append({folder, folder + u'/' != m_base, {}});
        }
        folders[*it].entries.append({path.mid(slash + 1), size, shown});
    };
    for (const ReceivePlan::File& file : std::as_const(m_plan.files))
        if (file.top >= 0) expect(finalPathOf(file), file.size, shortName(file.top, file.path));
    for (const ReceivePlan::Folder& f : std::as_const(m_plan.folders))
        expect(m_names[f.top] + u'/' + f.path, -1, shortName(f.top, f.path));
    for (qsizetype i = 0; i < m_plan.tops.size(); ++i)
        if (m_plan.tops[i].folder) expect(m_names[i], -1, shortName(i, {}));

    // Shares of about the same number of entries.
    constexpr qsizetype kShares = 4;
    qsizetype entries = 0;
    for (const FolderCheck& f : std::as_const(folders)) entries += f.entries.size();
    QList<QList<FolderCheck>> shares(1);
    qsizetype inShare = 0;
    for (FolderCheck& f : folders) {
        if (inShare > 0 && inShare + f.entries.size() > entries / kShares + 1) {
            shares.append(QList<FolderCheck>());
            inShare = 0;
        }
        inShare += f.entries.size();
        shares.last().append(std::move(f));
    }
    struct Outcome {
        int left;
        std::optional<Incomplete> missing;
        std::function<void(bool)> done;
    };
    auto outcome = std::make_shared<Outcome>(Outcome{int(shares.size()), std::nullopt, done});
    const int generation = m_generation;
    for (qsizetype i = 0; i < shares.size(); ++i) {
        auto found = std::make_shared<Incomplete>();
        Flusher::runAside([share = shares[i], foldsCase = m_plan.foldsCase,
                           found] { return checkFolders(share, foldsCase, found.get()) ? 0 : 1; },
                          context,
                          [=, this](int incomplete) {
                              if (incomplete && !outcome->missing) outcome->missing = *found;
                              if (--outcome->left > 0 || generation != m_generation) return;
                              m_incomplete = outcome->missing;
                              outcome->done(!outcome->missing);
                          });
    }
}

bool DiskWriter::moveBack() {
    bool all = true;
    QStringList left;
    for (qsizetype c = m_created.size() - 1; c >= 0; --c) {
        const QString& at = m_created[c];
        const qsizetype top = m_names.indexOf(at);
        bool back = top >= 0 && !exists(m_tops[top]);
        if (back && m_wholeMove.value(c)) {
            back = moveWithoutReplacing(QFile::encodeName(at), QFile::encodeName(m_tops[top])) == 0;
            for (qsizetype i = 0; back && i < m_plan.files.size(); ++i)
                if (m_plan.files[i].top == top)
                    m_paths[i] = workingPath(m_folder, m_plan, m_plan.files[i]);
        } else if (back) {
            // File by file, as it came.
            back = makeFolder(m_tops[top], false) == 0;
            for (const ReceivePlan::Folder& f : std::as_const(m_plan.folders)) {
                const QStringList parts = f.path.split(u'/');
                for (qsizetype i = 1; back && f.top == top && i <= parts.size(); ++i)
                    back = makeFolder(m_tops[top] + u'/' + parts.mid(0, i).join(u'/'), true) == 0;
            }
            for (qsizetype i = 0; back && i < m_plan.files.size(); ++i) {
                const ReceivePlan::File& file = m_plan.files[i];
                if (file.top != top) continue;
                const QString home = workingPath(m_folder, m_plan, file);
                const QStringList parts = file.path.split(u'/');
                for (qsizetype p = 1; p < parts.size() && back; ++p)
                    back = makeFolder(m_tops[top] + u'/' + parts.mid(0, p).join(u'/'), true) == 0;
                back = back && moveWithoutReplacing(QFile::encodeName(m_paths[i]),
                                                    QFile::encodeName(home)) == 0;
                if (back) m_paths[i] = home;
            }
            if (back) {
                std::error_code ec;
                std::filesystem::remove_all(QFile::encodeName(at).toStdString(), ec);
            }
        }
        if (!back) {
            left.prepend(at);
            all = false;
        }
    }
    m_created = left;
    m_wholeMove = QList<bool>(left.size(), true);
    return all;
}

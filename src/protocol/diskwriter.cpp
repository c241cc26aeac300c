#include "protocol/diskwriter.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QFile>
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

bool BufferedFile::open(const QString& path, bool truncate, QString* error) {
    abandon();
    m_fd = ::open(QFile::encodeName(path).constData(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC,
                  0666);
    if (m_fd < 0) {
        *error = errnoText(errno);
        return false;
    }
    // Emptied only when there is something to empty: the file system takes a truncation as the
    // sign of a file being replaced and then writes the whole new content out to disk when it
    // is closed, which made the receiver wait a second at the end of a 1 GiB file.
    struct stat st;
    if (truncate && (::fstat(m_fd, &st) != 0 || st.st_size > 0) && ::ftruncate(m_fd, 0) != 0) {
        *error = errnoText(errno);
        abandon();
        return false;
    }
    if (!m_buffer) m_buffer.reset(new char[kBlock]);
    m_used = 0;
    return true;
}

bool BufferedFile::flush(QString* error) {
    if (!writeAll(m_buffer.get(), m_used, error)) return false;
    m_used = 0;
    return true;
}

bool BufferedFile::close(QString* error) {
    const bool flushed = flush(error);
    const int fd = std::exchange(m_fd, -1);
    if (::close(fd) != 0 && flushed && errno != EINTR) {
        *error = errnoText(errno);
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
            *error = errnoText(errno);
            return false;
        }
        data += n;
        size -= n;
    }
    return true;
}

// ---------------------------------------------------------------------------------------------
// DiskWriter

DiskWriter::DiskWriter(QString saveDir) {
    while (saveDir.size() > 1 && saveDir.endsWith(QLatin1Char('/'))) saveDir.chop(1);
    m_base = saveDir == QLatin1String("/") ? saveDir : saveDir + QLatin1Char('/');
}

std::optional<QString> DiskWriter::reserveFresh(const QString& path, bool folder, QString* error) {
    for (int attempt = 0; attempt < kReserveAttempts; ++attempt) {
        QString nameError;
        const std::optional<QString> candidate = Names::_uniquePath(path, &nameError);
        if (!candidate) {
            *error = nameError.isEmpty() ? errnoText(EIO) : nameError;
            return std::nullopt;
        }
        const QByteArray native = QFile::encodeName(*candidate);
        int rc;
        if (folder) {
            rc = ::mkdir(native.constData(), 0777);
        } else {
            const int fd = ::open(native.constData(),
                                  O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
            rc = fd >= 0 ? 0 : -1;
            if (fd >= 0) ::close(fd);
        }
        if (rc == 0) return candidate;
        if (errno != EEXIST) {
            *error = errnoText(errno);
            return std::nullopt;
        }
    }
    *error = errnoText(EEXIST);
    return std::nullopt;
}

bool DiskWriter::prepare(const ReceivePlan& plan, QString* error) {
    std::error_code ec;
    std::filesystem::create_directories(QFile::encodeName(m_base).toStdString(), ec);
    if (ec) {
        *error = QString::fromStdString(ec.message());
        return false;
    }
    for (const ReceivePlan::Top& top : plan.tops) {
        const auto path = reserveFresh(m_base + top.name, top.folder, error);
        if (!path) return false;
        m_tops.append(*path);
        m_created.append(*path);
        if (top.folder) m_folders.insert(*path);
    }
    for (const ReceivePlan::Folder& folder : plan.folders) {
        const QString& top = m_tops.at(folder.top);
        if (!makeFolders(top + QLatin1Char('/') + folder.path, int(top.size()), error))
            return false;
    }
    return true;
}

bool DiskWriter::open(const ReceivePlan::File& file, QString* error) {
    if (m_out.isOpen() && !m_out.close(error)) return false;
    if (file.top < 0) return true;  // left out: its bytes go nowhere
    const QString& top = m_tops.at(file.top);
    const QString path = file.path.isEmpty() ? top : top + QLatin1Char('/') + file.path;
    const qsizetype slash = path.lastIndexOf(QLatin1Char('/'));
    if (slash > top.size() && !makeFolders(path.left(slash), int(top.size()), error)) return false;
    if (!m_out.open(path, file.size > 0, error)) return false;
    if (file.size == 0) return m_out.close(error);  // empty files are made and left empty
    return true;
}

// Makes `path` and its missing parents below the top-level folder (the first `topLength`
// characters, made by this receipt). An existing name is accepted only when it is a real
// folder, never a symbolic link.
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

void DiskWriter::removeCreated() {
    m_out.abandon();
    for (const QString& path : std::as_const(m_created)) {
        std::error_code ec;
        std::filesystem::remove_all(QFile::encodeName(path).toStdString(), ec);
    }
    m_created.clear();
}

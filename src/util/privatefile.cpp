/*
 * Creates owner-only folders and replaces files atomically. Failures are reported through *error,
 * which must not be null.
 */
#include "util/privatefile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QStringList>
#include <cerrno>
#include <cstdlib>

#include "util/errnotext.h"

// Walks up from `path` to the nearest existing folder, collecting what is missing, then creates it
// from the top down. For /a/b/c with only /a present, the list is /a/b, /a/b/c.
bool makePrivateFolder(const QString& path, QString* error) {
    const QString clean = QDir::cleanPath(QFileInfo(path).absoluteFilePath());
    QStringList missing;
    QString current = clean;
    for (;;) {
        struct stat st;
        if (::stat(QFile::encodeName(current).constData(), &st) == 0) {
            if (!S_ISDIR(st.st_mode)) {
                *error = QStringLiteral("Cannot create the folder %1: %2 is not a folder")
                             .arg(path, current);
                return false;
            }
            break;
        }
        if (errno != ENOENT) {
            *error = QStringLiteral("Cannot create the folder %1: %2").arg(path, errnoText(errno));
            return false;
        }
        missing.prepend(current);
        const QString parent = QFileInfo(current).path();
        // The root is its own parent, which ends the walk.
        if (parent == current) break;
        current = parent;
    }
    for (const QString& dir : missing) {
        // EEXIST is accepted because another process may have created the folder since the check.
        if (::mkdir(QFile::encodeName(dir).constData(), 0700) != 0 && errno != EEXIST) {
            *error = QStringLiteral("Cannot create the folder %1: %2").arg(path, errnoText(errno));
            return false;
        }
    }
    return true;
}

bool writePrivateFile(const QString& path, const QByteArray& data, QString* error) {
    QByteArray temp = QFile::encodeName(path) + ".tmp-XXXXXX";
    const int fd = ::mkostemp(temp.data(), O_CLOEXEC);  // O_CREAT | O_EXCL, mode 0600
    if (fd < 0) {
        *error = QStringLiteral("Cannot write %1: %2").arg(path, errnoText(errno));
        return false;
    }
    // Takes the code as an argument because close() and unlink() may overwrite errno.
    auto fail = [&](int code) {
        ::close(fd);
        ::unlink(temp.constData());
        *error = QStringLiteral("Cannot write %1: %2").arg(path, errnoText(code));
        return false;
    };
    if (::fchmod(fd, S_IRUSR | S_IWUSR) != 0) return fail(errno);
    const char* p = data.constData();
    qsizetype left = data.size();
    while (left > 0) {
        const ssize_t n = ::write(fd, p, size_t(left));
        if (n < 0) {
            // A signal interrupted the call before anything was written, so it is repeated.
            if (errno == EINTR) continue;
            return fail(errno);
        }
        // write() may take only part of the data; the loop goes on with the rest.
        p += n;
        left -= n;
    }
    // The data must reach the disk before the rename, or a crash could leave an incomplete file
    // under the final name.
    if (::fsync(fd) != 0) return fail(errno);
    // fail() is not used here, as it would close the descriptor a second time.
    if (::close(fd) != 0) {
        const int code = errno;
        ::unlink(temp.constData());
        *error = QStringLiteral("Cannot write %1: %2").arg(path, errnoText(code));
        return false;
    }
    if (::rename(temp.constData(), QFile::encodeName(path).constData()) != 0) {
        const int code = errno;
        ::unlink(temp.constData());
        *error = QStringLiteral("Cannot write %1: %2").arg(path, errnoText(code));
        return false;
    }
    // Syncing the folder makes the rename itself durable. The new file is already in place, so
    // failure here is not reported.
    const int dirFd = ::open(QFile::encodeName(QFileInfo(path).absolutePath()).constData(),
                             O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dirFd >= 0) {
        ::fsync(dirFd);
        ::close(dirFd);
    }
    return true;
}

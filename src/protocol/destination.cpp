#include "protocol/destination.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <QFile>
#include <QFileInfo>
#include <QHash>
#include <QScopeGuard>
#include <QSet>
#include <algorithm>
#include <cerrno>
#include <limits>

namespace Destination {

namespace {

// FS_CASEFOLD_FL, which older kernel headers lack.
constexpr int kCasefoldFlag = 0x40000000;

// A mount point as mountinfo writes it: space, tab, newline and backslash as octal escapes.
QString unescape(const QByteArray& field) {
    QByteArray out;
    for (qsizetype i = 0; i < field.size(); ++i) {
        if (field[i] == '\\' && i + 3 < field.size()) {
            bool ok = false;
            const int value = field.mid(i + 1, 3).toInt(&ok, 8);
            if (ok) {
                out += char(value);
                i += 3;
                continue;
            }
        }
        out += field[i];
    }
    return QFile::decodeName(out);
}

bool within(const QString& path, const QString& mountPoint) {
    if (mountPoint == QLatin1String("/")) return true;
    return path == mountPoint || path.startsWith(mountPoint + u'/');
}

}  // namespace

QString fileSystemType(const QString& path) {
    const QString real = QFileInfo(path).canonicalFilePath();
    if (real.isEmpty()) return QString();
    QFile mounts(QStringLiteral("/proc/self/mountinfo"));
    if (!mounts.open(QIODevice::ReadOnly)) return QString();
    QString best, type;
    // "id parent major:minor root mountpoint options [optional...] - type source super"
    for (const QByteArray& line : mounts.readAll().split('\n')) {
        const QList<QByteArray> fields = line.split(' ');
        const qsizetype dash = fields.indexOf("-");
        if (fields.size() < 5 || dash < 0 || dash + 1 >= fields.size()) continue;
        const QString point = unescape(fields[4]);
        // The deepest mount that holds the path, the last one mounted there when several.
        if (within(real, point) && point.size() >= best.size()) {
            best = point;
            type = QString::fromLatin1(fields[dash + 1]);
        }
    }
    return type;
}

namespace {

// File systems of Linux's own kind: names are bytes, case counts, nothing but "/" and NUL is
// refused. (A folder may still fold case: ext4, f2fs and tmpfs can be told to.)
const char* const kPosixTypes[] = {
    "ext2",       "ext3", "ext4",     "btrfs",  "xfs",      "tmpfs",   "zfs",
    "f2fs",       "jfs",  "reiserfs", "nilfs2", "bcachefs", "overlay", "ramfs",
    "fuse.sshfs", "nfs",  "nfs4",     "ceph",   "virtiofs", "9p",
};
// File systems of Windows' kind, and whether the type alone tells that they fold case.
struct WindowsType {
    const char* type;
    bool foldsCase;
};
const WindowsType kWindowsTypes[] = {
    {"vfat", true},   {"msdos", true},         {"umsdos", true},     {"fat", true},
    {"exfat", true},  {"fuse.fusefat", true},  {"fuse.exfat", true}, {"ntfs", false},
    {"ntfs3", false}, {"fuse.ntfs-3g", false}, {"fuse.ntfs", false}, {"fuseblk", false},
};
// Characters that no file system of Windows' kind takes, tried on one of unknown kind.
const char32_t kTried[] = {U'"', U'*', U'<', U'>', U'?', U'|'};

struct Learnt {
    Traits traits;
    QSet<char32_t> taken;   // characters found to be taken
    bool tryAscii = false;  // an unknown kind: kTried are tried too
    bool tryBeyondAscii = false;
};

QHash<QString, Learnt>& learnt() {
    static QHash<QString, Learnt> all;
    return all;
}

// One file system: the device and the type (a stick swapped at the same place is another).
QString fileSystemKey(const QString& saveDir, const QString& type) {
    struct stat st;
    if (::stat(QFile::encodeName(saveDir).constData(), &st) != 0) return QString();
    return QString::number(quint64(st.st_dev)) + u' ' + type;
}

int probeCount = 0;

// A name for a short-lived file of ours in `folder`.
QString probePath(const QString& folder, const QString& what) {
    return folder + QStringLiteral("/.tidewright-probe-") + QString::number(::getpid()) + u'-' +
           QString::number(++probeCount) + u'-' + what;
}

// Whether the file system makes a file named `path` (which is then removed); nullopt when it
// failed for another reason than the name (a full or read-only disk), which tells nothing.
std::optional<bool> makes(const QString& path) {
    const QByteArray native = QFile::encodeName(path);
    const int fd =
        ::open(native.constData(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
        const int err = errno;
        // What FAT and exFAT through FUSE, and the kernel's drivers, answer for a name they
        // refuse.
        if (err == EINVAL || err == EPERM || err == ENOENT || err == EILSEQ) return false;
        return std::nullopt;
    }
    ::close(fd);
    ::unlink(native.constData());
    return true;
}

// Whether "a" and "A" are one name there.
bool foldsCaseThere(const QString& folder) {
    const QString lower = probePath(folder, QStringLiteral("case"));
    const QByteArray native = QFile::encodeName(lower);
    const int fd =
        ::open(native.constData(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return false;
    ::close(fd);
    struct stat st;
    const QString upper = folder + u'/' + QFileInfo(lower).fileName().toUpper();
    const bool folds = ::lstat(QFile::encodeName(upper).constData(), &st) == 0;
    ::unlink(native.constData());
    return folds;
}

// Whether a folder keeps its contents when it is renamed there.
bool renamesFoldersThere(const QString& folder) {
    const QString from = probePath(folder, QStringLiteral("from"));
    const QString to = probePath(folder, QStringLiteral("to"));
    const QByteArray fromNative = QFile::encodeName(from), toNative = QFile::encodeName(to);
    if (::mkdir(fromNative.constData(), 0700) != 0) return true;  // cannot be told
    const QByteArray inside = fromNative + "/f";
    const int fd = ::open(inside.constData(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    bool kept = true;
    if (fd >= 0) {
        ::close(fd);
        if (::rename(fromNative.constData(), toNative.constData()) == 0) {
            // Listed, not only looked up: FAT through FUSE still finds the file by its name
            // (from a cache) when the folder's listing no longer holds it.
            kept = false;
            if (DIR* dir = ::opendir(toNative.constData())) {
                while (const dirent* entry = ::readdir(dir))
                    if (qstrcmp(entry->d_name, "f") == 0) kept = true;
                ::closedir(dir);
            }
            ::unlink((toNative + "/f").constData());
            ::rmdir(toNative.constData());
        }
    }
    ::unlink(inside.constData());
    ::rmdir(fromNative.constData());
    return kept;
}

// Whether the folder is one whose names fold case (ext4's and f2fs's casefold attribute).
bool casefoldFolder(const QString& path) {
    const int fd = ::open(QFile::encodeName(path).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return false;
    int flags = 0;
    const bool folds = ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0 && (flags & kCasefoldFlag) != 0;
    ::close(fd);
    return folds;
}

}  // namespace

Traits traitsOf(const QString& saveDir, const QString& probeFolder) {
    const QString type = fileSystemType(saveDir);
    const QString key = fileSystemKey(saveDir, type);
    if (!key.isEmpty())
        if (auto it = learnt().constFind(key); it != learnt().cend()) return it->traits;
    Learnt found;
    Traits& traits = found.traits;
    struct statvfs fs;
    if (::statvfs(QFile::encodeName(saveDir).constData(), &fs) == 0 && fs.f_namemax > 0)
        traits.names.longest = qint64(fs.f_namemax);
    bool posix = false;
    for (const char* t : kPosixTypes) posix = posix || type == QLatin1String(t);
    const WindowsType* windows = nullptr;
    for (const WindowsType& w : kWindowsTypes)
        if (type == QLatin1String(w.type)) windows = &w;
    if (posix) {
        traits.names.foldsCase = casefoldFolder(saveDir);
    } else {
        traits.names.windows = windows != nullptr;
        traits.names.characters = windows != nullptr;
        traits.names.foldsCase = (windows && windows->foldsCase) || foldsCaseThere(probeFolder);
        traits.renamesFolders = renamesFoldersThere(probeFolder);
        found.tryAscii = windows == nullptr;
        found.tryBeyondAscii = true;
    }
    // Writing on in a file kept from an earlier attempt lost its end on FAT through FUSE.
    if (type == QLatin1String("fuse.fusefat")) traits.continuesFiles = false;
    if (!key.isEmpty()) learnt().insert(key, found);
    return traits;
}

void learn(Traits* traits, const QString& saveDir, const QString& probeFolder,
           const ReceivePlan& plan) {
    const QString type = fileSystemType(saveDir);
    const QString key = fileSystemKey(saveDir, type);
    auto it = learnt().find(key);
    if (key.isEmpty() || it == learnt().end() || (!it->tryAscii && !it->tryBeyondAscii)) return;
    // What was found, whatever happens below.
    const auto tell = qScopeGuard([&] { traits->names.refused = it->traits.names.refused; });
    // The characters still to be tried, in the order first met.
    QList<char32_t> unknown;
    QSet<char32_t> seen;
    auto consider = [&](char32_t cp) {
        if (seen.contains(cp) || it->taken.contains(cp) || it->traits.names.refused.contains(cp))
            return;
        const bool ascii = cp < 0x80;
        const bool special =
            std::find(std::begin(kTried), std::end(kTried), cp) != std::end(kTried);
        if ((ascii && !(special && it->tryAscii)) || (!ascii && !it->tryBeyondAscii)) return;
        seen.insert(cp);
        unknown.append(cp);
    };
    auto considerAll = [&](const QString& name) {
        for (const uint cp : name.toUcs4()) consider(cp);
    };
    for (const ReceivePlan::Top& top : plan.tops) considerAll(top.name);
    for (const ReceivePlan::Folder& folder : plan.folders) considerAll(folder.path);
    for (const ReceivePlan::File& file : plan.files)
        if (file.top >= 0) considerAll(file.path);
    // Many at once: a name made of a run of them, and each on its own only when that fails.
    constexpr qsizetype kRun = 40;
    for (qsizetype at = 0; at < unknown.size(); at += kRun) {
        const QList<char32_t> run = unknown.mid(at, kRun);
        const QString together = QString::fromUcs4(run.constData(), run.size());
        const std::optional<bool> all = makes(probePath(probeFolder, together));
        if (!all) return;  // nothing can be told now; the names stay as they are
        if (*all) {
            for (char32_t cp : run) it->taken.insert(cp);
            continue;
        }
        for (char32_t cp : run) {
            const std::optional<bool> one =
                makes(probePath(probeFolder, QString::fromUcs4(&cp, 1)));
            if (!one) return;
            if (*one)
                it->taken.insert(cp);
            else
                it->traits.names.refused.insert(cp);
        }
    }
}

void forget() {
    learnt().clear();
}

void assume(const QString& saveDir, const Traits& traits) {
    const QString key = fileSystemKey(saveDir, fileSystemType(saveDir));
    if (key.isEmpty()) return;
    Learnt found;
    found.traits = traits;
    learnt().insert(key, found);
}

bool isFat(const QString& type) {
    return type == QLatin1String("vfat") || type == QLatin1String("msdos") ||
           type == QLatin1String("fat") || type == QLatin1String("fuse.fusefat") ||
           type == QLatin1String("umsdos");
}

std::optional<Ext::Reason> check(const QString& saveDir, const ReceivePlan& plan, qint64 held,
                                 const Names::NameRules& rules) {
    struct statvfs fs;
    if (::statvfs(QFile::encodeName(saveDir).constData(), &fs) != 0) return std::nullopt;
    const QString item = plan.tops.isEmpty() ? QString() : plan.tops.first().name;

    // Names: every component the receipt makes, counted as the file system counts them.
    const qint64 longest = fs.f_namemax > 0 ? qint64(fs.f_namemax) : 255;
    auto tooLong = [&](const QString& path) -> std::optional<Ext::Reason> {
        for (const QString& part : path.split(u'/', Qt::SkipEmptyParts)) {
            const qint64 length = Names::lengthOf(part, rules);
            if (length > longest)
                return Ext::Reason{Ext::Reason::Kind::nameTooLong, part, length, longest,
                                   rules.characters};
        }
        return std::nullopt;
    };
    for (const ReceivePlan::Top& top : plan.tops)
        if (auto reason = tooLong(top.name)) return reason;
    for (const ReceivePlan::Folder& folder : plan.folders)
        if (auto reason = tooLong(folder.path)) return reason;
    for (const ReceivePlan::File& file : plan.files)
        if (file.top >= 0)
            if (auto reason = tooLong(file.path)) return reason;

    // Files larger than the file system takes.
    if (isFat(fileSystemType(saveDir))) {
        for (const ReceivePlan::File& file : plan.files) {
            if (file.top < 0 || file.size <= kFatLargestFile) continue;
            const QString name =
                file.path.isEmpty() ? plan.tops.at(file.top).name : file.path.section(u'/', -1);
            return Ext::Reason{Ext::Reason::Kind::fileTooLarge, name, file.size, kFatLargestFile};
        }
    }

    // Room for what is still to come. A header's sizes may add up past what 64 bits count:
    // the sum then stops at the largest count instead of wrapping round.
    constexpr qint64 largest = std::numeric_limits<qint64>::max();
    qint64 all = 0;
    for (const ReceivePlan::File& file : plan.files)
        if (file.top >= 0) all = file.size > largest - all ? largest : all + file.size;
    const qint64 coming = std::max<qint64>(all - std::max<qint64>(held, 0), 0);
    const qint64 free = qint64(fs.f_bavail) * qint64(fs.f_frsize);
    const qint64 margin = coming / kMarginShare + kMarginBytes;
    if (coming > 0 && (coming > free || margin > free - coming))
        return Ext::Reason{Ext::Reason::Kind::noSpace, item, coming, free};
    return std::nullopt;
}

}  // namespace Destination

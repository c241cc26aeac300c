#include "protocol/kept.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <algorithm>
#include <cerrno>
#include <filesystem>

#include "protocol/diskwriter.h"
#include "protocol/prefixdigest.h"

namespace {

const QString kFolder = QStringLiteral(".tidewright-partial");

QJsonArray toJson(const QList<QByteArray>& list) {
    QJsonArray array;
    for (const QByteArray& b : list) array.append(QString::fromLatin1(b.toHex()));
    return array;
}

QJsonArray toJson(const QList<qint64>& list) {
    QJsonArray array;
    for (qint64 n : list) array.append(QJsonValue(n));
    return array;
}

// Ids are this program's: digits (letters, '-' and '_' allowed), never "." or "..".
bool validId(const QString& id) {
    // An id becomes part of a path, so a slash or a dot must not get through. An empty id would
    // name the root itself, and removing it would take every kept transfer along.
    if (id.isEmpty() || id.size() > 64 || id.startsWith(u'.')) return false;
    for (const QChar c : id)
        if (!(c.isLetterOrNumber() && c.unicode() < 128) && c != u'-' && c != u'_') return false;
    return true;
}

// Takes a link away as a link, without entering its target. The error code keeps remove_all from
// throwing; a path that is already gone is no error.
void removeAll(const QString& path) {
    std::error_code ec;
    std::filesystem::remove_all(QFile::encodeName(path).toStdString(), ec);
}

// The time of an entry (a note, a folder) by its file system; invalid when it has none.
QDateTime modifiedAt(const QString& path) {
    struct stat st;
    if (::lstat(QFile::encodeName(path).constData(), &st) != 0) return {};
    return QDateTime::fromMSecsSinceEpoch(qint64(st.st_mtim.tv_sec) * 1000 +
                                          st.st_mtim.tv_nsec / 1000000);
}

// The note's time: when it was cut, else when the note was last written.
QDateTime ageOf(const KeptTransfer& kept, const QString& note) {
    if (kept.keptAt) return *kept.keptAt;
    return modifiedAt(note);
}

// A clock set back a little (a time server's correction) is not a note from the future.
constexpr qint64 kClockSlackMs = 60 * 1000;

// Whether `at` is more than `limitMs` before `now`, or after it: what a note dates in the
// future is no reason to keep anything.
bool olderThan(const QDateTime& at, const QDateTime& now, qint64 limitMs) {
    if (!at.isValid()) return true;
    const qint64 age = at.msecsTo(now);
    return age > limitMs || age < -kClockSlackMs;
}

bool isDirectory(const QString& path) {
    struct stat st;
    return ::lstat(QFile::encodeName(path).constData(), &st) == 0 && S_ISDIR(st.st_mode);
}

// A note as this program writes it: its mark, or (notes written before there was one) the
// sender's key, the items and the time of acceptance.
bool noteForm(const QJsonObject& o) {
    if (o.value(u"by").toString() == u"tidewright") return true;
    return o.value(u"key").isString() && o.value(u"acceptedAt").isDouble() &&
           o.value(u"shape").isObject() && FileHeader::fromJson(o.value(u"shape").toObject());
}

std::optional<QJsonObject> readNote(const QString& path) {
    const int fd = ::open(QFile::encodeName(path).constData(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    QFile file;
    if (!file.open(fd, QIODevice::ReadOnly, QFileDevice::AutoCloseHandle)) {
        ::close(fd);
        return std::nullopt;
    }
    // The header as kept (at most kMaxHeaderLength) and a few values for each file.
    const QJsonDocument doc = QJsonDocument::fromJson(file.read(Wire::kMaxHeaderLength * 16));
    if (!doc.isObject()) return std::nullopt;
    return doc.object();
}

// Writes `bytes` to `path` whole or not at all: a power cut leaves the old file or the new one.
bool writeWhole(const QString& path, const QByteArray& bytes) {
    const QByteArray target = QFile::encodeName(path);
    const QByteArray temporary = target + ".new";
    const int fd =
        ::open(temporary.constData(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return false;
    qint64 done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::write(fd, bytes.constData() + done, size_t(bytes.size() - done));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        done += n;
    }
    const bool written = done == bytes.size() && ::fsync(fd) == 0;
    if (::close(fd) != 0 || !written || ::rename(temporary.constData(), target.constData()) != 0) {
        ::unlink(temporary.constData());  // never a half-written note left behind
        return false;
    }
    return true;
}

QJsonArray toJson(const QStringList& list) {
    QJsonArray array;
    for (const QString& s : list) array.append(s);
    return array;
}

QStringList stringsOf(const QJsonValue& value) {
    QStringList out;
    for (const QJsonValue& v : value.toArray()) out.append(v.toString());
    return out;
}

}  // namespace

// Trailing slashes go, so "/data/in//" and "/data/in" give the same root; a lone "/" stays.
KeptStore::KeptStore(QString saveDir) {
    while (saveDir.size() > 1 && saveDir.endsWith(u'/')) saveDir.chop(1);
    m_root = saveDir + u'/' + kFolder;
}

// Copies just the fields that sameItems compares, so whatever else the header carries does not
// reach the note.
FileHeader KeptStore::shapeOf(const FileHeader& header) {
    FileHeader shape;
    shape.name = header.name;
    shape.size = header.size;
    shape.files = header.files;
    shape.batch = header.batch;
    shape.mtime = header.mtime;
    return shape;
}

// Entries are compared by position: the same files listed in another order do not match.
bool KeptStore::sameItems(const FileHeader& shape, const FileHeader& header) {
    if (shape.name != header.name || shape.size != header.size || shape.batch != header.batch ||
        shape.mtime != header.mtime || shape.files.has_value() != header.files.has_value())
        return false;
    // Without times a file that changed in place cannot be told from the one kept.
    if (!header.files && !header.mtime) return false;
    if (!header.files) return true;
    if (shape.files->size() != header.files->size()) return false;
    for (qsizetype i = 0; i < header.files->size(); ++i) {
        const FileEntry& a = shape.files->at(i);
        const FileEntry& b = header.files->at(i);
        if (a.path != b.path || a.size != b.size || a.isDir != b.isDir || a.mtime != b.mtime)
            return false;
        // The times are equal by now, so looking at one side is enough. A folder may lack a time,
        // as it has no contents to continue.
        if (!b.isDir && !b.mtime) return false;
    }
    return true;
}

bool KeptStore::rootIsUsable() const {
    struct stat st;
    // lstat looks at the name itself, so a link to a folder fails the S_ISDIR test. A missing root
    // passes, but write does not create it: the folder has to be there before a note can be
    // written.
    if (::lstat(QFile::encodeName(m_root).constData(), &st) != 0) return errno == ENOENT;
    return S_ISDIR(st.st_mode) && st.st_uid == ::geteuid();
}

int KeptStore::makeRoot() const {
    const QByteArray root = QFile::encodeName(m_root);
    if (::mkdir(root.constData(), 0700) != 0 && errno != EEXIST) return errno;
    struct stat st;
    if (::lstat(root.constData(), &st) != 0) return errno;
    if (!S_ISDIR(st.st_mode)) return ENOTDIR;
    if (st.st_uid != ::geteuid()) return EPERM;
    return 0;
}

int KeptStore::makeFolder(const QString& id) const {
    if (!validId(id)) return EINVAL;
    if (const int failure = makeRoot()) return failure;
    const QByteArray folder = QFile::encodeName(folderOf(id));
    if (::mkdir(folder.constData(), 0700) != 0) {
        const int failure = errno;
        if (failure != EEXIST) return failure;
        return isDirectory(folderOf(id)) ? 0 : ENOTDIR;  // kept from an earlier attempt
    }
    // Marked as this program's own: only what carries the mark is ever removed.
    const QByteArray mark = folder + '/' + QFile::encodeName(kMark);
    const int fd =
        ::open(mark.constData(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
        const int failure = errno;
        ::rmdir(folder.constData());
        return failure;
    }
    const QByteArray text = id.toLatin1();
    const bool written = ::write(fd, text.constData(), size_t(text.size())) == text.size();
    const int failure = written ? 0 : (errno ? errno : EIO);
    ::close(fd);
    if (!written) {
        ::unlink(mark.constData());
        ::rmdir(folder.constData());
    }
    return failure;
}

bool KeptStore::isOurs(const QString& id) const {
    if (!validId(id) || !rootIsUsable()) return false;
    if (isDirectory(folderOf(id))) {
        const QByteArray mark = QFile::encodeName(folderOf(id) + u'/' + kMark);
        const int fd = ::open(mark.constData(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
        if (fd >= 0) {
            char text[80];
            const ssize_t n = ::read(fd, text, sizeof text);
            struct stat st;
            const bool mine = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) &&
                              st.st_uid == ::geteuid() && n > 0 &&
                              QByteArray(text, n) == id.toLatin1();
            ::close(fd);
            if (mine) return true;
        }
    }
    const std::optional<QJsonObject> note = readNote(noteOf(id));
    return note && noteForm(*note);
}

std::optional<KeptTransfer> KeptStore::read(const QString& id) const {
    if (!validId(id) || !rootIsUsable()) return std::nullopt;
    const std::optional<QJsonObject> note = readNote(noteOf(id));
    if (!note || !noteForm(*note)) return std::nullopt;
    const QJsonObject& o = *note;
    const std::optional<FileHeader> shape = FileHeader::fromJson(o.value(u"shape").toObject());
    if (!shape || !o.value(u"acceptedAt").isDouble()) return std::nullopt;
    KeptTransfer kept;
    kept.id = id;
    kept.senderKey = o.value(u"key").toString();
    kept.from = o.value(u"from").toString();
    kept.shape = *shape;
    kept.acceptedAt = QDateTime::fromMSecsSinceEpoch(qint64(o.value(u"acceptedAt").toDouble()));
    if (o.contains(u"keptAt"))
        kept.keptAt = QDateTime::fromMSecsSinceEpoch(qint64(o.value(u"keptAt").toDouble()));
    kept.byAnswer = o.value(u"byAnswer").toBool();
    for (const QJsonValue& v : o.value(u"digests").toArray())
        kept.digests.append(QByteArray::fromHex(v.toString().toLatin1()));
    for (const QJsonValue& v : o.value(u"digested").toArray())
        kept.digestedBytes.append(qint64(v.toDouble()));
    kept.stamps = stringsOf(o.value(u"stamps"));
    // A digest is only as good as what tells which bytes it was taken of.
    if (kept.digestedBytes.size() != kept.digests.size() ||
        kept.stamps.size() != kept.digests.size()) {
        kept.digests.clear();
        kept.digestedBytes.clear();
        kept.stamps.clear();
    }
    kept.moved = stringsOf(o.value(u"moved"));
    return kept;
}

namespace {

// The note's text: the header's as it came where it is given, else the one kept.
QByteArray noteText(const KeptTransfer& kept, const QByteArray& shapeText) {
    QJsonObject o;
    o.insert(QStringLiteral("by"), QStringLiteral("tidewright"));
    o.insert(QStringLiteral("key"), kept.senderKey);
    o.insert(QStringLiteral("from"), kept.from);
    if (shapeText.isEmpty()) o.insert(QStringLiteral("shape"), kept.shape.toJson());
    o.insert(QStringLiteral("acceptedAt"), QJsonValue(kept.acceptedAt.toMSecsSinceEpoch()));
    if (kept.keptAt)
        o.insert(QStringLiteral("keptAt"), QJsonValue(kept.keptAt->toMSecsSinceEpoch()));
    if (kept.byAnswer) o.insert(QStringLiteral("byAnswer"), true);
    o.insert(QStringLiteral("digests"), toJson(kept.digests));
    o.insert(QStringLiteral("digested"), toJson(kept.digestedBytes));
    o.insert(QStringLiteral("stamps"), toJson(kept.stamps));
    if (!kept.moved.isEmpty()) o.insert(QStringLiteral("moved"), toJson(kept.moved));
    if (shapeText.isEmpty()) return QJsonDocument(o).toJson(QJsonDocument::Compact);
    // The shape goes last, as its text came: only a little is made anew.
    QByteArray text = QJsonDocument(o).toJson(QJsonDocument::Compact);
    text.chop(1);  // the closing brace
    text.reserve(text.size() + shapeText.size() + 12);
    text += ",\"shape\":";
    text += shapeText;
    text += '}';
    return text;
}

}  // namespace

bool KeptStore::write(const KeptTransfer& kept) const {
    if (!validId(kept.id) || !rootIsUsable()) return false;
    return writeWhole(noteOf(kept.id), noteText(kept, {}));
}

Flusher::Call KeptStore::writeCall(const KeptTransfer& kept, const QByteArray& shapeText) const {
    if (!validId(kept.id) || !rootIsUsable()) return [] { return EPERM; };
    return [path = noteOf(kept.id), text = noteText(kept, shapeText)] {
        return writeWhole(path, text) ? 0 : (errno ? errno : EIO);
    };
}

void KeptStore::writeLater(const KeptTransfer& kept, const QByteArray& shapeText) const {
    Flusher::run(writeCall(kept, shapeText));
}

void KeptStore::remove(const QString& id) const {
    if (!isOurs(id)) return;
    removeAll(folderOf(id));
    QFile::remove(noteOf(id));
}

void KeptStore::removeLater(const QString& id) const {
    // Whose it is is told here, before anything else could change it.
    if (!isOurs(id)) return;
    Flusher::run([folder = folderOf(id), note = QFile::encodeName(noteOf(id)), root = m_root] {
        removeAll(folder);
        ::unlink(note.constData());
        // The root goes with the last one, when it is this user's.
        const QByteArray native = QFile::encodeName(root);
        struct stat st;
        if (::lstat(native.constData(), &st) == 0 && S_ISDIR(st.st_mode) &&
            st.st_uid == ::geteuid())
            ::rmdir(native.constData());
        return 0;
    });
}

QList<KeptTransfer> KeptStore::all() const {
    QList<QPair<QDateTime, KeptTransfer>> found;
    if (!rootIsUsable()) return {};
    const QStringList notes = QDir(m_root).entryList({QStringLiteral("*.json")}, QDir::Files);
    for (const QString& note : notes) {
        // Cuts off ".json", five characters: "17.json" gives "17".
        const QString id = note.chopped(5);
        if (const std::optional<KeptTransfer> kept = read(id))
            found.append({ageOf(*kept, noteOf(id)), *kept});
    }
    // Each age was taken once, beside its entry, so comparing does not go back to the disk.
    std::stable_sort(found.begin(), found.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
    QList<KeptTransfer> out;
    for (const auto& [at, kept] : found) out.append(kept);
    return out;
}

std::optional<KeptTransfer> KeptStore::match(const QString& senderKey, const FileHeader& header,
                                             const QStringList& taken) const {
    // Without a key nothing ties the data to a sender: two senders without one would compare as
    // equal.
    if (senderKey.isEmpty()) return std::nullopt;
    const QList<KeptTransfer> kept = all();
    // The newest first: a transfer cut twice continues from its last attempt.
    for (auto it = kept.crbegin(); it != kept.crend(); ++it)
        if (!taken.contains(it->id) && it->senderKey == senderKey && sameItems(it->shape, header))
            return *it;
    return std::nullopt;
}

namespace {
std::function<bool()>& roomForTests() {
    static std::function<bool()> room;
    return room;
}
}  // namespace

void KeptStore::setRoomForTests(std::function<bool()> roomEnough) {
    roomForTests() = std::move(roomEnough);
}

void KeptStore::prune(const QDateTime& now, const QStringList& running,
                      const std::function<bool()>& roomEnough) const {
    if (!isDirectory(m_root) || !rootIsUsable()) return;
    QDir root(m_root);
    const QDir::Filters all = QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden | QDir::System;
    const QStringList names = root.entryList(all);
    const QSet<QString> present(names.cbegin(), names.cend());
    // Folders without a note: a receipt that ended before it wrote one.
    for (const QString& name : names) {
        if (!validId(name) || running.contains(name) || !isDirectory(folderOf(name)) ||
            present.contains(name + QStringLiteral(".json")) || !isOurs(name))
            continue;
        if (olderThan(modifiedAt(folderOf(name)), now, 60 * 1000)) remove(name);
    }
    // Leftovers of a write or a try that a crash cut short: ours by their names.
    for (const QString& name : names) {
        const QString path = m_root + u'/' + name;
        const bool probe = name.startsWith(QStringLiteral(".tidewright-probe-"));
        const bool unfinished =
            name.endsWith(QStringLiteral(".json.new")) && isOurs(name.chopped(9));
        if ((probe || unfinished) && olderThan(modifiedAt(path), now, 60 * 1000)) {
            if (isDirectory(path))
                removeAll(path);
            else
                QFile::remove(path);
        }
    }
    // Notes: after a day whatever they say; one that cannot be read is as old as its file.
    QList<KeptTransfer> kept;
    for (const QString& name : names) {
        if (!name.endsWith(QStringLiteral(".json"))) continue;
        const QString id = name.chopped(5);
        if (!validId(id) || running.contains(id)) continue;
        if (const std::optional<KeptTransfer> k = read(id)) {
            if (olderThan(ageOf(*k, noteOf(id)), now, kKeepForMs))
                remove(id);
            else
                kept.append(*k);
        } else if (isOurs(id) && olderThan(modifiedAt(noteOf(id)), now, kKeepForMs)) {
            remove(id);
        }
    }
    std::stable_sort(kept.begin(), kept.end(),
                     [this](const KeptTransfer& a, const KeptTransfer& b) {
                         return ageOf(a, noteOf(a.id)) < ageOf(b, noteOf(b.id));
                     });
    // Room on the disk before anything that was kept, but not what was cut just now.
    const auto enough = [this, &roomEnough] {
        if (roomEnough) return roomEnough();
        if (roomForTests()) return roomForTests()();
        struct statvfs fs;
        if (::statvfs(QFile::encodeName(m_root).constData(), &fs) != 0 || fs.f_blocks == 0)
            return true;  // cannot be told: nothing is removed for it
        return double(fs.f_bavail) >= kFreeShare * double(fs.f_blocks);
    };
    for (const KeptTransfer& k : std::as_const(kept)) {
        if (!olderThan(ageOf(k, noteOf(k.id)), now, kSpareMs)) continue;
        if (enough()) break;
        remove(k.id);
    }
    removeRootIfEmpty();
}

void KeptStore::removeRootIfEmpty() const {
    struct stat st;
    if (::lstat(QFile::encodeName(m_root).constData(), &st) == 0 && S_ISDIR(st.st_mode) &&
        st.st_uid == ::geteuid())
        ::rmdir(QFile::encodeName(m_root).constData());
}

QString KeptStore::fileStamp(const QString& path) {
    struct stat st;
    if (path.isEmpty() || ::lstat(QFile::encodeName(path).constData(), &st) != 0 ||
        !S_ISREG(st.st_mode))
        return QString();
    auto time = [](const timespec& t) {
        return QString::number(qint64(t.tv_sec)) + u'.' + QString::number(qint64(t.tv_nsec));
    };
    return QString::number(quint64(st.st_ino)) + u' ' + QString::number(qint64(st.st_size)) + u' ' +
           time(st.st_mtim) + u' ' + time(st.st_ctim);
}

void KeptStore::digestLater(const QString& saveDir, const QString& id, const ReceivePlan& plan,
                            const QStringList& paths) {
    const KeptStore store(saveDir);
    QList<PrefixDigest::Job> jobs;
    QList<qint64> held;
    QStringList stamps;
    for (qsizetype i = 0; i < plan.files.size(); ++i) {
        const QString path = paths.value(i);
        struct stat st;
        qint64 bytes = 0;
        if (!path.isEmpty() && ::lstat(QFile::encodeName(path).constData(), &st) == 0 &&
            S_ISREG(st.st_mode))
            bytes = std::min<qint64>(st.st_size, plan.files[i].size);
        jobs.append({path, bytes});
        held.append(bytes);
        stamps.append(fileStamp(path));
    }
    new PrefixDigest(
        jobs,
        [store, id, held, stamps, paths](const QList<QByteArray>& digests) {
            // A file that changed while it was read has no digest.
            QList<QByteArray> known = digests;
            for (qsizetype i = 0; i < known.size(); ++i)
                if (stamps.value(i).isEmpty() || fileStamp(paths.value(i)) != stamps.value(i))
                    known[i].clear();
            // The note as it is once what was on its way to it has been written.
            Flusher::run({}, nullptr, [store, id, held, stamps, known](int) {
                std::optional<KeptTransfer> kept = store.read(id);
                if (!kept) return;  // continued or gone meanwhile
                kept->digests = known;
                kept->digestedBytes = held;
                kept->stamps = stamps;
                store.writeLater(*kept);
            });
        },
        QCoreApplication::instance());
}

namespace {
QSet<QString>& claimedIds() {
    static QSet<QString> ids;
    return ids;
}
}  // namespace

void KeptStore::claim(const QString& id) {
    claimedIds().insert(id);
}

void KeptStore::release(const QString& id) {
    claimedIds().remove(id);
}

QStringList KeptStore::claimed() {
    return claimedIds().values();
}

/*
 * Keeps partly received transfers on disk, each as a working folder and a JSON note, finds the one
 * a returning sender can continue, and clears out what is too old or takes needed room. A store
 * holds only its root path and goes back to the disk on each call, so two stores on one save
 * folder see each other's changes. Listing, matching and pruning rest on reading notes one by one.
 * Digests come last: they are added to a note that must already exist when the hashing ends.
 */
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

// The note's time: when it was cut, else when the note was last written.
QDateTime ageOf(const KeptTransfer& kept, const QString& note) {
    if (kept.keptAt) return *kept.keptAt;
    return QFileInfo(note).lastModified();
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

std::optional<KeptTransfer> KeptStore::read(const QString& id) const {
    if (!validId(id) || !rootIsUsable()) return std::nullopt;
    QFile file(noteOf(id));
    if (!file.open(QIODevice::ReadOnly)) return std::nullopt;
    // The header as kept (at most kMaxHeaderLength) and a digest and a count for each file.
    const QJsonDocument doc = QJsonDocument::fromJson(file.read(Wire::kMaxHeaderLength * 16));
    // A text cut off at the read limit does not parse, so an oversized note counts as none, like a
    // damaged one.
    if (!doc.isObject()) return std::nullopt;
    const QJsonObject o = doc.object();
    const std::optional<FileHeader> shape = FileHeader::fromJson(o.value(u"shape").toObject());
    if (!shape) return std::nullopt;
    KeptTransfer kept;
    kept.id = id;
    kept.senderKey = o.value(u"key").toString();
    kept.from = o.value(u"from").toString();
    kept.shape = *shape;
    kept.acceptedAt = QDateTime::fromMSecsSinceEpoch(qint64(o.value(u"acceptedAt").toDouble()));
    // Absence has to be told from zero: a missing value read as 0 would mean 1970, and prune would
    // drop the transfer as long expired.
    if (o.contains(u"keptAt"))
        kept.keptAt = QDateTime::fromMSecsSinceEpoch(qint64(o.value(u"keptAt").toDouble()));
    for (const QJsonValue& v : o.value(u"digests").toArray())
        kept.digests.append(QByteArray::fromHex(v.toString().toLatin1()));
    for (const QJsonValue& v : o.value(u"digested").toArray())
        kept.digestedBytes.append(qint64(v.toDouble()));
    // Digests and counts belong together by index. If the lengths differ, no pair can be relied
    // on, so both go and the digests count as not known; the rest of the note stays usable.
    if (kept.digestedBytes.size() != kept.digests.size()) {
        kept.digests.clear();
        kept.digestedBytes.clear();
    }
    return kept;
}

bool KeptStore::write(const KeptTransfer& kept) const {
    if (!validId(kept.id) || !rootIsUsable()) return false;
    QJsonObject o;
    o.insert(QStringLiteral("key"), kept.senderKey);
    o.insert(QStringLiteral("from"), kept.from);
    o.insert(QStringLiteral("shape"), kept.shape.toJson());
    o.insert(QStringLiteral("acceptedAt"), QJsonValue(kept.acceptedAt.toMSecsSinceEpoch()));
    if (kept.keptAt)
        o.insert(QStringLiteral("keptAt"), QJsonValue(kept.keptAt->toMSecsSinceEpoch()));
    o.insert(QStringLiteral("digests"), toJson(kept.digests));
    o.insert(QStringLiteral("digested"), toJson(kept.digestedBytes));
    // Written whole or not at all: a note that a crash cut short is no note.
    const QString path = noteOf(kept.id);
    // In the same folder as the note, so that rename replaces it in one step within one file
    // system. The ending keeps a leftover out of all(), which lists only "*.json".
    const QString temporary = path + QStringLiteral(".new");
    QFile file;
    // O_NOFOLLOW makes the open fail if the name is a link, and O_TRUNC empties a leftover from an
    // earlier attempt.
    const int fd = ::open(QFile::encodeName(temporary).constData(),
                          O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return false;
    if (!file.open(fd, QIODevice::WriteOnly, QFileDevice::AutoCloseHandle)) {
        ::close(fd);
        return false;
    }
    const QByteArray text = QJsonDocument(o).toJson(QJsonDocument::Compact);
    // QFile buffers what it is given, so a full disk may show only at the flush. Both are checked
    // before the rename, while the previous note is still in place.
    if (file.write(text) != text.size() || !file.flush()) {
        file.remove();
        return false;
    }
    file.close();
    return ::rename(QFile::encodeName(temporary).constData(),
                    QFile::encodeName(path).constData()) == 0;
}

void KeptStore::remove(const QString& id) const {
    if (!validId(id) || !rootIsUsable()) return;
    removeAll(folderOf(id));
    QFile::remove(noteOf(id));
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

void KeptStore::prune(const QDateTime& now, const QStringList& running,
                      const std::function<bool()>& roomEnough) const {
    QDir root(m_root);
    if (!root.exists() || !rootIsUsable()) return;
    // Folders without a note: a receipt that ended before it wrote one.
    for (const QString& name : root.entryList(QDir::Dirs | QDir::NoDotAndDotDot | QDir::Hidden)) {
        if (!validId(name) || running.contains(name) || QFile::exists(noteOf(name))) continue;
        const QFileInfo info(folderOf(name));
        // The minute spares a receipt that has made its folder but not yet its note. A link is not
        // such a folder and goes at once.
        if (info.isSymLink() || info.lastModified().msecsTo(now) > 60 * 1000) remove(name);
    }
    QList<KeptTransfer> kept;
    for (const KeptTransfer& k : all()) {
        if (running.contains(k.id)) continue;
        // A transfer without a cut time is aged by its note's last change, so rewriting the note,
        // as digestLater does, starts its time anew.
        if (ageOf(k, noteOf(k.id)).msecsTo(now) > kKeepForMs)
            remove(k.id);
        else
            kept.append(k);
    }
    // Room on the disk before anything that was kept.
    const auto enough = [this, &roomEnough] {
        if (roomEnough) return roomEnough();
        struct statvfs fs;
        if (::statvfs(QFile::encodeName(m_root).constData(), &fs) != 0 || fs.f_blocks == 0)
            return true;  // cannot be told: nothing is removed for it
        // f_bavail counts the blocks open to ordinary users. Of 1000 blocks, 100 available are
        // enough; with 99 the oldest transfer goes.
        return double(fs.f_bavail) >= kFreeShare * double(fs.f_blocks);
    };
    // The list is still oldest first, as all() sorted it. Room is asked for before each removal,
    // so no more goes than needed.
    for (const KeptTransfer& k : std::as_const(kept)) {
        if (enough()) break;
        remove(k.id);
    }
}

void KeptStore::digestLater(const QString& saveDir, const QString& id, const ReceivePlan& plan) {
    const KeptStore store(saveDir);
    QList<PrefixDigest::Job> jobs;
    QList<qint64> held;
    for (const ReceivePlan::File& file : plan.files) {
        const QString path = DiskWriter::workingPath(store.folderOf(id), plan, file);
        struct stat st;
        // Stays 0 for a file that is missing or not a regular one, which keeps jobs and held in
        // step with the plan's files. A file longer than announced counts up to its size: 1200
        // bytes on disk of an announced 1000 give 1000.
        qint64 bytes = 0;
        if (!path.isEmpty() && ::lstat(QFile::encodeName(path).constData(), &st) == 0 &&
            S_ISREG(st.st_mode))
            bytes = std::min<qint64>(st.st_size, file.size);
        jobs.append({path, bytes});
        held.append(bytes);
    }
    new PrefixDigest(
        jobs,
        [store, id, held](const QList<QByteArray>& digests) {
            // The note is read afresh, so other fields changed during the hashing are kept, and a
            // note removed meanwhile is not brought back.
            std::optional<KeptTransfer> kept = store.read(id);
            if (!kept) return;  // continued or gone meanwhile
            kept->digests = digests;
            kept->digestedBytes = held;
            store.write(*kept);
        },
        QCoreApplication::instance());
}

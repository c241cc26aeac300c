#include "protocol/destination.h"

#include <sys/statvfs.h>

#include <QFile>
#include <QFileInfo>
#include <algorithm>
#include <limits>

namespace Destination {

namespace {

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

bool isFat(const QString& type) {
    return type == QLatin1String("vfat") || type == QLatin1String("msdos") ||
           type == QLatin1String("fat") || type == QLatin1String("fuse.fusefat") ||
           type == QLatin1String("umsdos");
}

std::optional<Ext::Reason> check(const QString& saveDir, const ReceivePlan& plan, qint64 held) {
    struct statvfs fs;
    if (::statvfs(QFile::encodeName(saveDir).constData(), &fs) != 0) return std::nullopt;
    const QString item = plan.tops.isEmpty() ? QString() : plan.tops.first().name;

    // Names: every component the receipt makes.
    const qint64 longest = fs.f_namemax > 0 ? qint64(fs.f_namemax) : 255;
    auto tooLong = [&](const QString& path) -> std::optional<Ext::Reason> {
        for (const QString& part : path.split(u'/', Qt::SkipEmptyParts)) {
            const qint64 bytes = QFile::encodeName(part).size();
            if (bytes > longest)
                return Ext::Reason{Ext::Reason::Kind::nameTooLong, part, bytes, longest};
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

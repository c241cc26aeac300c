/*
 * Builds the plan in one pass over the header's entries, keeping their order. The header's shape
 * picks the branch: one file, one folder whose entries all hang below top 0, or a batch whose tops
 * come from first path components. Folders and files name their top by index, so tops are appended
 * and never reordered. The total is summed last, over the finished file list.
 */
#include "protocol/receiveplan.h"

#include <QHash>
#include <limits>

#include "protocol/names.h"

namespace {

qint64 nonNegative(qint64 size) {
    return size < 0 ? 0 : size;
}

// Needs b >= 0, or the subtraction itself would overflow; nonNegative sees to that for each file
// size.
qint64 saturatingAdd(qint64 a, qint64 b) {
    return a > std::numeric_limits<qint64>::max() - b ? std::numeric_limits<qint64>::max() : a + b;
}

bool allSafe(const QStringList& components) {
    for (const QString& c : components)
        if (!Names::_safeComponent(c)) return false;
    return true;
}

}  // namespace

ReceivePlan ReceivePlan::make(const FileHeader& header) {
    ReceivePlan plan;
    if (!header.files) {
        plan.tops.append({Names::cleanHeaderName(header.name), false, header.mtime});
        plan.files.append({0, QString(), nonNegative(header.size), header.mtime});
    } else if (!header.batch) {
        plan.tops.append({Names::cleanHeaderName(header.name), true, header.mtime});
        for (const FileEntry& entry : *header.files) {
            // An empty component is unsafe too, so "/a", "a//b" and "a/" are left out like "../a".
            // A folder carries no contents and needs no placeholder.
            if (!allSafe(entry.path.split(QLatin1Char('/')))) {
                if (!entry.isDir) plan.files.append({-1, QString(), nonNegative(entry.size)});
                continue;
            }
            if (entry.isDir)
                plan.folders.append({0, entry.path, entry.mtime});
            else
                plan.files.append({0, entry.path, nonNegative(entry.size), entry.mtime});
        }
    } else {
        QHash<QString, int> tops;  // first component -> its top
        for (const FileEntry& entry : *header.files) {
            const QStringList parts = entry.path.split(QLatin1Char('/'));
            if (!allSafe(parts)) {
                if (!entry.isDir) plan.files.append({-1, QString(), nonNegative(entry.size)});
                continue;
            }
            auto it = tops.find(parts.first());
            if (it == tops.end()) {
                // A name first seen as the parent of another entry is a folder too.
                plan.tops.append({parts.first(), entry.isDir || parts.size() > 1});
                it = tops.insert(parts.first(), int(plan.tops.size()) - 1);
            }
            // "pics/sub/b.jpg" gives top "pics" and below "sub/b.jpg"; plain "b.jpg" gives an
            // empty below.
            const QString below = parts.mid(1).join(QLatin1Char('/'));
            if (entry.isDir) {
                // The top may already exist without a time, made by a child listed earlier.
                if (below.isEmpty())
                    plan.tops[*it].mtime = entry.mtime;
                else
                    plan.folders.append({*it, below, entry.mtime});
            } else {
                plan.files.append({*it, below, nonNegative(entry.size), entry.mtime});
            }
        }
    }
    qint64 sum = 0;
    for (const File& file : std::as_const(plan.files))
        if (file.top >= 0) sum = saturatingAdd(sum, file.size);
    plan.total = std::max<qint64>(sum, 1);
    return plan;
}

#include "protocol/receiveplan.h"

#include <QHash>
#include <QSet>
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
            const QString path = Names::wellFormed(entry.path);
            if (!allSafe(path.split(QLatin1Char('/')))) {
                if (!entry.isDir) plan.files.append({-1, QString(), nonNegative(entry.size)});
                continue;
            }
            if (entry.isDir)
                plan.folders.append({0, path, entry.mtime});
            else
                plan.files.append({0, path, nonNegative(entry.size), entry.mtime});
        }
    } else {
        // A batch's items side by side. Two of one name, or a file and a folder of one name,
        // are separate items (numbered apart when fitted); every entry below a name goes to the
        // one folder of that name.
        QHash<QString, int> folderTops;  // first component -> its folder's top
        for (const FileEntry& entry : *header.files) {
            const QStringList parts = Names::wellFormed(entry.path).split(QLatin1Char('/'));
            if (!allSafe(parts)) {
                if (!entry.isDir) plan.files.append({-1, QString(), nonNegative(entry.size)});
                continue;
            }
            if (!entry.isDir && parts.size() == 1) {
                // Cleaned as a single item's name: never one that starts with a dot.
                plan.tops.append({Names::cleanHeaderName(parts.first()), false});
                plan.files.append(
                    {int(plan.tops.size()) - 1, QString(), nonNegative(entry.size), entry.mtime});
                continue;
            }
            auto it = folderTops.find(parts.first());
            if (it == folderTops.end()) {
                // A name first seen as the parent of another entry is a folder too.
                plan.tops.append({Names::cleanHeaderName(parts.first()), true});
                it = folderTops.insert(parts.first(), int(plan.tops.size()) - 1);
            }
            const QString below = parts.mid(1).join(QLatin1Char('/'));
            if (entry.isDir) {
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

namespace {

// A name not yet used in a folder: `name`, else its first numbered form that is free.
QString claim(const QString& name, QSet<QString>& used, bool foldsCase) {
    QString candidate = name;
    for (int n = 2; used.contains(Names::comparable(candidate, foldsCase)); ++n)
        candidate = Names::numberedName(name, n);
    used.insert(Names::comparable(candidate, foldsCase));
    return candidate;
}

}  // namespace

namespace {

// Whether names below the tops need fitting at all on a file system that takes every safe name
// as it is (letter case counting): only when one name stands twice in a folder, or a file and a
// folder share one. Found without a string being made: a large receipt is checked at once.
bool clashesAsTheyAre(const ReceivePlan& plan) {
    QHash<int, QSet<QStringView>> files, folders;
    for (const ReceivePlan::Folder& folder : plan.folders) folders[folder.top].insert(folder.path);
    for (const ReceivePlan::File& file : plan.files) {
        if (file.top < 0 || file.path.isEmpty()) continue;
        QSet<QStringView>& inTop = files[file.top];
        const QStringView path(file.path);
        if (inTop.contains(path)) return true;
        inTop.insert(path);
        // Its folders, each once.
        QSet<QStringView>& below = folders[file.top];
        for (qsizetype slash = path.lastIndexOf(u'/'); slash > 0;
             slash = path.left(slash).lastIndexOf(u'/')) {
            if (below.contains(path.left(slash))) break;
            below.insert(path.left(slash));
        }
    }
    for (auto it = files.cbegin(); it != files.cend(); ++it) {
        const QSet<QStringView>& below = folders[it.key()];
        for (const QStringView path : *it)
            if (below.contains(path)) return true;
    }
    return false;
}

}  // namespace

void ReceivePlan::fit(const Names::NameRules& rules) {
    foldsCase = rules.foldsCase;
    renamedInside = 0;
    if (!rules.foldsCase && !rules.windows && rules.refused.isEmpty()) {
        QSet<QString> topsUsed;
        for (Top& top : tops) top.name = claim(top.name, topsUsed, false);
        if (!clashesAsTheyAre(*this)) return;
    }
    QSet<QString> topsUsed;
    for (Top& top : tops) top.name = claim(Names::fitName(top.name, rules), topsUsed, foldsCase);

    // Below each top, folder by folder: what each folder (by its path as sent) became, and the
    // names used in each folder as it is written.
    QHash<QString, QString> folderAs;      // "<top>/<path as sent>" -> path written
    QHash<QString, QSet<QString>> usedIn;  // "<top>/<path written>" -> names in it
    auto parentOf = [&](int top, const QString& path) -> QString {
        const QStringList parts = path.split(u'/');
        QString sent, written;
        for (qsizetype i = 0; i + 1 < parts.size(); ++i) {
            const QString sentPath = sent.isEmpty() ? parts[i] : sent + u'/' + parts[i];
            const QString key = QString::number(top) + u'/' + sentPath;
            auto it = folderAs.find(key);
            if (it == folderAs.end()) {
                QSet<QString>& used = usedIn[QString::number(top) + u'/' + written];
                const QString name = claim(Names::fitName(parts[i], rules), used, foldsCase);
                if (name != parts[i]) ++renamedInside;
                it = folderAs.insert(key, written.isEmpty() ? name : written + u'/' + name);
            }
            sent = sentPath;
            written = *it;
        }
        return written;
    };
    auto place = [&](int top, const QString& path, bool folder) -> QString {
        const QString parent = parentOf(top, path);
        const QString last = path.section(u'/', -1);
        const QString sentKey = QString::number(top) + u'/' + path;
        // A folder named twice is one folder; a file named twice is two files.
        if (folder)
            if (auto it = folderAs.constFind(sentKey); it != folderAs.cend()) return *it;
        QSet<QString>& used = usedIn[QString::number(top) + u'/' + parent];
        const QString name = claim(Names::fitName(last, rules), used, foldsCase);
        if (name != last) ++renamedInside;
        const QString written = parent.isEmpty() ? name : parent + u'/' + name;
        if (folder) folderAs.insert(sentKey, written);
        return written;
    };
    for (Folder& folder : folders) folder.path = place(folder.top, folder.path, true);
    for (File& file : files)
        if (file.top >= 0 && !file.path.isEmpty()) file.path = place(file.top, file.path, false);
}

#pragma once
// What the targets that run a receiving server share: spinning its event loop, and the checks
// of its save folder and of the sandbox around it after each input.

#include <QCoreApplication>
#include <QDir>
#include <QDirIterator>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QStringList>
#include <QTemporaryDir>
#include <QTimer>
#include <functional>
#include <optional>

#include "fuzzutil.h"

// Runs the event loop until `done` holds, at most `ms` milliseconds; whether it holds.
inline bool spinUntil(const std::function<bool()>& done, int ms) {
    QElapsedTimer timer;
    timer.start();
    QTimer wake;  // so that the deadline is noticed while nothing else happens
    wake.start(5);
    while (!done()) {
        if (timer.elapsed() > ms) return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents);
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }
    return true;
}

// Everything below `dir`, hidden entries too, sorted.
inline QStringList entriesBelow(const QString& dir) {
    QStringList out;
    QDirIterator it(dir, QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot,
                    QDirIterator::Subdirectories);
    while (it.hasNext()) out << it.next();
    out.sort();
    return out;
}

// The save folder inside `sandbox`, made two levels down, so that a name escaping it by ".."
// still lands in the sandbox, where checkSaveFolder() sees it.
inline QString makeSaveFolder(const QTemporaryDir& sandbox) {
    FUZZ_CHECK(sandbox.isValid());
    const QString save = sandbox.path() + QStringLiteral("/a/b/save");
    QDir().mkpath(save);
    return save;
}

inline void clearSave(const QString& save) {
    QDir(save).removeRecursively();
    QDir().mkpath(save);
}

// After a receipt: with `reported` (it ended well), each reported path is directly inside the
// save folder and there, and everything in the save folder is one of them or below one, never
// a symbolic link; without (it failed or never began), the save folder is empty. Either way
// nothing in `sandbox` outside the save folder differs from `before` (entriesBelow(sandbox)
// taken before the input).
inline void checkSaveFolder(const QString& save, const QString& sandbox, const QStringList& before,
                            const std::optional<QStringList>& reported) {
    const QString prefix = save + QLatin1Char('/');
    const QStringList inSave = entriesBelow(save);
    if (reported) {
        for (const QString& p : *reported) {
            FUZZ_CHECK(p.startsWith(prefix));
            FUZZ_CHECK(!p.mid(prefix.size()).contains(QLatin1Char('/')));
            FUZZ_CHECK(QFileInfo::exists(p));
        }
        for (const QString& e : inSave) {
            bool underReported = false;
            for (const QString& p : *reported)
                underReported = underReported || e == p || e.startsWith(p + QLatin1Char('/'));
            FUZZ_CHECK(underReported);
            FUZZ_CHECK(!QFileInfo(e).isSymLink());
        }
    } else {
        FUZZ_CHECK(inSave.isEmpty());
    }
    QStringList outside;
    for (const QString& e : entriesBelow(sandbox))
        if (!e.startsWith(prefix)) outside << e;
    QStringList outsideBefore;
    for (const QString& e : before)
        if (!e.startsWith(prefix)) outsideBefore << e;
    FUZZ_CHECK(outside == outsideBefore);
}

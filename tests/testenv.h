#pragma once
// Shared test fixture: a private HOME and XDG folders in a temporary directory, so tests never
// touch the user's files and can run in parallel.

#include <QDir>
#include <QFile>
#include <QProcessEnvironment>
#include <QString>
#include <QTemporaryDir>
#include <QtGlobal>

class TestEnv {
public:
    TestEnv() {
        root = dir.path();
        QDir(root).mkpath("home");
        QDir(root).mkpath("config");
        QDir(root).mkpath("data");
        QDir(root).mkpath("cache");
        QDir(root).mkpath("runtime");
        QFile::setPermissions(root + "/runtime",
                              QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
        qputenv("HOME", (root + "/home").toUtf8());
        qputenv("XDG_CONFIG_HOME", (root + "/config").toUtf8());
        qputenv("XDG_DATA_HOME", (root + "/data").toUtf8());
        qputenv("XDG_CACHE_HOME", (root + "/cache").toUtf8());
        qputenv("XDG_RUNTIME_DIR", (root + "/runtime").toUtf8());
    }
    // A new empty folder below the temporary root.
    QString folder(const QString& name) const {
        QDir(root).mkpath(name);
        return root + "/" + name;
    }
    QTemporaryDir dir;
    QString root;
};

// The environment of a program run as a user of `root` runs it: its own home, XDG and runtime
// folders below `root`, the C locale in UTF-8, no window system and no D-Bus (neither discovery
// nor notifications: addresses are given). LocalSend is off by a system-wide default (the user's
// own settings are left as they are: a fresh user has none), so that nothing is announced by
// multicast on the machine's interfaces.
inline QProcessEnvironment userEnvironment(const QString& root) {
    QProcessEnvironment e = QProcessEnvironment::systemEnvironment();
    for (const char* name : {"HOME", "XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_CACHE_HOME"})
        e.insert(name, root + "/" + name);
    const QString system = root + "/system-config";
    QDir().mkpath(system + "/Tidewright");
    if (QFile defaults(system + "/Tidewright/Tidewright.conf");
        !defaults.exists() && defaults.open(QIODevice::WriteOnly))
        defaults.write("[General]\nlocalSend=false\n");
    e.insert("XDG_CONFIG_DIRS", system);
    e.insert("XDG_RUNTIME_DIR", root + "/runtime");
    e.insert("QT_QPA_PLATFORM", "offscreen");
    e.insert("LANG", "C.UTF-8");
    e.insert("LC_ALL", "C.UTF-8");
    e.insert("DBUS_SESSION_BUS_ADDRESS", "unix:path=" + root + "/no-bus");
    e.insert("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=" + root + "/no-bus");
    return e;
}

// A folder whose listing makes a header longer than a receiver takes (1 MiB): 300 files at the
// bottom of 14 folders with names of 250 characters. Returns the number of entries below `top`,
// 0 when the files could not be made.
inline int makeHugeListing(const QString& top) {
    QString deepest = top;
    for (int level = 0; level < 14; ++level)
        deepest += '/' + QString(246, QChar('a' + level)) + QString::number(1000 + level);
    if (!QDir().mkpath(deepest)) return 0;
    for (int i = 0; i < 300; ++i) {
        QFile file(QString("%1/%2%3").arg(deepest, QString(200, 'f')).arg(i));
        if (!file.open(QIODevice::WriteOnly) || file.write("x") != 1) return 0;
    }
    return 14 + 300;
}

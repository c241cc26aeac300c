#pragma once
// Shared test fixture: a private HOME and XDG folders in a temporary directory, so tests never
// touch the user's files and can run in parallel.

#include <QDir>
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
        QFile::setPermissions(root + "/runtime", QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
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

// "Start at login": the autostart entry written and removed in the user's config folder.
#include <QtTest>

#include "testenv.h"
#include "ui/autostart.h"

class TestUiAutostart : public QObject {
    Q_OBJECT
    TestEnv env;

private slots:
    void writtenAndRemoved() {
        const QString path = env.root + "/config/autostart/tidewright.desktop";
        QCOMPARE(panel::autostartPath(), path);
        QVERIFY(!panel::startsAtLogin());
        QVERIFY(panel::setStartAtLogin(true));
        QVERIFY(panel::startsAtLogin());
        QFile file(path);
        QVERIFY(file.open(QIODevice::ReadOnly));
        const QByteArray text = file.readAll();
        QVERIFY(text.startsWith("[Desktop Entry]\n"));
        QVERIFY(text.contains("\nExec=tidewright --hidden\n"));  // starts without its window
        file.close();
        QVERIFY(panel::setStartAtLogin(true));  // again: still one entry
        QVERIFY(panel::setStartAtLogin(false));
        QVERIFY(!QFile::exists(path));
        QVERIFY(!panel::startsAtLogin());
        QVERIFY(panel::setStartAtLogin(false));  // nothing to remove is no failure
    }

    // An entry the desktop's own settings switched off counts as off.
    void switchedOffByTheDesktop() {
        QVERIFY(panel::setStartAtLogin(true));
        QFile file(panel::autostartPath());
        QVERIFY(file.open(QIODevice::Append));
        file.write("Hidden=true\n");
        file.close();
        QVERIFY(!panel::startsAtLogin());
        QVERIFY(panel::setStartAtLogin(false));
    }

    void unwritableFolderIsAFailure() {
        QVERIFY(QDir(env.root + "/config/autostart").removeRecursively());
        QFile blocker(env.root + "/config/autostart");
        QVERIFY(blocker.open(QIODevice::WriteOnly));
        blocker.close();
        QString error;
        QVERIFY(!panel::setStartAtLogin(true, &error));
        QVERIFY(!error.isEmpty());
        QVERIFY(QFile::remove(env.root + "/config/autostart"));
    }
};

QTEST_GUILESS_MAIN(TestUiAutostart)
#include "tst_ui_autostart.moc"

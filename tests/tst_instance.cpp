// One app per user: a second start hands its files to the running copy and exits, the command
// line refuses to receive while the app receives, and a socket left by a copy that ended is
// taken over. The programs run as the user runs them, against a copy held by this test.
#include <QProcess>
#include <QSignalSpy>
#include <QtTest>

#include "core/instance.h"
#include "testenv.h"

class TestInstance : public QObject {
    Q_OBJECT
    TestEnv env;
    int counter = 0;

    // The environment of a program of this test's user: its own runtime folder and home.
    QProcessEnvironment environment(const QString& root) {
        QProcessEnvironment e = QProcessEnvironment::systemEnvironment();
        for (const char* name : {"HOME", "XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_CACHE_HOME"})
            e.insert(name, root + "/" + name);
        e.insert("XDG_RUNTIME_DIR", root + "/runtime");
        e.insert("QT_QPA_PLATFORM", "offscreen");
        e.insert("LANG", "C.UTF-8");
        e.insert("LC_ALL", "C.UTF-8");
        // No bus: neither discovery nor notifications are needed here.
        e.insert("DBUS_SESSION_BUS_ADDRESS", "unix:path=" + root + "/no-bus");
        e.insert("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=" + root + "/no-bus");
        return e;
    }
    static QString program(const QString& name) {
        return QCoreApplication::applicationDirPath() + "/../" + name;
    }
    QString freshRoot() {
        const QString root = env.folder(QString("user%1").arg(++counter));
        QDir().mkpath(root + "/runtime");
        QFile::setPermissions(root + "/runtime",
                              QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
        return root;
    }

private slots:
    // A second start of the app gives its files to the running copy and ends with 0.
    void secondStartHandsOver() {
        const QString root = freshRoot();
        AppInstance running(root + "/runtime/tidewright/app");
        QVERIFY(running.claim());
        QSignalSpy activated(&running, &AppInstance::activated);
        const QString file = root + "/holiday.jpg";
        QFile out(file);
        QVERIFY(out.open(QIODevice::WriteOnly));
        out.close();

        QProcess second;
        second.setProcessEnvironment(environment(root));
        second.start(program("tidewright"), {QUrl::fromLocalFile(file).toString()});
        QVERIFY(second.waitForStarted());
        QTRY_VERIFY_WITH_TIMEOUT(second.state() == QProcess::NotRunning, 20000);
        QCOMPARE(second.exitStatus(), QProcess::NormalExit);
        QCOMPARE(second.exitCode(), 0);
        QCOMPARE(activated.count(), 1);
        QCOMPARE(activated.first().first().toStringList(), QStringList{file});
    }

    // The command line does not receive beside a receiving app; it does beside an app that is
    // off.
    void commandLineRefusesWhileTheAppReceives() {
        const QString root = freshRoot();
        AppInstance running(root + "/runtime/tidewright/app");
        QVERIFY(running.claim());
        running.isReceiving = [] { return true; };

        QProcess receive;
        receive.setProcessEnvironment(environment(root));
        receive.start(program("tidewright-cli"), {"receive", "--mode", "ask"});
        QVERIFY(receive.waitForStarted());
        QTRY_VERIFY_WITH_TIMEOUT(receive.state() == QProcess::NotRunning, 20000);
        QCOMPARE(receive.exitCode(), 1);
        QCOMPARE(QString::fromUtf8(receive.readAllStandardError()),
                 QString("Tidewright is already receiving on this computer \u2014 answer requests "
                         "in its window, or set it to Off first.\n"));
        // Nothing was saved: the mode stays as the app has it.
        QVERIFY(!QFile::exists(root + "/XDG_CONFIG_HOME/Tidewright/Tidewright.conf"));
    }

    // Only one copy holds the socket; one left behind by a copy that ended is taken over.
    void oneHolderAndStaleSockets() {
        const QString path = freshRoot() + "/runtime/tidewright/app";
        {
            AppInstance first(path);
            QVERIFY(first.claim());
            first.isReceiving = [] { return false; };
            AppInstance second(path);
            QVERIFY(!second.claim());
        }
        // A file where the socket was, as a crashed copy leaves it.
        QFile stale(path);
        QVERIFY(stale.open(QIODevice::WriteOnly));
        stale.close();
        AppInstance next(path);
        QVERIFY(next.claim());
    }
};

QTEST_GUILESS_MAIN(TestInstance)
#include "tst_instance.moc"

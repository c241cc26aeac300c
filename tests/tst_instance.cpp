// One app per user: a second start hands its files to the running copy and exits, the command
// line refuses to receive while the app receives, and a socket left by a copy that ended is
// taken over. The programs run as the user runs them, against a copy held by this test.
#include <sys/stat.h>
#include <unistd.h>

#include <QLocalServer>
#include <QProcess>
#include <QSignalSpy>
#include <QtTest>

#include "core/instance.h"
#include "testenv.h"

class TestInstance : public QObject {
    Q_OBJECT
    TestEnv env;
    int counter = 0;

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
    // The command line's receive marks itself; the app sees the mark while it is held, and a
    // mark left behind by a receiver that ended is taken over.
    void receiverMark() {
        const QString root = freshRoot();
        const QString path = root + "/runtime/tidewright/receive";
        QVERIFY(!AppInstance::receiverRunning(200, path));
        QObject owner;
        QObject* mark = AppInstance::markReceiving(&owner, path);
        QVERIFY(mark);
        QVERIFY(AppInstance::receiverRunning(500, path));
        // A second receiver does not take it.
        QObject other;
        QVERIFY(!AppInstance::markReceiving(&other, path));
        delete mark;
        QVERIFY(!AppInstance::receiverRunning(200, path));
        // A socket file left behind (a receiver that was killed) answers nobody.
        {
            QLocalServer stale;
            QVERIFY(stale.listen(path));
        }
        QFile leftover(path);
        if (!leftover.exists()) QVERIFY(leftover.open(QIODevice::WriteOnly));
        QVERIFY(!AppInstance::receiverRunning(200, path));
        QVERIFY(AppInstance::markReceiving(&other, path));
        QVERIFY(AppInstance::receiverRunning(500, path));
    }

    // A second start of the app gives its files to the running copy and ends with 0: as the
    // desktop entry passes them (file URLs) and as a file manager's "Send with Tidewright" does
    // (--send, then paths that may hold spaces, quotes, other scripts or a leading dash).
    void secondStartHandsOver_data() {
        QTest::addColumn<QStringList>("names");
        QTest::addColumn<bool>("send");
        QTest::addColumn<bool>("asUrls");
        QTest::newRow("url") << QStringList{"holiday.jpg"} << false << true;
        QTest::newRow("send") << QStringList{"Ünïcødé dir/a b.txt", "it's \"q\".pdf", "写真"}
                              << true << false;
        QTest::newRow("send dash") << QStringList{"-n.txt", "--hidden"} << true << false;
        QTest::newRow("send urls") << QStringList{"x y.txt"} << true << true;
    }
    void secondStartHandsOver() {
        QFETCH(QStringList, names);
        QFETCH(bool, send);
        QFETCH(bool, asUrls);
        const QString root = freshRoot();
        AppInstance running(root + "/runtime/tidewright/app");
        QVERIFY(running.claim());
        QSignalSpy activated(&running, &AppInstance::activated);
        QStringList files;
        QStringList args;
        if (send) args << "--send";
        for (const QString& name : names) {
            const QString file = root + "/" + name;
            QVERIFY(QDir().mkpath(QFileInfo(file).absolutePath()));
            QFile out(file);
            QVERIFY(out.open(QIODevice::WriteOnly));
            out.close();
            files << file;
            args << (asUrls ? QUrl::fromLocalFile(file).toString() : file);
        }

        QProcess second;
        second.setProcessEnvironment(userEnvironment(root));
        second.start(program("tidewright"), args);
        QVERIFY(second.waitForStarted());
        QTRY_VERIFY_WITH_TIMEOUT(second.state() == QProcess::NotRunning, 20000);
        QCOMPARE(second.exitStatus(), QProcess::NormalExit);
        QCOMPARE(second.exitCode(), 0);
        QCOMPARE(activated.count(), 1);
        QCOMPARE(activated.first().first().toStringList(), files);
    }

    // The command line does not receive beside a receiving app; it does beside an app that is
    // off.
    void commandLineRefusesWhileTheAppReceives() {
        const QString root = freshRoot();
        AppInstance running(root + "/runtime/tidewright/app");
        QVERIFY(running.claim());
        running.isReceiving = [] { return true; };

        QProcess receive;
        receive.setProcessEnvironment(userEnvironment(root));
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

    // The socket's folder must be this user's alone. One that another user made first, or a
    // link, is neither used nor changed: the app runs without the one-copy check and says why,
    // and the command line does not take an answer from it.
    void foreignFolders_data() {
        QTest::addColumn<QString>("kind");
        QTest::addColumn<bool>("usable");
        QTest::newRow("missing") << "missing" << true;
        QTest::newRow("ours, too open") << "open" << true;
        QTest::newRow("link to a folder of ours") << "link" << false;
        QTest::newRow("a file") << "file" << false;
        QTest::newRow("another user's") << "foreign" << false;
    }
    void foreignFolders() {
        QFETCH(QString, kind);
        QFETCH(bool, usable);
        const QString root = freshRoot();
        const QString folder = root + "/runtime/tidewright";
        const QString elsewhere = root + "/elsewhere";
        QVERIFY(QDir().mkpath(elsewhere));
        QVERIFY(QFile::setPermissions(elsewhere, QFile::ReadOwner | QFile::WriteOwner |
                                                     QFile::ExeOwner | QFile::ReadOther |
                                                     QFile::ExeOther));
        QFile marker(elsewhere + "/app");  // what a link would make us delete
        QVERIFY(marker.open(QIODevice::WriteOnly));
        marker.close();
        if (kind == "open") {
            QVERIFY(QDir().mkpath(folder));
            QVERIFY(::chmod(QFile::encodeName(folder).constData(), 0777) == 0);
        } else if (kind == "link") {
            QVERIFY(QFile::link(elsewhere, folder));
        } else if (kind == "file") {
            QFile file(folder);
            QVERIFY(file.open(QIODevice::WriteOnly));
        } else if (kind == "foreign") {
            if (::getuid() != 0) QSKIP("needs root to make a folder of another user");
            QVERIFY(::mkdir(QFile::encodeName(folder).constData(), 0777) == 0);
            QVERIFY(::chown(QFile::encodeName(folder).constData(), 65534, 65534) == 0);
            QFile planted(folder + "/app");
            QVERIFY(planted.open(QIODevice::WriteOnly));
            planted.close();
        }

        AppInstance instance(folder + "/app");
        QVERIFY(instance.claim());
        QCOMPARE(instance.problem().isEmpty(), usable);
        QCOMPARE(AppInstance::privateFolder(folder + "/app"), usable);
        if (usable) {
            struct stat st;
            QVERIFY(::lstat(QFile::encodeName(folder).constData(), &st) == 0);
            QCOMPARE(int(st.st_mode & 07777), 0700);
            QVERIFY(QFileInfo(folder + "/app").exists());  // it listens there
            return;
        }
        QCOMPARE(AppInstance::askReceiving(500, folder + "/app"), std::nullopt);
        // Nothing of anyone else's was deleted or opened up.
        QVERIFY(QFile::exists(elsewhere + "/app"));
        QCOMPARE(int(QFile::permissions(elsewhere) & QFile::ReadOther), int(QFile::ReadOther));
        if (kind == "foreign") QVERIFY(QFile::exists(folder + "/app"));
    }

    // Without a runtime folder the app uses one below the temporary folder; when another user
    // got there first, it starts anyway and says so on standard error.
    void noRuntimeFolderTakenByAnother() {
        if (::getuid() != 0) QSKIP("needs root to make a folder of another user");
        const QString root = freshRoot();
        const QString tmp = root + "/tmp";
        QVERIFY(QDir().mkpath(tmp));
        const QString taken = tmp + QString("/tidewright-%1").arg(::getuid());
        QVERIFY(::mkdir(QFile::encodeName(taken).constData(), 0777) == 0);
        QVERIFY(::chown(QFile::encodeName(taken).constData(), 65534, 65534) == 0);

        QProcessEnvironment e = userEnvironment(root);
        e.remove("XDG_RUNTIME_DIR");
        e.insert("TMPDIR", tmp);
        QProcess app;
        app.setProcessEnvironment(e);
        app.start(program("tidewright"), {"--hidden"});
        QVERIFY(app.waitForStarted());
        QByteArray said;
        QTRY_VERIFY_WITH_TIMEOUT((said += app.readAllStandardError()).contains(taken.toUtf8()),
                                 20000);
        QCOMPARE(app.state(), QProcess::Running);
        app.kill();
        app.waitForFinished();
        QVERIFY(QDir(taken).entryList(QDir::NoDotAndDotDot | QDir::AllEntries).isEmpty());
    }
};

QTEST_GUILESS_MAIN(TestInstance)
#include "tst_instance.moc"

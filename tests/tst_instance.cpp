// One app per user: a second start hands its files to the running copy and exits, the command
// line refuses to receive while the app receives, and a socket left by a copy that ended is
// taken over. The programs run as the user runs them, against a copy held by this test.
// One receiver per device holds whatever the runtime folder is: the app's model and the command
// line's receive refuse each other through the receiver lock, which a killed receiver does not
// leave behind, and `info` tells the port that the receiver really listens on.
#include <signal.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <QLocalServer>
#include <QProcess>
#include <QSignalSpy>
#include <QTcpServer>
#include <QTcpSocket>
#include <QtTest>
#include <memory>

#include "core/dnssd/fake.h"
#include "core/instance.h"
#include "modelfixture.h"
#include "protocol/server.h"
#include "testenv.h"
#include "util/timing.h"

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
    // The receiver lock of the programs run with userEnvironment(root).
    static QString lockOf(const QString& root) {
        return ReceiverLock::pathIn(root + "/XDG_DATA_HOME/Tidewright/Tidewright");
    }
    // Makes the runtime folder's Tidewright folder one that is not this user's alone.
    static bool spoilRuntime(const QString& root, const QString& kind) {
        const QString folder = root + "/runtime/tidewright";
        if (kind == "link") {
            const QString elsewhere = root + "/elsewhere";
            return QDir().mkpath(elsewhere) && QFile::link(elsewhere, folder);
        }
        // Another user's, open to all to read (root only).
        return ::mkdir(QFile::encodeName(folder).constData(), 0755) == 0 &&
               ::chown(QFile::encodeName(folder).constData(), 65534, 65534) == 0;
    }
    // The command line's receive, as the user starts it; null when it did not come to listen.
    // Its port is read from what it prints.
    static std::unique_ptr<QProcess> startReceive(const QString& root, quint16* port = nullptr) {
        auto receive = std::make_unique<QProcess>();
        receive->setProcessEnvironment(userEnvironment(root));
        receive->start(program("tidewright-cli"), {"receive", "--mode", "ask"});
        if (!receive->waitForStarted()) return nullptr;
        QByteArray out;
        QElapsedTimer waited;
        waited.start();
        const QRegularExpression footer("^Port (\\d+) \u00b7", QRegularExpression::MultilineOption);
        while (waited.elapsed() < 20000 && receive->state() == QProcess::Running) {
            receive->waitForReadyRead(100);
            out += receive->readAllStandardOutput();
            const QRegularExpressionMatch m = footer.match(QString::fromUtf8(out));
            if (m.hasMatch()) {
                if (port) *port = quint16(m.captured(1).toUInt());
                return receive;
            }
        }
        qWarning() << "receive did not listen:" << out << receive->readAllStandardError();
        return nullptr;
    }
    // Runs a command of tidewright-cli to its end; its exit code, standard output and error.
    static int runCli(const QString& root, const QStringList& args, QString* out = nullptr,
                      QString* err = nullptr) {
        QProcess cli;
        cli.setProcessEnvironment(userEnvironment(root));
        cli.start(program("tidewright-cli"), args);
        if (!cli.waitForStarted() || !cli.waitForFinished(20000)) {
            cli.kill();
            cli.waitForFinished();
            return -1;
        }
        if (out) *out = QString::fromUtf8(cli.readAllStandardOutput());
        if (err) *err = QString::fromUtf8(cli.readAllStandardError());
        return cli.exitStatus() == QProcess::NormalExit ? cli.exitCode() : -1;
    }
    // The app's model, in its data folder of `root` as the programs there have it, taking turns
    // through the lock as the app does.
    struct App {
        App(const QString& root, DnsSd::FakeNetwork* network)
            : device(root + "/app", "my-laptop", network) {
            device.platform->appSupport = root + "/XDG_DATA_HOME/Tidewright/Tidewright";
            device.model = std::make_unique<AppModel>(device.platform);
            receiving = std::make_unique<AppReceiving>(*device.model, lockOf(root),
                                                       root + "/runtime/tidewright/receive");
        }
        AppModel& model() { return *device.model; }
        bool listening() { return model().server() && model().server()->isListening(); }
        ModelDevice device;
        std::unique_ptr<AppReceiving> receiving;
    };

private slots:
    void init() { Timing::setScale(0.01); }
    void cleanup() { Timing::setScale(1.0); }

    // The lock is held by one at a time, tells the holder's program and port, and is free again
    // once let go.
    void receiverLock() {
        const QString path = lockOf(freshRoot());
        QCOMPARE(ReceiverLock::holder(path).has_value(), false);
        ReceiverLock app(path, ReceiverLock::Program::app);
        QCOMPARE(app.take(), ReceiverLock::Take::taken);
        QCOMPARE(app.take(), ReceiverLock::Take::taken);
        auto holder = ReceiverLock::holder(path);
        QVERIFY(holder);
        QCOMPARE(holder->program, ReceiverLock::Program::app);
        QCOMPARE(holder->port, std::nullopt);
        app.setPort(50123);
        QCOMPARE(ReceiverLock::holder(path)->port, std::optional<quint16>(50123));
        QCOMPARE(int(QFile::permissions(path) & 0x0077), 0);  // neither group nor others

        ReceiverLock cli(path, ReceiverLock::Program::commandLine);
        QCOMPARE(cli.take(), ReceiverLock::Take::held);
        QVERIFY(!cli.isHeld());
        app.release();
        QCOMPARE(ReceiverLock::holder(path).has_value(), false);
        QCOMPARE(cli.take(), ReceiverLock::Take::taken);
        holder = ReceiverLock::holder(path);
        QCOMPARE(holder->program, ReceiverLock::Program::commandLine);
        QCOMPARE(holder->port, std::nullopt);  // the old holder's port is not told as its
    }

    // A lock file that is not this user's own regular file, or whose folder others may write
    // to, is neither used nor changed: taking it says why, and nobody is told as its holder.
    void receiverLockUntrusted_data() {
        QTest::addColumn<QString>("kind");
        QTest::newRow("link") << "link";
        QTest::newRow("pipe") << "pipe";
        QTest::newRow("folder open to others") << "open";
        QTest::newRow("another user's") << "foreign";
    }
    void receiverLockUntrusted() {
        QFETCH(QString, kind);
        const QString root = freshRoot();
        const QString path = lockOf(root);
        const QString folder = QFileInfo(path).absolutePath();
        QVERIFY(QDir().mkpath(folder));
        const QString target = root + "/target";
        QFile targetFile(target);
        QVERIFY(targetFile.open(QIODevice::WriteOnly));
        targetFile.write("kept");
        targetFile.close();
        if (kind == "link") {
            QVERIFY(QFile::link(target, path));
        } else if (kind == "pipe") {
            QVERIFY(::mkfifo(QFile::encodeName(path).constData(), 0600) == 0);
        } else if (kind == "open") {
            QVERIFY(::chmod(QFile::encodeName(folder).constData(), 0777) == 0);
        } else {
            if (::getuid() != 0) QSKIP("needs root to make a file of another user");
            QVERIFY(targetFile.open(QIODevice::WriteOnly));
            targetFile.close();
            QVERIFY(QFile::copy(target, path));
            QVERIFY(::chown(QFile::encodeName(path).constData(), 65534, 65534) == 0);
        }
        ReceiverLock lock(path, ReceiverLock::Program::app);
        QString why;
        QCOMPARE(lock.take(&why), ReceiverLock::Take::unusable);
        QVERIFY(why.contains(kind == "open" ? folder : path));
        QVERIFY(!lock.isHeld());
        QCOMPARE(ReceiverLock::holder(path).has_value(), false);
        QFile kept(target);
        QVERIFY(kept.open(QIODevice::ReadOnly));
        QCOMPARE(kept.readAll(), kind == "foreign" ? QByteArray() : QByteArray("kept"));
    }

    // A lock that cannot be trusted keeps nobody from receiving: the app receives without it and
    // says why, once.
    void appWithoutAUsableLock() {
        const QString root = freshRoot();
        const QString path = lockOf(root);
        QVERIFY(QDir().mkpath(QFileInfo(path).absolutePath()));
        QVERIFY(QFile::link(root + "/nowhere", path));
        DnsSd::FakeNetwork network;
        App app(root, &network);
        QSignalSpy told(app.receiving.get(), &AppReceiving::lockUnusable);
        QVERIFY(app.model().start());
        QVERIFY(app.listening());
        app.model().setReceiveMode(ReceiveMode::off);
        app.model().setReceiveMode(ReceiveMode::everyone);
        QVERIFY(app.listening());
        QCOMPARE(told.count(), 1);
        QCOMPARE(told.first().first().toString(), path + ": a symbolic link");
        QVERIFY(!QFile::exists(root + "/nowhere"));
    }

    // Where the runtime folder is not this user's alone, the app's model and the command line's
    // receive still do not both receive as this device: a receive started while the app receives
    // refuses, and the app started while a receive runs does not receive, says so, and takes
    // over once that receive has been killed (its lock gone with it).
    void oneReceiverWithoutPrivateRuntime_data() {
        QTest::addColumn<QString>("kind");
        QTest::newRow("link") << "link";
        QTest::newRow("another user's, 0755") << "foreign";
    }
    void oneReceiverWithoutPrivateRuntime() {
        QFETCH(QString, kind);
        if (kind == "foreign" && ::getuid() != 0)
            QSKIP("needs root to make a folder of another user");
        const QString root = freshRoot();
        QVERIFY(spoilRuntime(root, kind));
        QVERIFY(!AppInstance::privateFolder(root + "/runtime/tidewright/app"));
        DnsSd::FakeNetwork network;
        {
            App app(root, &network);
            QVERIFY(app.model().start());
            QVERIFY(app.listening());
            QString err;
            QCOMPARE(runCli(root, {"receive", "--mode", "ask"}, nullptr, &err), 1);
            QCOMPARE(err, QString("Tidewright is already receiving on this computer \u2014 answer "
                                  "requests in its window, or set it to Off first.\n"));
            QVERIFY(app.listening());
        }

        std::unique_ptr<QProcess> receive = startReceive(root);
        QVERIFY(receive);
        App app(root, &network);
        QVERIFY(app.model().start());
        QVERIFY(app.model().receivingElsewhere());
        QVERIFY(!app.model().server());
        QCOMPARE(app.model().problems(), (QList<Problem>{{Problem::Kind::elsewhere, QString()}}));
        // Killed, as the system ends a program: nothing it left blocks the app.
        ::kill(pid_t(receive->processId()), SIGKILL);
        QVERIFY(receive->waitForFinished());
        QTRY_VERIFY_WITH_TIMEOUT(app.listening(), 10000);
        QVERIFY(!app.model().receivingElsewhere());
        QTRY_COMPARE(ReceiverLock::holder(lockOf(root))->port,
                     std::optional<quint16>(app.model().port()));
    }

    // A second receive refuses while one runs, saying that one receives; one killed leaves
    // nothing that keeps the next from receiving.
    void secondReceiveAndKilledReceive() {
        const QString root = freshRoot();
        QVERIFY(spoilRuntime(root, "link"));
        std::unique_ptr<QProcess> first = startReceive(root);
        QVERIFY(first);
        QString err;
        QCOMPARE(runCli(root, {"receive"}, nullptr, &err), 1);
        QVERIFY2(err.endsWith("Stop it first: systemctl --user stop tidewright-receive\n"),
                 qPrintable(err));
        ::kill(pid_t(first->processId()), SIGKILL);
        QVERIFY(first->waitForFinished());
        std::unique_ptr<QProcess> next = startReceive(root);
        QVERIFY(next);
        next->terminate();
        QVERIFY(next->waitForFinished());
    }

    // `info` gives the port that this device receives on now, whichever program receives,
    // and says that the kept one is taken.
    void infoTellsThePortInUse_data() {
        QTest::addColumn<bool>("byApp");
        QTest::newRow("command line") << false;
        QTest::newRow("app") << true;
    }
    void infoTellsThePortInUse() {
        QFETCH(bool, byApp);
        const QString root = freshRoot();
        QTcpServer holder;  // another program on the kept port
        QVERIFY(holder.listen(QHostAddress::Any, 0));
        const quint16 kept = holder.serverPort();
        QVERIFY(QDir().mkpath(root + "/XDG_CONFIG_HOME/Tidewright"));
        QFile conf(root + "/XDG_CONFIG_HOME/Tidewright/Tidewright.conf");
        QVERIFY(conf.open(QIODevice::WriteOnly));
        conf.write(QString("[General]\nlang=en\nreceiveMode=ask\nport=%1\n").arg(kept).toUtf8());
        conf.close();

        quint16 inUse = 0;
        DnsSd::FakeNetwork network;
        std::unique_ptr<App> app;
        std::unique_ptr<QProcess> receive;
        if (byApp) {
            app = std::make_unique<App>(root, &network);
            app->device.seed("port", kept);
            QVERIFY(app->model().start());
            QVERIFY(app->listening());
            inUse = app->model().port();
        } else {
            receive = startReceive(root, &inUse);
            QVERIFY(receive);
        }
        QVERIFY(inUse != 0 && inUse != kept);
        QString out;
        QString err;
        // The app tells its port once it has settled.
        if (byApp)
            QTRY_VERIFY(ReceiverLock::holder(lockOf(root)).value_or(ReceiverLock::Holder()).port);
        QCOMPARE(runCli(root, {"info"}, &out, &err), 0);
        QVERIFY2(out.contains(QString("\nPort: %1\n").arg(inUse)), qPrintable(out));
        QCOMPARE(err, QString("Port %1 is used by another program \u2014 receiving on %2 for now\n")
                          .arg(kept)
                          .arg(inUse));
        if (receive) {
            receive->terminate();
            QVERIFY(receive->waitForFinished());
        }
    }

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

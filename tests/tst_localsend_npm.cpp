// Our LocalSend sender and server against a third-party implementation of the protocol (the npm
// package "localsend", a command line), both ways. It looks for devices by scanning its
// network, so it_localsend_npm.sh runs this inside a network namespace of its own whose only
// interface is the loopback; anywhere else it skips.
#include <QProcess>
#include <QtTest>

#include "errorcodes.h"
#include "localsend/localsend.h"
#include "protocol/identity.h"
#include "testenv.h"
#include "util/timing.h"

using namespace LocalSend;

// Transfers one file in each direction between our LocalSend code and an external command line run
// as a child process. In one test the tool receives: it is probed until it answers, then sent a
// file. In the other our Server listens and the tool sends to it. Both wait for a completion
// callback while the event loop runs, then compare the saved bytes with the source.
class TestLocalSendNpm : public QObject {
    Q_OBJECT

    TestEnv env;
    QString cli;
    std::shared_ptr<Identity> ours;

    // QVERIFY returns from the function it stands in, so this helper has to return void. The
    // parent folder is created first because open does not create it.
    static void writeFile(const QString& path, const QByteArray& bytes) {
        QDir().mkpath(QFileInfo(path).absolutePath());
        QFile file(path);
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write(bytes);
    }
    // The marker keeps a file that cannot be opened distinct from an empty one, and lets a polling
    // comparison simply try again.
    static QByteArray readFile(const QString& path) {
        QFile file(path);
        return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("<missing>");
    }

private slots:
    void initTestCase() {
        if (qgetenv("TW_LOCALSEND_NETNS") != "1")
            QSKIP("needs a network namespace of its own (it_localsend_npm.sh)");
        // Names the executable to run; unset or empty skips the whole class.
        cli = qEnvironmentVariable("TW_LOCALSEND_CLI");
        if (cli.isEmpty()) QSKIP("the npm LocalSend peer is not installed");
        ours = Identity::init(env.folder("ids/ours"));
        QVERIFY(ours);
    }

    // Its receiver speaks plain HTTP: probed as such, sent to once that is allowed.
    void weSendToItsReceiver() {
        const QString save = env.folder("npm-save");
        QProcess receiver;
        receiver.setProcessChannelMode(QProcess::MergedChannels);
        receiver.start(cli, {"receive", "--port", "53320", "--saveDir", save, "--autoAccept",
                             "--alias", "Npm Receiver"});
        std::optional<ProbeResult> probed;
        QTRY_VERIFY_WITH_TIMEOUT(
            [&] {
                // Each retry clears the previous result, starts a new probe and waits up to 5
                // seconds for its callback. A probe without info counts as not ready, which covers
                // the time the receiver needs to start listening.
                probed.reset();
                LocalSend::probe({"127.0.0.1"}, 53320, ours, this,
                                 [&](const ProbeResult& r) { probed = r; });
                (void)QTest::qWaitFor([&] { return probed.has_value(); }, 5000);
                return probed && probed->info;
            }(),
            20000);
        QVERIFY(!probed->https);
        QCOMPARE(probed->info->alias, QString("Npm Receiver"));
        const QString source = env.folder("src") + "/for-npm.bin";
        // One differing byte at offset 1000 keeps the content from being uniform, so the
        // comparison can also notice data that was shifted.
        QByteArray bytes(300000, 'n');
        bytes[1000] = 'x';
        writeFile(source, bytes);
        Target t;
        t.hosts = {"127.0.0.1"};
        t.port = 53320;
        t.https = false;
        SendOptions o;
        o.identity = ours;
        o.alias = "Tidewright";
        o.allowPlain = true;
        // An empty outcome means success, so a separate flag has to tell success from a callback
        // that has not come yet.
        std::optional<TransferError> outcome;
        bool finished = false;
        LocalSend::send(
            {source}, t, {},
            [&](const std::optional<TransferError>& e) {
                outcome = e;
                finished = true;
            },
            o);
        QTRY_VERIFY_WITH_TIMEOUT(finished, 20000);
        QVERIFY2(!outcome, outcome ? TransferError::codeName(outcome->code()) : "");
        // Polled because our side may finish before the receiver's file is completely written.
        QTRY_COMPARE_WITH_TIMEOUT(readFile(save + "/for-npm.bin"), bytes, 10000);
        // The receiver is stopped by force, then waited for so that the QProcess is not destroyed
        // while its child still runs.
        receiver.kill();
        receiver.waitForFinished(3000);
    }

    // Its sender speaks HTTPS to our server.
    void itSendsToOurServer() {
        const QString save = env.folder("our-save");
        QList<Offer> asked;
        // The outer optional says whether the transfer has ended, the inner one holds its error.
        // So done.has_value() with an empty *done is success.
        std::optional<std::optional<TransferError>> done;
        // The callbacks capture asked and done by reference; both are declared earlier and
        // therefore outlive the server.
        Server server(
            save, ours,
            [&](const Offer& offer, Server::Answer answer) {
                asked.append(offer);
                // Accepts at once, within the callback, so the transfer needs no user.
                answer(true);
            },
            nullptr, nullptr,
            [&](const QString&, const std::optional<QStringList>&,
                const std::optional<TransferError>& e) { done = e; });
        // The fixed port must be the one obtained, since the sender is told 53317 on its command
        // line.
        QVERIFY(server.start(53317) == 53317);
        const QString source = env.folder("npm-src") + "/from-npm.txt";
        writeFile(source, "sent by the npm peer");
        QProcess sender;
        sender.setProcessChannelMode(QProcess::MergedChannels);
        sender.start(cli, {"send", "--protocol", "https", "--port", "53317", "--alias",
                           "Npm Sender", "127.0.0.1", source});
        QTRY_VERIFY_WITH_TIMEOUT(done.has_value(), 30000);
        sender.waitForFinished(10000);
        // Collected after the sender has had time to exit; with merged channels it includes error
        // output, which becomes the failure message below.
        const QByteArray said = sender.readAll();
        QVERIFY2(!*done, said.constData());
        QCOMPARE(readFile(save + "/from-npm.txt"), QByteArray("sent by the npm peer"));
        QCOMPARE(asked.first().sender.alias, QString("Npm Sender"));
        // Whether the sender was verified is only logged, so either result passes.
        qInfo("the npm sender is %s", asked.first().verified ? "verified" : "not verified");
    }
};

QTEST_MAIN(TestLocalSendNpm)
#include "tst_localsend_npm.moc"

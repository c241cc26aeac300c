// The command line with LocalSend devices: listed with their protocol's version and key, found by
// an announcement while only looking, and sent to without encryption only when told so.
#include <QSignalSpy>
#include <QTcpServer>
#include <QtTest>

#include "cli/commands.h"
#include "core/texts.h"
#include "l10n/l10n.h"
#include "modelfixture.h"
#include "testenv.h"
#include "util/timing.h"

using namespace Cli;

namespace {

struct Captured {
    QString out, err;
    Terminal terminal() {
        Terminal t;
        t.out = [this](const QString& text) { out += text; };
        t.err = [this](const QString& text) { err += text; };
        return t;
    }
};

// A loopback port that nothing listens on: a send there is refused at once.
quint16 closedPort() {
    QTcpServer server;
    server.listen(QHostAddress::LocalHost, 0);
    return server.serverPort();
}

LocalSendFinder::Device device(const QString& alias, const QString& fingerprint,
                               const QString& protocol, quint16 port) {
    LocalSendFinder::Device d;
    d.info.alias = alias;
    d.info.version = "2.1";
    d.info.fingerprint = fingerprint;
    d.info.protocol = protocol;
    d.info.port = port;
    d.address = QHostAddress::LocalHost;
    d.lastSeen = QDateTime::currentDateTimeUtc();
    return d;
}

}  // namespace

class TestCliLocalSend : public QObject {
    Q_OBJECT

    struct Here {
        TestEnv env;
        DnsSd::FakeNetwork network;
        std::shared_ptr<TestPlatform> platform =
            std::make_shared<TestPlatform>(env.root + "/me", &network);
        std::unique_ptr<AppModel> model;
        std::unique_ptr<CommandRunner> command;
        Captured io;
        Here() {
            platform->host = "Desk";
            platform->withLocalSend = true;
            model = std::make_unique<AppModel>(platform);
        }
        template <class C, class... Args>
        C& run(Args&&... args) {
            command = std::make_unique<C>(*model, io.terminal(), std::forward<Args>(args)...);
            command->begin();
            return static_cast<C&>(*command);
        }
        int exitCode() const { return command->isFinished() ? command->exitCode() : -1; }
    };

private slots:
    void init() {
        L::lang = "en";
        Timing::setScale(0.05);
    }
    void cleanup() { Timing::setScale(1.0); }

    // Listing announces this device to LocalSend devices (they answer with who they are) but
    // receives nothing; each is printed with its protocol's version and its key.
    void devicesListsThem() {
        Here here;
        here.run<DevicesCommand>(3000);
        FakeLocalSendFinder* finder = here.platform->finder;
        QVERIFY(finder);
        QVERIFY(finder->isRunning());
        QCOMPARE(finder->announcements(), 1);
        QVERIFY(!here.model->localSendServer());
        finder->show(device("Pixel 8", "AB12CDEF" + QString(56, '0'), "https", 53317));
        finder->show(device("Old Phone", "random", "http", 53318));
        QTRY_VERIFY(here.command->isFinished());
        QCOMPARE(here.exitCode(), kExitOk);
        QCOMPARE(here.io.out, QString("Old Phone\t127.0.0.1:53318\tlocalsend-2.1\t-\n"
                                      "Pixel 8\t127.0.0.1:53317\tlocalsend-2.1\tab12cdef\n"));
    }

    // The setting off: the command line finds none either, and announces nothing.
    void devicesFollowTheSetting() {
        Here here;
        QSettings(here.platform->settingsPath(), QSettings::IniFormat).setValue("localSend", false);
        here.run<DevicesCommand>(200);
        QVERIFY(here.platform->finder);
        QVERIFY(!here.platform->finder->isRunning());
        QTRY_VERIFY(here.command->isFinished());
        QCOMPARE(here.platform->finder->announcements(), 0);
    }

    // A device with its encryption off: without --unencrypted nothing is sent, the status is 2
    // and the flag is named; with it the send goes (here to a port that refuses it).
    void unencryptedNeedsTheFlag_data() {
        QTest::addColumn<bool>("flag");
        QTest::newRow("without --unencrypted") << false;
        QTest::newRow("with --unencrypted") << true;
    }
    void unencryptedNeedsTheFlag() {
        QFETCH(bool, flag);
        Here here;
        const QString file = here.env.folder("files") + "/a.txt";
        QFile(file).open(QIODevice::WriteOnly);
        auto& send = here.run<SendCommand>("Old Phone", QStringList{file}, 5000);
        SendChoices choices;
        choices.unencrypted = flag;
        send.setChoices(choices);
        QSignalSpy jobs(here.model.get(), &AppModel::jobFinished);
        QVERIFY(here.platform->finder);
        here.platform->finder->show(device("Old Phone", "random", "http", closedPort()));
        QTRY_VERIFY_WITH_TIMEOUT(here.command->isFinished(), 10000);
        if (!flag) {
            QCOMPARE(here.exitCode(), kExitUsage);
            QVERIFY2(here.io.err.contains("--unencrypted"), qPrintable(here.io.err));
            QVERIFY(here.io.err.contains("Old Phone"));
            QCOMPARE(jobs.size(), 0);  // nothing was started
        } else {
            QCOMPARE(here.exitCode(), kExitFailed);
            QVERIFY2(!here.io.err.contains("--unencrypted"), qPrintable(here.io.err));
            QCOMPARE(jobs.size(), 1);
        }
    }

    // ---- Over loopback, to a model that receives through the LocalSend room.

private:
    struct Receiver {
        DnsSd::FakeNetwork network;
        ModelDevice device;
        explicit Receiver(const QString& root) : device(root, "Phone", &network) {
            device.platform->withLocalSend = true;
            device.seed("receiveMode", "everyone");
            device.start();
        }
        AppModel& model() { return *device.model; }
        QString address() const {
            return QString("127.0.0.1:%1").arg(device.model->localSendServer()->port());
        }
        // Accepts every question as it comes.
        void acceptAll() {
            QObject::connect(
                device.model.get(), &AppModel::requestAdded, device.model.get(),
                [this](const RequestPtr& r) { device.model->respond(r, true, false); });
        }
    };

private slots:
    // An address whose port answers LocalSend's info is sent to as LocalSend; its key is shown
    // at the first send and pinned under the address.
    void addressAnsweringAsLocalSend() {
        Here here;
        Receiver phone(here.env.root + "/phone");
        phone.acceptAll();
        const QString file = here.env.folder("files") + "/a.txt";
        QFile f(file);
        QVERIFY(f.open(QIODevice::WriteOnly) && f.write("alpha") == 5);
        f.close();
        here.run<SendCommand>(phone.address(), QStringList{file}, 5000);
        QTRY_VERIFY_WITH_TIMEOUT(here.command->isFinished(), 15000);
        QVERIFY2(here.exitCode() == kExitOk, qPrintable(here.io.err));
        QVERIFY(here.io.err.contains(groupedKey(*phone.model().deviceKey())));
        QCOMPARE(here.model->knownKeys().value(phone.address()), phone.model().deviceKey());
        QTRY_VERIFY(QFile::exists(phone.model().saveDir() + "/a.txt"));
    }

    // A receiver that wants a PIN: --pin gives it; a wrong one ends with status 1 and says so;
    // without --pin it is asked for on the terminal and the send goes on with the line typed.
    void pin_data() {
        QTest::addColumn<QString>("given");
        QTest::addColumn<QString>("typed");
        QTest::addColumn<int>("status");
        QTest::newRow("--pin right") << "4711"
                                     << "" << kExitOk;
        QTest::newRow("--pin wrong") << "1234"
                                     << "" << kExitFailed;
        QTest::newRow("typed") << ""
                               << "4711" << kExitOk;
    }
    void pin() {
        QFETCH(QString, given);
        QFETCH(QString, typed);
        QFETCH(int, status);
        Here here;
        Receiver phone(here.env.root + "/phone");
        phone.acceptAll();
        phone.model().localSendServer()->setPin(QString("4711"));
        here.command = std::make_unique<SendCommand>(*here.model, here.io.terminal(),
                                                     phone.address(), QStringList{}, 5000);
        auto& text = static_cast<SendCommand&>(*here.command);
        text.setText("hello");
        if (!given.isEmpty()) text.setChoices(SendChoices{given, false});
        text.begin();
        if (!typed.isEmpty()) {
            QTRY_VERIFY_WITH_TIMEOUT(text.wantsPin(), 10000);
            QVERIFY2(here.io.err.endsWith("PIN for " + phone.address() + ": "),
                     qPrintable(here.io.err));
            text.inputLine(typed);
        }
        QTRY_VERIFY_WITH_TIMEOUT(here.command->isFinished(), 15000);
        QVERIFY2(here.exitCode() == status, qPrintable(here.io.err));
        if (status == kExitFailed)
            QVERIFY(here.io.err.contains("did not accept the PIN"));
        else
            QTRY_COMPARE(phone.model().receivedTexts().size(), 1);
    }
};

QTEST_GUILESS_MAIN(TestCliLocalSend)
#include "tst_cli_localsend.moc"

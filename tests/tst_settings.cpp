// The settings that the app and the command line share: each change is made to what is stored
// now, so that two processes changing devices and trust at once both keep their change, and a
// running model sees what another process changed. The command line runs as the user runs it.
#include <QProcess>
#include <QSignalSpy>
#include <QtTest>

#include "l10n/l10n.h"
#include "modelfixture.h"
#include "protocol/keyprobe.h"
#include "testenv.h"
#include "util/timing.h"

namespace {

// A user's app: its settings, identity and folders are where the command line of that user
// finds them.
class UserPlatform : public TestPlatform {
public:
    UserPlatform(const QString& root, DnsSd::FakeNetwork* network)
        : TestPlatform(root + "/app", network), user(root) {
        appSupport = root + "/XDG_DATA_HOME/Tidewright/Tidewright";
    }
    std::unique_ptr<QSettings> openSettings() override {
        return std::make_unique<QSettings>(sharedSettings(), QSettings::IniFormat);
    }
    QString sharedSettings() const { return user + "/XDG_CONFIG_HOME/Tidewright/Tidewright.conf"; }
    QString user;
};

void writeFile(const QString& path, const QByteArray& content) {
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile file(path);
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.write(content);
}

}  // namespace

class TestSettings : public QObject {
    Q_OBJECT
    TestEnv env;
    int counter = 0;
    DnsSd::FakeNetwork network;

    QString freshUser() { return env.folder(QString("user%1").arg(++counter)); }

    static QString cli() { return QCoreApplication::applicationDirPath() + "/../tidewright-cli"; }

    // A receiver that accepts whatever it is asked, on its own settings.
    std::unique_ptr<AppModel> receiver(const QString& name) {
        auto platform =
            std::make_shared<TestPlatform>(env.folder(name + QString::number(++counter)), &network);
        platform->host = name;
        auto model = std::make_unique<AppModel>(platform);
        AppModel* raw = model.get();
        QObject::connect(raw, &AppModel::requestAdded, raw,
                         [raw](const RequestPtr& request) { raw->respond(request, true, false); });
        model->start();
        return model;
    }

private slots:
    void init() { L::lang = "en"; }

    // Two sends from the command line at once, to two devices by address: each pins the key of
    // its device, and both pins are kept (each used to write the whole collection it had read at
    // its start, so the later one dropped the other's pin). The user has no settings folder yet:
    // the first changes of a fresh account are the ones that raced.
    void twoSendsKeepBothPins() {
        const QString user = freshUser();
        auto first = receiver("First");
        auto second = receiver("Second");
        QVERIFY(first->port() && second->port());
        const QString file = user + "/note.txt";
        writeFile(file, "hello\n");

        QProcess a, b;
        for (QProcess* p : {&a, &b}) p->setProcessEnvironment(userEnvironment(user));
        a.start(cli(), {"send", "--to", QString("127.0.0.1:%1").arg(first->port()), file});
        b.start(cli(), {"send", "--to", QString("127.0.0.1:%1").arg(second->port()), file});
        QVERIFY(a.waitForStarted() && b.waitForStarted());
        QTRY_VERIFY_WITH_TIMEOUT(
            a.state() == QProcess::NotRunning && b.state() == QProcess::NotRunning, 30000);
        QCOMPARE(a.exitCode(), 0);
        QCOMPARE(b.exitCode(), 0);
        const QByteArray said = a.readAllStandardError() + b.readAllStandardError();
        QVERIFY2(!said.contains("could not be remembered"), said.constData());

        QSettings stored(user + "/XDG_CONFIG_HOME/Tidewright/Tidewright.conf",
                         QSettings::IniFormat);
        const auto pins = OrderedMap::fromJson(stored.value("knownKeys").toString());
        QVERIFY(pins);
        QCOMPARE(pins->value(QString("127.0.0.1:%1").arg(first->port())), first->deviceKey());
        QCOMPARE(pins->value(QString("127.0.0.1:%1").arg(second->port())), second->deviceKey());
    }

    // "Forget all" in the app while the command line receives: a device the command line then
    // trusts is trusted alone; what the user forgot does not come back. The app sees the new
    // trust without a restart.
    void forgetAllIsNotUndone() {
        const QString user = freshUser();
        const QString forgotten(64, 'f');
        auto platform = std::make_shared<UserPlatform>(user, &network);
        {
            QSettings seed(platform->sharedSettings(), QSettings::IniFormat);
            seed.setValue("trusted", QStringList{forgotten});
            seed.setValue("trustedNames", QString("{\"%1\":\"Old\"}").arg(forgotten));
            seed.setValue("knownKeys", QString("{\"Old\":\"%1\"}").arg(forgotten));
            seed.setValue("myDevices", QStringList{"Old"});
        }

        QProcess receive;
        receive.setProcessEnvironment(userEnvironment(user));
        receive.start(cli(), {"receive", "--mode", "ask"});
        QVERIFY(receive.waitForStarted());
        QByteArray said;
        QTRY_VERIFY_WITH_TIMEOUT((said += receive.readAllStandardOutput()).contains("Port "),
                                 20000);
        const QRegularExpression portLine("Port (\\d+)");
        const quint16 port = quint16(portLine.match(QString::fromUtf8(said)).captured(1).toUInt());
        QVERIFY(port);

        // The app of the same user, not receiving itself.
        {
            QSettings(platform->sharedSettings(), QSettings::IniFormat)
                .setValue("receiveMode", "off");
        }
        AppModel app(platform);
        app.start();
        QCOMPARE(app.trusted(), QStringList{forgotten});
        app.clearTrusted();
        QVERIFY(app.trusted().isEmpty());

        // Another device sends to the command line, which is answered "always".
        auto sender = receiver("Sender");
        std::optional<QString> key;
        bool probed = false;
        new KeyProbe("127.0.0.1", port, [&](const std::optional<QString>& k, const auto&) {
            key = k;
            probed = true;
        });
        QTRY_VERIFY(probed);
        QVERIFY(key);
        Peer peer{"Receiver", "127.0.0.1", port, 4, key};
        const QString file = user + "/photo.jpg";
        writeFile(file, "jpeg");
        QSignalSpy finished(sender.get(), &AppModel::jobFinished);
        sender->sendPaths({file}, peer);
        QTRY_VERIFY_WITH_TIMEOUT((said += receive.readAllStandardOutput()).contains("> "), 20000);
        receive.write("l\n");
        QTRY_COMPARE_WITH_TIMEOUT(finished.count(), 1, 20000);
        QCOMPARE(finished.first().at(1).value<std::optional<TransferError>>(), std::nullopt);
        receive.terminate();
        QVERIFY(receive.waitForFinished(10000));

        QSettings stored(platform->sharedSettings(), QSettings::IniFormat);
        QCOMPARE(stored.value("trusted").toStringList(), QStringList{*sender->deviceKey()});
        QCOMPARE(stored.value("knownKeys").toString(), QString("{}"));
        QCOMPARE(stored.value("myDevices").toStringList(), QStringList{});
        // The running app read it too.
        QTRY_COMPARE(app.trusted(), QStringList{*sender->deviceKey()});
        QVERIFY(app.myDevices().isEmpty());
    }

    // A running model sees devices that another process added or removed.
    void runningModelFollowsTheFile() {
        const QString user = freshUser();
        auto platform = std::make_shared<UserPlatform>(user, &network);
        {
            QSettings(platform->sharedSettings(), QSettings::IniFormat)
                .setValue("receiveMode", "off");
        }
        AppModel app(platform);
        app.start();
        QSignalSpy changed(&app, &AppModel::changed);
        {
            QSettings other(platform->sharedSettings(), QSettings::IniFormat);
            other.setValue("myDevices", QStringList{"Desk", "Laptop"});
        }
        QTRY_COMPARE(app.myDevices(), (QStringList{"Desk", "Laptop"}));
        QVERIFY(changed.count() >= 1);
        // Its own change is made to what the file holds.
        app.addDevice("Phone");
        QCOMPARE(QSettings(platform->sharedSettings(), QSettings::IniFormat)
                     .value("myDevices")
                     .toStringList(),
                 (QStringList{"Desk", "Laptop", "Phone"}));
    }
};

QTEST_GUILESS_MAIN(TestSettings)
#include "tst_settings.moc"

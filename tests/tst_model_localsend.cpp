// The model with LocalSend devices: listed beside ours through the in-memory finder, announced
// to when the user expects it, switched off by its setting, and sent to only as the user agreed.
#include <QSignalSpy>
#include <QTcpServer>
#include <QtTest>

#include "core/model.h"
#include "core/texts.h"
#include "errorcodes.h"
#include "l10n/l10n.h"
#include "modelfixture.h"
#include "testenv.h"
#include "util/timing.h"

namespace {

const QString kPhoneFingerprint = QString("AB12") + QString(60, 'C');

LocalSendFinder::Device phone(const QString& alias = "Pixel 8",
                              const QString& fingerprint = kPhoneFingerprint,
                              const QString& protocol = "https", quint16 port = 53317) {
    LocalSendFinder::Device device;
    device.info.alias = alias;
    device.info.version = "2.1";
    device.info.deviceModel = "Pixel";
    device.info.deviceType = "mobile";
    device.info.fingerprint = fingerprint;
    device.info.port = port;
    device.info.protocol = protocol;
    device.address = QHostAddress("192.168.1.20");
    device.lastSeen = QDateTime::currentDateTimeUtc();
    device.verified = protocol == "https";
    return device;
}

std::optional<Peer> listed(const AppModel& model, const QString& name) {
    for (const Peer& peer : model.peers())
        if (peer.name == name) return peer;
    return std::nullopt;
}

}  // namespace

class TestModelLocalSend : public QObject {
    Q_OBJECT

    struct Here {
        TestEnv env;
        DnsSd::FakeNetwork network;
        ModelDevice device{env.root + "/me", "Desk", &network};
        Here() { device.platform->withLocalSend = true; }
        AppModel& start() { return device.start(); }
        FakeLocalSendFinder* finder() const { return device.platform->finder; }
    };

private slots:
    void init() {
        L::lang = "en";
        Timing::setScale(0.01);
    }
    void cleanup() { Timing::setScale(1.0); }

    // What the announcement says becomes the peer: its protocol, version and fingerprint, and a
    // key only where HTTPS proves the fingerprint at every connection.
    void listedWithItsProtocol_data() {
        QTest::addColumn<QString>("fingerprint");
        QTest::addColumn<QString>("protocol");
        QTest::addColumn<QString>("key");
        QTest::newRow("https") << kPhoneFingerprint << "https" << kPhoneFingerprint.toLower();
        QTest::newRow("http: the fingerprint is any string") << "random-7f3a"
                                                             << "http" << QString();
        QTest::newRow("https without a SHA-256") << "ABCDEF"
                                                 << "https" << QString();
    }
    void listedWithItsProtocol() {
        QFETCH(QString, fingerprint);
        QFETCH(QString, protocol);
        QFETCH(QString, key);
        Here here;
        AppModel& model = here.start();
        QVERIFY(here.finder());
        here.finder()->show(phone("Pixel 8", fingerprint, protocol, 53318));
        QTRY_VERIFY(listed(model, "Pixel 8"));
        const Peer peer = *listed(model, "Pixel 8");
        QVERIFY(peer.isLocalSend());
        QCOMPARE(peer.host, QString("192.168.1.20"));
        QCOMPARE(peer.port, 53318);
        QCOMPARE(peer.localSendVersion, QString("2.1"));
        QCOMPARE(peer.fingerprint, fingerprint);
        QCOMPARE(peer.https, protocol == "https");
        QCOMPARE(peer.key.value_or(QString()), key);
        QVERIFY(model.nearbyPeers().contains(peer));
    }

    // A device that stopped answering (the finder says so within two minutes) leaves the list.
    void goneLeavesTheList() {
        Here here;
        AppModel& model = here.start();
        here.finder()->show(phone());
        QTRY_VERIFY(listed(model, "Pixel 8"));
        here.finder()->drop(kPhoneFingerprint.toLower());  // any letter case
        QTRY_VERIFY(!listed(model, "Pixel 8"));
    }

    // This device's own announcement is not a device, and a copy of this app that speaks both
    // protocols is listed once, as ours.
    void oneDeviceOnce() {
        Here here;
        AppModel& model = here.start();
        const QString own = model.deviceKey()->toUpper();
        here.finder()->show(phone("Desk", own));
        const QString other(64, 'e');
        here.network.publishExternal("Studio", "10.0.0.9", 45827,
                                     {{"v", "4"}, {"n", "Studio"}, {"k", other}});
        here.finder()->show(phone("Studio", other.toUpper()));
        here.finder()->show(phone());
        QTRY_VERIFY(listed(model, "Pixel 8"));
        QTRY_VERIFY(listed(model, "Studio"));
        QCOMPARE(model.peers().size(), 2);
        QVERIFY(!listed(model, "Studio")->isLocalSend());
        QVERIFY(!listed(model, "Desk"));
    }

    // A copy of this app heard of through LocalSend before DNS-SD shows it: once DNS-SD has, it
    // is that copy, reached by our protocol, whatever LocalSend says later.
    void ourCopyHeardFirstThroughLocalSend() {
        Here here;
        AppModel& model = here.start();
        const QString key(64, 'e');
        here.finder()->show(phone("Studio", key.toUpper()));
        QTRY_VERIFY(listed(model, "Studio"));
        QVERIFY(listed(model, "Studio")->isLocalSend());
        here.network.publishExternal("Studio", "10.0.0.9", 45827,
                                     {{"v", "4"}, {"n", "Studio"}, {"k", key}});
        QTRY_VERIFY(listed(model, "Studio") && !listed(model, "Studio")->isLocalSend());
        QCOMPARE(model.peers().size(), 1);
        here.network.withdrawExternal("Studio");
        here.finder()->show(phone("Studio", key.toUpper(), "https", 53318));
        QTRY_VERIFY(!listed(model, "Studio"));
    }

    // Announced at start, on a rename (with the new name), when the user refreshes and when
    // receiving is switched on; "Off" announces nothing and runs no finder.
    void announcedWhenExpected() {
        Here here;
        AppModel& model = here.start();
        FakeLocalSendFinder* finder = here.finder();
        QVERIFY(finder->isRunning());
        QCOMPARE(finder->announcements(), 1);
        QCOMPARE(finder->own().alias, QString("Desk"));
        QCOMPARE(finder->own().fingerprint, model.deviceKey()->toUpper());
        QCOMPARE(finder->own().protocol, QString("https"));
        model.setDeviceName("Desk 2");
        QCOMPARE(finder->announcements(), 2);
        QCOMPARE(finder->own().alias, QString("Desk 2"));
        model.refreshDevices();
        QCOMPARE(finder->announcements(), 3);
        model.setReceiveMode(ReceiveMode::off);
        QVERIFY(!finder->isRunning());
        QVERIFY(!model.localSendServer());
        model.refreshDevices();
        QCOMPARE(finder->announcements(), 3);
        model.setReceiveMode(ReceiveMode::known);
        QVERIFY(finder->isRunning());
        QCOMPARE(finder->announcements(), 4);
    }

    void offModeFromTheStart() {
        Here here;
        here.device.seed("receiveMode", "off");
        here.start();
        QVERIFY(here.finder());
        QVERIFY(!here.finder()->isRunning());
        QCOMPARE(here.finder()->announcements(), 0);
    }

    // The setting: off lists none, runs nothing and is kept; on again announces.
    void settingSwitchesItAll() {
        Here here;
        AppModel& model = here.start();
        QVERIFY(model.localSend());
        here.finder()->show(phone());
        QTRY_VERIFY(listed(model, "Pixel 8"));
        model.setLocalSend(false);
        QVERIFY(!model.localSend());
        QVERIFY(!here.finder()->isRunning());
        QVERIFY(!model.localSendServer());
        QVERIFY(!listed(model, "Pixel 8"));
        QCOMPARE(here.device.settings().value("localSend").toString(), QString("false"));
        model.setLocalSend(true);
        QVERIFY(here.finder()->isRunning());
        QCOMPARE(here.finder()->announcements(), 2);
    }

    void settingOffAtStart() {
        Here here;
        here.device.seed("localSend", false);
        AppModel& model = here.start();
        QVERIFY(!model.localSend());
        QVERIFY(!here.finder()->isRunning());
        QCOMPARE(here.finder()->announcements(), 0);
    }

    // A device without encryption is sent to only with the user's consent: without it the send
    // ends before any connection, and the consent given once is kept for that device alone.
    void unencryptedNeedsConsent() {
        Here here;
        AppModel& model = here.start();
        here.finder()->show(phone("Old Phone", "plain-1", "http"));
        QTRY_VERIFY(listed(model, "Old Phone"));
        const Peer peer = *listed(model, "Old Phone");
        const QString file = here.env.folder("files") + "/a.txt";
        QFile(file).open(QIODevice::WriteOnly);
        QSignalSpy finished(&model, &AppModel::jobFinished);
        model.sendPaths({file}, peer);
        QCOMPARE(finished.size(), 1);
        const auto error = finished.first().at(1).value<std::optional<TransferError>>();
        QVERIFY(error);
        QCOMPARE(error->code(), TransferError::Code::unencrypted);

        QVERIFY(!model.unencryptedAllowed(peer));
        model.allowUnencrypted(peer);
        QVERIFY(model.unencryptedAllowed(peer));
        Peer other = peer;
        other.fingerprint = "plain-2";
        QVERIFY(!model.unencryptedAllowed(other));
        // Kept by the device's fingerprint.
        QCOMPARE(here.device.settings().value("localSendUnencrypted").toStringList(),
                 QStringList{"plain-1"});
    }

    // The fingerprint pinned for a name is that device's: another one, or none (encryption
    // switched off since), is refused as for our own devices.
    void changedFingerprintRefused_data() {
        QTest::addColumn<QString>("fingerprint");
        QTest::addColumn<QString>("protocol");
        QTest::newRow("another key") << QString(64, 'D') << "https";
        QTest::newRow("no encryption now") << "plain-1"
                                           << "http";
    }
    void changedFingerprintRefused() {
        QFETCH(QString, fingerprint);
        QFETCH(QString, protocol);
        Here here;
        here.device.seed("knownKeys",
                         QString("{\"Pixel 8\":\"%1\"}").arg(kPhoneFingerprint.toLower()));
        AppModel& model = here.start();
        here.finder()->show(phone("Pixel 8", fingerprint, protocol));
        QTRY_VERIFY(listed(model, "Pixel 8"));
        QSignalSpy finished(&model, &AppModel::jobFinished);
        SendChoices choices;
        choices.unencrypted = true;
        model.sendText("hello", *listed(model, "Pixel 8"), choices);
        QCOMPARE(finished.size(), 1);
        const auto error = finished.first().at(1).value<std::optional<TransferError>>();
        QVERIFY(error);
        QCOMPARE(error->code(), TransferError::Code::identityChanged);
    }

    // Added to My devices, a LocalSend device is kept by its fingerprint and last address: it
    // keeps its row when it later calls itself something else, and leaves the book when removed.
    void myDevicesKeepItByFingerprint() {
        Here here;
        AppModel& model = here.start();
        here.finder()->show(phone());
        QTRY_VERIFY(listed(model, "Pixel 8"));
        model.addDevice("Pixel 8");
        QCOMPARE(model.knownKeys().value("Pixel 8"), kPhoneFingerprint.toLower());
        QCOMPARE(model.localSendAddress("Pixel 8"), QString("192.168.1.20:53317"));
        QVERIFY(model.nearbyPeers().isEmpty());

        LocalSendFinder::Device renamed = phone("Anna's phone");
        renamed.address = QHostAddress("192.168.1.33");
        here.finder()->show(renamed);
        QTRY_COMPARE(model.localSendAddress("Pixel 8"), QString("192.168.1.33:53317"));
        QVERIFY(listed(model, "Pixel 8"));
        QVERIFY(!listed(model, "Anna's phone"));
        QVERIFY(model.peerForName("Pixel 8").peer);

        model.removeDevice("Pixel 8");
        QVERIFY(!model.localSendAddress("Pixel 8"));
    }

    // The consent given, the send goes to the room rather than ending here.
    void consentLetsTheSendGo() {
        Here here;
        AppModel& model = here.start();
        here.finder()->show(phone("Old Phone", "plain-1", "http"));
        QTRY_VERIFY(listed(model, "Old Phone"));
        model.allowUnencrypted(*listed(model, "Old Phone"));
        QSignalSpy finished(&model, &AppModel::jobFinished);
        const QString id = model.sendText("hello", *listed(model, "Old Phone"));
        QVERIFY(!id.isEmpty());
        QCOMPARE(finished.size(), 0);
    }

    // ---- Over loopback, through the real LocalSend room: one model sends, the other receives.

private:
    // The receiving model as the sender's finder would report it.
    static LocalSendFinder::Device heardOf(AppModel& receiver, const QString& alias) {
        LocalSendFinder::Device d;
        d.info = receiver.localSendServer()->info();
        d.info.alias = alias;
        d.address = QHostAddress::LocalHost;
        d.lastSeen = QDateTime::currentDateTimeUtc();
        d.verified = true;
        return d;
    }

    struct Pair {
        TestEnv env;
        // Each on a DNS-SD network of its own: they meet through LocalSend alone.
        DnsSd::FakeNetwork network, otherNetwork;
        ModelDevice receiver{env.root + "/rx", "Phone", &network};
        ModelDevice sender{env.root + "/tx", "Desk", &otherNetwork};
        Pair(const QString& mode = "everyone") {
            receiver.platform->withLocalSend = sender.platform->withLocalSend = true;
            receiver.seed("receiveMode", mode);
            sender.seed("receiveMode", "known");
        }
        // The receiver, as the sender finds it.
        Peer start() {
            receiver.start();
            sender.start();
            if (!receiver.model->localSendServer()) qFatal("no LocalSend server");
            sender.platform->finder->show(heardOf(*receiver.model, "Phone"));
            if (!QTest::qWaitFor([&] { return listed(*sender.model, "Phone").has_value(); }))
                qFatal("not listed");
            if (!listed(*sender.model, "Phone")->isLocalSend()) qFatal("not as LocalSend");
            return *listed(*sender.model, "Phone");
        }
        QString file(const QString& name, const QByteArray& bytes) {
            const QString path = env.folder("files") + "/" + name;
            QFile f(path);
            f.open(QIODevice::WriteOnly);
            f.write(bytes);
            return path;
        }
    };

    static std::optional<TransferError> outcome(QSignalSpy& spy, const QString& id) {
        for (const QList<QVariant>& call : spy)
            if (call.at(0).toString() == id)
                return call.at(1).value<std::optional<TransferError>>();
        return TransferError(TransferError::Code::timeout, "no outcome");
    }

private slots:
    // "Ask me": the question names the device, says it is a LocalSend device that proved its
    // key; accepted, the file lands through our own receipts' path and the key is pinned for
    // the device's name on the sending side.
    void askedAndReceived() {
        Pair pair;
        const Peer phone = pair.start();
        AppModel& rx = *pair.receiver.model;
        AppModel& tx = *pair.sender.model;
        QSignalSpy received(&rx, &AppModel::itemsReceived);
        QSignalSpy sent(&tx, &AppModel::jobFinished);
        const QString id = tx.sendPaths({pair.file("report.pdf", QByteArray(300000, 'r'))}, phone);
        QTRY_COMPARE(rx.requests().size(), 1);
        const RequestPtr request = rx.requests().first();
        QCOMPARE(request->from, QString("Desk"));
        QCOMPARE(request->localSendFingerprint.value_or("none"), tx.deviceKey()->toUpper());
        QCOMPARE(request->senderKey, tx.deviceKey());
        QVERIFY(requestBody(*request).contains("A LocalSend device\nKey "));
        QVERIFY(tx.jobs().first().waiting);
        rx.respond(request, true, false);
        QTRY_VERIFY_WITH_TIMEOUT(!sent.isEmpty(), 10000);
        QCOMPARE(outcome(sent, id), std::nullopt);
        QTRY_COMPARE(received.size(), 1);
        QCOMPARE(received.first().at(2).toString(), QString("Desk"));
        QFile landed(rx.saveDir() + "/report.pdf");
        QVERIFY(landed.open(QIODevice::ReadOnly));
        QCOMPARE(landed.readAll(), QByteArray(300000, 'r'));
        QCOMPARE(rx.inbox().size(), 1);
        QCOMPARE(tx.knownKeys().value("Phone").value_or("none"), *rx.deviceKey());
    }

    // "Always accept from this device" trusts its fingerprint: the next send is taken without a
    // question, also in "Known only".
    void alwaysTrustsTheFingerprint() {
        Pair pair;
        const Peer phone = pair.start();
        AppModel& rx = *pair.receiver.model;
        AppModel& tx = *pair.sender.model;
        QSignalSpy sent(&tx, &AppModel::jobFinished);
        const QString first = tx.sendText("hello", phone);
        QTRY_COMPARE(rx.requests().size(), 1);
        QVERIFY(rx.requests().first()->text);
        rx.respond(rx.requests().first(), true, true);
        QTRY_VERIFY_WITH_TIMEOUT(!sent.isEmpty(), 10000);
        QCOMPARE(outcome(sent, first), std::nullopt);
        QVERIFY(rx.trusted().contains(*tx.deviceKey()));
        // A text became a text card; nothing was written.
        QTRY_COMPARE(rx.receivedTexts().size(), 1);
        QCOMPARE(rx.receivedTexts().first().text, QString("hello"));
        QCOMPARE(rx.receivedTexts().first().from, QString("Desk"));
        QVERIFY(QDir(rx.saveDir()).isEmpty());

        rx.setReceiveMode(ReceiveMode::known);
        QVERIFY(rx.localSendServer());
        pair.sender.platform->finder->show(heardOf(rx, "Phone"));
        QTRY_VERIFY(listed(tx, "Phone") &&
                    listed(tx, "Phone")->port == int(rx.localSendServer()->port()));
        const QString second = tx.sendPaths({pair.file("a.txt", "a")}, *listed(tx, "Phone"));
        QTRY_VERIFY_WITH_TIMEOUT(sent.size() == 2, 10000);
        QCOMPARE(outcome(sent, second), std::nullopt);
        QVERIFY(rx.requests().isEmpty());
    }

    // "Known only" refuses a device it does not trust without asking anybody (403: declined).
    void knownOnlyRefusesStrangers() {
        Pair pair("known");
        const Peer phone = pair.start();
        AppModel& rx = *pair.receiver.model;
        AppModel& tx = *pair.sender.model;
        QSignalSpy sent(&tx, &AppModel::jobFinished);
        QSignalSpy asked(&rx, &AppModel::requestAdded);
        const QString id = tx.sendPaths({pair.file("a.txt", "a")}, phone);
        QTRY_VERIFY_WITH_TIMEOUT(!sent.isEmpty(), 10000);
        QVERIFY(outcome(sent, id));
        QCOMPARE(outcome(sent, id)->code(), TransferError::Code::declined);
        QCOMPARE(asked.size(), 0);
        QVERIFY(QDir(rx.saveDir()).isEmpty());
    }

    // A receiver that wants a PIN: the send says so, the same send with the PIN goes through,
    // and a wrong one is told apart.
    void pinAskedAndGiven() {
        Pair pair;
        const Peer phone = pair.start();
        AppModel& rx = *pair.receiver.model;
        AppModel& tx = *pair.sender.model;
        rx.localSendServer()->setPin(QString("4711"));
        QSignalSpy sent(&tx, &AppModel::jobFinished);
        const QString id = tx.sendText("hello", phone);
        QTRY_VERIFY_WITH_TIMEOUT(!sent.isEmpty(), 10000);
        QCOMPARE(outcome(sent, id)->code(), TransferError::Code::pinWanted);
        const QString wrong = tx.retryJob(id, SendChoices{QString("1234"), false});
        QVERIFY(!wrong.isEmpty());
        QTRY_VERIFY_WITH_TIMEOUT(sent.size() == 2, 10000);
        QCOMPARE(outcome(sent, wrong)->code(), TransferError::Code::pinWrong);
        const QString right = tx.retryJob(wrong, SendChoices{QString("4711"), false});
        QTRY_COMPARE(rx.requests().size(), 1);
        rx.respond(rx.requests().first(), true, false);
        QTRY_VERIFY_WITH_TIMEOUT(sent.size() == 3, 10000);
        QCOMPARE(outcome(sent, right), std::nullopt);
        for (const TransferJob& job : tx.jobs())  // the failed tries made way
            QVERIFY(job.state != JobState::failed);
    }

    // Cancel on the receiving side: the receipt ends as cancelled, the sender hears it, and
    // nothing is left in the save folder.
    void cancelledByTheReceiver() {
        Pair pair;
        const Peer phone = pair.start();
        AppModel& rx = *pair.receiver.model;
        AppModel& tx = *pair.sender.model;
        rx.setReceiveMode(ReceiveMode::everyone);
        QSignalSpy sent(&tx, &AppModel::jobFinished);
        QSignalSpy ended(&rx, &AppModel::jobFinished);
        const QString id = tx.sendPaths({pair.file("big.bin", QByteArray(64 << 20, 'b'))}, phone);
        QTRY_COMPARE(rx.requests().size(), 1);
        rx.respond(rx.requests().first(), true, false);
        QTRY_VERIFY(!rx.jobs().isEmpty() && rx.jobs().first().progress > 0);
        QVERIFY(rx.cancelJob(rx.jobs().first().id));
        QTRY_VERIFY_WITH_TIMEOUT(!ended.isEmpty() && !sent.isEmpty(), 10000);
        QCOMPARE(ended.first().at(1).value<std::optional<TransferError>>()->code(),
                 TransferError::Code::cancelled);
        QVERIFY(outcome(sent, id));
        QTRY_VERIFY(!QFile::exists(rx.saveDir() + "/big.bin"));
    }

    // Cancel on the sending side: the send ends as cancelled, the receiver's row ends too and
    // keeps nothing.
    void cancelledByTheSender() {
        Pair pair;
        const Peer phone = pair.start();
        AppModel& rx = *pair.receiver.model;
        AppModel& tx = *pair.sender.model;
        QSignalSpy sent(&tx, &AppModel::jobFinished);
        QSignalSpy ended(&rx, &AppModel::jobFinished);
        const QString id = tx.sendPaths({pair.file("big.bin", QByteArray(64 << 20, 'b'))}, phone);
        QTRY_COMPARE(rx.requests().size(), 1);
        rx.respond(rx.requests().first(), true, false);
        QTRY_VERIFY(!rx.jobs().isEmpty() && rx.jobs().first().progress > 0);
        QVERIFY(tx.cancelJob(id));
        QTRY_VERIFY_WITH_TIMEOUT(!sent.isEmpty() && !ended.isEmpty(), 10000);
        QCOMPARE(outcome(sent, id)->code(), TransferError::Code::cancelled);
        QVERIFY(ended.first().at(1).value<std::optional<TransferError>>());
        QTRY_VERIFY(!QFile::exists(rx.saveDir() + "/big.bin"));
        QCOMPARE(rx.inbox().size(), 0);
    }

    // Another program holds LocalSend's port: the next free one is taken and said.
    void portTakenMeansTheNextOne() {
        QTcpServer holder;
        QVERIFY(holder.listen(QHostAddress::Any, 0));
        Here here;
        here.device.platform->lsPort = holder.serverPort();
        AppModel& model = here.start();
        QVERIFY(model.localSendServer());
        const quint16 port = model.localSendServer()->port();
        QVERIFY(port != 0 && port != holder.serverPort());
        QCOMPARE(here.finder()->own().port, port);
        bool said = false;
        for (const Problem& p : model.problems())
            said = said || (p.kind == Problem::Kind::localSendPortMoved &&
                            p.detail == QString("%1 %2").arg(holder.serverPort()).arg(port));
        QVERIFY(said);
        QVERIFY(problemText({Problem::Kind::localSendPortMoved, "53317 53318"})
                    .contains("on port 53318"));
    }
};

QTEST_MAIN(TestModelLocalSend)
#include "tst_model_localsend.moc"

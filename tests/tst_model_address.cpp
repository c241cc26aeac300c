// Devices added by address: the key read from a TLS handshake, the device kept and pinned, its
// row online while the address answers, sends to it, a changed key refused, and one row for a
// device that discovery finds too.
#include <QSignalSpy>
#include <QTcpServer>
#include <QTcpSocket>
#include <QtTest>

#include "l10n/l10n.h"
#include "modelfixture.h"
#include "protocol/keyprobe.h"
#include "testenv.h"
#include "util/timing.h"

class TestModelAddress : public QObject {
    Q_OBJECT

    using Device = ModelDevice;

    TestEnv env;
    int counter = 0;

    std::unique_ptr<Device> device(const QString& name, DnsSd::FakeNetwork* network) {
        return std::make_unique<Device>(env.folder(QString("%1%2").arg(name).arg(++counter)), name,
                                        network);
    }

    struct Probed {
        std::optional<QString> key;
        std::optional<TransferError> error;
    };
    static void probe(const QString& host, quint16 port, Probed& result) {
        bool over = false;
        new KeyProbe(
            host, port,
            [&](const std::optional<QString>& key, const std::optional<TransferError>& error) {
                result = {key, error};
                over = true;
            });
        QTRY_VERIFY(over);
    }

    static std::optional<Peer> findPeer(const AppModel& model, const QString& name) {
        for (const Peer& p : model.peers())
            if (p.name == name) return p;
        return std::nullopt;
    }

    // Sends one file from `from` to `peer`; Bob's side accepts whatever it is asked.
    static std::optional<TransferError> sendAndAccept(AppModel& from, AppModel& to,
                                                      const QString& path, const Peer& peer) {
        QObject::connect(&to, &AppModel::requestAdded, &to,
                         [&to](const RequestPtr& request) { to.respond(request, true, false); });
        QSignalSpy finished(&from, &AppModel::jobFinished);
        const QString id = from.sendPaths({path}, peer);
        if (finished.isEmpty() && !finished.wait(10000))
            return TransferError(TransferError::Code::timeout, "test");
        return finished.first().at(1).value<std::optional<TransferError>>();
    }

private slots:
    void init() {
        L::lang = "en";
        Timing::setScale(0.01);
    }

    // The probe reads the key and leaves nothing behind: no question, no row, no file.
    void probeReadsTheKeyOnly() {
        DnsSd::FakeNetwork bobsNetwork;
        auto bob = device("Bob", &bobsNetwork);
        AppModel& model = bob->start();
        QSignalSpy changed(&model, &AppModel::changed);
        Probed result;
        probe("127.0.0.1", model.port(), result);
        QCOMPARE(result.error, std::nullopt);
        QCOMPARE(result.key, model.deviceKey());
        QTest::qWait(50);
        QVERIFY(model.requests().isEmpty());
        QVERIFY(model.jobs().isEmpty());
        QVERIFY(QDir(model.saveDir()).isEmpty());
    }

    void probeFailures_data() {
        QTest::addColumn<bool>("plain");  // something that answers without TLS
        QTest::newRow("nothing listens") << false;
        QTest::newRow("not TLS") << true;
    }
    void probeFailures() {
        QFETCH(bool, plain);
        QTcpServer server;
        QVERIFY(server.listen(QHostAddress::LocalHost, 0));
        const quint16 port = server.serverPort();
        if (!plain) server.close();
        QObject::connect(&server, &QTcpServer::newConnection, &server, [&server] {
            QTcpSocket* socket = server.nextPendingConnection();
            socket->write("HTTP/1.0 400 Bad Request\r\n\r\n");
            socket->disconnectFromHost();
        });
        Probed result;
        probe("127.0.0.1", port, result);
        QCOMPARE(result.key, std::nullopt);
        QVERIFY(result.error);
        if (!plain) QCOMPARE(result.error->code(), TransferError::Code::refused);
    }

    // Added under the user's name: kept, pinned, online, sent to; kept after a restart.
    void addedDeviceIsKeptAndReached() {
        DnsSd::FakeNetwork bobsNetwork, alicesNetwork;  // discovery does not reach across
        auto bob = device("Bob", &bobsNetwork);
        auto alice = device("Alice", &alicesNetwork);
        AppModel& receiver = bob->start();
        AppModel& sender = alice->start();
        const QString address = QString("127.0.0.1:%1").arg(receiver.port());
        Probed result;
        probe("127.0.0.1", receiver.port(), result);
        QVERIFY(result.key);

        QVERIFY(sender.addDeviceByAddress("  Studio ", address, *result.key));
        QCOMPARE(sender.myDevices(), QStringList{"Studio"});
        QCOMPARE(sender.knownKeys().value("Studio"), result.key);
        std::optional<Peer> studio = findPeer(sender, "Studio");
        QVERIFY(studio);
        QCOMPARE(studio->key, result.key);
        QVERIFY(sender.nearbyPeers().isEmpty());

        const QString file = env.folder("files") + "/note.txt";
        QFile out(file);
        QVERIFY(out.open(QIODevice::WriteOnly));
        out.write("by address\n");
        out.close();
        QCOMPARE(sendAndAccept(sender, receiver, file, *studio), std::nullopt);
        QFile in(receiver.saveDir() + "/note.txt");
        QVERIFY(in.open(QIODevice::ReadOnly));
        QCOMPARE(in.readAll(), QByteArray("by address\n"));

        // After a restart the address is checked again and the row comes back online.
        alice->model.reset();
        AppModel& again = alice->start();
        QCOMPARE(again.myDevices(), QStringList{"Studio"});
        QCOMPARE(again.addressBook().address("Studio"), std::optional<QString>(address));
        QTRY_VERIFY(findPeer(again, "Studio"));

        // Removing the device forgets its address.
        again.removeDevice("Studio");
        QVERIFY(!findPeer(again, "Studio"));
        QVERIFY(!again.addressBook().address("Studio"));
    }

    // Another device on the same address: the row shows the new key and a send is refused.
    void changedKeyIsRefused() {
        DnsSd::FakeNetwork bobsNetwork, alicesNetwork;
        auto bob = device("Bob", &bobsNetwork);
        auto alice = device("Alice", &alicesNetwork);
        AppModel& sender = alice->start();
        const quint16 port = bob->start().port();
        Probed result;
        probe("127.0.0.1", port, result);
        QVERIFY(
            sender.addDeviceByAddress("Studio", QString("127.0.0.1:%1").arg(port), *result.key));
        bob->model.reset();

        auto impostor = device("Mallory", &bobsNetwork);
        impostor->platform->first = port;
        AppModel& other = impostor->start();
        QCOMPARE(other.port(), port);
        QTRY_VERIFY(findPeer(sender, "Studio") && findPeer(sender, "Studio")->key != result.key);

        const QString file = env.folder("files2") + "/x.txt";
        QFile out(file);
        QVERIFY(out.open(QIODevice::WriteOnly));
        out.write("x");
        out.close();
        const auto error = sendAndAccept(sender, other, file, *findPeer(sender, "Studio"));
        QVERIFY(error);
        QCOMPARE(error->code(), TransferError::Code::identityChanged);
        QVERIFY(QDir(other.saveDir()).isEmpty());
    }

    // A device that goes away goes offline at the next check.
    void goesOfflineWhenItStopsAnswering() {
        DnsSd::FakeNetwork bobsNetwork, alicesNetwork;
        auto bob = device("Bob", &bobsNetwork);
        auto alice = device("Alice", &alicesNetwork);
        AppModel& sender = alice->start();
        const quint16 port = bob->start().port();
        Probed result;
        probe("127.0.0.1", port, result);
        QVERIFY(
            sender.addDeviceByAddress("Studio", QString("127.0.0.1:%1").arg(port), *result.key));
        QVERIFY(findPeer(sender, "Studio"));
        bob->model.reset();
        QTRY_VERIFY(!findPeer(sender, "Studio"));
    }

    // A device of the local network that only shares the name of a device added by address
    // (another key) is another device: both are listed, the name still means the pinned one,
    // and sending to the other goes under its own key without touching the pin.
    void sameNameOnTheNetworkStaysApart() {
        DnsSd::FakeNetwork bobsNetwork, lan;
        auto bob = device("Bob", &bobsNetwork);
        auto alice = device("Alice", &lan);
        auto mallory = device("Studio", &lan);
        AppModel& receiver = bob->start();
        AppModel& sender = alice->start();
        AppModel& other = mallory->start();
        QVERIFY(sender.addDeviceByAddress("Studio", QString("127.0.0.1:%1").arg(receiver.port()),
                                          *receiver.deviceKey()));
        QTRY_COMPARE(sender.peers().size(), 2);
        const AppModel::NameMatch match = sender.peerForName("Studio");
        QVERIFY(!match.ambiguous);
        QCOMPARE(match.peer->key, receiver.deviceKey());
        QCOMPARE(sender.nearbyPeers().size(), 1);
        const Peer lanStudio = sender.nearbyPeers().first();
        QCOMPARE(lanStudio.name, QString("Studio"));
        QCOMPARE(lanStudio.key, other.deviceKey());

        const QString file = env.folder("files3") + "/y.txt";
        QFile out(file);
        QVERIFY(out.open(QIODevice::WriteOnly));
        out.write("y");
        out.close();
        QCOMPARE(sendAndAccept(sender, receiver, file, *match.peer), std::nullopt);
        QCOMPARE(sendAndAccept(sender, other, file, lanStudio), std::nullopt);
        QVERIFY(QFile::exists(other.saveDir() + "/y.txt"));
        QCOMPARE(sender.knownKeys().value("Studio"), receiver.deviceKey());

        // The pinned device gone, the other one alone under the name is taken for it with a new
        // key: that is refused as before.
        bob->model.reset();
        QTRY_COMPARE(sender.peers().size(), 1);
        QCOMPARE(sender.peerForName("Studio").peer, std::optional(lanStudio));
        const auto error = sendAndAccept(sender, other, file, lanStudio);
        QVERIFY(error);
        QCOMPARE(error->code(), TransferError::Code::identityChanged);
    }

    // Found by discovery as well, with the same key: one row, under the name the user gave.
    void discoveredTooIsShownOnce() {
        DnsSd::FakeNetwork network;
        auto bob = device("Bob", &network);
        auto alice = device("Alice", &network);
        AppModel& receiver = bob->start();
        AppModel& sender = alice->start();
        QTRY_VERIFY(findPeer(sender, "Bob"));
        QVERIFY(sender.addDeviceByAddress("Studio", QString("127.0.0.1:%1").arg(receiver.port()),
                                          *receiver.deviceKey()));
        QCOMPARE(sender.peers().size(), 1);
        QCOMPARE(sender.peers().first().name, QString("Studio"));
        QVERIFY(sender.nearbyPeers().isEmpty());
    }

    // A device that renames itself is still the device of its key: it keeps its row of "My
    // devices", its pin (one, under the new name) and its trust, and shows the name it had;
    // also after a restart. Another device that takes the old name is someone else.
    void renamedDeviceKeepsItsPlace() {
        DnsSd::FakeNetwork network;
        auto bob = device("Bob", &network);
        auto alice = device("Alice", &network);
        AppModel& sender = alice->start();
        const QString aliceKey = *sender.deviceKey();
        bob->seed("trusted", QStringList{aliceKey});
        bob->seed("trustedNames", QString("{\"%1\":\"Alice\"}").arg(aliceKey));
        AppModel& receiver = bob->start();
        const QString bobKey = *receiver.deviceKey();
        QTRY_VERIFY(findPeer(sender, "Bob"));
        sender.addDevice("Bob");
        const QString file = env.folder("rename") + "/r.txt";
        QFile out(file);
        QVERIFY(out.open(QIODevice::WriteOnly));
        out.write("r");
        out.close();
        QCOMPARE(sendAndAccept(sender, receiver, file, *findPeer(sender, "Bob")), std::nullopt);
        QCOMPARE(sender.knownKeys().value("Bob"), bobKey);

        receiver.setDeviceName("Robert");
        QTRY_COMPARE(sender.myDevices(), QStringList{"Robert"});
        OrderedMap pins;
        pins.set("Robert", bobKey);
        QCOMPARE(sender.knownKeys(), pins);
        QVERIFY(sender.nearbyPeers().isEmpty());
        QCOMPARE(sender.peerForName("Robert").peer->key, bobKey);
        QCOMPARE(sender.formerName("Robert"), std::optional<QString>("Bob"));

        sender.setDeviceName("Alicia");
        QTRY_COMPARE(receiver.trustedNames().value(aliceKey), std::optional<QString>("Alicia"));
        QVERIFY(receiver.trusted().contains(aliceKey));

        alice->model.reset();
        AppModel& again = alice->start();
        QCOMPARE(again.myDevices(), QStringList{"Robert"});
        QCOMPARE(again.knownKeys(), pins);
        QCOMPARE(again.formerName("Robert"), std::optional<QString>("Bob"));
        QTRY_VERIFY(findPeer(again, "Robert"));

        auto other = device("Bob", &network);
        const QString otherKey = *other->start().deviceKey();
        QTRY_COMPARE(again.nearbyPeers().size(), 1);
        QCOMPARE(again.nearbyPeers().first().key, otherKey);
        QCOMPARE(again.myDevices(), QStringList{"Robert"});
        QCOMPARE(again.knownKeys(), pins);
        QCOMPARE(again.peerForName("Robert").peer->key, bobKey);
    }

    // Settings written before devices were followed by their key hold two pins (and two rows)
    // for a device sent to under two names: once it is found, they become one, under the name
    // it has now. A device that only advertises a pinned key, and cannot show it, takes nothing.
    void twoPinsForOneKeyBecomeOne() {
        DnsSd::FakeNetwork network;
        auto bob = device("Robert", &network);
        auto alice = device("Alice", &network);
        const QString bobKey = *bob->start().deviceKey();
        alice->seed("knownKeys", QString("{\"Bob\":\"%1\",\"Robert\":\"%1\"}").arg(bobKey));
        alice->seed("myDevices", QStringList{"Bob", "Studio", "Robert"});
        AppModel& sender = alice->start();
        QTRY_COMPARE(sender.myDevices(), (QStringList{"Robert", "Studio"}));
        OrderedMap pins;
        pins.set("Robert", bobKey);
        QCOMPARE(sender.knownKeys(), pins);
        QCOMPARE(alice->settings().value("myDevices").toStringList(),
                 (QStringList{"Robert", "Studio"}));

        // An impostor claims the key under another name while the device is away: a handshake
        // shows its own key.
        bob->model.reset();
        QTRY_VERIFY(!findPeer(sender, "Robert"));
        auto mallory = device("Mallory", &network);
        const quint16 port = mallory->start().port();
        network.publishExternal("Fake", "127.0.0.1", port,
                                {{"v", "4"}, {"n", "Fake"}, {"k", bobKey}});
        QTRY_VERIFY(findPeer(sender, "Fake"));
        QTest::qWait(300);
        QCOMPARE(sender.myDevices(), (QStringList{"Robert", "Studio"}));
        QCOMPARE(sender.knownKeys(), pins);
    }
};

QTEST_GUILESS_MAIN(TestModelAddress)
#include "tst_model_address.moc"

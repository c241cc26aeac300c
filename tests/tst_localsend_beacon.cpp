// LocalSend's discovery by multicast, on the loopback interface of a network namespace of the
// test's own (it_localsend_beacon.sh runs this there); anywhere else it skips, so that nothing
// is ever announced on a real network.
#include <QProcess>
#include <QSignalSpy>
#include <QtTest>

#include "localsend/localsend.h"
#include "localsendpeer.h"
#include "protocol/identity.h"
#include "testenv.h"
#include "util/timing.h"

using namespace LocalSend;

// Runs Beacon against a second Beacon and against an external Python peer, checking discovery both
// ways, the verified flag and the removal of silent devices. An announcement starts each exchange;
// where the announcer has a reachable Server, the answer arrives there as a registration, and the
// connection from Server::registered to Beacon::heard passes it on to the beacon's list. The tests
// then poll devices() while the event loop runs. The identities made in initTestCase are shared by
// the tests, since devices are recognised by certificate fingerprint.
class TestBeacon : public QObject {
    Q_OBJECT

    TestEnv env;
    std::shared_ptr<Identity> idA, idB;

    // The caller owns the server and must keep it alive for as long as it should answer. Port 0
    // leaves the choice of port open, so tests read the real one from port(); a return of 0 from
    // start means failure and becomes a null pointer here.
    std::unique_ptr<Server> serverFor(const std::shared_ptr<Identity>& id, const QString& name) {
        auto server = std::make_unique<Server>(env.folder("save-" + name), id, nullptr, nullptr,
                                               nullptr, nullptr);
        server->setAlias(name);
        if (server->start(0) == 0) return nullptr;
        return server;
    }
    // Returns a copy of the entry, so the result stays usable after the list changes. No match
    // gives nullopt, which callers must rule out before dereferencing.
    static std::optional<Beacon::Device> find(const Beacon& beacon, const Identity& id) {
        for (const Beacon::Device& d : beacon.devices())
            if (sameFingerprint(d.info.fingerprint, fingerprintOf(id.certDer()))) return d;
        return std::nullopt;
    }

private slots:
    void initTestCase() {
        // A skip in initTestCase skips the test functions too, so none of them runs with null
        // identities.
        if (qgetenv("TW_LOCALSEND_NETNS") != "1")
            QSKIP("needs a network namespace of its own (it_localsend_beacon.sh)");
        // Set before any Beacon exists; silentDevicesAreDropped passes its own waits through
        // Timing::ms so that they follow the same scale.
        Timing::setScale(0.01);
        idA = Identity::init(env.folder("ids/a"));
        idB = Identity::init(env.folder("ids/b"));
        QVERIFY(idA && idB);
    }

    // The independent peer announces itself: we register with it and list it, verified; we
    // announce ourselves: it hears every field and registers with us.
    void independentPeerFindsUsAndWeFindIt() {
        if (QStandardPaths::findExecutable("python3").isEmpty() ||
            QStandardPaths::findExecutable("openssl").isEmpty())
            QSKIP("needs python3 and openssl");
        const QString cert = env.root + "/peer.pem", key = env.root + "/peer.key";
        QProcess openssl;
        // Makes a throwaway self-signed certificate for the peer; -nodes leaves the key
        // unencrypted, so nothing prompts for a passphrase.
        openssl.start("openssl",
                      {"req", "-x509", "-newkey", "rsa:2048", "-nodes", "-subj",
                       "/CN=LocalSend User", "-days", "2", "-keyout", key, "-out", cert});
        QVERIFY(openssl.waitForFinished(30000) && openssl.exitCode() == 0);
        const QString ourCert = env.root + "/b.pem";
        {
            // The inner scope closes the file, and so flushes it, before the peer is given its
            // path as --client-ca.
            QFile f(ourCert);
            QVERIFY(f.open(QIODevice::WriteOnly));
            f.write(idB->certPem().toUtf8());
        }
        auto serverB = serverFor(idB, "Beta");
        QVERIFY(serverB);
        Beacon b(idB);
        // Connected before the beacon starts, so that no registration answering its traffic is
        // missed.
        connect(serverB.get(), &Server::registered, &b, &Beacon::heard);
        QVERIFY(b.start(ownInfo(*idB, "Beta", serverB->port()), {"lo"}));
        Peer peer({"serve", "--cert", cert, "--key", key, "--client-ca", ourCert, "--announce"});
        const std::optional<QJsonObject> port = peer.await("event", "port");
        QVERIFY(port);
        // The peer's identity is known only as this string from its port event, so find, which
        // needs an Identity, cannot be used; the lambda below matches on the string instead.
        const QString peerFingerprint = port->value("fingerprint").toString();
        const std::optional<QJsonObject> reg = peer.await("event", "register");
        QVERIFY(reg);
        // The fingerprint the peer reports for whoever registered must be that of idB, which ties
        // the registration to our certificate and not just to the alias.
        QCOMPARE(reg->value("peer").toString(), fingerprintOf(idB->certDer()));
        QCOMPARE(reg->value("info").toObject().value("alias").toString(), QString("Beta"));
        auto listed = [&]() -> std::optional<Beacon::Device> {
            for (const Beacon::Device& d : b.devices())
                if (sameFingerprint(d.info.fingerprint, peerFingerprint)) return d;
            return std::nullopt;
        };
        // Being listed and being verified are polled together; the first operand keeps the second
        // from dereferencing an empty optional.
        QTRY_VERIFY(listed() && listed()->verified);
        QCOMPARE(listed()->info.alias, QString("Python Peer"));
        QCOMPARE(listed()->info.port, quint16(port->value("port").toInt()));

        b.announce();
        const std::optional<QJsonObject> heard = peer.await("event", "multicast");
        QVERIFY(heard);
        const QJsonObject info = heard->value("info").toObject();
        QCOMPARE(info.value("announce").toBool(), true);
        QCOMPARE(info.value("alias").toString(), QString("Beta"));
        QCOMPARE(info.value("fingerprint").toString(), fingerprintOf(idB->certDer()));
        QCOMPARE(info.value("port").toInt(), int(serverB->port()));
        QCOMPARE(info.value("protocol").toString(), QString("https"));
        QCOMPARE(info.value("version").toString(), QString("2.1"));
        QCOMPARE(info.value("deviceType").toString(), QString("desktop"));
        QCOMPARE(info.value("deviceModel").toString(), QString("Linux"));
        // The default of true makes a missing field fail the comparison, so "download" must really
        // be sent as false.
        QCOMPARE(info.value("download").toBool(true), false);
        // The other half of the exchange: having heard our announcement, the peer registers with
        // serverB and reports the status and the fingerprints it got back.
        const std::optional<QJsonObject> registered = peer.await("event", "registered");
        QVERIFY(registered);
        QCOMPARE(registered->value("status").toInt(), 200);
        QCOMPARE(registered->value("server").toString(), fingerprintOf(idB->certDer()));
        QCOMPARE(registered->value("body").toObject().value("fingerprint").toString(),
                 fingerprintOf(idB->certDer()));
    }

    // A announces; B answers with register over HTTPS, so both know each other, verified.
    void announcementIsAnsweredByRegister() {
        auto serverA = serverFor(idA, "Alpha");
        auto serverB = serverFor(idB, "Beta");
        QVERIFY(serverA && serverB);
        Beacon a(idA), b(idB);
        connect(serverA.get(), &Server::registered, &a, &Beacon::heard);
        connect(serverB.get(), &Server::registered, &b, &Beacon::heard);
        QString error;
        // The default port is spelled out only to reach the error argument behind it, which then
        // explains a failed start.
        QVERIFY2(a.start(ownInfo(*idA, "Alpha", serverA->port()), {"lo"}, kMulticastPort, &error),
                 qPrintable(error));
        QVERIFY2(b.start(ownInfo(*idB, "Beta", serverB->port()), {"lo"}, kMulticastPort, &error),
                 qPrintable(error));
        // Only A announces, so B can appear in A's list only through its answer.
        a.announce();
        QTRY_VERIFY(find(b, *idA).has_value());
        QTRY_VERIFY(find(a, *idB).has_value());
        // Polled separately from presence, so an entry that is listed first and verified later
        // also passes.
        QTRY_VERIFY(find(b, *idA)->verified);
        QTRY_VERIFY(find(a, *idB)->verified);
        QCOMPARE(find(a, *idB)->info.alias, QString("Beta"));
        QCOMPARE(find(a, *idB)->info.port, serverB->port());
        QCOMPARE(find(a, *idB)->address, QHostAddress("127.0.0.1"));
        // Neither lists itself, though multicast comes back to its sender.
        QVERIFY(!find(a, *idA));
        QVERIFY(!find(b, *idB));
    }

    // Without a server to register with, the answer is B's own announcement, "announce"
    // false; A lists B, unverified, and does not answer that in turn.
    void withoutServerTheAnswerIsMulticast() {
        auto serverB = serverFor(idB, "Beta");
        Beacon a(idA), b(idB);
        // With A's info naming port 1, B's attempt to register cannot succeed, which forces the
        // multicast answer.
        QVERIFY(a.start(ownInfo(*idA, "Alpha", 1), {"lo"}));  // nothing listens on port 1
        QVERIFY(b.start(ownInfo(*idB, "Beta", serverB->port()), {"lo"}));
        a.announce();
        QTRY_VERIFY(find(b, *idA).has_value());
        // Checked once without polling: the entry must be unverified as soon as it is seen.
        QVERIFY(!find(b, *idA)->verified);
        QTRY_VERIFY(find(a, *idB).has_value());
        QVERIFY(!find(a, *idB)->verified);
    }

    // A device that stops answering leaves the list; one that answers its probe stays.
    void silentDevicesAreDropped() {
        auto serverA = serverFor(idA, "Alpha");
        auto serverB = serverFor(idB, "Beta");
        Beacon a(idA), b(idB);
        connect(serverA.get(), &Server::registered, &a, &Beacon::heard);
        QVERIFY(a.start(ownInfo(*idA, "Alpha", serverA->port()), {"lo"}));
        QVERIFY(b.start(ownInfo(*idB, "Beta", serverB->port()), {"lo"}));
        a.announce();
        QTRY_VERIFY(find(a, *idB).has_value());
        // Created once B is listed, so it counts only removals from here on.
        QSignalSpy gone(&a, &Beacon::deviceGone);
        // Still answering its info: kept past the time it would otherwise be dropped.
        QTest::qWait(Timing::ms(Beacon::kForgetMs) + Timing::ms(20000));
        QVERIFY(find(a, *idB).has_value());
        QCOMPARE(gone.size(), 0);
        // Both ways of being heard go: the server that answers probes and the beacon that answers
        // announcements.
        serverB.reset();
        b.stop();
        QTRY_VERIFY_WITH_TIMEOUT(!find(a, *idB).has_value(),
                                 Timing::ms(Beacon::kForgetMs) + Timing::ms(30000));
        // Exactly one signal for one lost device; a repeated report would fail here.
        QCOMPARE(gone.size(), 1);
        // The signal carries the fingerprint in lower case, hence toLower; the list lookups go
        // through sameFingerprint instead.
        QCOMPARE(gone.first().first().toString(), fingerprintOf(idB->certDer()).toLower());
    }
};

// Supplies main; the moc file is included below because the Q_OBJECT class is defined in this
// source file.
QTEST_MAIN(TestBeacon)
#include "tst_localsend_beacon.moc"

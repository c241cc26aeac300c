// LocalSend's discovery by multicast, on the loopback interface of a network namespace of the
// test's own (it_localsend_beacon.sh runs this there); anywhere else it skips, so that nothing
// is ever announced on a real network.
#include <QSignalSpy>
#include <QtTest>

#include "localsend/localsend.h"
#include "protocol/identity.h"
#include "testenv.h"
#include "util/timing.h"

using namespace LocalSend;

class TestBeacon : public QObject {
    Q_OBJECT

    TestEnv env;
    std::shared_ptr<Identity> idA, idB;

    std::unique_ptr<Server> serverFor(const std::shared_ptr<Identity>& id, const QString& name) {
        auto server = std::make_unique<Server>(env.folder("save-" + name), id, nullptr, nullptr,
                                               nullptr, nullptr);
        server->setAlias(name);
        if (server->start(0) == 0) return nullptr;
        return server;
    }
    static std::optional<Beacon::Device> find(const Beacon& beacon, const Identity& id) {
        for (const Beacon::Device& d : beacon.devices())
            if (sameFingerprint(d.info.fingerprint, fingerprintOf(id.certDer()))) return d;
        return std::nullopt;
    }

private slots:
    void initTestCase() {
        if (qgetenv("TW_LOCALSEND_NETNS") != "1")
            QSKIP("needs a network namespace of its own (it_localsend_beacon.sh)");
        Timing::setScale(0.01);
        idA = Identity::init(env.folder("ids/a"));
        idB = Identity::init(env.folder("ids/b"));
        QVERIFY(idA && idB);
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
        QVERIFY2(a.start(ownInfo(*idA, "Alpha", serverA->port()), {"lo"}, kMulticastPort, &error),
                 qPrintable(error));
        QVERIFY2(b.start(ownInfo(*idB, "Beta", serverB->port()), {"lo"}, kMulticastPort, &error),
                 qPrintable(error));
        a.announce();
        QTRY_VERIFY(find(b, *idA).has_value());
        QTRY_VERIFY(find(a, *idB).has_value());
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
        QVERIFY(a.start(ownInfo(*idA, "Alpha", 1), {"lo"}));  // nothing listens on port 1
        QVERIFY(b.start(ownInfo(*idB, "Beta", serverB->port()), {"lo"}));
        a.announce();
        QTRY_VERIFY(find(b, *idA).has_value());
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
        QSignalSpy gone(&a, &Beacon::deviceGone);
        // Still answering its info: kept past the time it would otherwise be dropped.
        QTest::qWait(Timing::ms(Beacon::kForgetMs) + Timing::ms(20000));
        QVERIFY(find(a, *idB).has_value());
        QCOMPARE(gone.size(), 0);
        serverB.reset();
        b.stop();
        QTRY_VERIFY_WITH_TIMEOUT(!find(a, *idB).has_value(),
                                 Timing::ms(Beacon::kForgetMs) + Timing::ms(30000));
        QCOMPARE(gone.size(), 1);
        QCOMPARE(gone.first().first().toString(), fingerprintOf(idB->certDer()).toLower());
    }
};

QTEST_MAIN(TestBeacon)
#include "tst_localsend_beacon.moc"

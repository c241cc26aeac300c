// Advertising and browsing over the in-memory DNS-SD network.

#include <QtTest>

#include "core/discovery.h"
#include "core/dnssd/fake.h"
#include "l10n/l10n.h"
#include "protocol/wire.h"
#include "util/timing.h"

using DnsSd::FakeNetwork;
using DnsSd::ResolvedService;
using DnsSd::TxtRecord;

// Test columns travel as QVariant, so both types need a metatype. The macro has to stand at global
// scope, before the first addColumn() that uses the type.
Q_DECLARE_METATYPE(TxtRecord)
Q_DECLARE_METATYPE(std::optional<QString>)

namespace {

// The length matters: a peer's key is taken at exactly 64 characters, and the tests below derive a
// 63- and a 65-character key from this one to see both turned down.
const QString kKey = QString(64, u'a');

// One Discovery on a fake network, with everything its callbacks reported.
// What this copy says it speaks beyond the base protocol, after the base entries.
const QString kSpeaks = QStringLiteral("mtime,resume,reason,text");

// The network is declared before the discovery so that it is destroyed after it, since the backend
// holds a plain pointer to it. The callbacks capture this, so a Rig has to stay where it was
// built.
struct Rig {
    FakeNetwork network;
    Discovery discovery{std::make_unique<DnsSd::FakeBackend>(&network)};
    QList<QList<Peer>> reports;
    QStringList serviceNames;

    Rig() {
        discovery.onPeers = [this](const QList<Peer>& peers) { reports.append(peers); };
        discovery.onServiceName = [this](const QString& name) { serviceNames.append(name); };
    }
    // Only the latest report counts. The result is empty both when nothing was reported yet and
    // when the last report listed nobody, so a test that must tell these apart looks at reports
    // itself.
    QStringList names() const {
        QStringList out;
        if (!reports.isEmpty())
            for (const Peer& p : reports.last()) out << p.name;
        return out;
    }
};

ResolvedService service(const QString& name, const TxtRecord& txt, quint16 port = 4000,
                        const QString& host = QStringLiteral("192.0.2.7")) {
    return {name, host, port, txt};
}

}  // namespace

// Qt Test runs each private slot as a test, once per row of the slot of the same name ending in
// _data. Discovery answers through the event loop, so results are awaited with the QTRY_ macros,
// and a bare QCOMPARE is for what must already hold.
class TestDiscovery : public QObject {
    Q_OBJECT

private slots:
    // Runs before each row. A nominal second becomes 50 ms, which keeps the retry tests short.
    void init() { Timing::setScale(0.05); }
    // Runs after each row, also a failed one. Scale and language are global state, so without this
    // the Thai or Japanese rows would set the sorting language for the tests after them.
    void cleanup() {
        Timing::setScale(1.0);
        L::lang = "en";
    }

    // Devices are listed as people sort names: numbers by value, case and accents second,
    // each script in its place; names that collate alike keep a fixed order.
    void namesInNaturalOrder_data() {
        // In each row, first must sort before second under the given language.
        QTest::addColumn<QString>("lang");
        QTest::addColumn<QString>("first");
        QTest::addColumn<QString>("second");
        // Character by character "Peer 10" would win, as 1 comes before 2; the digits have to be
        // read as the numbers 2 and 10.
        QTest::newRow("numbers by value") << "en"
                                          << "Peer 2"
                                          << "Peer 10";
        // By code units P (U+0050) precedes p (U+0070) and the number would never be looked at.
        // The letters must count as equal first, then 9 comes before 10.
        QTest::newRow("numbers, another case") << "en"
                                               << "peer 9"
                                               << "Peer 10";
        // By code units B (U+0042) comes before a (U+0061), which would put every capital first.
        QTest::newRow("case second") << "en"
                                     << "alpha"
                                     << "Bravo";
        QTest::newRow("accent second") << "en"
                                       << "\u00c9clair"
                                       << "Eclair 2";
        QTest::newRow("accent in German") << "de"
                                          << "\u00c4rger"
                                          << "Bauer";
        QTest::newRow("Latin before Thai") << "en"
                                           << "Zulu"
                                           << "\u0e2a\u0e21\u0e0a\u0e32\u0e22";
        QTest::newRow("Thai by Thai rules") << "th"
                                            << "\u0e01\u0e32\u0e41\u0e1f"
                                            << "\u0e02\u0e19\u0e21";
        // Hiragana against kanji: the kana name goes first.
        QTest::newRow("kana before kanji") << "ja"
                                           << "\u3055\u304f\u3089"
                                           << "\u6771\u4eac";
        // Both names share the same kanji, so the number decides, as it does for Latin names.
        QTest::newRow("numbers in Japanese names") << "ja"
                                                   << "\u6771\u4eac 2"
                                                   << "\u6771\u4eac 10";
        // The two differ in case only, which collation treats as equal, so a further comparison
        // has to settle it. The capital is expected first, and the order must not depend on which
        // name is passed first.
        QTest::newRow("alike by collation") << "en"
                                            << "Studio"
                                            << "studio";
    }
    void namesInNaturalOrder() {
        QFETCH(QString, lang);
        QFETCH(QString, first);
        QFETCH(QString, second);
        // nameBefore() takes no language argument; the row's language reaches it through this
        // global.
        L::lang = lang;
        QVERIFY(nameBefore(first, second));
        // Sorting needs a strict order: if a name comes before another, the reverse is false, and
        // no name comes before itself. A comparison that breaks this makes std::sort undefined.
        QVERIFY(!nameBefore(second, first));
        QVERIFY(!nameBefore(first, first));
    }

    // The rules covered: a key counts only from version 4 on and at the exact length, a missing or
    // unreadable version means 2, and the instance name stands in for a missing or empty display
    // name.
    void peerFromResolvedService_data() {
        QTest::addColumn<QString>("instance");
        QTest::addColumn<TxtRecord>("txt");
        QTest::addColumn<QString>("name");
        QTest::addColumn<int>("version");
        QTest::addColumn<std::optional<QString>>("key");
        // A cell must have exactly the column's type. A bare std::nullopt would be stored as
        // std::nullopt_t and not match.
        const std::optional<QString> none;
        QTest::newRow("v4 with key")
            << "Kitchen-PC" << TxtRecord{{"v", "4"}, {"n", "Kitchen PC"}, {"k", kKey}}
            << "Kitchen PC" << 4 << std::optional(kKey);
        QTest::newRow("v5 with key") << "X" << TxtRecord{{"v", "5"}, {"n", "X"}, {"k", kKey}} << "X"
                                     << 5 << std::optional(kKey);
        QTest::newRow("v3 ignores key")
            << "K" << TxtRecord{{"v", "3"}, {"n", "K"}, {"k", kKey}} << "K" << 3 << none;
        // A key of the wrong length is dropped, but the peer stays listed with its version 4.
        QTest::newRow("63-character key")
            << "K" << TxtRecord{{"v", "4"}, {"n", "K"}, {"k", kKey.left(63)}} << "K" << 4 << none;
        QTest::newRow("65-character key")
            << "K" << TxtRecord{{"v", "4"}, {"n", "K"}, {"k", kKey + "a"}} << "K" << 4 << none;
        // Without a version the peer falls back to 2, and the key is then ignored although it is
        // well formed.
        QTest::newRow("no v") << "K" << TxtRecord{{"n", "K"}, {"k", kKey}} << "K" << 2 << none;
        QTest::newRow("bad v") << "K" << TxtRecord{{"v", "four"}, {"n", "K"}, {"k", kKey}} << "K"
                               << 2 << none;
        QTest::newRow("empty n") << "Laptop" << TxtRecord{{"v", "3"}, {"n", ""}} << "Laptop" << 3
                                 << none;
        QTest::newRow("no n") << "Laptop" << TxtRecord{{"v", "3"}} << "Laptop" << 3 << none;
        // The instance name has lost its accented letter; the full name comes from the n entry.
        QTest::newRow("unicode n")
            << "Caf Mac" << TxtRecord{{"v", "3"}, {"n", "Café Mac"}} << "Café Mac" << 3 << none;
    }
    void peerFromResolvedService() {
        QFETCH(QString, instance);
        QFETCH(TxtRecord, txt);
        QFETCH(QString, name);
        QFETCH(int, version);
        QFETCH(std::optional<QString>, key);
        Rig rig;
        rig.discovery.browse();
        rig.network.emitResolved(service(instance, txt, 4321, "192.0.2.9"));
        QTRY_COMPARE(rig.reports.size(), 1);
        QCOMPARE(rig.reports[0].size(), 1);
        const Peer expected{name, "192.0.2.9", 4321, version, key};
        QCOMPARE(rig.reports[0][0], expected);
        // The table is keyed by the instance name, not by the display name, since two devices may
        // show the same one.
        QCOMPARE(rig.discovery.peersByService().value(instance), expected);
    }

    // A device resolved at several addresses (one per interface and family) keeps all of them,
    // in the order to try them; the first is its host.
    void everyAddressKept_data() {
        QTest::addColumn<QStringList>("resolved");
        QTest::addColumn<QString>("host");
        QTest::addColumn<QStringList>("addresses");
        // With a single address the list stays empty, because host already says it all.
        QTest::newRow("one address") << QStringList{"192.0.2.9"} << "192.0.2.9" << QStringList{};
        QTest::newRow("private IPv4 before a VPN's address")
            << QStringList{"100.64.0.7", "192.168.1.20"} << "192.168.1.20"
            << QStringList{"192.168.1.20", "100.64.0.7"};
        // The private IPv4 address goes from last to first while the other two keep their order.
        // Without %eth0 a link-local address would not say which interface to use.
        QTest::newRow("link-local IPv6 keeps its interface, after private IPv4")
            << QStringList{"fe80::1%eth0", "2001:db8::5", "10.0.0.3"} << "10.0.0.3"
            << QStringList{"10.0.0.3", "fe80::1%eth0", "2001:db8::5"};
        QTest::newRow("two cards, order kept within a kind")
            << QStringList{"192.168.1.20", "10.0.0.3"} << "192.168.1.20"
            << QStringList{"192.168.1.20", "10.0.0.3"};
    }
    void everyAddressKept() {
        QFETCH(QStringList, resolved);
        QFETCH(QString, host);
        QFETCH(QStringList, addresses);
        Rig rig;
        rig.discovery.browse();
        DnsSd::ResolvedService s = service("Desk", {{"v", "3"}}, 4321, resolved.first());
        s.addresses = resolved;
        rig.network.emitResolved(s);
        QTRY_COMPARE(rig.reports.size(), 1);
        // value(0) yields a default Peer if the report is empty, so the test then fails on the
        // comparison instead of reading past the end.
        const Peer peer = rig.reports[0].value(0);
        QCOMPARE(peer.host, host);
        QCOMPARE(peer.addresses, addresses);
        // hosts() is what a caller walks through: the address list, or the host alone when that
        // list is empty.
        QCOMPARE(peer.hosts(), addresses.isEmpty() ? QStringList{host} : addresses);
    }

    void foundServiceIsResolved() {
        Rig rig;
        // Published before browsing starts, so this also covers services that are already on the
        // network at that moment.
        rig.network.publishExternal("Desk", "192.0.2.1", 5000,
                                    {{"v", "4"}, {"n", "Desk"}, {"k", kKey}});
        rig.discovery.browse();
        QTRY_COMPARE(rig.reports.size(), 1);
        QCOMPARE(rig.reports[0], (QList<Peer>{{"Desk", "192.0.2.1", 5000, 4, kKey}}));
        QCOMPARE(rig.network.resolveTimes("Desk").size(), 1);
    }

    void serviceWithoutHostIsIgnored() {
        Rig rig;
        rig.discovery.browse();
        rig.network.emitResolved(service("NoHost", {{"v", "3"}}, 1, QString()));
        // The second service marks the end of the wait: once B is listed, the one without a host
        // has had its turn and must have left no trace.
        rig.network.emitResolved(service("B", {{"v", "3"}}));
        QTRY_COMPARE(rig.reports.size(), 1);
        QCOMPARE(rig.names(), QStringList{"B"});
    }

    void laterResolutionReplacesEntry() {
        Rig rig;
        rig.discovery.browse();
        rig.network.emitResolved(service("A", {{"v", "3"}, {"n", "First"}}, 1000));
        // Same instance name, so the entry is overwritten instead of a second one being added.
        // Version 3 becomes 4, which is what lets the key through.
        rig.network.emitUpdated(service("A", {{"v", "4"}, {"n", "Second"}, {"k", kKey}}, 2000));
        QTRY_COMPARE(rig.reports.size(), 2);
        QCOMPARE(rig.discovery.peersByService().size(), 1);
        QCOMPARE(rig.reports[1], (QList<Peer>{{"Second", "192.0.2.7", 2000, 4, kKey}}));
    }

    void lostRemovesAndUnknownLostReemits() {
        Rig rig;
        rig.discovery.browse();
        rig.network.emitResolved(service("A", {{"n", "Anna"}}));
        rig.network.emitResolved(service("B", {{"n", "Ben"}}));
        QTRY_COMPARE(rig.reports.size(), 2);
        // Losing a service that was never listed still produces a report, with the same content as
        // the one before.
        rig.network.emitLost("ghost");
        QTRY_COMPARE(rig.reports.size(), 3);
        QCOMPARE(rig.reports[2], rig.reports[1]);
        rig.network.emitLost("A");
        QTRY_COMPARE(rig.reports.size(), 4);
        QCOMPARE(rig.names(), QStringList{"Ben"});
        QVERIFY(!rig.discovery.peersByService().contains("A"));
    }

    // Listed as people sort names (nameBefore), not by code units: É among the Es.
    void peersSortedByName() {
        Rig rig;
        rig.discovery.browse();
        // Keys of the table order them differently from their display names.
        rig.network.emitResolved(service("1", {{"n", "bob"}}));
        rig.network.emitResolved(service("2", {{"n", "Alice"}}));
        rig.network.emitResolved(service("3", {{"n", "carol"}}));
        rig.network.emitResolved(service("4", {{"n", "Émile"}}));
        rig.network.emitResolved(service("5", {{"n", "Zed"}}));
        rig.network.emitResolved(service("6", {{"n", "Peer 10"}}));
        rig.network.emitResolved(service("7", {{"n", "Peer 2"}}));
        QTRY_COMPARE(rig.reports.size(), 7);
        // By code units this would be Alice, Peer 10, Peer 2, Zed, bob, carol, Émile.
        QCOMPARE(rig.names(),
                 (QStringList{"Alice", "bob", "carol", "Émile", "Peer 2", "Peer 10", "Zed"}));
    }

    // This device is recognised by its own instance name and by its key, never by the name it
    // shows: another device with the same display name stays listed.
    void ownServiceIsLeftOut() {
        Rig rig;
        rig.discovery.browse();
        // Our own entry reaches the table before the own name is known: hidden once it is.
        rig.network.emitResolved(service("Kitchen", {{"n", "Kitchen"}}));
        rig.network.emitResolved(service("Other", {{"n", "Kitchen"}}));
        QTRY_COMPARE(rig.names(), (QStringList{"Kitchen", "Kitchen"}));
        // The name is free on the fake network, as emitResolved() only announced it and registered
        // nothing. The instance name in force is therefore "Kitchen" itself.
        rig.discovery.advertise("Kitchen", 4000, std::nullopt);
        QTRY_COMPARE(rig.discovery.ownServiceName(), std::optional<QString>("Kitchen"));
        // The one left is the instance "Other", which merely shows the same name. The list shrinks
        // once the own name is known, without the service being lost.
        QTRY_COMPARE(rig.names(), QStringList{"Kitchen"});
        QVERIFY(rig.discovery.peersByService().contains("Other"));
        rig.network.emitResolved(service("Z", {{"n", "Zoe"}}));
        QTRY_COMPARE(rig.names(), (QStringList{"Kitchen", "Zoe"}));

        // Our key under another name (an older registration, the command line's own) is us.
        rig.network.emitResolved(service("Old me", {{"v", "4"}, {"n", "Old"}, {"k", kKey}}));
        QTRY_COMPARE(rig.names(), (QStringList{"Kitchen", "Old", "Zoe"}));
        // Setting the key reports the list anew by itself; no event from the network is needed.
        rig.discovery.setOwnKey(kKey);
        QTRY_COMPARE(rig.names(), (QStringList{"Kitchen", "Zoe"}));
    }

    void advertisedRecord_data() {
        QTest::addColumn<QString>("name");
        QTest::addColumn<std::optional<QString>>("key");
        QTest::addColumn<QString>("instance");
        QTest::addColumn<TxtRecord>("txt");
        // Without a key the record says version 3, with one version 4. The instance name loses the
        // é, while n carries the name in full.
        QTest::newRow("no key") << "Café Mac" << std::optional<QString>() << "Caf Mac"
                                << TxtRecord{{"v", "3"}, {"n", "Café Mac"}, {"x", kSpeaks}};
        QTest::newRow("key") << "Desk" << std::optional(kKey) << "Desk"
                             << TxtRecord{{"v", "4"}, {"n", "Desk"}, {"k", kKey}, {"x", kSpeaks}};
    }
    void advertisedRecord() {
        QFETCH(QString, name);
        QFETCH(std::optional<QString>, key);
        QFETCH(QString, instance);
        QFETCH(TxtRecord, txt);
        Rig rig;
        rig.discovery.advertise(name, 4567, key);
        QCOMPARE(rig.serviceNames.size(), 0);  // the name in force comes later
        QVERIFY(!rig.discovery.ownServiceName());
        // The registration exists as soon as advertise() returns; only the confirmed name arrives
        // later, through the event loop.
        const auto regs = rig.network.registrations();
        QCOMPARE(regs.size(), 1);
        QCOMPARE(regs[0].name, instance);
        QCOMPARE(regs[0].type, QStringLiteral("_tidewright._tcp"));
        QCOMPARE(regs[0].port, quint16(4567));
        QCOMPARE(regs[0].txt, txt);
        QTRY_COMPARE(rig.serviceNames, QStringList{instance});
        QCOMPARE(rig.discovery.ownServiceName(), std::optional(instance));
    }

    void advertiseAgainReplaces() {
        Rig rig;
        rig.discovery.advertise("Old", 1000, std::nullopt);
        QTRY_COMPARE(rig.serviceNames, QStringList{"Old"});
        rig.discovery.advertise("New", 2000, kKey);
        const auto regs = rig.network.registrations();
        // Read without waiting: the old registration is already gone when advertise() returns, so
        // the two are not seen side by side.
        QCOMPARE(regs.size(), 1);
        QCOMPARE(regs[0].name, QStringLiteral("New"));
        QCOMPARE(regs[0].port, quint16(2000));
        QTRY_COMPARE(rig.serviceNames, (QStringList{"Old", "New"}));
        QCOMPARE(rig.discovery.ownServiceName(), std::optional<QString>("New"));
    }

    void stopAdvertisingWithdraws() {
        Rig rig;
        rig.discovery.advertise("Me", 1000, std::nullopt);
        QTRY_COMPARE(rig.serviceNames.size(), 1);
        rig.discovery.stopAdvertising();
        QVERIFY(!rig.discovery.ownServiceName());
        QVERIFY(rig.network.registrations().isEmpty());
        // Gives a late callback time to arrive. Withdrawing must not report a name, so the count
        // stays at one.
        QTest::qWait(50);
        QCOMPARE(rig.serviceNames.size(), 1);
        rig.discovery.stopAdvertising();  // nothing to stop
        QVERIFY(!rig.discovery.ownServiceName());
    }

    void nameConflictReportsNewName() {
        Rig rig;
        rig.network.takeName("Kitchen");
        rig.discovery.advertise("Kitchen", 1000, std::nullopt);
        // The name in force is the one the network settled on, not the one asked for. Leaving out
        // the own entry depends on it.
        QTRY_COMPARE(rig.discovery.ownServiceName(), std::optional<QString>("Kitchen #2"));
        QCOMPARE(rig.serviceNames.first(), QStringLiteral("Kitchen #2"));
        QCOMPARE(rig.network.registrations()[0].name, QStringLiteral("Kitchen #2"));

        // Losing the name later moves on again.
        QVERIFY(rig.network.simulateConflict("Kitchen #2"));
        // The suffix counts on from #2 to #3 instead of a second suffix being appended.
        QTRY_COMPARE(rig.discovery.ownServiceName(), std::optional<QString>("Kitchen #3"));
        QCOMPARE(rig.serviceNames.last(), QStringLiteral("Kitchen #3"));
    }

    void failedResolutionRetriedThenDropped() {
        Rig rig;
        // Far more failures than there are attempts, so the service never resolves.
        rig.network.failResolves("Flaky", 1000);
        rig.network.publishExternal("Flaky", "192.0.2.3", 1, {{"v", "3"}});
        rig.discovery.browse();
        // One first attempt and three retries.
        QTRY_COMPARE(rig.network.resolveTimes("Flaky").size(), 4);
        QTest::qWait(Timing::ms(8000));  // longer than any further retry would take
        const QList<qint64> t = rig.network.resolveTimes("Flaky");
        QCOMPARE(t.size(), 4);
        // 1, 2 and 3 seconds apart, scaled; a little slack for timer granularity.
        for (int i = 1; i <= 3; ++i) {
            const qint64 gap = t[i] - t[i - 1];
            // At scale 0.05 the gaps are 50, 100 and 150 ms, so with the 5 ms of slack at least
            // 45, 95 and 145 ms. There is no upper bound, as a busy machine may delay a timer.
            QVERIFY2(gap >= Timing::ms(i * 1000) - 5,
                     qPrintable(QString("gap %1: %2 ms").arg(i).arg(gap)));
        }
        QVERIFY(rig.reports.isEmpty());
    }

    void resolutionSucceedsOnRetry() {
        Rig rig;
        // Two failures, so the third attempt succeeds, within the three retries allowed.
        rig.network.failResolves("Slow", 2);
        rig.network.publishExternal("Slow", "192.0.2.3", 7, {{"v", "3"}, {"n", "Slow"}});
        rig.discovery.browse();
        QTRY_COMPARE(rig.names(), QStringList{"Slow"});
        QCOMPARE(rig.network.resolveTimes("Slow").size(), 3);
    }

    void retriesStopWhenBrowserReplaced() {
        Rig rig;
        rig.network.failResolves("Gone", 1000);
        rig.discovery.browse();
        // Found but never published, so the second browse() has nothing to find. Another attempt
        // could come only from a retry left over from the first browser.
        rig.network.emitFound("Gone");
        QTRY_COMPARE(rig.network.resolveTimes("Gone").size(), 1);
        rig.discovery.browse();
        QCOMPARE(rig.network.browserCount(), 1);
        QTest::qWait(Timing::ms(8000));
        QCOMPARE(rig.network.resolveTimes("Gone").size(), 1);
    }

    void browseAgainKeepsTable() {
        Rig rig;
        rig.discovery.browse();
        rig.network.emitResolved(service("A", {{"n", "A"}}));
        QTRY_COMPARE(rig.reports.size(), 1);
        rig.discovery.browse();
        // Checked at once, before any event is handled: the entry was kept, not found again.
        QCOMPARE(rig.discovery.peersByService().size(), 1);
    }

    void twoDevicesSeeEachOther() {
        FakeNetwork network;
        Discovery a(std::make_unique<DnsSd::FakeBackend>(&network));
        Discovery b(std::make_unique<DnsSd::FakeBackend>(&network));
        QList<Peer> seenByA, seenByB;
        a.onPeers = [&](const QList<Peer>& p) { seenByA = p; };
        b.onPeers = [&](const QList<Peer>& p) { seenByB = p; };
        a.advertise("Alice", 1111, kKey);
        b.advertise("Bob", 2222, std::nullopt);
        a.browse();
        b.browse();
        // Each tells what it speaks beyond the base protocol.
        const QStringList speaks = Ext::all();
        // Bob has no key and so speaks version 3, Alice has one and speaks 4. Neither sees itself
        // in its list.
        QTRY_COMPARE(seenByA,
                     (QList<Peer>{{"Bob", FakeNetwork::kHost, 2222, 3, std::nullopt, {}, speaks}}));
        QTRY_COMPARE(seenByB,
                     (QList<Peer>{{"Alice", FakeNetwork::kHost, 1111, 4, kKey, {}, speaks}}));

        b.advertise("Bobby", 2223, std::nullopt);
        // A new instance name means one service lost and another found, so the list may pass
        // through other states; the wait is for the one that lasts.
        QTRY_COMPARE(
            seenByA,
            (QList<Peer>{{"Bobby", FakeNetwork::kHost, 2223, 3, std::nullopt, {}, speaks}}));
        b.stopAdvertising();
        QTRY_VERIFY(seenByA.isEmpty());
        // Withdrawing its own service leaves b browsing, so Alice stays in its list.
        QCOMPARE(seenByB.size(), 1);
    }

    // Two computers of one name (the host name "ubuntu" is everywhere): the second is renamed
    // on the network but still shows the name; each lists the other.
    void sameNameOnTwoDevices() {
        FakeNetwork network;
        Discovery a(std::make_unique<DnsSd::FakeBackend>(&network));
        Discovery b(std::make_unique<DnsSd::FakeBackend>(&network));
        QList<Peer> seenByA, seenByB;
        a.onPeers = [&](const QList<Peer>& list) { seenByA = list; };
        b.onPeers = [&](const QList<Peer>& list) { seenByB = list; };
        const QString keyB = QString(64, 'b');
        a.advertise("Twin", 1, kKey);
        // The name must be settled for a before b asks for it; otherwise it would not be certain
        // which of them gets the suffix.
        QTRY_COMPARE(a.ownServiceName(), std::optional<QString>("Twin"));
        b.advertise("Twin", 2, keyB);
        QTRY_COMPARE(b.ownServiceName(), std::optional<QString>("Twin #2"));
        QCOMPARE(a.ownServiceName(), std::optional<QString>("Twin"));
        a.browse();
        b.browse();
        QTRY_COMPARE(seenByA.size(), 1);
        QTRY_COMPARE(seenByB.size(), 1);
        // The instance is "Twin #2", but the display name has no suffix. Key and port tell which
        // device it is.
        QCOMPARE(seenByA.first().name, QString("Twin"));
        QCOMPARE(seenByA.first().key, std::optional(keyB));
        QCOMPARE(seenByA.first().port, 2);
        QCOMPARE(seenByB.first().key, std::optional(kKey));
        QCOMPARE(seenByB.first().port, 1);
    }

    void txtEncoding_data() {
        QTest::addColumn<TxtRecord>("txt");
        QTest::addColumn<QList<QByteArray>>("wire");
        QTest::newRow("in order") << TxtRecord{{"v", "4"}, {"n", "Café"}, {"k", "x"}}
                                  << QList<QByteArray>{"v=4", "n=Caf\xc3\xa9", "k=x"};
        // The space, the equals sign, the accented letter and the tab are removed from the key. An
        // equals sign left in would end the key early when the entry is read back.
        QTest::newRow("key cleaned")
            << TxtRecord{{"a b=c\u00e9\t", "1"}} << QList<QByteArray>{"abc=1"};
        // " =" has nothing left after cleaning and is dropped like the empty key. An empty value
        // is kept, as "n=".
        QTest::newRow("empty key dropped")
            << TxtRecord{{"", "1"}, {" =", "2"}, {"n", ""}} << QList<QByteArray>{"n="};
        // A TXT string has a one-byte length, so it holds at most 255 bytes: 2 for "n=" and 253
        // for the value.
        QTest::newRow("long value") << TxtRecord{{"n", QString(300, u'x')}}
                                    << QList<QByteArray>{"n=" + QByteArray(253, 'x')};
        // 2-byte characters: 126 of them fill 252 of the 253 bytes left after "n=".
        QTest::newRow("long value, whole characters")
            << TxtRecord{{"n", QString(200, u'é')}}
            << QList<QByteArray>{"n=" + QString(126, u'é').toUtf8()};
        // Each character is 4 bytes in UTF-8, so 63 of them take 252 bytes and a 64th would not
        // fit. In a QString each is two code units, and a cut between them would leave half a
        // character.
        QTest::newRow("long value, surrogate pairs")
            << TxtRecord{{"n", QString::fromUcs4(std::u32string(100, U'\U0001F600').c_str())}}
            << QList<QByteArray>{
                   "n=" + QString::fromUcs4(std::u32string(63, U'\U0001F600').c_str()).toUtf8()};
    }
    void txtEncoding() {
        QFETCH(TxtRecord, txt);
        QFETCH(QList<QByteArray>, wire);
        QCOMPARE(DnsSd::encodeTxt(txt), wire);
    }

    void txtDecoding() {
        using P = std::pair<QString, QString>;
        // Only the first equals sign separates; later ones belong to the value.
        QCOMPARE(DnsSd::decodeTxtEntry("n=a=b"), (P{"n", "a=b"}));
        QCOMPARE(DnsSd::decodeTxtEntry("flag"), (P{"flag", ""}));
        QCOMPARE(DnsSd::decodeTxtEntry("n=Caf\xc3\xa9"), (P{"n", "Café"}));
        // The first of several entries with the same key wins.
        QCOMPARE(DnsSd::txtValue({{"v", "3"}, {"v", "4"}}, "v"), std::optional<QString>("3"));
        // A missing key gives no value at all, which differs from a key that is present with an
        // empty one.
        QCOMPARE(DnsSd::txtValue({{"v", "3"}}, "k"), std::optional<QString>());
    }
};

// Runs the tests under a QCoreApplication: they need an event loop but no display.
QTEST_GUILESS_MAIN(TestDiscovery)
#include "tst_discovery.moc"

// Discovery over a real avahi-daemon. Runs only inside the private network namespace that
// it_avahi.sh sets up (TW_AVAHI_IT=1), where the daemon sees nothing but loopback. The script
// hands over shell commands that start the system bus (TW_BUS_START) and start and stop the
// daemon (TW_AVAHI_START, TW_AVAHI_STOP); neither bus nor daemon runs when the program starts.

#include <avahi-client/client.h>
#include <avahi-client/lookup.h>
#include <avahi-common/defs.h>

#include <QHostAddress>
#include <QProcess>
#include <QtTest>

#include "avahi/avahi.h"
#include "avahi/avahipoll.h"
#include "core/discovery.h"
#include "protocol/wire.h"
#include "util/timing.h"

namespace {

const QString kKey =
    QStringLiteral("0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef");
constexpr int kWaitMs = 20000;

// One Discovery on the real backend and what its callbacks reported.
struct Device {
    explicit Device(const QString& label) : label(label) {
        discovery.onPeers = [this](const QList<Peer>& p) {
            peers = p;
            ++reports;
        };
        discovery.onServiceName = [this](const QString& n) { serviceNames.append(n); };
    }
    QStringList names() const {
        QStringList out;
        for (const Peer& p : peers) out << p.name;
        return out;
    }
    std::optional<Peer> peer(const QString& name) const {
        for (const Peer& p : peers)
            if (p.name == name) return p;
        return std::nullopt;
    }
    QString label;
    Discovery discovery{std::make_unique<DnsSd::AvahiBackend>()};
    QList<Peer> peers;
    int reports = 0;
    QStringList serviceNames;
};

bool run(const char* variable) {
    const QString command = qEnvironmentVariable(variable);
    if (command.isEmpty()) return false;
    return QProcess::execute(QStringLiteral("/bin/sh"), {QStringLiteral("-c"), command}) == 0;
}

// The TXT strings of one service exactly as the daemon holds them on the wire, read with a raw
// record browser.
QList<QByteArray> wireTxt(const QString& instance, const QString& type) {
    DnsSd::QtAvahiPoll poll;
    int error = 0;
    AvahiClient* client =
        avahi_client_new(poll.api(), AvahiClientFlags(0), nullptr, nullptr, &error);
    if (!client) return {};
    struct Result {
        QList<QByteArray> strings;
        bool done = false;
    } result;
    const QByteArray fqdn = (instance + "." + type + ".local").toUtf8();
    auto callback = [](AvahiRecordBrowser*, AvahiIfIndex, AvahiProtocol, AvahiBrowserEvent event,
                       const char*, uint16_t, uint16_t, const void* rdata, size_t size,
                       AvahiLookupResultFlags, void* userdata) {
        auto* r = static_cast<Result*>(userdata);
        if (event != AVAHI_BROWSER_NEW || r->done) return;
        const auto* p = static_cast<const uint8_t*>(rdata);
        size_t i = 0;
        while (i < size) {
            const size_t n = p[i++];
            r->strings.append(QByteArray(reinterpret_cast<const char*>(p + i), qsizetype(n)));
            i += n;
        }
        r->done = true;
    };
    AvahiRecordBrowser* browser = avahi_record_browser_new(
        client, AVAHI_IF_UNSPEC, AVAHI_PROTO_INET, fqdn.constData(), AVAHI_DNS_CLASS_IN,
        AVAHI_DNS_TYPE_TXT, AvahiLookupFlags(0), callback, &result);
    if (browser) (void)QTest::qWaitFor([&] { return result.done; }, kWaitMs);
    avahi_client_free(client);  // frees the browser too
    return result.strings;
}

}  // namespace

class TestAvahiReal : public QObject {
    Q_OBJECT

    std::unique_ptr<Device> alice, bob;
    quint16 alicePort = 40001, bobPort = 40002;

private slots:
    void initTestCase() {
        if (qEnvironmentVariable("TW_AVAHI_IT") != QLatin1String("1"))
            QSKIP("needs the private avahi-daemon of it_avahi.sh (TW_AVAHI_IT=1)");
        QVERIFY2(!qEnvironmentVariable("TW_BUS_START").isEmpty(), "TW_BUS_START not set");
        QVERIFY2(!qEnvironmentVariable("TW_AVAHI_START").isEmpty(), "TW_AVAHI_START not set");
        QVERIFY2(!qEnvironmentVariable("TW_AVAHI_STOP").isEmpty(), "TW_AVAHI_STOP not set");
        Timing::setScale(0.2);  // our own reconnection pauses; the daemon keeps its own pace
        alice = std::make_unique<Device>("alice");
        bob = std::make_unique<Device>("bob");
    }

    void cleanupTestCase() {
        alice.reset();
        bob.reset();
    }

    // Advertising and browsing before there is a bus or a daemon: nothing happens, nothing
    // breaks, and it all starts once they are there.
    void worksBeforeDaemonStarts() {
        alice->discovery.advertise(QStringLiteral("Alice Ü"), alicePort, kKey);
        bob->discovery.advertise(QStringLiteral("Bob"), bobPort, std::nullopt);
        alice->discovery.browse();
        bob->discovery.browse();
        QTest::qWait(1500);
        QVERIFY(alice->serviceNames.isEmpty());
        QVERIFY(bob->serviceNames.isEmpty());
        QCOMPARE(alice->reports, 0);
        QVERIFY(run("TW_BUS_START"));
        QTest::qWait(1500);  // connected to the bus by now, waiting for the daemon
        QVERIFY(alice->serviceNames.isEmpty());
        QVERIFY(run("TW_AVAHI_START"));
    }

    void devicesSeeEachOther() {
        QTRY_COMPARE_WITH_TIMEOUT(alice->discovery.ownServiceName(),
                                  std::optional<QString>("Alice"), kWaitMs);
        QTRY_COMPARE_WITH_TIMEOUT(bob->discovery.ownServiceName(), std::optional<QString>("Bob"),
                                  kWaitMs);
        QCOMPARE(alice->serviceNames.first(), QStringLiteral("Alice"));

        QTRY_COMPARE_WITH_TIMEOUT(alice->names(), QStringList{"Bob"}, kWaitMs);
        QTRY_COMPARE_WITH_TIMEOUT(bob->names(), QStringList{"Alice Ü"}, kWaitMs);

        const Peer seenBob = *alice->peer("Bob");
        QCOMPARE(seenBob.port, int(bobPort));
        QCOMPARE(seenBob.version, 3);
        QCOMPARE(seenBob.key, std::optional<QString>());
        QCOMPARE(QHostAddress(seenBob.host).protocol(), QAbstractSocket::IPv4Protocol);

        const Peer seenAlice = *bob->peer("Alice Ü");
        QCOMPARE(seenAlice.port, int(alicePort));
        QCOMPARE(seenAlice.version, 4);
        QCOMPARE(seenAlice.key, std::optional(kKey));
        QCOMPARE(QHostAddress(seenAlice.host).protocol(), QAbstractSocket::IPv4Protocol);

        // Each browser finds its own service too, but it never lists it.
        QVERIFY(!alice->discovery.peersByService().contains("Alice"));
        QVERIFY(!bob->discovery.peersByService().contains("Bob"));
    }

    void txtEntriesGoOutInOrder() {
        // The words of this app's extensions last, after the entries every peer reads.
        const QByteArray words = "x=" + Ext::all().join(',').toLatin1();
        QCOMPARE(wireTxt("Bob", kServiceType), (QList<QByteArray>{"v=3", "n=Bob", words}));
        QCOMPARE(wireTxt("Alice", kServiceType),
                 (QList<QByteArray>{"v=4", "n=Alice \xc3\x9c", "k=" + kKey.toLatin1(), words}));
    }

    // The backend on its own: entries come back in record order, the address is IPv4, and a
    // service that is not there fails to resolve.
    void backendResolves() {
        DnsSd::AvahiBackend backend;
        std::unique_ptr<DnsSd::Browser> browser = backend.browse(kServiceType);
        QStringList found;
        QList<DnsSd::ResolvedService> resolved;
        QStringList failed;
        connect(browser.get(), &DnsSd::Browser::found, this, [&](const QString& n) { found << n; });
        connect(browser.get(), &DnsSd::Browser::resolved, this,
                [&](const DnsSd::ResolvedService& s) { resolved << s; });
        connect(browser.get(), &DnsSd::Browser::resolveFailed, this,
                [&](const QString& n) { failed << n; });
        QTRY_VERIFY_WITH_TIMEOUT(found.contains("Bob") && found.contains("Alice"), kWaitMs);
        QCOMPARE(found.count("Bob"), 1);
        browser->resolve("Bob");
        browser->resolve("Nobody");
        QTRY_COMPARE_WITH_TIMEOUT(resolved.size(), 1, kWaitMs);
        QCOMPARE(resolved[0].name, QStringLiteral("Bob"));
        QCOMPARE(resolved[0].host, QStringLiteral("127.0.0.1"));
        QCOMPARE(resolved[0].port, bobPort);
        QCOMPARE(resolved[0].txt,
                 (DnsSd::TxtRecord{{"v", "3"}, {"n", "Bob"}, {"x", Ext::all().join(',')}}));
        QTRY_COMPARE_WITH_TIMEOUT(failed, QStringList{"Nobody"}, kWaitMs);
    }

    void renameIsSeen() {
        bob->discovery.advertise(QStringLiteral("Bobby"), bobPort, std::nullopt);
        QTRY_COMPARE_WITH_TIMEOUT(bob->discovery.ownServiceName(), std::optional<QString>("Bobby"),
                                  kWaitMs);
        QTRY_COMPARE_WITH_TIMEOUT(alice->names(), QStringList{"Bobby"}, kWaitMs);
        QVERIFY(!alice->discovery.peersByService().contains("Bob"));
    }

    void nameTakenOnSameDaemon() {
        Device carol("carol");
        carol.discovery.advertise(QStringLiteral("Bobby"), 40003, std::nullopt);
        QTRY_VERIFY_WITH_TIMEOUT(!carol.serviceNames.isEmpty(), kWaitMs);
        QCOMPARE(carol.serviceNames.first(), QStringLiteral("Bobby #2"));
        QCOMPARE(carol.discovery.ownServiceName(), std::optional<QString>("Bobby #2"));
        QCOMPARE(bob->discovery.ownServiceName(), std::optional<QString>("Bobby"));
    }

    // The daemon goes away and comes back: what was found is lost, then found again, and the
    // services are registered again without anyone asking.
    void daemonRestart() {
        QTRY_COMPARE_WITH_TIMEOUT(alice->names(), QStringList{"Bobby"}, kWaitMs);  // carol has left
        const int aliceNames = alice->serviceNames.size();
        QVERIFY(run("TW_AVAHI_STOP"));
        QTRY_VERIFY_WITH_TIMEOUT(alice->peers.isEmpty(), kWaitMs);
        QTRY_VERIFY_WITH_TIMEOUT(bob->peers.isEmpty(), kWaitMs);
        QTest::qWait(500);
        QVERIFY(run("TW_AVAHI_START"));
        QTRY_COMPARE_WITH_TIMEOUT(alice->names(), QStringList{"Bobby"}, kWaitMs);
        QTRY_COMPARE_WITH_TIMEOUT(bob->names(), QStringList{"Alice Ü"}, kWaitMs);
        QTRY_VERIFY_WITH_TIMEOUT(alice->serviceNames.size() > aliceNames, kWaitMs);
        QCOMPARE(alice->serviceNames.last(), QStringLiteral("Alice"));
    }

    void withdrawalIsSeen() {
        alice->discovery.stopAdvertising();
        QVERIFY(!alice->discovery.ownServiceName());
        QTRY_VERIFY_WITH_TIMEOUT(bob->peers.isEmpty(), kWaitMs);
        QCOMPARE(alice->names(), QStringList{"Bobby"});
    }
};

QTEST_GUILESS_MAIN(TestAvahiReal)
#include "tst_avahi_real.moc"

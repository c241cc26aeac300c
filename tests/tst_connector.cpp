// Connecting to a device by name or address: every address of a name is tried in turn, and a
// port that takes no notice of the connection is told apart from one that refuses it.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QHostInfo>
#include <QSignalSpy>
#include <QTcpServer>
#include <QtTest>

#include "protocol/connector.h"
#include "util/timing.h"

namespace {

// A loopback port whose queue of unaccepted connections is full, so that the system drops any
// further attempt without an answer, as a firewall that drops the port does.
class SilentPort {
public:
    SilentPort() {
        m_listener = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof addr;
        if (::bind(m_listener, reinterpret_cast<sockaddr*>(&addr), len) != 0 ||
            ::listen(m_listener, 0) != 0 ||
            ::getsockname(m_listener, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
            return;
        port = ntohs(addr.sin_port);
        // Fill the queue; the connections stay unaccepted.
        for (int i = 0; i < 4; ++i) {
            const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
            ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
            m_fillers.append(fd);
        }
        QTest::qWait(50);
    }
    ~SilentPort() {
        for (int fd : m_fillers) ::close(fd);
        ::close(m_listener);
    }
    quint16 port = 0;

private:
    int m_listener = -1;
    QList<int> m_fillers;
};

// A port nothing listens on.
quint16 closedPort() {
    QTcpServer probe;
    probe.listen(QHostAddress::LocalHost, 0);
    return probe.serverPort();
}

}  // namespace

class TestConnector : public QObject {
    Q_OBJECT

    struct Outcome {
        std::optional<int> fd;
        std::optional<Connector::Failure> failure;
    };
    static void run(const QStringList& hosts, quint16 port, int limitMs, Outcome& outcome) {
        Connector connector;
        bool over = false;
        QObject::connect(&connector, &Connector::connected, [&](int fd) {
            outcome.fd = fd;
            over = true;
        });
        QObject::connect(&connector, &Connector::failed, [&](Connector::Failure f, const QString&) {
            outcome.failure = f;
            over = true;
        });
        connector.start(hosts, port, limitMs);
        QTRY_VERIFY_WITH_TIMEOUT(over, 20000);
    }

private slots:
    void init() { Timing::setScale(0.05); }

    void reaches_data() {
        QTest::addColumn<QString>("host");
        QTest::addColumn<QHostAddress>("listen");
        QTest::newRow("IPv4 address") << "127.0.0.1" << QHostAddress(QHostAddress::LocalHost);
        QTest::newRow("IPv6 address") << "::1" << QHostAddress(QHostAddress::LocalHostIPv6);
        // "localhost" has an address of each family; the one that refuses is passed over.
        QTest::newRow("name, IPv4 listener")
            << "localhost" << QHostAddress(QHostAddress::LocalHost);
        QTest::newRow("name, IPv6 listener")
            << "localhost" << QHostAddress(QHostAddress::LocalHostIPv6);
    }
    void reaches() {
        QFETCH(QString, host);
        QFETCH(QHostAddress, listen);
        QTcpServer server;
        if (!server.listen(listen, 0)) QSKIP("this machine has no such loopback address");
        if (!QHostInfo::fromName(host).addresses().contains(listen))
            QSKIP("the name has no such address here");
        Outcome outcome;
        run({host}, server.serverPort(), Timing::ms(15000), outcome);
        QVERIFY(outcome.fd);
        QTRY_VERIFY(server.hasPendingConnections());
        ::close(*outcome.fd);
    }

    void failures_data() {
        QTest::addColumn<QString>("host");
        QTest::addColumn<bool>("silent");
        QTest::addColumn<Connector::Failure>("failure");
        QTest::newRow("refused") << "127.0.0.1" << false << Connector::Failure::refused;
        QTest::newRow("silent") << "127.0.0.1" << true << Connector::Failure::unanswered;
        QTest::newRow("no such name")
            << "no-such-host.invalid" << false << Connector::Failure::notFound;
    }
    void failures() {
        QFETCH(QString, host);
        QFETCH(bool, silent);
        QFETCH(Connector::Failure, failure);
        SilentPort silentPort;
        QVERIFY(silentPort.port != 0);
        const quint16 port = silent ? silentPort.port : closedPort();
        QElapsedTimer clock;
        clock.start();
        Outcome outcome;
        run({host}, port, Timing::ms(15000), outcome);
        QVERIFY(!outcome.fd);
        QCOMPARE(outcome.failure, failure);
        QVERIFY(clock.elapsed() < 10000);
    }

    // A device found at several addresses (two network cards, a VPN that is down) is reached at
    // the one that answers, whatever the others do. Here 127.0.0.1 does not take the connection
    // and ::1 does, on the same port.
    void severalAddresses_data() {
        QTest::addColumn<QStringList>("hosts");
        QTest::addColumn<bool>("silent");
        QTest::newRow("silent first") << QStringList{"127.0.0.1", "::1"} << true;
        QTest::newRow("refusing first") << QStringList{"127.0.0.1", "::1"} << false;
        QTest::newRow("unknown name first") << QStringList{"no-such-host.invalid", "::1"} << false;
        QTest::newRow("the same address twice")
            << QStringList{"127.0.0.1", "127.0.0.1", "::1"} << true;
    }
    void severalAddresses() {
        QFETCH(QStringList, hosts);
        QFETCH(bool, silent);
        SilentPort silentPort;
        QVERIFY(silentPort.port != 0);
        const quint16 port = silent ? silentPort.port : closedPort();
        QTcpServer server;
        if (!server.listen(QHostAddress::LocalHostIPv6, port))
            QSKIP("no IPv6 loopback here, or its port is taken");
        QElapsedTimer clock;
        clock.start();
        Outcome outcome;
        run(hosts, port, Timing::ms(15000), outcome);
        QVERIFY(outcome.fd);
        QTRY_VERIFY(server.hasPendingConnections());
        ::close(*outcome.fd);
        // Each dead address had its short limit, not the whole attempt's.
        QVERIFY(clock.elapsed() < Timing::ms(15000));
    }

    // Nothing is reported after abort().
    void abortIsSilent() {
        SilentPort silentPort;
        Connector connector;
        QSignalSpy connected(&connector, &Connector::connected);
        QSignalSpy failed(&connector, &Connector::failed);
        connector.start({"127.0.0.1"}, silentPort.port, Timing::ms(2000));
        QTest::qWait(20);
        connector.abort();
        QTest::qWait(Timing::ms(2000) + 100);
        QCOMPARE(connected.size() + failed.size(), 0);
    }
};

QTEST_GUILESS_MAIN(TestConnector)
#include "tst_connector.moc"

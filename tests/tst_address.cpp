// Addresses typed to reach a device without discovery, and the order of a device's addresses.
#include <QtTest>

#include "protocol/address.h"

Q_DECLARE_METATYPE(AddressError)

class TestAddress : public QObject {
    Q_OBJECT

private slots:
    void parse_data() {
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("host");  // empty: refused
        QTest::addColumn<int>("port");      // 0: none given
        QTest::addColumn<AddressError>("error");
        const auto ok = AddressError::empty;  // not looked at when the text is taken
        QTest::newRow("host name") << "studio-imac.local"
                                   << "studio-imac.local" << 0 << ok;
        QTest::newRow("host and port") << "studio:4000"
                                       << "studio" << 4000 << ok;
        QTest::newRow("blanks around") << "  10.0.0.7:45827 "
                                       << "10.0.0.7" << 45827 << ok;
        QTest::newRow("IPv4") << "192.168.1.20"
                              << "192.168.1.20" << 0 << ok;
        QTest::newRow("IPv6 bare") << "fe80::1%eth0"
                                   << "fe80::1%eth0" << 0 << ok;
        QTest::newRow("IPv6 in brackets") << "[2001:db8::5]"
                                          << "2001:db8::5" << 0 << ok;
        QTest::newRow("IPv6 with scope and port") << "[fe80::1%eth0]:45827"
                                                  << "fe80::1%eth0" << 45827 << ok;
        QTest::newRow("highest port") << "pc:65535"
                                      << "pc" << 65535 << ok;

        QTest::newRow("empty") << "   "
                               << "" << 0 << AddressError::empty;
        QTest::newRow("port 0") << "pc:0"
                                << "" << 0 << AddressError::badPort;
        QTest::newRow("port too high") << "pc:65536"
                                       << "" << 0 << AddressError::badPort;
        QTest::newRow("port not a number") << "pc:http"
                                           << "" << 0 << AddressError::badPort;
        QTest::newRow("colon, no port") << "pc:"
                                        << "" << 0 << AddressError::badPort;
        QTest::newRow("port with sign") << "pc:+80"
                                        << "" << 0 << AddressError::badPort;
        QTest::newRow("bracket not closed") << "[fe80::1"
                                            << "" << 0 << AddressError::unclosedBracket;
        QTest::newRow("junk after bracket") << "[fe80::1]x"
                                            << "" << 0 << AddressError::badPort;
        QTest::newRow("IPv4 in brackets") << "[10.0.0.1]:80"
                                          << "" << 0 << AddressError::badHost;
        QTest::newRow("IPv4 out of range") << "192.168.1.300"
                                           << "" << 0 << AddressError::badHost;
        QTest::newRow("IPv4 short") << "10.1"
                                    << "" << 0 << AddressError::badHost;
        QTest::newRow("bad IPv6") << "fe80::1::2"
                                  << "" << 0 << AddressError::badHost;
        QTest::newRow("space inside") << "my pc"
                                      << "" << 0 << AddressError::badHost;
        QTest::newRow("path") << "pc/x"
                              << "" << 0 << AddressError::badHost;
        QTest::newRow("URL") << "http://pc"
                             << "" << 0 << AddressError::badPort;
        QTest::newRow("label ends in dash") << "pc-.lan"
                                            << "" << 0 << AddressError::badHost;
    }
    void parse() {
        QFETCH(QString, text);
        QFETCH(QString, host);
        QFETCH(int, port);
        QFETCH(AddressError, error);
        AddressError got = AddressError::empty;
        const auto address = parseAddress(text, &got);
        if (host.isEmpty()) {
            QVERIFY(!address);
            QCOMPARE(int(got), int(error));
            return;
        }
        QVERIFY(address);
        QCOMPARE(address->host, host);
        QCOMPARE(address->port.value_or(0), port);
    }

    void toStringPutsBracketsAroundIpv6() {
        QCOMPARE(parseAddress("[fe80::1%eth0]")->toString(), QString("[fe80::1%eth0]:45827"));
        QCOMPARE(parseAddress("pc:80")->toString(), QString("pc:80"));
    }

    // Whatever this machine has: never loopback, link-local IPv6 always with its interface.
    void localAddressesAreReachableOnes() {
        for (const QHostAddress& a : localAddresses()) {
            QVERIFY2(!a.isLoopback(), qPrintable(a.toString()));
            if (a.protocol() == QAbstractSocket::IPv6Protocol && a.isLinkLocal())
                QVERIFY2(!a.scopeId().isEmpty(), qPrintable(a.toString()));
        }
    }

    void order_data() {
        QTest::addColumn<QStringList>("given");
        QTest::addColumn<QStringList>("tried");
        QTest::newRow("private IPv4 before the rest")
            << QStringList{"2001:db8::1", "fe80::2%eth0", "8.8.8.8", "192.168.1.5"}
            << QStringList{"192.168.1.5", "fe80::2%eth0", "2001:db8::1", "8.8.8.8"};
        QTest::newRow("every private range, order kept")
            << QStringList{"172.20.0.1", "10.9.9.9", "172.32.0.1", "192.168.0.2"}
            << QStringList{"172.20.0.1", "10.9.9.9", "192.168.0.2", "172.32.0.1"};
        QTest::newRow("loopback last") << QStringList{"127.0.0.1", "::1", "fe80::1%wlan0"}
                                       << QStringList{"fe80::1%wlan0", "127.0.0.1", "::1"};
    }
    void order() {
        QFETCH(QStringList, given);
        QFETCH(QStringList, tried);
        QList<QHostAddress> addresses;
        for (const QString& a : given) addresses.append(QHostAddress(a));
        QStringList out;
        for (const QHostAddress& a : orderAddresses(addresses)) out.append(a.toString());
        QCOMPARE(out, tried);
    }
};

QTEST_GUILESS_MAIN(TestAddress)
#include "tst_address.moc"

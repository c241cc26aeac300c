// Addresses typed to reach a device without discovery, and the order of a device's addresses.
#include <QtTest>

#include "protocol/address.h"

// Checks how typed addresses are split, refused, printed and ordered, mostly through tables in
// which each row pairs an input with its expected result. Qt Test calls a _data slot first and
// then runs the slot of the same name once for each row, so column names and types must match the
// QFETCH lines. The error enum is declared as a metatype because it travels through such a column.
// Further slots check the bracket helper and the addresses of the machine running the test, so
// what those cover depends on its network.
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
        // Outer blanks are dropped before the split, so the port reads as 45827 despite the blank
        // behind it.
        QTest::newRow("blanks around") << "  10.0.0.7:45827 "
                                       << "10.0.0.7" << 45827 << ok;
        QTest::newRow("IPv4") << "192.168.1.20"
                              << "192.168.1.20" << 0 << ok;
        // Several colons without brackets mean one whole IPv6 address: its last group is not taken
        // for a port, and the scope stays part of the host.
        QTest::newRow("IPv6 bare") << "fe80::1%eth0"
                                   << "fe80::1%eth0" << 0 << ok;
        QTest::newRow("IPv6 in brackets") << "[2001:db8::5]"
                                          << "2001:db8::5" << 0 << ok;
        QTest::newRow("IPv6 with scope and port") << "[fe80::1%eth0]:45827"
                                                  << "fe80::1%eth0" << 45827 << ok;
        // The largest 16-bit value, the upper edge of the range; 65536 is refused below.
        QTest::newRow("highest port") << "pc:65535"
                                      << "pc" << 65535 << ok;

        QTest::newRow("empty") << "   "
                               << "" << 0 << AddressError::empty;
        // Because a typed 0 is refused, 0 in the port column can stand for "none given" without
        // ambiguity.
        QTest::newRow("port 0") << "pc:0"
                                << "" << 0 << AddressError::badPort;
        QTest::newRow("port too high") << "pc:65536"
                                       << "" << 0 << AddressError::badPort;
        QTest::newRow("port not a number") << "pc:http"
                                           << "" << 0 << AddressError::badPort;
        QTest::newRow("colon, no port") << "pc:"
                                        << "" << 0 << AddressError::badPort;
        // QString's number conversions accept a leading plus, so a successful conversion alone is
        // not enough to take a port.
        QTest::newRow("port with sign") << "pc:+80"
                                        << "" << 0 << AddressError::badPort;
        QTest::newRow("bracket not closed") << "[fe80::1"
                                            << "" << 0 << AddressError::unclosedBracket;
        // Only a colon and a port may follow the closing bracket, so the stray letter counts as a
        // port error and not as a host error.
        QTest::newRow("junk after bracket") << "[fe80::1]x"
                                            << "" << 0 << AddressError::badPort;
        QTest::newRow("IPv4 in brackets") << "[10.0.0.1]:80"
                                          << "" << 0 << AddressError::badHost;
        // Four decimal parts make this a plain IPv4 attempt, and 300 exceeds 255, hence badHost.
        // Fewer parts, as in the next row, give oddNumeric instead.
        QTest::newRow("IPv4 out of range") << "192.168.1.300"
                                           << "" << 0 << AddressError::badHost;
        QTest::newRow("IPv4 short") << "10.1"
                                    << "" << 0 << AddressError::oddNumeric;
        QTest::newRow("bad IPv6") << "fe80::1::2"
                                  << "" << 0 << AddressError::badHost;
        QTest::newRow("space inside") << "my pc"
                                      << "" << 0 << AddressError::badHost;
        QTest::newRow("path") << "pc/x"
                              << "" << 0 << AddressError::badHost;
        // The single colon splits this into "http" and "//pc", so the port is what fails, while
        // the path row above has no colon and fails on its host.
        QTest::newRow("URL") << "http://pc"
                             << "" << 0 << AddressError::badPort;
        // The rule holds for each label between dots: the name as a whole ends in a letter, yet
        // its first label ends in a dash.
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
        // An empty host column selects the refusal check, which must return before the code below
        // reads the address.
        if (host.isEmpty()) {
            QVERIFY(!address);
            QCOMPARE(int(got), int(error));
            return;
        }
        QVERIFY(address);
        QCOMPARE(address->host, host);
        // The port is optional in the result; a missing one becomes 0 to match the column.
        QCOMPARE(address->port.value_or(0), port);
    }

    // One spelling per address, so that a key kept for 127.0.0.1 is found whichever way it is
    // typed; spellings the system would read as another number are refused.
    void canonical_data() {
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("kept");  // empty: refused
        QTest::addColumn<AddressError>("error");
        const auto ok = AddressError::empty;
        // The kept text includes a port even when none was typed: 45827 is filled in.
        QTest::newRow("plain") << "127.0.0.1"
                               << "127.0.0.1:45827" << ok;
        QTest::newRow("mapped, bracketed") << "[::ffff:127.0.0.1]"
                                           << "127.0.0.1:45827" << ok;
        // The last two groups hold the IPv4 bytes: 7f00 and 0001 are 127, 0, 0 and 1.
        QTest::newRow("mapped, hex") << "::ffff:7f00:1"
                                     << "127.0.0.1:45827" << ok;
        QTest::newRow("mapped with port") << "[::FFFF:7F00:1]:45827"
                                          << "127.0.0.1:45827" << ok;
        // Letters become lower case and the run of zero groups shrinks to "::", while the scope
        // and the typed port are kept.
        QTest::newRow("IPv6 upper case, long") << "[FE80:0:0:0:0:0:0:1%eth0]:80"
                                               << "[fe80::1%eth0]:80" << ok;
        QTest::newRow("IPv6 zeros") << "0:0:0:0:0:0:0:1"
                                    << "[::1]:45827" << ok;
        QTest::newRow("host name case") << "Studio.LAN:80"
                                        << "studio.lan:80" << ok;
        QTest::newRow("leading zero") << "127.0.0.01"
                                      << "" << AddressError::oddNumeric;
        // Classic system parsers read a leading 0 as octal, and octal 177 is 127, so this would be
        // another spelling of loopback.
        QTest::newRow("octal") << "0177.0.0.1"
                               << "" << AddressError::oddNumeric;
        QTest::newRow("hex label") << "0x7f.0.0.1"
                                   << "" << AddressError::oddNumeric;
        QTest::newRow("one number") << "2130706433"
                                    << "" << AddressError::oddNumeric;
        QTest::newRow("hex number") << "0x7f000001:80"
                                    << "" << AddressError::oddNumeric;
        QTest::newRow("two parts") << "127.1"
                                   << "" << AddressError::oddNumeric;
        // Without brackets the end of the scope and the start of a port can't be told apart, so
        // this has an error of its own.
        QTest::newRow("IPv6 with port, no brackets") << "fe80::1%eth0:45828"
                                                     << "" << AddressError::ipv6Port;
        QTest::newRow("mapped with port, no brackets") << "::ffff:127.0.0.1:45828"
                                                       << "" << AddressError::ipv6Port;
        QTest::newRow("scope with a slash") << "fe80::1%a/b"
                                            << "" << AddressError::badHost;
    }
    void canonical() {
        QFETCH(QString, text);
        QFETCH(QString, kept);
        QFETCH(AddressError, error);
        AddressError got = AddressError::empty;
        const auto address = parseAddress(text, &got);
        if (kept.isEmpty()) {
            // The message shows what was wrongly accepted; the conditional avoids reading an empty
            // result while building it.
            QVERIFY2(!address, qPrintable(address ? address->toString() : QString()));
            QCOMPARE(int(got), int(error));
            return;
        }
        QVERIFY(address);
        QCOMPARE(address->toString(), kept);
        // What the app prints reads back as itself.
        const auto again = parseAddress(kept);
        QVERIFY(again);
        QCOMPARE(again->toString(), kept);
    }

    // The last group is taken as the port even where the text is also a valid address by itself,
    // as 2001:db8::1:80 is. Text that already has brackets, or is no IPv6 address, gives an empty
    // string.
    void bracketsForAPort() {
        QCOMPARE(bracketedIpv6("fe80::1%eth0:45828"), QString("[fe80::1%eth0]:45828"));
        QCOMPARE(bracketedIpv6(" 2001:db8::1:80 "), QString("[2001:db8::1]:80"));
        QCOMPARE(bracketedIpv6("[fe80::1]:80"), QString());
        QCOMPARE(bracketedIpv6("pc:80"), QString());
    }

    // Every address this machine prints for itself reads back unchanged.
    void localAddressesReadBack() {
        for (const QHostAddress& a : localAddresses()) {
            const auto parsed = parseAddress(addressText(a));
            QVERIFY2(parsed, qPrintable(addressText(a)));
            QCOMPARE(parsed->host, addressText(a));
        }
    }

    // Brackets separate the address's own colons from the port's; a host name gets none.
    void toStringPutsBracketsAroundIpv6() {
        QCOMPARE(parseAddress("[fe80::1%eth0]")->toString(), QString("[fe80::1%eth0]:45827"));
        QCOMPARE(parseAddress("pc:80")->toString(), QString("pc:80"));
    }

    // Whatever this machine has: never loopback, link-local IPv6 always with its interface.
    void localAddressesAreReachableOnes() {
        for (const QHostAddress& a : localAddresses()) {
            QVERIFY2(!a.isLoopback(), qPrintable(a.toString()));
            // Link-local addresses share one prefix on every interface, so without a scope the
            // system can't tell which link to use.
            if (a.protocol() == QAbstractSocket::IPv6Protocol && a.isLinkLocal())
                QVERIFY2(!a.scopeId().isEmpty(), qPrintable(a.toString()));
        }
    }

    void order_data() {
        QTest::addColumn<QStringList>("given");
        QTest::addColumn<QStringList>("tried");
        // The private IPv4 address moves from last to first and link-local IPv6 follows; the two
        // public addresses keep their given order.
        QTest::newRow("private IPv4 before the rest")
            << QStringList{"2001:db8::1", "fe80::2%eth0", "8.8.8.8", "192.168.1.5"}
            << QStringList{"192.168.1.5", "fe80::2%eth0", "2001:db8::1", "8.8.8.8"};
        QTest::newRow("every private range, order kept")
            << QStringList{"172.20.0.1", "10.9.9.9", "172.32.0.1", "192.168.0.2"}
            << QStringList{"172.20.0.1", "10.9.9.9", "192.168.0.2", "172.32.0.1"};
        QTest::newRow("loopback last") << QStringList{"127.0.0.1", "::1", "fe80::1%wlan0"}
                                       << QStringList{"fe80::1%wlan0", "127.0.0.1", "::1"};
    }
    // Addresses are compared as text, scope included, so both the order and the interface names
    // must survive.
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

// The guiless main creates a QCoreApplication, so the test needs no window system.
QTEST_GUILESS_MAIN(TestAddress)
#include "tst_address.moc"

/*
 * Turns typed text into a checked host with an optional port, and collects and ranks the machine's
 * own addresses. Parsing picks a path by shape: a leading bracket, two or more colons, or at most
 * one colon, and each path refuses whatever its helpers cannot bring into one spelling. The
 * helpers keep no state, so calls do not depend on each other. The local list passes through the
 * same ranking that is offered for other devices' addresses.
 */
#include "protocol/address.h"

#include <arpa/inet.h>

#include <QNetworkInterface>
#include <algorithm>

namespace {

bool validPort(const QString& text, quint16* port) {
    // Five characters at most keep toInt() far from overflow: 99999 is the largest value the range
    // check below can meet. Leading zeros pass, so "00080" is port 80.
    if (text.isEmpty() || text.size() > 5) return false;
    // isDigit() also accepts digits of other scripts, hence the ASCII limit.
    for (const QChar c : text)
        if (!c.isDigit() || c.unicode() > 127) return false;
    const int value = text.toInt();
    if (value < 1 || value > 65535) return false;
    *port = quint16(value);
    return true;
}

// A host name of letters, digits, "-" and "_" in labels separated by dots.
bool validHostName(const QString& host) {
    if (host.isEmpty() || host.size() > 253) return false;
    // split() keeps empty parts, so "a..b" and a name with a trailing dot both fail on an empty
    // label.
    for (const QString& label : host.split(u'.')) {
        if (label.isEmpty() || label.size() > 63 || label.startsWith(u'-') || label.endsWith(u'-'))
            return false;
        for (const QChar c : label)
            if (c.unicode() > 127 || !(c.isLetterOrNumber() || c == u'-' || c == u'_'))
                return false;
    }
    return true;
}

// An IPv6 address (with an optional "%interface" of letters, digits and "._-") in its one
// spelling; an IPv4-mapped one as the IPv4 address. Empty when it is none.
QString canonicalIpv6(const QString& text) {
    // setAddress() takes IPv4 text as well; requiring a colon keeps that out.
    if (!text.contains(u':')) return QString();
    const qsizetype percent = text.indexOf(u'%');
    if (percent >= 0) {
        const QString scope = text.mid(percent + 1);
        if (scope.isEmpty() || scope.size() > 64) return QString();
        for (const QChar c : scope)
            if (c.unicode() > 127 || !(c.isLetterOrNumber() || c == u'.' || c == u'_' || c == u'-'))
                return QString();
    }
    QHostAddress address;
    if (!address.setAddress(text) || address.protocol() != QAbstractSocket::IPv6Protocol)
        return QString();
    bool mapped = false;
    const quint32 v4 = address.toIPv4Address(&mapped);
    if (mapped && address.scopeId().isEmpty()) return QHostAddress(v4).toString();
    return address.toString();
}

// Whether the system would read `host` as an IPv4 address although it is not written as four
// decimal numbers: "0x7f.0.0.1", "017.0.0.1", "2130706433", "127.1".
bool oddIpv4(const QString& host) {
    in_addr parsed{};
    return ::inet_aton(host.toLatin1().constData(), &parsed) != 0;
}

}  // namespace

QString bracketedIpv6(const QString& input) {
    const QString text = input.trimmed();
    if (text.startsWith(u'[') || text.count(u':') < 2) return QString();
    // The last colon is taken as the one before the port: "fe80::1%eth0:45828" splits into
    // "fe80::1%eth0" and "45828".
    const qsizetype colon = text.lastIndexOf(u':');
    quint16 port = 0;
    const QString host = canonicalIpv6(text.left(colon));
    if (host.isEmpty() || !validPort(text.mid(colon + 1), &port)) return QString();
    // Written as the user wrote it, only put in brackets.
    return u'[' + text.left(colon) + QStringLiteral("]:") + QString::number(port);
}

QString DeviceAddress::toString(quint16 defaultPort) const {
    // A colon occurs only in IPv6 hosts, as parsed names and IPv4 addresses have none.
    const QString h = host.contains(u':') ? u'[' + host + u']' : host;
    return h + u':' + QString::number(port.value_or(defaultPort));
}

std::optional<DeviceAddress> parseAddress(const QString& input, AddressError* error) {
    auto fail = [error](AddressError e) -> std::optional<DeviceAddress> {
        if (error) *error = e;
        return std::nullopt;
    };
    const QString text = input.trimmed();
    if (text.isEmpty()) return fail(AddressError::empty);

    DeviceAddress out;
    if (text.startsWith(u'[')) {
        const qsizetype close = text.indexOf(u']');
        if (close < 0) return fail(AddressError::unclosedBracket);
        // For "[::1]:80" the bracket closes at 4, so three characters from 1 give "::1". "[]"
        // gives an empty host and is refused.
        out.host = canonicalIpv6(text.mid(1, close - 1));
        if (out.host.isEmpty()) return fail(AddressError::badHost);
        const QString rest = text.mid(close + 1);
        if (rest.isEmpty()) return out;
        quint16 port = 0;
        if (!rest.startsWith(u':') || !validPort(rest.mid(1), &port))
            return fail(AddressError::badPort);
        out.port = port;
        return out;
    }
    if (text.count(u':') >= 2) {  // an IPv6 address without brackets has no port
        out.host = canonicalIpv6(text);
        if (!out.host.isEmpty()) return out;
        // Reached only when the whole text is no address. "fe80::1:8080" is a valid address in
        // itself and has returned above without a port.
        return fail(bracketedIpv6(text).isEmpty() ? AddressError::badHost : AddressError::ipv6Port);
    }
    const qsizetype colon = text.indexOf(u':');
    out.host = colon < 0 ? text : text.left(colon);
    // The port is judged before the host, so "host:" is a bad port, while ":80" gets past here and
    // fails later on its empty host.
    if (colon >= 0) {
        quint16 port = 0;
        if (!validPort(text.mid(colon + 1), &port)) return fail(AddressError::badPort);
        out.port = port;
    }
    QHostAddress v4;
    const bool numeric =
        !out.host.isEmpty() && std::all_of(out.host.begin(), out.host.end(),
                                           [](QChar c) { return c.isDigit() || c == u'.'; });
    if (numeric) {
        // Four decimal numbers, written as the system writes them back: no leading zeros.
        if (v4.setAddress(out.host) && v4.protocol() == QAbstractSocket::IPv4Protocol &&
            v4.toString() == out.host)
            return out;
        return fail(oddIpv4(out.host) ? AddressError::oddNumeric : AddressError::badHost);
    }
    if (!validHostName(out.host)) return fail(AddressError::badHost);
    // A name the system would take for a number ("0x7f.0.0.1") is one.
    if (oddIpv4(out.host)) return fail(AddressError::oddNumeric);
    out.host = out.host.toLower();
    return out;
}

QList<QHostAddress> orderAddresses(const QList<QHostAddress>& addresses) {
    auto rank = [](const QHostAddress& a) {
        if (a.isLoopback()) return 3;
        if (a.protocol() == QAbstractSocket::IPv4Protocol) {
            const quint32 v = a.toIPv4Address();
            const bool isPrivate =
                (v >> 24) == 10 || (v >> 20) == (172u << 4 | 1) || (v >> 16) == (192u << 8 | 168);
            return isPrivate ? 0 : 2;
        }
        // Only IPv6 gets this far: an IPv4 link-local address (169.254.x.x) has already been
        // ranked 2.
        if (a.isLinkLocal()) return 1;
        return 2;
    };
    QList<QHostAddress> out = addresses;
    std::stable_sort(out.begin(), out.end(), [&](const QHostAddress& x, const QHostAddress& y) {
        return rank(x) < rank(y);
    });
    return out;
}

QList<QHostAddress> localAddresses() {
    QList<QHostAddress> out;
    for (const QNetworkInterface& nic : QNetworkInterface::allInterfaces()) {
        const auto flags = nic.flags();
        if (!(flags & QNetworkInterface::IsUp) || !(flags & QNetworkInterface::IsRunning) ||
            (flags & QNetworkInterface::IsLoopBack))
            continue;
        for (const QNetworkAddressEntry& entry : nic.addressEntries()) {
            QHostAddress a = entry.ip();
            if (a.isLoopback() || a.isNull()) continue;
            if (a.protocol() == QAbstractSocket::IPv6Protocol) {
                if (!a.isGlobal() && !a.isLinkLocal()) continue;
                // A link-local address is usable only together with its interface, so the name is
                // attached before the address is stored.
                if (a.isLinkLocal()) a.setScopeId(nic.name());
            }
            if (!out.contains(a)) out.append(a);
        }
    }
    return orderAddresses(out);
}

QString addressText(const QHostAddress& address) {
    return address.toString();
}

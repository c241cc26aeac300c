#include "protocol/address.h"

#include <QNetworkInterface>
#include <algorithm>

namespace {

bool validPort(const QString& text, quint16* port) {
    if (text.isEmpty() || text.size() > 5) return false;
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
    for (const QString& label : host.split(u'.')) {
        if (label.isEmpty() || label.size() > 63 || label.startsWith(u'-') || label.endsWith(u'-'))
            return false;
        for (const QChar c : label)
            if (c.unicode() > 127 || !(c.isLetterOrNumber() || c == u'-' || c == u'_'))
                return false;
    }
    return true;
}

bool validIpv6(const QString& text) {
    QHostAddress address;
    return text.contains(u':') && address.setAddress(text) &&
           address.protocol() == QAbstractSocket::IPv6Protocol;
}

}  // namespace

QString DeviceAddress::toString(quint16 defaultPort) const {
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
        out.host = text.mid(1, close - 1);
        if (!validIpv6(out.host)) return fail(AddressError::badHost);
        const QString rest = text.mid(close + 1);
        if (rest.isEmpty()) return out;
        quint16 port = 0;
        if (!rest.startsWith(u':') || !validPort(rest.mid(1), &port))
            return fail(AddressError::badPort);
        out.port = port;
        return out;
    }
    if (text.count(u':') >= 2) {  // an IPv6 address without brackets has no port
        if (!validIpv6(text)) return fail(AddressError::badHost);
        out.host = text;
        return out;
    }
    const qsizetype colon = text.indexOf(u':');
    out.host = colon < 0 ? text : text.left(colon);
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
        if (!v4.setAddress(out.host) || v4.protocol() != QAbstractSocket::IPv4Protocol ||
            out.host.count(u'.') != 3)
            return fail(AddressError::badHost);
        return out;
    }
    if (!validHostName(out.host)) return fail(AddressError::badHost);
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

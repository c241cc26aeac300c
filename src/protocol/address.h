#pragma once
// Addresses that a user types to reach a device without discovery, and the order in which a
// device's addresses are tried.

#include <QHostAddress>
#include <QList>
#include <QString>
#include <optional>

// The port a copy listens on when it has never listened before, and the one assumed when an
// address is given without a port.
inline constexpr quint16 kDefaultPort = 45827;

struct DeviceAddress {
    QString host;  // a host name, an IPv4 address, or an IPv6 address with its "%interface"
    std::optional<quint16> port;
    bool operator==(const DeviceAddress&) const = default;
    // "host:port", with brackets around an IPv6 address.
    QString toString(quint16 defaultPort = kDefaultPort) const;
};

enum class AddressError { empty, badPort, badHost, unclosedBracket };

// Reads "host", "host:port", "192.168.1.20", "192.168.1.20:45827", "fe80::1%eth0",
// "[fe80::1%eth0]" or "[fe80::1%eth0]:45827". Blanks around it are ignored. Nullopt with
// *error set for anything else.
std::optional<DeviceAddress> parseAddress(const QString& text, AddressError* error = nullptr);

// This device's addresses where other devices can reach it: every IPv4 address and every global
// or link-local IPv6 address (with its interface) of the interfaces that are up, loopback left
// out, in the order to try them.
QList<QHostAddress> localAddresses();
// How an address is written for a user: IPv6 with its interface ("fe80::1%eth0").
QString addressText(const QHostAddress& address);

// The order to try a device's addresses in: private IPv4 first, then link-local IPv6 (which
// needs its interface), then everything else; loopback last. The order within each group is
// kept.
QList<QHostAddress> orderAddresses(const QList<QHostAddress>& addresses);

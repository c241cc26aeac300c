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
    // In one spelling per address, so that what is kept for an address (its pinned key) is found
    // however it was typed: a host name in lower case, an IPv4 address in dotted decimal (an
    // IPv4-mapped IPv6 address too), an IPv6 address compressed in lower case with its
    // "%interface".
    QString host;
    std::optional<quint16> port;
    bool operator==(const DeviceAddress&) const = default;
    // "host:port", with brackets around an IPv6 address; parseAddress() reads it back as it was.
    QString toString(quint16 defaultPort = kDefaultPort) const;
};

enum class AddressError {
    empty,
    badPort,
    badHost,
    unclosedBracket,
    ipv6Port,    // an IPv6 address with a port but without brackets: "fe80::1%eth0:45828"
    oddNumeric,  // an IPv4 address in another spelling than four decimal numbers ("0x7f.0.0.1",
                 // "127.0.0.01", "127.1")
};

// Reads "host", "host:port", "192.168.1.20", "192.168.1.20:45827", "fe80::1%eth0",
// "[fe80::1%eth0]" or "[fe80::1%eth0]:45827" into its one spelling. Blanks around it are
// ignored. Nullopt with *error set for anything else.
std::optional<DeviceAddress> parseAddress(const QString& text, AddressError* error = nullptr);
// How `text` with an IPv6 address and a port is written so that it reads as such:
// "fe80::1%eth0:45828" gives "[fe80::1%eth0]:45828". Empty when it is not such a text.
QString bracketedIpv6(const QString& text);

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

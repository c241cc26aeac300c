#pragma once
// Advertising this device's service and finding the other copies on the local network.

#include <QHash>
#include <QList>
#include <QMap>
#include <QObject>
#include <QString>
#include <QStringList>
#include <functional>
#include <memory>
#include <optional>

#include "core/dnssd/backend.h"

inline const QString kServiceType = QStringLiteral("_tidewright._tcp");

// The protocol a device speaks: ours, or LocalSend's open one (phones, Windows, macOS).
enum class PeerProtocol { tidewright, localSend };

struct Peer {
    QString name;
    QString host;  // the address to try first
    int port = 0;
    int version = 2;
    std::optional<QString> key;
    // Every address the device was found at, in the order to try them (`host` first); empty when
    // `host` is the only one.
    QStringList addresses = {};
    // What the device speaks beyond the base protocol (TXT "x", see Ext); none for a device
    // that does not say.
    QStringList features = {};
    PeerProtocol protocol = PeerProtocol::tidewright;
    // A LocalSend device: the protocol version it announced ("2.1"), its fingerprint as it
    // announced it, and whether it takes HTTPS. `key` is that fingerprint in lower case only for
    // a device with HTTPS (the SHA-256 of its certificate, proved at every connection); without
    // it the fingerprint is any string, proves nothing and is no key.
    QString localSendVersion = {};
    QString fingerprint = {};
    bool https = true;
    bool operator==(const Peer&) const = default;

    bool isLocalSend() const { return protocol == PeerProtocol::localSend; }

    // Where to connect: every address, or `host` alone.
    QStringList hosts() const { return addresses.isEmpty() ? QStringList{host} : addresses; }
};

// Device names in the order people expect in a list: letters as the current language sorts
// them, ignoring case, and numbers by value ("Peer 2" before "Peer 10"); names that collate
// alike fall back to their code units, so the order never depends on the input's.
bool nameBefore(const QString& a, const QString& b);

class Discovery : public QObject {
    Q_OBJECT
public:
    // Advertises and browses through `backend`.
    explicit Discovery(std::unique_ptr<DnsSd::Backend> backend, QObject* parent = nullptr);
    ~Discovery() override;

    void advertise(const QString& name, quint16 port, const std::optional<QString>& key);
    void stopAdvertising();
    void browse();

    const QMap<QString, Peer>& peersByService() const { return m_peersByService; }
    const std::optional<QString>& ownServiceName() const { return m_ownServiceName; }
    // This device's key: a service that shows it is this device (under whatever name, even
    // while it is not advertised here), never listed. Devices are never left out for their
    // display name: two computers of the same name both see each other.
    void setOwnKey(const std::optional<QString>& key);

    std::function<void(const QList<Peer>&)> onPeers;
    std::function<void(const QString&)> onServiceName;
    // The advertisement cannot be made (the DNS-SD service is away or refused it). It is made
    // again by itself once the service is back, which onServiceName then reports.
    std::function<void(const QString& reason)> onAdvertiseFailed;

    // The peer that a resolved service describes: display name from TXT "n" (else the instance
    // name), version from "v" (else 2), key from "k" only for version 4 and up and 64 characters.
    static Peer peerFrom(const DnsSd::ResolvedService& service);

private:
    void onResolved(const DnsSd::ResolvedService& service);
    void onLost(const QString& name);
    void onResolveFailed(const QString& name);
    void _resolve(const QString& service, DnsSd::Browser* browser, int attempt);
    void _emit();

    // The resolution chain in progress for one instance name of the current browser.
    struct Resolving {
        int attempt = 0;
        quint64 chain = 0;     // a new "found" starts a new chain and abandons the old one
        bool waiting = false;  // between a failure and the next attempt
    };

    QMap<QString, Peer> m_peersByService;
    std::optional<QString> m_ownServiceName;
    std::optional<QString> m_ownKey;
    std::unique_ptr<DnsSd::Backend> m_backend;
    // Declared after the backend so that they go first.
    std::unique_ptr<DnsSd::Registration> m_broadcast;
    std::unique_ptr<DnsSd::Browser> m_browser;
    QHash<QString, Resolving> m_resolving;
    quint64 m_nextChain = 0;
};

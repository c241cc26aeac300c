#pragma once
// Advertising this device's service and finding the other copies on the local network.

#include <QMap>
#include <QObject>
#include <QString>
#include <functional>
#include <memory>
#include <optional>

#include "dnssd/backend.h"

inline const QString kServiceType = QStringLiteral("_tidewright._tcp");

struct Peer {
    QString name;
    QString host;
    int port = 0;
    int version = 2;
    std::optional<QString> key;
    bool operator==(const Peer&) const = default;
};

class Discovery : public QObject {
    Q_OBJECT
public:
    // Uses `backend` for DNS-SD (the system's Avahi daemon when null).
    explicit Discovery(std::unique_ptr<DnsSd::Backend> backend = nullptr,
                       QObject* parent = nullptr);
    ~Discovery() override;

    void advertise(const QString& name, quint16 port, const std::optional<QString>& key);
    void stopAdvertising();
    void browse();

    const QMap<QString, Peer>& peersByService() const { return m_peersByService; }
    const std::optional<QString>& ownServiceName() const { return m_ownServiceName; }

    std::function<void(const QList<Peer>&)> onPeers;
    std::function<void(const QString&)> onServiceName;

private:
    QMap<QString, Peer> m_peersByService;
    std::optional<QString> m_ownServiceName;
    std::unique_ptr<DnsSd::Backend> m_backend;
    // The discovery implementation adds its handles here.
};

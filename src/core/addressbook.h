#pragma once
// Devices added by address, for networks where discovery does not reach them: each one's address
// as the user typed it, kept in the settings store, and whether it answers. A device counts as
// online while a TLS handshake with its address succeeds; that is checked now and then, never
// more often than every kCheckEveryMs.

#include <QMap>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QTimer>

#include "core/discovery.h"
#include "core/truststore.h"

class KeyProbe;
class SettingsStore;

class AddressBook : public QObject {
    Q_OBJECT
public:
    static inline const QString kSettingsKey = QStringLiteral("deviceAddresses");
    static constexpr int kCheckEveryMs = 30000;

    explicit AddressBook(QObject* parent = nullptr);
    ~AddressBook() override;

    // Reads the addresses; a value that is not a JSON object of strings reads as none. Devices
    // no longer in the book go offline; new ones are checked once checking has started.
    void load(const SettingsStore& store);
    // Keeps `address` ("host", "host:port", "[v6%if]:port") for `name` and writes the book;
    // false when the write failed. `seen` is the device as it just answered, online from now.
    bool add(const QString& name, const QString& address, const Peer& seen, SettingsStore& store);
    bool remove(const QString& name, SettingsStore& store);
    bool clear(SettingsStore& store);

    const OrderedMap& entries() const { return m_entries; }
    std::optional<QString> address(const QString& name) const { return m_entries.value(name); }
    // The devices that answered at their last check, with the key they showed.
    const QMap<QString, Peer>& online() const { return m_online; }

    // Checks every address now, then every kCheckEveryMs.
    void startChecking();

signals:
    void changed();

private:
    void checkAll();
    void check(const QString& name, const QString& address);
    void setOnline(const QString& name, const std::optional<Peer>& peer);

    OrderedMap m_entries;
    QMap<QString, Peer> m_online;
    QMap<QString, QPointer<KeyProbe>> m_probes;
    QTimer m_timer;
};

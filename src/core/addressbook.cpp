/*
 * Keeps a list of named device addresses in the settings and tracks which of them answer. The
 * saved list is the reference: load() replaces the one in memory, and edits are written back
 * through the store. Once startChecking() has run, a timer probes each address, and an answer
 * turns the entry into a Peer carrying the key it returned. Probes under way and online peers are
 * both held by name, so an entry that changes or goes must drop both. Each change of online state
 * passes through setOnline(), which emits changed().
 */
#include "core/addressbook.h"

#include "core/settingsstore.h"
#include "protocol/address.h"
#include "protocol/keyprobe.h"
#include "util/timing.h"

AddressBook::AddressBook(QObject* parent) : QObject(parent) {
    connect(&m_timer, &QTimer::timeout, this, &AddressBook::checkAll);
}

// The probes are also children of this object, but QObject would delete them only after the
// members their callbacks use are gone.
AddressBook::~AddressBook() {
    for (const QPointer<KeyProbe>& probe : std::as_const(m_probes)) delete probe.data();
}

void AddressBook::load(const SettingsStore& store) {
    const QVariant value = store.value(kSettingsKey);
    const OrderedMap before = m_entries;
    m_entries = value.isValid() ? OrderedMap::fromJson(value.toString()).value_or(OrderedMap())
                                : OrderedMap();
    // An entry that is gone or has a new address loses its probe and online state, as both belong
    // to the old address. If B moves from one address to another while A stays, only B is reset,
    // then checked again below.
    for (const auto& [name, address] : before.entries()) {
        if (m_entries.value(name) == address) continue;
        delete m_probes.take(name).data();
        setOnline(name, std::nullopt);
    }
    // Before startChecking() a load only fills the list and probes nothing.
    if (!m_timer.isActive()) return;
    for (const auto& [name, address] : m_entries.entries())
        if (before.value(name) != address) check(name, address);
}

// Each change is made to what is stored now (SettingsStore::change).
bool AddressBook::add(const QString& name, const QString& address, const Peer& seen,
                      SettingsStore& store) {
    const bool kept = store.change([&] {
        if (store.isOpen()) load(store);
        m_entries.set(name, address);
        return store.write(kSettingsKey, m_entries.toJson());
    });
    // The peer just seen counts as online at once, even when the write failed and false is
    // returned.
    setOnline(name, seen);
    return kept;
}

bool AddressBook::remove(const QString& name, SettingsStore& store) {
    return store.change([&] {
        if (store.isOpen()) load(store);
        // Removing an unknown name succeeds without a write.
        if (!m_entries.value(name)) return true;
        OrderedMap kept;
        for (const auto& [key, value] : m_entries.entries())
            if (key != name) kept.set(key, value);
        m_entries = kept;
        delete m_probes.take(name).data();
        setOnline(name, std::nullopt);
        return store.write(kSettingsKey, m_entries.toJson());
    });
}

bool AddressBook::clear(SettingsStore& store) {
    return store.change([&] {
        for (const QString& name : m_entries.keys()) {
            delete m_probes.take(name).data();
            setOnline(name, std::nullopt);
        }
        m_entries.clear();
        return store.write(kSettingsKey, m_entries.toJson());
    });
}

void AddressBook::startChecking() {
    m_timer.start(Timing::ms(kCheckEveryMs));
    checkAll();
}

void AddressBook::checkAll() {
    for (const auto& [name, address] : m_entries.entries()) check(name, address);
}

void AddressBook::check(const QString& name, const QString& address) {
    // A QPointer turns null when its probe is deleted, so a dead probe does not block the next
    // check.
    if (m_probes.value(name)) return;  // the last check is still under way
    const std::optional<DeviceAddress> parsed = parseAddress(address);
    if (!parsed) {
        setOnline(name, std::nullopt);
        return;
    }
    const DeviceAddress where = *parsed;
    m_probes.insert(name, new KeyProbe(
                              where.host, where.port.value_or(kDefaultPort),
                              [this, name, where](const std::optional<QString>& key,
                                                  const std::optional<TransferError>&) {
                                  // Taken out first, whatever the result, so that the next round
                                  // can probe this name again.
                                  const QPointer<KeyProbe> probe = m_probes.take(name);
                                  if (!m_entries.value(name)) return;
                                  if (!key) {
                                      setOnline(name, std::nullopt);
                                      return;
                                  }
                                  Peer peer;
                                  peer.name = name;
                                  peer.host = where.host;
                                  peer.port = where.port.value_or(kDefaultPort);
                                  peer.version = 4;
                                  peer.key = key;
                                  if (probe) peer.features = probe->words();
                                  setOnline(name, peer);
                              },
                              this));
}

void AddressBook::setOnline(const QString& name, const std::optional<Peer>& peer) {
    if (peer) {
        if (m_online.value(name) == *peer) return;
        m_online.insert(name, *peer);
    } else if (m_online.remove(name) == 0) {
        // Already offline: a device that stays silent for several rounds is announced once.
        return;
    }
    emit changed();
}

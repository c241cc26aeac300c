#pragma once
// Whom this device trusts for receiving (keys, with the names they had when trusted) and which
// key each device name had at the first successful send to it. Kept in the settings store.

#include <QDateTime>
#include <QList>
#include <QPair>
#include <QString>
#include <QStringList>
#include <optional>

class SettingsStore;

// Insertion-ordered string map with compact JSON text in that order.
class OrderedMap {
public:
    const QList<QPair<QString, QString>>& entries() const { return m_entries; }
    std::optional<QString> value(const QString& key) const;
    void set(const QString& key, const QString& value);  // replaces in place or appends
    QStringList keys() const;
    bool isEmpty() const { return m_entries.isEmpty(); }
    int size() const { return int(m_entries.size()); }
    void clear() { m_entries.clear(); }
    QString toJson() const;
    // A JSON object whose values are all strings, keys in text order; nullopt otherwise.
    static std::optional<OrderedMap> fromJson(const QString& text);
    bool operator==(const OrderedMap&) const = default;

private:
    QList<QPair<QString, QString>> m_entries;
};

class TrustStore {
public:
    // Settings keys.
    static inline const QString kTrusted = QStringLiteral("trusted");
    static inline const QString kTrustedNames = QStringLiteral("trustedNames");
    static inline const QString kKnownKeys = QStringLiteral("knownKeys");
    // When the user last withdrew trust (milliseconds since the epoch): a transfer accepted
    // before then is not continued without asking again.
    static inline const QString kWithdrawnAt = QStringLiteral("trustWithdrawnAt");

    // Reads the three collections. A bad "trustedNames" leaves both maps empty; a bad
    // "knownKeys" leaves only the pinned keys empty.
    void load(const SettingsStore& store);

    const QStringList& trusted() const { return m_trusted; }
    const OrderedMap& trustedNames() const { return m_trustedNames; }
    const OrderedMap& knownKeys() const { return m_knownKeys; }

    bool isTrusted(const std::optional<QString>& key) const {
        return key && m_trusted.contains(*key);
    }
    // Trusts `key` under `name` (replacing an earlier name) in what is stored now, and writes
    // what changed; the writes are not checked.
    void trust(const QString& key, const QString& name, SettingsStore& store);

    std::optional<QString> pinnedKey(const QString& deviceName) const {
        return m_knownKeys.value(deviceName);
    }
    // Pins `key` for `deviceName` in what is stored now and writes the pinned keys when that
    // changed them; false when that write failed.
    bool pin(const QString& deviceName, const QString& key, SettingsStore& store);

    // Forgets everything and writes the empty collections in order, stopping at the first
    // write that fails; false then. The time of it is written first.
    bool clear(SettingsStore& store);
    // When trust was last withdrawn; invalid when never.
    const QDateTime& withdrawnAt() const { return m_withdrawnAt; }

    // "Office, 3fa9c21b": each trusted key's name, or its first 8 characters.
    QString display() const;

private:
    QStringList m_trusted;
    OrderedMap m_trustedNames;
    OrderedMap m_knownKeys;
    QDateTime m_withdrawnAt;
};

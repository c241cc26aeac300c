#pragma once
// Whom this device trusts for receiving (keys, with the names they had when trusted) and which
// key each device name had at the first successful send to it. Kept in the settings store.

#include <QDateTime>
#include <QList>
#include <QMap>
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
    // The name each renamed device had before, by its key: {"<key>": {"name": "Old", "at": ms}}.
    static inline const QString kFormerNames = QStringLiteral("formerNames");
    // How long a device's former name is shown beside its new one.
    static constexpr qint64 kFormerNameMs = 14LL * 24 * 3600 * 1000;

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

    // The names other than `name` that `key` is pinned for: the names a device had before it
    // renamed itself (a pin is made under the name of the first send, so a device sent to
    // before and after a rename holds two).
    QStringList otherNamesOf(const QString& key, const QString& name) const;
    // The device of `key` is called `name` now: its pins under other names become one pin under
    // `name` (in the place of the first), the name it is trusted under follows, and the name it
    // had is kept as its former one. Runs inside SettingsStore::change, on what is stored now;
    // false when a write failed. Nothing changes when `name` is pinned for another key.
    bool follow(const QString& key, const QString& name, SettingsStore& store);

    struct FormerName {
        QString name;
        QDateTime at;
        bool operator==(const FormerName&) const = default;
    };
    // The name the device of `key` had before its last rename, while it is recent (`now` minus
    // kFormerNameMs or later).
    std::optional<QString> formerName(const QString& key, const QDateTime& now) const;
    const QMap<QString, FormerName>& formerNames() const { return m_formerNames; }
    // The name a device is pinned under now that was called `former` before its last rename,
    // while that rename is recent; nullopt when `former` is pinned itself or no such rename is
    // known (or several devices had that name).
    std::optional<QString> renamedFrom(const QString& former, const QDateTime& now) const;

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
    QMap<QString, FormerName> m_formerNames;
};

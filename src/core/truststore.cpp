/*
 * Keeps trust and pin records as in-memory copies of settings entries. load() fills the copies,
 * and the queries read only them, so load() has to run before an answer reflects the store.
 * trust() and pin() reload inside SettingsStore::change, alter one entry and write back just the
 * collection that changed; follow() does likewise but relies on its caller for the change. The
 * name and pin maps depend on order, because follow() takes the first pin as the oldest name.
 * QJsonObject sorts its keys, so OrderedMap writes and reads that order itself.
 */
#include "core/truststore.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include "core/settingsstore.h"
#include "util/json.h"

namespace {

// Reads one JSON string token starting at text[pos] == '"'; moves pos past it.
std::optional<QString> readJsonString(const QString& text, qsizetype& pos) {
    if (pos >= text.size() || text[pos] != u'"') return std::nullopt;
    qsizetype end = pos + 1;
    // A backslash skips the character after it, so the quote in \" does not end the token. A
    // backslash at the very end pushes `end` past the text, which the check below catches.
    while (end < text.size() && text[end] != u'"') {
        if (text[end] == u'\\') ++end;
        ++end;
    }
    if (end >= text.size()) return std::nullopt;
    const QString token = text.mid(pos, end - pos + 1);
    pos = end + 1;
    // Decoding the escapes is left to Qt's parser, which takes only an array or object at the top
    // level, hence the brackets. `pos` has moved by now even if this fails; the caller gives up
    // then.
    const QJsonDocument doc = QJsonDocument::fromJson(("[" + token + "]").toUtf8());
    if (!doc.isArray() || doc.array().size() != 1 || !doc.array().at(0).isString())
        return std::nullopt;
    return doc.array().at(0).toString();
}

void skipSpace(const QString& text, qsizetype& pos) {
    while (pos < text.size() &&
           (text[pos] == u' ' || text[pos] == u'\t' || text[pos] == u'\n' || text[pos] == u'\r'))
        ++pos;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// OrderedMap

std::optional<QString> OrderedMap::value(const QString& key) const {
    for (const auto& [k, v] : m_entries)
        if (k == key) return v;
    return std::nullopt;
}

void OrderedMap::set(const QString& key, const QString& value) {
    // An existing key keeps its place, so the order is that of first insertion, not of last
    // change.
    for (auto& entry : m_entries) {
        if (entry.first == key) {
            entry.second = value;
            return;
        }
    }
    m_entries.append({key, value});
}

QStringList OrderedMap::keys() const {
    QStringList result;
    for (const auto& entry : m_entries) result.append(entry.first);
    return result;
}

// Built by hand so that the entries come out in their own order: b=1, then a=2 gives
// {"b":"1","a":"2"}, where a QJsonObject would put "a" first.
QString OrderedMap::toJson() const {
    QByteArray text = "{";
    bool first = true;
    for (const auto& [k, v] : m_entries) {
        if (!first) text += ',';
        first = false;
        Json::appendString(text, k);
        text += ':';
        Json::appendString(text, v);
    }
    return QString::fromUtf8(text + '}');
}

std::optional<OrderedMap> OrderedMap::fromJson(const QString& text) {
    // Validate with the real parser, then walk the text again for the key order.
    const QJsonDocument doc = QJsonDocument::fromJson(text.toUtf8());
    if (!doc.isObject()) return std::nullopt;
    const QJsonObject object = doc.object();
    for (auto it = object.begin(); it != object.end(); ++it)
        if (!it.value().isString()) return std::nullopt;

    OrderedMap map;
    qsizetype pos = 0;
    skipSpace(text, pos);
    if (pos >= text.size() || text[pos] != u'{') return std::nullopt;
    ++pos;
    skipSpace(text, pos);
    // The empty object is settled here because the loop below insists on a key in each round.
    if (pos < text.size() && text[pos] == u'}') return map;
    // Each round takes one "key":"value" pair and the comma or brace after it. {"b":"1","a":"2"}
    // yields b in the first round, goes on at the comma, yields a, and returns at the brace.
    while (pos < text.size()) {
        skipSpace(text, pos);
        const auto key = readJsonString(text, pos);
        if (!key) return std::nullopt;
        skipSpace(text, pos);
        if (pos >= text.size() || text[pos] != u':') return std::nullopt;
        ++pos;
        skipSpace(text, pos);
        // Read to move `pos` past the value and to check it; the text stored comes from the parsed
        // object.
        const auto value = readJsonString(text, pos);
        if (!value) return std::nullopt;
        map.set(*key, object.value(*key).toString());  // a repeated key keeps the parser's value
        skipSpace(text, pos);
        if (pos < text.size() && text[pos] == u',') {
            ++pos;
            continue;
        }
        if (pos < text.size() && text[pos] == u'}') return map;
        return std::nullopt;
    }
    return std::nullopt;
}

// ---------------------------------------------------------------------------------------------
// TrustStore

void TrustStore::load(const SettingsStore& store) {
    m_trusted = store.value(kTrusted).toStringList();
    bool valid = false;
    const qint64 withdrawn = store.value(kWithdrawnAt).toLongLong(&valid);
    m_withdrawnAt = valid ? QDateTime::fromMSecsSinceEpoch(withdrawn) : QDateTime();
    // Emptied before the early returns below, so that a setting that cannot be read does not leave
    // entries of a previous load() standing.
    m_trustedNames.clear();
    m_knownKeys.clear();
    m_formerNames.clear();
    // Read with suspicion: an entry that does not look right is left out.
    const QJsonObject former =
        QJsonDocument::fromJson(store.value(kFormerNames).toString().toUtf8()).object();
    for (auto it = former.begin(); it != former.end(); ++it) {
        const QJsonObject entry = it.value().toObject();
        const QString name = entry.value(QLatin1String("name")).toString();
        // A missing or non-numeric time becomes -1 and fails the test below. An entry that is no
        // object reads as an empty one and fails on its name.
        const double at = entry.value(QLatin1String("at")).toDouble(-1);
        if (!name.isEmpty() && at >= 0)
            m_formerNames.insert(it.key(), {name, QDateTime::fromMSecsSinceEpoch(qint64(at))});
    }
    // A setting that was never written counts as an empty map and loading goes on; only one that
    // is there and cannot be parsed stops it.
    const QVariant names = store.value(kTrustedNames);
    const auto trustedNames = OrderedMap::fromJson(names.isValid() ? names.toString() : "{}");
    if (!trustedNames) return;
    m_trustedNames = *trustedNames;
    const QVariant keys = store.value(kKnownKeys);
    const auto knownKeys = OrderedMap::fromJson(keys.isValid() ? keys.toString() : "{}");
    if (!knownKeys) return;
    m_knownKeys = *knownKeys;
}

// Each change is made to what is stored now, one entry at a time, so that another process's
// changes made meanwhile stay (SettingsStore::change).
void TrustStore::trust(const QString& key, const QString& name, SettingsStore& store) {
    store.change([&] {
        if (store.isOpen()) load(store);
        if (!m_trusted.contains(key)) {
            m_trusted.append(key);
            store.write(kTrusted, m_trusted);
        }
        // A key without a name compares as different from any name, so a trusted key that lacks
        // one gets it here too.
        if (m_trustedNames.value(key) != name) {
            m_trustedNames.set(key, name);
            store.write(kTrustedNames, m_trustedNames.toJson());
        }
        return true;
    });
}

bool TrustStore::pin(const QString& deviceName, const QString& key, SettingsStore& store) {
    return store.change([&] {
        if (store.isOpen()) load(store);
        // A name not pinned yet compares as different and goes on to the write. A name pinned for
        // another key gets the new key, in the same place in the order.
        if (m_knownKeys.value(deviceName) == key) return true;  // nothing to write
        m_knownKeys.set(deviceName, key);
        return store.write(kKnownKeys, m_knownKeys.toJson());
    });
}

QStringList TrustStore::otherNamesOf(const QString& key, const QString& name) const {
    QStringList names;
    // The names come out in pin order, which follow() counts on when it takes the first.
    for (const auto& [pinned, pinnedKey] : m_knownKeys.entries())
        if (pinnedKey == key && pinned != name) names.append(pinned);
    return names;
}

bool TrustStore::follow(const QString& key, const QString& name, SettingsStore& store) {
    load(store);
    const QStringList before = otherNamesOf(key, name);
    const std::optional<QString> trustedAs = m_trustedNames.value(key);
    const bool trustMoves = trustedAs && *trustedAs != name;
    // After a rename has been stored, a later call with the same name ends here, so the time of
    // the former name is not renewed with each call. True, because false stands for a failed
    // write.
    if (before.isEmpty() && !trustMoves) return true;
    // Going on would overwrite the pin of the other device that holds this name.
    if (const auto held = m_knownKeys.value(name); held && *held != key) return true;
    bool kept = true;
    if (!before.isEmpty()) {
        OrderedMap pins;
        for (const auto& [pinned, pinnedKey] : m_knownKeys.entries()) {
            // Dropped because the renamed entry brings it back in the place of the first old name;
            // the check above ensured that it holds the same key. With New as `name`, Old=K,
            // Desk=D, New=K becomes New=K, Desk=D.
            if (pinned == name) continue;
            pins.set(before.contains(pinned) ? name : pinned, pinnedKey);
        }
        m_knownKeys = pins;
        kept = store.write(kKnownKeys, m_knownKeys.toJson());
    }
    if (trustMoves) {
        m_trustedNames.set(key, name);
        // The write stands before `kept`, so it runs even when the one before it failed. The last
        // write below does the same.
        kept = store.write(kTrustedNames, m_trustedNames.toJson()) && kept;
    }
    // The first name pinned is the one the user has known it by longest.
    const QDateTime now = QDateTime::currentDateTime();
    // Expired entries of all devices go here, which keeps the stored list from growing with each
    // rename.
    m_formerNames.removeIf(
        [&](const auto& entry) { return entry->at.msecsTo(now) > kFormerNameMs; });
    // With no other pins, only a moved trust name can have led here, so `trustedAs` is set. An
    // earlier former name of this key is replaced: one is kept per key.
    m_formerNames.insert(key, {before.isEmpty() ? *trustedAs : before.first(), now});
    QJsonObject former;
    for (auto it = m_formerNames.cbegin(); it != m_formerNames.cend(); ++it)
        former.insert(it.key(),
                      QJsonObject{{QStringLiteral("name"), it->name},
                                  {QStringLiteral("at"), double(it->at.toMSecsSinceEpoch())}});
    const QByteArray text = QJsonDocument(former).toJson(QJsonDocument::Compact);
    return store.write(kFormerNames, QString::fromUtf8(text)) && kept;
}

std::optional<QString> TrustStore::formerName(const QString& key, const QDateTime& now) const {
    const auto it = m_formerNames.constFind(key);
    // Expired entries stay in the map until the next rename, so the age is tested here as well.
    // Exactly 14 days still counts as recent.
    if (it == m_formerNames.cend() || it->at.msecsTo(now) > kFormerNameMs) return std::nullopt;
    return it->name;
}

std::optional<QString> TrustStore::renamedFrom(const QString& former, const QDateTime& now) const {
    // The name is in use as it stands, so it means its present holder and not a device that gave
    // it up.
    if (m_knownKeys.value(former)) return std::nullopt;
    std::optional<QString> found;
    for (const auto& [name, key] : m_knownKeys.entries()) {
        if (formerName(key, now) != former) continue;
        // Which of two matches is meant cannot be told, so neither is returned. The loop runs
        // through all pins for this reason.
        if (found) return std::nullopt;
        found = name;
    }
    return found;
}

bool TrustStore::clear(SettingsStore& store) {
    return store.change([&] {
        // Memory is emptied before the first write, so this object trusts no key even when a write
        // fails, until something is loaded or trusted again.
        m_formerNames.clear();
        m_trusted = QStringList();
        m_trustedNames = OrderedMap();
        m_knownKeys = OrderedMap();
        m_withdrawnAt = QDateTime::currentDateTime();
        return store.write(kWithdrawnAt, m_withdrawnAt.toMSecsSinceEpoch()) &&
               store.write(kTrusted, QStringList()) &&
               store.write(kTrustedNames, QStringLiteral("{}")) &&
               store.write(kKnownKeys, QStringLiteral("{}")) &&
               store.write(kFormerNames, QStringLiteral("{}"));
    });
}

// Follows the order in which keys were trusted. A key can lack a name when the stored names could
// not be read.
QString TrustStore::display() const {
    QStringList parts;
    for (const QString& key : m_trusted) {
        const auto name = m_trustedNames.value(key);
        parts.append(name ? *name : key.left(8));
    }
    return parts.join(QStringLiteral(", "));
}

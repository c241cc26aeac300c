#include "core/settingsstore.h"

bool SettingsStore::open() {
    m_settings = m_open();
    return m_settings->status() == QSettings::NoError;
}

QVariant SettingsStore::value(const QString& key) const {
    return m_settings ? m_settings->value(key) : QVariant();
}

bool SettingsStore::contains(const QString& key) const {
    return m_settings && m_settings->contains(key);
}

bool SettingsStore::write(const QString& key, const QVariant& value) {
    if (!m_settings) return true;  // not yet available: the change lives in memory
    // A settings object keeps reporting its first failure whatever later writes do, so a write
    // after a failed one starts on a fresh object.
    if (m_settings->status() != QSettings::NoError) m_settings = m_open();
    m_settings->setValue(key, value);
    m_settings->sync();
    const bool kept = m_settings->status() == QSettings::NoError;
    if (onWrite) onWrite(kept);
    return kept;
}

QString SettingsStore::fileName() const {
    return m_settings ? m_settings->fileName() : QString();
}

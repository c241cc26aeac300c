#include "core/settingsstore.h"

#include <QDir>
#include <QFileInfo>
#include <QLockFile>

namespace {
// Changes of this user's processes wait for each other this long at most (each holds the lock
// for one read and one write of a small file).
constexpr int kChangeLockMs = 2000;
}  // namespace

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

bool SettingsStore::change(const std::function<bool()>& change) {
    if (!m_settings) return change();
    // The first change of a fresh account comes before the settings folder exists: the lock
    // needs it (a lock that cannot be made does not wait, and two first changes would race).
    const QString file = m_settings->fileName();
    QDir().mkpath(QFileInfo(file).absolutePath());
    QLockFile lock(file + QStringLiteral(".change-lock"));
    lock.setStaleLockTime(10000);
    // Without the lock (a folder that cannot take it) the change is still made, on a fresh read.
    const bool locked = lock.tryLock(kChangeLockMs);
    reload();
    const bool done = change();
    if (locked) lock.unlock();
    return done;
}

void SettingsStore::reload() {
    if (!m_settings) return;
    if (m_settings->status() != QSettings::NoError) m_settings = m_open();
    m_settings->sync();
}

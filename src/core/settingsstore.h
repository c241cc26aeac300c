#pragma once
// The app's key-value settings, read at start-up and written one whole value at a time.

#include <QSettings>
#include <QString>
#include <QVariant>
#include <functional>
#include <memory>

class SettingsStore {
public:
    using Open = std::function<std::unique_ptr<QSettings>()>;

    explicit SettingsStore(Open open) : m_open(std::move(open)) {}

    // Opens the store; false when what it holds cannot be read (it is then read as empty, and
    // writes are still tried).
    bool open();
    // Until open() the store is not available: values are absent and writes are skipped.
    bool isOpen() const { return m_settings != nullptr; }

    QVariant value(const QString& key) const;
    bool contains(const QString& key) const;
    // Writes `value` under `key` and makes sure it reached the disk. Each write is judged on
    // its own, whatever became of the writes before it. True while the store is not open.
    bool write(const QString& key, const QVariant& value);
    QString fileName() const;

    // Runs `change` on what is stored now (what another process of this user wrote meanwhile
    // included), under a lock that those processes take for their changes too: a value that
    // holds a whole collection is read, changed in one entry and written back, and two changes
    // made at once both stay. Returns what `change` returns.
    bool change(const std::function<bool()>& change);
    // Reads the file again: what another process wrote since is seen from now on.
    void reload();

    // Told after every write that reached the store: true when it was kept.
    std::function<void(bool kept)> onWrite;

private:
    Open m_open;
    std::unique_ptr<QSettings> m_settings;
};

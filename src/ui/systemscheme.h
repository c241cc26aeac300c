#pragma once
// The desktop's light or dark preference, from the freedesktop settings portal
// (org.freedesktop.appearance color-scheme: 1 prefers dark, 2 prefers light, 0 none), followed as
// it changes. Light where no portal answers.

#include <QDBusVariant>  // complete: the slot below is matched to the signal by its types
#include <QObject>

namespace panel {

class SystemScheme : public QObject {
    Q_OBJECT
public:
    explicit SystemScheme(QObject* parent = nullptr);
    bool dark() const { return m_dark; }

signals:
    void darkChanged();

public slots:
    // The portal's SettingChanged signal (D-Bus delivers only to public slots).
    void settingChanged(const QString& group, const QString& key, const QDBusVariant& value);

private:
    void apply(const QVariant& value);
    bool m_dark = false;
};

}  // namespace panel

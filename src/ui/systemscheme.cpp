/*
 * Asks the settings portal once for the colour scheme and then follows its change signal. Both the
 * reply and the signal end in apply(), which unwraps the value and emits darkChanged() only on a
 * real change. Without a session bus the object stays light.
 */
#include "ui/systemscheme.h"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusVariant>

namespace panel {

namespace {
const QString kPortal = QStringLiteral("org.freedesktop.portal.Desktop");
const QString kPath = QStringLiteral("/org/freedesktop/portal/desktop");
const QString kInterface = QStringLiteral("org.freedesktop.portal.Settings");
const QString kGroup = QStringLiteral("org.freedesktop.appearance");
const QString kKey = QStringLiteral("color-scheme");
}  // namespace

SystemScheme::SystemScheme(QObject* parent) : QObject(parent) {
    QDBusConnection bus = QDBusConnection::sessionBus();
    if (!bus.isConnected()) return;
    // The slot's argument type must be known by id before D-Bus can match the signal to it.
    qRegisterMetaType<QDBusVariant>();
    // Subscribed before the value is read, so that a change made in between is not missed.
    bus.connect(kPortal, kPath, kInterface, QStringLiteral("SettingChanged"), this,
                SLOT(settingChanged(QString, QString, QDBusVariant)));
    QDBusMessage call =
        QDBusMessage::createMethodCall(kPortal, kPath, kInterface, QStringLiteral("Read"));
    call << kGroup << kKey;
    auto* watcher = new QDBusPendingCallWatcher(bus.asyncCall(call), this);
    connect(watcher, &QDBusPendingCallWatcher::finished, this, [this](QDBusPendingCallWatcher* w) {
        // An error or empty reply leaves the current value as it is.
        const QDBusMessage reply = w->reply();
        if (reply.type() == QDBusMessage::ReplyMessage && !reply.arguments().isEmpty())
            apply(reply.arguments().first());
        w->deleteLater();
    });
}

void SystemScheme::settingChanged(const QString& group, const QString& key,
                                  const QDBusVariant& value) {
    // The portal sends this signal for other settings as well.
    if (group == kGroup && key == kKey) apply(value.variant());
}

void SystemScheme::apply(const QVariant& value) {
    // Read() wraps the value in one or two variants.
    QVariant v = value;
    // Peels off as many layers as there are, so the signal's bare value and the wrapped reply both
    // work.
    while (v.canConvert<QDBusVariant>() && v.userType() == qMetaTypeId<QDBusVariant>())
        v = v.value<QDBusVariant>().variant();
    // Only 1 is dark; 0, 2 and values that don't convert to a number give light.
    const bool dark = v.toUInt() == 1;
    if (dark == m_dark) return;
    m_dark = dark;
    emit darkChanged();
}

}  // namespace panel

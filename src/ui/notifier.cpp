#include "ui/notifier.h"

#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QDBusVariant>
#include <QVariantMap>

namespace panel {

namespace {
const QString kService = QStringLiteral("org.freedesktop.Notifications");
const QString kPath = QStringLiteral("/org/freedesktop/Notifications");
const QString kInterface = QStringLiteral("org.freedesktop.Notifications");
}  // namespace

Notifier::Notifier(QDBusConnection bus, QObject* parent) : QObject(parent), m_bus(std::move(bus)) {
    if (!m_bus.isConnected()) return;
    m_bus.connect(kService, kPath, kInterface, QStringLiteral("ActionInvoked"), this,
                  SLOT(onActionInvoked(uint, QString)));
    m_bus.connect(kService, kPath, kInterface, QStringLiteral("NotificationClosed"), this,
                  SLOT(onClosed(uint, uint)));
    const QDBusMessage call = QDBusMessage::createMethodCall(kService, kPath, kInterface,
                                                             QStringLiteral("GetCapabilities"));
    auto* watcher = new QDBusPendingCallWatcher(m_bus.asyncCall(call), this);
    connect(watcher, &QDBusPendingCallWatcher::finished, this, [this](QDBusPendingCallWatcher* w) {
        const QDBusPendingReply<QStringList> reply = *w;
        if (!reply.isError()) {
            m_available = true;
            m_capabilities = reply.value();
        }
        w->deleteLater();
        emit ready();
    });
}

// A service that reads markup in the body would take "<b>" in a file name for bold: such
// characters are written as entities there, and left alone where they are shown as they are.
QString Notifier::text(const QString& plain) const {
    if (!m_capabilities.contains(QStringLiteral("body-markup"))) return plain;
    return plain.toHtmlEscaped();
}

bool Notifier::show(const QString& tag, const QString& title, const QString& body,
                    const Actions& actions) {
    if (!m_available) return false;
    QStringList list;
    if (showsActions())
        for (const auto& [key, label] : actions) list << key << label;
    QVariantMap hints;
    hints.insert(QStringLiteral("desktop-entry"), QStringLiteral("tidewright"));
    QDBusMessage call =
        QDBusMessage::createMethodCall(kService, kPath, kInterface, QStringLiteral("Notify"));
    call << QStringLiteral("Tidewright") << m_ids.value(tag, 0u) << QStringLiteral("tidewright")
         << title << text(body) << list << hints << -1;
    const quint64 request = ++m_nextRequest;
    m_pending.insert(tag, request);
    auto* watcher = new QDBusPendingCallWatcher(m_bus.asyncCall(call), this);
    connect(watcher, &QDBusPendingCallWatcher::finished, this,
            [this, tag, request](QDBusPendingCallWatcher* w) {
                const QDBusPendingReply<uint> reply = *w;
                w->deleteLater();
                if (m_pending.value(tag) != request) return;  // shown again, or closed since
                m_pending.remove(tag);
                if (!reply.isError()) m_ids.insert(tag, reply.value());
            });
    return true;
}

void Notifier::close(const QString& tag) {
    m_pending.remove(tag);
    const auto it = m_ids.find(tag);
    if (it == m_ids.end()) return;
    QDBusMessage call = QDBusMessage::createMethodCall(kService, kPath, kInterface,
                                                       QStringLiteral("CloseNotification"));
    call << *it;
    m_ids.erase(it);
    m_bus.asyncCall(call);
}

void Notifier::onActionInvoked(uint id, const QString& action) {
    for (auto it = m_ids.cbegin(); it != m_ids.cend(); ++it)
        if (it.value() == id) emit actionInvoked(it.key(), action);
}

void Notifier::onClosed(uint id, uint) {
    for (auto it = m_ids.begin(); it != m_ids.end(); ++it) {
        if (it.value() != id) continue;
        const QString tag = it.key();
        m_ids.erase(it);
        emit closed(tag);
        return;
    }
}

}  // namespace panel

#include "ui/notifier.h"

#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QDBusServiceWatcher>
#include <QDBusVariant>
#include <QVariantMap>

#include "l10n/l10n.h"

namespace panel {

namespace {
const QString kService = QStringLiteral("org.freedesktop.Notifications");
const QString kPath = QStringLiteral("/org/freedesktop/Notifications");
const QString kInterface = QStringLiteral("org.freedesktop.Notifications");
}  // namespace

Notifier::Notifier(QDBusConnection bus, QObject* parent) : QObject(parent), m_bus(std::move(bus)) {
    if (!m_bus.isConnected()) return;
    // Signals are taken from whoever owns the service's name now, never from a former owner.
    m_bus.connect(kService, kPath, kInterface, QStringLiteral("ActionInvoked"), this,
                  SLOT(onActionInvoked(uint, QString)));
    m_bus.connect(kService, kPath, kInterface, QStringLiteral("NotificationClosed"), this,
                  SLOT(onClosed(uint, uint)));
    auto* watcher =
        new QDBusServiceWatcher(kService, m_bus, QDBusServiceWatcher::WatchForOwnerChange, this);
    connect(watcher, &QDBusServiceWatcher::serviceOwnerChanged, this,
            [this](const QString&, const QString&, const QString& owner) { ownerChanged(owner); });
    askCapabilities();
}

void Notifier::askCapabilities() {
    const QDBusMessage call = QDBusMessage::createMethodCall(kService, kPath, kInterface,
                                                             QStringLiteral("GetCapabilities"));
    auto* watcher = new QDBusPendingCallWatcher(m_bus.asyncCall(call), this);
    const quint64 owner = m_owner;
    connect(watcher, &QDBusPendingCallWatcher::finished, this,
            [this, owner](QDBusPendingCallWatcher* w) {
                w->deleteLater();
                if (owner != m_owner) return;  // asked of a former owner
                const QDBusPendingReply<QStringList> reply = *w;
                if (!reply.isError()) {
                    m_available = true;
                    m_capabilities = reply.value();
                }
                emit ready();
            });
}

// The service went, came, or changed hands: its ids mean nothing any more.
void Notifier::ownerChanged(const QString& owner) {
    ++m_owner;
    m_ids.clear();
    m_pending.clear();
    m_latest.clear();
    m_available = false;
    m_capabilities.clear();
    if (!owner.isEmpty()) askCapabilities();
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
    // Every notification names the app's desktop entry (its icon and name in the desktop's list
    // of notifications) and has a "default" action: a click on the notification itself, which
    // services that show buttons report like a button.
    QStringList list;
    if (showsActions()) {
        list << QStringLiteral("default") << L::t(QStringLiteral("tray.show"));
        for (const auto& [key, label] : actions) list << key << label;
    }
    QVariantMap hints;
    hints.insert(QStringLiteral("desktop-entry"), QStringLiteral("tidewright"));
    QDBusMessage call =
        QDBusMessage::createMethodCall(kService, kPath, kInterface, QStringLiteral("Notify"));
    call << QStringLiteral("Tidewright") << m_ids.value(tag, 0u) << QStringLiteral("tidewright")
         << title << text(body) << list << hints << -1;
    const quint64 request = ++m_nextRequest;
    m_pending.insert(request, Pending{tag, m_owner, false});
    m_latest.insert(tag, request);
    auto* watcher = new QDBusPendingCallWatcher(m_bus.asyncCall(call), this);
    connect(watcher, &QDBusPendingCallWatcher::finished, this,
            [this, request](QDBusPendingCallWatcher* w) {
                const QDBusPendingReply<uint> reply = *w;
                w->deleteLater();
                const auto it = m_pending.find(request);
                if (it == m_pending.end()) return;  // the service changed hands since
                const Pending pending = *it;
                m_pending.erase(it);
                if (reply.isError() || pending.owner != m_owner) return;
                const uint id = reply.value();
                const bool latest = m_latest.value(pending.tag) == request;
                if (pending.closed || !latest) {
                    // Taken away, or shown again, while the id was on its way: a notification
                    // of its own goes again at once.
                    if (m_ids.value(pending.tag) != id) closeId(id);
                    return;
                }
                m_latest.remove(pending.tag);
                // One id, one notification: a tag that held it before no longer does.
                for (auto other = m_ids.begin(); other != m_ids.end();)
                    other = other.value() == id ? m_ids.erase(other) : std::next(other);
                m_ids.insert(pending.tag, id);
            });
    return true;
}

void Notifier::closeId(uint id) {
    QDBusMessage call = QDBusMessage::createMethodCall(kService, kPath, kInterface,
                                                       QStringLiteral("CloseNotification"));
    call << id;
    m_bus.asyncCall(call);
}

void Notifier::close(const QString& tag) {
    if (const auto latest = m_latest.find(tag); latest != m_latest.end()) {
        if (auto pending = m_pending.find(*latest); pending != m_pending.end())
            pending->closed = true;
        m_latest.erase(latest);
    }
    const auto it = m_ids.find(tag);
    if (it == m_ids.end()) return;
    const uint id = *it;
    m_ids.erase(it);
    closeId(id);
}

void Notifier::onActionInvoked(uint id, const QString& action) {
    const QString tag = m_ids.key(id);
    if (!tag.isEmpty()) emit actionInvoked(tag, action);
}

void Notifier::onClosed(uint id, uint) {
    const QString tag = m_ids.key(id);
    if (tag.isEmpty()) return;
    m_ids.remove(tag);
    emit closed(tag);
}

}  // namespace panel

#pragma once
// A freedesktop notification service for tests, on a bus of the test's own.

#include <QDBusConnection>
#include <QDBusMessage>
#include <QObject>
#include <QStringList>
#include <QVariantMap>

#include "privatebus.h"

// The notification service as a desktop runs it: it records what it was asked to show.
class FakeNotifications : public QObject {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.freedesktop.Notifications")
public:
    struct Shown {
        uint replaces;
        QString summary, body;
        QStringList actions;
        QVariantMap hints;
    };
    QStringList capabilities{"body", "actions", "body-markup"};
    QList<Shown> shown;
    QList<uint> closedIds;
    uint nextId = 40;
public slots:
    QStringList GetCapabilities() { return capabilities; }
    uint Notify(const QString&, uint replaces, const QString&, const QString& summary,
                const QString& body, const QStringList& actions, const QVariantMap& hints, int) {
        shown.append({replaces, summary, body, actions, hints});
        return replaces ? replaces : ++nextId;
    }
    void CloseNotification(uint id) { closedIds.append(id); }
};

// The service on its own connection, as another process would have it.
struct NotificationService : BusService<FakeNotifications> {
    explicit NotificationService(const QString& address, const QString& name)
        : BusService(address, name, "org.freedesktop.Notifications",
                     "/org/freedesktop/Notifications") {}
    void emitSignal(const QString& name, const QVariantList& args) {
        QDBusMessage signal = QDBusMessage::createSignal(path, service, name);
        signal.setArguments(args);
        bus.send(signal);
    }
};

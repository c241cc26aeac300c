#pragma once
// Desktop notifications through the freedesktop notification service on the session bus: a
// title, a body and buttons ("actions") where the service shows them. Texts are shown as plain
// text whatever the service would make of markup. Ids are the service's: a service that starts
// again (or another one that takes its place) hands them out anew, so what is known of them is
// forgotten whenever the service changes hands, and an action reaches only the notification that
// holds its id now.

#include <QDBusConnection>
#include <QHash>
#include <QList>
#include <QObject>
#include <QPair>
#include <QString>
#include <QStringList>

namespace panel {

class Notifier : public QObject {
    Q_OBJECT
public:
    using Actions = QList<QPair<QString, QString>>;  // key, label

    explicit Notifier(QDBusConnection bus = QDBusConnection::sessionBus(),
                      QObject* parent = nullptr);

    // Whether a notification service answers on the bus (known once it has answered).
    bool available() const { return m_available; }
    // Whether it shows buttons.
    bool showsActions() const { return m_capabilities.contains(QStringLiteral("actions")); }

    // Shows a notification under `tag`, replacing one shown before under the same tag; a click on
    // the notification itself comes as the action "default". False
    // when there is no notification service (the caller then tells the user otherwise).
    bool show(const QString& tag, const QString& title, const QString& body,
              const Actions& actions = {});
    // Takes the notification of `tag` away, if it is still shown.
    void close(const QString& tag);

signals:
    // The user chose `action` on the notification of `tag`.
    void actionInvoked(const QString& tag, const QString& action);
    // The notification of `tag` went away (dismissed, expired, or closed by close()).
    void closed(const QString& tag);
    // The service answered the question of what it can do.
    void ready();

private slots:
    void onActionInvoked(uint id, const QString& action);
    void onClosed(uint id, uint reason);

private:
    QString text(const QString& plain) const;
    void askCapabilities();
    void ownerChanged(const QString& owner);
    void closeId(uint id);

    // A Notify call whose reply (the id) has not come yet.
    struct Pending {
        QString tag;
        quint64 owner = 0;    // m_owner when it was asked
        bool closed = false;  // taken away before its id came: closed once it comes
    };

    QDBusConnection m_bus;
    bool m_available = false;
    QStringList m_capabilities;
    quint64 m_owner = 0;                // counts the service's changes of hands
    QHash<QString, uint> m_ids;         // tag -> id of the notification shown for it now
    QHash<quint64, Pending> m_pending;  // request -> what it was for
    QHash<QString, quint64> m_latest;   // tag -> its newest request without an id yet
    quint64 m_nextRequest = 0;
};

}  // namespace panel

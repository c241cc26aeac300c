#pragma once
// The app's icon in the desktop's status area, through the StatusNotifierItem interface on the
// session bus: clicking it brings the window up, and its menu shows the window, sets the
// receiving mode and quits. Where the desktop has a status area, keeping on receiving with the
// window closed is the default (the icon is how the window comes back); where it has none, the
// icon waits for one to appear.

#include <QByteArray>
#include <QDBusArgument>
#include <QDBusConnection>
#include <QList>
#include <QObject>
#include <QPointer>
#include <QString>
#include <optional>

#include "core/transfers.h"

class AppModel;

namespace panel {

class DBusMenu;
class StatusItemAdaptor;

// An icon image on the bus, (iiay): its size and its pixels as ARGB32 in network byte order.
struct StatusIconPixmap {
    int width = 0;
    int height = 0;
    QByteArray argb;
};
// The tooltip, (sa(iiay)ss): an icon name, icon images, a title and a line of text.
struct StatusToolTip {
    QString iconName;
    QList<StatusIconPixmap> pixmaps;
    QString title;
    QString text;
};

QDBusArgument& operator<<(QDBusArgument& arg, const StatusIconPixmap& pixmap);
const QDBusArgument& operator>>(const QDBusArgument& arg, StatusIconPixmap& pixmap);
QDBusArgument& operator<<(QDBusArgument& arg, const StatusToolTip& tip);
const QDBusArgument& operator>>(const QDBusArgument& arg, StatusToolTip& tip);

class StatusIcon : public QObject {
    Q_OBJECT
public:
    // The icon of `model`'s app on `bus`. It registers with the status area at once, and again
    // whenever one starts.
    explicit StatusIcon(AppModel* model, QDBusConnection bus = QDBusConnection::sessionBus(),
                        QObject* parent = nullptr);
    ~StatusIcon() override;

    // Whether a status area shows the icon: it took the registration and a host draws it.
    bool available() const { return m_registered && m_hostRegistered; }
    // The name the icon has on the bus, which the status area was given.
    const QString& serviceName() const { return m_service; }
signals:
    // The user clicked the icon, or chose "Show" in its menu.
    void showRequested();
    // The user chose "Quit" in the menu.
    void quitRequested();
    // available() changed.
    void availableChanged();
    // The first answer about the status area came (whether there is one or not).
    void ready();

private slots:
    // The watcher's word that a status area started or ended.
    void onHostRegistered();
    void onHostUnregistered();

private:
    void registerWithWatcher();
    void readHostRegistered();
    void setState(bool registered, bool hostRegistered);
    void updateMenu();
    void onMenuTriggered(int id);

    QPointer<AppModel> m_model;
    QDBusConnection m_bus;
    QString m_service;
    StatusItemAdaptor* m_item;
    DBusMenu* m_menu;
    bool m_registered = false;
    bool m_hostRegistered = false;
    bool m_ready = false;
    quint64 m_attempt = 0;  // answers of an older registration are not looked at
    // What the menu shows now: the model notifies on every bit of progress, and the menu is
    // only built again when the mode or the language changed.
    std::optional<ReceiveMode> m_shownMode;
    QString m_shownLang;
};

}  // namespace panel

Q_DECLARE_METATYPE(panel::StatusIconPixmap)
Q_DECLARE_METATYPE(panel::StatusToolTip)

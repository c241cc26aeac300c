#pragma once
// A D-Bus session bus of the test's own (dbus-daemon --session at an address of its own), so that
// tests meet neither the user's desktop nor each other, and services on it that stand for the
// desktop's.

#include <QDBusConnection>
#include <QProcess>
#include <QStandardPaths>
#include <QString>

class PrivateBus {
public:
    static bool installed() { return !QStandardPaths::findExecutable("dbus-daemon").isEmpty(); }
    ~PrivateBus() {
        m_daemon.kill();
        m_daemon.waitForFinished();
    }
    // Starts the daemon and reads its address; false when it does not come up.
    bool start() {
        m_daemon.start("dbus-daemon", {"--session", "--nofork", "--print-address"});
        if (!m_daemon.waitForStarted()) return false;
        while (!m_daemon.canReadLine())
            if (!m_daemon.waitForReadyRead()) return false;
        address = QString::fromUtf8(m_daemon.readLine().trimmed());
        return true;
    }
    // A connection of its own, as another process would have.
    QDBusConnection connect(const QString& prefix) {
        return QDBusConnection::connectToBus(address, prefix + QString::number(++m_connections));
    }
    QString address;

private:
    QProcess m_daemon;
    int m_connections = 0;
};

// `fake` serving `service` at `path` on a connection of its own, as the desktop would run it;
// gone from the bus with this object.
template <class Fake>
struct BusService {
    BusService(const QString& address, const QString& connectionName, const QString& service,
               const QString& path)
        : bus(QDBusConnection::connectToBus(address, connectionName)),
          service(service),
          path(path) {
        bus.registerObject(path, &fake, QDBusConnection::ExportAllContents);
        bus.registerService(service);
    }
    ~BusService() {
        bus.unregisterService(service);
        bus.unregisterObject(path);
        QDBusConnection::disconnectFromBus(bus.name());
    }
    Fake fake;
    QDBusConnection bus;
    QString service, path;
};

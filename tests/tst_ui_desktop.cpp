// The window's desktop services over a private D-Bus session: the light/dark preference of the
// settings portal, followed as it changes, and the file manager's ShowItems.
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusVariant>
#include <QProcess>
#include <QtTest>

#include "testenv.h"
#include "ui/desktop.h"
#include "ui/systemscheme.h"

// The part of the desktop portal that answers the colour-scheme question.
class FakePortal : public QObject {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.freedesktop.portal.Settings")
public:
    uint scheme = 1;
public slots:
    QDBusVariant Read(const QString& group, const QString& key) {
        if (group != "org.freedesktop.appearance" || key != "color-scheme")
            return QDBusVariant(QVariant());
        // The portal wraps the value in a second variant.
        return QDBusVariant(QVariant::fromValue(QDBusVariant(QVariant::fromValue(scheme))));
    }
};

class FakeFileManager : public QObject {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.freedesktop.FileManager1")
public:
    QList<QStringList> calls;
public slots:
    void ShowItems(const QStringList& uris, const QString&) { calls.append(uris); }
};

class TestUiDesktop : public QObject {
    Q_OBJECT
    TestEnv env;
    QProcess daemon;

private slots:
    void initTestCase() {
        if (QStandardPaths::findExecutable("dbus-daemon").isEmpty()) QSKIP("no dbus-daemon");
        daemon.start("dbus-daemon", {"--session", "--nofork", "--print-address"});
        QVERIFY(daemon.waitForStarted());
        QTRY_VERIFY(daemon.canReadLine());
        const QByteArray address = daemon.readLine().trimmed();
        qputenv("DBUS_SESSION_BUS_ADDRESS", address);
        QVERIFY(QDBusConnection::sessionBus().isConnected());
    }
    void cleanupTestCase() {
        daemon.kill();
        daemon.waitForFinished();
    }

    void followsThePortal() {
        panel::SystemScheme none;
        QTest::qWait(100);
        QVERIFY(!none.dark());  // no portal: light

        QDBusConnection portalBus = QDBusConnection::connectToBus(
            qEnvironmentVariable("DBUS_SESSION_BUS_ADDRESS"), "portal");
        FakePortal portal;
        QVERIFY(portalBus.registerObject("/org/freedesktop/portal/desktop", &portal,
                                         QDBusConnection::ExportAllSlots));
        QVERIFY(portalBus.registerService("org.freedesktop.portal.Desktop"));

        panel::SystemScheme scheme;
        QSignalSpy changed(&scheme, &panel::SystemScheme::darkChanged);
        QTRY_VERIFY(scheme.dark());
        // The desktop switches to light, then back to dark.
        auto setting = [&](const QString& key, uint value) {
            QDBusMessage signal =
                QDBusMessage::createSignal("/org/freedesktop/portal/desktop",
                                           "org.freedesktop.portal.Settings", "SettingChanged");
            signal << QString("org.freedesktop.appearance") << key
                   << QVariant::fromValue(QDBusVariant(QVariant::fromValue(value)));
            QVERIFY(portalBus.send(signal));
        };
        setting("color-scheme", 2);
        QTRY_VERIFY(!scheme.dark());
        setting("accent-color", 1);
        setting("color-scheme", 1);
        QTRY_VERIFY(scheme.dark());
        QCOMPARE(changed.count(), 3);
        portalBus.unregisterService("org.freedesktop.portal.Desktop");
        QDBusConnection::disconnectFromBus("portal");
    }

    void showsItemsInTheFileManager() {
        QDBusConnection fmBus =
            QDBusConnection::connectToBus(qEnvironmentVariable("DBUS_SESSION_BUS_ADDRESS"), "fm");
        FakeFileManager fm;
        QVERIFY(fmBus.registerObject("/org/freedesktop/FileManager1", &fm,
                                     QDBusConnection::ExportAllSlots));
        QVERIFY(fmBus.registerService("org.freedesktop.FileManager1"));
        const QString path = env.folder("inbox") + "/a b.txt";
        panel::showInFileManager({path});
        QTRY_COMPARE(fm.calls.size(), 1);
        QCOMPARE(fm.calls.first(), QStringList{QUrl::fromLocalFile(path).toString()});
        QDBusConnection::disconnectFromBus("fm");
    }
};

QTEST_MAIN(TestUiDesktop)
#include "tst_ui_desktop.moc"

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
    // Read() answers with this value: 1 makes the scheme dark in the test below. The later
    // switches go out as signals only, so the field stays at 1.
    uint scheme = 1;
public slots:
    QDBusVariant Read(const QString& group, const QString& key) {
        // Another key gets an empty variant, so a wrong group or key shows up as no preference.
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
    // One entry for each call, so the test can check both the number of calls and their URIs.
    QList<QStringList> calls;
public slots:
    // Slot name and argument types form the D-Bus signature. The second string is the startup id,
    // which the test ignores.
    void ShowItems(const QStringList& uris, const QString&) { calls.append(uris); }
};

class TestUiDesktop : public QObject {
    Q_OBJECT
    TestEnv env;
    QProcess daemon;

private slots:
    void initTestCase() {
        // A skip in initTestCase skips every test of the class.
        if (QStandardPaths::findExecutable("dbus-daemon").isEmpty()) QSKIP("no dbus-daemon");
        // --nofork keeps the daemon as the direct child, so that kill() ends it. --print-address
        // writes the address of the new bus to its output, read below.
        daemon.start("dbus-daemon", {"--session", "--nofork", "--print-address"});
        QVERIFY(daemon.waitForStarted());
        QTRY_VERIFY(daemon.canReadLine());
        const QByteArray address = daemon.readLine().trimmed();
        // Has to come before the sessionBus() call, which opens the shared connection at the
        // address found in the environment.
        qputenv("DBUS_SESSION_BUS_ADDRESS", address);
        QVERIFY(QDBusConnection::sessionBus().isConnected());
    }
    void cleanupTestCase() {
        daemon.kill();
        daemon.waitForFinished();
    }

    void followsThePortal() {
        panel::SystemScheme none;
        // Gives an answer time to arrive; without the wait the check would only see the initial
        // value.
        QTest::qWait(100);
        QVERIFY(!none.dark());  // no portal: light

        // A named connection of its own makes the portal a separate client of the bus.
        QDBusConnection portalBus = QDBusConnection::connectToBus(
            qEnvironmentVariable("DBUS_SESSION_BUS_ADDRESS"), "portal");
        FakePortal portal;
        QVERIFY(portalBus.registerObject("/org/freedesktop/portal/desktop", &portal,
                                         QDBusConnection::ExportAllSlots));
        // The name is claimed after the object is registered, so whoever finds the service can
        // already call it.
        QVERIFY(portalBus.registerService("org.freedesktop.portal.Desktop"));

        panel::SystemScheme scheme;
        // The spy is attached before the event loop runs again, so the change made by the portal's
        // first answer is counted too.
        QSignalSpy changed(&scheme, &panel::SystemScheme::darkChanged);
        QTRY_VERIFY(scheme.dark());
        // The desktop switches to light, then back to dark.
        auto setting = [&](const QString& key, uint value) {
            QDBusMessage signal =
                QDBusMessage::createSignal("/org/freedesktop/portal/desktop",
                                           "org.freedesktop.portal.Settings", "SettingChanged");
            // The signal wraps the value in one variant, whereas Read() wraps it in two.
            signal << QString("org.freedesktop.appearance") << key
                   << QVariant::fromValue(QDBusVariant(QVariant::fromValue(value)));
            QVERIFY(portalBus.send(signal));
        };
        setting("color-scheme", 2);
        QTRY_VERIFY(!scheme.dark());
        setting("accent-color", 1);
        setting("color-scheme", 1);
        QTRY_VERIFY(scheme.dark());
        // Three changes: dark from the first answer, light after 2, dark after 1. The accent
        // colour adds none.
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
        // The call arrives through the event loop, so the test has to wait for it.
        QTRY_COMPARE(fm.calls.size(), 1);
        QCOMPARE(fm.calls.first(), QStringList{QUrl::fromLocalFile(path).toString()});
        QDBusConnection::disconnectFromBus("fm");
    }

    // Whether an application opens a file of a type: by the desktop's associations or the
    // applications' own lists, for the type or one it derives from; an empty entry names none.
    void applicationForAType_data() {
        QTest::addColumn<QString>("config");  // mimeapps.list in the user's config
        QTest::addColumn<QString>("cache");   // applications/mimeinfo.cache
        QTest::addColumn<QString>("mimeType");
        QTest::addColumn<bool>("found");
        const QString cache =
            "[MIME Cache]\ntext/plain=editor.desktop;\nimage/png=viewer.desktop;\n";
        QTest::newRow("listed") << "" << cache << "image/png" << true;
        // text/x-csrc derives from text/plain, which the cache gives to the editor.
        QTest::newRow("derived from a listed type") << "" << cache << "text/x-csrc" << true;
        QTest::newRow("not listed") << "" << cache << "application/x-iso9660-image" << false;
        QTest::newRow("chosen by the user")
            << "[Default Applications]\napplication/x-iso9660-image=burner.desktop\n"
            << cache << "application/x-iso9660-image" << true;
        QTest::newRow("an empty entry") << "[Added Associations]\napplication/pdf=;\n"
                                        << ""
                                        << "application/pdf" << false;
        QTest::newRow("in another group")
            << "[Removed Associations]\napplication/pdf=reader.desktop;\n"
            << ""
            << "application/pdf" << false;
    }
    void applicationForAType() {
        QFETCH(QString, config);
        QFETCH(QString, cache);
        QFETCH(QString, mimeType);
        QFETCH(bool, found);
        // Folders named after the row keep one row's lists out of the next one's lookup.
        const QString configDir = env.folder(QString("config-%1").arg(QTest::currentDataTag()));
        const QString dataDir = env.folder(QString("data-%1").arg(QTest::currentDataTag()));
        QVERIFY(QDir().mkpath(dataDir + "/applications"));
        auto write = [](const QString& path, const QString& text) {
            QFile file(path);
            QVERIFY(file.open(QIODevice::WriteOnly));
            file.write(text.toUtf8());
        };
        // An empty column writes no file, so these rows also cover a missing list.
        if (!config.isEmpty()) write(configDir + "/mimeapps.list", config);
        if (!cache.isEmpty()) write(dataDir + "/applications/mimeinfo.cache", cache);
        // Both folders are passed in, so the associations of the machine running the test don't
        // decide the result.
        QCOMPARE(panel::hasApplicationFor(mimeType, {dataDir}, {configDir}), found);
    }
};

QTEST_MAIN(TestUiDesktop)
#include "tst_ui_desktop.moc"

// The icon in the status area, against a status-area watcher of our own on a private session bus:
// registering (also with a watcher that starts later), what the desktop reads of the icon, the
// menu as the desktop draws it, choosing there, and keeping on receiving with the window closed
// as the default where there is a status area.
#include <QDBusArgument>
#include <QDBusMessage>
#include <QDBusMetaType>
#include <QDBusObjectPath>
#include <QDBusVariant>
#include <QSettings>
#include <QtTest>

#include "l10n/l10n.h"
#include "modelfixture.h"
#include "privatebus.h"
#include "testenv.h"
#include "ui/dbusmenu.h"
#include "ui/statusicon.h"

// The status area's watcher as a desktop runs it: it records the icons registered with it.
class FakeStatusWatcher : public QObject {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.kde.StatusNotifierWatcher")
    Q_PROPERTY(bool IsStatusNotifierHostRegistered MEMBER hostRegistered)
    Q_PROPERTY(QStringList RegisteredStatusNotifierItems MEMBER items)
public:
    bool hostRegistered = true;
    QStringList items;
public slots:
    void RegisterStatusNotifierItem(const QString& service) { items.append(service); }
signals:
    void StatusNotifierHostRegistered();
};

struct WatcherService : BusService<FakeStatusWatcher> {
    WatcherService(PrivateBus& bus, bool host)
        : BusService(bus.address, "watcher" + QString::number(++count),
                     "org.kde.StatusNotifierWatcher", "/StatusNotifierWatcher") {
        fake.hostRegistered = host;
    }
    static inline int count = 0;
};

// Signals of the menu, as the desktop hears them.
class Recorder : public QObject {
    Q_OBJECT
public:
    QStringList heard;
public slots:
    void record(const QDBusMessage& message) { heard.append(message.member()); }
};

class TestUiStatusIcon : public QObject {
    Q_OBJECT
    TestEnv env;
    PrivateBus bus;
    int counter = 0;

    // An app's model on settings of its own, with `stored` as the user's choice of keeping on
    // receiving (none when invalid).
    struct App {
        App(const QString& root, const QVariant& stored = {})
            : platform(std::make_shared<TestPlatform>(root, &network)) {
            QSettings settings(platform->settingsPath(), QSettings::IniFormat);
            settings.setValue("lang", "en");
            if (stored.isValid()) settings.setValue("keepReceiving", stored);
            settings.sync();
            model = std::make_unique<AppModel>(platform);
            model->start(false);
        }
        DnsSd::FakeNetwork network;
        std::shared_ptr<TestPlatform> platform;
        std::unique_ptr<AppModel> model;
    };

    // A status area that shows the icon of an app.
    struct Desktop {
        Desktop(PrivateBus& bus, const QString& root)
            : watcher(bus, true), app(root), icon(app.model.get(), bus.connect("icon")) {}
        WatcherService watcher;
        App app;
        panel::StatusIcon icon;
    };
    QString newRoot() { return env.folder(QString("app%1").arg(++counter)); }

    // The desktop's side: it calls the icon from a connection of its own, and waits for the
    // answer while the icon, in this same thread, gives it.
    QDBusMessage call(const QString& service, const QString& path, const QString& interface,
                      const QString& method, const QVariantList& args) {
        QDBusMessage message = QDBusMessage::createMethodCall(service, path, interface, method);
        message.setArguments(args);
        return m_host.call(message, QDBus::BlockWithGui);
    }
    QVariant property(const panel::StatusIcon& icon, const QString& name) {
        const QDBusMessage reply =
            call(icon.serviceName(), "/StatusNotifierItem", "org.freedesktop.DBus.Properties",
                 "Get", {"org.kde.StatusNotifierItem", name});
        if (reply.type() != QDBusMessage::ReplyMessage) return {};
        return reply.arguments().first().value<QDBusVariant>().variant();
    }
    panel::DBusMenuLayout layout(const panel::StatusIcon& icon) {
        const QDBusMessage reply =
            call(icon.serviceName(), menuPath(icon), "com.canonical.dbusmenu", "GetLayout",
                 {0, -1, QStringList()});
        panel::DBusMenuLayout layout;
        if (reply.signature() == "u(ia{sv}av)")
            reply.arguments().at(1).value<QDBusArgument>() >> layout;
        return layout;
    }
    QString menuPath(const panel::StatusIcon& icon) {
        return property(icon, "Menu").value<QDBusObjectPath>().path();
    }
    // The menu as a user sees it, an entry a line: "(x)" a chosen radio entry, ">" a submenu.
    static QStringList lines(const panel::DBusMenuLayout& layout, const QString& indent = {}) {
        QStringList out;
        for (const panel::DBusMenuLayout& entry : layout.children) {
            const QVariantMap& p = entry.properties;
            QString line = indent;
            if (p.value("type") == "separator") line += "---";
            if (p.value("toggle-type") == "radio")
                line += p.value("toggle-state").toInt() == 1 ? "(x) " : "( ) ";
            line += p.value("label").toString();
            if (p.value("children-display") == "submenu") line += " >";
            out << line;
            out << lines(entry, indent + "  ");
        }
        return out;
    }
    static int idOf(const panel::DBusMenuLayout& layout, const QString& label) {
        for (const panel::DBusMenuLayout& entry : layout.children) {
            if (entry.properties.value("label") == label) return entry.id;
            if (const int id = idOf(entry, label)) return id;
        }
        return 0;
    }
    void click(const panel::StatusIcon& icon, const QString& label) {
        const int id = idOf(layout(icon), label);
        QVERIFY2(id > 0, qPrintable(label));
        call(icon.serviceName(), menuPath(icon), "com.canonical.dbusmenu", "Event",
             {id, QString("clicked"), QVariant::fromValue(QDBusVariant(0)), uint(0)});
    }

    QDBusConnection m_host{QString()};

private slots:
    void initTestCase() {
        if (!PrivateBus::installed()) QSKIP("no dbus-daemon");
        QVERIFY(bus.start());
        m_host = bus.connect("host");
        L::lang = "en";
    }

    // The icon registers with the watcher, and reads back as the desktop entry shows the app.
    void registersWithItsProperties() {
        Desktop desktop(bus, newRoot());
        auto& [watcher, app, icon] = desktop;
        QTRY_COMPARE(watcher.fake.items, QStringList{icon.serviceName()});
        QTRY_VERIFY(icon.available());

        QSettings entry(qEnvironmentVariable("TW_SOURCE_DIR") + "/packaging/tidewright.desktop",
                        QSettings::IniFormat);
        const QString iconName = entry.value("Desktop Entry/Icon").toString();
        QVERIFY(!iconName.isEmpty());
        QCOMPARE(property(icon, "IconName").toString(), iconName);
        QCOMPARE(property(icon, "Category").toString(), QString("ApplicationStatus"));
        QCOMPARE(property(icon, "Status").toString(), QString("Active"));
        QCOMPARE(property(icon, "ItemIsMenu").toBool(), false);
        QCOMPARE(menuPath(icon), QString("/MenuBar"));

        panel::StatusToolTip tip;
        property(icon, "ToolTip").value<QDBusArgument>() >> tip;
        QCOMPARE(tip.title, QString("Tidewright"));
        QCOMPARE(tip.text, QString("Receiving: Ask me"));
        QList<panel::StatusIconPixmap> pixmaps;
        property(icon, "IconPixmap").value<QDBusArgument>() >> pixmaps;
        QVERIFY(!pixmaps.isEmpty());
        for (const panel::StatusIconPixmap& pixmap : pixmaps)
            QCOMPARE(pixmap.argb.size(), pixmap.width * pixmap.height * 4);

        QCOMPARE(lines(layout(icon)),
                 (QStringList{"Show Tidewright", "---", "Receiving: Ask me >", "  (x) Ask me",
                              "  ( ) Known only", "  ( ) Off", "---", "Quit"}));
    }

    // A mode chosen in the menu is set and saved as the settings page does; a mode set anywhere
    // is told to the desktop and shows in the menu.
    void modeInTheMenu_data() {
        QTest::addColumn<bool>("fromMenu");
        QTest::addColumn<int>("mode");
        QTest::addColumn<QString>("label");
        QTest::newRow("known, in the menu") << true << int(ReceiveMode::known) << "Known only";
        QTest::newRow("off, in the menu") << true << int(ReceiveMode::off) << "Off";
        QTest::newRow("known, elsewhere") << false << int(ReceiveMode::known) << "Known only";
    }
    void modeInTheMenu() {
        QFETCH(bool, fromMenu);
        QFETCH(int, mode);
        QFETCH(QString, label);
        Desktop desktop(bus, newRoot());
        auto& [watcher, app, icon] = desktop;
        QTRY_VERIFY(icon.available());
        Recorder recorder;
        for (const char* name : {"LayoutUpdated", "ItemsPropertiesUpdated"})
            QVERIFY(m_host.connect(icon.serviceName(), menuPath(icon), "com.canonical.dbusmenu",
                                   name, &recorder, SLOT(record(QDBusMessage))));

        if (fromMenu)
            click(icon, label);
        else
            app.model->setReceiveMode(ReceiveMode(mode));
        QCOMPARE(int(app.model->receiveMode()), mode);
        QCOMPARE(QSettings(app.platform->settingsPath(), QSettings::IniFormat)
                     .value("receiveMode")
                     .toString(),
                 receiveModeName(ReceiveMode(mode)));
        QTRY_VERIFY(!recorder.heard.isEmpty());
        const QStringList menu = lines(layout(icon));
        QVERIFY2(menu.contains("  (x) " + label), qPrintable(menu.join('\n')));
        QVERIFY(menu.contains("  ( ) Ask me"));
        QVERIFY(menu.contains("Receiving: " + label + " >"));
    }

    // A click on the icon or "Show" asks for the window; "Quit" asks to quit.
    void windowAndQuit_data() {
        QTest::addColumn<QString>("label");  // in the menu; empty: a click on the icon
        QTest::addColumn<bool>("quit");
        QTest::newRow("click") << QString() << false;
        QTest::newRow("show") << "Show Tidewright" << false;
        QTest::newRow("quit") << "Quit" << true;
    }
    void windowAndQuit() {
        QFETCH(QString, label);
        QFETCH(bool, quit);
        Desktop desktop(bus, newRoot());
        auto& [watcher, app, icon] = desktop;
        QTRY_VERIFY(icon.available());
        QSignalSpy shown(&icon, &panel::StatusIcon::showRequested);
        QSignalSpy quitted(&icon, &panel::StatusIcon::quitRequested);
        if (label.isEmpty())
            call(icon.serviceName(), "/StatusNotifierItem", "org.kde.StatusNotifierItem",
                 "Activate", {0, 0});
        else
            click(icon, label);
        QCOMPARE(shown.count(), quit ? 0 : 1);
        QCOMPARE(quitted.count(), quit ? 1 : 0);
    }

    // A status area that starts after the app, ends, and starts again: the icon registers each
    // time it starts, and shows once a host draws it; keeping on receiving follows.
    void statusAreaComesAndGoes() {
        App app(newRoot());
        panel::StatusIcon icon(app.model.get(), bus.connect("icon"));
        QSignalSpy ready(&icon, &panel::StatusIcon::ready);
        QTRY_COMPARE(ready.count(), 1);
        QVERIFY(!icon.available());
        QVERIFY(!app.model->keepReceiving());

        QSignalSpy changed(app.model.get(), &AppModel::changed);
        {
            WatcherService watcher(bus, false);
            QTRY_COMPARE(watcher.fake.items, QStringList{icon.serviceName()});
            QVERIFY(!icon.available());
            watcher.fake.hostRegistered = true;
            emit watcher.fake.StatusNotifierHostRegistered();
            QTRY_VERIFY(icon.available());
            QVERIFY(app.model->keepReceiving());
            QVERIFY(!changed.isEmpty());
        }
        QTRY_VERIFY(!icon.available());
        QVERIFY(!app.model->keepReceiving());

        WatcherService again(bus, true);
        QTRY_COMPARE(again.fake.items, QStringList{icon.serviceName()});
        QTRY_VERIFY(icon.available());
    }

    // On by default with a status area, off without; a choice the user made always wins.
    void keepReceivingDefault_data() {
        QTest::addColumn<bool>("watcher");
        QTest::addColumn<bool>("host");
        QTest::addColumn<QVariant>("stored");
        QTest::addColumn<bool>("expected");
        QTest::newRow("status area") << true << true << QVariant() << true;
        QTest::newRow("no watcher") << false << false << QVariant() << false;
        QTest::newRow("watcher without a host") << true << false << QVariant() << false;
        QTest::newRow("status area, chosen off") << true << true << QVariant(false) << false;
        QTest::newRow("no status area, chosen on") << false << false << QVariant(true) << true;
    }
    void keepReceivingDefault() {
        QFETCH(bool, watcher);
        QFETCH(bool, host);
        QFETCH(QVariant, stored);
        QFETCH(bool, expected);
        std::optional<WatcherService> service;
        if (watcher) service.emplace(bus, host);
        App app(newRoot(), stored);
        panel::StatusIcon icon(app.model.get(), bus.connect("icon"));
        QSignalSpy ready(&icon, &panel::StatusIcon::ready);
        QTRY_COMPARE(ready.count(), 1);
        QCOMPARE(icon.available(), watcher && host);
        QCOMPARE(app.model->keepReceiving(), expected);

        // Chosen now, it is stored and stays whatever the status area does.
        app.model->setKeepReceiving(expected);
        service.reset();
        QTRY_VERIFY(!icon.available());
        QCOMPARE(app.model->keepReceiving(), expected);
        QCOMPARE(
            QSettings(app.platform->settingsPath(), QSettings::IniFormat).value("keepReceiving"),
            QVariant(expected));
    }
};

QTEST_GUILESS_MAIN(TestUiStatusIcon)
#include "tst_ui_statusicon.moc"

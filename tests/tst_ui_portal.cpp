// The desktop's file chooser through the XDG desktop portal, against a portal of our own on a
// private session bus: what it is asked, its answer on the Request object, and the window's own
// chooser wherever no portal answers.
#include <QDBusArgument>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusObjectPath>
#include <QElapsedTimer>
#include <QTimer>
#include <QtTest>

#include "modelfixture.h"
#include "privatebus.h"
#include "testenv.h"
#include "tst_ui_kit.h"
#include "ui/bridge.h"
#include "ui/portalchooser.h"
#include "util/timing.h"

// The portal's FileChooser as a desktop runs it: it records each question and answers it on
// the Request object named after the caller and its token, as told.
class FakePortal : public QObject {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.freedesktop.portal.FileChooser")
public:
    struct Asked {
        QString parent, title, sender;
        QVariantMap options;
    };
    QList<Asked> asked;
    // The answer: 0 with `uris`, 1 cancelled; `silent` never replies to the call at all.
    uint response = 0;
    QStringList uris;
    bool silent = false;
    QDBusConnection* bus = nullptr;

public slots:
    QDBusObjectPath OpenFile(const QString& parent, const QString& title,
                             const QVariantMap& options, const QDBusMessage& message) {
        asked.append({parent, title, message.service(), options});
        const QString path =
            panel::portalRequestPath(message.service(), options.value("handle_token").toString());
        if (silent) {
            message.setDelayedReply(true);
            return {};
        }
        QTimer::singleShot(20, this, [this, path] {
            QDBusMessage signal =
                QDBusMessage::createSignal(path, "org.freedesktop.portal.Request", "Response");
            signal << response << QVariantMap{{"uris", uris}};
            bus->send(signal);
        });
        return QDBusObjectPath(path);
    }
};

struct PortalService : BusService<FakePortal> {
    PortalService(const QString& address, const QString& name)
        : BusService(address, name, "org.freedesktop.portal.Desktop",
                     "/org/freedesktop/portal/desktop") {
        fake.bus = &bus;
    }
};

// The glob patterns of the portal's filters option, a(sa(us)), as (name, patterns).
static QPair<QString, QStringList> firstFilter(const QVariant& filters) {
    QPair<QString, QStringList> first;
    const auto arg = filters.value<QDBusArgument>();
    arg.beginArray();
    if (!arg.atEnd()) {
        arg.beginStructure();
        arg >> first.first;
        arg.beginArray();
        while (!arg.atEnd()) {
            uint kind = 0;
            QString pattern;
            arg.beginStructure();
            arg >> kind >> pattern;
            arg.endStructure();
            if (kind == 0) first.second << pattern;
        }
        arg.endArray();
        arg.endStructure();
    }
    arg.endArray();
    return first;
}

class TestUiPortal : public QObject {
    Q_OBJECT
    TestEnv env;
    PrivateBus bus;
    int counter = 0;
    QString next(const QString& what) { return what + QString::number(++counter); }

private slots:
    void initTestCase() {
        if (!PrivateBus::installed()) QSKIP("no dbus-daemon");
        QVERIFY(bus.start());
    }
    void init() { Timing::setScale(0.1); }

    // Several files: asked with the options the portal reads, answered on the Request object;
    // only local files are taken from the answer.
    void filesChosen() {
        PortalService portal(bus.address, next("portal"));
        portal.fake.uris = {"file:///home/anna/a%20b.txt", "https://example.org/x",
                            "file:///home/anna/c.pdf"};
        panel::PortalChooser chooser(bus.connect("app"));
        QSignalSpy chosen(&chooser, &panel::PortalChooser::chosen);
        QSignalSpy other(&chooser, &panel::PortalChooser::unavailable);
        panel::PortalChooser::Ask ask;
        ask.title = "Choose files…";
        ask.multiple = true;
        ask.startFolder = "/home/anna/Bilder";
        ask.filterName = "Photos";
        ask.patterns = {"*.jpg", "*.JPG"};
        chooser.open(ask);
        QVERIFY(chooser.busy());
        QTRY_COMPARE(chosen.count(), 1);
        QCOMPARE(other.count(), 0);
        QVERIFY(!chooser.busy());
        QCOMPARE(chosen.first().first().value<QList<QUrl>>(),
                 (QList<QUrl>{QUrl::fromLocalFile("/home/anna/a b.txt"),
                              QUrl::fromLocalFile("/home/anna/c.pdf")}));
        QCOMPARE(portal.fake.asked.size(), 1);
        const auto& asked = portal.fake.asked.first();
        QCOMPARE(asked.parent, QString());
        QCOMPARE(asked.title, ask.title);
        QVERIFY(asked.options.value("multiple").toBool());
        QVERIFY(!asked.options.value("directory").toBool());
        QVERIFY(!asked.options.value("handle_token").toString().isEmpty());
        // A path as the portal reads it: bytes ending in a zero.
        QCOMPARE(asked.options.value("current_folder").toByteArray(),
                 QByteArray("/home/anna/Bilder\0", 18));
        QCOMPARE(firstFilter(asked.options.value("filters")),
                 qMakePair(QString("Photos"), QStringList{"*.jpg", "*.JPG"}));
    }

    // A folder: asked as a directory, one only; a cancel is heard as such.
    void folderAndCancel() {
        PortalService portal(bus.address, next("portal"));
        portal.fake.response = 1;
        panel::PortalChooser chooser(bus.connect("app"));
        QSignalSpy cancelled(&chooser, &panel::PortalChooser::cancelled);
        panel::PortalChooser::Ask ask;
        ask.folder = true;
        ask.multiple = true;
        chooser.open(ask);
        QTRY_COMPARE(cancelled.count(), 1);
        const auto& options = portal.fake.asked.first().options;
        QVERIFY(options.value("directory").toBool());
        QVERIFY(!options.value("multiple").toBool());
        QVERIFY(!options.contains("filters"));
    }

    // No portal on the bus, one that never answers, no bus at all: the window's own chooser.
    void noPortalAnswers_data() {
        QTest::addColumn<bool>("portalThere");
        QTest::addColumn<bool>("busThere");
        QTest::newRow("none on the bus") << false << true;
        QTest::newRow("silent") << true << true;
        QTest::newRow("no bus") << false << false;
    }
    void noPortalAnswers() {
        QFETCH(bool, portalThere);
        QFETCH(bool, busThere);
        std::unique_ptr<PortalService> portal;
        if (portalThere) {
            portal = std::make_unique<PortalService>(bus.address, next("portal"));
            portal->fake.silent = true;
        }
        panel::PortalChooser chooser(
            busThere ? bus.connect("app")
                     : QDBusConnection::connectToBus(QString("unix:path=%1/no-bus").arg(env.root),
                                                     next("nobus")));
        QSignalSpy unavailable(&chooser, &panel::PortalChooser::unavailable);
        QElapsedTimer clock;
        clock.start();
        chooser.open({});
        QTRY_COMPARE(unavailable.count(), 1);
        QVERIFY(clock.elapsed() < Timing::ms(panel::PortalChooser::kAnswerMs) + 2000);
        QVERIFY(!chooser.busy());
        QTest::qWait(Timing::ms(panel::PortalChooser::kAnswerMs) + 50);
        QCOMPARE(unavailable.count(), 1);  // said once
    }

    // The window's side: the portal opens in the folder used last; what it gives is sent and
    // its folder kept; without a portal the window's own opens there, or in the home folder.
    void bridgeKeepsTheLastFolder() {
        PortalService portal(bus.address, next("portal"));
        const QString photos = env.folder("Photos");
        makeFile(photos + "/a.jpg", 10);
        portal.fake.uris = {QUrl::fromLocalFile(photos + "/a.jpg").toString()};
        DnsSd::FakeNetwork network;
        auto platform = std::make_shared<TestPlatform>(env.folder(next("me")), &network);
        AppModel model(platform);
        QVERIFY(model.start());
        panel::UiBridge bridge(&model);
        QCOMPARE(bridge.startFolder(), QDir::homePath());
        bridge.setPortalBus(bus.connect("app"));
        QSignalSpy chosen(&bridge, &panel::UiBridge::filesChosen);
        bridge.chooseFiles("media", "Choose photos", "Photos", {"*.jpg"});
        QTRY_COMPARE(chosen.count(), 1);
        QCOMPARE(chosen.first().first().toList(),
                 QVariantList{QUrl::fromLocalFile(photos + "/a.jpg")});
        QCOMPARE(bridge.startFolder(), photos);
        QCOMPARE(model.lastFolder(), photos);
        bridge.chooseFiles("folder", "Choose folder", "", {});
        QTRY_COMPARE(portal.fake.asked.size(), 2);
        QCOMPARE(portal.fake.asked.last().options.value("current_folder").toByteArray(),
                 QFile::encodeName(photos) + QByteArray(1, '\0'));

        // The folder went away: home again. No portal: the window's own, for the same mode.
        QVERIFY(QDir(photos).removeRecursively());
        QCOMPARE(bridge.startFolder(), QDir::homePath());
        bridge.setPortalBus(QDBusConnection::connectToBus(
            QString("unix:path=%1/no-bus").arg(env.root), next("nobus")));
        QSignalSpy own(&bridge, &panel::UiBridge::ownChooserRequested);
        bridge.chooseFiles("folder", "Choose folder", "", {});
        QTRY_COMPARE(own.count(), 1);
        QCOMPARE(own.first(), (QVariantList{"folder", QDir::homePath()}));
    }
};

QTEST_GUILESS_MAIN(TestUiPortal)
#include "tst_ui_portal.moc"

// The window's pages, loaded from their QML, on a real model: discovery through the in-memory
// DNS-SD network and transfers over loopback. Runs under a real X server (tests/it_ui.sh); where
// none can be had it runs offscreen.
#include <QRegularExpression>
#include <QTcpServer>
#include <QTcpSocket>
#include <QtTest>

#include "core/texts.h"
#include "protocol/identity.h"
#include "testenv.h"
#include "tst_ui_kit.h"
#include "util/timing.h"

namespace {
const QString kKey =
    QStringLiteral("a1b2c3d4e5f60718293a4b5c6d7e8f90a1b2c3d4e5f60718293a4b5c6d7e8f90");

// The name that an item's Accessible attached object gives it.
QString accessibleName(QObject* item) {
    if (!item) return QStringLiteral("<missing>");
    for (QObject* child : item->children())
        if (qstrcmp(child->metaObject()->className(), "QQuickAccessibleAttached") == 0)
            return child->property("name").toString();
    return QString();
}

}  // namespace

class TestUiPanel : public QObject {
    Q_OBJECT

    TestEnv env;
    int counter = 0;
    QString fresh(const QString& what = "rig") {
        return env.folder(QString("%1%2").arg(what).arg(++counter));
    }

private slots:
    void initTestCase() {
        if (QGuiApplication::platformName() == "offscreen" &&
            !qEnvironmentVariableIsSet("TW_UI_OFFSCREEN") &&
            !QStandardPaths::findExecutable("xvfb-run").isEmpty())
            QSKIP("runs under xvfb-run through it_ui.sh");
        qputenv("QT_QUICK_CONTROLS_STYLE", "Material");
        qputenv("LC_ALL", "en_US.UTF-8");
    }

    void init() {
        L::lang = "en";
        Timing::setScale(0.1);
    }

    // Before start-up: starting line, searching card, no nearby or transfers, empty inbox.
    void startingAndSearching() {
        DnsSd::FakeNetwork network;
        UiRig ui(fresh(), &network);
        QVERIFY(ui.exposed());
        QCOMPARE(ui.text("barSubtitle"), QString("Starting…"));
        QCOMPARE(ui.text("headerLabel", ui.find("mineHeader")), QString("My devices"));
        QCOMPARE(ui.text("headerHint", ui.find("mineHeader")),
                 QString("Click a device, then choose files — Ctrl-click to choose several"));
        QVERIFY(ui.shown_("searchingCard"));
        QVERIFY(ui.shown_("searchSpinner"));
        QVERIFY(
            ui.text("emptyDevicesText").startsWith("Looking for other devices on your network…\n"));
        QVERIFY(!ui.shown_("nearbyHeader"));
        QVERIFY(!ui.shown_("jobsHeader"));
        QCOMPARE(ui.text("headerHint", ui.find("inboxHeader")), QString());
        QVERIFY(ui.shown_("inboxEmptyCard"));

        QVERIFY(ui.start());
        QTRY_COMPARE(ui.text("barSubtitle"), QString("This device: my laptop"));
        QCOMPARE(ui.text("headerHint", ui.find("inboxHeader")),
                 "Saved in " + ui.platform->saveDir());
        QVERIFY(ui.shown_("searchingCard"));
        QVERIFY(ui.warnings.isEmpty());
        if (!ui.warnings.isEmpty()) qWarning() << ui.warnings;
    }

    // Each window reaches the bridge of its own engine: two open at once show their own device,
    // and so does one made after the first has gone.
    void eachWindowHasItsBridge() {
        DnsSd::FakeNetwork network;
        const QSize size(480, 900);
        auto first =
            std::make_unique<UiRig>(fresh(), &network, size, QVariantMap{{"deviceName", "Desk"}});
        UiRig second(fresh(), &network, size, {{"deviceName", "Attic"}});
        QVERIFY(first->exposed());
        QVERIFY(second.exposed());
        QVERIFY(first->start());
        QVERIFY(second.start());
        QTRY_COMPARE(first->text("barSubtitle"), QString("This device: Desk"));
        QTRY_COMPARE(second.text("barSubtitle"), QString("This device: Attic"));

        first.reset();
        UiRig third(fresh(), &network, size, {{"deviceName", "Cellar"}});
        QVERIFY(third.exposed());
        QVERIFY(third.start());
        QTRY_COMPARE(third.text("barSubtitle"), QString("This device: Cellar"));
        second.model->setDeviceName("Loft");
        QTRY_COMPARE(second.text("barSubtitle"), QString("This device: Loft"));
        QCOMPARE(third.text("barSubtitle"), QString("This device: Cellar"));
        QVERIFY2(second.warnings.isEmpty(), qPrintable(second.warnings.join('\n')));
        QVERIFY2(third.warnings.isEmpty(), qPrintable(third.warnings.join('\n')));
    }

    // The colours are the scheme's at once when the window opens, and fade over a short
    // animation when the desktop switches between light and dark.
    void schemeSwitchFades() {
        DnsSd::FakeNetwork network;
        UiRig ui(fresh(), &network, QSize(480, 900));
        const QColor light = ui.bridge->scheme().value("surface").value<QColor>();
        QCOMPARE(ui.window->color(), light);
        QVERIFY(ui.exposed());
        ui.bridge->setScheme(panel::UiBridge::Scheme::dark);
        const QColor dark = ui.bridge->scheme().value("surface").value<QColor>();
        QVERIFY(dark != light);
        QVERIFY(ui.window->color() != dark);
        QTRY_COMPARE(ui.window->color(), dark);
    }

    // One peer found: the "My devices" card says how to add, the nearby row adds it.
    void nearbyPeerAdded() {
        DnsSd::FakeNetwork network;
        UiRig ui(fresh(), &network);
        QVERIFY(ui.exposed());
        QVERIFY(ui.start());
        network.publishExternal("Desk", "127.0.0.1", 9, {{"v", "4"}, {"n", "Desk"}, {"k", kKey}});
        network.publishExternal("Phone", "127.0.0.1", 10, {{"v", "3"}, {"n", "Phone"}});
        QTRY_VERIFY(ui.shown_("nearbyRow:Desk"));
        QTRY_VERIFY(ui.shown_("nearbyRow:Phone"));
        QVERIFY(ui.shown_("noDevicesCard"));
        QVERIFY(ui.shown_("addHintIcon"));
        QVERIFY(!ui.shown_("searchSpinner"));
        QCOMPARE(ui.text("emptyDevicesText"), L::t("peers.empty"));
        QCOMPARE(ui.text("headerLabel", ui.find("nearbyHeader")),
                 QString("Nearby devices · click + to add"));
        QCOMPARE(ui.text("subtitle", ui.find("nearbyRow:Desk")),
                 QString("Encrypted · key a1b2c3d4"));
        QVERIFY(!ui.shown_("subtitle", ui.find("nearbyRow:Phone")));

        ui.tap(ui.item("addButton", ui.find("nearbyRow:Desk")));
        QTRY_COMPARE(ui.model->myDevices(), QStringList{"Desk"});
        QTRY_VERIFY(ui.shown_("deviceRow:Desk"));
        QTRY_VERIFY(!ui.find("nearbyRow:Desk") || !ui.shown_("nearbyRow:Desk"));
        // A tap anywhere on the row adds as well.
        ui.tap(ui.item("title", ui.find("nearbyRow:Phone")));
        QTRY_COMPARE(ui.model->myDevices(), (QStringList{"Desk", "Phone"}));
        QTRY_VERIFY(!ui.shown_("nearbyHeader"));
        QVERIFY(!ui.shown_("noDevicesCard"));
    }

    // Online and offline rows of "My devices", the remove menu, the send sheet and the picker.
    void myDevicesRows() {
        DnsSd::FakeNetwork network;
        UiRig ui(fresh(), &network, QSize(480, 1400),
                 {{"myDevices", QStringList{"Gone", "Desk", "Phone"}}});
        QVERIFY(ui.exposed());
        QVERIFY(ui.start());
        network.publishExternal("Desk", "127.0.0.1", 9, {{"v", "4"}, {"n", "Desk"}, {"k", kKey}});
        network.publishExternal("Phone", "127.0.0.1", 10, {{"v", "3"}, {"n", "Phone"}});
        QTRY_COMPARE(ui.text("subtitle", ui.find("deviceRow:Desk")),
                     QString("Click or press Enter to send files, a folder or a text · Encrypted · "
                             "key a1b2c3d4"));
        QTRY_COMPARE(ui.text("subtitle", ui.find("deviceRow:Phone")),
                     QString("Click or press Enter to send files, a folder or a text"));
        QVERIFY(ui.shown_("lockIcon", ui.find("deviceRow:Desk")));
        // The lock says what it means, to a screen reader too.
        QCOMPARE(accessibleName(ui.find("lockIcon", ui.find("deviceRow:Desk"))),
                 L::f("peer.lockTip", {"a1b2c3d4"}));
        QVERIFY(!ui.shown_("lockIcon", ui.find("deviceRow:Phone")));

        QObject* gone = ui.find("deviceRow:Gone");
        QCOMPARE(ui.text("subtitle", gone), QString("Offline"));
        QCOMPARE(ui.find("dotMark", gone)->property("color").value<QColor>().rgba(),
                 QColor(0xFFA0A0A8).rgba());
        QCOMPARE(
            ui.find("dotMark", ui.find("deviceRow:Desk"))->property("color").value<QColor>().rgba(),
            QColor(0xFF34C759).rgba());
        QVERIFY(!gone->property("interactive").toBool());

        // Tapping the offline row opens nothing.
        QObject* chooser = ui.popup("chooser");
        ui.tap(ui.item("title", gone));
        QTest::qWait(300);
        QVERIFY(!chooser->property("visible").toBool());

        // Tapping an online row asks what to send; a tap outside the sheet cancels it.
        ui.tap(ui.item("title", ui.find("deviceRow:Desk")));
        QTRY_VERIFY(ui.isOpen(chooser));
        QCOMPARE(ui.text("chooserTitle"), QString("Desk"));
        // The sheet spans the window's width.
        QCOMPARE(chooser->property("width").toReal(), qreal(ui.window->width()));
        QCOMPARE(ui.text("actionLabel", ui.find("chooserAction:files")), QString("Choose files…"));
        QCOMPARE(ui.text("actionLabel", ui.find("chooserAction:media")),
                 QString("Choose photos or videos…"));
        ui.tapAt(QPoint(10, 10));
        QTRY_VERIFY(!chooser->property("visible").toBool());
        QObject* picker = ui.find("filePicker");
        QVERIFY(!picker->property("visible").toBool());

        // Photos and videos: the picker opens filtered; three picked files go in one send.
        ui.tap(ui.item("title", ui.find("deviceRow:Desk")));
        QTRY_VERIFY(ui.isOpen(chooser));
        ui.tap(ui.item("chooserAction:media"));
        QTRY_VERIFY(picker->property("visible").toBool());
        // (No desktop chooser on this bus: the window's own shows only those.)
        const QStringList filters =
            ui.find("chooserEntries", picker)->property("nameFilters").toStringList();
        QVERIFY(filters.contains("*.jpg") && filters.contains("*.MOV"));
        const QString dir = fresh("pick");
        QVariantList urls;
        for (const char* name : {"a.jpg", "b.jpg", "c.mov"}) {
            makeFile(dir + "/" + name, 10);
            urls << QUrl::fromLocalFile(dir + "/" + name);
        }
        urls << QUrl("https://example.invalid/remote.jpg");
        QMetaObject::invokeMethod(ui.window, "sendPicked", Q_ARG(QVariant, QVariant(urls)));
        QMetaObject::invokeMethod(picker, "close");
        QTRY_COMPARE(ui.model->jobs().size(), 1);
        QCOMPARE(ui.model->jobs().first().title, QString("3 items"));
        QCOMPARE(ui.model->jobs().first().peerName, QString("Desk"));

        // "Any file": no filter.
        ui.tap(ui.item("title", ui.find("deviceRow:Phone")));
        QTRY_VERIFY(ui.isOpen(chooser));
        ui.tap(ui.item("chooserAction:files"));
        QTRY_VERIFY(picker->property("visible").toBool());
        QVERIFY(
            ui.find("chooserEntries", picker)->property("nameFilters").toStringList().isEmpty());
        QMetaObject::invokeMethod(picker, "close");
        QTRY_VERIFY(!picker->property("visible").toBool());

        // The send to Desk failed (nobody listens there) and its row stays until dismissed:
        // dismissed, so that the rows below are where they were.
        QTRY_VERIFY(!ui.model->jobs().isEmpty() &&
                    ui.model->jobs().first().state == JobState::failed);
        ui.model->dismissJob(ui.model->jobs().first().id);
        ui.settle();
        QTRY_COMPARE(ui.bridge->jobs()->count(), 0);

        // The menu removes offline and online devices; an online one goes back to nearby.
        ui.tap(ui.item("menuButton", ui.find("deviceRow:Gone")));
        QObject* menu = ui.find("deviceMenu", ui.find("deviceRow:Gone"));
        QTRY_VERIFY(ui.isOpen(menu));
        ui.tap(ui.item("removeItem", menu));
        QTRY_COMPARE(ui.model->myDevices(), (QStringList{"Desk", "Phone"}));
        // The first menu goes with its row; the next tap comes once it has.
        const QPointer<QObject> goneMenu = menu;
        QTRY_VERIFY(!goneMenu || !goneMenu->property("visible").toBool());
        QTest::qWait(300);
        ui.tap(ui.item("menuButton", ui.find("deviceRow:Phone")));
        menu = ui.find("deviceMenu", ui.find("deviceRow:Phone"));
        QTRY_VERIFY(ui.isOpen(menu));
        ui.tap(ui.item("removeItem", menu));
        QTRY_COMPARE(ui.model->myDevices(), QStringList{"Desk"});
        QTRY_VERIFY(ui.shown_("nearbyRow:Phone"));
    }

    // A transfer waiting for the other side's answer says so; one to a closed port fails.
    void runningAndFailedJobs() {
        DnsSd::FakeNetwork network;
        Device studio(fresh("studio"), &network, "studio");
        QVERIFY(studio.model->start());
        UiRig ui(fresh(), &network, QSize(480, 1400), {{"myDevices", QStringList{"studio"}}});
        QVERIFY(ui.exposed());
        QVERIFY(ui.start());
        QTRY_VERIFY(peerNamed(*ui.model, "studio"));
        const QString dir = fresh("files");
        makeFile(dir + "/big.bin", 1000);
        ui.model->sendPaths({dir + "/big.bin"}, *peerNamed(*ui.model, "studio"));
        QTRY_VERIFY(ui.shown_("jobRow:big.bin"));
        QObject* row = ui.find("jobRow:big.bin");
        QVERIFY(ui.shown_("jobsHeader"));
        QCOMPARE(ui.text("headerLabel", ui.find("jobsHeader")), QString("Transfers"));
        QVERIFY(ui.shown_("progressBar", row));
        // No bare 0 % while the other side is still asked.
        QCOMPARE(ui.text("percent", row), QString());
        QCOMPARE(ui.find("jobIcon", row)->property("name").toString(), QString("upload"));
        QCOMPARE(ui.find("jobIcon", row)->property("color").value<QColor>().rgba(),
                 QColor(0xFF2F6FED).rgba());
        // The other side is asked: the row says so instead of a bare 0 %.
        QTRY_COMPARE(ui.text("subtitle", row), QString("Waiting for studio to accept…"));
        QVERIFY(ui.shown_("cancelButton", row));
        QTRY_COMPARE(studio.model->requests().size(), 1);

        Peer closed{"Nowhere", "127.0.0.1", 1, 3, std::nullopt};
        makeFile(dir + "/lost.bin", 10);
        ui.model->sendPaths({dir + "/lost.bin"}, closed);
        QTRY_VERIFY(ui.text("subtitle", ui.find("jobRow:lost.bin")).startsWith("Failed: "));
        QObject* failed = ui.find("jobRow:lost.bin");
        QVERIFY(!ui.shown_("progressBar", failed));
        QVERIFY(!ui.shown_("percent", failed));
        const QColor error = failed->property("stateColor").value<QColor>();
        QCOMPARE(ui.find("subtitle", failed)->property("color").value<QColor>().rgba(),
                 error.rgba());
        QVERIFY(error != QColor(0xFF2F6FED) && error != QColor(0xFF2E9E4F));

        // The other side accepts: the job ends as sent, in green.
        studio.model->respond(studio.model->requests().first(), true, false);
        QTRY_COMPARE(ui.text("subtitle", ui.find("jobRow:big.bin")), QString("Sent → studio"));
        QCOMPARE(ui.find("jobRow:big.bin")->property("stateColor").value<QColor>().rgba(),
                 QColor(0xFF2E9E4F).rgba());
        // Finished jobs leave the list; a failed one stays until it is dismissed.
        QTRY_VERIFY(!ui.shown_("jobRow:big.bin"));
        QVERIFY(ui.shown_("jobRow:lost.bin"));
        ui.tap(ui.item("dismissButton", ui.find("jobRow:lost.bin")));

        // The other side says no: its answer, in the quiet colour, not a failure in red.
        makeFile(dir + "/unwanted.bin", 10);
        ui.model->sendPaths({dir + "/unwanted.bin"}, *peerNamed(*ui.model, "studio"));
        QTRY_COMPARE(studio.model->requests().size(), 1);
        studio.model->respond(studio.model->requests().first(), false, false);
        QTRY_COMPARE(ui.text("subtitle", ui.find("jobRow:unwanted.bin")),
                     QString("Declined by studio"));
        QObject* declined = ui.find("jobRow:unwanted.bin");
        QCOMPARE(declined->property("stateColor").value<QColor>().rgba(),
                 ui.find("subtitle", ui.find("jobRow:unwanted.bin"))
                     ->property("color")
                     .value<QColor>()
                     .rgba());
        QVERIFY(declined->property("stateColor").value<QColor>() != error);
        ui.tap(ui.item("dismissButton", declined));
        QTRY_VERIFY(!ui.shown_("jobsHeader"));
    }

    // A device of "My devices" that renames itself keeps its row (the same row, in its place)
    // under its new name, with the name it had; it never shows up as a new nearby device.
    void renamedDeviceKeepsItsRow() {
        DnsSd::FakeNetwork network;
        Device studio(fresh("studio"), &network, "studio");
        QVERIFY(studio.model->start());
        const QString key = *studio.model->deviceKey();
        UiRig ui(fresh(), &network, QSize(480, 1400),
                 {{"myDevices", QStringList{"Desk", "studio"}},
                  {"knownKeys", QString("{\"studio\":\"%1\"}").arg(key)}});
        QVERIFY(ui.exposed());
        QVERIFY(ui.start());
        QTRY_VERIFY(ui.find("deviceRow:studio") &&
                    ui.find("deviceRow:studio")->property("online").toBool());
        QObject* row = ui.find("deviceRow:studio");

        studio.model->setDeviceName("Atelier");
        QTRY_VERIFY(ui.find("deviceRow:Atelier"));
        QCOMPARE(ui.find("deviceRow:Atelier"), row);
        QVERIFY(row->property("online").toBool());
        QCOMPARE(ui.text("title", row), QString("Atelier"));
        QVERIFY(ui.text("subtitle", row).startsWith("Formerly “studio” · Click"));
        QVERIFY(!ui.find("deviceRow:studio"));
        QVERIFY(!ui.shown_("nearbyHeader"));
        QCOMPARE(ui.model->myDevices(), (QStringList{"Desk", "Atelier"}));
        QVERIFY2(ui.warnings.isEmpty(), qPrintable(ui.warnings.join('\n')));
    }

    // "Add by address…": a bad address is said in the dialog; a good one shows the key to
    // compare, and "Yes, add it" puts the device in "My devices", online.
    void addByAddress() {
        DnsSd::FakeNetwork network, studiosNetwork;  // discovery does not reach the studio
        Device studio(fresh("studio"), &studiosNetwork, "studio");
        QVERIFY(studio.model->start());
        UiRig ui(fresh(), &network);
        QVERIFY(ui.exposed());
        QVERIFY(ui.start());
        ui.tap(ui.item("addByAddressButton"));
        QTRY_VERIFY(ui.isOpen(ui.popup("addressDialog")));
        QObject* field = ui.find("addressField");
        field->setProperty("text", "studio:99999");
        ui.tap(ui.item("addressConnectButton"));
        QTRY_COMPARE(ui.text("addressProblem"), QString("Not a port from 1 to 65535: 99999"));

        const QString address = QString("127.0.0.1:%1").arg(studio.model->port());
        field->setProperty("text", address);
        ui.tap(ui.item("addressConnectButton"));
        QTRY_VERIFY(ui.shown_("addressCompare"));
        QCOMPARE(ui.text("addressCompare"), "Key " + groupedKey(*studio.model->deviceKey()) +
                                                ": is this what the other device shows?");
        ui.find("addressNameField")->setProperty("text", "Studio");
        ui.tap(ui.item("addressAddButton"));
        QTRY_VERIFY(!ui.isOpen(ui.popup("addressDialog")));
        QCOMPARE(ui.model->myDevices(), QStringList{"Studio"});
        QCOMPARE(ui.model->knownKeys().value("Studio"), studio.model->deviceKey());
        QTRY_VERIFY(ui.shown_("deviceRow:Studio"));
        QVERIFY2(ui.warnings.isEmpty(), qPrintable(ui.warnings.join('\n')));
    }

    // Files from the file manager: local ones go to an online device, remote URLs and offline
    // devices are refused; files for no particular device open a chooser of online devices.
    void droppedFiles() {
        DnsSd::FakeNetwork network;
        Device studio(fresh("studio"), &network, "studio");
        QVERIFY(studio.model->start());
        UiRig ui(fresh(), &network, QSize(480, 1400),
                 {{"myDevices", QStringList{"studio", "Old ThinkPad"}}});
        QVERIFY(ui.exposed());
        QVERIFY(ui.start());
        QTRY_VERIFY(peerNamed(*ui.model, "studio"));
        const QString dir = fresh("files");
        makeFile(dir + "/a.txt", 10);
        const QVariantList local{QUrl::fromLocalFile(dir + "/a.txt")};
        const QVariantList remote{QUrl("https://example.com/a.txt"), QUrl("sftp://host/b")};
        QVERIFY(ui.bridge->hasLocalFiles(local));
        QVERIFY(!ui.bridge->hasLocalFiles(remote));
        QVERIFY(!ui.bridge->sendUrls(remote, "studio"));
        QVERIFY(!ui.bridge->sendUrls(local, "Old ThinkPad"));  // offline
        QVERIFY(ui.model->jobs().isEmpty());
        QCOMPARE(ui.bridge->onlineDevices(),
                 (QVariantList{QVariantMap{{"label", "studio"}, {"key", "studio"}}}));

        // Dragged for real: an online row takes local files (and lights up); an offline row and
        // remote URLs are refused by the row (it stays dark, the window explains on the drop).
        const QList<QUrl> localUrls{QUrl::fromLocalFile(dir + "/a.txt")};
        const QList<QUrl> remoteUrls{QUrl("https://example.com/a.txt")};
        ui.settle();
        QVERIFY(ui.item("deviceRow:studio")->property("online").toBool());
        ui.dragOver(ui.item("deviceRow:studio"), remoteUrls, false);
        QVERIFY(!ui.shown_("dropHighlight", ui.item("deviceRow:studio")));
        ui.dragAway();
        ui.dragOver(ui.item("deviceRow:Old ThinkPad"), localUrls, false);
        QVERIFY(!ui.shown_("dropHighlight", ui.item("deviceRow:Old ThinkPad")));
        ui.dragAway();
        QVERIFY(ui.dragOver(ui.item("deviceRow:studio"), localUrls, false));
        QTRY_VERIFY(ui.shown_("dropHighlight", ui.item("deviceRow:studio")));
        ui.dragAway();
        QTRY_VERIFY(!ui.shown_("dropHighlight", ui.item("deviceRow:studio")));
        QVERIFY(ui.model->jobs().isEmpty());
        QVERIFY(ui.dragOver(ui.item("deviceRow:studio"), localUrls, true));
        QTRY_COMPARE(studio.model->requests().size(), 1);
        QCOMPARE(ui.model->jobs().size(), 1);
        studio.model->respond(studio.model->requests().first(), false, false);
        QTRY_COMPARE(studio.model->requests().size(), 0);

        ui.bridge->chooseDeviceFor({dir + "/a.txt"});
        QTRY_VERIFY(ui.isOpen(ui.popup("chooser")));
        QCOMPARE(ui.text("chooserTitle"), QString("Send to which device?"));
        QVERIFY(!ui.find("chooserAction:Old ThinkPad"));
        ui.tap(ui.item("chooserAction:studio"));
        QTRY_COMPARE(studio.model->requests().size(), 1);
        QCOMPARE(ui.model->jobs().size(), 2);
        QCOMPARE(ui.model->jobs().first().title, QString("a.txt"));
    }

    // "Keep receiving when the window is closed": closing hides the window and receiving goes
    // on; without it, closing ends the window. "Start at login" writes and removes the entry.
    void backgroundSettings() {
        DnsSd::FakeNetwork network;
        UiRig ui(fresh(), &network);
        QVERIFY(ui.exposed());
        QVERIFY(ui.start());
        qputenv("XDG_CONFIG_HOME", QFile::encodeName(ui.platform->root + "/config"));
        QVERIFY(!ui.bridge->keepReceiving());
        QMetaObject::invokeMethod(ui.window, "openSettings");
        ui.idle();
        ui.tap(ui.item("keepReceivingSwitch"));
        QTRY_VERIFY(ui.model->keepReceiving());
        QCOMPARE(QSettings(ui.platform->settingsPath(), QSettings::IniFormat)
                     .value("keepReceiving")
                     .toBool(),
                 true);
        ui.window->close();
        QTRY_VERIFY(!ui.window->isVisible());
        QVERIFY(ui.model->server() && ui.model->server()->isListening());
        ui.window->show();
        QVERIFY(ui.exposed());

        ui.tap(ui.item("startAtLoginSwitch"));
        QTRY_VERIFY(QFile::exists(ui.platform->root + "/config/autostart/tidewright.desktop"));
        ui.tap(ui.item("startAtLoginSwitch"));
        QTRY_VERIFY(!QFile::exists(ui.platform->root + "/config/autostart/tidewright.desktop"));
        qunsetenv("XDG_CONFIG_HOME");
    }

    // The port field: a bad port is refused in words and changes nothing; a free one is used.
    void portField() {
        DnsSd::FakeNetwork network;
        UiRig ui(fresh(), &network);
        QVERIFY(ui.exposed());
        QVERIFY(ui.start());
        const quint16 before = ui.model->port();
        QMetaObject::invokeMethod(ui.window, "openSettings");
        ui.idle();
        QCOMPARE(ui.find("portField")->property("text").toString(), QString::number(before));
        QVERIFY(ui.shown_("deviceKeyLine"));
        ui.find("portField")->setProperty("text", "80");
        ui.tap(ui.item("portApplyButton"));
        QTRY_COMPARE(ui.text("portError"), QString("Choose a port from 1024 to 65535."));
        QCOMPARE(ui.model->port(), before);

        QTcpServer probe;
        QVERIFY(probe.listen(QHostAddress::Any, 0));
        const quint16 free = probe.serverPort();
        probe.close();
        ui.find("portField")->setProperty("text", QString::number(free));
        ui.tap(ui.item("portApplyButton"));
        QTRY_COMPARE(ui.model->port(), free);
        QCOMPARE(ui.text("portError"), QString());
    }

    // The cancel button of a waiting send: the row reads "Cancelled" and soon goes, the other
    // side's question goes with it. A failed row's full reason shows on hover and on focus.
    void cancelFromTheRow() {
        Timing::setScale(0.2);  // 3 s -> 0.6 s
        DnsSd::FakeNetwork network;
        Device studio(fresh("studio"), &network, "studio");
        QVERIFY(studio.model->start());
        UiRig ui(fresh(), &network, QSize(480, 1400), {{"myDevices", QStringList{"studio"}}});
        QVERIFY(ui.exposed());
        QVERIFY(ui.start());
        QTRY_VERIFY(peerNamed(*ui.model, "studio"));
        const QString dir = fresh("files");
        makeFile(dir + "/big.bin", 1000);
        ui.model->sendPaths({dir + "/big.bin"}, *peerNamed(*ui.model, "studio"));
        QTRY_COMPARE(studio.model->requests().size(), 1);
        QTRY_VERIFY(ui.shown_("cancelButton", ui.find("jobRow:big.bin")));
        QObject* cancel = ui.find("cancelButton", ui.find("jobRow:big.bin"));
        QVERIFY2(cancel,
                 qPrintable(ui.model->jobs().isEmpty() ? "none" : ui.model->jobs().first().title));
        // It says which transfer it stops.
        QCOMPARE(cancel->property("tip").toString(), QString("Cancel big.bin"));
        ui.tap(ui.item("cancelButton", ui.find("jobRow:big.bin")));
        QTRY_COMPARE(ui.text("subtitle", ui.find("jobRow:big.bin")), QString("Cancelled"));
        QVERIFY(!ui.shown_("cancelButton", ui.find("jobRow:big.bin")));
        QTRY_VERIFY(studio.model->requests().isEmpty());
        QTRY_VERIFY_WITH_TIMEOUT(!ui.shown_("jobsHeader"), 3000);

        // A failure whose reason is long: the whole of it on hover and with the focus. (The row
        // stays its full 8 s meanwhile.)
        Timing::setScale(1);
        const QString deep = dir + "/" + QString(120, 'x') + ".bin";
        makeFile(deep, 10);
        ui.model->sendPaths({deep}, Peer{"Nowhere", "127.0.0.1", 1, 3, std::nullopt});
        const QString name = "jobRow:" + QFileInfo(deep).fileName();
        QTRY_VERIFY(ui.text("subtitle", ui.find(name)).startsWith("Failed: "));
        auto tipShown = [&] {
            QObject* tip = ui.find("outcomeTip", ui.find(name));
            return tip && tip->property("visible").toBool();
        };
        QVERIFY(ui.find("outcomeTip", ui.find(name)));
        ui.idle();
        QTest::mouseMove(ui.window, QPoint(2, 2));  // the pointer is elsewhere
        QTRY_VERIFY(!tipShown());
        ui.item(name)->forceActiveFocus();
        QTRY_VERIFY(tipShown());
        QCOMPARE(ui.find("outcomeTip", ui.find(name))->property("text").toString(),
                 ui.text("subtitle", ui.find(name)));
        ui.item("settingsButton")->forceActiveFocus();
        QTRY_VERIFY(!tipShown());
        ui.idle();
        QTest::mouseMove(ui.window, ui.item(name)->mapToScene(QPointF(30, 20)).toPoint());
        QTRY_VERIFY(tipShown());
    }

    // Progress of a transfer reaches the rows as changed data, refreshed a few times a second.
    void progressIsCoalesced() {
        DnsSd::FakeNetwork network;
        Device studio(fresh("studio"), &network, "studio");
        QVERIFY(studio.model->start());
        UiRig ui(fresh(), &network, QSize(480, 1000), {{"myDevices", QStringList{"studio"}}});
        QVERIFY(ui.exposed());
        QVERIFY(ui.start());
        QTRY_VERIFY(peerNamed(*ui.model, "studio"));
        const QString dir = fresh("files");
        makeFile(dir + "/big.bin", 48 * 1024 * 1024);
        int notifications = 0;
        // Each change holds the event loop for a moment, as a slow link would: the sender
        // reports once per 1 MiB piece, so the transfer lasts at least a second, several
        // refresh intervals, however fast loopback is.
        QObject::connect(ui.model.get(), &AppModel::changed, ui.model.get(), [&] {
            ++notifications;
            QThread::msleep(20);
        });
        QObject::connect(studio.model.get(), &AppModel::changed, studio.model.get(), [&] {
            if (!studio.model->requests().isEmpty())
                studio.model->respond(studio.model->requests().first(), true, false);
        });
        const int refreshesBefore = ui.bridge->refreshCount();
        const int resetsBefore = ui.bridge->jobs()->resets;
        QElapsedTimer clock;
        clock.start();
        ui.model->sendPaths({dir + "/big.bin"}, *peerNamed(*ui.model, "studio"));
        QTRY_VERIFY_WITH_TIMEOUT(
            !ui.model->jobs().isEmpty() && ui.model->jobs().first().state == JobState::done, 60000);
        const qint64 elapsed = clock.elapsed();
        QTRY_VERIFY(!ui.bridge->refreshPending());  // the last change is shown
        const int refreshes = ui.bridge->refreshCount() - refreshesBefore;
        qInfo() << "notifications" << notifications << "refreshes" << refreshes << "ms" << elapsed;
        QVERIFY(notifications > 20);
        QVERIFY(refreshes < notifications);
        QVERIFY(refreshes <= elapsed / 10 + 5);
        QCOMPARE(ui.bridge->jobs()->resets, resetsBefore);
        QVERIFY(ui.bridge->jobs()->changes > 0);
    }

    // Long names stay readable: a received file keeps its start and extension, the note that it
    // went to the Trash still says so, the name field shows the start of this device's name, and
    // the port hint names the commands for the port in use.
    void longNamesAndThePortInUse() {
        DnsSd::FakeNetwork network;
        const QString deviceName =
            "Workstation of the third floor meeting room near the window " + QString(20, 'z');
        UiRig ui(fresh(), &network, QSize(480, 1400), {{"deviceName", deviceName}});
        const QString save = ui.platform->saveDir();
        const QString longName =
            "a_very_long_file_name_without_spaces_that_goes_on_and_on_and_on_and_on.pdf";
        makeFile(save + "/" + longName, 10, 60);
        QVERIFY(ui.exposed());
        QVERIFY(ui.start());
        QTRY_VERIFY(ui.shown_("inboxRow:" + longName));
        QQuickItem* title = ui.item("title", ui.find("inboxRow:" + longName));
        ui.settle();
        QVERIFY(title->property("truncated").toBool());
        QCOMPARE(title->property("elide").toInt(), int(Qt::ElideMiddle));

        QSignalSpy trashed(ui.bridge.get(), &panel::UiBridge::itemTrashed);
        ui.bridge->deleteItem(save + "/" + longName);
        QTRY_VERIFY(ui.isOpen(ui.popup("trashToast")));
        const QString toast = ui.text("toastText");
        QVERIFY2(toast.startsWith("Moved “a_very_long_file_name") &&
                     toast.endsWith("on_and_on.pdf” to the Trash") && toast.contains("…"),
                 qPrintable(toast));

        ui.tap(ui.item("settingsButton"));
        QTRY_VERIFY(ui.shown_("settingsPage"));
        QTRY_VERIFY(!ui.item("stack")->property("busy").toBool());
        QObject* field = ui.find("nameField");
        QCOMPARE(field->property("text").toString(), ui.model->deviceName());
        QCOMPARE(field->property("cursorPosition").toInt(), 0);
        const QString port = QString::number(ui.model->port());
        QVERIFY(ui.model->port() != kDefaultPort);
        QVERIFY2(ui.text("portHint").contains("“sudo ufw allow " + port + "/tcp”") &&
                     !ui.text("portHint").contains(QString::number(kDefaultPort)),
                 qPrintable(ui.text("portHint")));
    }

    // Received items: icon by kind, subtitle, open, share, long-press menu, delete; 39 and 40.
    void receivedItems() {
        DnsSd::FakeNetwork network;
        UiRig ui(fresh(), &network);
        const QString save = ui.platform->saveDir();
        makeFile(save + "/Photo.JPG", 1536, 120);
        makeFile(save + "/clip.MOV", 2'500'000, 7200);
        makeFile(save + "/report.pdf", 10, 3 * 86400);
        makeFile(save + "/README", 999, 30);
        QDir().mkpath(save + "/Trip/day1");
        makeFile(save + "/Trip/day1/a.jpg", 5);
        QDir().mkpath(save + "/Empty");
        const QString longName = "A photo with a name much too long for one line of the sheet " +
                                 QString(40, 'x') + ".png";
        makeFile(save + "/" + longName, 10, 4000);
        QVERIFY(ui.exposed());
        QVERIFY(ui.start());
        QTRY_VERIFY(ui.shown_("inboxRow:Photo.JPG"));
        QVERIFY(!ui.shown_("inboxEmptyCard"));
        QObject* photo = ui.find("inboxRow:Photo.JPG");
        QCOMPARE(ui.text("subtitle", photo), QString("1.5 KB · 2 min ago"));
        QCOMPARE(ui.find("itemIcon", photo)->property("name").toString(), QString("image"));
        QCOMPARE(ui.find("itemIcon", ui.find("inboxRow:clip.MOV"))->property("name").toString(),
                 QString("videocam"));
        QCOMPARE(ui.text("subtitle", ui.find("inboxRow:clip.MOV")), QString("2.5 MB · 2 h ago"));
        QCOMPARE(ui.text("subtitle", ui.find("inboxRow:report.pdf")), QString("10 B · 3 d ago"));
        QCOMPARE(ui.find("itemIcon", ui.find("inboxRow:README"))->property("name").toString(),
                 QString("file"));
        QObject* trip = ui.find("inboxRow:Trip");
        QVERIFY(ui.text("subtitle", trip).startsWith("Folder · "));
        QCOMPARE(ui.find("itemIcon", trip)->property("name").toString(), QString("folder"));
        QCOMPARE(ui.find("itemIcon", trip)->property("color").value<QColor>().rgba(),
                 QColor(0xFF5AC8FA).rgba());

        // Click: a file opens, a folder is shown; an empty folder nothing.
        ui.tap(ui.item("title", photo));
        QTRY_COMPARE(ui.opened, QList<QUrl>{QUrl::fromLocalFile(save + "/Photo.JPG")});
        ui.tap(ui.item("title", trip));
        QTRY_COMPARE(ui.shown.size(), 1);
        QCOMPARE(ui.shown.last(), QStringList{save + "/Trip"});
        ui.tap(ui.item("title", ui.find("inboxRow:Empty")));
        QTest::qWait(200);
        QCOMPARE(ui.shown.size(), 1);
        QCOMPARE(ui.opened.size(), 1);

        // The row's button: open, show in folder, and delete in the error colour.
        QObject* menu = ui.popup("itemMenu");
        ui.tap(ui.item("moreButton", ui.find("inboxRow:README")));
        QTRY_VERIFY(ui.isOpen(menu));
        QCOMPARE(ui.text("itemMenuOpen"), QString("Open"));
        QCOMPARE(ui.text("itemMenuShow"), QString("Show in folder"));
        QCOMPARE(ui.text("itemMenuDelete"), QString("Delete"));
        ui.tap(ui.item("itemMenuShow"));
        QTRY_COMPARE(ui.shown.size(), 2);
        QCOMPARE(ui.shown.last(), QStringList{save + "/README"});
        QTRY_VERIFY(!ui.isOpen(menu));

        // Right-click opens the same menu where the pointer is; delete removes it from disk.
        QQuickItem* readme = ui.item("title", ui.find("inboxRow:README"));
        ui.idle();
        const QPoint at = readme->mapToScene(QPointF(10, 5)).toPoint();
        QTest::mouseClick(ui.window, Qt::RightButton, Qt::NoModifier, at);
        QTRY_VERIFY(ui.isOpen(menu));
        ui.tap(ui.item("itemMenuDelete"));
        QTRY_VERIFY(!QFile::exists(save + "/README"));
        QTRY_VERIFY(!ui.isOpen(menu));
        QTRY_VERIFY(!ui.find("inboxRow:README") || !ui.shown_("inboxRow:README"));
        // It went to the trash, and the note that says so brings it back.
        QObject* toast = ui.popup("trashToast");
        QTRY_VERIFY(ui.isOpen(toast));
        QCOMPARE(ui.text("toastText"), QString("Moved \u201cREADME\u201d to the Trash"));
        QCOMPARE(ui.text("undoButton"), QString("Undo"));
        ui.tap(ui.item("undoButton"));
        QTRY_VERIFY(QFile::exists(save + "/README"));
        QTRY_VERIFY(ui.shown_("inboxRow:README"));
        QTRY_VERIFY(!ui.isOpen(toast));

        // The keyboard: Enter opens the focused row, the Menu key opens its menu, Delete deletes.
        QQuickItem* report = ui.item("inboxRow:report.pdf");
        report->forceActiveFocus();
        QTest::keyClick(ui.window, Qt::Key_Return);
        QTRY_COMPARE(ui.opened.size(), 2);
        QCOMPARE(ui.opened.last(), QUrl::fromLocalFile(save + "/report.pdf"));
        QTest::keyClick(ui.window, Qt::Key_Menu);
        QTRY_VERIFY(ui.isOpen(menu));
        QTest::keyClick(ui.window, Qt::Key_Escape);
        QTRY_VERIFY(!ui.isOpen(menu));
        report->forceActiveFocus();
        QTest::keyClick(ui.window, Qt::Key_Delete);
        QTRY_VERIFY(!QFile::exists(save + "/report.pdf"));
        QVERIFY(QFile::exists(save + "/" + longName));
        QCOMPARE(ui.shown.size(), 2);
        QTRY_VERIFY(ui.isOpen(ui.popup("trashToast")));
        QCOMPARE(ui.text("toastText"), QString("Moved \u201creport.pdf\u201d to the Trash"));
        // In the trash, with its note, until the user empties it.
        const QString trash = qEnvironmentVariable("XDG_DATA_HOME") + "/Trash";
        QVERIFY(QFile::exists(trash + "/files/report.pdf"));
        QVERIFY(QFile::exists(trash + "/info/report.pdf.trashinfo"));
        // Where there is no trash, nothing goes before the user says so.
        emit ui.bridge->deleteConfirmRequested(save + "/" + longName, "Delete it for good?",
                                               "No trash here.");
        QObject* confirm = ui.popup("confirmDialog");
        QTRY_VERIFY(ui.isOpen(confirm));
        QTest::keyClick(ui.window, Qt::Key_Escape);
        QTRY_VERIFY(!ui.isOpen(confirm));
        QVERIFY(QFile::exists(save + "/" + longName));
        emit ui.bridge->deleteConfirmRequested(save + "/" + longName, "Delete it for good?",
                                               "No trash here.");
        QTRY_VERIFY(ui.isOpen(confirm));
        QCOMPARE(ui.text("confirmButton"), QString("Delete for good"));
        ui.tap(ui.item("confirmButton"));
        QTRY_VERIFY(!QFile::exists(save + "/" + longName));
        QVERIFY(!QFile::exists(trash + "/files/" + longName));
    }

    void inboxLimitHint_data() {
        QTest::addColumn<int>("items");
        QTest::addColumn<QString>("hint");
        QTest::newRow("39") << 39 << QString("Saved in %1");
        QTest::newRow("40") << 40
                            << QString(
                                   "Showing the latest 40 · click “Open folder” for "
                                   "everything\nSaved in %1");
    }
    void inboxLimitHint() {
        QFETCH(int, items);
        QFETCH(QString, hint);
        DnsSd::FakeNetwork network;
        UiRig ui(fresh(), &network, QSize(480, 900));
        for (int i = 0; i < items; ++i)
            makeFile(ui.platform->saveDir() + QString("/f%1.txt").arg(i), i, i);
        QVERIFY(ui.exposed());
        QVERIFY(ui.start());
        QTRY_COMPARE(ui.text("headerHint", ui.find("inboxHeader")),
                     hint.arg(ui.platform->saveDir()));
        QCOMPARE(ui.bridge->inbox()->count(), items);
        // The folder itself opens in the file manager.
        ui.tap(ui.item("openFolderButton"));
        QTRY_COMPARE(ui.opened, QList<QUrl>{QUrl::fromLocalFile(ui.platform->saveDir())});
    }

    // Wide windows cap the list at 760 and centre it.
    void wideLayout_data() {
        QTest::addColumn<QSize>("size");
        QTest::addColumn<double>("x");
        QTest::addColumn<double>("width");
        QTest::newRow("599 x 900") << QSize(599, 900) << 16.0 << 567.0;
        QTest::newRow("600 x 900") << QSize(600, 900) << 16.0 << 568.0;
        QTest::newRow("1200 x 800") << QSize(1200, 800) << 236.0 << 728.0;
    }
    void wideLayout() {
        QFETCH(QSize, size);
        QFETCH(double, x);
        QFETCH(double, width);
        DnsSd::FakeNetwork network;
        UiRig ui(fresh(), &network, size);
        QVERIFY(ui.exposed());
        QVERIFY(ui.start());
        QTRY_COMPARE(ui.window->size(), size);
        QTRY_COMPARE(ui.item("mainColumn")->width(), width);
        QCOMPARE(ui.item("mainColumn")->x(), x);
    }

    // The dialog of an incoming request: texts with and without a key, and the four ways out.
    void requestDialog_data() {
        QTest::addColumn<QString>("how");
        // Without an identity on this side the transfer is plain TCP and carries no key.
        QTest::addColumn<bool>("keyed");
        QTest::addColumn<bool>("accepted");
        QTest::addColumn<bool>("trusted");
        QTest::newRow("accept") << "accept" << true << true << false;
        QTest::newRow("always") << "always" << true << true << true;
        QTest::newRow("decline") << "decline" << true << false << false;
        // A click beside it ends nothing: the question stays until Escape.
        QTest::newRow("click outside, then Escape") << "outside" << true << false << false;
        QTest::newRow("escape") << "escape" << true << false << false;
        QTest::newRow("accept unencrypted") << "accept" << false << true << false;
        QTest::newRow("always unencrypted") << "always" << false << true << false;
    }
    void requestDialog() {
        QFETCH(QString, how);
        QFETCH(bool, keyed);
        QFETCH(bool, accepted);
        QFETCH(bool, trusted);
        DnsSd::FakeNetwork network;
        UiRig ui(fresh(), &network, QSize(480, 1400), {}, keyed);
        QVERIFY(ui.exposed());
        QVERIFY(ui.start());
        Device sender(fresh("sender"), &network, "anna-pc");
        const bool started = sender.model->start();
        if (!started)
            qWarning() << "start failed" << sender.model->saveDir()
                       << bool(sender.model->identity()) << sender.model->port()
                       << sender.model->server() << sender.platform->debugLines;
        QVERIFY(started);
        QTRY_VERIFY(peerNamed(*sender.model, "my laptop"));
        const QString dir = fresh("files");
        makeFile(dir + "/a.txt", 1000);
        makeFile(dir + "/b.txt", 536);
        makeFile(dir + "/c.txt", 0);
        sender.model->sendPaths({dir + "/a.txt", dir + "/b.txt", dir + "/c.txt"},
                                *peerNamed(*sender.model, "my laptop"));
        QTRY_VERIFY(ui.requestDialog());
        QObject* dialog = ui.requestDialog();
        QCOMPARE(ui.platform->heavyPulses, 1);
        QCOMPARE(ui.text("requestTitle", dialog), QString("anna pc wants to send you"));
        const QString keyLine =
            keyed ? "\nKey " + sender.model->deviceKey()->left(8)
                  : QString("\n\nUnencrypted — the other device runs an older version");
        QCOMPARE(ui.text("requestBody", dialog),
                 "a.txt, b.txt and 1 more\n3 files · 1.5 KB" + keyLine);
        QCOMPARE(ui.text("declineButton", dialog), QString("Decline"));
        QCOMPARE(ui.text("alwaysButton", dialog), QString("Always accept from this device"));
        QCOMPARE(ui.text("acceptButton", dialog), QString("Accept"));
        QTRY_VERIFY(ui.isOpen(dialog));

        // Notifications while it stands raise no second dialog.
        emit ui.model->changed();
        ui.settle(150);
        QCOMPARE(ui.openRequestDialogs(), 1);

        if (how == "outside") {
            ui.tapAt(QPoint(5, 5));
            ui.settle(200);
            QVERIFY(ui.isOpen(dialog));
            QCOMPARE(ui.model->requests().size(), 1);
            QTest::keyClick(ui.window, Qt::Key_Escape);
        } else if (how == "escape")
            QTest::keyClick(ui.window, Qt::Key_Escape);
        else
            ui.tap(ui.item(how + "Button", dialog));
        QTRY_COMPARE(ui.openRequestDialogs(), 0);
        QTRY_VERIFY(ui.model->requests().isEmpty());
        QTRY_VERIFY(!sender.model->jobs().isEmpty() &&
                    sender.model->jobs().first().state != JobState::running);
        QCOMPARE(sender.model->jobs().first().state == JobState::done, accepted);
        if (!accepted) QCOMPARE(codeOf(sender.model->jobs().first().error), Code::declined);
        QCOMPARE(!ui.model->trusted().isEmpty(), trusted);
        if (trusted) QCOMPARE(ui.model->trusted(), QStringList{*sender.model->deviceKey()});
        if (accepted) QTRY_VERIFY(ui.shown_("inboxRow:a.txt"));
    }

    // Two requests at once: two dialogs, the later on top; each answer goes its own way. A
    // request that times out takes its dialog with it.
    void twoRequestsAndTimeout() {
        Timing::setScale(0.05);  // requests time out after 3 s
        DnsSd::FakeNetwork network;
        UiRig ui(fresh(), &network);
        QVERIFY(ui.exposed());
        QVERIFY(ui.start());
        Device anna(fresh("anna"), &network, "anna");
        Device ben(fresh("ben"), &network, "ben");
        QVERIFY(anna.model->start());
        QVERIFY(ben.model->start());
        QTRY_VERIFY(peerNamed(*anna.model, "my laptop") && peerNamed(*ben.model, "my laptop"));
        const QString dir = fresh("files");
        makeFile(dir + "/x.txt", 10);
        anna.model->sendPaths({dir + "/x.txt"}, *peerNamed(*anna.model, "my laptop"));
        ben.model->sendPaths({dir + "/x.txt"}, *peerNamed(*ben.model, "my laptop"));
        QTRY_COMPARE(ui.openRequestDialogs(), 2);
        QObject* top = ui.topRequestDialog();
        const QString topFrom = ui.text("requestTitle", top).section(' ', 0, 0);
        ui.tap(ui.item("acceptButton", top));
        QTRY_COMPARE(ui.openRequestDialogs(), 1);
        Device& first = topFrom == "anna" ? anna : ben;
        Device& second = topFrom == "anna" ? ben : anna;
        QTRY_VERIFY(!first.model->jobs().isEmpty() &&
                    first.model->jobs().first().state == JobState::done);
        QCOMPARE(second.model->jobs().first().state, JobState::running);

        // The other one times out while its dialog stands: the dialog goes, nothing is trusted,
        // and a row says what was missed until it is dismissed.
        QTRY_VERIFY_WITH_TIMEOUT(ui.model->requests().isEmpty(), 10000);
        QTRY_VERIFY(second.model->jobs().isEmpty() ||
                    second.model->jobs().first().state == JobState::failed);
        QTRY_COMPARE(ui.openRequestDialogs(), 0);
        QVERIFY(ui.model->trusted().isEmpty());
        const QString missedName = "missedRow:" + ui.model->missedRequests().value(0).id;
        QTRY_VERIFY(ui.shown_(missedName));
        QObject* missed = ui.find(missedName);
        QCOMPARE(
            ui.text("title", missed),
            QString("Missed: %1 wanted to send x.txt").arg(topFrom == "anna" ? "ben" : "anna"));
        QVERIFY(ui.text("subtitle", missed).startsWith("No answer in time \u00b7 "));
        // Finished transfers leave; the missed row stays.
        QTRY_VERIFY_WITH_TIMEOUT(ui.bridge->jobs()->count() == 0, 10000);
        QVERIFY(ui.shown_(missedName));
        QVERIFY(ui.shown_("jobsHeader"));
        ui.settle(300);  // the rows below have moved up
        ui.tap(ui.item("dismissButton", missed));
        QTRY_VERIFY(!ui.find(missedName) || !ui.shown_(missedName));
        QVERIFY(ui.model->missedRequests().isEmpty());
    }

    // Closing the window answers what it asks: no. Nothing is left waiting for a window that
    // nobody sees.
    void closingTheWindowDeclines() {
        DnsSd::FakeNetwork network;
        UiRig ui(fresh(), &network, QSize(480, 1400), {{"keepReceiving", true}});
        QVERIFY(ui.exposed());
        QVERIFY(ui.start());
        Device anna(fresh("anna"), &network, "anna");
        QVERIFY(anna.model->start());
        QTRY_VERIFY(peerNamed(*anna.model, "my laptop"));
        const QString dir = fresh("files");
        makeFile(dir + "/x.txt", 10);
        anna.model->sendPaths({dir + "/x.txt"}, *peerNamed(*anna.model, "my laptop"));
        QTRY_COMPARE(ui.openRequestDialogs(), 1);
        ui.window->close();
        QTRY_VERIFY(!ui.window->isVisible());
        QTRY_VERIFY(ui.model->requests().isEmpty());
        QTRY_VERIFY(!anna.model->jobs().isEmpty() &&
                    anna.model->jobs().first().state == JobState::failed);
        QCOMPARE(codeOf(anna.model->jobs().first().error), Code::declined);
        QVERIFY(ui.model->missedRequests().isEmpty());  // answered, not missed
    }

    // Two computers of one name: both show, told apart by their keys.
    void twoDevicesOfOneName() {
        DnsSd::FakeNetwork network;
        UiRig ui(fresh(), &network);
        QVERIFY(ui.exposed());
        QVERIFY(ui.start());
        Device first(fresh("u1"), &network, "ubuntu");
        Device second(fresh("u2"), &network, "ubuntu");
        QVERIFY(first.model->start() && second.model->start());
        QTRY_COMPARE(ui.bridge->nearby()->count(), 2);
        for (Device* d : {&first, &second}) {
            const QString title = "ubuntu (" + d->model->deviceKey()->left(8) + ")";
            QTRY_VERIFY2(ui.shown_("nearbyRow:" + title), qPrintable(title));
        }
        // Both can be chosen to send to, each under its own label.
        const QVariantList devices = ui.bridge->onlineDevices();
        QCOMPARE(devices.size(), 2);
        QVERIFY(devices[0].toMap()["key"] != devices[1].toMap()["key"]);
        const QString dir = fresh("files");
        makeFile(dir + "/x.txt", 10);
        QVERIFY(ui.bridge->sendUrls({QUrl::fromLocalFile(dir + "/x.txt")},
                                    devices[1].toMap()["key"].toString()));
        QTRY_VERIFY(!ui.model->jobs().isEmpty());
    }

    // Names from other devices and from the disk are drawn as they are: markup in them neither
    // forges the request's text nor hides its key line, and an image in a name is never fetched.
    void outsideTextIsPlain() {
        QTcpServer trap;
        QVERIFY(trap.listen(QHostAddress::LocalHost, 0));
        int fetches = 0;
        connect(&trap, &QTcpServer::newConnection, this, [&] {
            ++fetches;
            while (QTcpSocket* s = trap.nextPendingConnection()) s->abort();
        });
        const QString image =
            QString("<img src=\"http://127.0.0.1:%1/x.png\">").arg(trap.serverPort());
        const QString forged = "holiday.jpg<br>1 file(s) · 2.0 MB<font color=\"#00000000\">";

        DnsSd::FakeNetwork network;
        UiRig ui(fresh(), &network, QSize(480, 1400), {{"myDevices", QStringList{image}}});
        makeFile(ui.platform->saveDir() + "/<font color=red>" + forged.section('<', 0, 0), 3);
        QVERIFY(ui.exposed());
        QVERIFY(ui.start());
        Device sender(fresh("sender"), &network, "sender");
        sender.platform->host = image;
        QVERIFY(sender.model->start());
        network.publishExternal("elsewhere", "127.0.0.1", 9, {{"v", "4"}, {"n", forged + image}});
        QTRY_VERIFY(peerNamed(*sender.model, "my laptop"));
        const QString dir = fresh("files");
        makeFile(dir + "/" + forged, 2'000'000);
        sender.model->sendPaths({dir + "/" + forged}, *peerNamed(*sender.model, "my laptop"));
        QTRY_VERIFY(ui.requestDialog());
        QObject* dialog = ui.requestDialog();
        ui.settle(300);

        // The whole name on its own line, then the real summary and the key line.
        QCOMPARE(ui.text("requestBody", dialog),
                 forged + "\n1 file · 2.0 MB\nKey " + sender.model->deviceKey()->left(8));
        QQuickItem* body = ui.item("requestBody", dialog);
        QVERIFY(body->property("lineCount").toInt() >= 3);
        QCOMPARE(ui.text("requestTitle", dialog), image + " wants to send you");

        // Every text on screen that holds markup is drawn as plain text.
        int withMarkup = 0;
        QList<QObject*> all;
        all << ui.window->contentItem() << dialog;
        for (int i = 0; i < all.size(); ++i) {
            QObject* o = all[i];
            for (QObject* child : o->children()) all << child;
            if (auto* item = qobject_cast<QQuickItem*>(o))
                for (QQuickItem* child : item->childItems())
                    if (!all.contains(child)) all << child;
            if (!o->inherits("QQuickText") || !o->property("text").toString().contains('<'))
                continue;
            ++withMarkup;
            QVERIFY2(o->property("textFormat").toInt() == 0,  // Text.PlainText
                     qPrintable(o->property("text").toString()));
        }
        QVERIFY2(withMarkup >= 5, qPrintable(QString::number(withMarkup)));
        QTest::qWait(200);
        QCOMPARE(fetches, 0);
        ui.tap(ui.item("declineButton", dialog));
    }

    // A new window file cannot draw markup: its texts go through PlainLabel, tooltips through
    // PlainToolTip.
    void everyTextComponentIsPlain() {
        const QDir qml(qEnvironmentVariable("TW_SOURCE_DIR") + "/src/ui/qml");
        const QRegularExpression raw(
            "(^|[^A-Za-z.])(Label|Text|ToolTip)\\s*\\{|ToolTip\\.text|textFormat:\\s*Text\\.(Rich|"
            "Styled|Auto)");
        int files = 0;
        for (const QString& name : qml.entryList({"*.qml"})) {
            ++files;
            if (name == "PlainLabel.qml" || name == "PlainToolTip.qml") continue;
            QFile file(qml.filePath(name));
            QVERIFY(file.open(QIODevice::ReadOnly));
            int line = 0;
            for (const QString& text : QString::fromUtf8(file.readAll()).split('\n')) {
                ++line;
                if (text.trimmed().startsWith("//")) continue;
                QVERIFY2(!raw.match(text).hasMatch(),
                         qPrintable(QString("%1:%2: %3").arg(name).arg(line).arg(text.trimmed())));
            }
        }
        QVERIFY(files > 10);
    }

    // A step of start-up that fails is said in the window and on standard error; the rest of
    // the window goes on working.
    void startupProblemIsShown() {
        DnsSd::FakeNetwork network;
        UiRig ui(fresh(), &network);
        QStringList told;
        ui.bridge->reportProblem = [&](const QString& text) { told << text; };
        // Something that is not a folder where the save folder's parent should be.
        const QString downloads = ui.platform->root + "/Downloads";
        QDir(downloads).removeRecursively();
        QFile blocker(downloads);
        QVERIFY(blocker.open(QIODevice::WriteOnly));
        blocker.close();
        network.publishExternal("Desk", "127.0.0.1", 9, {{"v", "3"}});
        QVERIFY(ui.exposed());
        QVERIFY(!ui.start());
        const QString expected = L::f("problem.saveFolder", {downloads + "/Tidewright"});
        QTRY_VERIFY(ui.shown_("problemCard"));
        QCOMPARE(ui.text("problemText"), expected);
        QCOMPARE(told, QStringList{expected});
        QCOMPARE(ui.text("barSubtitle"), QString("This device: my laptop"));
        // Finding devices and sending still work.
        QTRY_VERIFY(ui.shown_("nearbyRow:Desk"));

        // In the language chosen, at once.
        ui.model->setLang("de");
        ui.settle();
        QCOMPARE(ui.text("problemText"), L::f("problem.saveFolder", {downloads + "/Tidewright"}));
        QVERIFY(ui.text("problemText") != expected);
    }

    // Not announced on the network: said while it lasts, gone when the service is back.
    void advertisingProblemComesAndGoes() {
        DnsSd::FakeNetwork network;
        network.setRegistrationFailure("Daemon not running");
        UiRig ui(fresh(), &network);
        QStringList told;
        ui.bridge->reportProblem = [&](const QString& text) { told << text; };
        QVERIFY(ui.exposed());
        ui.start();
        QTRY_COMPARE(ui.text("problemText"),
                     QString("Not visible to other devices: Daemon not running"));
        QVERIFY(ui.shown_("problemCard"));
        QCOMPARE(told.size(), 1);
        network.setRegistrationFailure(QString());
        QTRY_VERIFY(!ui.shown_("problemCard"));
        QCOMPARE(ui.text("barSubtitle"), QString("This device: my laptop"));
        QCOMPARE(told.size(), 1);
    }

    // Settings: name field, receiving mode, trusted devices, footer.
    void settingsPage() {
        DnsSd::FakeNetwork network;
        UiRig ui(fresh(), &network, QSize(480, 1000),
                 {{"trusted", QStringList{kKey}},
                  {"trustedNames", QString("{\"%1\":\"Anna\"}").arg(kKey)},
                  {"knownKeys", QString("{\"Anna\":\"%1\"}").arg(kKey)},
                  {"myDevices", QStringList{"Anna"}}});
        QVERIFY(ui.exposed());
        QVERIFY(ui.start());
        QTRY_VERIFY(ui.shown_("settingsButton"));
        ui.tap(ui.item("settingsButton"));
        QTRY_VERIFY(ui.shown_("settingsPage"));
        QTRY_VERIFY(!ui.item("stack")->property("busy").toBool());
        QCOMPARE(ui.text("barTitle", ui.find("settingsPage")), QString("Settings"));
        QObject* field = ui.find("nameField");
        QCOMPARE(field->property("text").toString(), QString("my laptop"));
        QCOMPARE(ui.text("footer"), QString("Port %1 · DNS-SD _tidewright._tcp · Direct over your "
                                            "network, never via the internet")
                                        .arg(ui.model->port()));

        // Spaces only: ignored, the field keeps them.
        QSignalSpy changed(ui.model.get(), &AppModel::changed);
        field->setProperty("text", "   ");
        ui.tap(ui.item("applyButton"));
        ui.settle();
        QCOMPARE(ui.model->deviceName(), QString("my laptop"));
        QCOMPARE(changed.count(), 0);
        QCOMPARE(field->property("text").toString(), QString("   "));

        // "  Desk  " and Enter: renamed to Desk, the field keeps what was typed.
        field->setProperty("text", "  Desk  ");
        ui.tap(ui.item("nameField"));
        QTRY_VERIFY(field->property("activeFocus").toBool());
        QTest::keyClick(ui.window, Qt::Key_Return);
        QTRY_COMPARE(ui.model->deviceName(), QString("Desk"));
        ui.settle();
        QCOMPARE(field->property("text").toString(), QString("  Desk  "));
        QTRY_COMPARE(network.registrations().last().name, QString("Desk"));

        // Receiving mode: the marked segment follows the model.
        QVERIFY(ui.find("modeSegment:everyone")->property("selected").toBool());
        QCOMPARE(ui.text("segmentLabel", ui.find("modeSegment:known")), QString("Known only"));
        ui.tap(ui.item("modeSegment:off"));
        QTRY_COMPARE(ui.model->receiveMode(), ReceiveMode::off);
        QTRY_VERIFY(ui.find("modeSegment:off")->property("selected").toBool());
        QVERIFY(!ui.find("modeSegment:everyone")->property("selected").toBool());
        QTRY_COMPARE(ui.text("footer"), QString("Port 0 · DNS-SD _tidewright._tcp · Direct over "
                                                "your network, never via the internet"));
        ui.tap(ui.item("modeSegment:known"));
        QTRY_COMPARE(ui.model->receiveMode(), ReceiveMode::known);
        QTRY_VERIFY(ui.model->port() != 0);

        // Trusted devices: shown, and forgotten with "My devices".
        QVERIFY(ui.shown_("trustedLine"));
        QCOMPARE(ui.text("trustedText"), QString("Known devices: Anna"));
        // Only once the user says so in the question that follows.
        ui.tap(ui.item("trustedClearButton"));
        QObject* confirm = ui.popup("confirmDialog");
        QTRY_VERIFY(ui.isOpen(confirm));
        QCOMPARE(ui.text("confirmTitle"), QString("Forget all known devices?"));
        QTest::keyClick(ui.window, Qt::Key_Escape);
        QTRY_VERIFY(!confirm->property("visible").toBool());
        QVERIFY(ui.shown_("trustedLine"));
        QCOMPARE(ui.model->myDevices().size(), 1);
        ui.tap(ui.item("trustedClearButton"));
        QTRY_VERIFY(ui.isOpen(confirm));
        ui.tap(ui.item("confirmButton"));
        QTRY_VERIFY(!ui.shown_("trustedLine"));
        QTRY_VERIFY(!confirm->property("visible").toBool());
        QVERIFY(ui.model->myDevices().isEmpty());
        QCOMPARE(ui.bridge->myDevices()->count(), 0);

        // Back to the main page.
        ui.tap(ui.item("backButton", ui.find("settingsPage")));
        QTRY_COMPARE(ui.item("stack")->property("depth").toInt(), 1);
    }

    // Choosing Deutsch goes back to the settings page and every page speaks German.
    void languageGerman() {
        DnsSd::FakeNetwork network;
        UiRig ui(fresh(), &network, QSize(480, 1000));
        QVERIFY(ui.exposed());
        QVERIFY(ui.start());
        ui.tap(ui.item("settingsButton"));
        QTRY_VERIFY(ui.shown_("languageLine"));
        QTRY_VERIFY(!ui.item("stack")->property("busy").toBool());
        QCOMPARE(ui.text("languageSubtitle"), QString("English"));
        ui.tap(ui.item("languageLine"));
        QTRY_VERIFY(ui.shown_("languagePage"));
        QTRY_VERIFY(!ui.item("stack")->property("busy").toBool());
        QStringList codes;
        for (const auto& [code, name] : L::languages()) {
            QObject* row = ui.find("langRow:" + code);
            QVERIFY2(row, qPrintable(code));
            QCOMPARE(row->property("text").toString(), name);
            QCOMPARE(row->property("checked").toBool(), code == "en");
            codes << code;
        }
        QCOMPARE(codes.size(), 13);
        ui.tap(ui.item("langRow:de"));
        QTRY_COMPARE(ui.item("stack")->property("depth").toInt(), 2);
        ui.idle();
        QCOMPARE(L::lang, QString("de"));
        QCOMPARE(
            QSettings(ui.platform->settingsPath(), QSettings::IniFormat).value("lang").toString(),
            QString("de"));
        QTRY_COMPARE(ui.text("barTitle", ui.find("settingsPage")), L::t("settings.title"));
        QCOMPARE(ui.text("languageSubtitle"), QString("Deutsch"));
        QCOMPARE(ui.text("receiveHint"), L::t("settings.receiveHint"));
        QCOMPARE(ui.text("applyButton"), L::t("settings.apply"));
        QCOMPARE(ui.text("segmentLabel", ui.find("modeSegment:known")), L::t("receive.known"));
        QVERIFY(L::t("settings.title") != "Settings");
        QCOMPARE(ui.text("footer").left(5), L::t("settings.footer").left(5));
        ui.tap(ui.item("backButton", ui.find("settingsPage")));
        QTRY_COMPARE(ui.item("stack")->property("depth").toInt(), 1);
        QCOMPARE(ui.text("headerLabel", ui.find("mineHeader")), L::t("peers.mine"));
        QCOMPARE(ui.text("headerHint", ui.find("mineHeader")), L::t("peers.hintDesktop"));
        QCOMPARE(ui.text("headerLabel", ui.find("inboxHeader")), L::t("inbox.title"));
        QCOMPARE(ui.text("barSubtitle"), L::f("header.thisDevice", {"my laptop"}));
        QVERIFY(ui.text("emptyDevicesText").startsWith(L::t("peers.searchingDesktop").left(10)));

        // A code the catalogue lacks: the bare code, no row marked.
        ui.model->setLang("xx");
        ui.tap(ui.item("settingsButton"));
        QTRY_VERIFY(ui.shown_("languageSubtitle"));
        QTRY_COMPARE(ui.text("languageSubtitle"), QString("xx"));
        ui.tap(ui.item("languageLine"));
        QTRY_VERIFY(ui.shown_("languagePage"));
        for (const auto& [code, name] : L::languages())
            QVERIFY(!ui.find("langRow:" + code)->property("checked").toBool());
    }
};

QTEST_MAIN(TestUiPanel)
#include "tst_ui_panel.moc"

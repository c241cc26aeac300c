// The window for people who do not use a mouse, who hear it through a screen reader, or whose
// screen is small: the send and accept flows by keyboard alone, the accessibility tree, the
// window and its sheets on a 1280×720 screen, and long lists of devices. Runs offscreen on a
// screen of 1280×720.
#include <QAccessible>
#include <QQmlProperty>
#include <QRegularExpression>
#include <QTcpServer>
#include <QtTest>

#include "core/dnssd/backend.h"
#include "testenv.h"
#include "tst_ui_kit.h"
#include "util/timing.h"

namespace {

// Roles of things a user acts on: each needs a name that says what it is.
bool actedOn(QAccessible::Role role) {
    switch (role) {
        case QAccessible::Button:
        case QAccessible::CheckBox:
        case QAccessible::RadioButton:
        case QAccessible::MenuItem:
        case QAccessible::ListItem:
        case QAccessible::EditableText:
        case QAccessible::ComboBox:
        case QAccessible::Link:
            return true;
        default:
            return false;
    }
}

struct Finding {
    QString what;
    QString where;
};

// Every node below `node`, depth first, as "role:name" paths for messages.
void walk(QAccessibleInterface* node, const QString& path, int depth, QList<Finding>& problems,
          int& acted, bool insideNamed = false) {
    if (!node || !node->isValid() || depth > 64) return;
    const QAccessible::State state = node->state();
    if (state.invisible) return;
    const QString name = node->text(QAccessible::Name);
    const QString here = path + "/" + QString::number(node->role(), 16) + ":" + name;
    if (actedOn(node->role()) || state.focusable) {
        ++acted;
        if (name.trimmed().isEmpty())
            problems.append({"no name", here});
        else if (QRegularExpression("^[a-z]+(_[a-z]+)+$").match(name).hasMatch())
            problems.append({"an icon's id for a name", here});
    }
    // A text inside a control that is named already would be heard twice.
    if (node->role() == QAccessible::StaticText && insideNamed)
        problems.append({"a text read again inside its control", here});
    if (node->role() == QAccessible::StaticText &&
        node->object()->property("activeFocusOnTab").toBool())
        problems.append({"a text that Tab stops on", here});
    const bool named = insideNamed || (actedOn(node->role()) && !name.isEmpty());
    for (int i = 0; i < node->childCount(); ++i)
        walk(node->child(i), here, depth + 1, problems, acted, named);
}

}  // namespace

class TestUiAccess : public QObject {
    Q_OBJECT

    TestEnv env;
    int counter = 0;
    QString fresh(const QString& what = "rig") {
        return env.folder(QString("%1%2").arg(what).arg(++counter));
    }

    // The item with the keyboard focus after pressing Tab until `want` says it is the one, at
    // most `limit` times; null when Tab never reaches it.
    static QQuickItem* tabTo(UiRig& ui, const std::function<bool(QQuickItem*)>& want,
                             int limit = 60) {
        for (int i = 0; i < limit; ++i) {
            QTest::keyClick(ui.window, Qt::Key_Tab);
            QQuickItem* focused = ui.window->activeFocusItem();
            if (focused && want(focused)) return focused;
        }
        return nullptr;
    }
    // The open file dialog gives back one new file, "note.txt" of `size` bytes.
    void pickFile(UiRig& ui, QObject* picker, qint64 size) {
        const QString dir = fresh("files");
        makeFile(dir + "/note.txt", size);
        QMetaObject::invokeMethod(
            ui.window, "sendPicked",
            Q_ARG(QVariant, QVariant(QVariantList{QUrl::fromLocalFile(dir + "/note.txt")})));
        QMetaObject::invokeMethod(picker, "close");
    }
    // Three devices that receive (and ask their users): studio, den and attic.
    std::vector<std::unique_ptr<Device>> threeDevices(DnsSd::FakeNetwork& network) {
        std::vector<std::unique_ptr<Device>> devices;
        for (const QString name : {"studio", "den", "attic"}) {
            devices.push_back(std::make_unique<Device>(fresh(name), &network, name));
            if (!devices.back()->model->start()) return {};
        }
        return devices;
    }
    static bool named(QQuickItem* item, const QString& name) {
        return item && item->objectName() == name;
    }

private slots:
    void initTestCase() {
        qputenv("QT_QUICK_CONTROLS_STYLE", "Material");
        qputenv("LC_ALL", "en_US.UTF-8");
        QAccessible::setActive(true);
        QCOMPARE(QGuiApplication::primaryScreen()->size(), QSize(1280, 720));
    }
    void init() {
        L::lang = "en";
        Timing::setScale(0.1);
    }

    // A file sent and one accepted without the mouse: Tab to the device row, Enter opens what
    // to send, the arrow keys and Enter choose; the request is answered with Return on Accept.
    void sendAndAcceptByKeyboard() {
        DnsSd::FakeNetwork network;
        UiRig ui(fresh(), &network, QSize(420, 640), {{"myDevices", QStringList{"Bravo"}}});
        QVERIFY(ui.exposed());
        QVERIFY(ui.start());
        Device bravo(fresh("bravo"), &network, "Bravo");
        QVERIFY(bravo.model->start());
        QVERIFY(ui.online("Bravo"));

        QQuickItem* row = tabTo(ui, [](QQuickItem* i) { return named(i, "deviceRow:Bravo"); });
        QVERIFY2(row, "Tab never reaches the device row");
        // The ring of the focus is drawn.
        QCOMPARE(QQmlProperty::read(row, "border.width").toInt(), 2);
        QCOMPARE(row->property("accessibleName").toString(), QString("Bravo, online, send files"));

        QObject* chooser = ui.popup("chooser");
        QTest::keyClick(ui.window, Qt::Key_Return);
        QTRY_VERIFY(ui.isOpen(chooser));
        QObject* list = ui.find("chooserList");
        QTRY_VERIFY(list->property("activeFocus").toBool());
        QCOMPARE(list->property("currentIndex").toInt(), 0);
        QTest::keyClick(ui.window, Qt::Key_Down);
        QCOMPARE(list->property("currentIndex").toInt(), 1);
        QTest::keyClick(ui.window, Qt::Key_Tab);
        QCOMPARE(list->property("currentIndex").toInt(), 2);
        QTest::keyClick(ui.window, Qt::Key_Backtab);
        QTest::keyClick(ui.window, Qt::Key_Up);
        QCOMPARE(list->property("currentIndex").toInt(), 0);
        // Escape closes the sheet without choosing; Space on the row opens it again.
        QTest::keyClick(ui.window, Qt::Key_Escape);
        QTRY_VERIFY(!chooser->property("visible").toBool());
        QTRY_VERIFY(row->hasActiveFocus());
        QTest::keyClick(ui.window, Qt::Key_Space);
        QTRY_VERIFY(ui.isOpen(chooser));
        QTRY_VERIFY(list->property("activeFocus").toBool());
        // The second action picks a folder.
        QCOMPARE(ui.text("actionLabel", ui.find("chooserAction:folder")),
                 QString("Choose folder…"));
        QTest::keyClick(ui.window, Qt::Key_Down);
        QTest::keyClick(ui.window, Qt::Key_Return);
        QObject* folderPicker = ui.find("folderPicker");
        QTRY_VERIFY(folderPicker->property("visible").toBool());
        QMetaObject::invokeMethod(folderPicker, "close");
        QTRY_VERIFY(!folderPicker->property("visible").toBool());
        QTRY_VERIFY(!chooser->property("visible").toBool());
        row->forceActiveFocus(Qt::TabFocusReason);
        QTest::keyClick(ui.window, Qt::Key_Return);
        QTRY_VERIFY(ui.isOpen(chooser));
        QTRY_VERIFY(list->property("activeFocus").toBool());
        QObject* picker = ui.find("filePicker");
        QTest::keyClick(ui.window, Qt::Key_Enter);
        QTRY_VERIFY(picker->property("visible").toBool());
        QTRY_VERIFY(!chooser->property("visible").toBool());
        // What the file dialog gives back goes to Bravo.
        pickFile(ui, picker, 5000);
        QTRY_COMPARE(ui.model->jobs().size(), 1);
        QCOMPARE(ui.model->jobs().first().peerName, QString("Bravo"));
        // Bravo asks its user; here nobody answers, so its own request is declined.
        QTRY_COMPARE(bravo.model->requests().size(), 1);
        bravo.model->respond(bravo.model->requests().first(), false, false);

        // Bravo sends back: the question comes, Tab goes through the answers to Accept, which
        // shows the ring, and Return gives it.
        const QString dir = fresh("replies");
        makeFile(dir + "/reply.txt", 3000);
        QTRY_VERIFY(peerNamed(*bravo.model, ui.model->deviceName()));
        bravo.model->sendPaths({dir + "/reply.txt"},
                               *peerNamed(*bravo.model, ui.model->deviceName()));
        QTRY_VERIFY(ui.requestDialog());
        QObject* dialog = ui.requestDialog();
        QTRY_VERIFY(ui.isOpen(dialog));
        QQuickItem* accept = ui.item("acceptButton", dialog);
        QVERIFY(!accept->hasActiveFocus());
        // Return before moving to an answer answers nothing.
        QTest::keyClick(ui.window, Qt::Key_Return);
        ui.settle(100);
        QCOMPARE(ui.model->requests().size(), 1);
        QQuickItem* focused = tabTo(
            ui, [](QQuickItem* i) { return named(i, "acceptButton"); }, 6);
        QVERIFY2(focused, "Tab never reaches Accept");
        QVERIFY(accept->property("visualFocus").toBool());
        QVERIFY(ui.shown_("focusRing", accept));
        QTest::keyClick(ui.window, Qt::Key_Return);
        QTRY_VERIFY(QFile::exists(ui.model->saveDir() + "/reply.txt"));
    }

    // Every row and control is reached by Tab and named; received items open with Enter, and
    // when nothing opens them the window says so.
    void accessibilityTree() {
        DnsSd::FakeNetwork network;
        UiRig ui(fresh(), &network, QSize(420, 700), {{"myDevices", QStringList{"Bravo", "Gone"}}});
        makeFile(ui.platform->saveDir() + "/photo.jpg", 100);
        QVERIFY(ui.exposed());
        QVERIFY(ui.start());
        network.publishExternal("Bravo", "127.0.0.1", 9, {{"v", "3"}, {"n", "Bravo"}});
        network.publishExternal("Nearby one", "127.0.0.1", 10, {{"v", "3"}, {"n", "Nearby one"}});
        // A failed send: its row, with Dismiss.
        const QString dir = fresh("files");
        makeFile(dir + "/a.txt", 10);
        QTRY_VERIFY(peerNamed(*ui.model, "Bravo"));
        ui.model->sendPaths({dir + "/a.txt"}, *peerNamed(*ui.model, "Bravo"));
        QTRY_VERIFY(!ui.model->jobs().isEmpty() &&
                    ui.model->jobs().first().state == JobState::failed);
        ui.settle(300);
        ui.idle();

        auto check = [&](const QString& page) {
            QAccessibleInterface* root = QAccessible::queryAccessibleInterface(ui.window);
            QVERIFY(root);
            QList<Finding> problems;
            int acted = 0;
            walk(root, "", 0, problems, acted);
            QString text;
            for (const Finding& f : problems) text += f.what + ": " + f.where + "\n";
            QVERIFY2(problems.isEmpty(), qPrintable(page + "\n" + text));
            QVERIFY2(acted >= 5, qPrintable(page + ": " + QString::number(acted)));
        };
        check("main page");

        // The rows read what they are.
        QCOMPARE(ui.find("deviceRow:Gone")->property("accessibleName").toString(),
                 QString("Gone, offline"));
        const QString jobName =
            ui.find(QString("jobRow:a.txt"))->property("accessibleName").toString();
        QVERIFY2(jobName.startsWith("a.txt, outgoing, Failed"), qPrintable(jobName));
        // A name that holds a placeholder is said as it is, and takes nothing from what follows.
        QCOMPARE(ui.bridge->format("a11y.jobOut", {"x %@.txt", "50 %"}),
                 QString("x %@.txt, outgoing, 50 %"));
        QCOMPARE(ui.item("menuButton", ui.find("deviceRow:Bravo"))->property("tip").toString(),
                 QString("More actions for Bravo"));

        // Tab reaches the received item; Enter opens it, and a file nothing opens is said so.
        ui.openable = false;
        QQuickItem* item = tabTo(ui, [](QQuickItem* i) { return named(i, "inboxRow:photo.jpg"); });
        QVERIFY2(item, "Tab never reaches the received item");
        QTest::keyClick(ui.window, Qt::Key_Return);
        QTRY_COMPARE(ui.opened.size(), 1);
        QObject* toast = ui.popup("trashToast");
        QTRY_VERIFY(ui.isOpen(toast));
        QVERIFY2(ui.text("toastText").startsWith("No program on this computer opens “photo.jpg”"),
                 qPrintable(ui.text("toastText")));
        QVERIFY(!ui.shown_("undoButton"));

        // The settings page, its mode choice and switches.
        ui.tap(ui.item("settingsButton"));
        QTRY_VERIFY(ui.shown_("settingsPage"));
        ui.idle();
        check("settings");
        QCOMPARE(ui.item("backButton", ui.find("settingsPage"))->property("tip").toString(),
                 QString("Back"));
    }

    // The spinner turns while the search is young, then the card says what to try; it never
    // turns while discovery cannot work.
    void searchingSpinner_data() {
        QTest::addColumn<bool>("daemon");
        QTest::newRow("DNS-SD works") << true;
        QTest::newRow("no DNS-SD daemon") << false;
    }
    void searchingSpinner() {
        QFETCH(bool, daemon);
        DnsSd::FakeNetwork network;
        if (!daemon) network.setRegistrationFailure(DnsSd::kServiceMissing);
        UiRig ui(fresh(), &network, QSize(420, 640));
        QVERIFY(ui.exposed());
        QVERIFY(ui.start());
        ui.settle(200);
        QObject* timer = ui.find("spinnerTimer");
        if (!daemon) {
            QTRY_VERIFY(!ui.shown_("searchSpinner"));
            QVERIFY(!timer->property("running").toBool());
            QCOMPARE(ui.bridge->problems().size(), 1);
            return;
        }
        QVERIFY(ui.shown_("searchSpinner"));
        QVERIFY(timer->property("running").toBool());
        QCOMPARE(ui.text("emptyDevicesText"), L::t("peers.searchingDesktop"));
        // 30 s, shortened here to 3.
        QTRY_VERIFY_WITH_TIMEOUT(!ui.shown_("searchSpinner"), 6000);
        QVERIFY(!timer->property("running").toBool());
        QVERIFY(ui.shown_("searchedIcon"));
        QCOMPARE(ui.text("emptyDevicesText"), L::t("peers.nothingYet"));
        // A device comes and goes: the search starts over.
        network.publishExternal("Bravo", "127.0.0.1", 9, {{"v", "3"}, {"n", "Bravo"}});
        QTRY_VERIFY(!ui.bridge->peersEmpty());
        network.withdrawExternal("Bravo");
        QTRY_VERIFY(ui.bridge->peersEmpty());
        QTRY_VERIFY(ui.shown_("searchSpinner"));
        QVERIFY(timer->property("running").toBool());
    }

    // On a 1280×720 screen the window opens inside it, and every sheet and dialog fits the
    // window, with long content scrolling inside.
    void fitsASmallScreen() {
        DnsSd::FakeNetwork network;
        const QString root = fresh();
        // The window keeps the size it opens with.
        UiRig ui(root, &network, QSize());
        QVERIFY(ui.exposed());
        QVERIFY(ui.start());
        const QRect screen = ui.window->screen()->availableGeometry();
        QVERIFY2(ui.window->height() <= screen.height() - 64,
                 qPrintable(QString::number(ui.window->height())));
        QVERIFY(ui.window->height() >= 480);
        const QSizeF window = ui.window->size();
        auto inside = [&](QQuickItem* item) {
            const QRectF r = item->mapRectToScene(QRectF(0, 0, item->width(), item->height()));
            return r.top() >= 0 && r.left() >= 0 && r.bottom() <= window.height() + 0.5 &&
                   r.right() <= window.width() + 0.5;
        };

        // A request with a long list of names.
        Device sender(fresh("sender"), &network, "anna-pc");
        QVERIFY(sender.model->start());
        QTRY_VERIFY(peerNamed(*sender.model, ui.model->deviceName()));
        const QString dir = fresh("many");
        QStringList paths;
        for (int i = 0; i < 40; ++i) {
            const QString name =
                QString("%1/a rather long file name number %2.txt").arg(dir).arg(i);
            makeFile(name, 10);
            paths << name;
        }
        sender.model->sendPaths(paths, *peerNamed(*sender.model, ui.model->deviceName()));
        QTRY_VERIFY(ui.requestDialog());
        const QPointer<QObject> dialog = ui.requestDialog();
        QTRY_VERIFY(ui.isOpen(dialog));
        ui.settle(300);
        QQuickItem* accept = ui.item("acceptButton", dialog);
        QVERIFY(inside(accept));
        QVERIFY(inside(ui.item("declineButton", dialog)));
        QTest::keyClick(ui.window, Qt::Key_Escape);
        QTRY_VERIFY(!dialog || !dialog->property("visible").toBool());

        // The address dialog.
        QMetaObject::invokeMethod(ui.window, "openAddressDialog");
        QObject* address = ui.popup("addressDialog");
        QTRY_VERIFY(ui.isOpen(address));
        ui.settle(300);
        QVERIFY(inside(ui.item("addressConnectButton")));
        QVERIFY(inside(ui.item("addressField")));
        QTest::keyClick(ui.window, Qt::Key_Escape);
        QTRY_VERIFY(!ui.find("addressDialog"));

        // The settings page scrolls to its last line.
        ui.tap(ui.item("settingsButton"));
        QTRY_VERIFY(ui.shown_("settingsPage"));
        ui.idle();
        QQuickItem* footer = ui.item("footer");
        QQuickItem* flick = footer->parentItem()->parentItem()->parentItem();
        QVERIFY(flick->inherits("QQuickFlickable"));
        flick->setProperty("contentY", flick->property("contentHeight").toReal() - flick->height());
        ui.idle();
        QVERIFY(inside(footer));
    }

    // Files for several devices at once: rows of the sheet are ticked by keyboard (Space), by
    // Ctrl-click or on their box, and the button under the list sends the same files to each,
    // a transfer for each device; Return without a tick still sends to the one row.
    void severalDevicesAtOnce() {
        DnsSd::FakeNetwork network;
        const auto devices = threeDevices(network);
        QCOMPARE(devices.size(), size_t(3));
        UiRig ui(fresh(), &network, QSize(480, 720));
        QVERIFY(ui.exposed());
        QVERIFY(ui.start());
        QTRY_COMPARE(ui.bridge->onlineDevices().size(), 3);
        const QString dir = fresh("files");
        makeFile(dir + "/a b.txt", 10);
        auto peersOfJobs = [&ui] {
            QStringList names;
            for (const TransferJob& job : ui.model->jobs()) names << job.peerName;
            names.sort();
            return names;
        };

        // By keyboard: Space ticks attic and studio, Return sends to both.
        ui.bridge->chooseDeviceFor({dir + "/a b.txt"});
        QObject* chooser = ui.popup("chooser");
        QTRY_VERIFY(ui.isOpen(chooser));
        ui.settle(300);
        QTRY_VERIFY(ui.find("chooserList")->property("activeFocus").toBool());
        QVERIFY(ui.shown_("chooserHint"));
        QQuickItem* button = ui.item("chooserSendSeveral");
        QVERIFY(ui.shown_("chooserSendSeveral"));
        QVERIFY(!button->isEnabled());
        // Disabled, it says what it waits for, not a count of devices it would not send to.
        QCOMPARE(button->property("text").toString(), QString("Tick the devices to send to"));
        QTest::keyClick(ui.window, Qt::Key_Space);
        QTest::keyClick(ui.window, Qt::Key_Down);
        QTest::keyClick(ui.window, Qt::Key_Down);
        QTest::keyClick(ui.window, Qt::Key_Space);
        QTRY_VERIFY(button->isEnabled());
        QCOMPARE(button->property("text").toString(), QString("Send to 2 devices"));
        QVERIFY(ui.item("chooserTick:attic")->property("checked").toBool());
        QVERIFY(!ui.item("chooserTick:den")->property("checked").toBool());
        QVERIFY(ui.isOpen(chooser));
        QTest::keyClick(ui.window, Qt::Key_Return);
        QTRY_COMPARE(peersOfJobs(), (QStringList{"attic", "studio"}));

        // By pointer: Ctrl-click ticks den without sending, a click on attic's box ticks it,
        // the button sends to both.
        QTRY_VERIFY(!chooser->property("visible").toBool());
        ui.bridge->chooseDeviceFor({dir + "/a b.txt"});
        QTRY_VERIFY(ui.isOpen(chooser));
        ui.settle(300);
        ui.tap(ui.item("chooserAction:den"), Qt::ControlModifier);
        QTRY_VERIFY(ui.item("chooserTick:den")->property("checked").toBool());
        QVERIFY(ui.isOpen(chooser));
        ui.tap(ui.item("chooserTick:attic"));
        QTRY_COMPARE(button->property("text").toString(), QString("Send to 2 devices"));
        ui.tap(button);
        QTRY_COMPARE(ui.model->jobs().size(), 4);
        QCOMPARE(peersOfJobs(), (QStringList{"attic", "attic", "den", "studio"}));

        // Nothing ticked: Return sends to the row it is on, as before.
        QTRY_VERIFY(!chooser->property("visible").toBool());
        ui.bridge->chooseDeviceFor({dir + "/a b.txt"});
        QTRY_VERIFY(ui.isOpen(chooser));
        ui.settle(300);
        QVERIFY(!ui.item("chooserTick:den")->property("checked").toBool());
        QTest::keyClick(ui.window, Qt::Key_Down);
        QTest::keyClick(ui.window, Qt::Key_Return);
        QTRY_COMPARE(ui.model->jobs().size(), 5);
        QCOMPARE(peersOfJobs(), (QStringList{"attic", "attic", "den", "den", "studio"}));
    }

    // Rows of "My devices" chosen together: Ctrl-click and Ctrl+Space choose (they do not open
    // the sheet), the boxes and a line say who is chosen, and a click on one of them asks once
    // what to send and sends it to each; "Clear" ends the choice.
    void chosenRowsOfMyDevices() {
        DnsSd::FakeNetwork network;
        const auto devices = threeDevices(network);
        QCOMPARE(devices.size(), size_t(3));
        UiRig ui(fresh(), &network, QSize(480, 720),
                 {{"myDevices", QStringList{"studio", "den", "attic"}}});
        QVERIFY(ui.exposed());
        QVERIFY(ui.start());
        for (const QString name : {"studio", "den", "attic"}) QVERIFY(ui.online(name));
        ui.settle(300);
        QObject* chooser = ui.popup("chooser");
        QVERIFY(!ui.shown_("chosenBar"));
        QVERIFY(!ui.shown_("chooseBox", ui.find("deviceRow:den")));

        ui.tap(ui.item("deviceRow:den"), Qt::ControlModifier);
        QTRY_VERIFY(ui.shown_("chosenBar"));
        QVERIFY(!ui.isOpen(chooser));
        QVERIFY(ui.item("chooseBox", ui.item("deviceRow:den"))->property("checked").toBool());
        QVERIFY(ui.shown_("chooseBox", ui.find("deviceRow:studio")));
        QQuickItem* attic = tabTo(ui, [](QQuickItem* i) { return named(i, "deviceRow:attic"); });
        QVERIFY(attic);
        QTest::keyClick(ui.window, Qt::Key_Space, Qt::ControlModifier);
        QTRY_COMPARE(ui.text("chosenLabel"), L::f("peers.chosen", {"den, attic"}));
        // Texts that carry names follow a change of language, spoken names too.
        ui.model->setLang("de");
        QTRY_COMPARE(ui.text("chosenLabel"),
                     QString("Zusammen ausgewählt: den, attic — klicke auf eines, um an alle zu "
                             "senden"));
        QCOMPARE(attic->property("accessibleName").toString(),
                 QString("attic, online, Dateien senden"));
        ui.model->setLang("en");
        QTRY_COMPARE(ui.text("chosenLabel"), L::f("peers.chosen", {"den, attic"}));
        QVERIFY(!ui.isOpen(chooser));
        QVERIFY(attic->property("accessibleName").toString().contains("attic"));

        // A click on a row that is not chosen sends to it as well.
        ui.tap(ui.item("deviceRow:studio"));
        QTRY_VERIFY(ui.isOpen(chooser));
        QCOMPARE(ui.text("chooserTitle"), QString("den, attic, studio"));
        ui.tap(ui.item("chooserAction:files"));
        QObject* picker = ui.find("filePicker");
        QTRY_VERIFY(picker->property("visible").toBool());
        pickFile(ui, picker, 500);
        QTRY_COMPARE(ui.model->jobs().size(), 3);
        QStringList peers;
        for (const TransferJob& job : ui.model->jobs()) peers << job.peerName;
        peers.sort();
        QCOMPARE(peers, (QStringList{"attic", "den", "studio"}));
        // Sent: the choice is over.
        QTRY_VERIFY(!ui.shown_("chosenBar"));

        // Chosen again, then cleared: a click is a send to that one device again.
        ui.tap(ui.item("deviceRow:attic"), Qt::ControlModifier);
        QTRY_VERIFY(ui.shown_("chosenBar"));
        ui.tap(ui.item("clearChosenButton"));
        QTRY_VERIFY(!ui.shown_("chosenBar"));
        ui.tap(ui.item("deviceRow:den"));
        QTRY_VERIFY(ui.isOpen(chooser));
        QCOMPARE(ui.text("chooserTitle"), QString("den"));
        QTest::keyClick(ui.window, Qt::Key_Escape);
        QTRY_VERIFY(!chooser->property("visible").toBool());

        // A chosen device that goes offline before the send is said to have got nothing.
        ui.tap(ui.item("deviceRow:attic"), Qt::ControlModifier);
        QTRY_VERIFY(ui.shown_("chosenBar"));
        devices[2]->model.reset();
        QTRY_VERIFY(!ui.find("deviceRow:attic")->property("online").toBool());
        ui.tap(ui.item("deviceRow:studio"));
        QTRY_VERIFY(ui.isOpen(chooser));
        QCOMPARE(ui.text("chooserTitle"), QString("attic, studio"));
        ui.tap(ui.item("chooserAction:files"));
        QTRY_VERIFY(picker->property("visible").toBool());
        pickFile(ui, picker, 100);
        QTRY_COMPARE(ui.model->jobs().size(), 4);
        QCOMPARE(ui.model->jobs().last().peerName, QString("studio"));
        QTRY_COMPARE(ui.text("toastText"), QString("Not sent to attic: no longer online"));
    }

    // With a hundred devices the send sheet scrolls to every one of them, and the transfers stay
    // in sight above the long list of nearby devices.
    void hundredDevices() {
        DnsSd::FakeNetwork network;
        UiRig ui(fresh(), &network, QSize(420, 656), {{"myDevices", QStringList{"Peer 7"}}});
        QVERIFY(ui.exposed());
        QVERIFY(ui.start());
        // Peer 7 takes the connection and never answers: a transfer under way, waiting.
        QTcpServer silent;
        QVERIFY(silent.listen(QHostAddress::LocalHost));
        QVERIFY(ui.hundredPeers(network, silent.serverPort()));
        ui.settle(300);
        const QString dir = fresh("files");
        makeFile(dir + "/a.txt", 10);
        ui.model->sendPaths({dir + "/a.txt"}, *peerNamed(*ui.model, "Peer 7"));
        QTRY_COMPARE(ui.bridge->jobs()->count(), 1);
        ui.settle(300);
        ui.idle();
        QQuickItem* job = ui.item("jobRow:a.txt");
        QVERIFY(job);
        const QRectF jobRect = job->mapRectToScene(QRectF(0, 0, job->width(), job->height()));
        QVERIFY2(jobRect.bottom() <= ui.window->height(),
                 qPrintable(QString::number(jobRect.bottom())));
        QVERIFY(ui.item("nearbyRow:Peer 10"));

        // The chooser for files handed over lists all of them, in natural order, and End reaches
        // the last.
        const QString file = dir + "/a.txt";
        ui.bridge->chooseDeviceFor({file});
        QObject* chooser = ui.popup("chooser");
        QTRY_VERIFY(ui.isOpen(chooser));
        ui.settle(300);
        QQuickItem* list = ui.item("chooserList");
        QCOMPARE(list->property("count").toInt(), 100);
        QVERIFY(list->height() < ui.window->height());
        QVERIFY(chooser->property("height").toReal() <= ui.window->height() * 0.9 + 0.5);
        QTest::keyClick(ui.window, Qt::Key_End);
        QTRY_COMPARE(list->property("currentIndex").toInt(), 99);
        ui.idle();
        QQuickItem* last = ui.item(
            "chooserAction:" + ui.bridge->onlineDevices().last().toMap().value("key").toString());
        QVERIFY(last);
        QCOMPARE(ui.text("actionLabel", last), QString("Peer 100"));
        const QRectF lastRect = last->mapRectToScene(QRectF(0, 0, last->width(), last->height()));
        QVERIFY2(lastRect.bottom() <= ui.window->height() + 0.5,
                 qPrintable(QString::number(lastRect.bottom())));
        QTest::keyClick(ui.window, Qt::Key_Return);
        QTRY_COMPARE(ui.model->jobs().size(), 2);
        QCOMPARE(ui.model->jobs().last().peerName, QString("Peer 100"));
    }
};

// Offscreen on one screen of 1280×720, unless the caller chose another platform.
int main(int argc, char** argv) {
    if (qEnvironmentVariable("QT_QPA_PLATFORM") == "offscreen") {
        static QTemporaryDir dir;
        QFile config(dir.filePath("screens.json"));
        if (config.open(QIODevice::WriteOnly))
            config.write(R"({"screens": [{"name": "small", "x": 0, "y": 0, "width": 1280,
                             "height": 720, "logicalDpi": 96, "logicalBaseDpi": 96, "dpr": 1}]})");
        config.close();
        qputenv("QT_QPA_PLATFORM", "offscreen:configfile=" + config.fileName().toLocal8Bit());
    }
    QGuiApplication app(argc, argv);
    TestUiAccess test;
    return QTest::qExec(&test, argc, argv);
}

#include "tst_ui_access.moc"

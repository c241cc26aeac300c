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
#include "cuttingreceiver.h"
#include "protocol/wire.h"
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

// Roles whose node is pressed or toggled: each offers that action to a screen reader.
bool pressed(QAccessible::Role role) {
    return role == QAccessible::Button || role == QAccessible::CheckBox ||
           role == QAccessible::RadioButton || role == QAccessible::MenuItem ||
           role == QAccessible::Link;
}

// What a screen reader learns of the window: problems found below `node`, depth first, as
// "role:name" paths for messages. `heard` holds the names and descriptions said on the way down.
struct Walk {
    QList<Finding> problems;
    int acted = 0;
    // Names of controls a user acts on, with how often each is heard.
    QHash<QString, int> names;
    // Names of the dialogs and sheets, as "dialog:" and the name.
    QStringList dialogs;

    // The same names within one dialog (or on the page behind the dialogs), for the names that
    // do not say what they act on.
    QHash<QString, int> scoped;

    void visit(QAccessibleInterface* node, const QString& path, int depth, bool insideNamed,
               const QStringList& heard, const QString& scope = {}, const QString& control = {}) {
        if (!node || !node->isValid() || depth > 64) return;
        const QAccessible::State state = node->state();
        if (state.invisible) return;
        const QAccessible::Role role = node->role();
        const QString name = node->text(QAccessible::Name);
        const QString here = path + "/" + QString::number(role, 16) + ":" + name;
        QObject* object = node->object();
        // A scroll bar is heard by its role and where it stands.
        if ((actedOn(role) || state.focusable) && role != QAccessible::ScrollBar) {
            ++acted;
            if (name.trimmed().isEmpty())
                problems.append({"no name", here});
            else if (QRegularExpression("^[a-z]+(_[a-z]+)+$").match(name).hasMatch())
                problems.append({"an icon's id for a name", here});
            else if (role != QAccessible::EditableText) {
                ++names[name];
                ++scoped[scope + "/" + name];
            }
        }
        if (role == QAccessible::Dialog || role == QAccessible::AlertMessage) {
            if (name.trimmed().isEmpty()) problems.append({"an unnamed dialog", here});
            dialogs << "dialog:" + name;
        }
        if (pressed(role)) {
            QAccessibleActionInterface* actions = node->actionInterface();
            const QStringList list = actions ? actions->actionNames() : QStringList();
            if (!list.contains(QAccessibleActionInterface::pressAction()) &&
                !list.contains(QAccessibleActionInterface::toggleAction()))
                problems.append({"no action to press", here});
        }
        if ((role == QAccessible::CheckBox || role == QAccessible::RadioButton) && !state.checkable)
            problems.append({"a choice without its state", here});
        // A control that is pressed or toggled, said to be an inert row.
        if (role == QAccessible::ListItem && object && object->inherits("QQuickAbstractButton"))
            problems.append({"a control heard as a plain row", here});
        // Disabled as the state says, or as the words say where the state cannot.
        const bool saidDisabled =
            state.disabled || node->text(QAccessible::Description) == L::t("a11y.unavailable");
        if (auto* item = qobject_cast<QQuickItem*>(object))
            if (actedOn(role) && item->isEnabled() == saidDisabled)
                problems.append({item->isEnabled() ? "enabled, said to be disabled"
                                                   : "disabled, said to be enabled",
                                 here});
        // A text inside a control that is named already would be heard twice.
        if (role == QAccessible::StaticText && insideNamed)
            problems.append({"a text read again inside its control", here});
        if (!name.isEmpty() && heard.contains(name)) problems.append({"heard twice", here});
        // A control inside one whose name holds its name already (a box of the row it is on).
        else if (actedOn(role) && !name.isEmpty() && control.contains(name))
            problems.append({"heard again inside a control that says it", here});
        if (role == QAccessible::StaticText && object &&
            object->property("activeFocusOnTab").toBool())
            problems.append({"a text that Tab stops on", here});
        const bool named = insideNamed || (actedOn(role) && !name.isEmpty());
        QStringList below = heard;
        // The window's title is its frame's, not heard again with its content.
        if (!name.isEmpty() && role != QAccessible::Window) below << name;
        const QString description = node->text(QAccessible::Description);
        if (!description.isEmpty() && role != QAccessible::Window) below << description;
        for (int i = 0; i < node->childCount(); ++i)
            visit(node->child(i), here, depth + 1, named, below,
                  role == QAccessible::Dialog ? here : scope, actedOn(role) ? name : control);
    }
};

// The first node below `node` named `name` that is shown, or null.
QAccessibleInterface* nodeNamed(QAccessibleInterface* node, const QString& name) {
    if (!node || !node->isValid() || node->state().invisible) return nullptr;
    if (node->text(QAccessible::Name) == name) return node;
    for (int i = 0; i < node->childCount(); ++i)
        if (QAccessibleInterface* found = nodeNamed(node->child(i), name)) return found;
    return nullptr;
}

// The tree as text, for a message.
QString dump(QAccessibleInterface* node, int depth = 0) {
    if (!node || !node->isValid() || depth > 64 || node->state().invisible) return {};
    QString line = QString(depth * 2, ' ') + QString::number(node->role(), 16) + " \"" +
                   node->text(QAccessible::Name) + "\"";
    if (QAccessibleActionInterface* actions = node->actionInterface())
        line += " [" + actions->actionNames().join(",") + "]";
    const QAccessible::State state = node->state();
    if (state.checkable) line += state.checked ? " checked" : " unchecked";
    if (state.disabled) line += " disabled";
    if (state.focusable) line += " focusable";
    if (node->object()) line += " (" + node->object()->objectName() + ")";
    line += "\n";
    for (int i = 0; i < node->childCount(); ++i) line += dump(node->child(i), depth + 1);
    return line;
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
    // Whether `item` and its ring lie inside what `view` shows of its content.
    static bool inSight(QQuickItem* item, QQuickItem* view) {
        if (!item || !view) return false;
        QQuickItem* ring = nullptr;
        for (QQuickItem* child : item->childItems())
            if (child->objectName() == "focusRing" && child->isVisible()) ring = child;
        if (!ring)
            if (QQuickItem* background = qvariant_cast<QQuickItem*>(item->property("background")))
                for (QQuickItem* child : background->childItems())
                    if (child->objectName() == "focusRing" && child->isVisible()) ring = child;
        QRectF r = item->mapRectToScene(QRectF(0, 0, item->width(), item->height()));
        if (ring) r |= ring->mapRectToScene(QRectF(0, 0, ring->width(), ring->height()));
        const QRectF v = view->mapRectToScene(QRectF(0, 0, view->width(), view->height()));
        return v.contains(r);
    }
    // Presses Tab `count` times (or until `until` says stop) on the page whose scrolling list
    // is `view`: each control that takes the focus inside it is in sight with its ring. The
    // focused item where it stopped.
    static QQuickItem* tabInSight(UiRig& ui, QQuickItem* view, int count,
                                  const std::function<bool(QQuickItem*)>& until = {},
                                  Qt::Key key = Qt::Key_Tab) {
        QQuickItem* focused = nullptr;
        for (int i = 0; i < count; ++i) {
            QTest::keyClick(ui.window, key);
            focused = ui.window->activeFocusItem();
            if (focused && focused != view && view->isAncestorOf(focused) &&
                !inSight(focused, view)) {
                qWarning() << "out of sight:" << focused->objectName()
                           << focused->mapRectToScene(
                                  QRectF(0, 0, focused->width(), focused->height()));
                return nullptr;
            }
            if (until && focused && until(focused)) return focused;
        }
        return until ? nullptr : focused;
    }
    // What a screen reader finds in the window now: every control named, and by a name that
    // says what it acts on (none twice); every one that is pressed or toggled offers that, with
    // its state (checked, disabled) as it is; nothing heard twice; every dialog named.
    static void checkTree(UiRig& ui, const QString& page, int least,
                          const QStringList& mustHear = {}) {
        // As a screen reader that was there before the window, and as one started after it.
        for (const bool later : {false, true}) {
            if (later) {
                QAccessible::setActive(false);
                QAccessible::setActive(true);
            }
            const QString where = page + (later ? " (reader started later)" : "");
            checkTreeOnce(ui, where, least, mustHear);
            if (QTest::currentTestFailed()) return;
        }
    }
    static void checkTreeOnce(UiRig& ui, const QString& page, int least,
                              const QStringList& mustHear) {
        QAccessibleInterface* root = QAccessible::queryAccessibleInterface(ui.window);
        QVERIFY(root);
        Walk walk;
        walk.visit(root, "", 0, false, {});
        for (auto it = walk.scoped.cbegin(); it != walk.scoped.cend(); ++it)
            if (it.value() > 1)
                walk.problems.append({"a name that does not say what it acts on",
                                      QString("%1 × %2").arg(it.key()).arg(it.value())});
        for (const QString& name : mustHear)
            if (!walk.names.contains(name) && !walk.dialogs.contains(name))
                walk.problems.append({"not heard", name});
        QString text;
        for (const Finding& f : walk.problems) text += f.what + ": " + f.where + "\n";
        if (!walk.problems.isEmpty() || qEnvironmentVariableIsSet("TW_A11Y_DUMP"))
            qWarning().noquote() << page << dump(root);
        QVERIFY2(walk.problems.isEmpty(), qPrintable(page + "\n" + text));
        QVERIFY2(walk.acted >= least, qPrintable(page + ": " + QString::number(walk.acted)));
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

    // The window's own file chooser (no desktop chooser on this bus), by keyboard alone: it
    // opens in the folder used last, Enter opens a folder, Backspace goes up, Space ticks files,
    // Enter on Open sends them; the folder chooser takes the folder it shows. Every control is
    // named and the rows speak the window's language.
    void ownFileChooserByKeyboard() {
        DnsSd::FakeNetwork network;
        const QString files = fresh("choose");
        QVERIFY(QDir().mkpath(files + "/Holiday"));
        makeFile(files + "/Holiday/beach.jpg", 10);
        makeFile(files + "/a.txt", 10);
        makeFile(files + "/b.txt", 10);
        UiRig ui(fresh(), &network, QSize(1280, 720),
                 {{"myDevices", QStringList{"Bravo"}}, {"lastFolder", files}});
        QVERIFY(ui.exposed());
        QVERIFY(ui.start());
        Device bravo(fresh("bravo"), &network, "Bravo");
        QVERIFY(bravo.model->start());
        QVERIFY(ui.online("Bravo"));

        QMetaObject::invokeMethod(ui.window, "pickAndSend", Q_ARG(QVariant, QString("Bravo")));
        QTRY_VERIFY(ui.isOpen(ui.popup("chooser")));
        QTest::keyClick(ui.window, Qt::Key_Return);  // "Choose files…"
        QObject* picker = ui.popup("filePicker");
        QTRY_VERIFY(ui.isOpen(picker));
        QCOMPARE(picker->property("folder").toString(), files);
        QQuickItem* list = ui.item("ownChooserList", picker);
        QTRY_VERIFY(list->hasActiveFocus());
        QTRY_COMPARE(list->property("count").toInt(), 3);
        // Folders first: Holiday, a.txt, b.txt. The current row has its ring.
        QTRY_VERIFY(ui.shown_("focusRing", ui.item("chooserRow:Holiday", picker)));
        QTest::keyClick(ui.window, Qt::Key_Return);
        QTRY_COMPARE(picker->property("folder").toString(), files + "/Holiday");
        QTest::keyClick(ui.window, Qt::Key_Backspace);
        QTRY_COMPARE(picker->property("folder").toString(), files);
        QTRY_COMPARE(list->property("count").toInt(), 3);
        QTest::keyClick(ui.window, Qt::Key_Down);
        QTest::keyClick(ui.window, Qt::Key_Space);
        QTest::keyClick(ui.window, Qt::Key_Down);
        QTest::keyClick(ui.window, Qt::Key_Space);
        QCOMPARE(picker->property("ticked").toStringList(),
                 (QStringList{files + "/a.txt", files + "/b.txt"}));

        // Every control of the chooser is named.
        QQuickItem* popupItem = picker->property("background").value<QQuickItem*>()->parentItem();
        Walk walk;
        walk.visit(QAccessible::queryAccessibleInterface(popupItem), "", 0, false, {});
        QString text;
        for (const Finding& f : walk.problems) text += f.what + ": " + f.where + "\n";
        QVERIFY2(walk.problems.isEmpty(), qPrintable(text));
        QVERIFY2(walk.acted >= 7, qPrintable(QString::number(walk.acted)));

        // Tab reaches Open; Enter on it sends the two ticked files.
        QQuickItem* open = tabTo(ui, [](QQuickItem* i) { return named(i, "chooserOpenButton"); });
        QVERIFY2(open, "Tab never reaches Open");
        QVERIFY(open->property("visualFocus").toBool());
        QTest::keyClick(ui.window, Qt::Key_Return);
        QTRY_VERIFY(!picker->property("visible").toBool());
        QTRY_COMPARE(ui.model->jobs().size(), 1);
        QCOMPARE(ui.model->jobs().first().title, QString("2 items"));
        QCOMPARE(ui.model->lastFolder(), files);

        // The folder chooser, in German: into Holiday, then "Choose this folder" takes it.
        ui.model->setLang("de");
        QMetaObject::invokeMethod(ui.window, "pickAndSend", Q_ARG(QVariant, QString("Bravo")));
        QTRY_VERIFY(ui.isOpen(ui.popup("chooser")));
        QTest::keyClick(ui.window, Qt::Key_Down);
        QTest::keyClick(ui.window, Qt::Key_Return);  // "Choose folder…"
        QObject* folders = ui.popup("folderPicker");
        QTRY_VERIFY(ui.isOpen(folders));
        QCOMPARE(ui.text("chooserOpenButton", folders), L::t("chooser.chooseFolder"));
        QVERIFY(L::t("chooser.chooseFolder") != QString("Choose this folder"));
        QQuickItem* folderList = ui.item("ownChooserList", folders);
        QTRY_VERIFY(folderList->hasActiveFocus());
        QTRY_COMPARE(folderList->property("count").toInt(), 1);  // folders only
        QObject* date = ui.find("chooserRowDate", ui.item("chooserRow:Holiday", folders));
        QCOMPARE(date->property("text").toString(),
                 QLocale(QLocale::German)
                     .toString(QFileInfo(files + "/Holiday").lastModified(), QLocale::ShortFormat));
        QTest::keyClick(ui.window, Qt::Key_Return);
        QTRY_COMPARE(folders->property("folder").toString(), files + "/Holiday");
        QQuickItem* take = tabTo(ui, [](QQuickItem* i) { return named(i, "chooserOpenButton"); });
        QVERIFY(take);
        QTest::keyClick(ui.window, Qt::Key_Enter);
        QTRY_VERIFY(!folders->property("visible").toBool());
        QTRY_COMPARE(ui.model->jobs().size(), 2);
        QCOMPARE(ui.model->jobs().last().title, QString("Holiday"));
        ui.model->setLang("en");
    }

    // A device row that has the keyboard focus when its device goes away keeps the focus (and
    // says it is offline) instead of the toolkit refusing to take it out of the Tab order; Tab
    // passes it by once the focus has left.
    void focusedRowGoesOffline() {
        QTest::failOnWarning(QRegularExpression("activeFocusOnTab"));
        DnsSd::FakeNetwork network;
        UiRig ui(fresh(), &network, QSize(420, 640), {{"myDevices", QStringList{"Bravo"}}});
        QVERIFY(ui.exposed());
        QVERIFY(ui.start());
        auto bravo = std::make_unique<Device>(fresh("bravo"), &network, "Bravo");
        QVERIFY(bravo->model->start());
        QVERIFY(ui.online("Bravo"));
        QQuickItem* row = tabTo(ui, [](QQuickItem* i) { return named(i, "deviceRow:Bravo"); });
        QVERIFY(row);
        bravo.reset();
        QTRY_VERIFY(!row->property("online").toBool());
        ui.settle();
        QVERIFY(row->hasActiveFocus());
        QVERIFY(row->property("accessibleName").toString().contains("offline"));
        QTest::keyClick(ui.window, Qt::Key_Tab);
        QVERIFY(!row->hasActiveFocus());
        QTRY_VERIFY(!row->property("activeFocusOnTab").toBool());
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
        makeFile(ui.platform->saveDir() + "/song.mp3", 100);
        QVERIFY(ui.exposed());
        QVERIFY(ui.start());
        network.publishExternal("Bravo", "127.0.0.1", 9, {{"v", "3"}, {"n", "Bravo"}});
        network.publishExternal("Nearby one", "127.0.0.1", 10, {{"v", "3"}, {"n", "Nearby one"}});
        // Two failed sends: their rows, each with Dismiss.
        const QString dir = fresh("files");
        makeFile(dir + "/a.txt", 10);
        makeFile(dir + "/b.txt", 10);
        QTRY_VERIFY(peerNamed(*ui.model, "Bravo"));
        ui.model->sendPaths({dir + "/a.txt"}, *peerNamed(*ui.model, "Bravo"));
        ui.model->sendPaths({dir + "/b.txt"}, *peerNamed(*ui.model, "Bravo"));
        QTRY_VERIFY(ui.model->jobs().size() == 2 &&
                    ui.model->jobs().first().state == JobState::failed &&
                    ui.model->jobs().last().state == JobState::failed);
        ui.settle(300);
        ui.idle();

        auto check = [&](const QString& page, int least = 5) { checkTree(ui, page, least); };
        check("main page");
        if (QTest::currentTestFailed()) return;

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
        if (QTest::currentTestFailed()) return;
        QCOMPARE(ui.item("backButton", ui.find("settingsPage"))->property("tip").toString(),
                 QString("Back"));
        // The language page: a choice of one among thirteen.
        ui.item("languageLine")->forceActiveFocus(Qt::TabFocusReason);
        QTest::keyClick(ui.window, Qt::Key_Return);
        QTRY_VERIFY(ui.shown_("languagePage"));
        ui.idle();
        check("language page", 13);
        if (QTest::currentTestFailed()) return;
    }

    // The menus and sheets of the main page, heard as what they are.
    void accessibilityOfPopups() {
        DnsSd::FakeNetwork network;
        UiRig ui(fresh(), &network, QSize(420, 700), {{"myDevices", QStringList{"Bravo"}}});
        makeFile(ui.platform->saveDir() + "/photo.jpg", 100);
        QVERIFY(ui.exposed());
        QVERIFY(ui.start());
        network.publishExternal("Bravo", "127.0.0.1", 9, {{"v", "3"}, {"n", "Bravo"}});
        network.publishExternal("Nearby one", "127.0.0.1", 10, {{"v", "3"}, {"n", "Nearby one"}});
        QVERIFY(ui.online("Bravo"));
        ui.settle(300);

        // A received item's menu.
        ui.item("inboxRow:photo.jpg")->forceActiveFocus(Qt::TabFocusReason);
        QTest::keyClick(ui.window, Qt::Key_Menu);
        QObject* itemMenu = ui.popup("itemMenu");
        QTRY_VERIFY(ui.isOpen(itemMenu));
        ui.settle(300);
        checkTree(ui, "item menu", 3, {"Open", "Show in folder", "Delete"});
        if (QTest::currentTestFailed()) return;
        // The reader's press on "Delete" does what a click does, and closes the menu.
        QAccessibleInterface* entry =
            nodeNamed(QAccessible::queryAccessibleInterface(ui.window), "Delete");
        QVERIFY(entry && entry->actionInterface());
        entry->actionInterface()->doAction(QAccessibleActionInterface::pressAction());
        QTRY_VERIFY(!itemMenu->property("visible").toBool());
        QTRY_VERIFY(ui.isOpen(ui.popup("trashToast")));
        QVERIFY(!QFile::exists(ui.platform->saveDir() + "/photo.jpg"));
        QVERIFY(ui.bridge->undoTrash(ui.platform->saveDir() + "/photo.jpg"));
        QTRY_VERIFY(ui.item("inboxRow:photo.jpg"));

        // A device's menu.
        ui.tap(ui.item("menuButton", ui.find("deviceRow:Bravo")));
        QObject* deviceMenu = ui.popup("deviceMenu");
        QTRY_VERIFY(ui.isOpen(deviceMenu));
        ui.settle(300);
        checkTree(ui, "device menu", 1, {"Remove"});
        if (QTest::currentTestFailed()) return;
        QTest::keyClick(ui.window, Qt::Key_Escape);
        QTRY_VERIFY(!deviceMenu->property("visible").toBool());

        // What to send to Bravo.
        QObject* chooser = ui.popup("chooser");
        ui.item("deviceRow:Bravo")->forceActiveFocus(Qt::TabFocusReason);
        QTest::keyClick(ui.window, Qt::Key_Return);
        QTRY_VERIFY(ui.isOpen(chooser));
        ui.settle(300);
        checkTree(ui, "sheet", 4, {"dialog:Bravo", "Choose files…", "Send text…"});
        if (QTest::currentTestFailed()) return;
        QTest::keyClick(ui.window, Qt::Key_Escape);
        QTRY_VERIFY(!chooser->property("visible").toBool());

        // Which devices to send to: rows to tick, and a Send that stays off until one is.
        ui.bridge->chooseDeviceFor({ui.platform->saveDir() + "/photo.jpg"});
        QTRY_VERIFY(ui.isOpen(chooser));
        ui.settle(300);
        QVERIFY(!ui.item("chooserSendSeveral")->isEnabled());
        checkTree(ui, "sheet of devices", 2);
        if (QTest::currentTestFailed()) return;
        QTest::keyClick(ui.window, Qt::Key_Space);
        QTRY_VERIFY(ui.item("chooserSendSeveral")->isEnabled());
        checkTree(ui, "sheet of devices, one ticked", 3);
        if (QTest::currentTestFailed()) return;
        QTest::keyClick(ui.window, Qt::Key_Escape);
        QTRY_VERIFY(!chooser->property("visible").toBool());

        // The dialogs to add a device by its address and to send a text.
        QMetaObject::invokeMethod(ui.window, "openAddressDialog");
        QTRY_VERIFY(ui.isOpen(ui.popup("addressDialog")));
        ui.settle(300);
        checkTree(ui, "address dialog", 2, {"dialog:" + L::t("address.title")});
        if (QTest::currentTestFailed()) return;
        QTest::keyClick(ui.window, Qt::Key_Escape);
        QTRY_VERIFY(!ui.find("addressDialog"));
        QMetaObject::invokeMethod(ui.window, "openTextDialog", Q_ARG(QVariant, QVariant("Bravo")));
        QTRY_VERIFY(ui.isOpen(ui.popup("textDialog")));
        ui.settle(300);
        checkTree(ui, "text dialog", 2, {"dialog:" + L::f("text.dialogTitle", {"Bravo"})});
        if (QTest::currentTestFailed()) return;
        QTest::keyClick(ui.window, Qt::Key_Escape);
        QTRY_VERIFY(!ui.isOpen(ui.popup("textDialog")));

        // A request: a dialog named by who sends what, each line heard once.
        Device anna(fresh("anna"), &network, "anna-pc");
        QVERIFY(anna.model->start());
        QTRY_VERIFY(peerNamed(*anna.model, ui.model->deviceName()));
        const QString dir = fresh("files");
        makeFile(dir + "/report.pdf", 100);
        anna.model->sendPaths({dir + "/report.pdf"},
                              *peerNamed(*anna.model, ui.model->deviceName()));
        QTRY_VERIFY(ui.requestDialog());
        QTRY_VERIFY(ui.isOpen(ui.requestDialog()));
        ui.settle(300);
        checkTree(ui, "request", 3,
                  {"dialog:anna pc wants to send you", "Accept", "Decline",
                   "Always accept from this device"});
        if (QTest::currentTestFailed()) return;
        QVERIFY2(ui.warnings.isEmpty(), qPrintable(ui.warnings.join('\n')));
        if (QTest::currentTestFailed()) return;
    }

    // Settings by keyboard alone: Tab reaches both switches and the language line, each in
    // sight with its ring; Space toggles a switch (Return too) and opens the languages, where
    // Tab and the arrows reach every language and Space chooses one.
    void settingsByKeyboard() {
        // The focus never leaves a control that Tab can no longer reach.
        QTest::failOnWarning(QRegularExpression("activeFocusOnTab"));
        DnsSd::FakeNetwork network;
        UiRig ui(fresh(), &network, QSize(420, 640));
        QVERIFY(ui.exposed());
        QVERIFY(ui.start());
        ui.settle(200);
        QVERIFY(tabTo(ui, [](QQuickItem* i) { return named(i, "settingsButton"); }));
        QTest::keyClick(ui.window, Qt::Key_Space);
        QTRY_VERIFY(ui.shown_("settingsPage"));
        ui.idle();
        QQuickItem* view = ui.item("settingsFlick");
        QVERIFY(view);

        QQuickItem* keep =
            tabInSight(ui, view, 40, [](QQuickItem* i) { return named(i, "keepReceivingSwitch"); });
        QVERIFY2(keep, "Tab never reaches \"Keep receiving\" in sight");
        QVERIFY(ui.shown_("focusRing", keep));
        QVERIFY(!ui.model->keepReceiving());
        QTest::keyClick(ui.window, Qt::Key_Space);
        QTRY_VERIFY(ui.model->keepReceiving());
        QTest::keyClick(ui.window, Qt::Key_Return);
        QTRY_VERIFY(!ui.model->keepReceiving());

        QQuickItem* login =
            tabInSight(ui, view, 3, [](QQuickItem* i) { return named(i, "startAtLoginSwitch"); });
        QVERIFY2(login, "Tab never reaches \"Start at login\" in sight");
        QVERIFY(!ui.bridge->startAtLogin());
        QTest::keyClick(ui.window, Qt::Key_Space);
        QTRY_VERIFY(ui.bridge->startAtLogin());
        QTest::keyClick(ui.window, Qt::Key_Space);
        QTRY_VERIFY(!ui.bridge->startAtLogin());

        QQuickItem* language =
            tabInSight(ui, view, 3, [](QQuickItem* i) { return named(i, "languageLine"); });
        QVERIFY2(language, "Tab never reaches the language line in sight");
        QVERIFY(ui.shown_("focusRing", language));
        QTest::keyClick(ui.window, Qt::Key_Space);
        QTRY_VERIFY(ui.shown_("languagePage"));
        ui.idle();
        QQuickItem* languages = ui.item("languageFlick");
        QVERIFY(languages);
        // Every language by Tab, in sight, then back up with the arrows.
        QStringList reached;
        for (int i = 0; i < 20 && reached.size() < 13; ++i) {
            QQuickItem* focused = tabInSight(ui, languages, 1);
            QVERIFY2(focused, "a language out of sight");
            if (focused->objectName().startsWith("langRow:")) reached << focused->objectName();
        }
        QCOMPARE(reached.size(), 13);
        QVERIFY(tabInSight(
            ui, languages, 12, [](QQuickItem* i) { return named(i, "langRow:de"); }, Qt::Key_Up));
        QTest::keyClick(ui.window, Qt::Key_Space);
        QTRY_COMPARE(L::lang, QString("de"));
        QTRY_VERIFY(ui.shown_("settingsPage") && !ui.shown_("languagePage"));
        ui.idle();
        QTRY_VERIFY(ui.item("languageLine")->hasActiveFocus());
        ui.model->setLang("en");
    }

    // Escape goes back from the language page and from Settings, wherever the focus is on
    // them; over a dialog it closes the dialog only.
    void escapeGoesBack() {
        DnsSd::FakeNetwork network;
        const QString key(64, 'a');
        UiRig ui(fresh(), &network, QSize(420, 640),
                 {{"trusted", QStringList{key}},
                  {"trustedNames", QString("{\"%1\":\"Kitchen\"}").arg(key)}});
        QVERIFY(ui.exposed());
        QVERIFY(ui.start());
        ui.settle(200);
        QObject* stack = ui.find("stack");
        ui.tap(ui.item("settingsButton"));
        QTRY_VERIFY(ui.shown_("settingsPage"));
        ui.idle();
        // From the page as it opens.
        QTest::keyClick(ui.window, Qt::Key_Escape);
        QTRY_COMPARE(stack->property("depth").toInt(), 1);
        ui.idle();
        QTRY_VERIFY(ui.item("settingsButton")->hasActiveFocus());

        // From the name field, and from the language page.
        QTest::keyClick(ui.window, Qt::Key_Space);
        QTRY_VERIFY(ui.shown_("settingsPage"));
        ui.idle();
        ui.item("nameField")->forceActiveFocus(Qt::TabFocusReason);
        QTest::keyClick(ui.window, Qt::Key_Escape);
        QTRY_COMPARE(stack->property("depth").toInt(), 1);
        ui.idle();
        ui.tap(ui.item("settingsButton"));
        QTRY_VERIFY(ui.shown_("settingsPage"));
        ui.idle();
        ui.item("languageLine")->forceActiveFocus(Qt::TabFocusReason);
        QTest::keyClick(ui.window, Qt::Key_Return);
        QTRY_VERIFY(ui.shown_("languagePage"));
        ui.idle();
        QTest::keyClick(ui.window, Qt::Key_Escape);
        QTRY_COMPARE(stack->property("depth").toInt(), 2);
        ui.idle();
        QVERIFY(ui.shown_("settingsPage"));

        // The question before forgetting every device: Escape closes it, the page stays.
        ui.item("trustedClearButton")->forceActiveFocus(Qt::TabFocusReason);
        QTest::keyClick(ui.window, Qt::Key_Return);
        QObject* confirm = ui.popup("confirmDialog");
        QTRY_VERIFY(ui.isOpen(confirm));
        checkTree(ui, "the question", 2, {"dialog:" + L::t("settings.forgetTitle")});
        if (QTest::currentTestFailed()) return;
        QTest::keyClick(ui.window, Qt::Key_Escape);
        QTRY_VERIFY(!confirm->property("visible").toBool());
        ui.settle(200);
        QCOMPARE(stack->property("depth").toInt(), 2);
        QVERIFY(ui.model->trusted().size() == 1);
        QTest::keyClick(ui.window, Qt::Key_Escape);
        QTRY_COMPARE(stack->property("depth").toInt(), 1);
    }

    // A long main page by keyboard: every control Tab reaches is scrolled into sight with its
    // ring, a hundred nearby devices are one stop of Tab (the arrows move among them), and
    // adding one puts the focus on its new row in My devices.
    void mainPageInSight() {
        // The focus never leaves a control that Tab can no longer reach.
        QTest::failOnWarning(QRegularExpression("activeFocusOnTab"));
        DnsSd::FakeNetwork network;
        UiRig ui(fresh(), &network, QSize(420, 640));
        for (int i = 0; i < 30; ++i)
            makeFile(ui.platform->saveDir() + QString("/file %1.txt").arg(i, 2, 10, QChar('0')),
                     100);
        QVERIFY(ui.exposed());
        QVERIFY(ui.start());
        QTcpServer silent;
        QVERIFY(silent.listen(QHostAddress::LocalHost));
        QVERIFY(ui.hundredPeers(network, silent.serverPort()));
        ui.settle(300);
        ui.idle();
        QQuickItem* view = ui.item("mainList");

        // Into the nearby devices: one stop, and the next Tab is past them.
        QQuickItem* first = tabInSight(
            ui, view, 20, [](QQuickItem* i) { return i->objectName().startsWith("nearbyRow:"); });
        QVERIFY2(first, "Tab never reaches a nearby device in sight");
        QCOMPARE(first->objectName(), QString("nearbyRow:Peer 1"));
        QQuickItem* past = tabInSight(ui, view, 1);
        QVERIFY(past);
        QVERIFY2(!past->objectName().startsWith("nearbyRow:"), qPrintable(past->objectName()));
        // Back in, then down the list with the arrows: each row in sight.
        QQuickItem* back = tabInSight(ui, view, 1, {}, Qt::Key_Backtab);
        QCOMPARE(back ? back->objectName() : QString(), QString("nearbyRow:Peer 1"));
        QQuickItem* deep = tabInSight(
            ui, view, 60, [](QQuickItem* i) { return named(i, "nearbyRow:Peer 40"); },
            Qt::Key_Down);
        QVERIFY2(deep, "the arrows never reach Peer 40 in sight");
        // Tab leaves and Shift+Tab comes back to the row last visited.
        QVERIFY(tabInSight(ui, view, 1));
        QCOMPARE(tabInSight(ui, view, 1, {}, Qt::Key_Backtab), deep);

        // Through the received files to the last, each in sight.
        QQuickItem* last = tabInSight(
            ui, view, 80, [](QQuickItem* i) { return named(i, "inboxRow:file 29.txt"); });
        QVERIFY2(last, "Tab never reaches the last received file in sight");

        // Adding a device by keyboard: the focus goes to its row in My devices.
        deep->forceActiveFocus(Qt::TabFocusReason);
        QTest::keyClick(ui.window, Qt::Key_Return);
        QTRY_VERIFY(ui.item("deviceRow:Peer 40"));
        QTRY_VERIFY(ui.item("deviceRow:Peer 40")->hasActiveFocus());
        QVERIFY(inSight(ui.item("deviceRow:Peer 40"), view));
        QVERIFY2(ui.warnings.isEmpty(), qPrintable(ui.warnings.join('\n')));
    }

    // After Delete the focus is on the next row and Ctrl+Z brings the item back (onto its row,
    // focused) while the note shows; F6 takes the focus to Undo, where the note stays.
    void undoAndFocusAfterDelete() {
        // The focus never leaves a control that Tab can no longer reach.
        QTest::failOnWarning(QRegularExpression("activeFocusOnTab"));
        DnsSd::FakeNetwork network;
        UiRig ui(fresh(), &network, QSize(420, 640));
        const QString save = ui.platform->saveDir();
        // Listed newest first: a.txt, b.txt, c.txt, whatever the clock did between the files.
        makeFile(save + "/a.txt", 10);
        makeFile(save + "/b.txt", 10, 60);
        makeFile(save + "/c.txt", 10, 120);
        QVERIFY(ui.exposed());
        QVERIFY(ui.start());
        ui.settle(200);
        QObject* toast = ui.popup("trashToast");

        ui.item("inboxRow:b.txt")->forceActiveFocus(Qt::TabFocusReason);
        QTest::keyClick(ui.window, Qt::Key_Delete);
        QTRY_VERIFY(ui.isOpen(toast));
        QTRY_VERIFY(!QFile::exists(save + "/b.txt"));
        QTRY_VERIFY2(ui.item("inboxRow:c.txt")->hasActiveFocus(),
                     qPrintable(ui.window->activeFocusItem()
                                    ? ui.window->activeFocusItem()->objectName() + " " +
                                          ui.window->activeFocusItem()->metaObject()->className()
                                    : QString("nothing")));
        QTest::keyClick(ui.window, Qt::Key_Z, Qt::ControlModifier);
        QTRY_VERIFY(QFile::exists(save + "/b.txt"));
        QTRY_VERIFY(!toast->property("visible").toBool());
        QTRY_VERIFY(ui.item("inboxRow:b.txt") && ui.item("inboxRow:b.txt")->hasActiveFocus());
        // With the note gone, Ctrl+Z does nothing more.
        QTest::keyClick(ui.window, Qt::Key_Z, Qt::ControlModifier);
        ui.settle(100);
        QVERIFY(QFile::exists(save + "/b.txt"));

        // The last row, from its menu: the focus goes to the row before it.
        ui.item("inboxRow:c.txt")->forceActiveFocus(Qt::TabFocusReason);
        QTest::keyClick(ui.window, Qt::Key_Menu);
        QObject* menu = ui.popup("itemMenu");
        QTRY_VERIFY(ui.isOpen(menu));
        for (int i = 0; i < 3; ++i) QTest::keyClick(ui.window, Qt::Key_Down);
        QTRY_VERIFY(ui.item("itemMenuDelete")->property("highlighted").toBool());
        QTest::keyClick(ui.window, Qt::Key_Return);
        QTRY_VERIFY(!QFile::exists(save + "/c.txt"));
        QTRY_VERIFY(!menu->property("visible").toBool());
        QTRY_VERIFY(ui.item("inboxRow:b.txt")->hasActiveFocus());

        // F6 to Undo: the note stays while Undo has the focus, F6 goes back to the row, and
        // then the note goes by itself.
        QTRY_VERIFY(ui.isOpen(toast));
        toast->setProperty("showMs", 400);
        QTest::keyClick(ui.window, Qt::Key_F6);
        QQuickItem* undo = ui.item("undoButton");
        QTRY_VERIFY(undo->hasActiveFocus());
        QVERIFY(undo->property("visualFocus").toBool());
        QTest::qWait(800);
        QVERIFY(ui.isOpen(toast));
        QTest::keyClick(ui.window, Qt::Key_F6);
        QTRY_VERIFY(ui.item("inboxRow:b.txt")->hasActiveFocus());
        QTRY_VERIFY(!toast->property("visible").toBool());
        QVERIFY(!QFile::exists(save + "/c.txt"));

        // Space on Undo brings the item back, and the focus onto it.
        ui.item("inboxRow:a.txt")->forceActiveFocus(Qt::TabFocusReason);
        QTest::keyClick(ui.window, Qt::Key_Delete);
        QTRY_VERIFY(ui.isOpen(toast));
        QTRY_VERIFY(ui.item("inboxRow:b.txt")->hasActiveFocus());
        QTest::keyClick(ui.window, Qt::Key_F6);
        QTRY_VERIFY(undo->hasActiveFocus());
        QTest::keyClick(ui.window, Qt::Key_Space);
        QTRY_VERIFY(QFile::exists(save + "/a.txt"));
        QTRY_VERIFY(ui.item("inboxRow:a.txt") && ui.item("inboxRow:a.txt")->hasActiveFocus());
        QVERIFY2(ui.warnings.isEmpty(), qPrintable(ui.warnings.join('\n')));
    }

    // Resume by keyboard: the focus goes to the row of the send that takes the cut one's place.
    void focusAfterResume() {
        Timing::setScale(1);
        DnsSd::FakeNetwork network;
        CuttingReceiver bravo(Identity::init(fresh("bravo")));
        network.publishExternal(
            "Bravo", "127.0.0.1", bravo.port(),
            {{"v", "4"}, {"n", "Bravo"}, {"k", bravo.key()}, {"x", Ext::all().join(',')}});
        UiRig ui(fresh(), &network, QSize(420, 640));
        QVERIFY(ui.exposed());
        QVERIFY(ui.start());
        QTRY_VERIFY(peerNamed(*ui.model, "Bravo"));
        const QString dir = fresh("files");
        makeFile(dir + "/photos.zip", 4'000'000);
        const QString cut =
            ui.model->sendPaths({dir + "/photos.zip"}, *peerNamed(*ui.model, "Bravo"));
        const auto resumable = [&] {
            for (const TransferJob& job : ui.model->jobs())
                if (job.id == cut && job.state == JobState::failed && job.resumable) return true;
            return false;
        };
        QTRY_VERIFY_WITH_TIMEOUT(resumable(), 15000);
        ui.settle(200);
        QQuickItem* resume = ui.item("resumeButton", ui.find("jobRow:photos.zip"));
        QVERIFY(resume && resume->isVisible());
        resume->forceActiveFocus(Qt::TabFocusReason);
        QTest::keyClick(ui.window, Qt::Key_Space);
        QTRY_VERIFY(ui.window->activeFocusItem() &&
                    ui.window->activeFocusItem()->objectName() == "jobRow:photos.zip");
        const QString now = ui.window->activeFocusItem()->property("jobId").toString();
        QVERIFY(!now.isEmpty() && now != cut);
        QVERIFY(ui.model->jobs().size() == 1 && ui.model->jobs().first().id == now);
    }

    // The ages of received items are said anew as time goes on, on screen and to a reader.
    void agesSaidAnew() {
        DnsSd::FakeNetwork network;
        UiRig ui(fresh(), &network, QSize(420, 640));
        makeFile(ui.platform->saveDir() + "/old.txt", 10, 58);
        QVERIFY(ui.exposed());
        QVERIFY(ui.start());
        ui.settle(200);
        QQuickItem* row = ui.item("inboxRow:old.txt");
        QVERIFY(row);
        QVERIFY2(row->property("accessibleName").toString().endsWith("just now"),
                 qPrintable(row->property("accessibleName").toString()));
        ui.bridge->setAgeInterval(200);
        QTRY_VERIFY_WITH_TIMEOUT(row->property("accessibleName").toString().endsWith("1 min ago"),
                                 5000);
        QVERIFY(ui.text("subtitle", row).endsWith("1 min ago"));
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
        // To a screen reader each row says whether it is chosen, once.
        checkTree(ui, "chosen rows", 5);
        if (QTest::currentTestFailed()) return;
        QAccessibleInterface* den = QAccessible::queryAccessibleInterface(ui.item("deviceRow:den"));
        QVERIFY(den && den->state().checkable && den->state().checked);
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

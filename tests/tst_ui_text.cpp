// Texts in the window: written and sent from a device's sheet by keyboard alone, and shown when
// they arrive with Copy and, for a single web link, Open link, which is the only way anything
// is opened.
#include <QAccessible>
#include <QClipboard>
#include <QGuiApplication>
#include <QtTest>

#include "testenv.h"
#include "tst_ui_kit.h"
#include "util/timing.h"

// The tests share env and the counter, while each builds its own FakeNetwork and UiRig as locals.
// The network is declared before the rig and the devices that take its address, so it is destroyed
// after them.
class TestUiText : public QObject {
    Q_OBJECT

    TestEnv env;
    // Counts on across different names, so calls in one run get different folders: fresh()
    // followed by fresh("bravo") gives rig1 and bravo2.
    int counter = 0;
    QString fresh(const QString& what = "rig") {
        return env.folder(QString("%1%2").arg(what).arg(++counter));
    }

    // Controls of the window without an accessible name, and texts heard again inside a
    // named control or row.
    static QStringList unnamed(QQuickWindow* window) {
        QStringList found;
        // Held in a std::function so that the lambda can call itself by name for the children.
        std::function<void(QAccessibleInterface*, int, bool)> walk =
            [&](QAccessibleInterface* node, int depth, bool insideNamed) {
                // An invisible node ends the walk for its whole subtree. The depth limit of 64
                // stops it in a tree that loops or is nested too deeply.
                if (!node || !node->isValid() || depth > 64 || node->state().invisible) return;
                const QString what = node->object() ? node->object()->objectName() : "?";
                // The focusable state catches controls that take the keyboard but have neither of
                // the two roles.
                const bool acted = node->role() == QAccessible::Button ||
                                   node->role() == QAccessible::EditableText ||
                                   node->state().focusable;
                const bool named = !node->text(QAccessible::Name).trimmed().isEmpty();
                if (acted && !named) found.append("unnamed " + what);
                // A button named "Copy" with a visible label "Copy" inside would be read out
                // twice, so the inner static text has to be hidden from the accessibility tree.
                if (node->role() == QAccessible::StaticText && insideNamed)
                    found.append("heard twice " + what);
                // A name on a control or list row counts for everything below it. A named node of
                // another kind, such as a plain group, does not turn the texts inside it into
                // repeats.
                const bool container = acted || node->role() == QAccessible::ListItem;
                for (int i = 0; i < node->childCount(); ++i)
                    walk(node->child(i), depth + 1, insideNamed || (container && named));
            };
        walk(QAccessible::queryAccessibleInterface(window), 0, false);
        return found;
    }

    // The open text dialog (a child of the window's root item), or null.
    static QObject* textDialog(UiRig& ui) {
        // Checking "opened" as well as the name passes over a dialog that exists but is closed, so
        // callers can wait on this method both for opening and for closing.
        for (QObject* o : ui.window->children())
            if (o->objectName() == "textDialog" && o->property("opened").toBool()) return o;
        for (QObject* o : ui.window->contentItem()->findChildren<QObject*>("textDialog"))
            if (o->property("opened").toBool()) return o;
        return nullptr;
    }

    // The keys go to whatever has focus in the window, so the caller must wait for focus first.
    // Characters outside Latin-1 become 0 in toLatin1, so the text must stay within it.
    static void type(QWindow* window, const QString& text) {
        for (const QChar c : text) QTest::keyClick(window, c.toLatin1());
    }

private slots:
    void initTestCase() {
        // Qt Quick Controls picks its style when it is first loaded, so this has to be set before
        // a test builds a window.
        qputenv("QT_QUICK_CONTROLS_STYLE", "Material");
        QAccessible::setActive(true);
    }
    void init() {
        // The tests compare whole English sentences, so the language is set again before each of
        // them.
        L::lang = "en";
        Timing::setScale(0.1);
    }

    // The row's sheet offers "Send text…"; the box takes typing and Paste, Tab leaves it, and
    // Ctrl+Enter sends. Every control is named.
    void sendTextByKeyboard() {
        DnsSd::FakeNetwork network;
        UiRig ui(fresh(), &network, QSize(480, 800), {{"myDevices", QStringList{"Bravo"}}});
        QVERIFY(ui.exposed());
        QVERIFY(ui.start());
        Device bravo(fresh("bravo"), &network, "Bravo");
        QVERIFY(bravo.model->start());
        QVERIFY(ui.online("Bravo"));

        QQuickItem* row = ui.item("deviceRow:Bravo");
        // The row gets focus with the Tab reason, as if reached from the keyboard, and Return then
        // opens its sheet.
        row->forceActiveFocus(Qt::TabFocusReason);
        QTest::keyClick(ui.window, Qt::Key_Return);
        QObject* chooser = ui.popup("chooser");
        QTRY_VERIFY(ui.isOpen(chooser));
        QCOMPARE(ui.text("actionLabel", ui.find("chooserAction:text")), QString("Send text…"));
        QObject* list = ui.find("chooserList");
        // Key presses sent before the list has focus would not reach it.
        QTRY_VERIFY(list->property("activeFocus").toBool());
        // Three steps down from where the list starts lead to the text action. Adding or moving
        // actions in the sheet changes this count.
        for (int i = 0; i < 3; ++i) QTest::keyClick(ui.window, Qt::Key_Down);
        QTest::keyClick(ui.window, Qt::Key_Return);
        QTRY_VERIFY(textDialog(ui));
        QObject* dialog = textDialog(ui);
        QCOMPARE(ui.text("textDialogTitle", dialog), QString("Send text to Bravo"));
        QQuickItem* field = ui.item("textField", dialog);
        QTRY_VERIFY(field->hasActiveFocus());
        QVERIFY(!ui.item("textSendButton", dialog)->isEnabled());

        type(ui.window, "see ");
        QGuiApplication::clipboard()->setText("https://example.org/x");
        // Tab leaves the box for Paste, which pastes where the cursor was.
        QTest::keyClick(ui.window, Qt::Key_Tab);
        QTRY_VERIFY(ui.item("pasteButton", dialog)->hasActiveFocus());
        QTest::keyClick(ui.window, Qt::Key_Space);
        QTRY_COMPARE(field->property("text").toString(), QString("see https://example.org/x"));
        // Focus must be back in the box after Paste, because the Return and the "ok" typed below
        // go to the focused item.
        QVERIFY(field->hasActiveFocus());
        QVERIFY(ui.item("textSendButton", dialog)->isEnabled());
        // Checked while the dialog is open and filled, so its controls are part of the walk.
        const QStringList nameless = unnamed(ui.window);
        QVERIFY2(nameless.isEmpty(), qPrintable(nameless.join(", ")));

        // A line break is typed; Ctrl+Enter sends.
        QTest::keyClick(ui.window, Qt::Key_Return);
        type(ui.window, "ok");
        QTest::keyClick(ui.window, Qt::Key_Return, Qt::ControlModifier);
        QTRY_VERIFY(!textDialog(ui));
        // The request reaches the other device through the event loop, so it is waited for.
        QTRY_COMPARE(bravo.model->requests().size(), 1);
        QCOMPARE(bravo.model->requests().first()->text, QString("see https://example.org/x\nok"));
        QCOMPARE(ui.model->jobs().first().peerName, QString("Bravo"));
        // Sending a text that holds a link opens nothing on the sender's side.
        QVERIFY(ui.opened.isEmpty());
    }

    // Too long for a text: said under the box, and Send stays off.
    void tooLongIsSaid() {
        DnsSd::FakeNetwork network;
        UiRig ui(fresh(), &network, QSize(480, 800));
        QVERIFY(ui.exposed());
        QVERIFY(ui.start());
        // A function written in QML takes and returns QVariant; with other argument types
        // invokeMethod would not find it.
        QVariant result;
        QMetaObject::invokeMethod(ui.window, "openTextDialog", Q_RETURN_ARG(QVariant, result),
                                  Q_ARG(QVariant, QString("Bravo")));
        QTRY_VERIFY(textDialog(ui));
        QObject* dialog = textDialog(ui);
        QQuickItem* field = ui.item("textField", dialog);
        // One over the limit: 65537 - 65536 = 1, which also checks the singular "1 character".
        // Below, exactly 65536 is accepted again.
        field->setProperty("text", QString(65537, 'a'));
        QTRY_VERIFY(ui.shown_("textProblem", dialog));
        QCOMPARE(ui.text("textProblem", dialog),
                 QString("The text is 1 character too long to send: shorten it, or save it in a "
                         "file and send that"));
        QVERIFY(!ui.item("textSendButton", dialog)->isEnabled());
        field->setProperty("text", QString(65536, 'a'));
        QTRY_VERIFY(!ui.shown_("textProblem", dialog));
        QVERIFY(ui.item("textSendButton", dialog)->isEnabled());
    }

    // A received text stays as a card: plain text, Copy, and Open link only for a single link.
    // Nothing is opened until Open link is clicked.
    void receivedTextOpensOnlyOnClick_data() {
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("link");
        // The blank in front and the line break behind belong to the text but not to the link, and
        // the escapes %3C and %3E must come through undecoded.
        QTest::newRow("link") << " https://example.org/a?b=c&d=%3Ce%3E\n"
                              << "https://example.org/a?b=c&d=%3Ce%3E";
        QTest::newRow("words") << "<b>bold</b> and https://example.org"
                               << "";
    }
    void receivedTextOpensOnlyOnClick() {
        QFETCH(QString, text);
        QFETCH(QString, link);
        DnsSd::FakeNetwork network;
        UiRig ui(fresh(), &network, QSize(480, 900), {{"receiveMode", "everyone"}});
        QVERIFY(ui.exposed());
        QVERIFY(ui.start());
        Device bravo(fresh("bravo"), &network, "Bravo");
        QVERIFY(bravo.model->start());
        // The sender must have discovered the window's device first, since the next line
        // dereferences what peerNamed returns.
        QTRY_VERIFY(peerNamed(*bravo.model, ui.model->deviceName()));
        bravo.model->sendText(text, *peerNamed(*bravo.model, ui.model->deviceName()));
        QTRY_VERIFY(ui.requestDialog());
        QObject* request = ui.requestDialog();
        QTRY_VERIFY(ui.isOpen(request));
        QCOMPARE(ui.text("requestTitle", request), QString("Bravo wants to send you a text"));
        ui.tap(ui.item("acceptButton", request));
        QTRY_COMPARE(ui.model->receivedTexts().size(), 1);
        const QString id = ui.model->receivedTexts().first().id;
        QTRY_VERIFY(ui.find("textCard:" + id));
        QObject* card = ui.find("textCard:" + id);
        ui.settle(300);
        QCOMPARE(ui.text("textTitle", card), QString("Text from Bravo"));
        // The body shows the text untrimmed, with its outer white space.
        QCOMPARE(ui.text("textBody", card), text);
        // In another format "<b>bold</b>" could be taken as markup instead of being shown as
        // typed.
        QCOMPARE(ui.find("textBody", card)->property("textFormat").toInt(), 0);  // plain
        QVERIFY(ui.opened.isEmpty());
        QCOMPARE(ui.shown_("textOpenButton", card), !link.isEmpty());
        const QStringList problems = unnamed(ui.window);
        QVERIFY2(problems.isEmpty(), qPrintable(problems.join(", ")));

        ui.tap(ui.item("textCopyButton", card));
        // Copy takes the whole text, not just the link in it.
        QCOMPARE(QGuiApplication::clipboard()->text(), text);
        QVERIFY(ui.opened.isEmpty());
        if (!link.isEmpty()) {
            ui.tap(ui.item("textOpenButton", card));
            // Comparing the whole list also proves that one click opens one link, once.
            QCOMPARE(ui.opened, QList<QUrl>{QUrl(link)});
        }
        // Kept until dismissed.
        ui.tap(ui.item("textDismissButton", card));
        QTRY_VERIFY(ui.model->receivedTexts().isEmpty());
        QTRY_VERIFY(!ui.find("textCard:" + id));
    }
};

// Creates an application with GUI support, which the window and the clipboard need.
QTEST_MAIN(TestUiText)
#include "tst_ui_text.moc"

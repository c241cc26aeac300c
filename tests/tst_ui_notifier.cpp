// Desktop notifications against a notification service of our own on a private session bus.
#include <QDBusConnection>
#include <QDBusMessage>
#include <QtTest>
#include <memory>

#include "fakenotifications.h"
#include "testenv.h"
#include "ui/notifier.h"

class TestUiNotifier : public QObject {
    Q_OBJECT
    TestEnv env;
    PrivateBus bus;
    int counter = 0;

private slots:
    void initTestCase() {
        if (!PrivateBus::installed()) QSKIP("no dbus-daemon");
        QVERIFY(bus.start());
    }

    // Buttons, the answer chosen on one, plain text kept plain, and taking it away.
    void showAndAnswer() {
        NotificationService service(bus.address, QString("service%1").arg(++counter));
        panel::Notifier notifier(bus.connect("client"));
        QSignalSpy ready(&notifier, &panel::Notifier::ready);
        QTRY_COMPARE(ready.count(), 1);
        QVERIFY(notifier.available());
        QVERIFY(notifier.showsActions());

        QVERIFY(notifier.show("request:1", "Anna wants to send you", "<b>a & b</b>.txt",
                              {{"accept", "Accept"}, {"decline", "Decline"}}));
        QTRY_COMPARE(service.fake.shown.size(), 1);
        const auto& shown = service.fake.shown.first();
        QCOMPARE(shown.summary, QString("Anna wants to send you"));
        QCOMPARE(shown.body, QString("&lt;b&gt;a &amp; b&lt;/b&gt;.txt"));
        // A click on the notification itself is the "default" action, before the buttons; the
        // desktop entry names the app.
        QCOMPARE(shown.actions, (QStringList{"default", "Show Tidewright", "accept", "Accept",
                                             "decline", "Decline"}));
        QCOMPARE(shown.hints.value("desktop-entry").toString(), QString("tidewright"));
        QTest::qWait(50);  // the id comes back

        QSignalSpy actions(&notifier, &panel::Notifier::actionInvoked);
        service.emitSignal("ActionInvoked", {uint(41), QString("accept")});
        service.emitSignal("ActionInvoked", {uint(99), QString("accept")});  // someone else's
        QTRY_COMPARE(actions.count(), 1);
        QCOMPARE(actions.first(), (QVariantList{"request:1", "accept"}));
        service.emitSignal("ActionInvoked", {uint(41), QString("default")});
        QTRY_COMPARE(actions.count(), 2);
        QCOMPARE(actions.last(), (QVariantList{"request:1", "default"}));

        // Shown again under the same tag: it replaces the first.
        notifier.show("request:1", "Anna wants to send you", "again");
        QTRY_COMPARE(service.fake.shown.size(), 2);
        QCOMPARE(service.fake.shown.last().replaces, uint(41));
        notifier.close("request:1");
        QTRY_COMPARE(service.fake.closedIds, QList<uint>{41});
    }

    // A service that shows neither buttons nor markup gets neither.
    void plainService() {
        NotificationService service(bus.address, QString("service%1").arg(++counter));
        service.fake.capabilities = {"body"};
        panel::Notifier notifier(bus.connect("client"));
        QTRY_VERIFY(notifier.available());
        QVERIFY(!notifier.showsActions());
        notifier.show("done:1", "Received", "<i>x</i>", {{"open", "Open folder"}});
        QTRY_COMPARE(service.fake.shown.size(), 1);
        QCOMPARE(service.fake.shown.first().body, QString("<i>x</i>"));
        QVERIFY(service.fake.shown.first().actions.isEmpty());
        QCOMPARE(service.fake.shown.first().hints.value("desktop-entry").toString(),
                 QString("tidewright"));
        // Dismissed by the user: told once, by tag.
        QTest::qWait(50);
        QSignalSpy closed(&notifier, &panel::Notifier::closed);
        service.emitSignal("NotificationClosed", {uint(41), uint(2)});
        QTRY_COMPARE(closed.count(), 1);
        QCOMPARE(closed.first().first().toString(), QString("done:1"));
    }

    // The service starts again (or another takes its name) and hands out the same ids anew: an
    // action on the new notification reaches only its own request, never an earlier one that
    // once held that id.
    void idsForgottenWhenTheServiceChangesHands() {
        auto first =
            std::make_unique<NotificationService>(bus.address, QString("service%1").arg(++counter));
        panel::Notifier notifier(bus.connect("client"));
        QTRY_VERIFY(notifier.available());
        QVERIFY(notifier.show("request:alice-earlier", "Bob wants to send you", "a.txt",
                              {{"accept", "Accept"}}));
        QTRY_COMPARE(first->fake.shown.size(), 1);
        QTest::qWait(50);  // id 41 comes back
        first.reset();     // the service ends
        QTRY_VERIFY(!notifier.available());

        NotificationService second(bus.address, QString("service%1").arg(++counter));
        QTRY_VERIFY(notifier.available());  // the new owner is asked what it can do
        QVERIFY(notifier.show("request:new", "Alice wants to send you", "b.txt",
                              {{"accept", "Accept"}}));
        QTRY_COMPARE(second.fake.shown.size(), 1);
        QCOMPARE(second.fake.shown.first().replaces, uint(0));
        QTest::qWait(50);  // id 41 again, from the new service

        QSignalSpy actions(&notifier, &panel::Notifier::actionInvoked);
        second.emitSignal("ActionInvoked", {uint(41), QString("accept")});
        QTRY_COMPARE(actions.count(), 1);
        QTest::qWait(50);
        QCOMPARE(actions.count(), 1);
        QCOMPARE(actions.first(), (QVariantList{"request:new", "accept"}));
        // What the first service showed is not the new one's to close.
        notifier.close("request:alice-earlier");
        QTest::qWait(50);
        QVERIFY(second.fake.closedIds.isEmpty());
    }

    // A notification taken away, or shown again, before the service's id came back is still
    // closed once the id comes: nothing stays on screen for a request that has ended.
    void closedBeforeItsIdCame() {
        NotificationService service(bus.address, QString("service%1").arg(++counter));
        panel::Notifier notifier(bus.connect("client"));
        QTRY_VERIFY(notifier.available());
        notifier.show("request:1", "Anna wants to send you", "a.txt");
        notifier.close("request:1");  // in the same turn: its id has not come
        QTRY_COMPARE(service.fake.closedIds, QList<uint>{41});

        notifier.show("request:2", "Anna wants to send you", "b.txt");
        notifier.show("request:2", "Anna wants to send you", "b.txt, again");
        QTRY_COMPARE(service.fake.shown.size(), 3);
        QTRY_COMPARE(service.fake.closedIds, (QList<uint>{41, 42}));
        notifier.close("request:2");
        QTRY_COMPARE(service.fake.closedIds, (QList<uint>{41, 42, 43}));
    }

    // Nobody runs a notification service: nothing is shown, and the caller knows it.
    void noService() {
        panel::Notifier notifier(bus.connect("lonely"));
        QSignalSpy ready(&notifier, &panel::Notifier::ready);
        QTRY_COMPARE(ready.count(), 1);
        QVERIFY(!notifier.available());
        QVERIFY(!notifier.show("x", "t", "b"));
    }
};

QTEST_GUILESS_MAIN(TestUiNotifier)
#include "moc_fakenotifications.cpp"
#include "tst_ui_notifier.moc"

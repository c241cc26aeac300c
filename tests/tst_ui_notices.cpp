// What reaches the desktop's notifications while the window is not looked at: a request with
// Accept and Decline (answering there answers the request and closes its dialog), a receipt
// with "Open folder", a failure; and nothing while the user looks at the window.
#include <QClipboard>
#include <QGuiApplication>
#include <QtTest>

#include "fakenotifications.h"
#include "l10n/l10n.h"
#include "modelfixture.h"
#include "testenv.h"
#include "ui/bridge.h"
#include "ui/notices.h"
#include "ui/notifier.h"
#include "util/timing.h"

class TestUiNotices : public QObject {
    Q_OBJECT
    TestEnv env;
    // One bus for the whole run, started in initTestCase(); the services and notifiers live inside
    // a single case and are gone before the next one begins.
    PrivateBus bus;
    // Raised at the start of a case, and so once per data row too, which keeps service names and
    // folders apart: the three rows of requestAnsweredFromTheNotification get three different
    // "here" folders, so a file received in one cannot be mistaken for a delivery in the next.
    int counter = 0;

    // One device: a platform with its own root folder and the model that runs on it. The caller
    // still has to call model->start() before it can be discovered or receive.
    struct Side {
        Side(const QString& root, DnsSd::FakeNetwork* network, const QString& host)
            : platform(std::make_shared<TestPlatform>(root, network)) {
            platform->host = host;
            // The temporary QSettings writes its file when it is destroyed at the end of this
            // statement, so the language is on disk before the model is made. The texts compared
            // below are English.
            QSettings(platform->settingsPath(), QSettings::IniFormat).setValue("lang", "en");
            model = std::make_unique<AppModel>(platform);
        }
        // Declared before the model, so it is set up first and released after it.
        std::shared_ptr<TestPlatform> platform;
        std::unique_ptr<AppModel> model;
    };

    // Gives a copy of the first peer with that name, or nothing while discovery has not found it.
    // Callers wait with QTRY_VERIFY until there is a value, because they dereference the result
    // without another check.
    static std::optional<Peer> peerNamed(const AppModel& model, const QString& name) {
        for (const Peer& p : model.peers())
            if (p.name == name) return p;
        return std::nullopt;
    }
    // The parent folder is made first, since opening a QFile does not create it. The path is
    // returned even if the file could not be written; such a failure shows up later, in the send.
    static QString makeFile(const QString& path) {
        QDir().mkpath(QFileInfo(path).absolutePath());
        QFile file(path);
        if (file.open(QIODevice::WriteOnly)) file.write("hello");
        return path;
    }

private slots:
    void initTestCase() {
        // A skip here skips the whole class, since no case can work without the bus.
        if (!PrivateBus::installed()) QSKIP("no dbus-daemon");
        QVERIFY(bus.start());
        L::lang = "en";
    }
    // Runs before each case and each data row. At 0.2 the 60 s that a request waits become 12 s,
    // which fits the 20 s allowed in missedRequestStaysInTheHistory() but not the usual 5 s of
    // QTRY_VERIFY.
    void init() { Timing::setScale(0.2); }

    // Closed while it goes on receiving, with no status area: said once a run, with how to come
    // back and how to quit; with a status area, nothing.
    void closedWhileReceivingIsSaidOnce() {
        ++counter;
        NotificationService service(bus.address, QString("service%1").arg(counter));
        panel::Notifier notifier(bus.connect("client"));
        // What the service can do is learned over the bus, after the constructor has returned, so
        // this has to be waited for.
        QTRY_VERIFY(notifier.showsActions());
        DnsSd::FakeNetwork network;
        Side here(env.folder(QString("here%1").arg(counter)), &network, "Here");
        panel::UiBridge bridge(here.model.get());
        // The last argument answers whether the user is looking at the window. False here lets
        // notifications through; nothingWhileLooking() passes true.
        panel::DesktopNotices notices(here.model.get(), &bridge, &notifier, [] { return false; });
        // True stands for a status area being there. Asking this first also shows that such a call
        // does not use up the one telling of the run.
        QCOMPARE(notices.closedWhileReceiving(true), QString());
        const QString told = notices.closedWhileReceiving(false);
        QVERIFY(told.contains("start Tidewright from the applications menu"));
        QVERIFY(told.contains("turn off “Keep receiving when the window is closed” in Settings"));
        QTRY_COMPARE(service.fake.shown.size(), 1);
        QCOMPARE(service.fake.shown.first().summary, QString("Tidewright is still receiving"));
        QCOMPARE(service.fake.shown.first().body, told);
        QCOMPARE(notices.closedWhileReceiving(false), QString());
        // That nothing more comes cannot be polled for, so a second notification is given time to
        // cross the bus before the count is checked again.
        QTest::qWait(100);
        QCOMPARE(service.fake.shown.size(), 1);
    }

    // A request that nobody answered leaves its trace in the notification history: the request
    // goes, a "Missed" notification stays.
    void missedRequestStaysInTheHistory() {
        ++counter;
        NotificationService service(bus.address, QString("service%1").arg(counter));
        panel::Notifier notifier(bus.connect("client"));
        QTRY_VERIFY(notifier.showsActions());
        DnsSd::FakeNetwork network;
        Side studio(env.folder(QString("studio%1").arg(counter)), &network, "Studio");
        Side here(env.folder(QString("here%1").arg(counter)), &network, "Here");
        panel::UiBridge bridge(here.model.get());
        panel::DesktopNotices notices(here.model.get(), &bridge, &notifier, [] { return false; });
        QVERIFY(here.model->start());
        QVERIFY(studio.model->start());
        QTRY_VERIFY(peerNamed(*studio.model, "Here"));
        const QString file = makeFile(env.folder(QString("files%1").arg(counter)) + "/note.txt");
        studio.model->sendPaths({file}, *peerNamed(*studio.model, "Here"));
        QTRY_COMPARE(service.fake.shown.size(), 1);
        // 60 s scaled: nobody answers.
        QTRY_VERIFY_WITH_TIMEOUT(service.fake.shown.size() == 2, 20000);
        QCOMPARE(service.fake.shown.last().summary,
                 QString("Missed: Studio wanted to send note.txt"));
        QVERIFY(service.fake.shown.last().body.startsWith("No answer in time"));
        // No buttons: only a click on it, which brings the window up.
        QCOMPARE(service.fake.shown.last().actions, (QStringList{"default", "Show Tidewright"}));
        // The service numbers its notifications from 41, so the request had 41 and the "Missed"
        // one 42. Comparing the whole list, not just looking for 41, shows that 42 was not closed
        // along with it.
        QTRY_COMPARE(service.fake.closedIds, QList<uint>{41});  // the request's own
    }

    void requestAnsweredFromTheNotification_data() {
        // The key of the button, as the service sends it back, not the label the user reads.
        QTest::addColumn<QString>("action");
        QTest::addColumn<bool>("delivered");
        // A batch is named by its first items, in the request and in the receipt.
        QTest::addColumn<QStringList>("names");
        // The text expected for the names: up to the first two, then a count of the rest. Four
        // files give two names and "2 more".
        QTest::addColumn<QString>("what");
        QTest::addColumn<QString>("files");
        const QStringList one{"note.txt"};
        QTest::newRow("accept") << "accept" << true << one << "note.txt"
                                << "1 file";
        QTest::newRow("decline") << "decline" << false << one << "note.txt"
                                 << "1 file";
        QTest::newRow("accept a batch")
            << "accept" << true << QStringList{"report.pdf", "photo.jpg", "c.txt", "d.txt"}
            << "report.pdf, photo.jpg and 2 more"
            << "4 files";
    }
    void requestAnsweredFromTheNotification() {
        QFETCH(QString, action);
        QFETCH(bool, delivered);
        QFETCH(QStringList, names);
        QFETCH(QString, what);
        QFETCH(QString, files);
        ++counter;
        NotificationService service(bus.address, QString("service%1").arg(counter));
        panel::Notifier notifier(bus.connect("client"));
        QTRY_VERIFY(notifier.showsActions());

        DnsSd::FakeNetwork network;
        Side studio(env.folder(QString("studio%1").arg(counter)), &network, "Studio");
        Side here(env.folder(QString("here%1").arg(counter)), &network, "Here");
        panel::UiBridge bridge(here.model.get());
        panel::DesktopNotices notices(here.model.get(), &bridge, &notifier, [] { return false; });
        QVERIFY(here.model->start());
        QVERIFY(studio.model->start());
        QTRY_VERIFY(peerNamed(*studio.model, "Here"));

        // Both spies are in place before the send, so that no signal can come and go unseen.
        QSignalSpy dialogClosed(&bridge, &panel::UiBridge::requestEnded);
        QSignalSpy finished(studio.model.get(), &AppModel::jobFinished);
        QStringList paths;
        for (const QString& name : names)
            paths << makeFile(env.folder(QString("files%1").arg(counter)) + "/" + name);
        studio.model->sendPaths(paths, *peerNamed(*studio.model, "Here"));
        QTRY_COMPARE(service.fake.shown.size(), 1);
        const auto shown = service.fake.shown.first();
        QCOMPARE(shown.summary, QString("Studio wants to send you"));
        // For the first row the body must begin "note.txt", a new line, then "1 file · ". What
        // follows the dot is left open.
        QVERIFY2(shown.body.startsWith(what + "\n" + files + " \u00b7 "), qPrintable(shown.body));
        QCOMPARE(shown.actions, (QStringList{"default", "Show Tidewright", "accept", "Accept",
                                             "decline", "Decline"}));
        // An action arrives with the service's id, and the notifier drops ids it does not know.
        // Without this pause the click below could come before the id is known and be lost.
        QTest::qWait(50);  // the notification's id comes back

        // A click on the notification itself brings the window up and answers nothing.
        int windowShown = 0;
        notices.showWindow = [&windowShown] { ++windowShown; };
        // Despite its name, nextId holds the id given out last: with one notification shown, it is
        // that notification's own.
        service.emitSignal("ActionInvoked", {service.fake.nextId, QString("default")});
        QTRY_COMPARE(windowShown, 1);
        QCOMPARE(here.model->requests().size(), 1);

        service.emitSignal("ActionInvoked", {service.fake.nextId, action});
        QTRY_VERIFY(here.model->requests().isEmpty());
        QTRY_COMPARE(dialogClosed.count(), 1);
        QTRY_COMPARE(finished.count(), 1);
        // The second argument of jobFinished is the error, empty when the transfer went well.
        // Having no error must therefore match "delivered"; a declined request ends with one.
        QCOMPARE(!finished.first().at(1).value<std::optional<TransferError>>().has_value(),
                 delivered);
        // The last name is the one to look for: in the batch it is d.txt, which the notification
        // counts among the "2 more" without naming it.
        QCOMPARE(QFile::exists(here.model->saveDir() + "/" + names.last()), delivered);
        if (delivered) {
            // The receipt is told too, with its button.
            QTRY_COMPARE(service.fake.shown.size(), 2);
            QCOMPARE(service.fake.shown.last().summary, "Received " + what + " from Studio");
            QCOMPARE(service.fake.shown.last().actions,
                     (QStringList{"default", "Show Tidewright", "open", "Open folder"}));
        }
        // Once accepted, the receipt has taken a newer id, so with nextId at 42 the request's is
        // 41. After a decline there is no receipt and nextId is still the request's own.
        QTRY_VERIFY(service.fake.closedIds.contains(service.fake.nextId - (delivered ? 1 : 0)));
    }

    // A text: the request shows its start; once it is in, a notification shows it again with
    // Copy, which copies the whole text. Nothing is opened, even for a link.
    void textToldWithCopy() {
        ++counter;
        NotificationService service(bus.address, QString("service%1").arg(counter));
        panel::Notifier notifier(bus.connect("client"));
        QTRY_VERIFY(notifier.showsActions());
        DnsSd::FakeNetwork network;
        Side studio(env.folder(QString("studio%1").arg(counter)), &network, "Studio");
        Side here(env.folder(QString("here%1").arg(counter)), &network, "Here");
        panel::UiBridge bridge(here.model.get());
        QList<QUrl> opened;
        // Takes the place of the real opener: an address would be recorded here and no browser
        // started.
        bridge.openUrl = [&opened](const QUrl& url) {
            opened.append(url);
            return true;
        };
        panel::DesktopNotices notices(here.model.get(), &bridge, &notifier, [] { return false; });
        QVERIFY(here.model->start());
        QVERIFY(studio.model->start());
        QTRY_VERIFY(peerNamed(*studio.model, "Here"));
        const QString link = "https://example.org/x";
        studio.model->sendText(link, *peerNamed(*studio.model, "Here"));
        QTRY_COMPARE(service.fake.shown.size(), 1);
        QCOMPARE(service.fake.shown.first().summary, QString("Studio wants to send you a text"));
        QVERIFY(service.fake.shown.first().body.startsWith(link + "\n"));
        QTest::qWait(50);
        service.emitSignal("ActionInvoked", {service.fake.nextId, QString("accept")});
        QTRY_COMPARE(service.fake.shown.size(), 2);
        QCOMPARE(service.fake.shown.last().summary, QString("Text from Studio"));
        QCOMPARE(service.fake.shown.last().body, link);
        QCOMPARE(service.fake.shown.last().actions,
                 (QStringList{"default", "Show Tidewright", "copy", "Copy"}));
        // The new notification has an id of its own, which must come back before its Copy button
        // can be matched.
        QTest::qWait(50);
        service.emitSignal("ActionInvoked", {service.fake.nextId, QString("copy")});
        QTRY_COMPARE(QGuiApplication::clipboard()->text(), link);
        // Checked after both accepting and copying, so it covers the two steps that might have
        // opened the link.
        QVERIFY(opened.isEmpty());
        QCOMPARE(here.model->receivedTexts().size(), 1);
    }

    // The user looks at the window: the dialog is enough.
    void nothingWhileLooking() {
        ++counter;
        NotificationService service(bus.address, QString("service%1").arg(counter));
        panel::Notifier notifier(bus.connect("client"));
        QTRY_VERIFY(notifier.available());
        DnsSd::FakeNetwork network;
        Side studio(env.folder(QString("studio%1").arg(counter)), &network, "Studio");
        Side here(env.folder(QString("here%1").arg(counter)), &network, "Here");
        panel::UiBridge bridge(here.model.get());
        panel::DesktopNotices notices(here.model.get(), &bridge, &notifier, [] { return true; });
        QVERIFY(here.model->start());
        QVERIFY(studio.model->start());
        QTRY_VERIFY(peerNamed(*studio.model, "Here"));
        const QString file = makeFile(env.folder(QString("files%1").arg(counter)) + "/a.txt");
        studio.model->sendPaths({file}, *peerNamed(*studio.model, "Here"));
        // The request must have reached the model first; otherwise an empty list of notifications
        // would prove nothing.
        QTRY_COMPARE(here.model->requests().size(), 1);
        QTest::qWait(100);
        QVERIFY(service.fake.shown.isEmpty());
    }

    // A send that fails is told, with the reason; one the user cancelled is not.
    void failureIsTold() {
        ++counter;
        NotificationService service(bus.address, QString("service%1").arg(counter));
        panel::Notifier notifier(bus.connect("client"));
        QTRY_VERIFY(notifier.available());
        DnsSd::FakeNetwork network;
        Side here(env.folder(QString("here%1").arg(counter)), &network, "Here");
        panel::UiBridge bridge(here.model.get());
        panel::DesktopNotices notices(here.model.get(), &bridge, &notifier, [] { return false; });
        QVERIFY(here.model->start());
        const QString file = makeFile(env.folder(QString("files%1").arg(counter)) + "/b.txt");
        // A peer written by hand, so neither discovery nor a second device is needed. Nothing in
        // this test listens on that loopback port, and the send fails.
        here.model->sendPaths({file}, Peer{"Nowhere", "127.0.0.1", 1, 3, std::nullopt});
        QTRY_COMPARE(service.fake.shown.size(), 1);
        QCOMPARE(service.fake.shown.first().summary, QString("Transfer with Nowhere failed"));
        // The file's name comes first; the reason after the dot is not compared.
        QVERIFY(service.fake.shown.first().body.startsWith("b.txt \u00b7 "));
    }
};

// The variant with a GUI application is needed because textToldWithCopy() reads the clipboard.
QTEST_MAIN(TestUiNotices)
#include "moc_fakenotifications.cpp"
#include "tst_ui_notices.moc"

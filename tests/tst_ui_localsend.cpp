// The window with LocalSend devices: their mark in both lists, the question before a send goes
// without encryption, the PIN dialog, and pictures of them (and of a LocalSend device's
// question) in English, German, Japanese and Thai under TW_SCREENSHOT_DIR, on a real X server.
#include <QTcpServer>
#include <QtTest>

#include "core/texts.h"
#include "localsend/localsend.h"
#include "protocol/identity.h"
#include "testenv.h"
#include "tst_ui_kit.h"
#include "util/timing.h"

namespace {

const QString kPhoneFingerprint = QString("AB12CDEF") + QString(56, '7');

LocalSendFinder::Device device(const QString& alias, const QString& fingerprint,
                               const QString& protocol, quint16 port) {
    LocalSendFinder::Device d;
    d.info.alias = alias;
    d.info.version = "2.1";
    d.info.deviceType = "mobile";
    d.info.fingerprint = fingerprint;
    d.info.protocol = protocol;
    d.info.port = port;
    d.address = QHostAddress::LocalHost;
    d.lastSeen = QDateTime::currentDateTimeUtc();
    return d;
}

// A loopback port that nothing listens on: a send there is refused at once.
quint16 closedPort() {
    QTcpServer server;
    server.listen(QHostAddress::LocalHost, 0);
    return server.serverPort();
}

// A LocalSend sender to the window's model: with `identity` it presents its certificate and is
// that device; without, it claims a fingerprint it cannot prove.
OutgoingTransfer* sendAsLocalSend(AppModel& to, const QString& alias,
                                  std::shared_ptr<Identity> identity, const QString& file) {
    LocalSend::Target target;
    target.hosts = {"127.0.0.1"};
    target.port = to.localSendServer()->port();
    target.fingerprint = to.localSendServer()->info().fingerprint;
    LocalSend::SendOptions options;
    options.identity = std::move(identity);
    options.alias = alias;
    options.ownPort = closedPort();
    return LocalSend::send(
        {file}, target, nullptr, [](const std::optional<TransferError>&) {}, options);
}

}  // namespace

class TestUiLocalSend : public QObject {
    Q_OBJECT

    TestEnv env;
    int counter = 0;

    struct Window {
        DnsSd::FakeNetwork network;
        std::unique_ptr<UiRig> ui;
        Window(const QString& root, const QVariantMap& settings = {}) {
            ui = std::make_unique<UiRig>(root, &network, QSize(420, 860), settings);
            ui->platform->withLocalSend = true;
        }
        FakeLocalSendFinder* finder() const { return ui->platform->finder; }
    };

    QString folder() { return env.folder(QString("w%1").arg(++counter)); }

    static bool markShown(UiRig& ui, const QString& row) {
        QQuickItem* item = ui.item(row);
        if (!item) return false;
        QQuickItem* mark = ui.item("localSendMark", item);
        return mark && mark->isVisible();
    }

private slots:
    void init() {
        L::lang = "en";
        Timing::setScale(1);
    }

    // A LocalSend device carries its mark in the nearby list and in My devices; ours do not,
    // and a screen reader hears it too.
    void markOnTheirRows() {
        Window w(folder());
        UiRig& ui = *w.ui;
        QVERIFY(ui.exposed());
        QVERIFY(ui.start());
        w.network.publishExternal("Studio", "127.0.0.1", 9,
                                  {{"v", "4"}, {"n", "Studio"}, {"k", QString(64, 'e')}});
        w.finder()->show(device("Pixel 8", kPhoneFingerprint, "https", closedPort()));
        QTRY_VERIFY(ui.item("nearbyRow:Pixel 8"));
        QTRY_VERIFY(ui.item("nearbyRow:Studio"));
        ui.frame();
        QVERIFY(markShown(ui, "nearbyRow:Pixel 8"));
        QVERIFY(!markShown(ui, "nearbyRow:Studio"));
        QVERIFY(ui.item("nearbyRow:Pixel 8")
                    ->property("accessibleName")
                    .toString()
                    .endsWith(", LocalSend"));
        ui.tap(ui.item("nearbyRow:Pixel 8"));
        QTRY_VERIFY(ui.item("deviceRow:Pixel 8"));
        ui.frame();
        QVERIFY(markShown(ui, "deviceRow:Pixel 8"));
        QVERIFY2(ui.warnings.isEmpty(), qPrintable(ui.warnings.join('\n')));
    }

    // A send to a device whose encryption is off asks first; the consent sends it again and is
    // kept for that device, which is not asked about again.
    void unencryptedAsksOnce() {
        Window w(folder());
        UiRig& ui = *w.ui;
        QVERIFY(ui.exposed());
        QVERIFY(ui.start());
        w.finder()->show(device("Old Phone", "plain-1", "http", closedPort()));
        QTRY_VERIFY(peerNamed(*ui.model, "Old Phone"));
        const QString file = env.folder("files") + "/a.txt";
        makeFile(file, 10);
        QVERIFY(ui.bridge->sendUrls({QUrl::fromLocalFile(file)}, "Old Phone"));
        QObject* confirm = ui.popup("confirmDialog");
        QTRY_VERIFY(ui.isOpen(confirm));
        QCOMPARE(ui.text("confirmTitle"), QString("Send without encryption?"));
        QVERIFY(ui.text("confirmBody").startsWith("Old Phone has encryption switched off"));
        QCOMPARE(ui.text("confirmButton"), QString("Send unencrypted"));
        ui.tap(ui.item("confirmButton"));
        QTRY_VERIFY(!ui.isOpen(confirm));
        QVERIFY(ui.model->unencryptedAllowed(*peerNamed(*ui.model, "Old Phone")));
        // The failed send made way for the one sent with the consent.
        QTRY_VERIFY(!ui.model->jobs().isEmpty());
        for (const TransferJob& job : ui.model->jobs())
            QVERIFY(!job.error || job.error->code() != TransferError::Code::unencrypted);

        QVERIFY(ui.bridge->sendUrls({QUrl::fromLocalFile(file)}, "Old Phone"));
        QTest::qWait(100);
        QVERIFY(!ui.isOpen(confirm));
        QVERIFY2(ui.warnings.isEmpty(), qPrintable(ui.warnings.join('\n')));
    }

    // The PIN dialog: named for the device, said again in red after a wrong PIN, and Enter sends
    // the same again with the PIN typed.
    void pinDialogSendsAgain() {
        Window w(folder());
        UiRig& ui = *w.ui;
        QVERIFY(ui.exposed());
        QVERIFY(ui.start());
        w.finder()->show(device("Pixel 8", kPhoneFingerprint, "https", closedPort()));
        QTRY_VERIFY(peerNamed(*ui.model, "Pixel 8"));
        const QString id = ui.model->sendText("hello", *peerNamed(*ui.model, "Pixel 8"));
        QTRY_VERIFY(ui.model->jobs().size() == 1 &&
                    ui.model->jobs().first().state == JobState::failed);
        emit ui.bridge->pinRequested({{"jobId", id},
                                      {"title", L::f("pin.title", {"Pixel 8"})},
                                      {"body", L::f("pin.body", {"Pixel 8"})},
                                      {"wrong", true}});
        QObject* dialog = ui.popup("pinDialog");
        QTRY_VERIFY(ui.isOpen(dialog));
        QCOMPARE(ui.text("pinTitle"), QString("PIN for Pixel 8"));
        QVERIFY(ui.shown_("pinWrong"));
        QVERIFY(!ui.item("pinSendButton")->isEnabled());
        QTRY_VERIFY(ui.item("pinField")->hasActiveFocus());
        for (const char c : {'4', '7', '1', '1'}) QTest::keyClick(ui.window, c);
        QVERIFY(ui.item("pinSendButton")->isEnabled());
        QTest::keyClick(ui.window, Qt::Key_Return);
        QTRY_VERIFY(!ui.popup("pinDialog"));
        // Sent again: the failed job went, a new one for the same text took its place.
        QTRY_VERIFY(!ui.model->jobs().isEmpty());
        QVERIFY(ui.model->jobs().first().id != id);
        QCOMPARE(ui.model->jobs().first().textSent, QString("hello"));
        QVERIFY2(ui.warnings.isEmpty(), qPrintable(ui.warnings.join('\n')));
    }

    // A LocalSend receiver that wants a PIN: the dialog opens by itself for the send, a wrong
    // PIN opens it again saying so, and the right one gets the text there.
    void pinAskedForByTheReceiver() {
        Window w(folder());
        UiRig& ui = *w.ui;
        QVERIFY(ui.exposed());
        QVERIFY(ui.start());
        DnsSd::FakeNetwork phoneNetwork;
        ModelDevice phone(folder(), "Phone", &phoneNetwork);
        phone.platform->withLocalSend = true;
        phone.seed("receiveMode", "everyone");
        AppModel& rx = phone.start();
        rx.localSendServer()->setPin(QString("4711"));
        QObject::connect(&rx, &AppModel::requestAdded, &rx,
                         [&rx](const RequestPtr& r) { rx.respond(r, true, false); });
        LocalSendFinder::Device seen = device("Pixel 8", rx.localSendServer()->info().fingerprint,
                                              "https", rx.localSendServer()->port());
        w.finder()->show(seen);
        QTRY_VERIFY(peerNamed(*ui.model, "Pixel 8"));
        QVERIFY(ui.bridge->sendText("hello", "Pixel 8"));
        auto typePin = [&](const QString& pin, bool wrongBefore) {
            QTRY_VERIFY_WITH_TIMEOUT(ui.isOpen(ui.popup("pinDialog")), 10000);
            QCOMPARE(ui.text("pinTitle"), QString("PIN for Pixel 8"));
            QCOMPARE(ui.shown_("pinWrong"), wrongBefore);
            QTRY_VERIFY(ui.item("pinField")->hasActiveFocus());
            for (const QChar c : pin) QTest::keyClick(ui.window, c.toLatin1());
            QTest::keyClick(ui.window, Qt::Key_Return);
            QTRY_VERIFY(!ui.popup("pinDialog"));
        };
        typePin("1234", false);
        typePin("4711", true);
        QTRY_VERIFY_WITH_TIMEOUT(rx.receivedTexts().size() == 1, 10000);
        QCOMPARE(rx.receivedTexts().first().text, QString("hello"));
        for (const TransferJob& job : ui.model->jobs()) QVERIFY(job.state != JobState::failed);
        QVERIFY2(ui.warnings.isEmpty(), qPrintable(ui.warnings.join('\n')));
    }

    // The question about a LocalSend device's send names it, says it is a LocalSend device and
    // shows its key; one that could not prove its key is said to be unverified, and cannot be
    // trusted from the question.
    void questionForALocalSendDevice_data() {
        QTest::addColumn<bool>("verified");
        QTest::newRow("verified") << true;
        QTest::newRow("unverified") << false;
    }
    void questionForALocalSendDevice() {
        QFETCH(bool, verified);
        Window w(folder());
        UiRig& ui = *w.ui;
        QVERIFY(ui.exposed());
        QVERIFY(ui.start());
        QVERIFY(ui.model->localSendServer());
        const QString file = env.folder("qfiles") + "/holiday.jpg";
        makeFile(file, 1000);
        const std::shared_ptr<Identity> identity =
            verified ? Identity::init(env.folder(QString("id%1").arg(counter))) : nullptr;
        QPointer<OutgoingTransfer> send = sendAsLocalSend(*ui.model, "Pixel 8", identity, file);
        QTRY_VERIFY_WITH_TIMEOUT(ui.requestDialog(), 10000);
        QObject* dialog = ui.requestDialog();
        QCOMPARE(ui.text("requestTitle", dialog), QString("Pixel 8 wants to send you"));
        const QString body = ui.text("requestBody", dialog);
        QVERIFY2(body.contains("\nA LocalSend device\n"), qPrintable(body));
        if (verified)
            QVERIFY2(body.endsWith("Key " + identity->fingerprint().left(8)), qPrintable(body));
        else
            QVERIFY2(body.contains("Unverified: it claims the key"), qPrintable(body));
        QCOMPARE(ui.item("alwaysButton", dialog)->isVisible(), verified);
        ui.tap(ui.item("declineButton", dialog));
        QTRY_COMPARE(ui.openRequestDialogs(), 0);
        if (send) send->cancel();
        QVERIFY2(ui.warnings.isEmpty(), qPrintable(ui.warnings.join('\n')));
    }

    // The button beside the settings and F5 look for devices again: LocalSend's hear an
    // announcement, which they answer.
    void refreshAnnounces() {
        Window w(folder());
        UiRig& ui = *w.ui;
        QVERIFY(ui.exposed());
        QVERIFY(ui.start());
        QCOMPARE(w.finder()->announcements(), 1);
        ui.tap(ui.item("refreshButton"));
        QTRY_COMPARE(w.finder()->announcements(), 2);
        QTest::keyClick(ui.window, Qt::Key_F5);
        QTRY_COMPARE(w.finder()->announcements(), 3);
    }

    // The settings' switch: on by default, and off lists no LocalSend device and stops finding
    // them; by keyboard as by a click.
    void settingsSwitch() {
        Window w(folder());
        UiRig& ui = *w.ui;
        QVERIFY(ui.exposed());
        QVERIFY(ui.start());
        w.finder()->show(device("Pixel 8", kPhoneFingerprint, "https", closedPort()));
        QTRY_VERIFY(peerNamed(*ui.model, "Pixel 8"));
        QMetaObject::invokeMethod(ui.window, "openSettings");
        ui.idle();
        QQuickItem* toggle = ui.item("localSendSwitch");
        QVERIFY(toggle);
        QVERIFY(toggle->property("checked").toBool());
        QCOMPARE(toggle->property("text").toString(),
                 QString("Talk to LocalSend devices (phones, Windows, macOS)"));
        ui.tap(toggle);
        QTRY_VERIFY(!ui.model->localSend());
        QVERIFY(!w.finder()->isRunning());
        QVERIFY(!peerNamed(*ui.model, "Pixel 8"));
        QCOMPARE(QSettings(ui.platform->settingsPath(), QSettings::IniFormat)
                     .value("localSend")
                     .toString(),
                 QString("false"));
        toggle->forceActiveFocus(Qt::TabFocusReason);
        QTest::keyClick(ui.window, Qt::Key_Space);
        QTRY_VERIFY(ui.model->localSend());
        QVERIFY(w.finder()->isRunning());
        QVERIFY2(ui.warnings.isEmpty(), qPrintable(ui.warnings.join('\n')));
    }

    void screenshots() {
        if (QGuiApplication::platformName() == "offscreen")
            QSKIP("needs an X server: runs under xvfb-run through it_ui.sh");
        QString out = qEnvironmentVariable("TW_SCREENSHOT_DIR");
        if (out.isEmpty()) out = QCoreApplication::applicationDirPath() + "/../screenshots";
        QVERIFY(QDir().mkpath(out));
        Timing::setScale(30);
        Window w(folder(), {{"myDevices", QStringList{"Anna’s iPhone"}}});
        UiRig& ui = *w.ui;
        QVERIFY(ui.exposed());
        QVERIFY(ui.start());
        w.network.publishExternal("Studio iMac", "127.0.0.1", 9,
                                  {{"v", "4"}, {"n", "Studio iMac"}, {"k", QString(64, 'e')}});
        w.finder()->show(device("Anna’s iPhone", QString(64, 'A'), "https", closedPort()));
        w.finder()->show(device("Pixel 8", kPhoneFingerprint, "https", closedPort()));
        w.finder()->show(device("Office PC", "plain-1", "http", closedPort()));
        QTRY_VERIFY(peerNamed(*ui.model, "Office PC"));
        QTRY_VERIFY(peerNamed(*ui.model, "Studio iMac"));

        auto grab = [&](const QString& name) {
            QTest::mouseMove(ui.window, QPoint(2, 2));
            QTest::qWait(350);
            const QImage image = ui.window->grabWindow();
            QVERIFY(!image.isNull());
            QVERIFY(image.save(out + "/" + name + ".png"));
        };
        const QString file = env.folder("shotfiles") + "/holiday.jpg";
        makeFile(file, 2'400'000);
        const std::shared_ptr<Identity> identity = Identity::init(env.folder("shotid"));
        for (const char* lang : {"en", "de", "ja", "th"}) {
            const QString tag = QString("%1_light_narrow").arg(lang);
            ui.model->setLang(lang);
            ui.settle();
            grab("localsend-lists_" + tag);
            QMetaObject::invokeMethod(ui.window, "openSettings");
            QTRY_VERIFY(!ui.item("stack")->property("busy").toBool());
            ui.item("localSendSwitch")->forceActiveFocus(Qt::TabFocusReason);
            grab("localsend-settings_" + tag);
            QMetaObject::invokeMethod(ui.window, "back");
            QTRY_VERIFY(!ui.item("stack")->property("busy").toBool());

            // The question a LocalSend device's send raises, proved and not.
            for (const bool verified : {true, false}) {
                QPointer<OutgoingTransfer> send =
                    sendAsLocalSend(*ui.model, verified ? "Pixel 8" : "Office PC",
                                    verified ? identity : nullptr, file);
                QTRY_VERIFY_WITH_TIMEOUT(ui.requestDialog(), 10000);
                grab(QString("localsend-request-%1_%2")
                         .arg(verified ? "verified" : "unverified", tag));
                QTest::keyClick(ui.window, Qt::Key_Escape);
                QTRY_COMPARE(ui.openRequestDialogs(), 0);
                if (send) send->cancel();
            }

            emit ui.bridge->pinRequested({{"jobId", "none"},
                                          {"title", L::f("pin.title", {"Pixel 8"})},
                                          {"body", L::f("pin.body", {"Pixel 8"})},
                                          {"wrong", false}});
            QTRY_VERIFY(ui.isOpen(ui.popup("pinDialog")));
            for (const char c : {'4', '7', '1', '1'}) QTest::keyClick(ui.window, c);
            grab("localsend-pin_" + tag);
            QTest::keyClick(ui.window, Qt::Key_Escape);
            QTRY_VERIFY(!ui.popup("pinDialog"));

            QVERIFY(ui.bridge->sendUrls({QUrl::fromLocalFile(file)}, "Office PC"));
            QTRY_VERIFY(ui.isOpen(ui.popup("confirmDialog")));
            grab("localsend-unencrypted_" + tag);
            QTest::keyClick(ui.window, Qt::Key_Escape);
            QTRY_VERIFY(!ui.isOpen(ui.popup("confirmDialog")));
            for (const TransferJob& job : QList<TransferJob>(ui.model->jobs()))
                ui.model->dismissJob(job.id);
        }
        QVERIFY2(ui.warnings.isEmpty(), qPrintable(ui.warnings.join('\n')));
    }
};

QTEST_MAIN(TestUiLocalSend)
#include "tst_ui_localsend.moc"

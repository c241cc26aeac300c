// Pictures of every page for people to look at: the main page (top and scrolled to its end),
// the settings page, the language page and the request dialog; light and dark, narrow and wide,
// in English, German, Japanese and Thai. Written under build/screenshots/ (TW_SCREENSHOT_DIR).
// Needs a real X server (tests/it_ui.sh runs it under xvfb-run).
#include <sys/statvfs.h>

#include <QSGRendererInterface>
#include <QSslConfiguration>
#include <QSslKey>
#include <QSslSocket>
#include <QTcpServer>
#include <QTcpSocket>
#include <QtEndian>
#include <QtTest>

#include "cuttingreceiver.h"
#include "protocol/channel.h"
#include "protocol/destination.h"
#include "protocol/identity.h"
#include "protocol/kept.h"
#include "testenv.h"
#include "tst_ui_kit.h"
#include "ui/icons.h"
#include "util/timing.h"

// A receiver that says "GO" and then takes the contents slowly, so that a send to it runs for
// a while at a steady pace.
class SlowReceiver : public QObject {
public:
    // Works on a 50 ms tick instead of on readyRead. The sender speaks first: eight bytes whose
    // last four are a big-endian length, then a body of that length. Once the whole frame has been
    // taken the answer is "GO", and whatever follows is read and thrown away.
    SlowReceiver() {
        // Port 0 lets the system pick a free one; port() tells the test which, so that it can be
        // published.
        m_server.listen(QHostAddress::LocalHost, 0);
        connect(&m_server, &QTcpServer::newConnection, this, [this] {
            QTcpSocket* socket = m_server.nextPendingConnection();
            socket->setParent(this);
            // A bound on the buffer is what makes the sender feel the pace. Without it Qt would
            // empty the kernel's buffer as fast as data came, and the send would be over at once.
            // The opening frame has to fit in here too, because it is taken only when it is there
            // as a whole.
            socket->setReadBufferSize(64 * 1024);
            auto* pace = new QTimer(socket);
            // Holds the state between ticks: -1 while the length is unknown, a positive number for
            // the size of the frame awaited, 0 once "GO" is out and the contents are being
            // drained. It lives on the heap because it outlasts this handler, and it goes with the
            // socket.
            auto* frame = new qint64(-1);
            connect(socket, &QObject::destroyed, [frame] { delete frame; });
            connect(pace, &QTimer::timeout, socket, [socket, frame] {
                if (*frame < 0 && socket->bytesAvailable() >= 8) {
                    // Peeked, not read, so the eight bytes stay in the buffer and count towards
                    // the frame. A length of 100 gives a frame of 108, which is then taken in one
                    // read.
                    const QByteArray lead = socket->peek(8);
                    *frame = 8 + qFromBigEndian<quint32>(lead.constData() + 4);
                }
                // Tested in the same tick as the length, so a frame that has already arrived in
                // full is answered without waiting for the next one.
                if (*frame > 0 && socket->bytesAvailable() >= *frame) {
                    socket->read(*frame);
                    *frame = 0;
                    socket->write("GO\n");
                }
                if (*frame == 0) socket->read(200 * 1024);  // about 4 MB/s
            });
            pace->start(50);
        });
    }
    quint16 port() const { return m_server.serverPort(); }

private:
    QTcpServer m_server;
};

// The share of the pixels of `image` inside `area` (in the window's coordinates) that are within
// a few steps of `colour`. A popup drawn with its own background is mostly that colour; one
// drawn without it shows the window beneath (its rows and their text) instead.
static double shareOf(const QImage& image, const QRectF& area, const QColor& colour) {
    // The picture is in device pixels, the area in logical ones. At a ratio of 2 an area at (10,
    // 60) of 100×50 becomes pixels from (20, 120), 200×100. The part that lies outside the picture
    // is cut off.
    const qreal ratio = image.devicePixelRatio();
    const QRect pixels =
        QRectF(area.topLeft() * ratio, area.size() * ratio).toRect() & image.rect();
    // An area wholly outside the picture counts as having none of the colour, which also keeps the
    // division below from having a zero under it.
    if (pixels.isEmpty()) return 0;
    qint64 near = 0;
    // QRect's bottom() and right() are the last row and column inside the rectangle, hence the <=
    // in both loops.
    for (int y = pixels.top(); y <= pixels.bottom(); ++y)
        for (int x = pixels.left(); x <= pixels.right(); ++x) {
            const QColor c = image.pixelColor(x, y);
            if (std::abs(c.red() - colour.red()) <= 4 &&
                std::abs(c.green() - colour.green()) <= 4 &&
                std::abs(c.blue() - colour.blue()) <= 4)
                ++near;
        }
    // Widened before the multiplication, so the product of the sides is formed in 64 bits.
    return double(near) / (qint64(pixels.width()) * pixels.height());
}
// The corner is mapped through the item's parents, so scrolling is accounted for. The size is
// taken as it is, which fits items that are neither scaled nor rotated.
static QRectF sceneRect(QQuickItem* item) {
    return QRectF(item->mapToScene(QPointF(0, 0)), QSizeF(item->width(), item->height()));
}
// Reads the colour by property name, so the QML type need not be known here. A null object or one
// without such a property gives an invalid QColor, whose red, green and blue read as 0.
static QColor colourOf(QObject* o) {
    return o ? o->property("color").value<QColor>() : QColor();
}

// A link that carries `cutAfter` bytes from the sender and then goes dead: nothing more is taken
// or passed either way, as when the network goes away under a transfer.
class DeadLink : public QTcpServer {
public:
    // `target` is the port of the real receiver on this machine; the sender is pointed at
    // serverPort() instead and its bytes pass through here.
    DeadLink(quint16 target, qint64 cutAfter) : m_target(target), m_cutAfter(cutAfter) {
        listen(QHostAddress::LocalHost, 0);
    }

protected:
    void incomingConnection(qintptr descriptor) override {
        auto* in = new QTcpSocket(this);
        in->setSocketDescriptor(descriptor);
        // After the cut nobody reads this socket any more. With a bounded buffer the unread bytes
        // soon fill it and then the kernel's, so the sender's writes stall while the connection
        // stays open. An unbounded buffer would go on swallowing the data.
        in->setReadBufferSize(64 * 1024);
        auto* out = new QTcpSocket(this);
        out->connectToHost(QHostAddress::LocalHost, m_target);
        // What the sender writes before the onward connection stands. Both handlers share it, and
        // it is flushed once on `connected`, ahead of later data, so the order of the bytes is
        // kept.
        auto pending = std::make_shared<QByteArray>();
        connect(out, &QTcpSocket::connected, this, [out, pending] { out->write(*pending); });
        connect(in, &QTcpSocket::readyRead, this, [this, in, out, pending] {
            // The count belongs to the link and not to one connection: after the cut, a second
            // connection through the same link gets nothing across either.
            if (m_carried >= m_cutAfter) return;
            // Reads no more than what is left, so the cut falls on the exact byte. With a limit of
            // 6291456 and 6291000 carried, 456 bytes are taken however many are waiting.
            const QByteArray data = in->read(m_cutAfter - m_carried);
            m_carried += data.size();
            if (out->state() == QAbstractSocket::ConnectedState)
                out->write(data);
            else
                pending->append(data);
        });
        connect(out, &QTcpSocket::readyRead, this, [this, in, out] {
            // Answers are not counted, but they stop at the same moment as the sender's bytes.
            // Neither socket is closed, so both ends see silence and not a disconnect.
            if (m_carried < m_cutAfter) in->write(out->readAll());
        });
    }

private:
    quint16 m_target;
    qint64 m_cutAfter;
    qint64 m_carried = 0;
};

// Every picture-taking slot builds its own fake network, devices and window, and follows one
// pattern: bring the model into a state, wait until the window shows it, park the pointer, let
// animations end, grab. Most checks guard the state that a picture is meant to show. Texts change
// with the language, so anything placed by scrolling is placed again after each change.
class TestUiShots : public QObject {
    Q_OBJECT

    TestEnv env;

    // Where the pictures go: TW_SCREENSHOT_DIR, else build/screenshots.
    static QString shotsFolder() {
        QString out = qEnvironmentVariable("TW_SCREENSHOT_DIR");
        // Taken from the place of the executable, so the result does not depend on the directory
        // the test is started in.
        if (out.isEmpty()) out = QCoreApplication::applicationDirPath() + "/../screenshots";
        QDir().mkpath(out);
        return out;
    }
    // The window in English, German, Japanese and Thai, saved as `name` with "%1" for the
    // language; `arrange` runs after each change of language.
    static void shootInFourLanguages(UiRig& ui, const QString& name,
                                     const std::function<void()>& arrange = {}) {
        // A failing QVERIFY in this helper returns from the helper alone. The test is still marked
        // as failed, but the calling slot goes on with its next line.
        for (const char* lang : {"en", "de", "ja", "th"}) {
            ui.model->setLang(lang);
            ui.settle(400);
            // Runs after the new texts have settled and before the wait, so a scroll position is
            // worked out from the new layout and a popup opened here has time to finish its
            // transition.
            if (arrange) arrange();
            QTest::mouseMove(ui.window, QPoint(2, 2));
            QTest::qWait(350);
            QVERIFY(ui.window->grabWindow().save(shotsFolder() + "/" + name.arg(lang)));
        }
    }

private slots:
    void initTestCase() {
        // A skip in initTestCase() skips all the slots of the class, so one check here is enough.
        if (QGuiApplication::platformName() == "offscreen")
            QSKIP("needs an X server: runs under xvfb-run through it_ui.sh");
        // Set before the first window is built: Qt Quick Controls chooses its style when controls
        // are first loaded and does not change it afterwards.
        qputenv("QT_QUICK_CONTROLS_STYLE", "Material");
        qputenv("LC_ALL", "en_US.UTF-8");
    }

    void screenshots() {
        // Long lingering jobs and requests, so every picture shows them.
        Timing::setScale(30);
        QString out = qEnvironmentVariable("TW_SCREENSHOT_DIR");
        if (out.isEmpty()) out = QCoreApplication::applicationDirPath() + "/../screenshots";
        QVERIFY(QDir().mkpath(out));
        QVERIFY(panel::appIconImage(256).save(out + "/app-icon.png"));

        // The devices of this slot find one another here and nowhere else. It is declared first,
        // so it is destroyed after the devices and the window that hold its address.
        DnsSd::FakeNetwork network;
        // The name is given with a dash and looked up below with a space, as "Studio iMac", which
        // is also how "myDevices" has it.
        Device studio(env.folder("studio"), &network, "Studio-iMac");
        QVERIFY(studio.model->start());
        // The same string is advertised by the tablet and listed under "trusted", so that the two
        // match and the tablet appears as a trusted device.
        const QString key =
            QStringLiteral("ffee1234ffee1234ffee1234ffee1234ffee1234ffee1234ffee1234ffee1234");
        // Nothing has to answer on ports 9 and 10. The tablet and the phone are there to be
        // listed, one with a key and one without, and no transfer in this slot goes to them.
        network.publishExternal("Kitchen tablet", "127.0.0.1", 9,
                                {{"v", "4"}, {"n", "Kitchen tablet"}, {"k", key}});
        network.publishExternal("Guest phone", "127.0.0.1", 10, {{"v", "3"}, {"n", "Guest phone"}});

        // "Old ThinkPad" is among the user's devices but is not published on the network, so the
        // list also shows a device that is away.
        UiRig ui(env.folder("ui"), &network, QSize(420, 860),
                 {{"myDevices", QStringList{"Studio iMac", "Old ThinkPad"}},
                  {"trusted", QStringList{key}},
                  {"trustedNames", QString("{\"%1\":\"Kitchen tablet\"}").arg(key)}});
        const QString save = ui.platform->saveDir();
        // The last argument is an age in seconds: 90 is a minute and a half, 26 * 3600 a little
        // over a day. Spread ages and sizes let the received list show its different wordings.
        makeFile(save + "/Photo 2024-06-01 at 18.22.41 with a very long name.JPG", 2'400'000, 90);
        makeFile(save + "/clip.MOV", 48'000'000, 3 * 3600);
        makeFile(save + "/report.pdf", 180'000, 2 * 86400);
        makeFile(save + "/backup.zip", 5'300'000, 26 * 3600);
        makeFile(save + "/README", 1200, 40 * 60);
        QDir().mkpath(save + "/Holiday");
        makeFile(save + "/Holiday/a.jpg", 10);
        QVERIFY(ui.exposed());
        QVERIFY(ui.start());
        // Discovery takes some turns of the event loop. Waiting until the peer is there is what
        // allows the result of peerNamed() to be dereferenced below.
        QTRY_VERIFY(peerNamed(*ui.model, "Studio iMac"));

        // A transfer that waits for the studio's answer, and one that failed.
        const QString files = env.folder("files");
        makeFile(files + "/Big video.mov", 2000);
        ui.model->sendPaths({files + "/Big video.mov"}, *peerNamed(*ui.model, "Studio iMac"));
        makeFile(files + "/notes.txt", 10);
        // Nothing is expected to listen on port 1 of this machine, so the connection is refused
        // and the job turns into the failed row.
        ui.model->sendPaths({files + "/notes.txt"},
                            Peer{"Old ThinkPad", "127.0.0.1", 1, 3, std::nullopt});
        // The request is left unanswered on the studio's side for the rest of the slot, which
        // keeps the first job waiting in all the pictures.
        QTRY_COMPARE(studio.model->requests().size(), 1);
        // New jobs go to the end of the list, so last() is the send to the ThinkPad.
        QTRY_VERIFY(ui.model->jobs().size() == 2 &&
                    ui.model->jobs().last().state == JobState::failed);

        Device anna(env.folder("anna"), &network, "Anna-MacBook-Air");
        QVERIFY(anna.model->start());
        // "my laptop" is the name under which the window's own device appears to the others.
        QTRY_VERIFY(peerNamed(*anna.model, "my laptop"));

        // The checks sit in a lambda, so a failed one returns from the lambda only: the run is
        // marked as failed and the remaining pictures are still taken.
        auto grab = [&](const QString& name) {
            QTest::mouseMove(ui.window, QPoint(2, 2));  // no hover shading in the pictures
            QTest::qWait(350);                          // colour animation and transitions
            const QImage image = ui.window->grabWindow();
            QVERIFY(!image.isNull());
            QVERIFY(image.save(out + "/" + name + ".png"));
        };
        // The stack is busy while a page slides in or out. Without this wait a picture could show
        // two pages at once, or the next call could come in the middle of the transition.
        auto stackIdle = [&] { QTRY_VERIFY(!ui.item("stack")->property("busy").toBool()); };

        const QList<QPair<QString, QSize>> sizes = {{"narrow", QSize(420, 860)},
                                                    {"wide", QSize(1024, 768)}};
        for (const char* lang : {"en", "de", "ja", "th"}) {
            ui.model->setLang(lang);
            for (const bool dark : {false, true}) {
                ui.bridge->setScheme(dark ? panel::UiBridge::Scheme::dark
                                          : panel::UiBridge::Scheme::light);
                for (const auto& [sizeName, size] : sizes) {
                    const QString tag =
                        QString("%1_%2_%3").arg(lang, dark ? "dark" : "light", sizeName);
                    ui.window->resize(size);
                    // The X server applies a new size in its own time, so the layout is judged
                    // only after the window reports it.
                    QTRY_COMPARE(ui.window->size(), size);
                    ui.settle();
                    QQuickItem* list = ui.item("mainList");
                    // Put back to the top first, so that the position does not depend on the size
                    // and language pictured before.
                    list->setProperty("contentY", 0);
                    grab("main_" + tag);
                    // The furthest a list can scroll is its content less its own height. With 1500
                    // of content in a view of 860 that is 640; with 700 it would be -160, which
                    // the maximum below turns into 0.
                    const qreal end = list->property("contentHeight").toReal() - list->height();
                    list->setProperty("contentY", std::max<qreal>(0, end));
                    grab("main-end_" + tag);
                    list->setProperty("contentY", 0);

                    // The window's functions are written in QML and are called by name. The
                    // languages open on top of the settings, so the way back to the main page
                    // takes two calls of "back", each waited for.
                    QMetaObject::invokeMethod(ui.window, "openSettings");
                    stackIdle();
                    grab("settings_" + tag);
                    QMetaObject::invokeMethod(ui.window, "openLanguages");
                    stackIdle();
                    grab("language_" + tag);
                    QMetaObject::invokeMethod(ui.window, "back");
                    stackIdle();
                    QMetaObject::invokeMethod(ui.window, "back");
                    stackIdle();

                    // Sent anew for every picture, because Escape ends the request before it. A
                    // fresh question is also built in the language and scheme of the moment.
                    anna.model->sendPaths({files + "/notes.txt", files + "/Big video.mov"},
                                          *peerNamed(*anna.model, "my laptop"));
                    QTRY_VERIFY(ui.requestDialog());
                    grab("request_" + tag);
                    QTest::keyClick(ui.window, Qt::Key_Escape);
                    // The old dialog has to be gone before the next round, or the wait for a
                    // dialog there would be met by this one.
                    QTRY_COMPARE(ui.openRequestDialogs(), 0);
                }
            }
        }
        // The other scripts, once each: Korean, Vietnamese, Chinese, Russian.
        ui.bridge->setScheme(panel::UiBridge::Scheme::light);
        ui.window->resize(420, 860);
        // These share one size and scheme, so the tag is written out in the file names instead of
        // being put together.
        for (const QString lang : {"ko", "vi", "zh-Hans", "zh-Hant", "ru"}) {
            ui.model->setLang(lang);
            ui.settle();
            grab("main_" + lang + "_light_narrow");
            QMetaObject::invokeMethod(ui.window, "openSettings");
            stackIdle();
            grab("settings_" + lang + "_light_narrow");
            QMetaObject::invokeMethod(ui.window, "back");
            stackIdle();
        }

        // A request without a key: this side runs without an identity, so transfers to it are
        // plain TCP.
        DnsSd::FakeNetwork plainNetwork;
        // A network of its own, because this window too is seen as "my laptop". On the first
        // network there would be two devices of that name, and the lookup below could give the
        // wrong one.
        UiRig plain(env.folder("plain"), &plainNetwork, QSize(420, 860), {}, false);
        QVERIFY(plain.exposed());
        QVERIFY(plain.start());
        Device old(env.folder("old"), &plainNetwork, "old-phone");
        QVERIFY(old.model->start());
        QTRY_VERIFY(peerNamed(*old.model, "my laptop"));
        old.model->sendPaths({files + "/notes.txt"}, *peerNamed(*old.model, "my laptop"));
        QTRY_VERIFY(plain.requestDialog());
        QTest::mouseMove(plain.window, QPoint(2, 2));
        QTest::qWait(350);
        QVERIFY(plain.window->grabWindow().save(out + "/request-unencrypted_en_light_narrow.png"));
        // Warnings fail the test only at the end, when the pictures are already on disk and can be
        // looked at next to the messages.
        QVERIFY2(plain.warnings.isEmpty(), qPrintable(plain.warnings.join('\n')));
        QVERIFY2(ui.warnings.isEmpty(), qPrintable(ui.warnings.join('\n')));
    }

    // A 1280×720 screen filled: a hundred devices with a transfer waiting above them, the send
    // sheet scrolled to its end, and a request with the keyboard on Accept.
    // The focus ring scrolled into sight by Tab: Settings at their language line, and a long
    // list of received files at its last row, in a window of 1280×720.
    void focusInSight() {
        QString out = qEnvironmentVariable("TW_SCREENSHOT_DIR");
        if (out.isEmpty()) out = QCoreApplication::applicationDirPath() + "/../screenshots";
        QVERIFY(QDir().mkpath(out));
        DnsSd::FakeNetwork network;
        UiRig ui(env.folder("focus-ui"), &network, QSize(1280, 720));
        const QString save = ui.platform->saveDir();
        // Forty rows are more than the window can show, so the last one has to be scrolled to. The
        // number is padded and sets size and age: 7 gives "Scan 07.pdf" of 7000 bytes, seven
        // minutes old. "Scan 40.pdf" is thus the oldest.
        for (int i = 1; i <= 40; ++i)
            makeFile(save + QString("/Scan %1.pdf").arg(i, 2, 10, QChar('0')), 1000 * i, 60 * i);
        QVERIFY(ui.exposed());
        QVERIFY(ui.start());
        ui.settle(300);
        // Presses Tab until the item of that name holds the focus, and gives null when 200 presses
        // have not reached it. The limit matters because Tab goes round in a circle: a missing
        // item would otherwise keep the loop running for good.
        auto tabTo = [&](const QString& name) {
            for (int i = 0; i < 200; ++i) {
                QTest::keyClick(ui.window, Qt::Key_Tab);
                QQuickItem* focused = ui.window->activeFocusItem();
                if (focused && focused->objectName() == name) return focused;
            }
            // The cast gives both returns the same type, without which the lambda's return type
            // could not be deduced.
            return static_cast<QQuickItem*>(nullptr);
        };
        auto grab = [&](const QString& name) {
            QTest::mouseMove(ui.window, QPoint(2, 2));
            QTest::qWait(350);
            const QImage image = ui.window->grabWindow();
            QVERIFY(!image.isNull());
            QVERIFY(image.save(out + "/" + name + ".png"));
        };
        for (const char* lang : {"en", "de", "ja", "th"}) {
            ui.model->setLang(lang);
            ui.settle(100);
            // The reason tells the control that the focus came from the keyboard, as a user who
            // tabs would have it. It also gives tabTo() a known starting point.
            ui.item("settingsButton")->forceActiveFocus(Qt::TabFocusReason);
            QTest::keyClick(ui.window, Qt::Key_Return);
            QTRY_VERIFY(ui.shown_("settingsPage"));
            ui.idle();
            QVERIFY(tabTo("languageLine"));
            grab(QString("focus-settings_%1_light_1280x720").arg(lang));
            QTest::keyClick(ui.window, Qt::Key_Escape);
            QTRY_VERIFY(!ui.shown_("settingsPage"));
            ui.idle();
            // The list is not scrolled by the test: that the last row is in sight in the picture
            // is the work of the focus moving there.
            QVERIFY(tabTo("inboxRow:Scan 40.pdf"));
            grab(QString("focus-received_%1_light_1280x720").arg(lang));
            // Undoes the scrolling that the focus caused, so the next language starts from the top
            // again.
            ui.item("mainList")->setProperty("contentY", 0);
        }
        QVERIFY2(ui.warnings.isEmpty(), qPrintable(ui.warnings.join('\n')));
    }

    // Fills the window from three sides: a hundred published peers for the list, a send that gets
    // no reply for the row above them, and a second device whose requests bring up the dialog. The
    // chooser and the dialog are driven by keys alone, so that the pictures show the keyboard's
    // focus.
    void smallScreen() {
        Timing::setScale(30);
        QString out = qEnvironmentVariable("TW_SCREENSHOT_DIR");
        if (out.isEmpty()) out = QCoreApplication::applicationDirPath() + "/../screenshots";
        DnsSd::FakeNetwork network;
        // Listens but is never asked for its connections. The system completes them all the same,
        // so a send to one of the hundred peers connects, gets no answer and stays waiting.
        // Declared before the window, so that it outlives it.
        QTcpServer silent;
        QVERIFY(silent.listen(QHostAddress::LocalHost));
        UiRig ui(env.folder("small"), &network, QSize(1280, 720),
                 {{"myDevices", QStringList{"Peer 7", "Studio"}}});
        QVERIFY(ui.exposed());
        QVERIFY(ui.start());
        QVERIFY(ui.hundredPeers(network, silent.serverPort()));
        const QString files = env.folder("smallfiles");
        makeFile(files + "/holiday.mov", 2000);
        makeFile(files + "/notes.txt", 10);
        // "Peer 7" is one of the hundred and also stands in "myDevices". Its transfer waits
        // through all the pictures of this slot.
        ui.model->sendPaths({files + "/holiday.mov"}, *peerNamed(*ui.model, "Peer 7"));
        Device anna(env.folder("smallanna"), &network, "Anna-MacBook-Air");
        QVERIFY(anna.model->start());
        QTRY_VERIFY(peerNamed(*anna.model, "my laptop"));
        ui.settle(300);

        auto grab = [&](const QString& name) {
            QTest::mouseMove(ui.window, QPoint(2, 2));
            QTest::qWait(350);
            const QImage image = ui.window->grabWindow();
            QVERIFY(!image.isNull());
            // Makes sure that the window really got the size the pictures claim, whatever the
            // screen's scale: at a ratio of 2 the picture is 2560×1440, which gives 1280×720
            // again.
            QCOMPARE(image.size() / image.devicePixelRatio(), QSize(1280, 720));
            QVERIFY(image.save(out + "/" + name + ".png"));
        };
        for (const char* lang : {"en", "de", "ja", "th"}) {
            ui.model->setLang(lang);
            ui.settle();
            grab(QString("small-main_%1_light").arg(lang));

            ui.bridge->chooseDeviceFor({files + "/notes.txt"});
            QObject* chooser = ui.popup("chooser");
            QTRY_VERIFY(ui.isOpen(chooser));
            // The keys that follow go to whatever has the focus. Sent before the list has it, they
            // would be lost or move something else.
            QTRY_VERIFY(ui.find("chooserList")->property("activeFocus").toBool());
            // End goes to the last device and three steps up to the fourth from the end, which is
            // ticked. Two more steps reach the sixth from the end for the second tick, so one row
            // without a tick lies between them.
            QTest::keyClick(ui.window, Qt::Key_End);
            for (int i = 0; i < 3; ++i) QTest::keyClick(ui.window, Qt::Key_Up);
            // Two devices ticked for one send.
            QTest::keyClick(ui.window, Qt::Key_Space);
            QTest::keyClick(ui.window, Qt::Key_Up);
            QTest::keyClick(ui.window, Qt::Key_Up);
            QTest::keyClick(ui.window, Qt::Key_Space);
            // Waits for the ticks to take effect. Nothing is sent: the sheet is left with Escape,
            // and the next language starts with a new choice.
            QTRY_VERIFY(ui.item("chooserSendSeveral")->isEnabled());
            grab(QString("small-chooser_%1_light").arg(lang));
            QTest::keyClick(ui.window, Qt::Key_Escape);
            QTRY_VERIFY(!chooser->property("visible").toBool());

            anna.model->sendPaths({files + "/notes.txt", files + "/holiday.mov"},
                                  *peerNamed(*anna.model, "my laptop"));
            QTRY_VERIFY(ui.requestDialog());
            QObject* dialog = ui.requestDialog();
            QTRY_VERIFY(ui.isOpen(dialog));
            // Tab is pressed until Accept has the focus, six times at most. If it is not reached
            // the loop just ends, and the check after it fails.
            for (int i = 0; i < 6 && !ui.item("acceptButton", dialog)->hasActiveFocus(); ++i)
                QTest::keyClick(ui.window, Qt::Key_Tab);
            // visualFocus is true only when the focus came by keyboard, which is the case in which
            // the ring is drawn. Active focus alone would not show that.
            QVERIFY(ui.item("acceptButton", dialog)->property("visualFocus").toBool());
            grab(QString("small-request_%1_light").arg(lang));
            QTest::keyClick(ui.window, Qt::Key_Escape);
            QTRY_COMPARE(ui.openRequestDialogs(), 0);
        }
        QVERIFY2(ui.warnings.isEmpty(), qPrintable(ui.warnings.join('\n')));
    }

    // The popups are opaque and whole in both of Qt Quick's renderers (it_ui.sh runs this once
    // more with QT_QUICK_BACKEND=software): a received item's menu, a device's menu, the window's
    // own file chooser and the switches of the settings, at 1280×720 in four languages.
    void popups() {
        QString out = qEnvironmentVariable("TW_SCREENSHOT_DIR");
        if (out.isEmpty()) out = QCoreApplication::applicationDirPath() + "/../screenshots";
        QVERIFY(QDir().mkpath(out));
        DnsSd::FakeNetwork network;
        // Published under the name that "myDevices" lists, so the device's row is an online one
        // whose menu and sheet can be opened.
        Device studio(env.folder("popup-studio"), &network, "Studio iMac");
        QVERIFY(studio.model->start());
        const QString files = env.folder("popup-files");
        QVERIFY(QDir().mkpath(files + "/Holiday 2024"));
        QVERIFY(QDir().mkpath(files + "/Invoices"));
        makeFile(files + "/Quarterly report with a very long name, final version.pdf", 10, 3600);
        makeFile(files + "/notes.txt", 10, 2 * 86400);
        makeFile(files + "/photo.jpg", 10, 30 * 86400);
        // "lastFolder" decides where the window's own file chooser opens, and "keepReceiving" puts
        // one of the two pictured switches on while the other stays off.
        UiRig ui(env.folder("popup-ui"), &network, QSize(1280, 720),
                 {{"myDevices", QStringList{"Studio iMac"}},
                  {"lastFolder", files},
                  {"keepReceiving", true}});
        const QString save = ui.platform->saveDir();
        for (int i = 1; i <= 8; ++i)
            makeFile(save + QString("/Received document number %1.pdf").arg(i), 1000, i * 600);
        QVERIFY(ui.exposed());
        QVERIFY(ui.start());
        QVERIFY(ui.online("Studio iMac"));
        const bool software =
            ui.window->rendererInterface()->graphicsApi() == QSGRendererInterface::Software;
        // Part of every file name here, so the second run with the other renderer does not
        // overwrite the pictures of the first. Whatever is not the software renderer is filed as
        // "opengl".
        const QString renderer = software ? "software" : "opengl";
        auto grab = [&](const QString& name) {
            QTest::mouseMove(ui.window, QPoint(2, 2));
            QTest::qWait(350);
            const QImage image = ui.window->grabWindow();
            // QVERIFY contains a plain "return;", which a lambda that returns an image cannot
            // have. The inner lambda returns nothing and so gives it a place to return from.
            [&] { QVERIFY(image.save(out + "/" + name + "_" + renderer + ".png")); }();
            return image;
        };
        // The popup's own background covers most of its area, in a colour of its own: one the
        // window is not, so that where it is missing the window shows instead.
        auto opaque = [&](const QImage& image, QQuickItem* background, const char* what) {
            QVERIFY2(background, what);
            const QColor window = ui.window->property("color").value<QColor>();
            const QColor own = colourOf(background);
            // The test below means something only if the two colours are apart. A sum above 24
            // over three channels puts at least one channel more than 8 apart, while shareOf()
            // allows 4. A pixel of the window's colour can therefore not be counted as the
            // popup's.
            QVERIFY2(std::abs(own.red() - window.red()) + std::abs(own.green() - window.green()) +
                             std::abs(own.blue() - window.blue()) >
                         24,
                     what);
            const double share = shareOf(image, sceneRect(background), colourOf(background));
            // Text, icons and lines take their part of the area, so the bar is well below the
            // whole. With the background missing, the share would fall far under it.
            QVERIFY2(
                share > 0.6,
                qPrintable(QString("%1: %2 of its area in its own colour").arg(what).arg(share)));
        };
        // Enter on a device row opens its sheet and leaves no press circle behind: the empty
        // margin beside the rows is one even colour under the scrim.
        {
            QQuickItem* device = ui.item("deviceRow:Studio iMac");
            device->forceActiveFocus(Qt::TabFocusReason);
            QTest::keyClick(ui.window, Qt::Key_Return);
            QTRY_VERIFY(ui.isOpen(ui.popup("chooser")));
            QTest::qWait(400);
            const QImage sheet = ui.window->grabWindow();
            // The strip left of the rows, ending 10 short of them: for a row that starts at x =
            // 300 it runs from 10 to 290, and from 60 down to 420.
            const QRectF margin(10, 60, device->mapToScene(QPointF()).x() - 20, 360);
            // The reference is a point just inside the strip itself, so the test asks whether the
            // strip is even and does not need to know the shade that the scrim gives.
            const QColor scrim =
                sheet.pixelColor(QPointF(12, 62).toPoint() * sheet.devicePixelRatio());
            QVERIFY2(shareOf(sheet, margin, scrim) > 0.99,
                     qPrintable(QString::number(shareOf(sheet, margin, scrim))));
            QTest::keyClick(ui.window, Qt::Key_Escape);
            QTRY_VERIFY(!ui.popup("chooser")->property("visible").toBool());
        }
        for (const char* lang : {"en", "de", "ja", "th"}) {
            ui.model->setLang(lang);
            ui.settle(200);
            const QString tag = QString("%1_light").arg(lang);

            QQuickItem* row = ui.item("inboxRow:Received document number 1.pdf");
            QVERIFY(row);
            // The second argument narrows the search to this row, since the other received items
            // have a button of the same name.
            ui.tap(ui.item("moreButton", row));
            QObject* itemMenu = ui.popup("itemMenu");
            QTRY_VERIFY(ui.isOpen(itemMenu));
            const QImage menuShot = grab("popup-itemmenu_" + tag);
            opaque(menuShot, itemMenu->property("background").value<QQuickItem*>(), "item menu");
            QTest::keyClick(ui.window, Qt::Key_Escape);
            QTRY_VERIFY(!itemMenu->property("visible").toBool());

            ui.tap(ui.item("menuButton", ui.item("deviceRow:Studio iMac")));
            QObject* deviceMenu = ui.popup("deviceMenu");
            QTRY_VERIFY(ui.isOpen(deviceMenu));
            const QImage deviceShot = grab("popup-devicemenu_" + tag);
            opaque(deviceShot, deviceMenu->property("background").value<QQuickItem*>(),
                   "device menu");
            QTest::keyClick(ui.window, Qt::Key_Escape);
            QTRY_VERIFY(!deviceMenu->property("visible").toBool());

            // No desktop chooser on this bus: the window's own opens, in the last folder used,
            // in the window's language.
            QMetaObject::invokeMethod(ui.window, "pickAndSend",
                                      Q_ARG(QVariant, QString("Studio iMac")));
            QTRY_VERIFY(ui.isOpen(ui.popup("chooser")));
            ui.tap(ui.item("chooserAction:files"));
            QObject* picker = ui.popup("filePicker");
            QTRY_VERIFY(ui.isOpen(picker));
            // Shows that the setting "lastFolder" was taken up: the folder is the one written into
            // the settings above.
            QCOMPARE(picker->property("folder").toString(), files);
            // L::t() gives the text in the language now set, so a chooser that kept the wording of
            // the language before would fail here.
            QCOMPARE(ui.text("ownChooserTitle", picker), L::t("pick.files"));
            // Waits for a known file, so that the picture does not show a folder still without its
            // rows.
            QTRY_VERIFY(ui.find("chooserRow:notes.txt", picker));
            const QImage chooserShot = grab("popup-filechooser_" + tag);
            opaque(chooserShot, picker->property("background").value<QQuickItem*>(),
                   "file chooser");
            QTest::keyClick(ui.window, Qt::Key_Escape);
            QTRY_VERIFY(!picker->property("visible").toBool());

            QMetaObject::invokeMethod(ui.window, "openSettings");
            QTRY_VERIFY(!ui.item("stack")->property("busy").toBool());
            // Scrolled to its end, where the switches are.
            QQuickItem* keep = ui.item("keepReceivingSwitch");
            // Climbs from the switch to the scrolling area around it. The class is asked for by
            // name because QQuickFlickable is not part of Qt's public headers. Without such a
            // parent the climb ends in null, which the check below catches.
            QQuickItem* flick = keep;
            while (flick && !flick->inherits("QQuickFlickable")) flick = flick->parentItem();
            QVERIFY(flick);
            flick->setProperty("contentY",
                               std::max<qreal>(0, flick->property("contentHeight").toReal() -
                                                      flick->property("height").toReal()));
            const QImage settingsShot = grab("popup-switches_" + tag);
            // Each switch shows its knob: the middle of the handle is the handle's colour, not
            // the track's, whether on (keep receiving) or off (start at login).
            for (const char* name : {"keepReceivingSwitch", "startAtLoginSwitch"}) {
                QQuickItem* handle = ui.item("switchHandle", ui.item(name));
                QQuickItem* track = ui.item("switchTrack", ui.item(name));
                QVERIFY2(handle && track, name);
                const QPointF middle = sceneRect(handle).center();
                // A square of 4×4 around the centre of the handle, small enough to lie on the knob
                // and stay clear of its rim.
                const QRectF spot(middle - QPointF(2, 2), QSizeF(4, 4));
                QVERIFY2(shareOf(settingsShot, spot, colourOf(handle)) > 0.9, name);
                // Without this the check above would prove little: with handle and track in one
                // colour, a knob that was not drawn would pass it as well.
                QVERIFY2(colourOf(handle) != colourOf(track), name);
            }
            // Confirms that the picture holds one switch of each kind, as the two checks of the
            // knob are meant to cover both.
            QVERIFY(ui.item("keepReceivingSwitch")->property("checked").toBool());
            QVERIFY(!ui.item("startAtLoginSwitch")->property("checked").toBool());
            QMetaObject::invokeMethod(ui.window, "back");
            QTRY_VERIFY(!ui.item("stack")->property("busy").toBool());
        }
        QVERIFY2(ui.warnings.isEmpty(), qPrintable(ui.warnings.join('\n')));
    }

    // The rows of transfers at the narrowest window: one waiting for a device with a long name,
    // one running with its speed and time left, one cancelled, one failed.
    // The add-by-address dialog at its two steps, and the settings page's port, addresses and
    // key further down.
    void addressDialog() {
        QString out = qEnvironmentVariable("TW_SCREENSHOT_DIR");
        if (out.isEmpty()) out = QCoreApplication::applicationDirPath() + "/../screenshots";
        QVERIFY(QDir().mkpath(out));
        // The studio is put on a network the window does not see. It cannot be discovered there,
        // so its address is the only way to it, which is what the dialog is for.
        DnsSd::FakeNetwork network, studiosNetwork;
        Device studio(env.folder("address-studio"), &studiosNetwork, "studio");
        QVERIFY(studio.model->start());
        UiRig ui(env.folder("address-ui"), &network, QSize(420, 860));
        QVERIFY(ui.exposed());
        QVERIFY(ui.start());
        auto grab = [&](const QString& name) {
            QTest::mouseMove(ui.window, QPoint(2, 2));
            QTest::qWait(350);
            QVERIFY(ui.window->grabWindow().save(out + "/" + name + ".png"));
        };
        for (const char* lang : {"en", "de", "ja", "th"}) {
            ui.model->setLang(lang);
            ui.settle();
            QMetaObject::invokeMethod(ui.window, "openAddressDialog");
            QTRY_VERIFY(ui.isOpen(ui.popup("addressDialog")));
            // 70000 is above 65535, the highest port there is, so the entry can be turned down
            // without any connection and the dialog shows its message.
            ui.find("addressField")->setProperty("text", "studio.lan:70000");
            ui.tap(ui.item("addressConnectButton"));
            QTRY_VERIFY(ui.shown_("addressProblem"));
            grab(QString("address-entry_%1_light_narrow").arg(lang));
            // Now the real port of the studio, which runs on this machine. The dialog connects and
            // goes on to its second step, where the key is compared.
            ui.find("addressField")
                ->setProperty("text", QString("127.0.0.1:%1").arg(studio.model->port()));
            ui.tap(ui.item("addressConnectButton"));
            QTRY_VERIFY(ui.shown_("addressCompare"));
            ui.find("addressNameField")->setProperty("text", "Studio iMac");
            grab(QString("address-key_%1_light_narrow").arg(lang));
            QTest::keyClick(ui.window, Qt::Key_Escape);
            // Waits until the dialog no longer exists and not just until it is hidden, so the next
            // language begins with a new one at its first step.
            QTRY_VERIFY(!ui.popup("addressDialog"));

            QMetaObject::invokeMethod(ui.window, "openSettings");
            QTRY_VERIFY(!ui.item("stack")->property("busy").toBool());
            QQuickItem* key = ui.item("deviceKeyLine");
            // The line is a direct child of the scrolled content, and the content is a child of
            // the scrolling area, so two steps up reach the latter. That is also why the line's y
            // can be used as a scroll position just below.
            QObject* flick = key->parentItem()->parentItem();
            flick->setProperty("contentY", std::max<qreal>(0, key->y() - 360));
            grab(QString("settings-reach_%1_light_narrow").arg(lang));
            // Further down: receiving in the background and starting at login.
            auto* content = flick->property("contentItem").value<QQuickItem*>();
            // The switch lies deeper in the page, so its own y would be relative to some inner
            // parent. Mapping it to the content gives the distance from the start of the page,
            // whatever the present scroll position is.
            const qreal below = ui.item("startAtLoginSwitch")->mapToItem(content, QPointF()).y();
            flick->setProperty("contentY", std::max<qreal>(0, below - 420));
            grab(QString("settings-background_%1_light_narrow").arg(lang));
            QMetaObject::invokeMethod(ui.window, "back");
            QTRY_VERIFY(!ui.item("stack")->property("busy").toBool());
        }
        QVERIFY2(ui.warnings.isEmpty(), qPrintable(ui.warnings.join('\n')));
    }

    // Texts: the box to write one in, the question about one that comes, and the card of a
    // received link with Copy and Open link.
    void texts() {
        Timing::setScale(30);  // the question stays open while it is pictured
        QString out = qEnvironmentVariable("TW_SCREENSHOT_DIR");
        if (out.isEmpty()) out = QCoreApplication::applicationDirPath() + "/../screenshots";
        QVERIFY(QDir().mkpath(out));
        DnsSd::FakeNetwork network;
        UiRig ui(env.folder("text-ui"), &network, QSize(420, 860),
                 {{"myDevices", QStringList{"Anna MacBook Air"}}});
        QVERIFY(ui.exposed());
        QVERIFY(ui.start());
        Device anna(env.folder("text-anna"), &network, "Anna-MacBook-Air");
        QVERIFY(anna.model->start());
        QTRY_VERIFY(peerNamed(*anna.model, "my laptop"));
        QTRY_VERIFY(peerNamed(*ui.model, "Anna MacBook Air"));
        auto grab = [&](const QString& name) {
            QTest::mouseMove(ui.window, QPoint(2, 2));
            QTest::qWait(350);
            QVERIFY(ui.window->grabWindow().save(out + "/" + name + ".png"));
        };
        // A text of two lines with a link in the middle, for the box and the question. The second
        // text is a link and nothing else, the case in which the card is pictured.
        const QString note = QString::fromUtf8(
            "Tickets for Saturday: https://example.org/events/4711?seat=12\n"
            "Doors open at 19:30, bring the blue folder.");
        const QString link = QStringLiteral("https://example.org/events/4711?seat=12");
        for (const char* lang : {"en", "de", "ja", "th"}) {
            ui.model->setLang(lang);
            ui.settle();
            // The device's sheet, with "Send text…" under the file choices.
            QMetaObject::invokeMethod(ui.window, "pickAndSend",
                                      Q_ARG(QVariant, QString("Anna MacBook Air")));
            QTRY_VERIFY(ui.isOpen(ui.popup("chooser")));
            grab(QString("text-sheet_%1_light_narrow").arg(lang));
            QTest::keyClick(ui.window, Qt::Key_Escape);
            QTRY_VERIFY(!ui.popup("chooser")->property("visible").toBool());
            QVariant dialog;
            QMetaObject::invokeMethod(ui.window, "openTextDialog", Q_RETURN_ARG(QVariant, dialog),
                                      Q_ARG(QVariant, QString("Anna MacBook Air")));
            QTRY_VERIFY(ui.isOpen(ui.popup("textDialog")));
            ui.find("textField")->setProperty("text", note);
            grab(QString("text-send_%1_light_narrow").arg(lang));
            QTest::keyClick(ui.window, Qt::Key_Escape);
            QTRY_VERIFY(!ui.popup("textDialog"));

            anna.model->sendText(note, *peerNamed(*anna.model, "my laptop"));
            QTRY_VERIFY(ui.requestDialog());
            QObject* request = ui.requestDialog();
            QTRY_VERIFY(ui.isOpen(request));
            grab(QString("text-request_%1_light_narrow").arg(lang));
            // Declined, so this first text leaves no card behind. The one counted below can only
            // come from the second send.
            ui.tap(ui.item("declineButton", request));
            QTRY_VERIFY(!ui.requestDialog());

            anna.model->sendText(link, *peerNamed(*anna.model, "my laptop"));
            QTRY_VERIFY(ui.requestDialog());
            ui.tap(ui.item("acceptButton", ui.requestDialog()));
            // One exactly, because each round removes its text at the end. That also makes first()
            // the text just accepted.
            QTRY_COMPARE(ui.model->receivedTexts().size(), 1);
            const QString id = ui.model->receivedTexts().first().id;
            QTRY_VERIFY(ui.find("textCard:" + id));
            // The receipt's row leaves at once: the card is the picture.
            QTRY_VERIFY(!ui.model->jobs().isEmpty() &&
                        ui.model->jobs().first().state == JobState::done);
            ui.model->dismissJob(ui.model->jobs().first().id);
            ui.settle(300);
            QQuickItem* card = ui.item("textCard:" + id);
            QQuickItem* list = ui.item("mainList");
            // The card's place within the scrolled content, independent of where the list stands
            // now. It is then put 300 below the upper edge, or the list stays at its start if the
            // card is nearer than that.
            const qreal at =
                card->mapToItem(list->property("contentItem").value<QQuickItem*>(), QPointF()).y();
            list->setProperty("contentY", std::max<qreal>(0, at - 300));
            grab(QString("text-received_%1_light_narrow").arg(lang));
            // Accepting a text that is a link has to leave it at that: opening it is up to the
            // user.
            QVERIFY(ui.opened.isEmpty());
            // Clears the card and the scrolling, as the next language counts on finding no
            // received text.
            ui.model->dismissText(id);
            list->setProperty("contentY", 0);
        }
        QVERIFY2(ui.warnings.isEmpty(), qPrintable(ui.warnings.join('\n')));
    }

    // Files dragged from the file manager over an online device row: the row lights up.
    void dragOverRow() {
        QString out = qEnvironmentVariable("TW_SCREENSHOT_DIR");
        if (out.isEmpty()) out = QCoreApplication::applicationDirPath() + "/../screenshots";
        QVERIFY(QDir().mkpath(out));
        DnsSd::FakeNetwork network;
        Device studio(env.folder("drag-studio"), &network, "Studio iMac");
        QVERIFY(studio.model->start());
        UiRig ui(env.folder("drag-ui"), &network, QSize(420, 700),
                 {{"myDevices", QStringList{"Studio iMac", "Old ThinkPad"}}});
        QVERIFY(ui.exposed());
        QVERIFY(ui.start());
        QTRY_VERIFY(peerNamed(*ui.model, "Studio iMac"));
        const QString files = env.folder("drag-files");
        makeFile(files + "/Holiday.mov", 10);
        for (const char* lang : {"en", "de", "ja", "th"}) {
            ui.model->setLang(lang);
            ui.settle(350);
            // The drag stays over the row while the picture is taken and is then led away. The
            // file is not let go, so no transfer starts and the next language can repeat the same
            // drag.
            QVERIFY(ui.dragOver(ui.item("deviceRow:Studio iMac"),
                                {QUrl::fromLocalFile(files + "/Holiday.mov")}, false));
            QTRY_VERIFY(ui.shown_("dropHighlight", ui.item("deviceRow:Studio iMac")));
            QTest::qWait(100);
            QVERIFY(ui.window->grabWindow().save(
                out + QString("/drag-row_%1_light_narrow.png").arg(lang)));
            ui.dragAway();
        }
        QVERIFY2(ui.warnings.isEmpty(), qPrintable(ui.warnings.join('\n')));
    }

    // Two computers of one name side by side, a request missed because its sender withdrew it,
    // and the note with its undo after an item went to the trash.
    void consentAndTrash() {
        QString out = qEnvironmentVariable("TW_SCREENSHOT_DIR");
        if (out.isEmpty()) out = QCoreApplication::applicationDirPath() + "/../screenshots";
        QVERIFY(QDir().mkpath(out));
        DnsSd::FakeNetwork network;
        // Two devices with the same name but different folders, so each has its own settings. The
        // list has to keep them apart although their names do not.
        Device first(env.folder("twin-1"), &network, "ubuntu");
        Device second(env.folder("twin-2"), &network, "ubuntu");
        Device anna(env.folder("twin-anna"), &network, "Anna-MacBook-Air");
        QVERIFY(first.model->start() && second.model->start() && anna.model->start());
        UiRig ui(env.folder("twin-ui"), &network, QSize(420, 860));
        const QString save = ui.platform->saveDir();
        makeFile(save + "/report.pdf", 180'000, 2 * 86400);
        makeFile(save + "/Holiday plan.odt", 48'000, 3600);
        QVERIFY(ui.exposed());
        QVERIFY(ui.start());
        // The two of one name and Anna's: had the twins been merged into one row, the count would
        // stop at 2.
        QTRY_COMPARE(ui.bridge->nearby()->count(), 3);
        QTRY_VERIFY(peerNamed(*anna.model, "my laptop"));
        const QString files = env.folder("twin-files");
        makeFile(files + "/Quarterly figures.xlsx", 10);
        const QString send = anna.model->sendPaths({files + "/Quarterly figures.xlsx"},
                                                   *peerNamed(*anna.model, "my laptop"));
        // The request must have arrived before it is withdrawn. Cancelled earlier, it would never
        // have been seen and could not count as missed.
        QTRY_COMPARE(ui.model->requests().size(), 1);
        QVERIFY(anna.model->cancelJob(send));
        QTRY_COMPARE(ui.model->missedRequests().size(), 1);
        QTRY_COMPARE(ui.openRequestDialogs(), 0);
        for (const char* lang : {"en", "de", "ja", "th"}) {
            ui.model->setLang(lang);
            ui.settle(350);
            // The item is thrown away anew for each language, so that the note appears in the
            // language of the picture.
            ui.bridge->deleteItem(save + "/report.pdf");
            QTRY_VERIFY(ui.isOpen(ui.popup("trashToast")));
            QTest::mouseMove(ui.window, QPoint(2, 2));
            QTest::qWait(350);
            QVERIFY(ui.window->grabWindow().save(
                out + QString("/consent_%1_light_narrow.png").arg(lang)));
            ui.tap(ui.item("undoButton"));
            // The undo has to be finished before the next round, which deletes the same file
            // again.
            QTRY_VERIFY(QFile::exists(save + "/report.pdf"));
        }
        QVERIFY2(ui.warnings.isEmpty(), qPrintable(ui.warnings.join('\n')));
    }

    // Resuming: the question about a transfer that continues one cut off earlier, a row of the
    // window's own send that the network cut (with Resume), and a request that the save folder
    // cannot take, refused at once with the reason.
    void resumeAndRefusal() {
        Timing::setScale(30);  // rows and questions stay while the pictures are taken
        QString out = qEnvironmentVariable("TW_SCREENSHOT_DIR");
        if (out.isEmpty()) out = QCoreApplication::applicationDirPath() + "/../screenshots";
        QVERIFY(QDir().mkpath(out));
        DnsSd::FakeNetwork network;
        Device alpha(env.folder("resume-alpha"), &network, "Alpha");
        QVERIFY(alpha.model->start());
        // Not a full device but a receiver with an identity of its own. It does not announce
        // itself, so the entry with its port, key and extensions is published by hand below.
        CuttingReceiver bravo(Identity::init(env.folder("resume-bravo")));
        network.publishExternal(
            "Bravo", "127.0.0.1", bravo.port(),
            {{"v", "4"}, {"n", "Bravo"}, {"k", bravo.key()}, {"x", Ext::all().join(',')}});
        UiRig ui(env.folder("resume-ui"), &network, QSize(420, 860));
        QVERIFY(ui.exposed());
        QVERIFY(ui.start());
        QTRY_VERIFY(peerNamed(*alpha.model, "my laptop") && peerNamed(*ui.model, "Bravo"));

        // What an earlier attempt of Alpha's left: 52 % of the film, kept an hour ago; the user
        // last said yes to Alpha two days ago, so the question is asked again.
        const QString files = env.folder("resume-files");
        const qint64 size = 40'000'000;
        makeFile(files + "/Holiday video.mov", size, 3 * 86400);
        KeptStore store(ui.platform->saveDir());
        // Lays down what an interrupted transfer leaves behind: a folder named after the id, the
        // part of the file that came, and the record about it. Called again for every language,
        // since declining the question clears it away.
        const auto keepHalf = [&] {
            KeptTransfer kept;
            kept.id = "1700000000000001";
            kept.senderKey = alpha.model->deviceKey().value_or(QString());
            kept.from = "Alpha";
            // The shape describes the very file that Alpha sends below. The time is read back from
            // the disk and not calculated, so that it agrees with what the sender finds there.
            kept.shape.name = "Holiday video.mov";
            kept.shape.size = size;
            kept.shape.mtime =
                QFileInfo(files + "/Holiday video.mov").lastModified().toMSecsSinceEpoch();
            kept.acceptedAt = QDateTime::currentDateTime().addDays(-2);
            kept.keptAt = QDateTime::currentDateTime().addSecs(-3600);
            QDir().mkpath(store.folderOf(kept.id));
            QFile part(store.folderOf(kept.id) + "/Holiday video.mov");
            part.open(QIODevice::WriteOnly);
            // 52 % of 40,000,000 is 20,800,000 bytes. The contents do not matter for the pictures:
            // the question is declined and nothing is continued from them.
            part.write(QByteArray(size * 52 / 100, 'x'));
            part.close();
            // The record comes last, when the part it speaks of is already on the disk.
            return store.write(kept);
        };
        // A request larger than the save folder's free space: refused before anyone is asked.
        struct statvfs fs;
        // f_bavail counts the blocks open to ordinary users and f_frsize is their size, so their
        // product is the free space in bytes.
        QVERIFY(::statvfs(QFile::encodeName(ui.platform->saveDir()).constData(), &fs) == 0);
        QFile backup(files + "/Backup.img");
        QVERIFY(backup.open(QIODevice::WriteOnly));
        // Twice the free space and 1 GiB more: with 10 GiB free that makes 21 GiB, and with a full
        // disk still 1 GiB. resize() on an empty file writes no data, so it takes next to no room
        // where holes are supported. Where it is refused, the slot is skipped.
        if (!backup.resize(qint64(fs.f_bavail) * qint64(fs.f_frsize) * 2 + (qint64(1) << 30)))
            QSKIP("no sparse file of that size here");
        backup.close();
        alpha.model->sendPaths({files + "/Backup.img"}, *peerNamed(*alpha.model, "my laptop"));
        // Looks at incoming jobs only, since the window's own sends stand in the same list and can
        // fail too.
        const auto refused = [&] {
            for (const TransferJob& job : ui.model->jobs())
                if (!job.outgoing && job.state == JobState::failed) return true;
            return false;
        };
        QTRY_VERIFY_WITH_TIMEOUT(refused(), 15000);

        // The window's own send to Bravo, cut off: the row offers Resume.
        makeFile(files + "/Site photos.zip", 8'000'000);
        ui.model->sendPaths({files + "/Site photos.zip"}, *peerNamed(*ui.model, "Bravo"));
        // Being failed is not enough here: the row has its Resume only if the job is marked as
        // resumable.
        const auto cut = [&] {
            for (const TransferJob& job : ui.model->jobs())
                if (job.outgoing && job.state == JobState::failed && job.resumable) return true;
            return false;
        };
        QTRY_VERIFY_WITH_TIMEOUT(cut(), 15000);

        // The question is worded when it comes: one for each language.
        for (const char* lang : {"en", "de", "ja", "th"}) {
            ui.model->setLang(lang);
            // Written before the send, so the record is in place when the request comes in and can
            // be matched with it.
            QVERIFY(keepHalf());
            alpha.model->sendPaths({files + "/Holiday video.mov"},
                                   *peerNamed(*alpha.model, "my laptop"));
            QTRY_COMPARE_WITH_TIMEOUT(ui.model->requests().size(), 1, 15000);
            // A fraction of the whole, about 0.52 here. It shows that the kept part was recognised
            // and that the question is the one about continuing.
            QVERIFY(ui.model->requests().first()->alreadyHere > 0.5);
            QTRY_COMPARE(ui.openRequestDialogs(), 1);
            ui.settle(350);
            QTest::mouseMove(ui.window, QPoint(2, 2));
            QTest::qWait(200);
            QVERIFY(ui.window->grabWindow().save(
                out + QString("/resume_request_%1_light_narrow.png").arg(lang)));
            // The first flag is the answer, here a no. The request is then over and its row is not
            // needed, so the next language can ask again from a clean start.
            ui.model->respond(ui.model->requests().first(), false, false);
            QTRY_COMPARE(ui.openRequestDialogs(), 0);
            QTRY_VERIFY(store.all().isEmpty());  // declined: nothing is kept
        }
        // A second loop, because rows are unlike questions: they follow a change of language while
        // they stand, so one failed receipt and one cut send do for all four pictures.
        for (const char* lang : {"en", "de", "ja", "th"}) {
            ui.model->setLang(lang);
            ui.settle(350);
            QQuickItem* list = ui.item("mainList");
            // Scrolls until the heading of the transfers is at the upper edge. Its place is read
            // anew for each language, as the texts above it can take more or fewer lines.
            list->setProperty("contentY", ui.item("jobsHeader")->y());
            QTest::mouseMove(ui.window, QPoint(2, 2));
            QTest::qWait(200);
            QVERIFY(ui.window->grabWindow().save(
                out + QString("/resume_rows_%1_light_narrow.png").arg(lang)));
        }
        QVERIFY2(ui.warnings.isEmpty(), qPrintable(ui.warnings.join('\n')));
        // The scale is not tied to this slot, so it is put back to normal for those that follow.
        Timing::setScale(1);
    }

    // A receipt saved under names the drive takes ("Saved as …", in its row and in the received
    // list), and one refused before "GO" because the save folder cannot be prepared.
    void savedAsAndRefusedBeforeGo() {
        Timing::setScale(30);  // rows and questions stay while the pictures are taken
        QString out = qEnvironmentVariable("TW_SCREENSHOT_DIR");
        if (out.isEmpty()) out = QCoreApplication::applicationDirPath() + "/../screenshots";
        QVERIFY(QDir().mkpath(out));
        DnsSd::FakeNetwork network;
        Device alpha(env.folder("savedas-alpha"), &network, "Alpha");
        QVERIFY(alpha.model->start());
        UiRig ui(env.folder("savedas-ui"), &network, QSize(420, 860));
        QVERIFY(ui.exposed());
        QVERIFY(ui.start());
        QTRY_VERIFY(peerNamed(*alpha.model, "my laptop"));
        // The save folder is taken for an exFAT stick.
        Destination::Traits stick;
        // Three separate traits: names follow the rules of Windows, upper and lower case count as
        // the same, and certain characters are not allowed.
        stick.names.windows = true;
        stick.names.foldsCase = true;
        stick.names.characters = true;
        // Replaces what would be found out about the real drive. It holds for the folder until
        // forget() is called, so it is set before the first file arrives.
        Destination::assume(ui.platform->saveDir(), stick);
        const QString files = env.folder("savedas-files");
        // One name for each rule. "?" and "*" are characters the drive refuses, so "Budget?.xlsx"
        // arrives as "Budget_.xlsx" and "plan*.pdf" as "plan_.pdf". "CON" is a reserved name on
        // Windows even with an extension, so "CON.jpg" becomes "CON_.jpg". The file system the
        // test runs on accepts all three as they are.
        makeFile(files + "/Budget?.xlsx", 24'000);
        QVERIFY(QDir().mkpath(files + "/Site visit"));
        makeFile(files + "/Site visit/CON.jpg", 90'000);
        makeFile(files + "/Site visit/plan*.pdf", 40'000);
        // One after the other: each request is answered before the next is sent, so exactly one is
        // open and first() is surely the right one.
        for (const QString& path : {files + "/Budget?.xlsx", files + "/Site visit"}) {
            alpha.model->sendPaths({path}, *peerNamed(*alpha.model, "my laptop"));
            QTRY_COMPARE_WITH_TIMEOUT(ui.model->requests().size(), 1, 15000);
            ui.model->respond(ui.model->requests().first(), true, false);
            QTRY_COMPARE(ui.openRequestDialogs(), 0);
        }
        // Two entries and not three files: the folder counts as one received item.
        QTRY_COMPARE_WITH_TIMEOUT(ui.model->inbox().size(), 2, 15000);
        QVERIFY(QFile::exists(ui.platform->saveDir() + "/Budget_.xlsx"));
        QVERIFY(QFile::exists(ui.platform->saveDir() + "/Site visit/CON_.jpg"));
        QVERIFY(QFile::exists(ui.platform->saveDir() + "/Site visit/plan_.pdf"));

        // The working folder cannot be made (something else took its name): refused at once.
        QFile blocker(ui.platform->saveDir() + "/.tidewright-partial");
        // An ordinary file now holds the name the folder would need, so creating the folder fails
        // even for a user with all rights, which taking away write permission would not ensure.
        QVERIFY(blocker.open(QIODevice::WriteOnly));
        blocker.close();
        makeFile(files + "/Minutes.pdf", 30'000);
        alpha.model->sendPaths({files + "/Minutes.pdf"}, *peerNamed(*alpha.model, "my laptop"));
        // Asks for the reason as well as for the failure, so a job that failed because of the
        // connection does not pass for a refusal. `error` may be empty and is tested before it is
        // read.
        const auto refused = [&] {
            for (const TransferJob& job : ui.model->jobs())
                if (!job.outgoing && job.state == JobState::failed && job.error &&
                    job.error->code() == TransferError::Code::writeTarget)
                    return true;
            return false;
        };
        QTRY_VERIFY_WITH_TIMEOUT(refused(), 15000);
        QVERIFY(ui.model->requests().isEmpty());  // nobody was asked

        for (const char* lang : {"en", "de", "ja", "th"}) {
            ui.model->setLang(lang);
            ui.settle(350);
            QQuickItem* list = ui.item("mainList");
            list->setProperty("contentY", ui.item("jobsHeader")->y());
            QTest::mouseMove(ui.window, QPoint(2, 2));
            QTest::qWait(200);
            QVERIFY(ui.window->grabWindow().save(
                out + QString("/savedas_refused_%1_light_narrow.png").arg(lang)));
        }
        // Frees the name again, and the next line drops the assumed traits, so neither reaches
        // beyond this slot.
        QFile::remove(ui.platform->saveDir() + "/.tidewright-partial");
        Destination::forget();
        QVERIFY2(ui.warnings.isEmpty(), qPrintable(ui.warnings.join('\n')));
        Timing::setScale(1);
    }

    // Four sends in a fixed order give the four kinds of row: unanswered, cancelled, running and
    // failed. The window is 320 wide, so the long device name and the speed have to share very
    // little room.
    void transferRows() {
        Timing::setScale(30);  // rows and questions stay while the pictures are taken
        QString out = qEnvironmentVariable("TW_SCREENSHOT_DIR");
        if (out.isEmpty()) out = QCoreApplication::applicationDirPath() + "/../screenshots";
        QVERIFY(QDir().mkpath(out));
        DnsSd::FakeNetwork network;
        const QString longName = "Studio iMac in the design department, second floor";
        Device studio(env.folder("rows-studio"), &network, "studio");
        // Written into the studio's settings before it starts, so it announces itself under the
        // long name from the beginning. The QSettings object lives for this statement only and
        // stores the value when it is destroyed.
        QSettings(studio.platform->settingsPath(), QSettings::IniFormat)
            .setValue("deviceName", longName);
        QVERIFY(studio.model->start());
        SlowReceiver slow;
        // Published without a key, so the send to it is plain TCP. SlowReceiver reads the length
        // straight from the stream and could not do so on an encrypted one.
        network.publishExternal("Old ThinkPad", "127.0.0.1", slow.port(),
                                {{"v", "3"}, {"n", "Old ThinkPad"}});
        UiRig ui(env.folder("rows-ui"), &network, QSize(320, 860),
                 {{"myDevices", QStringList{longName, "Old ThinkPad"}}});
        QVERIFY(ui.exposed());
        QVERIFY(ui.start());
        QTRY_VERIFY(peerNamed(*ui.model, longName) && peerNamed(*ui.model, "Old ThinkPad"));
        const QString files = env.folder("rows-files");
        // Large enough to be still running while the four pictures are taken; the other files are
        // tiny because their contents are never the point.
        makeFile(files + "/Holiday video.mov", 60'000'000);
        makeFile(files + "/notes.txt", 10);
        makeFile(files + "/plan.pdf", 10);
        // The order of the sends matters, as the check below goes by position: 0 waits, 1 is
        // cancelled, 2 is the slow one, 3 fails because nothing listens on port 1.
        ui.model->sendPaths({files + "/notes.txt"}, *peerNamed(*ui.model, longName));
        const QString cancelled =
            ui.model->sendPaths({files + "/plan.pdf"}, *peerNamed(*ui.model, longName));
        ui.model->sendPaths({files + "/Holiday video.mov"}, *peerNamed(*ui.model, "Old ThinkPad"));
        ui.model->sendPaths({files + "/notes.txt"}, Peer{"Nowhere", "127.0.0.1", 1, 3, {}});
        // Both requests must have reached the studio before one is withdrawn, so that the two rows
        // differ by the cancelling alone.
        QTRY_COMPARE(studio.model->requests().size(), 2);
        QVERIFY(ui.model->cancelJob(cancelled));
        // The slow one has been going for a few seconds: its speed is known.
        QTRY_VERIFY_WITH_TIMEOUT(ui.model->jobs().size() == 4 &&
                                     ui.model->jobs().at(2).meter.rate().has_value() &&
                                     ui.model->jobs().at(3).state == JobState::failed,
                                 15000);
        for (const char* lang : {"en", "de", "ja", "th"}) {
            ui.model->setLang(lang);
            ui.settle(350);
            QQuickItem* list = ui.item("mainList");
            list->setProperty("contentY", ui.item("jobsHeader")->y());
            QTest::mouseMove(ui.window, QPoint(2, 2));
            QTest::qWait(350);
            const QImage image = ui.window->grabWindow();
            QVERIFY(image.save(out + QString("/transfers_%1_light_narrow.png").arg(lang)));
        }
        QVERIFY2(ui.warnings.isEmpty(), qPrintable(ui.warnings.join('\n')));
    }

    // A device of "My devices" that renamed itself keeps its row under its new name, with the
    // name it had; a send through a link that went dead says that it waits for the network.
    void renamedAndWaiting() {
        // Set outright, because transferRows() runs just before this slot and leaves the scale at
        // 30, at which the wait for quiet would be far too long.
        Timing::setScale(1);  // the transfer falls quiet after its real five seconds
        DnsSd::FakeNetwork network;
        Device studio(env.folder("renamed-studio"), &network, "studio");
        QVERIFY(studio.model->start());
        AppModel* receiver = studio.model.get();
        // The studio says yes to every request by itself. The transfer has to be running when the
        // link dies, or the row would be waiting for an answer and not for the network.
        QObject::connect(receiver, &AppModel::requestAdded, receiver,
                         [receiver](const RequestPtr& r) { receiver->respond(r, true, false); });
        // "knownKeys" ties the name "studio" to the device's key. After the renaming the key is
        // what still connects the row of "studio" with the device that now calls itself "Atelier".
        UiRig ui(env.folder("renamed-ui"), &network, QSize(1280, 720),
                 {{"myDevices", QStringList{"studio", "Old ThinkPad"}},
                  {"knownKeys", QString("{\"studio\":\"%1\"}").arg(*studio.model->deviceKey())}});
        QVERIFY(ui.exposed());
        QVERIFY(ui.start());
        QTRY_VERIFY(peerNamed(*ui.model, "studio"));
        studio.model->setDeviceName("Atelier");
        QTRY_VERIFY(ui.find("deviceRow:Atelier"));
        // 6 MiB of a file of 60 MB: the transfer is well under way when it stops, and far from its
        // end.
        DeadLink link(studio.model->port(), 6 * 1024 * 1024);
        // A copy of the discovered peer with its route changed. Everything else about it stays,
        // while the other addresses are removed so that the sender cannot go round the link and
        // reach the studio directly.
        Peer peer = *peerNamed(*ui.model, "Atelier");
        peer.host = "127.0.0.1";
        peer.addresses = {};
        peer.port = link.serverPort();
        const QString files = env.folder("renamed-files");
        makeFile(files + "/Holiday video.mov", 60'000'000);
        ui.model->sendPaths({files + "/Holiday video.mov"}, peer);
        // Quiet is a mark on a job that is still going. The link closes nothing, so the job does
        // not fail at this point and the row can say that it waits.
        QTRY_VERIFY_WITH_TIMEOUT(!ui.model->jobs().isEmpty() && ui.model->jobs().first().quiet,
                                 15000);
        shootInFourLanguages(ui, "renamed-waiting_%1_light_wide.png");
        QVERIFY2(ui.warnings.isEmpty(), qPrintable(ui.warnings.join('\n')));
    }

    // Long names and what the other side answered: received files keep their extension, the
    // send sheet names both devices, a declined send is their answer and not a failure.
    void longNamesAndAnswers() {
        Timing::setScale(30);  // rows stay while the pictures are taken
        DnsSd::FakeNetwork network;
        const QString first = "Studio iMac in the design department, second floor";
        const QString second = "Meeting room laptop next to the big window";
        Device studio(env.folder("long-studio"), &network, "studio");
        // As in transferRows(), the name goes into the settings before start(), and the object's
        // end writes it out.
        QSettings(studio.platform->settingsPath(), QSettings::IniFormat)
            .setValue("deviceName", first);
        QVERIFY(studio.model->start());
        Device room(env.folder("long-room"), &network, "room");
        QSettings(room.platform->settingsPath(), QSettings::IniFormat)
            .setValue("deviceName", second);
        QVERIFY(room.model->start());
        AppModel* declining = studio.model.get();
        // The studio declines whatever arrives as soon as it arrives. The room's device has no
        // such handler and gets no request here, as the only send goes to the first.
        QObject::connect(declining, &AppModel::requestAdded, declining,
                         [declining](const RequestPtr& r) { declining->respond(r, false, false); });
        UiRig ui(env.folder("long-ui"), &network, QSize(1280, 720),
                 {{"myDevices", QStringList{first, second}}});
        // A name without a space offers no place to break the line, so the row has to shorten it,
        // and the extension should still be seen.
        makeFile(ui.platform->saveDir() +
                     "/a_very_long_file_name_without_spaces_that_goes_on_and_on_and_on_and_on_"
                     "until_the_row_ends.pdf",
                 2'400'000, 90);
        QVERIFY(ui.exposed());
        QVERIFY(ui.start());
        QTRY_VERIFY(peerNamed(*ui.model, first) && peerNamed(*ui.model, second));
        const QString files = env.folder("long-files");
        makeFile(files + "/Quarterly report.pdf", 10);
        ui.model->sendPaths({files + "/Quarterly report.pdf"}, *peerNamed(*ui.model, first));
        // To the model a declined send is also a failed job. What sets it apart is the wording of
        // its row, and that is what the pictures are for.
        QTRY_VERIFY(!ui.model->jobs().isEmpty() &&
                    ui.model->jobs().first().state == JobState::failed);
        // The helper calls this after each change of language, when the heading may have moved.
        shootInFourLanguages(ui, "long-names-rows_%1_light_wide.png", [&ui] {
            ui.item("mainList")->setProperty("contentY", ui.item("jobsHeader")->y());
        });
        // The rows just pictured left the list scrolled; the sheet is shown over a list that
        // stands at its top.
        ui.item("mainList")->setProperty("contentY", 0);
        // The sheet says its actions in the language it was opened in.
        shootInFourLanguages(ui, "long-names_%1_light_wide.png", [&ui, first, second] {
            // The first round finds the sheet closed, the later ones find it open from the
            // language before. It is closed and opened again, because a sheet that stays open
            // would keep the old wording.
            QObject* chooser = ui.popup("chooser");
            if (ui.isOpen(chooser)) {
                QTest::keyClick(ui.window, Qt::Key_Escape);
                QTRY_VERIFY(!chooser->property("visible").toBool());
            }
            // A list inside a QVariant, as the QML function takes one argument of any kind:
            // earlier slots give it a single name, this one gives two.
            const QVariant names = QVariantList{first, second};
            QMetaObject::invokeMethod(ui.window, "pickAndSend", Q_ARG(QVariant, names));
            QTRY_VERIFY(ui.isOpen(chooser));
            ui.settle(400);
        });
        QVERIFY2(ui.warnings.isEmpty(), qPrintable(ui.warnings.join('\n')));
    }
};

// Creates the application object and runs the slots in the order of their declaration. The class
// with its Q_OBJECT is defined in a source file, so the output of moc has to be included below it.
QTEST_MAIN(TestUiShots)
#include "tst_ui_shots.moc"

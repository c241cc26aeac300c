// The app's window made only while it is open: none before it is first shown (requests that came
// meanwhile are asked once it is), released with its QML when it is closed to the status area,
// and made again, with the same state, the next time it is shown or handed files.
#include <QQuickItem>
#include <QQuickWindow>
#include <QRegularExpression>
#include <QtTest>

#include "testenv.h"
#include "tst_ui_kit.h"
#include "ui/appwindow.h"
#include "util/timing.h"

class TestUiAppWindow : public QObject {
    Q_OBJECT

    TestEnv env;
    int counter = 0;
    QString fresh(const QString& what = "app") {
        return env.folder(QString("%1%2").arg(what).arg(++counter));
    }

    static int quickWindows() {
        int n = 0;
        for (QWindow* window : QGuiApplication::allWindows())
            if (qobject_cast<QQuickWindow*>(window)) ++n;
        return n;
    }
    static QObject* find(QObject* o, const QString& name) {
        if (!o) return nullptr;
        if (o->objectName() == name) return o;
        if (auto* window = qobject_cast<QQuickWindow*>(o))
            if (QObject* f = find(window->contentItem(), name)) return f;
        if (auto* item = qobject_cast<QQuickItem*>(o))
            for (QQuickItem* child : item->childItems())
                if (QObject* f = find(child, name)) return f;
        for (QObject* child : o->children())
            if (QObject* f = find(child, name)) return f;
        return nullptr;
    }
    static bool isOpen(QObject* popup) { return popup && popup->property("opened").toBool(); }

private slots:
    void initTestCase() {
        qputenv("QT_QUICK_CONTROLS_STYLE", "Material");
        qputenv("LC_ALL", "en_US.UTF-8");
    }
    void init() {
        L::lang = "en";
        Timing::setScale(0.1);
        // Any QML error in a window made here fails the test.
        QTest::failOnWarning(QRegularExpression("^qrc:/|no bridge installed"));
    }

    // The renderer follows what the graphics stack does, not which device nodes exist: a driver
    // that makes a context draws with it; software only where OpenGL itself is in software or
    // fails; a backend the user chose is left alone.
    void rendererFromWhatWorks_data() {
        QTest::addColumn<bool>("chosen");
        QTest::addColumn<bool>("softwareGl");
        QTest::addColumn<bool>("made");
        QTest::addColumn<QString>("renderer");
        QTest::addColumn<bool>("software");
        QTest::newRow("gpu") << false << false << true << "AMD Radeon Graphics (radeonsi)" << false;
        QTest::newRow("nvidia") << false << false << true << "NVIDIA GeForce GTX 1060/PCIe/SSE2"
                                << false;
        QTest::newRow("llvmpipe") << false << false << true << "llvmpipe (LLVM 15.0.6, 256 bits)"
                                  << true;
        QTest::newRow("softpipe") << false << false << true << "softpipe" << true;
        QTest::newRow("no context") << false << false << false << "" << true;
        QTest::newRow("mesa told") << false << true << true << "" << true;
        QTest::newRow("user chose") << true << true << false << "" << false;
    }
    void rendererFromWhatWorks() {
        QFETCH(bool, chosen);
        QFETCH(bool, softwareGl);
        QFETCH(bool, made);
        QFETCH(QString, renderer);
        QFETCH(bool, software);
        QCOMPARE(panel::softwareRendererFor({chosen, softwareGl, made, renderer}), software);
    }
    void rendererTheUserChoseStays() {
        // Neither asks the copy that tries the driver (a program that is not there).
        const QString none = env.root + "/no-such-program";
        qputenv("QT_QUICK_BACKEND", "software");
        QVERIFY(!panel::drawnWithoutGpu(none));
        qunsetenv("QT_QUICK_BACKEND");
        qputenv("LIBGL_ALWAYS_SOFTWARE", "1");
        QVERIFY(panel::drawnWithoutGpu(none));
        qunsetenv("LIBGL_ALWAYS_SOFTWARE");
        // A copy that cannot be run, or says nothing: no context, software.
        QVERIFY(panel::drawnWithoutGpu(none));
        QVERIFY(panel::drawnWithoutGpu("/bin/true"));
    }

    // Started hidden: no window and no QML, yet requests come in; the first show asks them.
    void noWindowUntilShown() {
        DnsSd::FakeNetwork network;
        Device me(fresh(), &network, "my-laptop");
        panel::UiBridge bridge(me.model.get());
        panel::AppWindow window(&bridge);
        QVERIFY(me.model->start());
        QVERIFY(!window.window());
        QVERIFY(!window.looking());
        QCOMPARE(quickWindows(), 0);

        Device sender(fresh("sender"), &network, "anna-pc");
        QVERIFY(sender.model->start());
        QTRY_VERIFY(peerNamed(*sender.model, "my laptop"));
        const QString file = fresh("files") + "/a.txt";
        makeFile(file, 1000);
        sender.model->sendPaths({file}, *peerNamed(*sender.model, "my laptop"));
        QTRY_COMPARE(me.model->requests().size(), 1);
        const QString id = me.model->requests().first()->id;
        QTest::qWait(50);
        QCOMPARE(quickWindows(), 0);
        QCOMPARE(window.madeCount(), 0);

        QSignalSpy changed(&window, &panel::AppWindow::windowChanged);
        QVERIFY(window.show());
        QVERIFY(window.window());
        QCOMPARE(changed.size(), 1);
        QCOMPARE(changed.first().first().value<QQuickWindow*>(), window.window());
        QVERIFY(QTest::qWaitForWindowExposed(window.window()));
        QObject* dialog = find(window.window(), "requestDialog:" + id);
        QVERIFY(dialog);
        QTRY_VERIFY(isOpen(dialog));
        // Showing again brings up the same window and asks nothing twice.
        QVERIFY(window.show());
        QCOMPARE(window.madeCount(), 1);
        QCOMPARE(quickWindows(), 1);
    }

    // Closed to the status area: the window and its QML go; showing (here through files handed
    // over by a second start) makes a new one, on the same bridge, that offers the files.
    void closedToStatusAreaIsReleased() {
        DnsSd::FakeNetwork network;
        Device me(fresh(), &network, "my-laptop");
        me.model->setKeepReceiving(true);
        panel::UiBridge bridge(me.model.get());
        panel::AppWindow window(&bridge);
        QVERIFY(me.model->start());
        QVERIFY(window.show());
        QVERIFY(QTest::qWaitForWindowExposed(window.window()));
        QPointer<QQuickWindow> first = window.window();
        QSignalSpy changed(&window, &panel::AppWindow::windowChanged);

        first->close();
        QTRY_VERIFY(first.isNull());
        QVERIFY(!window.window());
        QVERIFY(!window.looking());
        QCOMPARE(quickWindows(), 0);
        QCOMPARE(changed.size(), 1);
        QCOMPARE(changed.first().first().value<QQuickWindow*>(), nullptr);
        // The model goes on receiving.
        QVERIFY(me.model->server() && me.model->server()->isListening());

        const QString file = fresh("files") + "/b.txt";
        makeFile(file, 10);
        window.offer({file});
        QVERIFY(window.window());
        QCOMPARE(window.madeCount(), 2);
        QCOMPARE(quickWindows(), 1);
        QVERIFY(QTest::qWaitForWindowExposed(window.window()));
        QTRY_VERIFY(isOpen(find(window.window(), "chooser")));
        // The new window reads the bridge as the first did.
        QObject* subtitle = find(window.window(), "barSubtitle");
        QVERIFY(subtitle);
        QVERIFY(!subtitle->property("text").toString().isEmpty());

        // Closed and shown again before the release runs: the window stays.
        QPointer<QQuickWindow> second = window.window();
        second->close();
        QVERIFY(window.show());
        QTest::qWait(50);
        QCOMPARE(window.window(), second.data());
        QCOMPARE(window.madeCount(), 2);
    }
};

QTEST_MAIN(TestUiAppWindow)
#include "tst_ui_appwindow.moc"

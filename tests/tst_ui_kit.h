#pragma once
// A window on a real model for UI tests: the app's QML module (Tidewright, linked in with the ui
// library) on an AppModel that discovers through the in-memory DNS-SD network and transfers over
// loopback, with helpers to find items by objectName and to tap them.

#include <QDir>
#include <QFile>
#include <QMimeData>
#include <QQmlApplicationEngine>
#include <QQuickItem>
#include <QQuickWindow>
#include <QSet>
#include <QSettings>
#include <QSignalSpy>
#include <QtTest>
#include <functional>
#include <memory>

#include "l10n/l10n.h"
#include "modelfixture.h"
#include "ui/bridge.h"

// Another device on the same network, without a window.
struct Device {
    Device(const QString& root, DnsSd::FakeNetwork* network, const QString& host,
           bool identity = true)
        : platform(std::make_shared<TestPlatform>(root, network)) {
        platform->host = host;
        if (!identity) {
            // A folder below a regular file can never be made: the identity cannot be stored.
            QFile blocker(root + "/blocker");
            blocker.open(QIODevice::WriteOnly);
            platform->appSupport = root + "/blocker/support";
        }
        QSettings(platform->settingsPath(), QSettings::IniFormat).setValue("lang", "en");
        model = std::make_unique<AppModel>(platform);
    }
    std::shared_ptr<TestPlatform> platform;
    std::unique_ptr<AppModel> model;
};

class UiRig {
public:
    UiRig(const QString& root, DnsSd::FakeNetwork* network, QSize size = QSize(480, 1400),
          const QVariantMap& settings = {}, bool identity = true)
        : platform(std::make_shared<TestPlatform>(root, network)) {
        if (!identity) {
            // A folder below a regular file can never be made: no identity, plain TCP.
            QFile blocker(root + "/blocker");
            blocker.open(QIODevice::WriteOnly);
            platform->appSupport = root + "/blocker/support";
        }
        QSettings store(platform->settingsPath(), QSettings::IniFormat);
        store.setValue("lang", "en");
        for (auto it = settings.begin(); it != settings.end(); ++it)
            store.setValue(it.key(), it.value());
        store.sync();
        QDir().mkpath(platform->saveDir());
        model = std::make_unique<AppModel>(platform);
        bridge = std::make_unique<panel::UiBridge>(model.get());
        bridge->setScheme(panel::UiBridge::Scheme::light);
        bridge->openUrl = [this](const QUrl& url) {
            opened.append(url);
            return openable;
        };
        bridge->showItems = [this](const QStringList& paths) { shown.append(paths); };
        engine = std::make_unique<QQmlApplicationEngine>();
        bridge->install(engine.get());
        QObject::connect(engine.get(), &QQmlEngine::warnings, engine.get(),
                         [this](const QList<QQmlError>& list) {
                             for (const QQmlError& e : list) warnings.append(e.toString());
                         });
        engine->load(QUrl(QStringLiteral("qrc:/qt/qml/Tidewright/Main.qml")));
        if (!engine->rootObjects().isEmpty())
            window = qobject_cast<QQuickWindow*>(engine->rootObjects().first());
        if (window) {
            // An invalid size keeps the one the window opens with.
            if (size.isValid()) window->resize(size);
            bridge->setWindow(window);
        }
    }
    ~UiRig() {
        engine.reset();
        bridge.reset();
        model.reset();
    }

    bool start() {
        const bool ok = model->start();
        if (!ok)
            qWarning() << "start-up ended early:" << model->saveDir() << bool(model->identity())
                       << model->port() << model->server() << platform->debugLines
                       << QSettings(platform->settingsPath(), QSettings::IniFormat).status();
        bridge->refreshNow();
        return ok;
    }
    // Shown and active (shortcuts such as Escape on a popup need the active window).
    bool exposed() {
        if (!window || !QTest::qWaitForWindowExposed(window)) return false;
        window->requestActivate();
        return QTest::qWaitForWindowActive(window);
    }

    // The first object named `name`, searching items, their children and the popups.
    QObject* find(const QString& name, QObject* root = nullptr) {
        QSet<QObject*> seen;
        return findIn(root ? root : window, name, seen);
    }
    QQuickItem* item(const QString& name, QObject* root = nullptr) {
        return qobject_cast<QQuickItem*>(find(name, root));
    }
    QString text(const QString& name, QObject* root = nullptr) {
        QObject* o = find(name, root);
        return o ? o->property("text").toString() : QStringLiteral("<missing %1>").arg(name);
    }
    bool shown_(const QString& name, QObject* root = nullptr) {
        QQuickItem* i = item(name, root);
        return i && i->isVisible() && i->width() > 0 && i->height() > 0;
    }
    QObject* popup(const QString& name) { return find(name); }
    bool isOpen(QObject* popup) { return popup && popup->property("opened").toBool(); }

    // Waits until the next frame is on screen, so that positioners and layouts have run. The
    // render thread reports the frame; it is heard through the event loop, so nothing on that
    // thread can still be calling into this function's objects once it returns.
    void frame() {
        bool swapped = false;
        QObject listener;
        QObject::connect(
            window, &QQuickWindow::frameSwapped, &listener, [&swapped] { swapped = true; },
            Qt::QueuedConnection);
        window->update();
        if (!QTest::qWaitFor([&swapped] { return swapped; }, 1000))
            qWarning("no frame drawn within a second");
    }
    // A hundred devices "Peer 1" … "Peer 100" appear on the network; Peer 7 at `silentPort`
    // (a listener that never answers), the others at ports where nobody listens.
    bool hundredPeers(DnsSd::FakeNetwork& network, quint16 silentPort) {
        for (int i = 1; i <= 100; ++i) {
            const QString name = QStringLiteral("Peer %1").arg(i);
            network.publishExternal(name, QStringLiteral("127.0.0.1"),
                                    i == 7 ? silentPort : quint16(20000 + i),
                                    {{"v", "3"}, {"n", name}});
        }
        return QTest::qWaitFor([this] { return model->peers().size() == 100; });
    }
    // Waits until the row of `name` in My devices shows it online, then until the window is idle.
    bool online(const QString& name) {
        const QString row = QStringLiteral("deviceRow:") + name;
        const bool ok = QTest::qWaitFor([&] {
            QObject* o = find(row);
            return o && o->property("online").toBool();
        });
        if (ok) idle();
        return ok;
    }
    // Waits until no page transition runs and a frame has been drawn.
    void idle() {
        QObject* stack = find(QStringLiteral("stack"));
        QTRY_VERIFY(!stack->property("busy").toBool());
        frame();
    }
    void tap(QQuickItem* target, Qt::KeyboardModifiers modifiers = Qt::NoModifier) {
        QVERIFY2(target, "nothing to tap");
        idle();
        const QPoint at =
            target->mapToScene(QPointF(target->width() / 2, target->height() / 2)).toPoint();
        // The pointer comes to it first, as a hand on a mouse brings it.
        QTest::mouseMove(window, at);
        QTest::qWait(20);
        QTest::mouseClick(window, Qt::LeftButton, modifiers, at);
    }
    void tapAt(QPoint at) { QTest::mouseClick(window, Qt::LeftButton, Qt::NoModifier, at); }
    // Files dragged from the file manager over the middle of `target`, as the window system
    // delivers them: entered, moved, then dropped when `drop` is true (else the drag stays
    // there). True when the window took the drag (or the drop).
    bool dragOver(QQuickItem* target, const QList<QUrl>& urls, bool drop) {
        idle();
        if (!target) return false;
        const QPoint at =
            target->mapToScene(QPointF(target->width() / 2, target->height() / 2)).toPoint();
        QMimeData mime;
        mime.setUrls(urls);
        const Qt::DropActions actions = Qt::CopyAction | Qt::MoveAction | Qt::LinkAction;
        QDragEnterEvent enter(at, actions, &mime, Qt::NoButton, Qt::NoModifier);
        QCoreApplication::sendEvent(window, &enter);
        QDragMoveEvent move(at, actions, &mime, Qt::NoButton, Qt::NoModifier);
        QCoreApplication::sendEvent(window, &move);
        if (!drop) return move.isAccepted();
        QDropEvent dropped(at, actions, &mime, Qt::NoButton, Qt::NoModifier);
        QCoreApplication::sendEvent(window, &dropped);
        return dropped.isAccepted();
    }
    // The drag that dragOver() left over the window goes away.
    void dragAway() {
        QDragLeaveEvent leave;
        QCoreApplication::sendEvent(window, &leave);
    }
    void longPress(QQuickItem* target) {
        idle();
        const QPoint at =
            target->mapToScene(QPointF(target->width() / 2, target->height() / 2)).toPoint();
        QTest::mousePress(window, Qt::LeftButton, Qt::NoModifier, at);
        QTest::qWait(1000);
        QTest::mouseRelease(window, Qt::LeftButton, Qt::NoModifier, at);
    }
    // Lets pending refreshes, deferred calls and transitions run.
    void settle(int ms = 80) {
        bridge->refreshNow();
        QTest::qWait(ms);
    }
    QObject* requestDialog() {
        QObject* found = nullptr;
        forEach(window, [&](QObject* o) {
            if (!found && o->objectName().startsWith("requestDialog:") && isOpen(o)) found = o;
        });
        return found;
    }
    int openRequestDialogs() {
        int n = 0;
        forEach(window, [&](QObject* o) {
            if (o->objectName().startsWith("requestDialog:") && isOpen(o)) ++n;
        });
        return n;
    }
    // The last-opened request dialog (the one on top).
    QObject* topRequestDialog() {
        QObject* top = nullptr;
        qreal z = -1;
        int order = 0, best = -1;
        forEach(window, [&](QObject* o) {
            if (!o->objectName().startsWith("requestDialog:") || !isOpen(o)) return;
            const int index = order++;
            const qreal oz = o->property("z").toReal();
            if (oz > z || (oz == z && index > best)) top = o, z = oz, best = index;
        });
        return top;
    }

    std::shared_ptr<TestPlatform> platform;
    std::unique_ptr<AppModel> model;
    std::unique_ptr<panel::UiBridge> bridge;
    std::unique_ptr<QQmlApplicationEngine> engine;
    QQuickWindow* window = nullptr;
    QList<QUrl> opened;
    // What the desktop says when asked to open something: whether an application took it.
    bool openable = true;
    QList<QStringList> shown;
    QStringList warnings;

private:
    static void forEach(QObject* root, const std::function<void(QObject*)>& fn) {
        QSet<QObject*> seen;
        walk(root, fn, seen);
    }
    static void walk(QObject* o, const std::function<void(QObject*)>& fn, QSet<QObject*>& seen) {
        if (!o || seen.contains(o)) return;
        seen.insert(o);
        fn(o);
        for (QObject* child : o->children()) walk(child, fn, seen);
        if (auto* item = qobject_cast<QQuickItem*>(o))
            for (QQuickItem* child : item->childItems()) walk(child, fn, seen);
        if (auto* window = qobject_cast<QQuickWindow*>(o)) walk(window->contentItem(), fn, seen);
    }
    static QObject* findIn(QObject* o, const QString& name, QSet<QObject*>& seen) {
        if (!o || seen.contains(o)) return nullptr;
        seen.insert(o);
        if (o->objectName() == name) return o;
        if (auto* window = qobject_cast<QQuickWindow*>(o))
            if (QObject* f = findIn(window->contentItem(), name, seen)) return f;
        if (auto* item = qobject_cast<QQuickItem*>(o))
            for (QQuickItem* child : item->childItems())
                if (QObject* f = findIn(child, name, seen)) return f;
        for (QObject* child : o->children())
            if (QObject* f = findIn(child, name, seen)) return f;
        return nullptr;
    }
};

// The peer `model` has found under the service name `name`, if any.
inline std::optional<Peer> peerNamed(AppModel& model, const QString& name) {
    for (const Peer& p : model.peers())
        if (p.name == name) return p;
    return std::nullopt;
}

// A file of `size` bytes at `path`, modified `secondsAgo` seconds ago.
inline void makeFile(const QString& path, qint64 size, qint64 secondsAgo = 0) {
    QFile file(path);
    file.open(QIODevice::WriteOnly);
    file.write(QByteArray(size, 'x'));
    file.close();
    file.open(QIODevice::ReadWrite);
    file.setFileTime(QDateTime::currentDateTime().addSecs(-secondsAgo),
                     QFileDevice::FileModificationTime);
}

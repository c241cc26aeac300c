// Entry point: the toolkit, the model, start-up (not waited for) and the window, shown at once.
#include <QGuiApplication>
#include <QIcon>
#include <QLocale>
#include <QPixmap>
#include <QQmlApplicationEngine>
#include <QQuickStyle>
#include <QQuickWindow>
#include <QTimer>
#include <memory>

#include "core/model.h"
#include "ui/appplatform.h"
#include "ui/bridge.h"
#include "ui/icons.h"
#include "util/heap.h"

int main(int argc, char* argv[]) {
    keepFreedMemory();
    QGuiApplication app(argc, argv);
    QGuiApplication::setOrganizationName(QStringLiteral("Tidewright"));
    QGuiApplication::setApplicationName(QStringLiteral("Tidewright"));
    QGuiApplication::setApplicationDisplayName(QStringLiteral("Tidewright"));
    QGuiApplication::setDesktopFileName(QStringLiteral("tidewright"));
    // The toolkit's own texts (text-editing menus, standard buttons) stay in US English.
    QLocale::setDefault(QLocale(QLocale::English, QLocale::UnitedStates));
    QQuickStyle::setStyle(QStringLiteral("Material"));

    QIcon icon;
    for (int size : {16, 24, 32, 48, 64, 128, 256})
        icon.addPixmap(QPixmap::fromImage(panel::appIconImage(size)));
    QGuiApplication::setWindowIcon(icon);

    auto platform = std::make_shared<panel::AppPlatform>();
    AppModel model(platform);
    panel::UiBridge bridge(&model);

    // The window is the Tidewright module of the ui library; the bridge is its `Ui`.
    QQmlApplicationEngine engine;
    bridge.install(&engine);
    QObject::connect(
        &engine, &QQmlApplicationEngine::objectCreationFailed, &app,
        []() { QCoreApplication::exit(1); }, Qt::QueuedConnection);
    engine.load(QUrl(QStringLiteral("qrc:/qt/qml/Tidewright/Main.qml")));
    if (!engine.rootObjects().isEmpty()) {
        if (auto* window = qobject_cast<QQuickWindow*>(engine.rootObjects().first())) {
            platform->window = window;
            bridge.setWindow(window);
        }
    }

    // Start-up runs once the window is up; the page shows "starting" until the model notifies.
    QTimer::singleShot(0, &model, [&model] { model.start(); });
    return app.exec();
}

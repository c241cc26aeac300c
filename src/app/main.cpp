// Entry point: one copy per user (a second start hands its files to the first), the toolkit,
// the model, start-up (not waited for), the window (shown at once unless started --hidden, and
// made only while it is open), the desktop notifications and the icon in the status area.
#include <QDir>
#include <QGuiApplication>
#include <QIcon>
#include <QPixmap>
#include <QQuickStyle>
#include <QQuickWindow>
#include <QSettings>
#include <QTimer>
#include <cstdio>
#include <cstring>
#include <memory>

#include "core/instance.h"
#include "core/model.h"
#include "l10n/l10n.h"
#include "protocol/server.h"
#include "ui/appplatform.h"
#include "ui/appwindow.h"
#include "ui/bridge.h"
#include "ui/icons.h"
#include "ui/language.h"
#include "ui/launch.h"
#include "ui/notices.h"
#include "ui/notifier.h"
#include "ui/statusicon.h"
#include "util/heap.h"

int main(int argc, char* argv[]) {
    // A short-lived copy that tries the graphics driver for the window (see drawnWithoutGpu).
    if (argc == 2 && std::strcmp(argv[1], "--probe-graphics") == 0)
        return panel::probeGraphicsMain(argc, argv);
    keepFreedMemory();
    // Read before the toolkit starts, so that --help works without a display.
    QStringList args;
    for (int i = 1; i < argc; ++i) args.append(QString::fromLocal8Bit(argv[i]));
    const panel::Launch launch = panel::parseLaunch(args, QDir::currentPath());
    if (launch.help) {
        std::fputs(qPrintable(panel::launchUsage()), stdout);
        return 0;
    }
    if (launch.version) {
        std::printf("tidewright %s\n", TW_VERSION);
        return 0;
    }
    if (!launch.unknown.isEmpty()) {
        std::fprintf(stderr, "tidewright: unknown option %s\n\n%s", qPrintable(launch.unknown),
                     qPrintable(panel::launchUsage()));
        return 2;
    }

    QGuiApplication app(argc, argv);
    QGuiApplication::setOrganizationName(QStringLiteral("Tidewright"));
    QGuiApplication::setApplicationName(QStringLiteral("Tidewright"));
    QGuiApplication::setApplicationDisplayName(QStringLiteral("Tidewright"));
    QGuiApplication::setApplicationVersion(QStringLiteral(TW_VERSION));
    QGuiApplication::setDesktopFileName(QStringLiteral("tidewright"));
    // The toolkit's own texts and dates follow the app's language, from the first window on.
    panel::useToolkitLanguage(
        QSettings().value(QStringLiteral("lang"), L::systemDefault()).toString());
    QQuickStyle::setStyle(QStringLiteral("Material"));

    // What was given to send but is not there is said, in the language of the settings.
    if (!launch.missing.isEmpty()) {
        L::lang = QSettings().value(QStringLiteral("lang"), L::systemDefault()).toString();
        for (const QString& path : launch.missing)
            std::fprintf(stderr, "tidewright: %s\n",
                         qPrintable(L::f(QStringLiteral("cli.noSuchPath"), {path})));
    }
    // --hidden: started at login, receiving with the window closed until the app is opened.
    const bool hidden = launch.hidden;
    const QStringList files = launch.files;
    AppInstance instance;
    if (!instance.claim()) {
        if (instance.handOver(files, 3000)) return 0;
        std::fprintf(stderr, "Tidewright is already running, but does not answer.\n");
        return 1;
    }
    if (!instance.problem().isEmpty()) {
        // Said before start-up has read the language: read it here.
        L::lang = QSettings().value(QStringLiteral("lang"), L::systemDefault()).toString();
        std::fprintf(stderr, "tidewright: %s\n",
                     qPrintable(L::f(QStringLiteral("instance.unsafe"), {instance.problem()})));
    }

    QIcon icon;
    for (int size : {16, 24, 32, 48, 64, 128, 256})
        icon.addPixmap(QPixmap::fromImage(panel::appIconImage(size)));
    QGuiApplication::setWindowIcon(icon);

    auto platform = std::make_shared<panel::AppPlatform>();
    AppModel model(platform);
    panel::UiBridge bridge(&model);
    QObject::connect(&bridge, &panel::UiBridge::textsChanged, &app,
                     [&bridge] { panel::useToolkitLanguage(bridge.lang()); });

    // The window is the Tidewright module of the ui library; the bridge is its `Ui`. It is made
    // when it is first shown (started --hidden: not before the user opens it) and released when
    // it is closed to the status area.
    // Without a graphics processor, OpenGL is a rasterizer in software whose code and buffers
    // take about a hundred megabytes for one window; Qt Quick's own software renderer draws the
    // same window in a fraction of that (every control draws its own shapes, no shader effects).
    // A backend the user chose stays (QT_QUICK_BACKEND=software forces this one).
    panel::AppWindow window(&bridge);
    window.chooseRendererWhenMade();
    QObject::connect(&window, &panel::AppWindow::failed, &app, [] { QCoreApplication::exit(1); });
    QObject::connect(&window, &panel::AppWindow::windowChanged, &app,
                     [platform](QQuickWindow* shown) { platform->window = shown; });
    if (!hidden && !window.show()) return 1;

    auto raise = [&window] { window.show(); };
    instance.isReceiving = [&model] { return model.server() && model.server()->isListening(); };
    instance.receivingPort = [&model] { return model.port(); };
    QObject::connect(&instance, &AppInstance::activated, &window,
                     [&window](const QStringList& paths) { window.offer(paths); });

    panel::Notifier notifier;
    panel::DesktopNotices notices(&model, &bridge, &notifier,
                                  [&window] { return window.looking(); });
    notices.showWindow = raise;

    // Where the desktop has a status area, its icon brings the window back, so closing the window
    // keeps receiving unless the user chose otherwise.
    panel::StatusIcon statusIcon(&model);
    QObject::connect(&statusIcon, &panel::StatusIcon::showRequested, &window, raise);
    QObject::connect(&statusIcon, &panel::StatusIcon::quitRequested, &app, &QCoreApplication::quit,
                     Qt::QueuedConnection);
    // Closed, still receiving, and no status icon to show it: the user is told how to get back.
    QObject::connect(&window, &panel::AppWindow::windowChanged, &app,
                     [&model, &notices, &statusIcon](QQuickWindow* shown) {
                         if (shown || !model.keepReceiving()) return;
                         const QString told = notices.closedWhileReceiving(statusIcon.available());
                         if (!told.isEmpty())
                             std::fprintf(stderr, "tidewright: %s\n", qPrintable(told));
                     });

    // While the command line receives as this device (the background service), this copy does
    // not, and says so; it looks again now and then and takes over once that has ended.
    AppReceiving receiving(model, ReceiverLock::pathIn(platform->appSupportFolder()));
    QObject::connect(&receiving, &AppReceiving::lockUnusable, &app, [](const QString& why) {
        std::fprintf(stderr, "tidewright: %s\n",
                     qPrintable(L::f(QStringLiteral("instance.lockUnsafe"), {why})));
    });

    // Start-up runs once the window is up; the page shows "starting" until the model notifies.
    // Files given to this start are offered once the devices have had a moment to appear.
    QTimer::singleShot(0, &model, [&model] { model.start(); });
    if (!files.isEmpty())
        QTimer::singleShot(1500, &window, [&window, files] { window.offer(files); });
    return app.exec();
}

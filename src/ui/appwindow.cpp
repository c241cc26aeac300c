/*
 * Makes the window on demand and drops it, QML engine included, once it has been hidden. show()
 * goes through make(), which loads the QML, hands the window to the bridge and watches its
 * visibility; hiding queues releaseIfHidden(). If asked to, the first make() also picks the
 * renderer: drawnWithoutGpu() runs a copy of the program, reads the line probeGraphicsMain()
 * prints there and lets softwareRendererFor() judge it.
 */
#include "ui/appwindow.h"

#include <QGuiApplication>
#include <QOffscreenSurface>
#include <QOpenGLContext>
#include <QOpenGLFunctions>
#include <QProcess>
#include <QQmlApplicationEngine>
#include <QQuickWindow>
#include <QTimer>
#include <cstdio>

#include "ui/bridge.h"
#include "util/heap.h"

namespace panel {

bool softwareRendererFor(const RendererSeen& seen) {
    if (seen.backendChosen) return false;
    // glRenderer counts only once a context was made; a context with an empty name matches no
    // software renderer and gives false.
    if (seen.softwareGlAsked || !seen.contextMade) return true;
    return UiBridge::isSoftwareRenderer(seen.glRenderer.toLatin1());
}

bool drawnWithoutGpu(const QString& program) {
    RendererSeen seen;
    seen.backendChosen = !qEnvironmentVariableIsEmpty("QT_QUICK_BACKEND") ||
                         !qEnvironmentVariableIsEmpty("QSG_RHI_BACKEND");
    seen.softwareGlAsked = qEnvironmentVariable("LIBGL_ALWAYS_SOFTWARE") == QLatin1String("1");
    if (seen.backendChosen || seen.softwareGlAsked) return softwareRendererFor(seen);
    // A driver that works makes a context and names itself; the device nodes alone do not tell
    // (some drivers have none, a sandbox may hide them).
    QProcess probe;
    probe.start(program, {QStringLiteral("--probe-graphics")});
    // Blocks for up to about six seconds, the wait after kill() included. A failed start, a
    // timeout, a crash and exit code 1 all leave contextMade false, which means software.
    if (probe.waitForFinished(5000) && probe.exitStatus() == QProcess::NormalExit &&
        probe.exitCode() == 0) {
        const QString out = QString::fromUtf8(probe.readAllStandardOutput());
        const QString prefix = QStringLiteral("renderer ");
        for (const QString& line : out.split(QLatin1Char('\n')))
            if (line.startsWith(prefix)) {
                // Other output is skipped; "renderer llvmpipe" leaves "llvmpipe".
                seen.contextMade = true;
                seen.glRenderer = line.mid(prefix.size()).trimmed();
            }
    } else {
        probe.kill();
        probe.waitForFinished(1000);
    }
    return softwareRendererFor(seen);
}

int probeGraphicsMain(int argc, char* argv[]) {
    QGuiApplication app(argc, argv);
    QOffscreenSurface surface;
    surface.create();
    QOpenGLContext context;
    if (!context.create() || !context.makeCurrent(&surface)) return 1;
    const auto* name = reinterpret_cast<const char*>(context.functions()->glGetString(GL_RENDERER));
    std::printf("renderer %s\n", name ? name : "");
    context.doneCurrent();
    return 0;
}

AppWindow::AppWindow(UiBridge* bridge, QUrl source, QObject* parent)
    : QObject(parent), m_bridge(bridge), m_source(std::move(source)) {}

AppWindow::~AppWindow() {
    if (m_bridge) m_bridge->setWindow(nullptr);
    delete m_engine;
}

bool AppWindow::make() {
    if (!m_bridge) return false;
    // Asked once: the graphics API has to be set before the first QQuickWindow exists and then
    // holds for later ones.
    if (m_chooseRenderer) {
        m_chooseRenderer = false;
        if (drawnWithoutGpu(QCoreApplication::applicationFilePath()))
            QQuickWindow::setGraphicsApi(QSGRendererInterface::Software);
    }
    auto* engine = new QQmlApplicationEngine(this);
    // Has to come before load(): UiBridge::create() looks the bridge up by engine.
    m_bridge->install(engine);
    connect(engine, &QQmlApplicationEngine::objectCreationFailed, this, &AppWindow::failed,
            Qt::QueuedConnection);
    // Shown once it is set up.
    engine->setInitialProperties({{QStringLiteral("visible"), false}});
    engine->load(m_source);
    QQuickWindow* window = engine->rootObjects().isEmpty()
                               ? nullptr
                               : qobject_cast<QQuickWindow*>(engine->rootObjects().first());
    if (!window) {
        delete engine;
        return false;
    }
    // Set only after success, so a failed make() leaves no window and the next show() tries again.
    m_engine = engine;
    m_window = window;
    ++m_made;
    m_bridge->setWindow(window);
    // Hidden means closed to the status area (a window that is closed for good quits the app).
    // It goes once the closing is over, unless it was shown again meanwhile.
    connect(window, &QWindow::visibleChanged, this, [this](bool visible) {
        // Deferred, because deleting the window inside its own signal would destroy it under the
        // running handler.
        if (!visible) QTimer::singleShot(0, this, &AppWindow::releaseIfHidden);
    });
    emit windowChanged(window);
    return true;
}

bool AppWindow::show() {
    const bool fresh = !m_window;
    if (fresh && !make()) return false;
    m_window->show();
    m_window->raise();
    m_window->requestActivate();
    // After the window exists, so that its QML hears the signals; a window that was already there
    // has been asked.
    if (fresh) m_bridge->replayPendingRequests();
    return true;
}

void AppWindow::offer(const QStringList& paths) {
    if (show() && m_bridge) m_bridge->chooseDeviceFor(paths);
}

bool AppWindow::looking() const {
    return m_window && m_window->isVisible() && m_window->isActive() &&
           m_window->visibility() != QWindow::Minimized;
}

void AppWindow::releaseIfHidden() {
    if (!m_window || m_window->isVisible()) return;
    QQmlApplicationEngine* engine = m_engine;
    // Cleared and announced before the delete, so no listener meets a half-destroyed window.
    m_window = nullptr;
    m_engine = nullptr;
    if (m_bridge) m_bridge->setWindow(nullptr);
    emit windowChanged(nullptr);
    delete engine;  // and the window with it
    returnFreedMemory();
}

}  // namespace panel

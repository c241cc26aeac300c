/*
 * Builds the QML main window on demand and frees it, engine included, after it is hidden. show()
 * calls make() when there is no window; hiding the window leads, through a zero timer, to
 * releaseIfHidden(). The engine owns the window, so both pointers are set and cleared together.
 */
#include "ui/appwindow.h"

#include <unistd.h>

#include <QDir>
#include <QFile>
#include <QQmlApplicationEngine>
#include <QQuickWindow>
#include <QTimer>

#include "ui/bridge.h"
#include "util/heap.h"

namespace panel {

// A backend forced through the environment gives false before any hardware is looked at. A render
// node counts only if this process may read and write it: with renderD128 present but not
// permitted, the answer is still true.
bool drawnWithoutGpu() {
    if (!qEnvironmentVariableIsEmpty("QT_QUICK_BACKEND") ||
        !qEnvironmentVariableIsEmpty("QSG_RHI_BACKEND"))
        return false;
    if (qEnvironmentVariable("LIBGL_ALWAYS_SOFTWARE") == QLatin1String("1")) return true;
    const QDir dri(QStringLiteral("/dev/dri"));
    // Device nodes are not regular files; QDir::System lets them into the listing.
    for (const QString& node : dri.entryList({QStringLiteral("renderD*")}, QDir::System))
        if (::access(QFile::encodeName(dri.filePath(node)).constData(), R_OK | W_OK) == 0)
            return false;
    return true;
}

AppWindow::AppWindow(UiBridge* bridge, QUrl source, QObject* parent)
    : QObject(parent), m_bridge(bridge), m_source(std::move(source)) {}

AppWindow::~AppWindow() {
    if (m_bridge) m_bridge->setWindow(nullptr);
    delete m_engine;
}

bool AppWindow::make() {
    if (!m_bridge) return false;
    auto* engine = new QQmlApplicationEngine(this);
    m_bridge->install(engine);
    // Queued, so that failed is not emitted while load() is still running.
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
    m_engine = engine;
    m_window = window;
    ++m_made;
    m_bridge->setWindow(window);
    // Hidden means closed to the status area (a window that is closed for good quits the app).
    // It goes once the closing is over, unless it was shown again meanwhile.
    connect(window, &QWindow::visibleChanged, this, [this](bool visible) {
        // The timer fires from the event loop, so the engine is not deleted inside a signal of its
        // own window.
        if (!visible) QTimer::singleShot(0, this, &AppWindow::releaseIfHidden);
    });
    emit windowChanged(window);
    return true;
}

bool AppWindow::show() {
    // Read before make() sets m_window; only a newly made window gets the replay below.
    const bool fresh = !m_window;
    if (fresh && !make()) return false;
    m_window->show();
    m_window->raise();
    m_window->requestActivate();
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
    // Hiding, showing and hiding again can queue two calls; the second finds no window and
    // returns.
    if (!m_window || m_window->isVisible()) return;
    QQmlApplicationEngine* engine = m_engine;
    // Cleared before the signal and the delete, so slots of windowChanged already find no window
    // here.
    m_window = nullptr;
    m_engine = nullptr;
    if (m_bridge) m_bridge->setWindow(nullptr);
    emit windowChanged(nullptr);
    delete engine;  // and the window with it
    returnFreedMemory();
}

}  // namespace panel

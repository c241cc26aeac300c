#pragma once
// The app's window, made only when it is to be shown: an app started at login receives with no
// window and no QML loaded. Closing the window to the status area (it hides) releases it with its
// QML engine, and the memory they held goes back to the system; the next show makes it again.
// The bridge outlives the windows: it keeps the state and is the `Ui` of each one in turn.

#include <QObject>
#include <QPointer>
#include <QQuickWindow>
#include <QString>
#include <QStringList>
#include <QUrl>

class QQmlApplicationEngine;

namespace panel {

class UiBridge;

// Whether the window is drawn by Qt Quick's software renderer, from what was seen: the backend the
// user chose (QT_QUICK_BACKEND, QSG_RHI_BACKEND) stays; Mesa told to draw in software
// (LIBGL_ALWAYS_SOFTWARE=1), no OpenGL context that could be made current, or one whose renderer
// is a rasterizer in software (llvmpipe, softpipe, swrast) take the software path; any other
// working context is a graphics processor, whatever the device nodes say.
struct RendererSeen {
    bool backendChosen = false;
    bool softwareGlAsked = false;
    bool contextMade = false;
    QString glRenderer;
};
bool softwareRendererFor(const RendererSeen& seen);
// The same for this session. Where nothing was chosen, a short-lived copy of the program
// (`program` --probe-graphics) tries an OpenGL context and names its renderer: the driver it
// loads stays out of this process, which may then draw without it. No answer within a few
// seconds, or a crash, is taken as no context.
bool drawnWithoutGpu(const QString& program);
// The copy's side: makes a context and writes what it saw on standard output.
int probeGraphicsMain(int argc, char* argv[]);

class AppWindow : public QObject {
    Q_OBJECT
public:
    explicit AppWindow(UiBridge* bridge,
                       QUrl source = QUrl(QStringLiteral("qrc:/qt/qml/Tidewright/Main.qml")),
                       QObject* parent = nullptr);
    ~AppWindow() override;

    // The window now; null while there is none.
    QQuickWindow* window() const { return m_window; }
    // Makes the window when there is none (the requests still waiting for an answer are asked in
    // it), then shows, raises and activates it. False when it could not be made.
    bool show();
    // Shows the window and asks there which device to send `paths` to (none: only shows it).
    void offer(const QStringList& paths);
    // Whether the user sees the window now: shown, active and not minimized.
    bool looking() const;
    // The first window made picks its renderer by drawnWithoutGpu(), not before: an app started
    // at login loads no graphics driver until its window is opened.
    void chooseRendererWhenMade() { m_chooseRenderer = true; }
    // How many windows were made so far.
    int madeCount() const { return m_made; }

signals:
    // A window was made (`window` is it) or released (null).
    void windowChanged(QQuickWindow* window);
    // The window's QML could not be loaded.
    void failed();

private:
    bool make();
    void releaseIfHidden();

    QPointer<UiBridge> m_bridge;
    QUrl m_source;
    QPointer<QQmlApplicationEngine> m_engine;
    QPointer<QQuickWindow> m_window;
    int m_made = 0;
    bool m_chooseRenderer = false;
};

}  // namespace panel

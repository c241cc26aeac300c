#pragma once
// One app per user. The first copy to start listens on a local socket in the user's runtime
// folder; a later start hands its files to it (and has its window shown) instead of running a
// second copy that would announce the same identity twice. The command line asks the same
// socket whether the app is receiving.

#include <QObject>
#include <QString>
#include <QStringList>
#include <functional>
#include <optional>

class QLocalServer;

class AppInstance : public QObject {
    Q_OBJECT
public:
    // The socket of this user's app: $XDG_RUNTIME_DIR/tidewright/app (or the same below the
    // temporary folder, named with the user id, where there is no runtime folder).
    static QString socketPath();
    // Whether the socket's folder is this user's alone: made (mode 0700) when missing, else a
    // real folder (not a link) that this user owns with mode 0700. Another user could otherwise
    // listen in the app's place or make it give up. False with *why set otherwise.
    static bool privateFolder(const QString& socketPath, QString* why = nullptr);

    explicit AppInstance(QString path = socketPath(), QObject* parent = nullptr);
    ~AppInstance() override;

    // Becomes the running copy; false when another copy answers on the socket. A socket left
    // behind by a copy that ended is taken over. Where the socket's folder is not this user's
    // alone, the app runs without the one-copy check: true, and problem() says why.
    bool claim();
    // Why this copy runs without the one-copy check; empty when it has it.
    const QString& problem() const { return m_problem; }
    // Hands `paths` to the running copy, which shows its window; false when none answered
    // within `timeoutMs`. Waits (this is for a copy that is about to end).
    bool handOver(const QStringList& paths, int timeoutMs);
    // Whether the running app receives files; nullopt when no app answers within `timeoutMs`.
    static std::optional<bool> askReceiving(int timeoutMs, const QString& path = socketPath());
    // The port the running app receives on; nullopt when no app answers or it does not receive.
    static std::optional<quint16> askPort(int timeoutMs, const QString& path = socketPath());

    // The command line's `receive` marks itself with a socket of its own beside the app's, so
    // that the app does not receive as the same device while it runs (the command refuses the
    // other way round). markReceiving() listens there (parented to `owner`; null where the
    // folder is not this user's alone or another receiver holds it); receiverRunning() is
    // whether a receiver answers there.
    static QString receiverSocketPath();
    static QObject* markReceiving(QObject* owner, const QString& path = receiverSocketPath());
    static bool receiverRunning(int timeoutMs, const QString& path = receiverSocketPath());

    // Answered to a running check; set by the copy that claimed the socket.
    std::function<bool()> isReceiving;
    std::function<quint16()> receivingPort;

signals:
    // Another start asked for the window, with the files it was given (maybe none).
    void activated(const QStringList& paths);

private:
    void serve();

    QString m_path;
    QString m_problem;
    QLocalServer* m_server = nullptr;
};

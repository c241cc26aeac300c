#pragma once
// One app per user. The first copy to start listens on a local socket in the user's runtime
// folder; a later start hands its files to it (and has its window shown) instead of running a
// second copy that would announce the same identity twice. The command line asks the same
// socket whether the app is receiving.
//
// Who receives as this device is settled by a lock that does not depend on that folder: the
// receiver holds it (ReceiverLock), and the app takes turns with the command line through it
// (AppReceiving).

#include <QObject>
#include <QString>
#include <QStringList>
#include <QTimer>
#include <functional>
#include <optional>

class AppModel;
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

// One receiver per device. Whoever receives as this device (the app, or the command line's
// receive) holds a lock on a file in the app's data folder, which is the user's own; a second
// one finds it held and does not receive. The lock is the system's (an open file description
// lock): it ends with the process however that ends, so a killed receiver leaves nothing that
// blocks. The file is owner-only, never reached through a link, and tells the holder's program
// and port.
class ReceiverLock {
public:
    enum class Program { app, commandLine };
    enum class Take { taken, held, unusable };
    struct Holder {
        Program program = Program::app;
        std::optional<quint16> port;  // once it listens
    };

    // The lock's file in the app's data folder (Platform::appSupportFolder()).
    static QString pathIn(const QString& appSupportFolder);

    ReceiverLock(QString path, Program program);
    ~ReceiverLock();
    ReceiverLock(const ReceiverLock&) = delete;
    ReceiverLock& operator=(const ReceiverLock&) = delete;

    // Takes the lock (taken also when this one holds it already); held while another process
    // does. Unusable, with *why set, when the file cannot be trusted or made (a link, another
    // owner, a folder open to others, a system error).
    Take take(QString* why = nullptr);
    void release();
    bool isHeld() const { return m_fd >= 0; }
    // Tells the port this receiver listens on, for `info`; nothing while the lock is not held.
    void setPort(quint16 port);

    // The receiver that holds the lock at `path` now; nullopt when none does (or the file cannot
    // be trusted). Its program is the app when the file does not say.
    static std::optional<Holder> holder(const QString& path);

private:
    void record();

    QString m_path;
    Program m_program;
    int m_fd = -1;
    quint16 m_port = 0;
};

// The app's turn to receive. The model receives only while this app holds the receiver lock and
// no receiver of the command line answers on its socket (one that knows no lock, from before an
// update); while another receives, the model says so (Problem::Kind::elsewhere) and this looks
// again now and then, taking over once that one has ended. The lock is let go while the model
// does not receive, and tells the port while it does.
class AppReceiving : public QObject {
    Q_OBJECT
public:
    AppReceiving(AppModel& model, const QString& lockPath,
                 QString receiverSocket = AppInstance::receiverSocketPath(),
                 QObject* parent = nullptr);

    static constexpr int kCheckMs = 5000;  // how often it looks whether the other still receives

signals:
    // The lock cannot be used; the app receives without it.
    void lockUnusable(const QString& why);

private:
    bool mayReceive();
    void follow();

    AppModel& m_model;
    ReceiverLock m_lock;
    QString m_receiverSocket;
    QTimer m_check;
    bool m_toldUnusable = false;
};

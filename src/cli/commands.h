#pragma once
// The three commands of tidewright-cli, each a small state machine over the application model:
// it starts the model (unless already started), follows the model's events (a job finished, a
// request added or ended, items received) and reports its exit status once through finished().

#include <QElapsedTimer>
#include <QHash>
#include <QObject>
#include <QPointer>
#include <QSet>
#include <QTimer>
#include <functional>
#include <optional>

#include "cli/cli.h"
#include "core/model.h"
#include "protocol/address.h"

class KeyProbe;

namespace Cli {

// Exit statuses.
inline constexpr int kExitOk = 0;
inline constexpr int kExitFailed = 1;
inline constexpr int kExitUsage = 2;
inline constexpr int kExitInterrupted = 130;

class CommandRunner : public QObject {
    Q_OBJECT
public:
    CommandRunner(AppModel& model, Terminal terminal, QObject* parent = nullptr);

    // Starts the command; finished() follows, possibly before this returns.
    virtual void begin() = 0;
    // Ctrl-C or SIGTERM.
    virtual void interrupt();
    // A line typed on standard input, and its end.
    virtual void inputLine(const QString& line) { Q_UNUSED(line); }
    virtual void inputClosed() {}

    bool isFinished() const { return m_finished; }
    int exitCode() const { return m_exitCode; }

signals:
    void finished(int exitCode);

protected:
    // Starts the model when it is not running yet. What does not work is told on standard
    // error, then and whenever it changes.
    bool startModel(bool receive = true);
    bool hasProblem(Problem::Kind kind) const;
    // Neither advertised nor listening; the saved receiving mode stays as it is.
    void stopReceiving();
    void finish(int code);
    // Whether every path exists (a dangling link counts); otherwise the first missing one is
    // said and the command ends with kExitUsage.
    bool allThere(const QStringList& paths);
    // The progress line, drawn over itself; taken away before any other line.
    void showProgress(const QString& line);
    void clearProgress();

    AppModel& m_model;
    Terminal m_term;

private:
    void tellProblems();

    bool m_finished = false;
    int m_exitCode = -1;
    QList<Problem> m_told;
    bool m_progressShown = false;
};

// devices: browse for a while, then print what was found.
class DevicesCommand : public CommandRunner {
    Q_OBJECT
public:
    DevicesCommand(AppModel& model, Terminal terminal, int waitMs, QObject* parent = nullptr);
    void begin() override;

private:
    void print();
    int m_waitMs;
};

// send: find the device by name, send, follow the job to its end.
class SendCommand : public CommandRunner {
    Q_OBJECT
public:
    SendCommand(AppModel& model, Terminal terminal, QString to, QStringList paths, int waitMs,
                QObject* parent = nullptr);
    // Sends this text instead of the paths (already read and checked: readText()).
    void setText(const QString& text) { m_text = text; }
    // For a LocalSend device: the PIN given (--pin), and whether it may go unencrypted
    // (--unencrypted).
    void setChoices(const SendChoices& choices) { m_choices = choices; }
    void begin() override;
    void interrupt() override;
    // The PIN that a LocalSend receiver asked for, typed on the terminal.
    void inputLine(const QString& line) override;
    void inputClosed() override;
    // Waits for a PIN typed on the terminal.
    bool wantsPin() const { return m_pinAsked; }

    // One of several sends at once: lines that do not name the device are prefixed with it.
    void nameEveryLine() { m_several = true; }
    // The job of this send while one runs (empty before it is started).
    QString jobId() const { return m_jobId == u"?" ? QString() : m_jobId; }
    const QString& to() const { return m_to; }

private:
    QString aboutIt(const QString& line) const;
    void lookForPeer();
    void ambiguous();
    void sendToAddress(const DeviceAddress& where);
    // The address on `port` as a LocalSend device: what its info says, else ours (KeyProbe);
    // `next` tries the next port when neither answers.
    void probeLocalSend(const DeviceAddress& where, quint16 port, std::function<void()> next);
    void probeOurs(const DeviceAddress& where, quint16 port, std::function<void()> next);
    bool askPin(const QString& id, const TransferError& error);
    void startSend(const Peer& peer);
    void drawProgress();
    void finished(const QString& id, const std::optional<TransferError>& error);
    bool resumeLater(const QString& id, const TransferError& error);
    void tellWhatIsThere();

    QString m_to;
    QStringList m_paths;
    std::optional<QString> m_text;
    SendChoices m_choices;
    bool m_pinAsked = false;    // the PIN is asked for on the terminal now
    QString m_pinJob;           // the send that asked for it
    int m_pinTries = 0;         // PINs typed so far
    bool m_inputEnded = false;  // standard input has nothing more to give
    static constexpr int kMaxPinTries = 3;
    int m_waitMs;
    // How long a device of the name is watched for a second one before it is taken.
    static constexpr int kSettleMs = 1000;
    // The pauses before a send cut off by the network continues, one per try.
    static constexpr int kRetryMs[] = {2000, 5000, 10000};
    Peer m_peer;      // where the send goes
    int m_tries = 0;  // tries to continue so far
    bool m_resuming = false;
    bool m_toldThere = false;  // what the other device holds was said for this attempt
    QTimer m_lookTimer;
    QTimer m_settle;
    QMetaObject::Connection m_watch;
    QString m_jobId;
    QString m_peerName;
    QPointer<KeyProbe> m_probe;
    qint64 m_totalBytes = 0;
    QElapsedTimer m_elapsed;
    QElapsedTimer m_lastDraw;
    bool m_several = false;
};

// send to several devices: a send to each, all at once, each succeeding or failing on its own
// with a line of its own. The status is 0 only when every device got everything.
class MultiSendCommand : public CommandRunner {
    Q_OBJECT
public:
    MultiSendCommand(AppModel& model, Terminal terminal, QStringList to, QStringList paths,
                     int waitMs, QObject* parent = nullptr);
    // Sends this text to each device instead of the paths.
    void setText(const QString& text) { m_text = text; }
    void setChoices(const SendChoices& choices) { m_choices = choices; }
    void begin() override;
    void interrupt() override;
    // A line typed goes to the send that asks for a PIN, the first of them when several do.
    void inputLine(const QString& line) override;
    void inputClosed() override;

private:
    void oneFinished();
    void drawProgress();

    QStringList m_to;
    QStringList m_paths;
    int m_waitMs;
    QList<SendCommand*> m_sends;
    std::optional<QString> m_text;
    SendChoices m_choices;
    QElapsedTimer m_lastDraw;
};

// info: what another device needs to reach this one without discovery.
class InfoCommand : public CommandRunner {
    Q_OBJECT
public:
    using CommandRunner::CommandRunner;
    // The port this device receives on now, when the app or a `receive` does (it may differ
    // from the one kept: another program may hold that).
    std::function<std::optional<quint16>()> runningPort;
    void begin() override;
};

// receive: advertise and receive until interrupted, putting requests to the terminal.
class ReceiveCommand : public CommandRunner {
    Q_OBJECT
public:
    ReceiveCommand(AppModel& model, Terminal terminal, std::optional<ReceiveMode> mode,
                   QObject* parent = nullptr);
    // Whether the app runs and receives for this user (nullopt: no app answers). Receiving here
    // as well would announce the same device twice, so the command refuses then.
    std::function<std::optional<bool>()> appReceiving;
    // Whether another `receive` of this user's receives as this device now; refused the same.
    std::function<bool()> receiverRunning;
    // Why the app cannot be asked (its socket's folder is not this user's alone); empty when it
    // can.
    std::function<QString()> instanceProblem;
    void begin() override;
    void interrupt() override;
    void inputLine(const QString& line) override;

private:
    void nameInForce();
    void requestAdded(const RequestPtr& request);
    void requestEnded(const QString& requestId);
    void itemsReceived(const QStringList& paths, const QString& from);
    void textReceived(const ReceivedText& text);
    void jobFinished(const QString& id, const std::optional<TransferError>& error);
    void askNext();
    bool pending(const RequestPtr& request) const;
    // What became of a request that ended while it waited here.
    QString endedText(const IncomingRequest& request) const;
    // Prints a line that is not an answer to the open question, keeping the question visible.
    void announce(const QString& text, bool error = false);

    std::optional<ReceiveMode> m_mode;
    QString m_announcedName;
    QList<RequestPtr> m_queue;
    RequestPtr m_current;
    QHash<QString, MissedRequest> m_missed;  // requests that ended unanswered, by id
};

}  // namespace Cli

#pragma once
// The command-line front end: its arguments, the texts it prints and the small pieces of terminal
// plumbing (lines from a file descriptor, signals turned into events). The commands themselves
// are in cli/commands.h; the entry point is tools/cli/main.cpp.

#include <QObject>
#include <QString>
#include <QStringDecoder>
#include <QStringList>
#include <functional>
#include <optional>

#include "core/model.h"
#include "core/texts.h"

class QSocketNotifier;

namespace Cli {

enum class Command { devices, send, receive, info };

struct Options {
    Command command = Command::devices;
    bool help = false;
    // devices: how long to browse before printing; send: how long to look for the device.
    int waitSeconds = 3;
    // send: the devices, by name or address, in the order given, each once.
    QStringList to;
    QStringList paths;
    // send --text: the text itself, or "-" for standard input (see readText()).
    std::optional<QString> text;
    std::optional<ReceiveMode> mode;
    // send: the PIN a LocalSend receiver asks for (asked on the terminal when it is not given),
    // and whether a LocalSend device without encryption may be sent to.
    std::optional<QString> pin;
    bool unencrypted = false;
};

// The outcome of reading the arguments (without the program name). Exactly one of: options
// (possibly with help set), generalHelp, or a non-empty error.
struct Parsed {
    std::optional<Options> options;
    bool generalHelp = false;
    QString error;
};
Parsed parseArguments(const QStringList& args);

QString usage();
QString commandHelp(Command command);

// The text that `--text VALUE` sends: VALUE itself, or with "-" all of `fd` (standard input)
// as UTF-8. Nullopt with *error set when it is empty, not UTF-8 or longer than
// Ext::kMaxTextBytes; nothing is connected to before this has been checked.
std::optional<QString> readText(const QString& value, int fd, QString* error);
// `text` as it may go to a terminal: control characters other than line feed and tab (escape
// sequences that another device could send) and the marks that reorder text become U+FFFD.
QString terminalSafe(const QString& text);

// What another device chose (its name, an item's name, a key, a reason) as it is printed, on a
// terminal or not: one line of plain text. Control characters, line breaks and tabs included, and
// the marks that reorder text become U+FFFD, so that the value can neither steer the terminal nor
// make up lines of its own.
QString disarmed(const QString& value);
// The same for each such value of a device, a request, a job and a failure; the rest is kept.
Peer disarmed(const Peer& peer);
IncomingRequest disarmed(const IncomingRequest& request);
TransferJob disarmed(const TransferJob& job);
TransferError disarmed(const TransferError& error);

// One line of the device list: name, address:port, protocol version ("localsend-2.1" for a
// LocalSend device), short key ("-" without), separated by tabs; what the network said is
// disarmed.
QString deviceLine(const Peer& peer);

// The request as the request dialog shows it: title, name, summary, then the key line, or an
// empty line and the unencrypted warning. Lines end with a line feed; the sender's values are
// disarmed.
QString requestText(const IncomingRequest& request);
// The choices under a request, e.g. "[a] Accept  [l] Always accept…  [d] Decline"; without
// "always" when `trustable` is false.
QString answerChoices(bool trustable = true);
// Whether "always accept" can mean anything for `request`: not for a LocalSend device that could
// not prove the key it claims (it would be trusted by nothing), as in the window.
bool trustable(const IncomingRequest& request);

enum class Answer { accept, always, decline };
// "a"/"accept", "l"/"always" (only where `trustable`), "d"/"decline"/"n"/"no"; letter case and
// surrounding blanks ignored.
std::optional<Answer> parseAnswer(const QString& line, bool trustable = true);

// The progress of a running send as the window shows it: "42% · 12.5 MB/s · 1 min left", just
// "42%" until the speed is known, "Waiting for Anna to accept…" while the other side is asked.
QString progressLine(const TransferJob& job);
// Bytes that a send of `paths` carries: chosen files, and the files inside chosen folders
// (links inside folders are not sent).
qint64 totalSize(const QStringList& paths);

// Where the commands write. `out` and `err` get text exactly as it is to appear.
struct Terminal {
    std::function<void(const QString&)> out;
    std::function<void(const QString&)> err;
    // Standard output is a terminal: progress is drawn and redrawn in place.
    bool interactive = false;
    // Standard input is not a terminal: answers are echoed after their prompt, as typing would.
    bool echoInput = false;
};

// Lines of text read from a file descriptor as they arrive, on the event loop.
class LineReader : public QObject {
    Q_OBJECT
public:
    explicit LineReader(int fd, QObject* parent = nullptr);
    ~LineReader() override;

signals:
    // One line without its line feed (and without a carriage return before it).
    void lineRead(const QString& line);
    // End of input; an unfinished last line came before it as a line.
    void closed();

private:
    void readSome();

    int m_fd;
    QSocketNotifier* m_notifier = nullptr;
    QStringDecoder m_decoder{QStringDecoder::Utf8};
    QString m_pending;
};

// Turns the given signals into a Qt signal on the event loop (a self-pipe). One instance at a
// time; the destructor restores the default handling.
class SignalPipe : public QObject {
    Q_OBJECT
public:
    explicit SignalPipe(const QList<int>& signalNumbers, QObject* parent = nullptr);
    ~SignalPipe() override;

signals:
    void caught(int signalNumber);

private:
    QList<int> m_signals;
    int m_fds[2] = {-1, -1};
    QSocketNotifier* m_notifier = nullptr;
};

}  // namespace Cli

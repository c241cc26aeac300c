/*
 * Holds the parts from which a command-line front end is put together: argument parsing, help
 * texts, reading a text to send, and turning peers, requests, jobs and errors into printable
 * lines. parseArguments fills a Parsed without touching the network or the settings; readText
 * later takes the text it found, or drains a descriptor for it. Whatever another device chose goes
 * through disarmed or terminalSafe before it is put into a line, so that it cannot steer the
 * terminal. LineReader and SignalPipe turn typed lines and Unix signals into Qt signals, and so
 * need a running event loop. SignalPipe also relies on one process-wide descriptor, which its
 * signal handler writes to.
 */
#include "cli/cli.h"

#include <fcntl.h>
#include <unistd.h>

#include <QDirIterator>
#include <QFileInfo>
#include <QSocketNotifier>
#include <cerrno>
#include <cmath>
#include <csignal>

#include "l10n/l10n.h"
#include "protocol/sender.h"
#include "util/errnotext.h"

namespace Cli {

namespace {

// Used when --wait is not given. commandHelp spells out this 3 and the 10 below in its texts, so a
// change here needs one there.
constexpr int kDefaultDevicesWait = 3;
constexpr int kDefaultSendWait = 10;
// The longest --wait, one day, itself still accepted. The bound also keeps the seconds small
// enough that turning them into milliseconds, 86400000, fits an int.
constexpr int kMaxWait = 86400;

// Accepts whole numbers from 0 to kMaxWait. Text such as "1.5", "3s" or an empty string fails in
// toInt, as does a number too large for an int; "-1" converts but is refused by the range.
std::optional<int> parseSeconds(const QString& text) {
    bool ok = false;
    const int value = text.toInt(&ok);
    if (!ok || value < 0 || value > kMaxWait) return std::nullopt;
    return value;
}

// "ask" and "everyone" give the same mode. The case must match exactly, and anything else gives
// nullopt, which parseArguments turns into its own message.
std::optional<ReceiveMode> parseMode(const QString& text) {
    if (text == u"ask" || text == u"everyone") return ReceiveMode::everyone;
    if (text == u"known") return ReceiveMode::known;
    return std::nullopt;
}

// Splits "--name=value" into name and value; otherwise the value comes from the next argument.
struct OptionReader {
    // Keeps a reference, so the list must outlive the reader. The index starts at 1 because
    // args[0] is the command.
    explicit OptionReader(const QStringList& args) : args(args) {}
    const QStringList& args;
    qsizetype index = 1;
    QString error;

    // The value of option `name` at args[index] (which matched), advancing past it.
    std::optional<QString> value(const QString& arg, const QString& name) {
        // With "--wait=5" and the name "--wait" this skips 6 + 1 characters and returns "5".
        // "--wait=" gives an empty value, not an error, and only the first "=" separates, so a
        // value may hold more of them.
        if (arg.size() > name.size() && arg.startsWith(name + u'=')) {
            ++index;
            return arg.mid(name.size() + 1);
        }
        // The index stays where it is on this path, so the caller has to leave its loop, or it
        // would meet the same option again without end.
        if (index + 1 >= args.size()) {
            error = QStringLiteral("%1 needs a value").arg(name);
            return std::nullopt;
        }
        // The next argument is taken whatever it looks like, which is what lets "--text -" work;
        // "--to --wait" therefore names a device "--wait".
        const QString result = args[index + 1];
        index += 2;
        return result;
    }
};

// The "=" is part of the prefix test so that a longer option does not match: "--to=A" is --to,
// "--token" is not.
bool isOption(const QString& arg, const QString& name) {
    return arg == name || arg.startsWith(name + u'=');
}

}  // namespace

// Expects the arguments without the program's name. Each return sets one of three things: error,
// generalHelp or options. Errors found while reading win over --help, since they return before the
// options are stored.
Parsed parseArguments(const QStringList& args) {
    Parsed parsed;
    if (args.isEmpty()) {
        parsed.error = QStringLiteral("No command given.");
        return parsed;
    }
    const QString& command = args.first();
    if (command == u"--help" || command == u"-h" || command == u"help") {
        parsed.generalHelp = true;
        return parsed;
    }

    // The command is settled before any option is read, because it decides which options are known
    // and whether paths are allowed.
    Options options;
    if (command == u"devices") {
        options.command = Command::devices;
        options.waitSeconds = kDefaultDevicesWait;
    } else if (command == u"send") {
        options.command = Command::send;
        options.waitSeconds = kDefaultSendWait;
    } else if (command == u"receive") {
        options.command = Command::receive;
    } else if (command == u"info") {
        options.command = Command::info;
    } else {
        parsed.error = QStringLiteral("Unknown command: %1").arg(command);
        return parsed;
    }

    OptionReader reader(args);
    bool optionsEnded = false;
    while (reader.index < args.size()) {
        const QString arg = args[reader.index];
        // A lone "-" counts as a path, and so does everything after "--". In "send --to A -- -x"
        // the file "-x" is sent, and a second "--" would be a path too.
        const bool looksLikeOption = !optionsEnded && arg.startsWith(u'-') && arg != u"-";
        if (!looksLikeOption) {
            if (options.command != Command::send) {
                parsed.error = QStringLiteral("Unexpected argument: %1").arg(arg);
                return parsed;
            }
            options.paths.append(arg);
            ++reader.index;
            continue;
        }
        // Must come before the other options: it only reaches this point while optionsEnded is
        // false, and would otherwise end up as an unknown option.
        if (arg == u"--") {
            optionsEnded = true;
            ++reader.index;
        } else if (arg == u"--help" || arg == u"-h") {
            options.help = true;
            ++reader.index;
        } else if (isOption(arg, QStringLiteral("--wait")) &&
                   (options.command == Command::devices || options.command == Command::send)) {
            const auto text = reader.value(arg, QStringLiteral("--wait"));
            // A missing value leaves reader.error set; breaking out leads to the check after the
            // loop, which reports it. The other options with values do the same.
            if (!text) break;
            const auto seconds = parseSeconds(*text);
            if (!seconds) {
                parsed.error =
                    QStringLiteral("--wait needs a whole number of seconds, not: %1").arg(*text);
                return parsed;
            }
            options.waitSeconds = *seconds;
        } else if (isOption(arg, QStringLiteral("--to")) && options.command == Command::send) {
            const auto text = reader.value(arg, QStringLiteral("--to"));
            if (!text) break;
            // Names are collected in the order given, and a repeated one is dropped so that the
            // same target is not sent to twice. The comparison is of the exact text: "A" and "a"
            // both stay. For --wait, --text, --pin and --mode the last one given counts.
            if (!options.to.contains(*text)) options.to.append(*text);
        } else if (isOption(arg, QStringLiteral("--text")) && options.command == Command::send) {
            const auto text = reader.value(arg, QStringLiteral("--text"));
            if (!text) break;
            options.text = *text;
        } else if (isOption(arg, QStringLiteral("--pin")) && options.command == Command::send) {
            const auto text = reader.value(arg, QStringLiteral("--pin"));
            if (!text) break;
            options.pin = *text;
        } else if (arg == u"--unencrypted" && options.command == Command::send) {
            options.unencrypted = true;
            ++reader.index;
        } else if (isOption(arg, QStringLiteral("--mode")) && options.command == Command::receive) {
            const auto text = reader.value(arg, QStringLiteral("--mode"));
            if (!text) break;
            // Stays empty when --mode is absent, which keeps "not given" apart from either mode.
            options.mode = parseMode(*text);
            if (!options.mode) {
                parsed.error = QStringLiteral("--mode is ask or known, not: %1").arg(*text);
                return parsed;
            }
        } else {
            parsed.error = QStringLiteral("Unknown option for %1: %2").arg(command, arg);
            return parsed;
        }
    }
    if (!reader.error.isEmpty()) {
        parsed.error = reader.error;
        return parsed;
    }
    // Checked only after the loop, since options and paths may come in any order, and skipped for
    // --help so that "send --help" works without a target.
    if (!options.help && options.command == Command::send) {
        if (options.to.isEmpty()) {
            parsed.error = QStringLiteral("send needs --to NAME or --to HOST[:PORT]");
            return parsed;
        }
        if (options.text && !options.paths.isEmpty()) {
            parsed.error =
                QStringLiteral("send takes either --text or files and folders, not both");
            return parsed;
        }
        // Tests whether --text was given, not whether it holds anything: an empty text passes here
        // and is refused by readText.
        if (options.paths.isEmpty() && !options.text) {
            parsed.error = QStringLiteral("send needs at least one file or folder, or --text");
            return parsed;
        }
    }
    parsed.options = options;
    return parsed;
}

QString usage() {
    return QStringLiteral(
        "Usage: tidewright-cli COMMAND [OPTIONS]\n"
        "\n"
        "Sends and receives files like the Tidewright app, with the app's settings, device\n"
        "identity, trusted devices, pinned keys and save folder.\n"
        "\n"
        "Commands:\n"
        "  devices [--wait SECONDS]     list the devices found on the network\n"
        "  send --to NAME PATH...       send files or folders to a device\n"
        "  send --to HOST[:PORT] PATH...  the same, to an address, without discovery\n"
        "  send --to A --to B PATH...   the same to several devices at once\n"
        "  send --to NAME --text TEXT   send a text or a link (--text - reads standard input)\n"
        "  receive [--mode ask|known]   receive into the save folder until interrupted\n"
        "  info                         this device's name, port, addresses and key\n"
        "\n"
        "Run 'tidewright-cli COMMAND --help' for the details of a command.\n");
}

// The defaults, the text limit, the ports and the answer letters are written out by hand in these
// texts. A change to one of the constants or to parseAnswer has to be repeated here.
QString commandHelp(Command command) {
    switch (command) {
        case Command::devices:
            return QStringLiteral(
                "Usage: tidewright-cli devices [--wait SECONDS]\n"
                "\n"
                "Looks for other devices on the local network for SECONDS (default 3) and\n"
                "prints one line per device, fields separated by tabs:\n"
                "  name, address:port, protocol version, short key (first 8 characters, - when\n"
                "  the device has none)\n"
                "LocalSend devices (phones, Windows and macOS computers running LocalSend) are\n"
                "listed too: their version reads localsend-2.1, their key is the first 8 hex\n"
                "digits of their fingerprint (- without encryption). To hear from them, this\n"
                "device announces itself to them once; the setting localSend=false turns\n"
                "this off.\n"
                "What the network says is printed as plain text: control characters, line\n"
                "breaks, tabs and the marks that reorder text are shown as U+FFFD.\n"
                "\n"
                "This device is not advertised over DNS-SD while listing, and no setting is\n"
                "changed.\n");
        case Command::info:
            return QStringLiteral(
                "Usage: tidewright-cli info\n"
                "\n"
                "Prints what another device needs to reach this one when discovery does not\n"
                "work: this device's name, the port it receives on, its network addresses and\n"
                "its key (to compare with what the other device shows).\n");
        case Command::send:
            return QStringLiteral(
                "Usage: tidewright-cli send --to NAME [--wait SECONDS] PATH...\n"
                "       tidewright-cli send --to HOST[:PORT] PATH...\n"
                "       tidewright-cli send --to NAME --text TEXT\n"
                "       tidewright-cli send --to NAME [--pin PIN] [--unencrypted] PATH...\n"
                "\n"
                "Sends the files and folders (with everything inside) to the device called\n"
                "NAME, looking for it on the network for up to SECONDS (default 10).\n"
                "The device's key is checked exactly as the app does: the key a device name\n"
                "had at the first successful send is remembered: a send by that name waits up\n"
                "to SECONDS for the device with that key, and fails when by then only devices\n"
                "with another key show that name.\n"
                "\n"
                "Where discovery does not reach, give the device's address instead: a host\n"
                "name, an IPv4 address or an IPv6 address in brackets ([fe80::1%eth0]:45827),\n"
                "with the port that 'tidewright-cli info' prints there (45827 when left out).\n"
                "The first send shows the device's key to compare with the other screen and\n"
                "remembers it for that address; a later send to another key fails.\n"
                "\n"
                "--to may be given more than once: the files go to every device at once, each\n"
                "send succeeding or failing on its own, with a line for each device.\n"
                "\n"
                "--text sends TEXT (a note, a link) instead of files; --text - sends what comes\n"
                "on standard input. At most 65536 bytes of UTF-8. A device of this app shows\n"
                "it with a Copy button; any other gets it as a file \"Text <date> <time>.txt\".\n"
                "\n"
                "LocalSend devices (phones, Windows and macOS computers running LocalSend) are\n"
                "sent to the same way, by name or by address: an address whose port answers as\n"
                "LocalSend is sent to as LocalSend, and without a port 45827 and then 53317 are\n"
                "tried. A LocalSend receiver that wants a PIN gets --pin PIN, or the PIN is\n"
                "asked for on the terminal. A LocalSend device with its encryption switched off\n"
                "is sent to only with --unencrypted (anyone on the network could read what is\n"
                "sent); without it the send ends with status 2.\n"
                "\n"
                "On a terminal a progress line is shown. Exit status 0 when the other device\n"
                "confirmed the whole transfer (every device, when there are several); otherwise\n"
                "1 and the reason on standard error (2 for bad arguments, a missing path or a\n"
                "device that was not found, when that is the reason for every device).\n");
        case Command::receive:
            return QStringLiteral(
                "Usage: tidewright-cli receive [--mode ask|known]\n"
                "\n"
                "Advertises this device and receives into the app's save folder until\n"
                "interrupted (Ctrl-C or SIGTERM), then withdraws the advertisement and exits 0.\n"
                "Each received file or folder is printed as it arrives, and each text as\n"
                "\"Text from NAME:\" and the text (on a terminal with control characters other\n"
                "than line breaks and tabs shown as U+FFFD). Names that the sender chose (its\n"
                "device's, its files' and folders') are always printed on one line, with\n"
                "control characters, line breaks, tabs and the marks that reorder text shown\n"
                "as U+FFFD.\n"
                "\n"
                "LocalSend devices (phones, Windows, macOS) can send here too, on port 53317\n"
                "(the next free one when another program holds it, which is said), asked about\n"
                "and trusted the same way; a question says when such a device could not prove\n"
                "its key, and such a device is never trusted.\n"
                "\n"
                "  --mode ask     every sender that is not trusted is asked about here:\n"
                "                 answer a (accept), l (always accept from this device, which\n"
                "                 trusts its key) or d (decline) and Enter. A request without\n"
                "                 an answer is declined after 60 seconds.\n"
                "  --mode known   only trusted senders are accepted; nobody is asked.\n"
                "\n"
                "--mode is the app's receiving mode and is saved in its settings exactly as\n"
                "choosing it on the settings page would: the app uses it from then on too.\n"
                "Without --mode the saved mode is used; when receiving is off in the settings,\n"
                "give --mode.\n");
    }
    // Reached only by a value that is none of the cases above; the general help then stands in.
    return usage();
}

namespace {
// 64 MiB, far above any text that can be sent: it only bounds how long readText goes on counting.
// As the count is checked after each read, it may pass this by a little less than one buffer.
constexpr qint64 kMaxCountedInput = 64LL * 1024 * 1024;
}  // namespace

// Reads from fd only when the value is exactly "-", blocking until the input ends or the counting
// limit is reached. Each nullopt comes with a message in *error; on success *error is left alone.
std::optional<QString> readText(const QString& value, int fd, QString* error) {
    QByteArray bytes;
    qint64 length = 0;  // all of it, though only the first bytes are kept
    if (value == u"-") {
        char buffer[65536];
        for (;;) {
            const ssize_t n = ::read(fd, buffer, sizeof buffer);
            // A signal that arrives before any byte was read is no failure: read again.
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) {
                *error = QStringLiteral("cannot read standard input: %1").arg(errnoText(errno));
                return std::nullopt;
            }
            if (n == 0) break;
            length += n;
            // Appends until the limit is passed, so memory stays within the limit plus one buffer
            // while length goes on for the message. Bytes are left out only once the text is
            // already too long, so a text that gets past the length check is complete.
            if (bytes.size() <= Ext::kMaxTextBytes) bytes.append(buffer, n);
            // Endless input (a pipe from `yes`) is counted only so far: it is too long anyway.
            if (length >= kMaxCountedInput) break;
        }
    } else {
        bytes = value.toUtf8();
        length = bytes.size();
    }
    if (length > Ext::kMaxTextBytes) {
        // A terminal's input is counted in bytes (it may not end); so is the limit said here.
        *error = L::f(QStringLiteral("text.tooLong"),
                      {QString::number(length), QString::number(Ext::kMaxTextBytes)});
        return std::nullopt;
    }
    // Stateless makes a sequence cut off at the end an error, instead of something kept for a next
    // call that will not come.
    QStringDecoder utf8(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
    // The conversion to QString is what runs the decoder, so hasError() has an answer only after
    // this line. Declaring the variable as auto would put the check before the decoding.
    const QString text = utf8(bytes);
    if (utf8.hasError()) {
        *error = QStringLiteral("the text is not UTF-8");
        return std::nullopt;
    }
    if (text.isEmpty()) {
        *error = QStringLiteral("the text is empty");
        return std::nullopt;
    }
    return text;
}

namespace {

// Marks that reorder the text around them, which can make a line read as something else than it
// holds.
bool reorders(char16_t u) {
    // These are the Arabic letter mark, the left-to-right and right-to-left marks, the embeddings
    // and overrides, and the isolates. With U+202E before "txt.exe", for example, a name can show
    // as ending in "exe.txt".
    return u == 0x061C || u == 0x200E || u == 0x200F || (u >= 0x202A && u <= 0x202E) ||
           (u >= 0x2066 && u <= 0x2069);
}

// Swaps characters one for one, so the length stays the same. The escape character is a control
// character and goes too, which breaks up terminal sequences. Doing this twice changes nothing
// more, as U+FFFD is not itself replaced.
QString replaced(const QString& text, bool keepLines) {
    QString out = text;
    for (QChar& c : out) {
        const char16_t u = c.unicode();
        const bool kept = keepLines && (u == u'\n' || u == u'\t');
        // Line and paragraph separators end a line too, in some terminals.
        const bool breaks = u == 0x2028 || u == 0x2029;
        // With keepLines only line feed, tab and the two Unicode separators are spared. A carriage
        // return is still replaced, since it would let a text write over its own line: "a\r\nb"
        // keeps its line feed but shows U+FFFD before it. Reordering marks go in both modes.
        if ((c.category() == QChar::Other_Control && !kept) || reorders(u) ||
            (breaks && !keepLines))
            c = QChar::ReplacementCharacter;
    }
    return out;
}

}  // namespace

// For text that may run over several lines. Use disarmed for whatever has to stay on one line or
// in one field.
QString terminalSafe(const QString& text) {
    return replaced(text, true);
}

QString disarmed(const QString& value) {
    return replaced(value, false);
}

// The copy is for showing only. A name, host or key with replaced characters no longer equals the
// real one, so comparing and connecting need the original peer. Port, version and the rest are
// carried over as they are.
Peer disarmed(const Peer& peer) {
    Peer shown = peer;
    shown.name = disarmed(peer.name);
    shown.host = disarmed(peer.host);
    if (peer.key) shown.key = disarmed(*peer.key);
    shown.localSendVersion = disarmed(peer.localSendVersion);
    shown.fingerprint = disarmed(peer.fingerprint);
    return shown;
}

// Only the text keeps its line breaks; the names, keys and items are each held to one line. An
// absent key, fingerprint or text stays absent, which trustable depends on.
IncomingRequest disarmed(const IncomingRequest& request) {
    IncomingRequest shown = request;
    shown.from = disarmed(request.from);
    shown.name = disarmed(request.name);
    if (request.senderKey) shown.senderKey = disarmed(*request.senderKey);
    if (request.localSendFingerprint)
        shown.localSendFingerprint = disarmed(*request.localSendFingerprint);
    for (QString& item : shown.items) item = disarmed(item);
    // The start of a text is shown on one line anyway (textPreview).
    if (request.text) shown.text = terminalSafe(*request.text);
    return shown;
}

// The saved names are cleaned as well as the sent ones, so the entries in savedAs are no longer
// usable as paths.
TransferJob disarmed(const TransferJob& job) {
    TransferJob shown = job;
    shown.title = disarmed(job.title);
    shown.peerName = disarmed(job.peerName);
    for (QString& item : shown.items) item = disarmed(item);
    for (QString& name : shown.savedAs) name = disarmed(name);
    if (job.error) shown.error = disarmed(*job.error);
    return shown;
}

TransferError disarmed(const TransferError& error) {
    using Code = TransferError::Code;
    const QString& detail = error.detail();
    const Code code = error.code();
    // For these three codes the line breaks in the detail separate its parts and have to survive;
    // for the others the whole detail is made one line.
    if (code != Code::noSpace && code != Code::fileTooLarge && code != Code::nameTooLong)
        return TransferError(code, disarmed(detail));
    // Two numbers and the item, one a line: the item is the other device's name for it, and its
    // own line breaks are disarmed with the rest of it.
    const QStringList lines = detail.split(u'\n');
    // A detail of "10", "5", "a" and "b" on four lines has an item "a\nb": the rest is joined
    // again and its break replaced, so the result has exactly two line breaks. Missing parts come
    // out empty, because value() gives an empty string past the end.
    return TransferError(code, disarmed(lines.value(0)) + u'\n' + disarmed(lines.value(1)) + u'\n' +
                                   disarmed(lines.mid(2).join(u'\n')));
}

// Tabs inside the name or host were replaced by disarmed, so the tabs in the line are the field
// separators, which scripts can split on.
QString deviceLine(const Peer& peer) {
    const Peer shown = disarmed(peer);
    // A LocalSend device: its protocol's version, and the key only where it has one (HTTPS).
    const QString version = peer.isLocalSend()
                                ? QStringLiteral("localsend-") + shown.localSendVersion
                                : QString::number(shown.version);
    return QStringLiteral("%1\t%2:%3\t%4\t%5")
        .arg(shown.name, shown.host)
        .arg(shown.port)
        .arg(version, shown.key ? shortKey(*shown.key) : QStringLiteral("-"));
}

// Cleans the request before the title and body are put together; doing it afterwards would also
// replace the line breaks that belong to the layout.
QString requestText(const IncomingRequest& request) {
    const IncomingRequest shown = disarmed(request);
    return requestTitle(shown) + u'\n' + requestBody(shown) + u'\n';
}

// The letters are fixed and match parseAnswer, while the words beside them are translated. Pass
// the same trustable to both, or a choice is offered that is then not understood.
QString answerChoices(bool trustable) {
    if (!trustable)
        return QStringLiteral("[a] %1  [d] %2")
            .arg(L::t(QStringLiteral("req.accept")), L::t(QStringLiteral("req.decline")));
    return QStringLiteral("[a] %1  [l] %2  [d] %3")
        .arg(L::t(QStringLiteral("req.accept")), L::t(QStringLiteral("req.always")),
             L::t(QStringLiteral("req.decline")));
}

// A request without a LocalSend fingerprint can always be trusted; one with a fingerprint only
// when it also has a sender key, since trusting means remembering that key.
bool trustable(const IncomingRequest& request) {
    return !request.localSendFingerprint || request.senderKey.has_value();
}

// Ignores case and surrounding blanks, so " A " accepts. The words are English in every language.
// An empty line gives nullopt, so a bare Enter decides nothing, and "l" gives nullopt too when the
// sender cannot be trusted.
std::optional<Answer> parseAnswer(const QString& line, bool trustable) {
    const QString word = line.trimmed().toLower();
    if (word == u"a" || word == u"accept") return Answer::accept;
    if (trustable && (word == u"l" || word == u"always")) return Answer::always;
    if (word == u"d" || word == u"decline" || word == u"n" || word == u"no") return Answer::decline;
    return std::nullopt;
}

QString progressLine(const TransferJob& job) {
    const QString line = jobLine(disarmed(job));
    // A waiting job has no percentage worth showing, so its line stands alone.
    if (job.waiting) return line;
    const double fraction = std::clamp(job.progress, 0.0, 1.0);
    // Rounds down, so that 100% appears only when the progress is complete: 0.999 shows as 99%.
    const QString percent = QString::number(int(std::floor(fraction * 100))) + u'%';
    return line.isEmpty() ? percent : percent + QStringLiteral(" \u00b7 ") + line;
}

// Gives 0 both for sources that hold nothing and for paths that could not be listed, so 0 is no
// proof that the paths are fine.
qint64 totalSize(const QStringList& paths) {
    const auto sources = FileSender::listSources(paths, QString());
    return sources ? sources->total : 0;
}

// ---------------------------------------------------------------------------------------------
// LineReader

LineReader::LineReader(int fd, QObject* parent) : QObject(parent), m_fd(fd) {
    // The notifier is a child of the reader and goes with it.
    m_notifier = new QSocketNotifier(fd, QSocketNotifier::Read, this);
    connect(m_notifier, &QSocketNotifier::activated, this, &LineReader::readSome);
}

LineReader::~LineReader() = default;

// Reads once per activation, as a second read could block; input left over activates the notifier
// again. An unfinished line waits in m_pending: "ab\ncd" reports "ab", and a later "e\n" reports
// "cde".
void LineReader::readSome() {
    char buffer[4096];
    const ssize_t n = ::read(m_fd, buffer, sizeof buffer);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) return;
    if (n <= 0) {
        // At its end a descriptor stays readable, so a notifier left on would fire without pause.
        // Errors other than the two above end the reading in the same way.
        m_notifier->setEnabled(false);
        m_pending += m_decoder.decode(QByteArrayView());
        // A last line without a line break still counts, and is reported before closed(). The
        // exchange empties m_pending before any slot runs.
        if (!m_pending.isEmpty()) emit lineRead(std::exchange(m_pending, QString()));
        emit closed();
        return;
    }
    m_pending += m_decoder.decode(QByteArrayView(buffer, n));
    qsizetype end;
    while ((end = m_pending.indexOf(u'\n')) >= 0) {
        QString line = m_pending.left(end);
        // The line leaves the buffer before it is reported, so a slot that leads back into this
        // reader does not meet it again.
        m_pending.remove(0, end + 1);
        if (line.endsWith(u'\r')) line.chop(1);
        emit lineRead(line);
    }
}

// ---------------------------------------------------------------------------------------------
// SignalPipe

namespace {
// A signal handler gets no pointer to an object, so the descriptor has to be global. This allows
// one SignalPipe at a time: a second would redirect the first one's signals to itself.
int g_signalWriteFd = -1;

// Runs in the middle of whatever was interrupted, so it does nothing but a write, which is allowed
// there. The errno of the interrupted code is put back. When the pipe is full the byte is dropped,
// but those already waiting wake the reader anyway.
extern "C" void writeSignalByte(int signalNumber) {
    const int saved = errno;
    const unsigned char byte = static_cast<unsigned char>(signalNumber);
    [[maybe_unused]] const ssize_t written = ::write(g_signalWriteFd, &byte, 1);
    errno = saved;
}
}  // namespace

SignalPipe::SignalPipe(const QList<int>& signalNumbers, QObject* parent)
    : QObject(parent), m_signals(signalNumbers) {
    // Non-blocking at both ends: the handler cannot get stuck on a full pipe, and the read loop
    // below ends once the pipe is empty. If this fails, no handler is installed and the signals
    // keep the effect they had.
    if (::pipe2(m_fds, O_CLOEXEC | O_NONBLOCK) != 0) return;
    // Has to be set before the handlers are installed, as a signal may arrive right after the
    // first sigaction.
    g_signalWriteFd = m_fds[1];
    m_notifier = new QSocketNotifier(m_fds[0], QSocketNotifier::Read, this);
    // Runs from the event loop and not in the handler, so slots of caught() may do what a signal
    // handler may not. Each byte is one signal number.
    connect(m_notifier, &QSocketNotifier::activated, this, [this] {
        unsigned char byte;
        while (::read(m_fds[0], &byte, 1) == 1) emit caught(byte);
    });
    struct sigaction action = {};
    action.sa_handler = writeSignalByte;
    sigemptyset(&action.sa_mask);
    // Lets an interrupted blocking read or write carry on instead of failing with EINTR.
    action.sa_flags = SA_RESTART;
    for (int number : m_signals) ::sigaction(number, &action, nullptr);
}

// Puts back the default actions, not whatever was set before the constructor, so from here on a
// Ctrl-C ends the process at once. This comes before the pipe is closed, so that no handler is
// left to write to it.
SignalPipe::~SignalPipe() {
    struct sigaction action = {};
    action.sa_handler = SIG_DFL;
    sigemptyset(&action.sa_mask);
    for (int number : m_signals) ::sigaction(number, &action, nullptr);
    if (m_fds[0] >= 0) {
        // Cleared before the close, since the system may hand the same number to the next file
        // that is opened.
        g_signalWriteFd = -1;
        ::close(m_fds[0]);
        ::close(m_fds[1]);
    }
}

}  // namespace Cli

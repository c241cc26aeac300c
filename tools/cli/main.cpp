// tidewright-cli: lists devices, sends and receives with the app's own settings, identity, trust
// lists, pinned keys and save folder. One event loop, no threads.
#include <unistd.h>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QTimer>
#include <csignal>
#include <cstdio>
#include <memory>

#include "avahi/avahi.h"
#include "cli/cli.h"
#include "cli/commands.h"
#include "core/instance.h"
#include "core/model.h"
#include "l10n/l10n.h"
#include "protocol/channel.h"
#include "protocol/server.h"
#include "util/heap.h"

namespace {

// How long the program waits at its end for its connections to say goodbye.
constexpr qint64 kGoodbyeWaitMs = 2500;

void write(FILE* stream, const QString& text) {
    const QByteArray bytes = text.toUtf8();
    std::fwrite(bytes.constData(), 1, static_cast<size_t>(bytes.size()), stream);
    std::fflush(stream);
}

// The app's platform, with diagnostics on standard error and the bell for a new request.
class CliPlatform : public Platform {
public:
    explicit CliPlatform(bool interactive) : m_interactive(interactive) {}
    std::unique_ptr<DnsSd::Backend> dnssdBackend() override {
        return std::make_unique<DnsSd::AvahiBackend>();
    }
    void heavyPulse() override {
        if (m_interactive) write(stdout, QStringLiteral("\a"));
    }
    void debugLine(const QString& line) override { write(stderr, line + u'\n'); }
    std::unique_ptr<LocalSendFinder> localSendFinder(std::shared_ptr<Identity> identity) override {
        return localSendBeacon(std::move(identity));
    }

private:
    bool m_interactive;
};

}  // namespace

int main(int argc, char* argv[]) {
    keepFreedMemory();
    QStringList args;
    for (int i = 1; i < argc; ++i) args.append(QString::fromLocal8Bit(argv[i]));
    const Cli::Parsed parsed = Cli::parseArguments(args);
    if (parsed.generalHelp) {
        write(stdout, Cli::usage());
        return Cli::kExitOk;
    }
    if (!parsed.options) {
        const QStringList commands{"devices", "send", "receive"};
        const QString more =
            !args.isEmpty() && commands.contains(args.first())
                ? QStringLiteral("Try 'tidewright-cli %1 --help'.\n").arg(args.first())
                : u'\n' + Cli::usage();
        write(stderr, QStringLiteral("tidewright-cli: ") + parsed.error + u'\n' + more);
        return Cli::kExitUsage;
    }
    const Cli::Options& options = *parsed.options;
    if (options.help) {
        write(stdout, Cli::commandHelp(options.command));
        return Cli::kExitOk;
    }

    // A text is read and checked before anything else happens.
    std::optional<QString> text;
    if (options.text) {
        QString why;
        text = Cli::readText(*options.text, STDIN_FILENO, &why);
        if (!text) {
            write(stderr, QStringLiteral("tidewright-cli: ") + why + u'\n');
            return Cli::kExitUsage;
        }
    }

    QCoreApplication app(argc, argv);
    QCoreApplication::setOrganizationName(QStringLiteral("Tidewright"));
    QCoreApplication::setApplicationName(QStringLiteral("Tidewright"));

    Cli::Terminal terminal;
    terminal.out = [](const QString& text) { write(stdout, text); };
    terminal.err = [](const QString& text) { write(stderr, text); };
    terminal.interactive = ::isatty(STDOUT_FILENO) == 1;
    terminal.echoInput = ::isatty(STDIN_FILENO) != 1;

    // A reader that has gone away must not end the program in the middle of a transfer.
    std::signal(SIGPIPE, SIG_IGN);

    auto platform = std::make_shared<CliPlatform>(terminal.interactive);
    const QString lockPath = ReceiverLock::pathIn(platform->appSupportFolder());
    AppModel model(platform);
    ReceiverLock lock(lockPath, ReceiverLock::Program::commandLine);
    QString lockProblem;
    std::unique_ptr<Cli::CommandRunner> command;
    switch (options.command) {
        case Cli::Command::devices:
            command =
                std::make_unique<Cli::DevicesCommand>(model, terminal, options.waitSeconds * 1000);
            break;
        case Cli::Command::send: {
            SendChoices choices;
            choices.pin = options.pin;
            choices.unencrypted = options.unencrypted;
            if (options.to.size() == 1) {
                auto send = std::make_unique<Cli::SendCommand>(
                    model, terminal, options.to.first(), options.paths, options.waitSeconds * 1000);
                if (text) send->setText(*text);
                send->setChoices(choices);
                command = std::move(send);
            } else {
                auto send = std::make_unique<Cli::MultiSendCommand>(
                    model, terminal, options.to, options.paths, options.waitSeconds * 1000);
                if (text) send->setText(*text);
                send->setChoices(choices);
                command = std::move(send);
            }
            break;
        }
        case Cli::Command::receive: {
            auto receive = std::make_unique<Cli::ReceiveCommand>(model, terminal, options.mode);
            // Taken before the command starts to listen, so that no other receiver can start in
            // between. The app is also asked on its socket, in case it knows no lock.
            const bool held = lock.take(&lockProblem) == ReceiverLock::Take::held;
            const std::optional<ReceiverLock::Holder> other =
                held ? ReceiverLock::holder(lockPath) : std::nullopt;
            const bool byCommandLine =
                other && other->program == ReceiverLock::Program::commandLine;
            receive->appReceiving = [held, byCommandLine]() -> std::optional<bool> {
                if (held && !byCommandLine) return true;
                return AppInstance::askReceiving(2000);
            };
            receive->receiverRunning = [byCommandLine] { return byCommandLine; };
            receive->instanceProblem = [] {
                QString why;
                AppInstance::privateFolder(AppInstance::socketPath(), &why);
                return why;
            };
            command = std::move(receive);
            break;
        }
        case Cli::Command::info: {
            auto info = std::make_unique<Cli::InfoCommand>(model, terminal);
            // Whichever program receives; the socket for an app that knows no lock.
            info->runningPort = [lockPath]() -> std::optional<quint16> {
                if (const auto holder = ReceiverLock::holder(lockPath); holder && holder->port)
                    return holder->port;
                return AppInstance::askPort(2000);
            };
            command = std::move(info);
            break;
        }
    }

    Cli::SignalPipe signalPipe({SIGINT, SIGTERM});
    QObject::connect(&signalPipe, &Cli::SignalPipe::caught, command.get(),
                     [&command] { command->interrupt(); });
    std::unique_ptr<Cli::LineReader> input;
    // Answers to a receive's questions; the PIN a LocalSend receiver asks a send for (standard
    // input that a text was read from has nothing more to give).
    if (options.command == Cli::Command::receive ||
        (options.command == Cli::Command::send && options.text != u"-")) {
        input = std::make_unique<Cli::LineReader>(STDIN_FILENO);
        QObject::connect(input.get(), &Cli::LineReader::lineRead, command.get(),
                         [&command](const QString& line) { command->inputLine(line); });
        QObject::connect(input.get(), &Cli::LineReader::closed, command.get(),
                         [&command] { command->inputClosed(); });
    }

    // A send stopped on purpose says goodbye on its connection before the program ends, so
    // that the receiver drops what it got instead of keeping it for a resume.
    QObject::connect(
        command.get(), &Cli::CommandRunner::finished, &app,
        [](int code) {
            if (Channel::leavingNow() == 0) {
                QCoreApplication::exit(code);
                return;
            }
            auto* wait = new QTimer(QCoreApplication::instance());
            auto* waited = new QElapsedTimer;
            waited->start();
            QObject::connect(wait, &QTimer::timeout, [code, waited] {
                if (Channel::leavingNow() == 0 || waited->elapsed() > kGoodbyeWaitMs) {
                    delete waited;
                    QCoreApplication::exit(code);
                }
            });
            wait->start(10);
        },
        Qt::QueuedConnection);
    command->begin();
    // Receiving (the app did not refuse it): the app, started meanwhile, sees this and does not
    // receive as the same device; `info` reads the port from the lock.
    if (options.command == Cli::Command::receive && !command->isFinished()) {
        AppInstance::markReceiving(&app);
        if (!lockProblem.isEmpty())
            terminal.err(L::f(QStringLiteral("instance.lockUnsafe"), {lockProblem}) + u'\n');
        auto tellPort = [&model, &lock] {
            if (model.server() && model.server()->isListening()) lock.setPort(model.port());
        };
        tellPort();
        QObject::connect(&model, &AppModel::changed, &app, tellPort);
    } else {
        lock.release();
    }
    return app.exec();
}

#include "cli/commands.h"

#include <QDir>
#include <QFileInfo>

#include "core/texts.h"
#include "l10n/l10n.h"
#include "localsend/localsend.h"
#include "protocol/address.h"
#include "protocol/keyprobe.h"
#include "protocol/server.h"
#include "util/timing.h"

namespace Cli {

namespace {

// Redraw the progress line at most this often (a display rate, not a time limit).
constexpr qint64 kRedrawMs = 250;

}  // namespace

// ---------------------------------------------------------------------------------------------
// CommandRunner

CommandRunner::CommandRunner(AppModel& model, Terminal terminal, QObject* parent)
    : QObject(parent), m_model(model), m_term(std::move(terminal)) {}

void CommandRunner::interrupt() {
    m_term.err(L::t(QStringLiteral("cli.interrupted")) + u'\n');
    finish(kExitInterrupted);
}

bool CommandRunner::startModel(bool receive) {
    if (m_model.started()) return true;
    // Whatever does not work is said, now and whenever it changes; the command decides whether
    // it can go on without it.
    connect(&m_model, &AppModel::problemsChanged, this, &CommandRunner::tellProblems);
    m_model.start(receive);
    tellProblems();
    return true;
}

void CommandRunner::tellProblems() {
    const QList<Problem>& now = m_model.problems();
    for (const Problem& problem : now)
        if (!m_told.contains(problem)) m_term.err(problemText(problem) + u'\n');
    m_told = now;
}

bool CommandRunner::hasProblem(Problem::Kind kind) const {
    for (const Problem& problem : m_model.problems())
        if (problem.kind == kind) return true;
    return false;
}

void CommandRunner::stopReceiving() {
    if (Discovery* discovery = m_model.discovery()) discovery->stopAdvertising();
    if (TransferServer* server = m_model.server()) server->stop();
    if (LocalSend::Server* server = m_model.localSendServer()) server->stop();
    if (LocalSendFinder* finder = m_model.localSendFinder()) finder->stop();
}

void CommandRunner::showProgress(const QString& line) {
    m_progressShown = true;
    m_term.out(u'\r' + line + QStringLiteral("\033[K"));
}

void CommandRunner::clearProgress() {
    if (!m_progressShown) return;
    m_progressShown = false;
    m_term.out(QStringLiteral("\r\033[K"));
}

bool CommandRunner::allThere(const QStringList& paths) {
    for (const QString& path : paths) {
        const QFileInfo info(path);
        if (!info.exists() && !info.isSymLink()) {
            m_term.err(L::f(QStringLiteral("cli.noSuchPath"), {path}) + u'\n');
            finish(kExitUsage);
            return false;
        }
    }
    return true;
}

void CommandRunner::finish(int code) {
    if (m_finished) return;
    m_finished = true;
    m_exitCode = code;
    disconnect(&m_model, nullptr, this, nullptr);
    emit finished(code);
}

// ---------------------------------------------------------------------------------------------
// devices

DevicesCommand::DevicesCommand(AppModel& model, Terminal terminal, int waitMs, QObject* parent)
    : CommandRunner(model, std::move(terminal), parent), m_waitMs(waitMs) {}

void DevicesCommand::begin() {
    // Only looking: a listing is not a receiver, whatever the saved mode says.
    if (!startModel(false)) return;
    m_model.findLocalSend();
    QTimer::singleShot(Timing::ms(m_waitMs), this, [this] { print(); });
}

void DevicesCommand::print() {
    if (isFinished()) return;
    const QList<Peer>& peers = m_model.peers();
    for (const Peer& peer : peers) m_term.out(deviceLine(peer) + u'\n');
    if (peers.isEmpty()) m_term.err(L::t(QStringLiteral("cli.noDevices")) + u'\n');
    finish(kExitOk);
}

// ---------------------------------------------------------------------------------------------
// info

void InfoCommand::begin() {
    if (!startModel(false)) return;
    m_term.out(L::f(QStringLiteral("cli.infoName"), {m_model.deviceName()}) + u'\n');
    const quint16 kept = m_model.preferredPort().value_or(kDefaultPort);
    quint16 inUse = kept;
    if (runningPort)
        if (const std::optional<quint16> running = runningPort()) inUse = *running;
    m_term.out(L::f(QStringLiteral("cli.infoPort"), {QString::number(inUse)}) + u'\n');
    if (inUse != kept)
        m_term.err(L::f(QStringLiteral("problem.portMoved"),
                        {QString::number(kept), QString::number(inUse)}) +
                   u'\n');
    m_term.out(L::t(QStringLiteral("cli.infoAddresses")) + u'\n');
    const QList<QHostAddress> addresses = localAddresses();
    for (const QHostAddress& address : addresses)
        m_term.out(QStringLiteral("  ") + addressText(address) + u'\n');
    if (addresses.isEmpty())
        m_term.out(QStringLiteral("  ") + L::t(QStringLiteral("settings.noAddresses")) + u'\n');
    const std::optional<QString> key = m_model.deviceKey();
    m_term.out(L::f(QStringLiteral("cli.infoKey"), {key ? groupedKey(*key) : QStringLiteral("-")}) +
               u'\n');
    finish(kExitOk);
}

// ---------------------------------------------------------------------------------------------
// send

SendCommand::SendCommand(AppModel& model, Terminal terminal, QString to, QStringList paths,
                         int waitMs, QObject* parent)
    : CommandRunner(model, std::move(terminal), parent),
      m_to(std::move(to)),
      m_paths(std::move(paths)),
      m_waitMs(waitMs) {
    m_lookTimer.setSingleShot(true);
}

void SendCommand::begin() {
    if (!allThere(m_paths)) return;
    QStringList absolute;
    for (const QString& path : m_paths)
        absolute.append(QDir::cleanPath(QFileInfo(path).absoluteFilePath()));
    m_paths = absolute;
    m_totalBytes = m_text ? 0 : totalSize(m_paths);

    // An address (with a port, or a numeric one) is reached without discovery. One written so
    // that it could be read two ways is refused: it is not taken for a device's name either.
    AddressError addressError = AddressError::empty;
    const auto where = parseAddress(m_to, &addressError);
    if (!where &&
        (addressError == AddressError::ipv6Port || addressError == AddressError::oddNumeric)) {
        m_term.err(aboutIt(addressErrorText(addressError, m_to)) + u'\n');
        finish(kExitUsage);
        return;
    }
    if (!startModel(false)) return;
    if (where) {
        QHostAddress numeric;
        if (where->port || numeric.setAddress(where->host)) {
            sendToAddress(*where);
            return;
        }
    }
    // A device renamed a short while ago is still reached by the name it had: its key, pinned
    // under the new name, says which one it is.
    if (const std::optional<QString> now = m_model.renamedFrom(m_to)) {
        m_term.err(L::f(QStringLiteral("cli.renamed"), {disarmed(m_to), disarmed(*now)}) + u'\n');
        m_to = *now;
    }
    lookForPeer();
}

// A device is taken once it is certain which one the name means: the one whose key is pinned
// for the name at once; a device without a pin after a moment in which a second device of the
// name would show up too. While a key is pinned, devices of the name with other keys are not
// taken for it before the search time is over: the pinned device may answer late (an address
// over a slow link), and only then is its key said to have changed. Several devices of the
// name, none of them pinned: the user chooses one by its address.
void SendCommand::lookForPeer() {
    m_model.findLocalSend();
    enum class Moment { now, settled, searchOver };
    auto look = [this](Moment moment) {
        if (!m_jobId.isEmpty() || isFinished()) return;
        const AppModel::NameMatch match = m_model.peerForName(m_to);
        const std::optional<QString> pinned = m_model.knownKeys().value(m_to);
        const bool single = match.peer && !match.ambiguous;
        const bool pinnedFound = single && pinned && match.peer->key == pinned;
        // A device heard of through LocalSend first may be a copy of this app, whose own
        // announcement comes a moment later: it is the same device, reached by our protocol.
        const bool heldBack = single && match.peer->isLocalSend() && moment == Moment::now;
        if (!heldBack && (pinnedFound || (single && !pinned && moment != Moment::now) ||
                          (single && moment == Moment::searchOver))) {
            startSend(*match.peer);
            return;
        }
        if (match.ambiguous && (!pinned || moment == Moment::searchOver)) {
            ambiguous();
            return;
        }
        if (single && (!pinned || heldBack) && !m_settle.isActive()) m_settle.start();
    };
    m_settle.setSingleShot(true);
    m_settle.setInterval(Timing::ms(kSettleMs));
    connect(&m_settle, &QTimer::timeout, this, [look] { look(Moment::settled); });
    look(Moment::now);
    if (!m_jobId.isEmpty() || isFinished()) return;
    if (m_term.interactive)
        m_term.err(L::f(QStringLiteral("cli.looking"), {disarmed(m_to)}) + u'\n');
    m_watch = connect(&m_model, &AppModel::changed, this, [look] { look(Moment::now); });
    connect(&m_lookTimer, &QTimer::timeout, this, [this, look] {
        if (!m_jobId.isEmpty() || isFinished()) return;
        look(Moment::searchOver);
        if (!m_jobId.isEmpty() || isFinished()) return;
        // No device of that name: a host name with a domain ("studio.lan") is tried as an
        // address on the usual port.
        if (const auto where = parseAddress(m_to); where && where->host.contains(u'.')) {
            disconnect(m_watch);
            sendToAddress(*where);
            return;
        }
        m_term.err(L::f(QStringLiteral("cli.notFound"), {disarmed(m_to)}) + u'\n');
        finish(kExitUsage);
    });
    m_lookTimer.start(Timing::ms(m_waitMs));
}

void SendCommand::ambiguous() {
    disconnect(m_watch);
    m_lookTimer.stop();
    m_settle.stop();
    m_term.err(L::f(QStringLiteral("cli.ambiguous"), {disarmed(m_to)}) + u'\n');
    for (const Peer& peer : m_model.peers()) {
        if (peer.name != m_to) continue;
        const Peer shown = disarmed(peer);
        QString line =
            QStringLiteral("  ") + DeviceAddress{shown.host, quint16(shown.port)}.toString();
        if (shown.key)
            line += QStringLiteral("  ") + L::f(QStringLiteral("req.key"), {shortKey(*shown.key)});
        m_term.err(line + u'\n');
    }
    finish(kExitUsage);
}

// Reads the key the device at `where` shows, then sends to it under the address's name. The key
// is pinned under that name at the first successful send, as for a device found by name; until
// then it is shown for the user to compare. A port that answers LocalSend's info is a LocalSend
// device's; without a port, ours (45827) is tried first, then LocalSend's (53317).
void SendCommand::sendToAddress(const DeviceAddress& where) {
    m_peerName = where.toString();
    if (where.port) {
        const quint16 port = *where.port;
        probeLocalSend(where, port, [this, where, port] { probeOurs(where, port, nullptr); });
        return;
    }
    probeOurs(where, kDefaultPort, [this, where] {
        probeLocalSend(where, LocalSend::kPort, [this, where] {
            // Neither answered: said as for our own port, which is the usual one.
            probeOurs(where, kDefaultPort, nullptr);
        });
    });
}

void SendCommand::probeLocalSend(const DeviceAddress& where, quint16 port,
                                 std::function<void()> next) {
    // Named by the port that answered: a bare address reached on LocalSend's port is not the
    // device on our usual one (nor pinned as it).
    const QString name = where.toString(port);
    LocalSend::probe(
        {where.host}, port, m_model.identity(), this,
        [this, name, where, port, next](const LocalSend::ProbeResult& result) {
            if (isFinished()) return;
            if (!result.info) {
                if (next) next();
                return;
            }
            Peer peer;
            peer.name = name;
            peer.host = where.host;
            peer.port = port;
            peer.protocol = PeerProtocol::localSend;
            peer.localSendVersion = result.info->version;
            peer.fingerprint = result.info->fingerprint;
            peer.https = result.https;
            if (result.https) peer.key = result.certFingerprint.toLower();
            if (peer.key && !m_model.knownKeys().value(name))
                m_term.err(L::f(QStringLiteral("cli.firstKey"), {name, groupedKey(*peer.key)}) +
                           u'\n');
            startSend(peer);
        });
}

void SendCommand::probeOurs(const DeviceAddress& where, quint16 port, std::function<void()> next) {
    const QString name = where.toString(port);
    m_probe = new KeyProbe(
        where.host, port,
        [this, name, where, port, next](const std::optional<QString>& key,
                                        const std::optional<TransferError>& error) {
            if (isFinished()) return;
            if (!key && next) {
                next();
                return;
            }
            if (!key) {
                m_term.err(aboutIt(L::f(QStringLiteral("job.failed"),
                                        {errorText(disarmed(error.value_or(TransferError(
                                                       TransferError::Code::timeout))),
                                                   name)})) +
                           u'\n');
                finish(kExitFailed);
                return;
            }
            if (!m_model.knownKeys().value(name))
                m_term.err(L::f(QStringLiteral("cli.firstKey"), {name, groupedKey(*key)}) + u'\n');
            Peer peer;
            peer.name = name;
            peer.host = where.host;
            peer.port = port;
            peer.version = 4;
            peer.key = key;
            if (m_probe) peer.features = m_probe->words();
            startSend(peer);
        },
        this);
}

void SendCommand::startSend(const Peer& peer) {
    if (!m_jobId.isEmpty() || isFinished()) return;
    disconnect(m_watch);
    m_lookTimer.stop();
    // Anyone on the network could read it: sent only when the user said so.
    if (peer.isLocalSend() && !peer.https && !m_choices.unencrypted) {
        m_term.err(aboutIt(L::f(QStringLiteral("cli.unencrypted"), {disarmed(peer.name)})) + u'\n');
        finish(kExitUsage);
        return;
    }
    m_peer = peer;
    m_peerName = peer.name;
    m_elapsed.start();
    // The outcome may be known before sendPaths returns (a changed key): listen first.
    connect(&m_model, &AppModel::jobFinished, this, &SendCommand::finished, Qt::UniqueConnection);
    m_jobId = QStringLiteral("?");
    m_jobId = m_text ? m_model.sendText(*m_text, peer, m_choices)
                     : m_model.sendPaths(m_paths, peer, m_choices);
    if (isFinished()) return;
    if (m_resuming)
        connect(&m_model, &AppModel::changed, this, &SendCommand::tellWhatIsThere,
                Qt::UniqueConnection);
    if (m_term.interactive)
        m_watch = connect(&m_model, &AppModel::changed, this, &SendCommand::drawProgress);
}

void SendCommand::drawProgress() {
    if (isFinished() || (m_lastDraw.isValid() && m_lastDraw.elapsed() < kRedrawMs)) return;
    for (const TransferJob& job : m_model.jobs()) {
        if (job.id != m_jobId || job.state != JobState::running) continue;
        m_lastDraw.start();
        showProgress(progressLine(job));
    }
}

void SendCommand::finished(const QString& id, const std::optional<TransferError>& error) {
    if (isFinished() || (id != m_jobId && m_jobId != u"?")) return;
    clearProgress();
    if (error && error->code() == TransferError::Code::cancelled) {
        m_term.err(aboutIt(errorText(*error)) + u'\n');
        finish(kExitInterrupted);
        return;
    }
    if (error && resumeLater(id, *error)) return;
    if (error && askPin(id, *error)) return;
    if (error) {
        m_term.err(aboutIt(L::f(QStringLiteral("job.failed"),
                                {errorText(disarmed(*error), disarmed(m_peerName))})) +
                   u'\n');
        finish(kExitFailed);
        return;
    }
    m_term.out(L::f(QStringLiteral("job.sent"), {disarmed(m_peerName)}) + u'\n');
    for (const TransferJob& job : m_model.jobs())
        if (job.id == id && job.warning)
            m_term.err(aboutIt(L::f(QStringLiteral("job.keyNotKept"), {errorText(*job.warning)})) +
                       u'\n');
    finish(kExitOk);
}

// A send that the network cut off continues by itself (a receiver of this app kept what
// arrived), after a pause, a few times; an attempt that then cannot reach the device is tried
// again too, until the tries are used up.
bool SendCommand::resumeLater(const QString& id, const TransferError& error) {
    using Code = TransferError::Code;
    bool resumable = false;
    for (const TransferJob& job : m_model.jobs())
        if (job.id == id) resumable = job.resumable;
    const Code code = error.code();
    const bool unreachable = code == Code::timeout || code == Code::unanswered ||
                             code == Code::refused || code == Code::busy ||
                             code == Code::hostNotFound || code == Code::network;
    // A full disk is not tried again by itself: it stays full until someone makes room.
    if (code == Code::diskFull) return false;
    if (!(resumable || (m_resuming && unreachable)) || m_tries >= int(std::size(kRetryMs)))
        return false;
    m_resuming = true;
    m_toldThere = false;
    // How much arrived is not known here (what we handed to the connection is not what the
    // other device holds): it shows it on the next attempt, and that is said then.
    // A receiver that stopped receiving said so; any other cut is the connection's.
    m_term.err(aboutIt(code == Code::receiverStopped
                           ? errorText(disarmed(error), disarmed(m_peerName))
                           : L::t(QStringLiteral("cli.lostResuming"))) +
               u'\n');
    const int pause = kRetryMs[m_tries++];
    m_jobId.clear();
    QTimer::singleShot(Timing::ms(pause), this, [this] {
        if (isFinished()) return;
        // The device as it is found now (it may be back at another address).
        Peer peer = m_peer;
        if (!parseAddress(m_to))
            if (const AppModel::NameMatch match = m_model.peerForName(m_to);
                match.peer && match.peer->key == m_peer.key &&
                match.peer->protocol == m_peer.protocol)
                peer = *match.peer;
        startSend(peer);
    });
    return true;
}

// A send that continues one cut off says what the other device holds once the attempt is
// under way: its offer of what it kept has been checked against our files by then.
void SendCommand::tellWhatIsThere() {
    if (!m_resuming || m_toldThere || isFinished()) return;
    for (const TransferJob& job : m_model.jobs()) {
        if (job.id != m_jobId || job.state != JobState::running || job.waiting) continue;
        m_toldThere = true;
        clearProgress();
        m_term.err(aboutIt(resumingThereText(job.alreadyHere)) + u'\n');
    }
}

// A LocalSend receiver wants a PIN: one given with --pin is tried once; otherwise the PIN is asked
// for here, a few times while the receiver refuses it. Input that is not a terminal gives its
// lines the same way.
bool SendCommand::askPin(const QString& id, const TransferError& error) {
    using Code = TransferError::Code;
    if (error.code() != Code::pinWanted && error.code() != Code::pinWrong) return false;
    const bool typed = m_pinTries > 0;
    if ((m_choices.pin && !typed) || m_pinTries >= kMaxPinTries || m_inputEnded) return false;
    if (typed) m_term.err(aboutIt(L::t(QStringLiteral("pin.wrong"))) + u'\n');
    m_pinAsked = true;
    m_pinJob = id;
    m_term.err(aboutIt(L::f(QStringLiteral("cli.pinPrompt"), {disarmed(m_peerName)})) + u' ');
    return true;
}

void SendCommand::inputLine(const QString& line) {
    if (!m_pinAsked || isFinished()) return;
    if (m_term.echoInput) m_term.err(QStringLiteral("\n"));
    const QString pin = line.trimmed();
    if (pin.isEmpty()) {
        m_term.err(aboutIt(L::f(QStringLiteral("cli.pinPrompt"), {disarmed(m_peerName)})) + u' ');
        return;
    }
    m_pinAsked = false;
    ++m_pinTries;
    m_choices.pin = pin;
    // The same send again, to the device it went to, with the PIN.
    m_model.dismissJob(m_pinJob);
    m_jobId.clear();
    startSend(m_peer);
}

void SendCommand::inputClosed() {
    m_inputEnded = true;
    if (!m_pinAsked || isFinished()) return;
    m_term.err(u'\n' +
               aboutIt(L::f(QStringLiteral("job.failed"),
                            {errorText(TransferError(TransferError::Code::pinWanted),
                                       disarmed(m_peerName))})) +
               u'\n');
    finish(kExitFailed);
}

// Ctrl-C or SIGTERM: the send stops at once, as the window's cancel button does.
void SendCommand::interrupt() {
    if (isFinished()) return;
    delete m_probe.data();
    if (!m_jobId.isEmpty() && m_jobId != u"?" && m_model.cancelJob(m_jobId)) return;  // reported
    clearProgress();
    m_term.err(aboutIt(L::t(QStringLiteral("job.cancelled"))) + u'\n');
    finish(kExitInterrupted);
}

QString SendCommand::aboutIt(const QString& line) const {
    return m_several ? L::f(QStringLiteral("cli.forDevice"), {disarmed(m_to), line}) : line;
}

// ---------------------------------------------------------------------------------------------
// send to several devices

MultiSendCommand::MultiSendCommand(AppModel& model, Terminal terminal, QStringList to,
                                   QStringList paths, int waitMs, QObject* parent)
    : CommandRunner(model, std::move(terminal), parent),
      m_to(std::move(to)),
      m_paths(std::move(paths)),
      m_waitMs(waitMs) {}

void MultiSendCommand::begin() {
    // What is missing is said once, not once per device.
    if (!allThere(m_paths)) return;
    if (!startModel(false)) return;
    // Each send writes its lines under the one progress line drawn for all of them.
    Terminal each = m_term;
    each.interactive = false;
    each.out = [this](const QString& text) {
        clearProgress();
        m_term.out(text);
    };
    each.err = [this](const QString& text) {
        clearProgress();
        m_term.err(text);
    };
    for (const QString& to : m_to) {
        auto* send = new SendCommand(m_model, each, to, m_paths, m_waitMs, this);
        send->nameEveryLine();
        if (m_text) send->setText(*m_text);
        send->setChoices(m_choices);
        connect(send, &CommandRunner::finished, this, &MultiSendCommand::oneFinished,
                Qt::QueuedConnection);
        m_sends.append(send);
    }
    if (m_term.interactive)
        connect(&m_model, &AppModel::changed, this, &MultiSendCommand::drawProgress);
    for (SendCommand* send : std::as_const(m_sends)) send->begin();
}

void MultiSendCommand::oneFinished() {
    if (isFinished()) return;
    QList<int> codes;
    for (const SendCommand* send : std::as_const(m_sends)) {
        if (!send->isFinished()) return;
        codes.append(send->exitCode());
    }
    clearProgress();
    // All well: 0. Stopped by the user: 130. The same failure everywhere: its status;
    // otherwise 1.
    if (codes.count(kExitOk) == codes.size())
        finish(kExitOk);
    else if (codes.contains(kExitInterrupted))
        finish(kExitInterrupted);
    else if (codes.count(codes.first()) == codes.size())
        finish(codes.first());
    else
        finish(kExitFailed);
}

// One line for all: "Alpha 42% · Bravo 7%".
void MultiSendCommand::drawProgress() {
    if (isFinished() || (m_lastDraw.isValid() && m_lastDraw.elapsed() < kRedrawMs)) return;
    QStringList parts;
    for (const SendCommand* send : std::as_const(m_sends)) {
        if (send->isFinished() || send->jobId().isEmpty()) continue;
        for (const TransferJob& job : m_model.jobs())
            if (job.id == send->jobId() && job.state == JobState::running)
                parts.append(disarmed(send->to()) + u' ' + shareText(job.progress));
    }
    if (parts.isEmpty()) return;
    m_lastDraw.start();
    showProgress(parts.join(QStringLiteral(" · ")));
}

void MultiSendCommand::inputLine(const QString& line) {
    for (SendCommand* send : std::as_const(m_sends))
        if (send->wantsPin() && !send->isFinished()) {
            send->inputLine(line);
            return;
        }
}

void MultiSendCommand::inputClosed() {
    for (SendCommand* send : std::as_const(m_sends)) send->inputClosed();
}

// Ctrl-C or SIGTERM: every send stops, each saying so.
void MultiSendCommand::interrupt() {
    if (isFinished()) return;
    for (SendCommand* send : std::as_const(m_sends)) send->interrupt();
    if (m_sends.isEmpty()) CommandRunner::interrupt();
}

// ---------------------------------------------------------------------------------------------
// receive

ReceiveCommand::ReceiveCommand(AppModel& model, Terminal terminal, std::optional<ReceiveMode> mode,
                               QObject* parent)
    : CommandRunner(model, std::move(terminal), parent), m_mode(mode) {}

void ReceiveCommand::begin() {
    if (appReceiving && appReceiving().value_or(false)) {
        m_term.err(L::t(QStringLiteral("cli.appReceiving")) + u'\n');
        finish(kExitFailed);
        return;
    }
    if (receiverRunning && receiverRunning()) {
        m_term.err(L::t(QStringLiteral("cli.receiverRunning")) + u'\n');
        finish(kExitFailed);
        return;
    }
    if (!startModel()) return;
    if (const QString why = instanceProblem ? instanceProblem() : QString(); !why.isEmpty())
        m_term.err(L::f(QStringLiteral("instance.unsafe"), {why}) + u'\n');
    if (m_mode && *m_mode != m_model.receiveMode()) {
        // The same step as choosing the mode in the app's settings, saved with it.
        m_model.setReceiveMode(*m_mode);
        m_term.err(L::f(QStringLiteral("cli.modeSaved"), {receiveModeText(*m_mode)}) + u'\n');
    }
    if (m_model.receiveMode() == ReceiveMode::off) {
        m_term.err(L::t(QStringLiteral("cli.receivingOff")) + u'\n');
        finish(kExitUsage);
        return;
    }
    if (m_mode && m_model.receiveMode() != *m_mode) {
        m_term.err(L::t(QStringLiteral("cli.modeNotSaved")) + u'\n');
        finish(kExitFailed);
        return;
    }
    if (!m_model.server() || !m_model.server()->isListening() ||
        hasProblem(Problem::Kind::saveFolder)) {
        m_term.err(L::t(QStringLiteral("cli.cannotReceive")) + u'\n');
        finish(kExitFailed);
        return;
    }

    m_term.out(L::t(QStringLiteral("settings.receive")) + QStringLiteral(": ") +
               receiveModeText(m_model.receiveMode()) + u'\n');
    m_term.out(L::t(QStringLiteral("inbox.title")) + QStringLiteral(": ") + m_model.saveDir() +
               u'\n');
    m_term.out(L::f(QStringLiteral("settings.footerDesktop"),
                    {QString::number(m_model.port()), kServiceType}) +
               u'\n');
    connect(&m_model, &AppModel::changed, this, &ReceiveCommand::nameInForce);
    connect(&m_model, &AppModel::requestAdded, this, &ReceiveCommand::requestAdded);
    connect(&m_model, &AppModel::requestEnded, this, &ReceiveCommand::requestEnded);
    connect(&m_model, &AppModel::requestMissed, this,
            [this](const MissedRequest& missed) { m_missed.insert(missed.id, missed); });
    connect(&m_model, &AppModel::itemsReceived, this,
            [this](const QString&, const QStringList& paths, const QString& from) {
                itemsReceived(paths, from);
            });
    connect(&m_model, &AppModel::jobFinished, this, &ReceiveCommand::jobFinished);
    connect(&m_model, &AppModel::textReceived, this, &ReceiveCommand::textReceived);
    // Requests raised before this command listened (none, unless the model ran already).
    for (const RequestPtr& request : m_model.requests()) m_queue.append(request);
    nameInForce();
    askNext();
}

bool ReceiveCommand::pending(const RequestPtr& request) const {
    for (const RequestPtr& r : m_model.requests())
        if (r->id == request->id) return true;
    return false;
}

void ReceiveCommand::announce(const QString& text, bool error) {
    const QString lead = m_current ? QStringLiteral("\n") : QString();
    if (error) {
        if (!lead.isEmpty()) m_term.out(lead);
        m_term.err(text + u'\n');
    } else {
        m_term.out(lead + text + u'\n');
    }
    if (m_current) m_term.out(QStringLiteral("> "));
}

// The name this device is advertised under, once the network confirms it.
void ReceiveCommand::nameInForce() {
    const QString& name = m_model.serviceName();
    if (isFinished() || name.isEmpty() || name == m_announcedName) return;
    m_announcedName = name;
    QString line = L::f(QStringLiteral("header.thisDevice"), {name});
    if (const auto key = m_model.deviceKey())
        line += QStringLiteral(" \u00b7 ") + L::f(QStringLiteral("req.key"), {shortKey(*key)});
    announce(line);
}

// Each item with its own size: the received list keeps only the newest few.
void ReceiveCommand::itemsReceived(const QStringList& paths, const QString& from) {
    if (isFinished()) return;
    for (const QString& path : paths) {
        const QFileInfo info(path);
        const QString what =
            info.isDir() ? L::t(QStringLiteral("inbox.folder")) : formatBytes(info.size());
        announce(L::f(QStringLiteral("job.received"), {disarmed(from)}) + QStringLiteral(": ") +
                 disarmed(path) + QStringLiteral(" (") + what + u')');
    }
}

// "Text from Alpha:" and the text as it came; on a terminal without what could steer it.
void ReceiveCommand::textReceived(const ReceivedText& text) {
    if (isFinished()) return;
    announce(L::f(QStringLiteral("text.from"), {disarmed(text.from)}) + QStringLiteral(":\n") +
             (m_term.interactive ? terminalSafe(text.text) : text.text));
}

// Receipts that failed.
void ReceiveCommand::jobFinished(const QString& id, const std::optional<TransferError>& error) {
    if (isFinished() || !error) return;
    for (const TransferJob& job : m_model.jobs()) {
        if (job.id != id || job.outgoing) continue;
        const TransferJob shown = disarmed(job);
        const bool cancelled = error->code() == TransferError::Code::cancelled;
        announce((cancelled ? L::t(QStringLiteral("job.cancelled"))
                            : L::f(QStringLiteral("job.failed"),
                                   {errorText(disarmed(*error), shown.peerName, true)})) +
                     QStringLiteral(" \u00b7 ") + jobTitle(shown) + QStringLiteral(" \u00b7 ") +
                     L::f(QStringLiteral("inbox.from"), {shown.peerName}),
                 true);
    }
}

void ReceiveCommand::requestAdded(const RequestPtr& request) {
    if (isFinished()) return;
    m_queue.append(request);
    if (!m_current) askNext();
}

// A request that is no longer pending while it is asked about ran out of time, or its sender
// withdrew it (an answer given here is taken before the model lets the request go).
void ReceiveCommand::requestEnded(const QString& requestId) {
    if (isFinished() || !m_current || m_current->id != requestId) return;
    const RequestPtr expired = std::exchange(m_current, nullptr);
    m_term.out(u'\n' + endedText(*expired) + u'\n');
    askNext();
}

QString ReceiveCommand::endedText(const IncomingRequest& asked) const {
    const IncomingRequest request = disarmed(asked);
    if (m_missed.value(request.id).withdrawn)
        return L::f(QStringLiteral("req.withdrawn"), {request.from}) + QStringLiteral(" (") +
               requestWhat(request.name, request.items) + u')';
    return L::fLiteral(QStringLiteral("cli.noAnswer"),
                       {requestWhat(request.name, request.items),
                        L::f(QStringLiteral("inbox.from"), {request.from})});
}

void ReceiveCommand::askNext() {
    while (!m_queue.isEmpty()) {
        const RequestPtr request = m_queue.takeFirst();
        if (!pending(request)) {
            m_term.out(endedText(*request) + u'\n');
            continue;
        }
        m_current = request;
        m_term.out(u'\n' + requestText(*request) + answerChoices(trustable(*request)) +
                   QStringLiteral("\n> "));
        return;
    }
}

void ReceiveCommand::inputLine(const QString& line) {
    if (isFinished()) return;
    if (m_current && m_term.echoInput) m_term.out(line + u'\n');
    if (!m_current) {
        if (!line.trimmed().isEmpty())
            m_term.err(L::t(QStringLiteral("cli.nothingToAnswer")) + u'\n');
        return;
    }
    const auto answer = parseAnswer(line, trustable(*m_current));
    if (!answer) {
        m_term.out(L::t(QStringLiteral("cli.answerAgain")) + QStringLiteral(" > "));
        return;
    }
    const RequestPtr request = std::exchange(m_current, nullptr);
    if (pending(request))
        m_model.respond(request, *answer != Answer::decline, *answer == Answer::always);
    if (!m_current) askNext();
}

void ReceiveCommand::interrupt() {
    if (isFinished()) return;
    if (m_current) m_term.out(QStringLiteral("\n"));
    // Withdraw the advertisement and stop listening; the saved mode is left as it is.
    stopReceiving();
    finish(kExitOk);
    // Receipts under way end as the program's stop, not as a cancel (what `systemctl --user
    // stop`, a logout and a shutdown send is no decision of the user's): what arrived is kept,
    // and their senders hear that this device stopped receiving, so that they continue later.
    TransferServer::stopAll();
}

}  // namespace Cli

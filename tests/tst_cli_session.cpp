// The command-line commands on real application models: discovery through the in-memory DNS-SD
// network, transfers over loopback, the terminal captured in strings.
#include <QCryptographicHash>
#include <QRegularExpression>
#include <QSignalSpy>
#include <QSslCertificate>
#include <QTcpServer>
#include <QtTest>

#include "cli/commands.h"
#include "core/texts.h"
#include "l10n/l10n.h"
#include "modelfixture.h"
#include "protocol/channel.h"
#include "protocol/identity.h"
#include "protocol/server.h"
#include "senderfixture.h"
#include "testenv.h"
#include "transferkit.h"
#include "util/timing.h"

using namespace Cli;

namespace {

// Relative path -> SHA-256 of every file below `root`.
QMap<QString, QByteArray> digests(const QString& root) {
    QMap<QString, QByteArray> result;
    // Without the Hidden flag dot files would be left out, and a lost ".hidden" would go
    // unnoticed.
    QDirIterator it(root, QDir::Files | QDir::Hidden, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString path = it.next();
        QFile file(path);
        if (!file.open(QIODevice::ReadOnly)) continue;
        // Relative paths as keys let the sent tree and the received tree be compared although they
        // lie in different folders.
        result.insert(QDir(root).relativeFilePath(path),
                      QCryptographicHash::hash(file.readAll(), QCryptographicHash::Sha256));
    }
    return result;
}

// What must not reach a terminal from another device: control characters other than the line
// feeds that end the program's own lines, line and paragraph separators, and the marks that
// reorder text. The ones found, in order.
QString armed(const QString& text) {
    QString found;
    for (const QChar c : text) {
        const char16_t u = c.unicode();
        if ((u < 0x20 && u != u'\n') || (u >= 0x7F && u <= 0x9F) || u == 0x061C || u == 0x200E ||
            u == 0x200F || u == 0x2028 || u == 0x2029 || (u >= 0x202A && u <= 0x202E) ||
            (u >= 0x2066 && u <= 0x2069))
            found += QString::number(u, 16) + u' ';
    }
    return found;
}

// A slow link to a device: connections to it are held, unanswered, until the test opens it;
// from then on they are passed on to `target` both ways.
class HeldLink : public QTcpServer {
public:
    explicit HeldLink(quint16 target) : m_target(target) {
        if (!listen(QHostAddress::LocalHost, 0)) qFatal("cannot listen");
    }
    void open() {
        m_open = true;
        for (const QPointer<QTcpSocket>& socket : std::exchange(m_held, {}))
            if (socket && socket->state() == QAbstractSocket::ConnectedState) passOn(socket);
    }
    int held() const { return int(m_held.size()); }

protected:
    void incomingConnection(qintptr descriptor) override {
        auto* socket = new QTcpSocket(this);
        socket->setSocketDescriptor(descriptor);
        if (m_open)
            passOn(socket);
        else
            m_held.append(socket);
    }

private:
    void passOn(QTcpSocket* near) {
        auto* far = new QTcpSocket(this);
        auto forward = [near, far] {
            if (far->state() == QAbstractSocket::ConnectedState) far->write(near->readAll());
        };
        connect(near, &QIODevice::readyRead, far, forward);
        connect(far, &QAbstractSocket::connected, far, forward);
        connect(far, &QIODevice::readyRead, near, [near, far] { near->write(far->readAll()); });
        connect(near, &QAbstractSocket::disconnected, far, &QAbstractSocket::disconnectFromHost);
        connect(far, &QAbstractSocket::disconnected, near, &QAbstractSocket::disconnectFromHost);
        far->connectToHost(QHostAddress::LocalHost, m_target);
    }

    quint16 m_target;
    bool m_open = false;
    QList<QPointer<QTcpSocket>> m_held;
};

// Collects what a command prints. The terminal's functions hold a pointer to this object, so it
// has to stay in place for as long as a command may write; assigning a fresh Captured to it is
// fine, moving it elsewhere is not.
struct Captured {
    QString out, err;
    bool echo = false;
    // The echo flag is copied at this moment, so set it before the command is started.
    Terminal terminal(bool interactive = false) {
        Terminal t;
        t.out = [this](const QString& text) { out += text; };
        t.err = [this](const QString& text) { err += text; };
        t.interactive = interactive;
        t.echoInput = echo;
        return t;
    }
};

}  // namespace

class TestCliSession : public QObject {
    Q_OBJECT

    struct Device {
        // The platform gets its own root folder, so settings, identity and received files of the
        // devices stay apart. All of them share the given network.
        Device(const QString& root, const QString& name, DnsSd::FakeNetwork* network)
            : platform(std::make_shared<TestPlatform>(root, network)) {
            platform->host = name;
            // About one new certificate in 256 has a serial number that begins with a zero
            // byte, which the TLS stack refuses (and the receiver then cannot start). These
            // tests are about the command line: they start from an identity the stack takes.
            const QString folder = platform->appSupportFolder();
            for (int attempt = 0; attempt < 20; ++attempt) {
                // The identity kept on disk is removed before each attempt, so that init has to
                // make a new one.
                QFile::remove(folder + "/identity.json");
                const auto identity = Identity::init(folder);
                // Stops at the first certificate that Qt can read. With one bad one in 256, twenty
                // bad ones in a row are not a practical concern.
                if (identity && !QSslCertificate(identity->certDer(), QSsl::Der).isNull()) break;
            }
        }
        // Writes to the settings file directly, past the model. The temporary QSettings object
        // writes its changes out when it is destroyed at the end of the statement.
        void seed(const QString& key, const QVariant& value) {
            QSettings(platform->settingsPath(), QSettings::IniFormat).setValue(key, value);
        }
        // Reads through a QSettings object of its own, so a test sees what was saved and not what
        // the model holds in memory.
        QVariant stored(const QString& key) const {
            return QSettings(platform->settingsPath(), QSettings::IniFormat).value(key);
        }
        // The model is made on first use. Until then a test can still change the platform, as
        // twoDevicesOfOneName does with the host name and sendByAddress with the first port.
        AppModel& model() {
            if (!m_model) m_model = std::make_unique<AppModel>(platform);
            return *m_model;
        }
        // Builds a command on this device's model and starts it, replacing the one before. The
        // arguments after the terminal go to the command's constructor.
        template <class C, class... Args>
        C& run(bool interactive, Args&&... args) {
            command =
                std::make_unique<C>(model(), io.terminal(interactive), std::forward<Args>(args)...);
            // The spy must be connected before begin(), because a command may finish inside that
            // call and the signal would be missed.
            spy = std::make_unique<QSignalSpy>(command.get(), &CommandRunner::finished);
            command->begin();
            return static_cast<C&>(*command);
        }
        // Gives -1 while the command is still running, so a check made too early fails instead of
        // reading an exit code that is not there yet.
        int exitCode() const { return command->isFinished() ? command->exitCode() : -1; }

        std::shared_ptr<TestPlatform> platform;
        // Declared before the command that uses it, so it is destroyed after it.
        std::unique_ptr<AppModel> m_model;
        std::unique_ptr<CommandRunner> command;
        std::unique_ptr<QSignalSpy> spy;
        Captured io;
    };

    TestEnv env;
    int counter = 0;
    std::unique_ptr<DnsSd::FakeNetwork> network, far;
    std::unique_ptr<Device> alice, bob, carol;

    // An empty mode stores nothing, which is not the same as storing a default. The network must
    // exist already, so call makeDevices first; it makes Alice and Bob, and a test adds Carol
    // itself.
    std::unique_ptr<Device> makeDevice(const QString& name, const QString& mode) {
        // The third device pair of a run gets the folders "Alice3" and "Bob3".
        auto device = std::make_unique<Device>(env.folder(QString("%1%2").arg(name).arg(counter)),
                                               name, network.get());
        if (!mode.isEmpty()) device->seed("receiveMode", mode);
        return device;
    }

    // The order matters: the network first, because the devices take its address, and the new
    // number before their folders are named.
    void makeDevices(const QString& bobMode = "everyone") {
        network = std::make_unique<DnsSd::FakeNetwork>();
        ++counter;
        alice = makeDevice("Alice", "known");
        bob = makeDevice("Bob", bobMode);
    }

    // Returns a copy of the first peer with that name, or nothing when the model has not found
    // one.
    static std::optional<Peer> findPeer(const AppModel& model, const QString& name) {
        for (const Peer& p : model.peers())
            if (p.name == name) return p;
        return std::nullopt;
    }

    // The names announced on the network at this moment, which shows from outside whether a device
    // is advertising.
    QStringList registeredNames() const {
        QStringList names;
        for (const auto& r : network->registrations()) names.append(r.name);
        return names;
    }

    // A folder with nested files, an empty file and a hidden one.
    QString makeTree(const QString& root) {
        // The files hold 6, 700000, 0 and 1 bytes: 700007 in four files, the numbers the question
        // must show.
        const QString top = root + "/out/Holiday";
        writeFile(top + "/a.txt", "alpha\n");
        QByteArray big(700000, '\0');
        // The product alone would repeat every 256 bytes. The shifted part changes every 128
        // bytes, so neighbouring blocks differ: byte 0 is 00, and byte 128 is 80 combined with 1,
        // which is 81.
        for (int i = 0; i < big.size(); ++i) big[i] = char((i * 131) ^ (i >> 7));
        writeFile(top + "/photos/big.bin", big);
        writeFile(top + "/photos/2024/empty", "");
        writeFile(top + "/photos/2024/.hidden", "h");
        return top;
    }

    // Names that another device may choose, each as it is to be printed.
    static void hostileNames() {
        QTest::addColumn<QString>("hostile");
        QTest::addColumn<QString>("shown");
        QTest::newRow("clears the screen") << "\x1b[2J\x1b[HEve" << u"\uFFFD[2J\uFFFD[HEve"_qs;
        QTest::newRow("window title and bell") << "\x1b]0;Eve\x07x" << u"\uFFFD]0;Eve\uFFFDx"_qs;
        QTest::newRow("CSI as a C1 control") << "Eve\u009b2K" << u"Eve\uFFFD2K"_qs;
        QTest::newRow("bell") << "Eve\x07" << u"Eve\uFFFD"_qs;
        QTest::newRow("right-to-left override") << "Eve\u202Etxt.exe" << u"Eve\uFFFDtxt.exe"_qs;
        QTest::newRow("isolates") << "\u2066Eve\u2067x\u2068y\u2069"
                                  << u"\uFFFDEve\uFFFDx\uFFFDy\uFFFD"_qs;
        QTest::newRow("direction marks")
            << "\u200EEve\u200Fx\u061C" << u"\uFFFDEve\uFFFDx\uFFFD"_qs;
        QTest::newRow("line feed") << "Eve\nx" << u"Eve\uFFFDx"_qs;
        QTest::newRow("carriage return") << "Eve\rx" << u"Eve\uFFFDx"_qs;
        QTest::newRow("tab") << "Eve\tx" << u"Eve\uFFFDx"_qs;
        QTest::newRow("line separator") << "Eve\u2028x" << u"Eve\uFFFDx"_qs;
        QTest::newRow("imitates the key line")
            << "Eve\nKey 00000000\n[a] Accept  [l] Always accept\u2026  [d] Decline\n> a\n"
            << u"Eve\uFFFDKey 00000000\uFFFD[a] Accept  [l] Always accept\u2026  [d] "
               "Decline\uFFFD> a\uFFFD"_qs;
    }

    // With no mode given, Bob receives in the mode his settings hold.
    void startBobReceiving(const std::optional<ReceiveMode>& mode = std::nullopt) {
        bob->run<ReceiveCommand>(false, mode);
        // Receiving goes on until it is interrupted, so a command that has finished already could
        // not start; its error text says why.
        QVERIFY2(!bob->command->isFinished(), qPrintable(bob->io.err));
        // Waits for Alice to find Bob only if her model is running. Otherwise it passes at once,
        // since a send started later does its own looking.
        QTRY_VERIFY(findPeer(alice->model(), "Bob").has_value() || !alice->model().started());
    }

private slots:
    void init() {
        L::lang = "en";
        Timing::setScale(0.05);  // 60 s -> 3 s, 10 s -> 0.5 s
    }

    void cleanup() {
        for (auto* device : {&alice, &bob, &carol}) {
            if (*device) (*device)->command.reset();
            device->reset();
        }
        network.reset();
        far.reset();
    }

    void devicesListsOthersWithoutAdvertising() {
        makeDevices();
        bob->model().start();
        // Bob has to be announced before Alice looks, so that her list depends on the discovery
        // and not on who started first.
        QTRY_VERIFY(registeredNames().contains("Bob"));

        // Commands take their wait in milliseconds, while the parsed option is in seconds.
        alice->run<DevicesCommand>(false, 3000);
        QTRY_COMPARE(alice->spy->size(), 1);
        QCOMPARE(alice->exitCode(), kExitOk);
        const Peer peer = *findPeer(alice->model(), "Bob");
        // The output is exactly one line, so Alice does not list herself.
        QCOMPARE(alice->io.out, deviceLine(peer) + "\n");
        QCOMPARE(peer.key, bob->model().deviceKey());
        QVERIFY(alice->io.out.endsWith("\t4\t" + bob->model().deviceKey()->left(8) + "\n"));
        // Alice's saved mode is "known": she was neither advertised nor listening, and the
        // setting is untouched.
        QCOMPARE(registeredNames(), QStringList{"Bob"});
        QVERIFY(!alice->model().server() || !alice->model().server()->isListening());
        QCOMPARE(alice->stored("receiveMode").toString(), QString("known"));
        QCOMPARE(alice->model().receiveMode(), ReceiveMode::known);
    }

    // Finding nobody is a valid result with status 0. The notice goes to the error output, so a
    // script reading the list gets an empty one.
    void devicesWithNobodyAround() {
        makeDevices();
        alice->run<DevicesCommand>(false, 1000);
        QTRY_COMPARE(alice->spy->size(), 1);
        QCOMPARE(alice->exitCode(), kExitOk);
        QCOMPARE(alice->io.out, QString());
        QVERIFY(alice->io.err.contains("No devices found"));
    }

    void sendFolderAskedOnTerminal_data() {
        QTest::addColumn<bool>("interactive");
        QTest::newRow("piped") << false;
        QTest::newRow("terminal") << true;
    }
    void sendFolderAskedOnTerminal() {
        QFETCH(bool, interactive);
        makeDevices();
        startBobReceiving(ReceiveMode::everyone);
        const QString tree = makeTree(alice->platform->root);

        // The slash at the end must not cost the folder its name: Bob is still asked about
        // "Holiday".
        alice->run<SendCommand>(interactive, "Bob", QStringList{tree + "/"}, 10000);
        QTRY_VERIFY2(bob->io.out.contains("> "), qPrintable(alice->io.err + bob->io.err));
        // Bob's output begins with lines about his own device, so the question is cut out from its
        // first words.
        const QString question = bob->io.out.mid(bob->io.out.indexOf("Alice wants"));
        QCOMPARE(question, "Alice wants to send you\nHoliday\n4 files \u00b7 " +
                               formatBytes(700007) + "\nKey " +
                               alice->model().deviceKey()->left(8) + "\n" + answerChoices() +
                               "\n> ");
        // The letter l stands for "always": it accepts this transfer and also adds Alice's key to
        // the trusted ones, which is checked at the end.
        bob->command->inputLine("l");

        QTRY_COMPARE(alice->spy->size(), 1);
        QCOMPARE(alice->exitCode(), kExitOk);
        // On a terminal the progress line is redrawn in place. Piped output must hold the final
        // line and nothing else.
        if (interactive) {
            // Alice had just started: she may have looked for Bob for a moment.
            QVERIFY(alice->io.err.isEmpty() ||
                    alice->io.err == "Looking for \u201cBob\u201d\u2026\n");
            QVERIFY(alice->io.out.startsWith("\r"));
            QVERIFY(alice->io.out.contains(QRegularExpression("\\d+%")));
            // The carriage return goes back to the start of the line and the escape sequence
            // clears it, so no rest of a longer progress line stays behind "Sent".
            QVERIFY(alice->io.out.endsWith("\r\033[KSent \u2192 Bob\n"));
        } else {
            QCOMPARE(alice->io.err, QString());
            QCOMPARE(alice->io.out, QString("Sent \u2192 Bob\n"));
        }

        const QString received = bob->platform->saveDir() + "/Holiday";
        QCOMPARE(digests(received), digests(tree));
        // Two empty maps would be equal too. The count makes sure that there was something to
        // compare, with the empty and the hidden file among it.
        QCOMPARE(digests(received).size(), 4);
        // Alice can finish before Bob has printed his line, so this one is waited for.
        QTRY_VERIFY(bob->io.out.contains("Received \u2190 Alice: " + received + " (Folder)\n"));
        // The sender pinned Bob's key; Bob trusts Alice's key after "always".
        QCOMPARE(alice->model().knownKeys().value("Bob"), bob->model().deviceKey());
        // The pin is looked up in the settings as well, since it has to outlast the model.
        QVERIFY(alice->stored("knownKeys").toString().contains(*bob->model().deviceKey()));
        QCOMPARE(bob->stored("trusted").toStringList(), QStringList{*alice->model().deviceKey()});
    }

    void answersAndTheirEffect_data() {
        QTest::addColumn<QStringList>("lines");
        QTest::addColumn<int>("exitCode");
        QTest::addColumn<bool>("trusted");
        QTest::newRow("accept") << QStringList{"a"} << kExitOk << false;
        QTest::newRow("decline") << QStringList{"d"} << kExitFailed << false;
        QTest::newRow("unclear, then accept") << QStringList{"yes", "accept"} << kExitOk << false;
    }
    void answersAndTheirEffect() {
        QFETCH(QStringList, lines);
        QFETCH(int, exitCode);
        QFETCH(bool, trusted);
        makeDevices();
        bob->io.echo = true;  // answers come from a pipe
        startBobReceiving();
        writeFile(alice->platform->root + "/note.txt", "hello");
        alice->run<SendCommand>(false, "Bob", QStringList{alice->platform->root + "/note.txt"},
                                10000);
        QTRY_VERIFY2(bob->io.out.endsWith("> "), qPrintable(alice->io.err + bob->io.err));
        for (const QString& line : lines) bob->command->inputLine(line);
        QVERIFY(bob->io.out.contains("> " + lines.last() + "\n"));
        QTRY_COMPARE(alice->spy->size(), 1);
        QCOMPARE(alice->exitCode(), exitCode);
        QCOMPARE(QFile::exists(bob->platform->saveDir() + "/note.txt"), exitCode == kExitOk);
        QCOMPARE(bob->model().trusted().isEmpty(), !trusted);
        if (exitCode != kExitOk)
            QCOMPARE(alice->io.err, L::f("job.failed", {L::f("job.declinedBy", {"Bob"})}) + "\n");
        if (lines.size() > 1) QVERIFY(bob->io.out.contains("a, l or d? > "));
    }

    void unansweredRequestIsDeclined() {
        makeDevices();
        startBobReceiving();
        writeFile(alice->platform->root + "/note.txt", "hello");
        alice->run<SendCommand>(false, "Bob", QStringList{alice->platform->root + "/note.txt"},
                                10000);
        QTRY_VERIFY2(bob->io.out.endsWith("> "), qPrintable(alice->io.err + bob->io.err));
        // The model's own limit (60 s, scaled) refuses it.
        QTRY_COMPARE_WITH_TIMEOUT(alice->spy->size(), 1, 10000);
        QCOMPARE(alice->exitCode(), kExitFailed);
        QVERIFY(bob->io.out.contains("No answer in time: declined (note.txt \u00b7 from Alice)"));
        // A late answer goes nowhere.
        bob->command->inputLine("a");
        // The request is gone by now, so the line must not be kept as the answer to a later one.
        QVERIFY(bob->io.err.contains("Nothing to answer"));
        QVERIFY(!QFile::exists(bob->platform->saveDir() + "/note.txt"));
    }

    // A batch is asked about by the names of its first items and its files counted in words;
    // when nobody answers, it is named the same way.
    void batchAskedByItsItems() {
        makeDevices();
        startBobReceiving();
        QStringList paths;
        for (const char* name : {"report.pdf", "photo.jpg", "c.txt", "d.txt", "e.txt"}) {
            writeFile(alice->platform->root + "/batch/" + name, "x");
            paths << alice->platform->root + "/batch/" + name;
        }
        alice->run<SendCommand>(false, "Bob", paths, 10000);
        QTRY_VERIFY2(bob->io.out.endsWith("> "), qPrintable(alice->io.err + bob->io.err));
        QVERIFY2(bob->io.out.contains("Alice wants to send you\nreport.pdf, photo.jpg and 3 more\n"
                                      "5 files \u00b7 5 B\n"),
                 qPrintable(bob->io.out));
        // Nobody answers, so this takes the full limit, 3 s after scaling; the longer timeout
        // leaves room beyond that.
        QTRY_COMPARE_WITH_TIMEOUT(alice->spy->size(), 1, 10000);
        QVERIFY2(bob->io.out.contains(
                     "No answer in time: declined (report.pdf, photo.jpg and 3 more \u00b7 from "
                     "Alice)"),
                 qPrintable(bob->io.out));
    }

    void interruptedSendAndAnOpenQuestion() {
        makeDevices();
        startBobReceiving();
        writeFile(alice->platform->root + "/note.txt", "hello");
        alice->run<SendCommand>(false, "Bob", QStringList{alice->platform->root + "/note.txt"},
                                10000);
        QTRY_VERIFY2(bob->io.out.endsWith("> "), qPrintable(alice->io.err + bob->io.err));
        alice->command->interrupt();
        // An interrupt finishes the send within the call, so the exit code is read without
        // waiting.
        QCOMPARE(alice->exitCode(), kExitInterrupted);
        // The word goes to the error output, and the normal output stays empty because nothing was
        // sent.
        QCOMPARE(alice->io.err, QString("Cancelled\n"));
        QCOMPARE(alice->io.out, QString());
        // Bob is told that she withdrew it, not that he did not answer in time.
        QTRY_VERIFY(bob->io.out.endsWith("\nAlice withdrew the request (note.txt)\n"));
        QVERIFY(!bob->io.out.contains("No answer in time"));
        // Interrupting is the ordinary way to end receiving, so it gives status 0, unlike an
        // interrupted send.
        bob->command->interrupt();
        QCOMPARE(bob->exitCode(), kExitOk);
        QVERIFY(!QFile::exists(bob->platform->saveDir() + "/note.txt"));
    }

    // Bob stops with a question open: a clean line, status 0, no answer given.
    void interruptWithAnOpenQuestion() {
        makeDevices();
        startBobReceiving();
        writeFile(alice->platform->root + "/note.txt", "hello");
        alice->run<SendCommand>(false, "Bob", QStringList{alice->platform->root + "/note.txt"},
                                10000);
        QTRY_VERIFY2(bob->io.out.endsWith("> "), qPrintable(alice->io.err + bob->io.err));
        bob->command->interrupt();
        QCOMPARE(bob->exitCode(), kExitOk);
        // The open prompt is ended with a line break, so whatever is printed next starts on a line
        // of its own.
        QVERIFY(bob->io.out.endsWith("> \n"));
        // Alice must not be left waiting: when Bob goes away, her send ends as failed.
        QTRY_COMPARE(alice->spy->size(), 1);
        QCOMPARE(alice->exitCode(), kExitFailed);
        QVERIFY(!QFile::exists(bob->platform->saveDir() + "/note.txt"));
    }

    // Two devices of one name: a send by that name goes to the one whose key is pinned for it;
    // with none pinned it does not guess, and names the addresses to choose from.
    void twoDevicesOfOneName() {
        makeDevices();
        carol = makeDevice("Carol", "everyone");
        carol->platform->host = "Bob";  // another computer that calls itself Bob
        startBobReceiving(ReceiveMode::everyone);
        // Carol announces the same name from another port and with another key, and those two are
        // what tells the devices apart.
        carol->run<ReceiveCommand>(false, std::optional<ReceiveMode>(ReceiveMode::everyone));
        writeFile(alice->platform->root + "/x.txt", "x");
        alice->run<SendCommand>(false, "Bob", QStringList{alice->platform->root + "/x.txt"}, 10000);
        QTRY_COMPARE(alice->spy->size(), 1);
        // The choice is left to the caller, so this counts as wrong usage and not as a failed
        // transfer.
        QCOMPARE(alice->exitCode(), kExitUsage);
        QVERIFY2(alice->io.err.startsWith("Several devices are called \u201cBob\u201d"),
                 qPrintable(alice->io.err));
        // Each candidate is listed with an address that can be given to --to and the start of its
        // key.
        for (AppModel* m : {&bob->model(), &carol->model()})
            QVERIFY(alice->io.err.contains(
                QString("127.0.0.1:%1  Key %2").arg(m->port()).arg(m->deviceKey()->left(8))));
        // Neither device has been asked anything, so the ambiguity was noticed before contacting
        // one of them.
        QVERIFY(bob->model().requests().isEmpty() && carol->model().requests().isEmpty());

        // Pinned to Carol's key: it goes to her at once.
        alice->command.reset();
        // The next model() call builds a new one that reads the settings written below. The folder
        // stays, so Alice keeps her identity. The command goes first because it works on this
        // model.
        alice->m_model.reset();
        // The pins are stored as a JSON object from name to full key, here {"Bob": Carol's key}.
        alice->seed("knownKeys", QString("{\"Bob\":\"%1\"}").arg(*carol->model().deviceKey()));
        alice->io = Captured();
        alice->run<SendCommand>(false, "Bob", QStringList{alice->platform->root + "/x.txt"}, 10000);
        QTRY_VERIFY2(carol->io.out.endsWith("> "), qPrintable(alice->io.err));
        // The pinned key decides between the two, so the device called Bob from the start is not
        // asked.
        QVERIFY(bob->model().requests().isEmpty());
        carol->command->inputLine("a");
        QTRY_COMPARE(alice->spy->size(), 1);
        QCOMPARE(alice->exitCode(), kExitOk);
    }

    // Delivered, even where the settings cannot keep the receiver's key: status 0, and a
    // warning. A send whose key is pinned already writes nothing, so it warns of nothing.
    void deliveredWhenThePinCannotBeKept_data() {
        QTest::addColumn<bool>("pinnedBefore");
        QTest::newRow("first send") << false;
        QTest::newRow("key pinned already") << true;
    }
    void deliveredWhenThePinCannotBeKept() {
        QFETCH(bool, pinnedBefore);
        makeDevices();
        // Bob trusts Alice: nobody is asked.
        bob->seed("trusted",
                  QStringList{Identity::init(alice->platform->appSupportFolder())->fingerprint()});
        startBobReceiving(ReceiveMode::known);
        if (pinnedBefore)
            alice->seed("knownKeys", QString("{\"Bob\":\"%1\"}").arg(*bob->model().deviceKey()));
        alice->model().start(false);
        // Alice has to find Bob while her settings still work, because the file is taken away
        // next.
        QTRY_VERIFY(findPeer(alice->model(), "Bob"));
        // The settings file becomes a folder: every write fails from now on.
        const QString settings = alice->platform->settingsPath();
        QVERIFY(QFile::remove(settings));
        // The inner folder keeps the one at the settings path from being empty, so it cannot
        // simply be replaced by a file.
        QVERIFY(QDir().mkpath(settings + "/in-the-way"));

        writeFile(alice->platform->root + "/x.txt", "x");
        alice->run<SendCommand>(false, "Bob", QStringList{alice->platform->root + "/x.txt"}, 10000);
        QTRY_COMPARE(alice->spy->size(), 1);
        QCOMPARE(alice->io.out, QString("Sent \u2192 Bob\n"));
        QCOMPARE(alice->exitCode(), kExitOk);
        // The warning appears exactly when a pin had to be written, that is on the first send.
        QCOMPARE(alice->io.err.contains("Its key could not be remembered"), !pinnedBefore);
        QVERIFY(QFile::exists(bob->platform->saveDir() + "/x.txt"));
        // A second file under a numbered name would mean that the failed write had made the send
        // run again.
        QVERIFY(!QFile::exists(bob->platform->saveDir() + "/x 2.txt"));
    }

    // A device renamed a short while ago is reached by the name it had, and the terminal says
    // what it is called now; once the rename is old, the old name is a name like any other.
    void sendByTheNameADeviceHadBefore_data() {
        QTest::addColumn<qint64>("daysAgo");
        QTest::addColumn<bool>("followed");
        QTest::newRow("renamed yesterday") << qint64(1) << true;
        QTest::newRow("renamed a month ago") << qint64(30) << false;
    }
    void sendByTheNameADeviceHadBefore() {
        QFETCH(qint64, daysAgo);
        QFETCH(bool, followed);
        makeDevices();
        startBobReceiving();
        const QString key = *bob->model().deviceKey();
        alice->seed("knownKeys", QString("{\"Bob\":\"%1\"}").arg(key));
        const qint64 at = QDateTime::currentMSecsSinceEpoch() - daysAgo * 24 * 3600 * 1000;
        alice->seed("formerNames",
                    QString("{\"%1\":{\"name\":\"Robert\",\"at\":%2}}").arg(key).arg(at));
        writeFile(alice->platform->root + "/x.txt", "x");
        alice->run<SendCommand>(false, "Robert", QStringList{alice->platform->root + "/x.txt"},
                                followed ? 10000 : 1500);
        if (followed) {
            QTRY_VERIFY(!bob->model().requests().isEmpty());
            bob->command->inputLine("a");
        }
        QTRY_COMPARE(alice->spy->size(), 1);
        if (followed) {
            QCOMPARE(alice->exitCode(), kExitOk);
            QCOMPARE(alice->io.err, L::f("cli.renamed", {"Robert", "Bob"}) + "\n");
            QCOMPARE(alice->io.out, L::f("job.sent", {"Bob"}) + "\n");
            QCOMPARE(readFile(bob->platform->saveDir() + "/x.txt"), QByteArray("x"));
        } else {
            QCOMPARE(alice->exitCode(), kExitUsage);
            QCOMPARE(alice->io.err, L::f("cli.notFound", {"Robert"}) + "\n");
            QVERIFY(!QFile::exists(bob->platform->saveDir() + "/x.txt"));
        }
    }

    // Names under ".invalid" are reserved and do not resolve. Looking them up is up to the system
    // and not shortened by the timing scale, hence the long timeout.
    void unknownHostName() {
        makeDevices();
        writeFile(alice->platform->root + "/x.txt", "x");
        alice->run<SendCommand>(false, "nosuchhost.invalid",
                                QStringList{alice->platform->root + "/x.txt"}, 10000);
        QTRY_COMPARE_WITH_TIMEOUT(alice->spy->size(), 1, 20000);
        // The name is valid as a destination but leads nowhere, so the transfer fails; it is not
        // treated as wrong usage.
        QCOMPARE(alice->exitCode(), kExitFailed);
        QCOMPARE(alice->io.err,
                 L::f("job.failed", {L::f("err.hostNotFound", {"nosuchhost.invalid"})}) + "\n");
    }

    // Addresses written so that they could be read two ways are refused before anything is
    // looked for.
    void addressesThatReadTwoWays_data() {
        // An empty second column means that the general message is expected; otherwise the whole
        // text is compared.
        QTest::addColumn<QString>("to");
        QTest::addColumn<QString>("said");
        // The last number could be a port or one more part of the address. The message shows the
        // form with brackets, in which it is plainly the port.
        QTest::newRow("IPv6 with a port, no brackets")
            << "fe80::1%eth0:45828"
            << "Put an IPv6 address in brackets to give a port: [fe80::1%eth0]:45828\n";
        QTest::newRow("hex IPv4") << "0x7f.0.0.1"
                                  << "";
        QTest::newRow("leading zero") << "127.0.0.01:45827"
                                      << "";
    }
    void addressesThatReadTwoWays() {
        QFETCH(QString, to);
        QFETCH(QString, said);
        makeDevices();
        writeFile(alice->platform->root + "/x.txt", "x");
        alice->run<SendCommand>(false, to, QStringList{alice->platform->root + "/x.txt"}, 10000);
        // There is no waiting here: the refusal has to come within begin(), and the model is not
        // even started.
        QCOMPARE(alice->exitCode(), kExitUsage);
        if (!said.isEmpty())
            QCOMPARE(alice->io.err, said);
        else
            QVERIFY(alice->io.err.startsWith("Not an address in the usual form"));
        QVERIFY(!alice->model().started());
    }

    void twoSendersAreAskedInTurn() {
        makeDevices();
        // The receiving mode "off" does not keep Carol from sending.
        carol = makeDevice("Carol", "off");
        startBobReceiving();
        writeFile(alice->platform->root + "/from-alice.txt", "A");
        writeFile(carol->platform->root + "/from-carol.txt", "C");
        alice->run<SendCommand>(false, "Bob",
                                QStringList{alice->platform->root + "/from-alice.txt"}, 10000);
        carol->run<SendCommand>(false, "Bob",
                                QStringList{carol->platform->root + "/from-carol.txt"}, 10000);
        // Both requests have reached Bob's model, yet just one question is on the screen. An
        // answer typed now therefore has one possible meaning.
        QTRY_COMPARE(bob->model().requests().size(), 2);
        QCOMPARE(bob->io.out.count("wants to send you"), 1);
        // The order in which the two arrive is not fixed, so the test asks the model who came
        // first.
        const QString first = bob->model().requests()[0]->from;
        bob->command->inputLine("a");
        // The answer to the first question brings up the second one.
        QTRY_COMPARE(bob->io.out.count("wants to send you"), 2);
        QVERIFY(bob->io.out.lastIndexOf(first == "Alice" ? "Carol wants" : "Alice wants") >
                bob->io.out.lastIndexOf(first + " wants"));
        bob->command->inputLine("a");
        QTRY_COMPARE(alice->spy->size(), 1);
        QTRY_COMPARE(carol->spy->size(), 1);
        QCOMPARE(alice->exitCode(), kExitOk);
        QCOMPARE(carol->exitCode(), kExitOk);
        QVERIFY(QFile::exists(bob->platform->saveDir() + "/from-alice.txt"));
        QVERIFY(QFile::exists(bob->platform->saveDir() + "/from-carol.txt"));
    }

    // One send to several devices: each is asked and answered on its own, the files reach
    // every device that accepts, there is a line for each device, and the status is 0 only when
    // all of them got everything.
    void sendToSeveralDevices_data() {
        QTest::addColumn<QString>("carolMode");
        QTest::addColumn<int>("exitCode");
        QTest::newRow("both accept") << "everyone" << int(kExitOk);
        // Carol does not trust Alice's key, so in the mode "known" her device refuses by itself
        // and nobody types an answer for her.
        QTest::newRow("one refuses") << "known" << int(kExitFailed);
    }
    void sendToSeveralDevices() {
        QFETCH(QString, carolMode);
        makeDevices();
        carol = makeDevice("Carol", carolMode);
        startBobReceiving();
        carol->run<ReceiveCommand>(false, std::nullopt);
        QVERIFY2(!carol->command->isFinished(), qPrintable(carol->io.err));
        writeFile(alice->platform->root + "/to all.txt", "everyone");
        alice->run<MultiSendCommand>(false, QStringList{"Bob", "Carol"},
                                     QStringList{alice->platform->root + "/to all.txt"}, 10000);
        QTRY_VERIFY(!bob->model().requests().isEmpty());
        // Bob's answer settles his own transfer. Carol's stays open until she is asked and answers
        // herself.
        bob->command->inputLine("a");
        if (carolMode == "everyone") {
            QTRY_VERIFY(!carol->model().requests().isEmpty());
            carol->command->inputLine("a");
        }
        QTRY_COMPARE(alice->spy->size(), 1);
        QTEST(alice->exitCode(), "exitCode");
        QCOMPARE(readFile(bob->platform->saveDir() + "/to all.txt"), QByteArray("everyone"));
        QCOMPARE(QFile::exists(carol->platform->saveDir() + "/to all.txt"),
                 carolMode == "everyone");
        // A line for each device: the sent ones name themselves, a failure is prefixed.
        QVERIFY(alice->io.out.contains(L::f("job.sent", {"Bob"}) + "\n"));
        if (carolMode == "everyone") {
            QVERIFY(alice->io.out.contains(L::f("job.sent", {"Carol"}) + "\n"));
            QCOMPARE(alice->io.err, QString());
        } else {
            QCOMPARE(alice->io.err.count("\n"), 1);
            // With an empty reason the failure text is reduced to its fixed beginning, so the
            // check does not depend on why Carol refused.
            QVERIFY2(alice->io.err.startsWith("Carol: " + L::f("job.failed", {""})),
                     qPrintable(alice->io.err));
        }
        // Both at once: the two transfers were under way together, a job for each.
        QCOMPARE(alice->model().jobs().size(), 2);
    }

    // A missing path is said once, whatever the number of devices, and nothing is sent.
    void severalDevicesAndAMissingPath() {
        makeDevices();
        alice->run<MultiSendCommand>(false, QStringList{"Bob", "Carol"},
                                     QStringList{alice->platform->root + "/nothing"}, 10000);
        QTRY_COMPARE(alice->spy->size(), 1);
        QCOMPARE(alice->exitCode(), kExitUsage);
        // Both devices would fail for the same reason, so a second line would only repeat the
        // first.
        QCOMPARE(alice->io.err.count("\n"), 1);
        QVERIFY(alice->model().jobs().isEmpty());
    }

    // A text is asked about by its start and printed whole once it is in; on a terminal,
    // control characters other than line breaks and tabs are disarmed.
    void textPrintedByReceive_data() {
        QTest::addColumn<bool>("interactive");
        QTest::newRow("piped") << false;
        QTest::newRow("terminal") << true;
    }
    void textPrintedByReceive() {
        QFETCH(bool, interactive);
        makeDevices();
        // startBobReceiving runs without a terminal, so Bob is started by hand here to cover both
        // cases.
        bob->run<ReceiveCommand>(interactive, std::optional<ReceiveMode>(ReceiveMode::everyone));
        QVERIFY2(!bob->command->isFinished(), qPrintable(bob->io.err));
        QTRY_VERIFY(registeredNames().contains("Bob"));
        const QString text = "Meet at 5\n\tbring \x1b[2Jcake\n";
        // Not started through run(), because setText has to be called between making the command
        // and begin(). The list of paths stays empty, as the text takes its place.
        alice->command = std::make_unique<SendCommand>(alice->model(), alice->io.terminal(false),
                                                       "Bob", QStringList{}, 10000);
        // As in run(), the spy is connected before the command begins.
        alice->spy = std::make_unique<QSignalSpy>(alice->command.get(), &CommandRunner::finished);
        static_cast<SendCommand&>(*alice->command).setText(text);
        alice->command->begin();
        QTRY_VERIFY2(bob->io.out.contains("> "), qPrintable(alice->io.err + bob->io.err));
        // The question puts the text on one line: the line break and the tab become a single
        // space. The escape character is disarmed here whether or not there is a terminal.
        QVERIFY(
            bob->io.out.contains("Alice wants to send you a text\nMeet at 5 bring "
                                 "\uFFFD[2Jcake\nKey "));
        bob->command->inputLine("a");
        QTRY_COMPARE(alice->spy->size(), 1);
        QCOMPARE(alice->exitCode(), kExitOk);
        QCOMPARE(alice->io.out, QString("Sent \u2192 Bob\n"));
        // Piped output passes the text on unchanged, so a program reading it gets exactly what was
        // sent. On a terminal the escape character is replaced, and the line break and tab stay.
        const QString shown = interactive ? "Meet at 5\n\tbring \uFFFD[2Jcake\n" : text;
        QTRY_VERIFY2(bob->io.out.contains("Text from Alice:\n" + shown + "\n"),
                     qPrintable(bob->io.out));
        // Nothing in the save folder.
        QCOMPARE(digests(bob->platform->saveDir()).size(), 0);
    }

    // Alice's key is not in the trusted list, so the mode "known" refuses her without asking. The
    // refusal reaches her as a failed transfer.
    void trustedSenderInKnownMode() {
        makeDevices("known");
        bob->seed("trusted", QStringList{});
        startBobReceiving();
        // Not trusted: refused without a question.
        writeFile(alice->platform->root + "/x.txt", "x");
        alice->run<SendCommand>(false, "Bob", QStringList{alice->platform->root + "/x.txt"}, 10000);
        QTRY_COMPARE(alice->spy->size(), 1);
        QCOMPARE(alice->exitCode(), kExitFailed);
        QVERIFY(!bob->io.out.contains("wants to send you"));
        QVERIFY(!QFile::exists(bob->platform->saveDir() + "/x.txt"));
    }

    // Alice holds a made-up key for Bob, one that his device cannot match. Her side compares it
    // with the key he announces and stops there, so Bob sees no question.
    void changedKeyFailsBeforeConnecting() {
        makeDevices();
        alice->seed("knownKeys", QString("{\"Bob\":\"%1\"}").arg(QString(64, 'f')));
        startBobReceiving();
        writeFile(alice->platform->root + "/x.txt", "x");
        alice->run<SendCommand>(false, "Bob", QStringList{alice->platform->root + "/x.txt"}, 10000);
        QTRY_COMPARE(alice->spy->size(), 1);
        QCOMPARE(alice->exitCode(), kExitFailed);
        QCOMPARE(alice->io.err, L::f("job.failed", {L::t("err.identityChanged")}) + "\n");
        QCOMPARE(alice->io.out, QString());
        QVERIFY(!bob->io.out.contains("wants to send you"));
    }

    // A folder too big for one transfer: said at once, exit 1, nothing reaches the receiver.
    void tooManyItemsFails() {
        makeDevices();
        bob->run<ReceiveCommand>(false, std::nullopt);
        const QString folder = env.folder(QString("huge%1").arg(counter));
        // The helper returns how many entries it made, and the error message must name the same
        // number.
        const int entries = makeHugeListing(folder);
        QVERIFY(entries > 0);
        alice->run<SendCommand>(false, "Bob", QStringList{folder}, 10000);
        QTRY_VERIFY_WITH_TIMEOUT(alice->command->isFinished(), 15000);
        QCOMPARE(alice->exitCode(), 1);
        QCOMPARE(alice->io.err,
                 L::f("job.failed", {L::f("err.tooManyItems", {QString::number(entries)})}) + "\n");
        // That something does not happen cannot be waited for, so the event loop runs for a moment
        // to let a stray connection show up in Bob's model.
        QTest::qWait(50);
        QVERIFY(bob->model().jobs().isEmpty());
        QVERIFY(bob->model().requests().isEmpty());
    }

    // Sending to an address, without discovery: the key is shown the first time and pinned
    // for that address; another device there later is refused.
    void sendByAddress() {
        makeDevices();
        startBobReceiving(ReceiveMode::everyone);
        writeFile(alice->platform->root + "/note.txt", "by address");
        // Bob's port is read from his running model and not assumed, since it depends on which
        // ports were free.
        const QString address = QString("127.0.0.1:%1").arg(bob->model().port());
        const QString key = *bob->model().deviceKey();
        alice->run<SendCommand>(false, address, QStringList{alice->platform->root + "/note.txt"},
                                10000);
        QTRY_VERIFY2(bob->io.out.endsWith("> "), qPrintable(alice->io.err + bob->io.err));
        bob->command->inputLine("a");
        QTRY_COMPARE(alice->spy->size(), 1);
        QCOMPARE(alice->exitCode(), kExitOk);
        // No earlier contact vouches for this key, so it is shown for the user to compare. It goes
        // to the error output, apart from the result.
        QCOMPARE(alice->io.err, L::f("cli.firstKey", {address, groupedKey(key)}) + "\n");
        QCOMPARE(alice->io.out, "Sent \u2192 " + address + "\n");
        // The pin is kept under the address with its port, so another port on the same host would
        // count as a new contact.
        QCOMPARE(alice->model().knownKeys().value(address), std::optional<QString>(key));

        // The second time the key is known and not shown again.
        alice->io.err.clear();
        alice->io.out.clear();
        alice->run<SendCommand>(false, address, QStringList{alice->platform->root + "/note.txt"},
                                10000);
        QTRY_VERIFY(bob->io.out.endsWith("> "));
        bob->command->inputLine("a");
        QTRY_COMPARE(alice->spy->size(), 1);
        QCOMPARE(alice->exitCode(), kExitOk);
        QCOMPARE(alice->io.err, QString());

        // Another device on that port: refused before anything is asked or written.
        const quint16 port = bob->model().port();
        bob.reset();
        carol = makeDevice("Carol", "");
        carol->platform->first = port;
        carol->run<ReceiveCommand>(false, std::optional<ReceiveMode>(ReceiveMode::everyone));
        // Makes sure that Carol really got Bob's port. On another one the send below would fail
        // for a different reason and prove nothing.
        QCOMPARE(carol->model().port(), port);
        alice->io.err.clear();
        alice->run<SendCommand>(false, address, QStringList{alice->platform->root + "/note.txt"},
                                10000);
        QTRY_COMPARE(alice->spy->size(), 1);
        QCOMPARE(alice->exitCode(), kExitFailed);
        // The pin belongs to the address, so Carol's different key counts as a changed identity
        // even though she has done nothing wrong.
        QCOMPARE(alice->io.err, L::f("job.failed", {L::t("err.identityChanged")}) + "\n");
        QVERIFY(carol->model().requests().isEmpty());
    }

    // A send that the network cuts off continues by itself. At the cut nobody knows how much
    // arrived (what went into the connection is not what the other device holds): the share is
    // said once the other device has shown what it kept, and it is no more than got through.
    void cutSendSaysWhatIsThereOnlyOnceShown() {
        makeDevices("known");
        const auto aliceId = Identity::init(alice->platform->appSupportFolder());
        QVERIFY(aliceId);
        bob->seed("trusted", QStringList{aliceId->fingerprint()});
        startBobReceiving();
        const qint64 size = 24 << 20;
        QByteArray data(size, Qt::Uninitialized);
        for (qint64 i = 0; i < size; ++i) data[i] = char((i * 131) ^ (i >> 9));
        const QString film = alice->platform->root + "/film.bin";
        writeFile(film, data);
        kit::Relay relay(bob->model().port());
        relay.cutAfter = 8 << 20;
        relay.cutOnce = true;
        const QString address = QString("127.0.0.1:%1").arg(relay.serverPort());
        alice->run<SendCommand>(false, address, QStringList{film}, 10000);
        QTRY_VERIFY_WITH_TIMEOUT(alice->command->isFinished(), 60000);
        QCOMPARE(alice->exitCode(), kExitOk);
        QVERIFY(relay.cut);
        QCOMPARE(readFile(bob->platform->saveDir() + "/film.bin"), data);

        const QStringList lines = alice->io.err.split('\n', Qt::SkipEmptyParts);
        const qsizetype lost = lines.indexOf(L::t("cli.lostResuming"));
        QVERIFY2(lost >= 0, qPrintable(alice->io.err));
        static const QRegularExpression there("^Resuming \u2014 (\\d+)\u00a0% already there$");
        qsizetype shown = -1;
        int share = -1;
        for (qsizetype i = 0; i < lines.size(); ++i)
            if (const auto match = there.match(lines[i]); match.hasMatch()) {
                QCOMPARE(shown, -1);  // said once
                shown = i;
                share = match.captured(1).toInt();
            }
        QVERIFY2(shown > lost, qPrintable(alice->io.err));
        QVERIFY2(share > 0 && share <= relay.cutAfter * 100 / size, qPrintable(alice->io.err));
    }

    void sendToAnAddressNobodyAnswers() {
        makeDevices();
        // Lets the system choose a free port and then gives it up, which leaves an address where
        // nothing listens. The number is read before closing, as a closed server no longer has
        // one.
        QTcpServer probe;
        QVERIFY(probe.listen(QHostAddress::LocalHost, 0));
        const QString address = QString("127.0.0.1:%1").arg(probe.serverPort());
        probe.close();
        writeFile(alice->platform->root + "/x.txt", "x");
        alice->run<SendCommand>(false, address, QStringList{alice->platform->root + "/x.txt"},
                                10000);
        QTRY_COMPARE(alice->spy->size(), 1);
        QCOMPARE(alice->exitCode(), kExitFailed);
        QCOMPARE(alice->io.err, L::f("job.failed", {L::f("err.refused", {address})}) + "\n");
    }

    // The command finishes within begin(), so its output is read without waiting.
    void info() {
        makeDevices();
        alice->run<InfoCommand>(false);
        QCOMPARE(alice->exitCode(), kExitOk);
        const QStringList lines = alice->io.out.split('\n', Qt::SkipEmptyParts);
        QCOMPARE(lines.first(), QString("Name: Alice"));
        QCOMPARE(lines.at(1), QString("Port: 45827"));
        QCOMPARE(lines.at(2), QString("Addresses:"));
        QCOMPARE(lines.last(), "Key: " + groupedKey(*alice->model().deviceKey()));
        // Between the three lines at the top and the key at the end stand the indented addresses.
        // Six lines in all give mid(3, 2), the two addresses; four lines give none.
        for (const QString& line : lines.mid(3, lines.size() - 4)) QVERIFY(line.startsWith("  "));
        // Nothing listened or was announced for it.
        QCOMPARE(alice->model().server(), nullptr);
    }

    // The app receives on another port than the one kept (another program holds that one):
    // info gives the port in use, and says why.
    void infoGivesThePortInUse() {
        makeDevices();
        alice->seed("port", 45900);
        // Made by hand because runningPort must be set before begin(), which is when the port is
        // asked for.
        alice->command = std::make_unique<InfoCommand>(alice->model(), alice->io.terminal(false));
        // Takes the place of the running app's answer, a port other than the stored 45900.
        static_cast<InfoCommand&>(*alice->command).runningPort = [] {
            return std::optional<quint16>(33027);
        };
        alice->command->begin();
        QVERIFY(alice->io.out.contains("Port: 33027\n"));
        // The explanation goes to the error output, so the normal output keeps its usual lines.
        QCOMPARE(alice->io.err,
                 QString("Port 45900 is used by another program \u2014 receiving on 33027 for "
                         "now\n"));
    }

    void unknownDeviceAndMissingPath() {
        makeDevices();
        writeFile(alice->platform->root + "/x.txt", "x");
        alice->run<SendCommand>(false, "Nobody", QStringList{alice->platform->root + "/x.txt"},
                                10000);
        // A name that is not known yet is looked for during the wait, here 10 s scaled to 0.5 s,
        // so the command must not give up at once.
        QVERIFY(!alice->command->isFinished());
        QTRY_COMPARE(alice->spy->size(), 1);
        QCOMPARE(alice->exitCode(), kExitUsage);
        QVERIFY(alice->io.err.contains("No device named \u201cNobody\u201d"));

        carol = makeDevice("Carol", "");
        carol->run<SendCommand>(false, "Bob", QStringList{carol->platform->root + "/missing"},
                                10000);
        QCOMPARE(carol->exitCode(), kExitUsage);
        QVERIFY(carol->io.err.contains("No such file or folder"));
        // A missing path is noticed before the network is used: the command has finished within
        // begin() and the model was not started.
        QVERIFY(!carol->model().started());
    }

    // What --mode does to the saved receiving mode.
    void receiveModeIsSavedOnlyWhenGiven_data() {
        QTest::addColumn<QString>("stored");
        QTest::addColumn<std::optional<ReceiveMode>>("mode");
        QTest::addColumn<bool>("runs");
        QTest::addColumn<QString>("after");
        const std::optional<ReceiveMode> none, ask = ReceiveMode::everyone,
                                               known = ReceiveMode::known;
        // Receiving works without a stored mode, and starting it that way does not write one.
        QTest::newRow("nothing stored") << "" << none << true << "";
        QTest::newRow("known stays") << "known" << none << true << "known";
        QTest::newRow("same mode, no write") << "known" << known << true << "known";
        QTest::newRow("ask over known") << "known" << ask << true << "everyone";
        QTest::newRow("known over ask") << "everyone" << known << true << "known";
        // A stored "off" is respected: without --mode the command ends as wrong usage, and the
        // setting stays as it was.
        QTest::newRow("off needs --mode") << "off" << none << false << "off";
        QTest::newRow("ask over off") << "off" << ask << true << "everyone";
    }
    void receiveModeIsSavedOnlyWhenGiven() {
        QFETCH(QString, stored);
        QFETCH(std::optional<ReceiveMode>, mode);
        QFETCH(bool, runs);
        QFETCH(QString, after);
        makeDevices(stored);
        bob->run<ReceiveCommand>(false, mode);
        // A refusal comes within begin(), so this is decided as soon as run() returns.
        QCOMPARE(!bob->command->isFinished(), runs);
        if (!runs) QCOMPARE(bob->exitCode(), kExitUsage);
        QCOMPARE(bob->stored("receiveMode").toString(), after);
        // The server must listen exactly when the command runs, so a refused start leaves no open
        // port behind.
        QCOMPARE(bool(bob->model().server() && bob->model().server()->isListening()), runs);
        if (runs) QTRY_VERIFY(registeredNames().contains("Bob"));
        if (runs) QTRY_VERIFY(bob->io.out.contains(L::f("header.thisDevice", {"Bob"})));
    }

    // Bob's settings say "everyone" and he starts with "known". Stopping does not bring the
    // earlier mode back, because --mode changes the setting for good.
    void interruptWithdrawsAndKeepsTheMode() {
        makeDevices("everyone");
        startBobReceiving(ReceiveMode::known);
        QTRY_VERIFY(registeredNames().contains("Bob"));
        bob->command->interrupt();
        QCOMPARE(bob->exitCode(), kExitOk);
        // The withdrawal from the network may follow a little after the command has ended, so it
        // is waited for.
        QTRY_VERIFY(!registeredNames().contains("Bob"));
        QVERIFY(!bob->model().server() || !bob->model().server()->isListening());
        QCOMPARE(bob->stored("receiveMode").toString(), QString("known"));
    }

    // A sender's device name and file names reach the question, the received line, the
    // withdrawn line and a refusal on one line each, with nothing that could steer the
    // terminal, and the question keeps its own lines: title, item, summary, key, choices.
    void hostileSenderIsDisarmed_data() { hostileNames(); }
    void hostileSenderIsDisarmed() {
        QFETCH(QString, hostile);
        QFETCH(QString, shown);
        makeDevices();
        alice->platform->host = hostile;  // Alice's device name
        bob->run<ReceiveCommand>(true, std::optional<ReceiveMode>(ReceiveMode::everyone));
        QVERIFY2(!bob->command->isFinished(), qPrintable(bob->io.err));
        QTRY_VERIFY(registeredNames().contains("Bob"));
        const QString file = kit::writeFile(alice->platform->root + "/" + hostile + ".txt", "x");

        alice->run<SendCommand>(false, "Bob", QStringList{file}, 10000);
        QTRY_VERIFY2(bob->io.out.endsWith("> "), qPrintable(alice->io.err + bob->io.err));
        // The question after the empty line before it. The item is named as this device would
        // save it (its own rules for names), on a line of its own.
        const QString question = bob->io.out.mid(bob->io.out.lastIndexOf("\n\n") + 2);
        const QStringList lines = question.split('\n');
        QCOMPARE(lines.size(), 6);
        QCOMPARE(lines[0], shown + " wants to send you");
        const QString item = lines[1];
        QVERIFY2(item.contains("Eve") && item.endsWith(".txt"), qPrintable(item));
        QCOMPARE(lines[2], QString("1 file \u00b7 1 B"));
        QCOMPARE(lines[3], "Key " + alice->model().deviceKey()->left(8));
        QCOMPARE(lines[4], answerChoices());
        QCOMPARE(lines[5], QString("> "));
        bob->command->inputLine("a");
        QTRY_COMPARE(alice->spy->size(), 1);
        QCOMPARE(alice->exitCode(), kExitOk);
        QTRY_VERIFY(bob->io.out.endsWith(" (1 B)\n"));
        // After "> " and the answer that the terminal showed as it was typed.
        const QString received = bob->io.out.section('\n', -2, -2);
        QVERIFY2(received.startsWith("> Received \u2190 " + shown + ": " +
                                     bob->platform->saveDir() + "/"),
                 qPrintable(received));

        // Asked again, and withdrawn.
        alice->run<SendCommand>(false, "Bob", QStringList{file}, 10000);
        QTRY_VERIFY(bob->io.out.endsWith("> "));
        alice->command->interrupt();
        QTRY_VERIFY2(bob->io.out.endsWith("\n" + shown + " withdrew the request (" + item + ")\n"),
                     qPrintable(bob->io.out));

        // Far more than Bob's disk holds (a sparse file): refused before anyone is asked, on
        // both sides with the names in the reason.
        const QString huge = alice->platform->root + "/" + hostile + ".bin";
        {
            QFile sparse(huge);
            QVERIFY(sparse.open(QIODevice::WriteOnly));
            QVERIFY(sparse.resize(8LL << 40));
        }
        alice->io = Captured();
        alice->run<SendCommand>(false, "Bob", QStringList{huge}, 10000);
        QTRY_COMPARE(alice->spy->size(), 1);
        QCOMPARE(alice->exitCode(), kExitFailed);
        QTRY_VERIFY(bob->io.err.contains(L::f("job.failed", {""})));
        QCOMPARE(bob->io.err.count(L::f("job.failed", {""})), 1);
        const QString failed = bob->io.err.mid(bob->io.err.indexOf(L::f("job.failed", {""})));
        QVERIFY2(failed.endsWith(" \u00b7 " + L::f("inbox.from", {shown}) + "\n"),
                 qPrintable(failed));
        QCOMPARE(failed.count('\n'), 1);
        QCOMPARE(alice->io.err.count('\n'), 1);
        QVERIFY2(alice->io.err.startsWith(L::f("job.failed", {""})), qPrintable(alice->io.err));

        for (const QString& seen : {bob->io.out, bob->io.err, alice->io.err})
            QVERIFY2(armed(seen).isEmpty(), qPrintable(armed(seen) + "in: " + seen));
    }

    // Names and addresses from DNS-SD: one line per device with its four fields, and the
    // addresses to choose from when the name is not enough; nothing that could steer the
    // terminal, on a terminal or not.
    void devicesFromTheNetworkAreDisarmed_data() { hostileNames(); }
    void devicesFromTheNetworkAreDisarmed() {
        QFETCH(QString, hostile);
        QFETCH(QString, shown);
        makeDevices();
        const QString key = "\x1b[2J" + QString(60, 'a');
        network->publishExternal("one", "10.0.0.7" + hostile, 40123,
                                 {{"v", "4"}, {"n", hostile}, {"k", key}});
        network->publishExternal("two", "10.0.0.8", 40124, {{"v", "4"}, {"n", hostile}});
        alice->run<DevicesCommand>(false, 1000);
        QTRY_COMPARE(alice->spy->size(), 1);
        QStringList lines = alice->io.out.split('\n', Qt::SkipEmptyParts);
        lines.sort();
        QCOMPARE(lines, (QStringList{shown + "\t10.0.0.7" + shown + u":40123\t4\t\uFFFD[2Jaaaa"_qs,
                                     shown + "\t10.0.0.8:40124\t4\t-"}));

        writeFile(alice->platform->root + "/x.txt", "x");
        alice->io = Captured();
        alice->run<SendCommand>(false, hostile, QStringList{alice->platform->root + "/x.txt"},
                                10000);
        QTRY_COMPARE(alice->spy->size(), 1);
        QCOMPARE(alice->exitCode(), kExitUsage);
        QVERIFY2(alice->io.err.startsWith(L::f("cli.ambiguous", {shown}) + "\n"),
                 qPrintable(alice->io.err));
        QVERIFY2(
            alice->io.err.contains(u"\n  10.0.0.7"_qs + shown + u":40123  Key \uFFFD[2Jaaaa\n"_qs),
            qPrintable(alice->io.err));
        QVERIFY(alice->io.err.contains("\n  10.0.0.8:40124\n"));
        QCOMPARE(alice->io.err.count('\n'), 3);
        QVERIFY2(armed(alice->io.err).isEmpty(), qPrintable(armed(alice->io.err)));
    }

    // A receiver's refusal names the item it refused and is named itself: both as plain text
    // on one line, whatever the receiver put there.
    void refusalFromTheReceiverIsDisarmed_data() { hostileNames(); }
    void refusalFromTheReceiverIsDisarmed() {
        QFETCH(QString, hostile);
        QFETCH(QString, shown);
        makeDevices();
        carol = makeDevice("Carol", "");  // only for an identity the TLS stack takes
        const auto identity = Identity::init(carol->platform->appSupportFolder());
        QVERIFY(identity);
        FakeReceiver receiver(identity);
        receiver.protocols = {Channel::ownProtocol()};  // a copy of this app: it gives reasons
        receiver.onHeader = {FakeReceiver::Action::ReplyAndClose,
                             Ext::refusalLine(Ext::Reason{Ext::Reason::Kind::noSpace, hostile,
                                                          5'000'000'000LL, 1'000'000'000LL})};
        network->publishExternal("receiver", "127.0.0.1", receiver.serverPort(),
                                 {{"v", "4"},
                                  {"n", hostile},
                                  {"k", identity->fingerprint()},
                                  {"x", Ext::all().join(',')}});
        writeFile(alice->platform->root + "/x.txt", "x");
        alice->run<SendCommand>(false, hostile, QStringList{alice->platform->root + "/x.txt"},
                                10000);
        QTRY_COMPARE(alice->spy->size(), 1);
        QCOMPARE(alice->exitCode(), kExitFailed);
        QVERIFY(receiver.header);
        QCOMPARE(alice->io.err,
                 L::f("job.failed",
                      {L::f("err.noSpaceThere", {shown, shown, formatBytes(5'000'000'000LL),
                                                 formatBytes(1'000'000'000LL)})}) +
                     "\n");
    }

    // Every item of a batch is printed with its own size, also beyond the few that the
    // received list keeps.
    void everyItemWithItsOwnSize() {
        makeDevices("known");
        bob->seed("trusted",
                  QStringList{Identity::init(alice->platform->appSupportFolder())->fingerprint()});
        startBobReceiving();
        constexpr int kItems = 1000;
        QStringList paths;
        for (int i = 0; i < kItems; ++i)
            paths << kit::writeFile(
                alice->platform->root + QString("/batch/f%1.txt").arg(i, 4, 10, QChar('0')),
                QByteArray(1 + i % 97, 'x'));
        const QString folder = alice->platform->root + "/batch/last folder";
        writeFile(folder + "/inside.txt", "in");
        paths << folder;
        alice->run<SendCommand>(false, "Bob", paths, 10000);
        QTRY_COMPARE_WITH_TIMEOUT(alice->spy->size(), 1, 60000);
        QCOMPARE(alice->exitCode(), kExitOk);
        QTRY_COMPARE(bob->io.out.count("Received \u2190 Alice: "), kItems + 1);
        const QStringList printed = bob->io.out.split('\n');
        const QSet<QString> lines(printed.begin(), printed.end());
        const QString saved = bob->platform->saveDir();
        for (int i = 0; i < kItems; ++i) {
            const QString line = QString("Received \u2190 Alice: %1/f%2.txt (%3)")
                                     .arg(saved)
                                     .arg(i, 4, 10, QChar('0'))
                                     .arg(formatBytes(1 + i % 97));
            QVERIFY2(lines.contains(line), qPrintable(line));
        }
        QVERIFY(lines.contains("Received \u2190 Alice: " + saved + "/last folder (Folder)"));
    }

    // "Studio" is in My devices by address, its key pinned, over a slow link; another device
    // that calls itself Studio answers at once. A send to Studio waits for the pinned one
    // within its search time and goes there; only when none with the pinned key showed up by
    // then is the key said to have changed.
    void slowPinnedDeviceBeatsAStranger_data() {
        QTest::addColumn<bool>("answers");
        QTest::newRow("answers late") << true;
        QTest::newRow("never answers") << false;
    }
    void slowPinnedDeviceBeatsAStranger() {
        QFETCH(bool, answers);
        makeDevices();
        far = std::make_unique<DnsSd::FakeNetwork>();  // discovery does not reach Bob
        bob = std::make_unique<Device>(env.folder(QString("FarBob%1").arg(counter)), "Bob",
                                       far.get());
        bob->run<ReceiveCommand>(false, std::optional<ReceiveMode>(ReceiveMode::everyone));
        QVERIFY2(!bob->command->isFinished(), qPrintable(bob->io.err));
        carol = makeDevice("Studio", "everyone");  // the stranger
        carol->run<ReceiveCommand>(false, std::nullopt);
        QVERIFY2(!carol->command->isFinished(), qPrintable(carol->io.err));
        HeldLink link(bob->model().port());
        alice->seed("myDevices", QStringList{"Studio"});
        alice->seed(AddressBook::kSettingsKey,
                    QString("{\"Studio\":\"127.0.0.1:%1\"}").arg(link.serverPort()));
        alice->seed("knownKeys", QString("{\"Studio\":\"%1\"}").arg(*bob->model().deviceKey()));

        writeFile(alice->platform->root + "/x.txt", "x");
        constexpr int kWaitMs = 20000;
        QElapsedTimer clock;
        clock.start();
        alice->run<SendCommand>(false, "Studio", QStringList{alice->platform->root + "/x.txt"},
                                kWaitMs);
        QTRY_VERIFY(findPeer(alice->model(), "Studio"));
        QCOMPARE(findPeer(alice->model(), "Studio")->key, carol->model().deviceKey());
        QTRY_COMPARE(link.held(), 1);  // the address book's check of Studio
        // Well past the moment in which a second device of the name would show up.
        QTest::qWait(Timing::ms(4000));
        QVERIFY2(!alice->command->isFinished(), qPrintable(alice->io.err));
        if (answers) {
            link.open();
            QTRY_VERIFY2(bob->io.out.endsWith("> "), qPrintable(alice->io.err));
            bob->command->inputLine("a");
            QTRY_COMPARE(alice->spy->size(), 1);
            QCOMPARE(alice->exitCode(), kExitOk);
            QCOMPARE(alice->io.out, QString("Sent \u2192 Studio\n"));
            QCOMPARE(readFile(bob->platform->saveDir() + "/x.txt"), QByteArray("x"));
        } else {
            QTRY_COMPARE(alice->spy->size(), 1);
            // At the end of the search time (a coarse timer may fire a twentieth early).
            QVERIFY2(clock.elapsed() >= Timing::ms(kWaitMs) * 9 / 10,
                     qPrintable(QString::number(clock.elapsed())));
            QCOMPARE(alice->exitCode(), kExitFailed);
            QCOMPARE(alice->io.err, L::f("job.failed", {L::t("err.identityChanged")}) + "\n");
        }
        QVERIFY(carol->model().requests().isEmpty());
        QVERIFY(!carol->io.out.contains("wants to send you"));
        QCOMPARE(alice->model().knownKeys().value("Studio"), bob->model().deviceKey());
    }
};

// Runs the tests with an event loop but without a GUI. Discovery, sockets and timers of all
// devices share this one loop, so they make progress while a QTRY check waits.
QTEST_GUILESS_MAIN(TestCliSession)
#include "tst_cli_session.moc"

// LocalSend's protocol between our own sender and receiver, and against hand-made requests:
// answers, PINs, texts, folders, cancels from either side, pinned certificates, hostile bodies.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QCryptographicHash>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QPointer>
#include <QSignalSpy>
#include <QTcpServer>
#include <QTcpSocket>
#include <QtTest>

#include "errorcodes.h"
#include "localsend/client.h"
#include "localsend/http.h"
#include "localsend/localsend.h"
#include "protocol/identity.h"
#include "testenv.h"
#include "util/timing.h"

using namespace LocalSend;

namespace {

// What a receiving server saw.
struct Seen {
    // Filled by the callbacks that startServer() installs, in order of arrival, and emptied each
    // time a server is started. A test's first() is therefore the first event since the last
    // start.
    QList<Offer> asked;
    QList<QString> started;
    QList<QString> texts;
    QList<TransferError> refused;
    // Grows in step with doneErrors: one done callback appends to both, so the same index in the
    // two lists speaks of the same session.
    QList<std::optional<QStringList>> donePaths;
    QList<std::optional<TransferError>> doneErrors;
    QList<QPair<DeviceInfo, bool>> registered;
    // The fraction last reported. The cancel tests wait for it to pass 0.01, which shows that
    // bytes are flowing, before they cancel.
    double lastProgress = 0;
    // Success counts as done too: it is appended to doneErrors as an empty optional, so a test
    // must still look at first() to learn how the session ended.
    bool done() const { return !doneErrors.isEmpty(); }
};

// Makes the parent folders as needed. A failed QVERIFY here leaves only this helper: the failure
// is recorded, but the calling test function goes on.
void writeFile(const QString& path, const QByteArray& bytes) {
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile file(path);
    QVERIFY(file.open(QIODevice::WriteOnly));
    QCOMPARE(file.write(bytes), bytes.size());
}

// A missing file gives a marker, not empty bytes. Otherwise a test that expects an empty file,
// such as Holiday/empty.txt, would also pass when the file never arrived.
QByteArray readFile(const QString& path) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) return "<missing>";
    return file.readAll();
}

}  // namespace

// Sender and receiver both live in this process, so every wait has to run the event loop
// (QTest::qWaitFor, QTRY_COMPARE); a blocking wait would stop the side it waits for. init() gives
// each test function, and each data row, a newly started receiver. The test then sends through
// LocalSend::send or by hand through raw(), and looks at what the callbacks left in `seen` and at
// the files in saveDir.
class TestLocalSend : public QObject {
    Q_OBJECT

    TestEnv env;
    // Made once in initTestCase() and shared by all tests. The stranger's certificate stands for a
    // valid one that belongs to neither of the two parties.
    std::shared_ptr<Identity> receiverId, senderId, strangerId;
    // Set in init() from the name of the running test function, so the rows of one data-driven
    // test all ask for the same folder name.
    QString saveDir;
    // How the receiver answers: accept, decline, or leave it open.
    enum class Mode { accept, decline, open };
    // Read when an offer arrives, not when the server starts, so a test may still change it after
    // init() has started the server.
    Mode mode = Mode::accept;
    // A copy of the answer callback, kept in Mode::open. While nobody calls it the question stays
    // undecided; a test also waits on it to know that an offer has arrived.
    std::optional<Server::Answer> openAnswer;
    std::unique_ptr<Server> server;
    std::unique_ptr<Server> senderServer;  // the sender's own, for the receiver's cancel
    Seen seen;

    // Replaces any server that is running, together with all that was seen, on a port that the
    // system picks. A Target made earlier then holds the old port, so target() has to be called
    // after this. A null identity makes a receiver without TLS.
    void startServer(const std::shared_ptr<Identity>& identity) {
        seen = Seen();
        server = std::make_unique<Server>(
            saveDir, identity,
            [this](const Offer& offer, Server::Answer answer) {
                // Recorded before the answer is given, so declined and unanswered offers show up
                // in `asked` as well.
                seen.asked.append(offer);
                // Accept and decline are answered from inside the callback itself; only Mode::open
                // returns to the server with the question undecided.
                if (mode == Mode::accept) answer(true);
                if (mode == Mode::decline) answer(false);
                if (mode == Mode::open) openAnswer = answer;
            },
            [this](const QString& id, const Offer&) { seen.started.append(id); },
            [this](const QString&, double f) { seen.lastProgress = f; },
            [this](const QString&, const std::optional<QStringList>& paths,
                   const std::optional<TransferError>& error) {
                // Both are appended on every end of a session, whether it succeeded or not, which
                // keeps the two lists the same length.
                seen.donePaths.append(paths);
                seen.doneErrors.append(error);
            });
        server->setOnText([this](const Offer&, const QString& text) { seen.texts.append(text); });
        server->setOnRefused(
            [this](const Offer&, const TransferError& why) { seen.refused.append(why); });
        connect(server.get(), &Server::registered, this,
                [this](const DeviceInfo& info, const QHostAddress&, bool verified) {
                    seen.registered.append({info, verified});
                });
        server->setAlias("Receiver");
        QString error;
        // start() returns the port it bound, or 0 on failure. The check leaves only this helper,
        // so a test goes on with a server that does not listen if it fails here.
        QVERIFY2(server->start(0, &error) != 0, qPrintable(error));
    }

    // Describes the receiver as an announcement would, with the right fingerprint. The fingerprint
    // always comes from receiverId, even when the server was started without an identity, so the
    // plain HTTP test has to clear it.
    Target target() const {
        Target t;
        t.hosts = {"127.0.0.1"};
        t.port = server->port();
        t.fingerprint = fingerprintOf(receiverId->certDer());
        return t;
    }
    // Without a pin the send carries none, which the receiver answers differently from a wrong
    // one: pinWanted against pinWrong.
    SendOptions options(std::optional<QString> pin = std::nullopt) const {
        SendOptions o;
        o.identity = senderId;
        o.alias = "Sender";
        // The port of senderServer, which is where a cancel from the receiver can reach this
        // sender.
        o.ownPort = senderServer ? senderServer->port() : kPort;
        o.pin = pin;
        return o;
    }

    // Runs a send to its end; returns its outcome.
    std::optional<TransferError> run(OutgoingTransfer* transfer, std::optional<TransferError>* out,
                                     bool* finished) {
        QPointer<OutgoingTransfer> held(transfer);
        // These 20 seconds are real time, not scaled by Timing, so every limit that a test waits
        // for through run() has to fire sooner. A send that never ends comes back as Code::timeout
        // instead of hanging the suite.
        if (!QTest::qWaitFor([&] { return *finished; }, 20000)) return TransferError(Code::timeout);
        return *out;
    }
    // Starts a send of `paths` to `t`; *outcome and *finished say how it ended.
    static OutgoingTransfer* startSend(const QStringList& paths, const Target& t,
                                       const SendOptions& o, std::optional<TransferError>* outcome,
                                       bool* finished) {
        // The callback writes through the two raw pointers, so both variables have to outlive the
        // transfer. `finished` is set last and is what callers poll; `outcome` alone cannot tell
        // success from still running, since both are an empty optional.
        return LocalSend::send(
            paths, t, {},
            [outcome, finished](const std::optional<TransferError>& e) {
                *outcome = e;
                *finished = true;
            },
            o);
    }
    // Sends and waits, giving an empty optional on success. It returns when the sender is
    // finished; the receiver's done callback may come a little later, which is why tests wait for
    // seen.done() before they look at the files.
    std::optional<TransferError> sendPaths(const QStringList& paths, const Target& t,
                                           const SendOptions& o) {
        std::optional<TransferError> outcome;
        bool finished = false;
        return run(startSend(paths, t, o, &outcome, &finished), &outcome, &finished);
    }

    // One raw request to the receiver, with a body; the response.
    Response raw(const QByteArray& method, const QByteArray& target, const QByteArray& body,
                 std::shared_ptr<Identity> identity, int* failedCode = nullptr,
                 int waitMs = 10000) {
        // A local, so the connection ends with this call and each raw request uses a new one. The
        // server has to tie the uploads of a session together by the sessionId and token in the
        // query.
        Exchange exchange({"127.0.0.1"}, server->port(), true, identity, {});
        Response got;
        bool finished = false;
        exchange.request(
            method, target, body, 10000,
            [&](const Response& r) {
                // Copied out because the Exchange is gone once raw() returns. When the request
                // fails, `got` keeps its default values, so a status check in the test fails as
                // well.
                got = r;
                finished = true;
            },
            [&](const TransferError& e) {
                // Written only on failure. A caller that wants to tell an HTTP answer from a
                // broken exchange presets the variable, for instance to -1, and checks that it has
                // not changed.
                if (failedCode) *failedCode = int(e.code());
                finished = true;
            });
        // waitMs limits this wait alone and is not scaled; the 10000 given to request() is a
        // separate limit. The very large offers raise only waitMs.
        if (!QTest::qWaitFor([&] { return finished; }, waitMs) && failedCode)
            *failedCode = int(Code::timeout);
        return got;
    }

    // Builds the JSON of a prepare-upload request. The body claims the fingerprint of `as`, or
    // `claimed` if that is given, while the certificate is chosen separately in raw(), so the two
    // can be made to disagree.
    QByteArray offerBody(const std::shared_ptr<Identity>& as, const QJsonObject& files,
                         const QString& claimed = {}) {
        DeviceInfo info = ownInfo(*as, "Raw", 1);
        if (!claimed.isEmpty()) info.fingerprint = claimed;
        return QJsonDocument(QJsonObject{{"info", info.toJson()}, {"files", files}})
            .toJson(QJsonDocument::Compact);
    }
    // The key and the inner id are both "0", as the server turns down an entry whose id differs
    // from its key. The size is passed on unchecked, so that a test can offer -5.
    static QJsonObject oneFile(const QString& name, qint64 size, const QString& type = "text/x") {
        return {{"0",
                 QJsonObject{
                     {"id", "0"}, {"fileName", name}, {"size", double(size)}, {"fileType", type}}}};
    }

private slots:
    // A scale of 0.05 cuts the protocol's time limits to a twentieth, so a limit of 20 s passes in
    // 1 s and tests can wait for it to run out. If the check of the identities fails, Qt Test runs
    // none of the tests.
    void initTestCase() {
        Timing::setScale(0.05);
        receiverId = Identity::init(env.folder("ids/receiver"));
        senderId = Identity::init(env.folder("ids/sender"));
        strangerId = Identity::init(env.folder("ids/stranger"));
        QVERIFY(receiverId && senderId && strangerId);
    }
    // Runs before every test function and again before each data row. saveDir has to be set before
    // startServer(), which hands it to the new server.
    void init() {
        // Set again each time because one test raises the scale to 1.0, and a failed check there
        // returns before the line that lowers it.
        Timing::setScale(0.05);
        mode = Mode::accept;
        openAnswer.reset();
        saveDir = env.folder(QString("save-%1").arg(QTest::currentTestFunction()));
        startServer(receiverId);
        // Null callbacks are enough: this server is never offered anything and is there to hear
        // the receiver's cancel. It has the sender's identity and a save folder of its own.
        senderServer = std::make_unique<Server>(env.folder("sender-save"), senderId, nullptr,
                                                nullptr, nullptr, nullptr);
        QVERIFY(senderServer->start(0) != 0);
    }
    // Both servers go while the test object and `seen` still exist, as the callbacks write to them
    // through `this`.
    void cleanup() {
        server.reset();
        senderServer.reset();
    }

    void info_namesOurFingerprintInUpperCase() {
        // Sent without a client certificate: info is answered to anybody.
        const Response r = raw("GET", kApi + "info", {}, nullptr);
        QCOMPARE(r.status, 200);
        const auto info = DeviceInfo::fromJson(QJsonDocument::fromJson(r.body).object());
        QVERIFY(info);
        // The protocol's form is upper case, while Identity::fingerprint() is lower case. Code
        // that compares the two has to fold the case first, as the next check does.
        QCOMPARE(info->fingerprint, receiverId->fingerprint().toUpper());
        QCOMPARE(info->fingerprint.toLower(), receiverId->fingerprint());  // our device key
        QCOMPARE(info->alias, QString("Receiver"));
        QCOMPARE(info->version, QString("2.1"));
        QCOMPARE(info->deviceType, QString("desktop"));
        QCOMPARE(info->deviceModel, QString("Linux"));
    }

    void fileArrivesWholeWithItsTime() {
        const QString source = env.folder("src1") + "/photo.jpg";
        QByteArray bytes(3 * 1024 * 1024 + 17, 'p');
        // Stamps the start of every 4096-byte block with its index, so that a lost or swapped
        // neighbouring block changes the content. The size of 3 MiB + 17 leaves a short last
        // block: 768 full ones and 17 bytes. The stamp wraps after 256 blocks, so blocks exactly 1
        // MiB apart look alike.
        for (int i = 0; i < bytes.size(); i += 4096) bytes[i] = char(i / 4096);
        writeFile(source, bytes);
        // The 250 ms are there on purpose: a time that was cut to whole seconds on its way would
        // fail the comparison below.
        const QDateTime when = QDateTime::fromString("2024-05-06T07:08:09.250Z", Qt::ISODateWithMs);
        QFile(source).open(QIODevice::ReadWrite);
        {
            QFile f(source);
            QVERIFY(f.open(QIODevice::ReadWrite));
            // Done after the content is written, as a later write would set the modification time
            // to now.
            QVERIFY(f.setFileTime(when, QFileDevice::FileModificationTime));
        }
        QCOMPARE(sendPaths({source}, target(), options()), std::nullopt);
        // The sender can be finished before the receiver has moved the file into place and
        // reported it.
        QVERIFY(QTest::qWaitFor([&] { return seen.done(); }, 5000));
        QCOMPARE(seen.doneErrors.first(), std::nullopt);
        QCOMPARE(readFile(saveDir + "/photo.jpg"), bytes);
        QCOMPARE(QFileInfo(saveDir + "/photo.jpg").lastModified().toMSecsSinceEpoch(),
                 when.toMSecsSinceEpoch());
        QCOMPARE(seen.asked.size(), 1);
        // True because the sender presents the very certificate whose fingerprint it claims.
        QVERIFY(seen.asked.first().verified);
        QCOMPARE(seen.asked.first().sender.alias, QString("Sender"));
        // The content is no JPEG, so this type can only come from the file's name.
        QCOMPARE(seen.asked.first().files.first().fileType, QString("image/jpeg"));
        // Nothing of the working folder is left.
        QCOMPARE(QDir(saveDir).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden),
                 QStringList{"photo.jpg"});
    }

    void folderKeepsItsRelativePaths() {
        const QString top = env.folder("src2") + "/Holiday";
        writeFile(top + "/a.txt", "alpha");
        writeFile(top + "/deep/er/b.bin", QByteArray(70000, 'b'));
        writeFile(top + "/empty.txt", "");
        // The offered names begin with the folder's own name, "Holiday/deep/er/b.bin", without the
        // path above it. The empty file is offered and made like the others.
        QCOMPARE(sendPaths({top}, target(), options()), std::nullopt);
        QVERIFY(QTest::qWaitFor([&] { return seen.done(); }, 5000));
        QCOMPARE(seen.doneErrors.first(), std::nullopt);
        QCOMPARE(readFile(saveDir + "/Holiday/a.txt"), QByteArray("alpha"));
        QCOMPARE(readFile(saveDir + "/Holiday/deep/er/b.bin"), QByteArray(70000, 'b'));
        QCOMPARE(readFile(saveDir + "/Holiday/empty.txt"), QByteArray());
        QStringList names;
        for (const OfferedFile& f : seen.asked.first().files) names.append(f.fileName);
        // Sorted since the order in which a folder is walked is not part of what is tested.
        names.sort();
        QCOMPARE(names,
                 (QStringList{"Holiday/a.txt", "Holiday/deep/er/b.bin", "Holiday/empty.txt"}));
    }

    void textIsShownNotWritten() {
        std::optional<TransferError> outcome;
        bool finished = false;
        OutgoingTransfer* t = LocalSend::sendText(
            "hello https://example.org", target(), {},
            [&](const std::optional<TransferError>& e) {
                outcome = e;
                finished = true;
            },
            options());
        QCOMPARE(run(t, &outcome, &finished), std::nullopt);
        // Looked at without a further wait: the receiver has to have handed over the text by the
        // time the sender is told of success.
        QCOMPARE(seen.texts, QStringList{"hello https://example.org"});
        QVERIFY(seen.asked.first().text);
        // A text goes through the question like a file, but no transfer starts for it and nothing
        // touches the save folder.
        QVERIFY(seen.started.isEmpty());
        QCOMPARE(QDir(saveDir).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden),
                 QStringList());
    }

    void answers_data() {
        QTest::addColumn<int>("answer");  // 0 decline, 1 busy with another, 2 stranger cert
        QTest::addColumn<Code>("expected");
        QTest::newRow("declined") << 0 << Code::declined;
        QTest::newRow("another session") << 1 << Code::busyElsewhere;
    }
    void answers() {
        QFETCH(int, answer);
        QFETCH(Code, expected);
        const QString source = env.folder("src3") + "/x.txt";
        writeFile(source, "x");
        if (answer == 0) mode = Mode::decline;
        if (answer == 1) {
            mode = Mode::open;
            // Another sender's question is open.
            const Response first = [&] {
                // Made with the test object as its parent since it has to outlive this lambda; a
                // local would take its connection down while the question is still open.
                Exchange* e =
                    new Exchange({"127.0.0.1"}, server->port(), true, strangerId, {}, this);
                e->request(
                    "POST", kApi + "prepare-upload", offerBody(strangerId, oneFile("other.txt", 1)),
                    10000, [](const Response&) {}, [](const TransferError&) {});
                return Response();
            }();
            // Without this wait the second offer could arrive first and become the open question
            // itself, and the send below would then not meet a busy receiver.
            QVERIFY(QTest::qWaitFor([&] { return openAnswer.has_value(); }, 5000));
        }
        // In the busy case the stranger's question is still open here, and the mode is too, so the
        // expected code can only come from the server and not from an answer of this test.
        QCOMPARE(codeOf(sendPaths({source}, target(), options())), expected);
        QVERIFY(!QFileInfo::exists(saveDir + "/x.txt"));
    }

    void refusedByTheRulesIsForbidden() {
        mode = Mode::open;
        const QString source = env.folder("src-rule") + "/r.txt";
        writeFile(source, "r");
        std::optional<TransferError> outcome;
        bool finished = false;
        // Started without sendPaths(), which would block here until the send ends; the test has to
        // act while the question is open.
        QPointer<OutgoingTransfer> t =
            startSend({source}, target(), options(), &outcome, &finished);
        QVERIFY(QTest::qWaitFor([&] { return openAnswer.has_value(); }, 5000));
        openAnswer->refuseByRule();  // "Known only", a sender not trusted
        QVERIFY(QTest::qWaitFor([&] { return finished; }, 5000));
        // The sender sees the same code as after a person's no, so it cannot tell that a rule
        // decided.
        QCOMPARE(codeOf(outcome), Code::declined);
    }

    void unansweredQuestionIsADecline() {
        mode = Mode::open;
        const QString source = env.folder("src-unanswered") + "/q.txt";
        writeFile(source, "q");
        // The question's limit, scaled, passes.
        QCOMPARE(codeOf(sendPaths({source}, target(), options())), Code::declined);
        QVERIFY(!QFileInfo::exists(saveDir + "/q.txt"));
    }

    void takenPortMovesToTheNext() {
        QTcpServer holder;
        // The holder keeps listening to the end of the test, so the port stays taken while the
        // server looks for another.
        QVERIFY(holder.listen(QHostAddress::Any, 0));
        const quint16 taken = holder.serverPort();
        Server other(saveDir, receiverId, nullptr, nullptr, nullptr, nullptr);
        const quint16 port = other.start(taken);
        // start() tries a range of kPortTries ports beginning with the one asked for. With 40000
        // taken, the result lies between 40001 and 39999 + kPortTries.
        QVERIFY(port > taken && port < taken + Server::kPortTries);
        QCOMPARE(other.port(), port);
        // info() has to carry the port really bound, not the one asked for, or others would be
        // sent to the holder's port.
        QCOMPARE(other.info().port, port);
    }

    // Uploads of one session that come side by side are all taken, one file after another.
    void parallelUploadsOfOneSession() {
        QJsonObject files;
        QList<QByteArray> contents;
        for (int i = 0; i < 4; ++i) {
            const QString id = QString::number(i);
            // Each file has its own letter and its own length, 300000 to 300003 bytes, so bytes
            // that end up in the wrong file show in the comparison.
            contents.append(QByteArray(300000 + i, char('a' + i)));
            files.insert(id, QJsonObject{{"id", id},
                                         {"fileName", QString("Set/f%1.bin").arg(i)},
                                         {"size", double(contents[i].size())},
                                         {"fileType", "application/octet-stream"}});
        }
        // The reply to an accepted offer holds the sessionId and, under "files", one token for
        // each file id. Every upload has to name all three.
        const Response r =
            raw("POST", kApi + "prepare-upload", offerBody(senderId, files), senderId);
        QCOMPARE(r.status, 200);
        const QJsonObject o = QJsonDocument::fromJson(r.body).object();
        const QByteArray session = o.value("sessionId").toString().toUtf8();
        // Keeps the exchanges alive until all have been answered. The loop never returns to the
        // event loop, so all four are under way before the first can be served.
        QList<std::shared_ptr<Exchange>> exchanges;
        // 0 means no answer yet and -1 a failed exchange, so the wait below ends as soon as no 0
        // is left, whether the uploads worked or not.
        QList<int> statuses(4, 0);
        for (int i = 0; i < 4; ++i) {
            auto e = std::make_shared<Exchange>(QStringList{"127.0.0.1"}, server->port(), true,
                                                senderId, Exchange::CertCheck());
            exchanges.append(e);
            const QByteArray id = QByteArray::number(i);
            e->request(
                "POST",
                kApi + "upload?sessionId=" + session + "&fileId=" + id +
                    "&token=" + o.value("files").toObject().value(id).toString().toUtf8(),
                contents[i], 10000, [&statuses, i](const Response& r) { statuses[i] = r.status; },
                [&statuses, i](const TransferError&) { statuses[i] = -1; });
        }
        QVERIFY(QTest::qWaitFor([&] { return !statuses.contains(0); }, 10000));
        QCOMPARE(statuses, QList<int>(4, 200));
        QVERIFY(QTest::qWaitFor([&] { return seen.done(); }, 5000));
        QCOMPARE(seen.doneErrors.first(), std::nullopt);
        for (int i = 0; i < 4; ++i)
            QCOMPARE(readFile(saveDir + QString("/Set/f%1.bin").arg(i)), contents[i]);
    }

    // Accepted, then no upload comes: the session ends as stalled and leaves nothing.
    void silentSessionEnds() {
        const Response r = raw("POST", kApi + "prepare-upload",
                               offerBody(senderId, oneFile("s.txt", 5)), senderId);
        QCOMPARE(r.status, 200);
        // The receiver's own limit for a session without uploads has to fire here; it is scaled,
        // while these 10 seconds are not.
        QVERIFY(QTest::qWaitFor([&] { return seen.done(); }, 10000));
        QCOMPARE(codeOf(seen.doneErrors.first()), Code::stalled);
        // Tried repeatedly, since the working folder may disappear only after the done callback
        // has run.
        QTRY_COMPARE(
            QDir(saveDir).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden),
            QStringList());
    }

    void pin() {
        server->setPin(QString("123456"));
        const QString source = env.folder("src4") + "/p.txt";
        writeFile(source, "pinned");
        // One attempt without a PIN and one with a wrong one leave the sender able to try again:
        // the right PIN below still goes through.
        QCOMPARE(codeOf(sendPaths({source}, target(), options())), Code::pinWanted);
        QCOMPARE(codeOf(sendPaths({source}, target(), options(QString("000000")))), Code::pinWrong);
        QVERIFY(seen.asked.isEmpty());  // nobody is asked without the PIN
        QCOMPARE(sendPaths({source}, target(), options(QString("123456"))), std::nullopt);
        QVERIFY(QTest::qWaitFor([&] { return seen.done(); }, 5000));
        QCOMPARE(readFile(saveDir + "/p.txt"), QByteArray("pinned"));
    }

    void pinGuessesAreLimited() {
        // The guesses are "0", "1", "2" and so on, none of which is 4242. After kMaxPinTries of
        // them the answer no longer depends on the PIN: the right one gets busy, not success.
        server->setPin(QString("4242"));
        const QString source = env.folder("src5") + "/g.txt";
        writeFile(source, "g");
        for (int i = 0; i < Server::kMaxPinTries; ++i)
            QCOMPARE(codeOf(sendPaths({source}, target(), options(QString::number(i)))),
                     Code::pinWrong);
        // Even the right one is turned away for a while.
        QCOMPARE(codeOf(sendPaths({source}, target(), options(QString("4242")))), Code::busy);
    }

    void certificateIsPinned_data() {
        QTest::addColumn<bool>("announcedWrong");
        QTest::addColumn<bool>("pinnedWrong");
        QTest::addColumn<Code>("expected");
        // The two rows keep apart what the sender knows beforehand: a fingerprint that was only
        // announced gives badPeerKey, one that was pinned earlier gives identityChanged.
        QTest::newRow("announced fingerprint is not the certificate's")
            << true << false << Code::badPeerKey;
        QTest::newRow("another certificate than the one pinned")
            << false << true << Code::identityChanged;
    }
    void certificateIsPinned() {
        QFETCH(bool, announcedWrong);
        QFETCH(bool, pinnedWrong);
        QFETCH(Code, expected);
        const QString source = env.folder("src6") + "/c.txt";
        writeFile(source, "c");
        Target t = target();
        if (announcedWrong) t.fingerprint = fingerprintOf(strangerId->certDer());
        // Lower case, the form of Identity::fingerprint(), unlike the announced one above. The
        // announced fingerprint stays right in this row, so only the pin can stop the send.
        if (pinnedWrong) t.pinned = fingerprintOf(strangerId->certDer()).toLower();
        QCOMPARE(codeOf(sendPaths({source}, t, options())), expected);
        // The certificate is judged before the offer is put to anybody, so the receiver's user is
        // not bothered by a send that is bound to fail.
        QVERIFY(seen.asked.isEmpty());
    }

    void unannouncedFingerprintIsAskedFirst() {
        const QString source = env.folder("src7") + "/u.txt";
        writeFile(source, "u");
        Target t = target();
        // An absent fingerprint is not a wrong one: with nothing announced and nothing pinned the
        // send has to succeed, where a mismatch would end in badPeerKey.
        t.fingerprint.clear();
        QCOMPARE(sendPaths({source}, t, options()), std::nullopt);
        QVERIFY(QTest::qWaitFor([&] { return seen.done(); }, 5000));
        QCOMPARE(readFile(saveDir + "/u.txt"), QByteArray("u"));
    }

    void plainReceiverNeedsConsent() {
        const QString source = env.folder("src8") + "/h.txt";
        writeFile(source, "h");
        // A receiver without an identity speaks plain HTTP.
        startServer(nullptr);
        // Taken after the restart above, which moved the receiver to another port.
        Target t = target();
        t.https = false;
        t.fingerprint.clear();
        // The sender stops by itself here, before any question reaches the receiver; the same send
        // goes through once allowPlain is set.
        QCOMPARE(codeOf(sendPaths({source}, t, options())), Code::unencrypted);
        QVERIFY(seen.asked.isEmpty());
        SendOptions o = options();
        o.allowPlain = true;
        QCOMPARE(sendPaths({source}, t, o), std::nullopt);
        QVERIFY(QTest::qWaitFor([&] { return seen.done(); }, 5000));
        QCOMPARE(readFile(saveDir + "/h.txt"), QByteArray("h"));
        // Plain HTTP carries no client certificate, so nothing backs up the fingerprint that the
        // sender claims.
        QVERIFY(!seen.asked.first().verified);
    }

    void verifiedOnlyWithTheClaimedCertificate_data() {
        QTest::addColumn<int>("client");  // 0 none, 1 another certificate, 2 its own
        QTest::addColumn<bool>("verified");
        QTest::newRow("no certificate") << 0 << false;
        QTest::newRow("another certificate") << 1 << false;
        QTest::newRow("its own certificate") << 2 << true;
    }
    void verifiedOnlyWithTheClaimedCertificate() {
        QFETCH(int, client);
        QFETCH(bool, verified);
        // Declining still records the offer with its `verified` flag and leaves no session open
        // behind the 403.
        mode = Mode::decline;
        // The body claims senderId in all three rows; only the certificate on the connection
        // changes. An unproved claim does not turn the request away, it only leaves `verified`
        // false.
        const std::shared_ptr<Identity> presented = client == 0   ? nullptr
                                                    : client == 1 ? strangerId
                                                                  : senderId;
        const Response r = raw("POST", kApi + "prepare-upload",
                               offerBody(senderId, oneFile("v.txt", 1)), presented);
        QCOMPARE(r.status, 403);
        QCOMPARE(seen.asked.size(), 1);
        QCOMPARE(seen.asked.first().verified, verified);
        // register says the same.
        const Response reg =
            raw("POST", kApi + "register", ownInfo(*senderId, "Reg", 1).toBytes(), presented);
        QCOMPARE(reg.status, 200);
        QCOMPARE(seen.registered.size(), 1);
        QCOMPARE(seen.registered.first().second, verified);
        QCOMPARE(seen.registered.first().first.alias, QString("Reg"));
    }

    void cancelFromTheReceiver() {
        const QString source = env.folder("src9") + "/big.bin";
        // 64 MiB, so that the transfer is still running when the progress passes 1 percent, which
        // is about 0.64 MiB.
        writeFile(source, QByteArray(64 * 1024 * 1024, 'z'));
        std::optional<TransferError> outcome;
        bool finished = false;
        OutgoingTransfer* t = startSend({source}, target(), options(), &outcome, &finished);
        QPointer<OutgoingTransfer> held(t);
        QVERIFY(QTest::qWaitFor([&] { return seen.lastProgress > 0.01; }, 10000));
        // The id is the one given to the start callback; the test relies on the start being
        // reported before any progress.
        QVERIFY(server->cancel(seen.started.first()));
        QVERIFY(QTest::qWaitFor([&] { return finished; }, 10000));
        // The sender hears the cancel before its upload ends: a cancel, not a failure.
        QCOMPARE(codeOf(outcome), Code::cancelledByPeer);
        // Each side names the cancel from its own view: cancelled where it was asked for,
        // cancelledByPeer on the other side. There is no wait here, so the receiver has to report
        // its end no later than the sender does.
        QCOMPARE(codeOf(seen.doneErrors.first()), Code::cancelled);
        QTRY_COMPARE(
            QDir(saveDir).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden),
            QStringList());
    }

    void cancelFromTheSender() {
        const QString source = env.folder("src10") + "/big.bin";
        writeFile(source, QByteArray(64 * 1024 * 1024, 'y'));
        std::optional<TransferError> outcome;
        bool finished = false;
        QPointer<OutgoingTransfer> t =
            startSend({source}, target(), options(), &outcome, &finished);
        QVERIFY(QTest::qWaitFor([&] { return seen.lastProgress > 0.01; }, 10000));
        t->cancel();
        // Checked with no wait in between: cancel() has to call the finished callback before it
        // returns.
        QCOMPARE(codeOf(outcome), Code::cancelled);
        QVERIFY(QTest::qWaitFor([&] { return seen.done(); }, 10000));
        const QByteArray seenError =
            seen.doneErrors.first()
                ? QByteArray(TransferError::codeName(seen.doneErrors.first()->code()))
                : QByteArray("none");
        // Two signs of the cancel race to the receiver, the sender's message and the closing of
        // the upload's connection. Whichever comes first decides the code, so both are right.
        QVERIFY2(codeOf(seen.doneErrors.first()) == Code::cancelledByPeer ||
                     codeOf(seen.doneErrors.first()) == Code::closed,
                 seenError.constData());
        QTRY_COMPARE(
            QDir(saveDir).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden),
            QStringList());
    }

    void hostileBodies_data() {
        QTest::addColumn<QByteArray>("body");
        QTest::addColumn<int>("status");
        // The status tells two cases apart: 400 for a body that breaks the format, 204 for a
        // well-formed offer in which no file is left to take. Data functions run after
        // initTestCase() but before init(), so senderId can be used here but `server` cannot.
        QTest::newRow("not JSON") << QByteArray("{\"info\": nope") << 400;
        QTest::newRow("no info") << QByteArray("{\"files\":{}}") << 400;
        QTest::newRow("negative size") << offerBody(senderId, oneFile("n.txt", -5)) << 400;
        QTest::newRow("id unlike its key")
            << offerBody(senderId,
                         {{"a",
                           QJsonObject{
                               {"id", "b"}, {"fileName", "x"}, {"size", 1}, {"fileType", "x/y"}}}})
            << 400;
        QTest::newRow("only a path outside")
            << offerBody(senderId, oneFile("../../etc/x", 3)) << 204;
        QTest::newRow("absolute path") << offerBody(senderId, oneFile("/etc/passwd", 3)) << 204;
    }
    void hostileBodies() {
        QFETCH(QByteArray, body);
        QFETCH(int, status);
        // The mode is accept, so an empty save folder below is the work of the server's checks and
        // not of a declined question.
        const Response r = raw("POST", kApi + "prepare-upload", body, senderId);
        QCOMPARE(r.status, status);
        QCOMPARE(QDir(saveDir).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden),
                 QStringList());
        QVERIFY(QDir(env.root).exists("etc") == false);
    }

    void offersOfAHundredThousandFilesAreTakenNotMore() {
        mode = Mode::decline;
        // Writes the JSON as text. For n = 2 the files are
        // {"0":{"id":"0","fileName":"f0.txt",…},"1":{…}}, with a comma before every entry but the
        // first.
        auto body = [&](int n) {
            QByteArray out =
                "{\"info\":" + ownInfo(*senderId, "Many", 1).toBytes() + ",\"files\":{";
            for (int i = 0; i < n; ++i) {
                if (i) out += ',';
                const QByteArray id = QByteArray::number(i);
                out += "\"" + id + "\":{\"id\":\"" + id + "\",\"fileName\":\"f" + id +
                       ".txt\",\"size\":1,\"fileType\":\"text/plain\"}";
            }
            return out + "}}";
        };
        // Some megabytes of JSON: the limits at their real length, so that a slow machine (or a
        // sanitizer's build) has the time that a real one would.
        Timing::setScale(1.0);
        // raw() writes this only when the exchange fails, so a value still at -1 proves that an
        // HTTP answer came, also for the body that is too large.
        int failed = -1;
        Response r =
            raw("POST", kApi + "prepare-upload", body(Server::kMaxFiles), senderId, &failed, 60000);
        QCOMPARE(failed, -1);
        QCOMPARE(r.status, 403);  // taken, asked, declined
        QCOMPARE(seen.asked.size(), 1);
        QCOMPARE(seen.asked.first().files.size(), Server::kMaxFiles);
        // One file more than the limit is refused with 413 before anyone is asked: `asked` stays
        // at the one offer from before.
        r = raw("POST", kApi + "prepare-upload", body(Server::kMaxFiles + 1), senderId, &failed,
                60000);
        QCOMPARE(failed, -1);
        QCOMPARE(r.status, 413);
        QCOMPARE(seen.asked.size(), 1);
        Timing::setScale(0.05);
    }

    void pathsInsideAreKeptOutsideLeftOut() {
        QJsonObject files = oneFile("good/one.txt", 3);
        files.insert("1", QJsonObject{{"id", "1"},
                                      {"fileName", "good/../../bad.txt"},
                                      {"size", 3},
                                      {"fileType", "text/plain"}});
        const Response r =
            raw("POST", kApi + "prepare-upload", offerBody(senderId, files), senderId);
        QCOMPARE(r.status, 200);
        const QJsonObject tokens =
            QJsonDocument::fromJson(r.body).object().value("files").toObject();
        // The file left out shows only by its missing token; the offer as a whole is still
        // accepted.
        QCOMPARE(tokens.keys(), QStringList{"0"});
        const QString session =
            QJsonDocument::fromJson(r.body).object().value("sessionId").toString();
        const Response up = raw("POST",
                                kApi + "upload?sessionId=" + session.toUtf8() +
                                    "&fileId=0&token=" + tokens.value("0").toString().toUtf8(),
                                "abc", senderId);
        QCOMPARE(up.status, 200);
        // One upload completes the session, so the receiver must not go on waiting for the file
        // that it left out.
        QVERIFY(QTest::qWaitFor([&] { return seen.done(); }, 5000));
        QCOMPARE(readFile(saveDir + "/good/one.txt"), QByteArray("abc"));
        QVERIFY(!QFileInfo::exists(env.root + "/bad.txt"));
    }

    // A phone's photos from two albums may carry one name: both land, the second numbered.
    void twoFilesOfOneNameBothLand() {
        // The sizes 3 and 4 match the bodies "aaa" and "bbbb", which also tells the two files
        // apart once they are saved.
        QJsonObject files = oneFile("IMG_0001.jpg", 3, "image/jpeg");
        files.insert("1", QJsonObject{{"id", "1"},
                                      {"fileName", "IMG_0001.jpg"},
                                      {"size", 4},
                                      {"fileType", "image/jpeg"}});
        const Response r =
            raw("POST", kApi + "prepare-upload", offerBody(senderId, files), senderId);
        QCOMPARE(r.status, 200);
        const QJsonObject reply = QJsonDocument::fromJson(r.body).object();
        const QJsonObject tokens = reply.value("files").toObject();
        QCOMPARE(tokens.keys(), (QStringList{"0", "1"}));
        const QByteArray session = reply.value("sessionId").toString().toUtf8();
        // The second first: the order of uploads is the sender's.
        for (const auto& [id, body] : {std::pair<QString, QByteArray>{"1", "bbbb"}, {"0", "aaa"}}) {
            const Response up =
                raw("POST",
                    kApi + "upload?sessionId=" + session + "&fileId=" + id.toUtf8() +
                        "&token=" + tokens.value(id).toString().toUtf8(),
                    body, senderId);
            QCOMPARE(up.status, 200);
        }
        QVERIFY(QTest::qWaitFor([&] { return seen.done(); }, 5000));
        QCOMPARE(seen.doneErrors.first(), std::nullopt);
        // The plain name goes to the file offered under id "0", although it is uploaded last:
        // names follow the offer, not the order of arrival.
        QCOMPARE(readFile(saveDir + "/IMG_0001.jpg"), QByteArray("aaa"));
        QCOMPARE(readFile(saveDir + "/IMG_0001 2.jpg"), QByteArray("bbbb"));
    }

    void digestIsCheckedBeforeTheFileTakesItsName() {
        QJsonObject files = oneFile("d.txt", 3);
        // QJsonObject hands out copies, so the changed entry has to be put back into `files`
        // below, or the digest would not be sent.
        QJsonObject f = files.value("0").toObject();
        f.insert("sha256",
                 QString(QCryptographicHash::hash("abc", QCryptographicHash::Sha256).toHex()));
        files.insert("0", f);
        const Response r =
            raw("POST", kApi + "prepare-upload", offerBody(senderId, files), senderId);
        QCOMPARE(r.status, 200);
        const QJsonObject o = QJsonDocument::fromJson(r.body).object();
        const QByteArray query =
            "upload?sessionId=" + o.value("sessionId").toString().toUtf8() +
            "&fileId=0&token=" + o.value("files").toObject().value("0").toString().toUtf8();
        // "abd" has the promised three bytes, so the length is right and only the digest of "abc"
        // can expose the change.
        const Response up = raw("POST", kApi + query, "abd", senderId);
        QCOMPARE(up.status, 400);
        QVERIFY(QTest::qWaitFor([&] { return seen.done(); }, 5000));
        QCOMPARE(codeOf(seen.doneErrors.first()), Code::incomplete);
        QTRY_COMPARE(
            QDir(saveDir).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden),
            QStringList());
    }

    void uploadsNeedTheirToken() {
        const Response r = raw("POST", kApi + "prepare-upload",
                               offerBody(senderId, oneFile("t.txt", 2)), senderId);
        QCOMPARE(r.status, 200);
        const QString session =
            QJsonDocument::fromJson(r.body).object().value("sessionId").toString();
        // A wrong token is forbidden, 403, while a query without fileId and token is malformed,
        // 400. The session itself is real in both cases, so it is not what fails.
        QCOMPARE(raw("POST", kApi + "upload?sessionId=" + session.toUtf8() + "&fileId=0&token=x",
                     "hi", senderId)
                     .status,
                 403);
        QCOMPARE(raw("POST", kApi + "upload?sessionId=" + session.toUtf8(), "hi", senderId).status,
                 400);
        QVERIFY(!QFileInfo::exists(saveDir + "/t.txt"));
    }

    // Raw bytes on a TLS connection: over-long heads, a body that stops.
    void overLongHeadsAndSlowBodies_data() {
        QTest::addColumn<QByteArray>("bytes");
        QTest::addColumn<QByteArray>("expected");  // the start of the answer; empty: cut off
        QTest::newRow("over-long header")
            << QByteArray("GET /api/localsend/v2/info HTTP/1.1\r\nX: " + QByteArray(40000, 'a') +
                          "\r\n\r\n")
            << QByteArray("HTTP/1.1 431");
        // Two different lengths leave it open where the body ends, so the request has to be
        // refused rather than one of them chosen.
        QTest::newRow("two lengths")
            << QByteArray(
                   "POST /api/localsend/v2/register HTTP/1.1\r\nContent-Length: 2\r\n"
                   "Content-Length: 3\r\n\r\n{}")
            << QByteArray("HTTP/1.1 400");
        // Here and in the next row the request never becomes complete. The receiver has to drop
        // the connection when its limit passes, without sending a single byte.
        QTest::newRow("body that never comes")
            << QByteArray(
                   "POST /api/localsend/v2/register HTTP/1.1\r\nContent-Length: 100\r\n"
                   "\r\n{")
            << QByteArray();
        QTest::newRow("head that never ends")
            << QByteArray("GET /api/localsend/v2/info HTTP/1.1\r\nX: y") << QByteArray();
        QTest::newRow("chunked register")
            << QByteArray(
                   "POST /api/localsend/v2/register HTTP/1.1\r\nTransfer-Encoding: "
                   "chunked\r\n\r\n2\r\n{}\r\n0\r\n\r\n")
            << QByteArray("HTTP/1.1 400");
        QTest::newRow("unknown route")
            << QByteArray("GET /etc/passwd HTTP/1.1\r\n\r\n") << QByteArray("HTTP/1.1 404");
    }
    void overLongHeadsAndSlowBodies() {
        QFETCH(QByteArray, bytes);
        QFETCH(QByteArray, expected);
        // Connects while the socket still blocks, so no half-open state has to be handled. That
        // works although the server's event loop is not running, as the kernel completes
        // connections to a listening socket by itself. Only then is the socket made non-blocking
        // for the Channel.
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(server->port());
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        QCOMPARE(::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to), 0);
        ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
        // No client certificate is presented, and the check passed to the Channel accepts any from
        // the server: this test is about the bytes that follow the handshake.
        auto tls = TlsContext::client(nullptr);
        Channel channel(
            fd, tls, false, [](const QByteArray&) { return true; }, 5000);
        QVERIFY(
            QTest::qWaitFor([&] { return channel.state() != Channel::State::handshake; }, 5000));
        channel.write(bytes);
        channel.flush();
        // Answered, or cut off within the limits (scaled).
        QByteArray answer;
        const bool ended = QTest::qWaitFor(
            [&] {
                // The answer can come in pieces, so it is collected over all rounds of the wait.
                answer += channel.readAll();
                // An expected answer is complete enough once its head has ended. Where none is
                // expected, only the closing of the connection ends the wait.
                return (!expected.isEmpty() && answer.contains("\r\n\r\n")) ||
                       channel.isReadChannelFinished() || channel.state() == Channel::State::closed;
            },
            5000);
        QVERIFY2(ended, answer.left(200).constData());
        // Needs a branch of its own: every byte array starts with an empty one, so startsWith()
        // would pass whatever the server had sent.
        if (expected.isEmpty())
            QVERIFY2(answer.isEmpty(), answer.constData());
        else
            QVERIFY2(answer.startsWith(expected), answer.left(100).constData());
    }

    void httpHeadsAreStrict_data() {
        QTest::addColumn<QByteArray>("head");
        QTest::addColumn<int>("status");  // HeadStatus
        QTest::newRow("fine") << QByteArray("GET / HTTP/1.1\r\nHost: a\r\n\r\n")
                              << int(Http::HeadStatus::done);
        // The blank line is missing, so this head may still become valid and must not be called
        // bad yet.
        QTest::newRow("not yet") << QByteArray("GET / HTTP/1.1\r\nHost: a\r\n")
                                 << int(Http::HeadStatus::needMore);
        QTest::newRow("http/2") << QByteArray("GET / HTTP/2\r\n\r\n") << int(Http::HeadStatus::bad);
        QTest::newRow("space before colon")
            << QByteArray("GET / HTTP/1.1\r\nHost : a\r\n\r\n") << int(Http::HeadStatus::bad);
        QTest::newRow("length and chunked")
            << QByteArray(
                   "POST / HTTP/1.1\r\nContent-Length: 1\r\nTransfer-Encoding: "
                   "chunked\r\n\r\n")
            << int(Http::HeadStatus::bad);
        QTest::newRow("signed length")
            << QByteArray("POST / HTTP/1.1\r\nContent-Length: -1\r\n\r\n")
            << int(Http::HeadStatus::bad);
        // 100 headers of 6 bytes are just 600 bytes, so it is their number that goes over a limit,
        // not their size.
        QTest::newRow("too many headers")
            << QByteArray("GET / HTTP/1.1\r\n" + QByteArray("A: b\r\n").repeated(100) + "\r\n")
            << int(Http::HeadStatus::tooLarge);
        // The line has no end yet, but it has to be refused already: needMore would let a peer
        // make the buffer grow without bound.
        QTest::newRow("line too long")
            << QByteArray("GET /" + QByteArray(9000, 'a')) << int(Http::HeadStatus::tooLarge);
    }
    void httpHeadsAreStrict() {
        QFETCH(QByteArray, head);
        QFETCH(int, status);
        Http::Head parsed;
        qsizetype used = 0;
        QCOMPARE(int(Http::parseRequest(head, &parsed, &used)), status);
    }

    void chunkedBodiesAreDecoded() {
        Http::BodyReader reader;
        Http::Head head;
        head.headers = {{"transfer-encoding", "chunked"}};
        reader.start(head);
        // Decodes to "hello", a single space and "world". The first chunk has an extension after
        // its size, and the last, of size 0, is followed by a trailer line and the blank line that
        // ends the body. NEXT stands for a following message.
        const QByteArray wire = "5;ext=1\r\nhello\r\n1\r\n \r\n5\r\nworld\r\n0\r\nX: y\r\n\r\nNEXT";
        QByteArray body;
        bool bad = false;
        qsizetype used = 0;
        // Fed a byte at a time: nothing depends on where the pieces break.
        for (qsizetype i = 0; i < wire.size() && !reader.done(); ++i)
            used += reader.feed(
                QByteArrayView(wire).sliced(i, 1),
                [&](const char* d, qsizetype n) { body.append(d, n); }, &bad);
        QVERIFY(!bad);
        QVERIFY(reader.done());
        QCOMPARE(body, QByteArray("hello world"));
        // The bytes used add up to exactly the end of the body, trailer included. The loop stops
        // once the reader is done, so nothing of the next message is taken.
        QCOMPARE(wire.sliced(used), QByteArray("NEXT"));
        Http::BodyReader broken;
        broken.start(head);
        // "zz" is no hexadecimal size. `bad` was still false before this call, so the check below
        // speaks of this reader alone.
        broken.feed("zz\r\n", {}, &bad);
        QVERIFY(bad);
    }
};

QTEST_MAIN(TestLocalSend)
#include "tst_localsend.moc"

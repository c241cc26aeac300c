// Our LocalSend server and sender against an independent peer (tests/lib/localsend_peer.py,
// Python's standard library), both ways: register, answers, PIN, texts, folders, cancels from
// either side, pinned and verified certificates, hostile requests.
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QtTest>

#include "errorcodes.h"
#include "localsend/localsend.h"
#include "localsendpeer.h"
#include "protocol/identity.h"
#include "testenv.h"
#include "util/timing.h"

using namespace LocalSend;

namespace {

// A file that can't be opened reads as "<missing>", so a failed comparison shows that the file
// isn't there, while an empty file still reads as an empty array.
QByteArray readFile(const QString& path) {
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("<missing>");
}

// Parent folders are made first, so tests can name nested paths such as src + "/in/b.txt"
// directly. QVERIFY returns only from this helper: a failed open marks the test as failed, but the
// calling test goes on to its next line.
void writeFile(const QString& path, const QByteArray& bytes) {
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile file(path);
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.write(bytes);
}

}  // namespace

// Runs real transfers over loopback in both directions. For the receiving half, each test starts a
// Peer in "send" mode against `server` and compares the steps the peer reports with what the
// server's callbacks gathered in `asked`, `texts`, `registered` and `done`. For the sending half,
// the peer serves, peerTarget() turns its reported port into a Target, and sendTo() blocks until
// our sender reports. Certificates and our identity are made once for the run; the server, its
// save folder and the lists are new for each test and each data row.
class TestLocalSendPeer : public QObject {
    Q_OBJECT

    TestEnv env;
    // Shared by the server and by options(), so both directions show the same certificate and
    // tests can compare against fingerprintOf(ours->certDer()).
    std::shared_ptr<Identity> ours;
    QString peerCert, peerKey, otherCert, otherKey, ourCertFile;
    QString saveDir;
    std::unique_ptr<Server> server;
    // Read by the server's question callback when an offer arrives, so a test that wants a refusal
    // must set it before it starts the peer.
    bool accept = true;
    QList<Offer> asked;
    QList<QString> texts;
    QList<QPair<DeviceInfo, bool>> registered;
    // One entry for each transfer the server reports as over; nullopt means it ended without an
    // error.
    QList<std::optional<TransferError>> done;

    // Makes a self-signed certificate. -nodes leaves the key without a passphrase, so nothing has
    // to be typed to load it. Each call uses the same subject, so two certificates differ by key
    // and fingerprint, not by name. Returns false if openssl fails or takes longer than 30
    // seconds.
    bool makeCert(const QString& cert, const QString& key) {
        QProcess openssl;
        openssl.start("openssl",
                      {"req", "-x509", "-newkey", "rsa:2048", "-nodes", "-subj",
                       "/CN=LocalSend User", "-days", "2", "-keyout", key, "-out", cert});
        return openssl.waitForFinished(30000) && openssl.exitCode() == 0;
    }
    // Reduces the PEM to DER by hand: drops the BEGIN line, cuts at the next dashes, removes the
    // line breaks and decodes the Base64. The file must therefore start with its BEGIN line and
    // the first block must be the certificate. Hashing goes through the same fingerprintOf() that
    // tests apply to our own DER, so both kinds of fingerprint have the same format.
    QString peerFingerprint(const QString& certFile) {
        QFile f(certFile);
        f.open(QIODevice::ReadOnly);
        const QByteArray pem = f.readAll();
        QByteArray b64 = pem;
        b64 = b64.mid(b64.indexOf('\n') + 1);
        b64 = b64.left(b64.indexOf("-----"));
        return fingerprintOf(QByteArray::fromBase64(b64.replace("\n", "")));
    }

    // The peer's port is known only once it reports it, so this waits for that event. If none
    // comes, the target gets port 1 and an empty fingerprint instead of reading an empty optional,
    // and the calling test fails at its own comparison.
    Target peerTarget(Peer& peer, bool https = true) {
        const std::optional<QJsonObject> port = peer.await("event", "port");
        Target t;
        t.hosts = {"127.0.0.1"};
        t.port = quint16(port ? port->value("port").toInt() : 1);
        t.https = https;
        // Stays unset for plain HTTP, where there is no certificate to compare it with.
        if (https) t.fingerprint = port ? port->value("fingerprint").toString() : QString();
        return t;
    }
    // Needs the server of the current test, as ownPort is read from it; weSendFilesAndAFolder
    // checks that this port reaches the peer. No PIN and no leave for plain HTTP are set here, so
    // tests that need them change their copy.
    SendOptions options() {
        SendOptions o;
        o.identity = ours;
        o.alias = "Tidewright Test";
        o.ownPort = server->port();
        return o;
    }
    // Turns the callback interface into a blocking call. An empty `text` sends `paths`; otherwise
    // the text is sent and `paths` is ignored. Returns nullopt on success.
    std::optional<TransferError> sendTo(const QStringList& paths, const Target& t,
                                        const SendOptions& o, const QString& text = {}) {
        std::optional<TransferError> outcome;
        bool finished = false;
        auto report = [&](const std::optional<TransferError>& e) {
            outcome = e;
            finished = true;
        };
        if (text.isEmpty())
            LocalSend::send(paths, t, {}, report, o);
        else
            LocalSend::sendText(text, t, {}, report, o);
        // qWaitFor keeps the event loop running, which the transfer needs to make progress, and
        // returns as soon as `report` has been called. The separate flag is needed because a
        // successful outcome is nullopt, just like the starting value.
        if (!QTest::qWaitFor([&] { return finished; }, 20000)) return TransferError(Code::timeout);
        return outcome;
    }
    QStringList peerSends(const QStringList& extra) {
        return QStringList{"send", "--port", QString::number(server->port())} + extra;
    }

private slots:
    void initTestCase() {
        // Set before init() starts the first server; hostileRequests relies on the shortened body
        // limit.
        Timing::setScale(0.05);
        // A skip in initTestCase skips all the tests of the class, so a machine without these
        // tools reports no failures.
        if (QStandardPaths::findExecutable("python3").isEmpty() ||
            QStandardPaths::findExecutable("openssl").isEmpty())
            QSKIP("needs python3 and openssl");
        ours = Identity::init(env.folder("ids/ours"));
        QVERIFY(ours);
        peerCert = env.root + "/peer.pem";
        peerKey = env.root + "/peer.key";
        otherCert = env.root + "/other.pem";
        otherKey = env.root + "/other.key";
        // The peer presents the first certificate. The second is never presented: it only supplies
        // a well-formed fingerprint that doesn't match, for false claims and wrong pins.
        QVERIFY(makeCert(peerCert, peerKey));
        QVERIFY(makeCert(otherCert, otherKey));
        ourCertFile = env.root + "/ours.pem";
        // Handed to the peer as --client-ca, so that it can check the certificate our sender
        // presents.
        writeFile(ourCertFile, ours->certPem().toUtf8());
    }
    // Qt Test calls this before each data row too, so a PIN or a saved file from one row can't
    // affect the next.
    void init() {
        accept = true;
        asked.clear();
        texts.clear();
        registered.clear();
        done.clear();
        // The row name keeps rows apart: "PIN wanted" of peerMeetsOurAnswers saves to
        // "save-peerMeetsOurAnswers-PIN_wanted". A test without rows has no tag, so its folder
        // name just ends in a dash.
        saveDir = env.folder(QString("save-%1-%2")
                                 .arg(QTest::currentTestFunction(),
                                      QString(QTest::currentDataTag()).replace(' ', '_')));
        server = std::make_unique<Server>(
            saveDir, ours,
            [this](const Offer& offer, Server::Answer answer) {
                // Recorded before answering, so declined offers are listed too. An empty `asked`
                // therefore means that no request got as far as the question.
                asked.append(offer);
                answer(accept);
            },
            nullptr, nullptr,
            [this](const QString&, const std::optional<QStringList>&,
                   const std::optional<TransferError>& error) { done.append(error); });
        server->setOnText([this](const Offer&, const QString& text) { texts.append(text); });
        connect(server.get(), &Server::registered, this,
                [this](const DeviceInfo& info, const QHostAddress&, bool verified) {
                    registered.append({info, verified});
                });
        // Started last, once the callbacks and the signal are connected, so that no request goes
        // unrecorded. The port is left open and read back through server->port().
        QVERIFY(server->start(0) != 0);
    }
    void cleanup() { server.reset(); }

    // ---- the peer sends to us --------------------------------------------------------------

    void peerRegisters_data() {
        QTest::addColumn<int>("cert");  // 0 none, 1 its own, 2 its own but claiming another's
        QTest::addColumn<bool>("verified");
        QTest::newRow("no certificate") << 0 << false;
        QTest::newRow("its own certificate") << 1 << true;
        QTest::newRow("claims another fingerprint") << 2 << false;
    }
    // All three rows get status 200 and are reported once; only the verified flag differs. It is
    // true just when the peer presents a certificate and claims that certificate's own
    // fingerprint. Row 2 presents peerCert but claims otherCert's, so it counts as unverified.
    void peerRegisters() {
        QFETCH(int, cert);
        QFETCH(bool, verified);
        QStringList args = peerSends({"--register"});
        if (cert >= 1) args << "--cert" << peerCert << "--key" << peerKey;
        if (cert == 2) args << "--claim" << peerFingerprint(otherCert);
        if (cert == 0)
            args << "--claim"
                 << "ABCDEF";
        Peer peer(args);
        const auto reg = peer.await("step", "register");
        QVERIFY(reg);
        QCOMPARE(reg->value("status").toInt(), 200);
        // What we answer is our info, and our certificate has the fingerprint it names.
        const QJsonObject body = reg->value("body").toObject();
        QCOMPARE(body.value("fingerprint").toString(), fingerprintOf(ours->certDer()));
        QCOMPARE(reg->value("server").toString(), fingerprintOf(ours->certDer()));
        QCOMPARE(body.value("version").toString(), QString("2.1"));
        // Also guards the first() calls below, which need a non-empty list.
        QCOMPARE(registered.size(), 1);
        QCOMPARE(registered.first().second, verified);
        QCOMPARE(registered.first().first.alias, QString("Python Peer"));
        QCOMPARE(registered.first().first.deviceType, QString("mobile"));
    }

    void peerSendsFilesAndFolders() {
        const QString src = env.folder("peer-src");
        writeFile(src + "/one.bin", QByteArray(200000, 'o'));
        writeFile(src + "/two.txt", "second");
        // Each --file is the offered name, "=", and the local path to read. The third name climbs
        // out of the save folder, and the test expects the server to take the other two and leave
        // this one out.
        Peer peer(peerSends({"--cert", peerCert, "--key", peerKey, "--sha", "--file",
                             "Album/one.bin=" + src + "/one.bin", "--file",
                             "Album/sub/two.txt=" + src + "/two.txt", "--file",
                             "../escape.txt=" + src + "/two.txt"}));
        QVERIFY(peer.finished());
        QCOMPARE(peer.await("step", "prepare")->value("status").toInt(), 200);
        int uploads = 0;
        for (const QJsonObject& e : peer.events())
            if (e.value("step") == "upload") {
                QCOMPARE(e.value("status").toInt(), 200);
                ++uploads;
            }
        QCOMPARE(uploads, 2);  // the name outside is not wanted
        // Our side may report the end slightly after the peer has finished, hence the retry. The
        // outcome is nullopt: leaving out the one bad name doesn't make the transfer fail.
        QTRY_COMPARE(done.size(), 1);
        QCOMPARE(done.first(), std::nullopt);
        QCOMPARE(readFile(saveDir + "/Album/one.bin"), QByteArray(200000, 'o'));
        QCOMPARE(readFile(saveDir + "/Album/sub/two.txt"), QByteArray("second"));
        QVERIFY(!QFileInfo::exists(QFileInfo(saveDir).absolutePath() + "/escape.txt"));
        // The source file was written moments ago, so this date can only be one the peer stated
        // for the file, applied after saving.
        QCOMPARE(QFileInfo(saveDir + "/Album/one.bin").lastModified().toUTC(),
                 QDateTime::fromString("2023-03-04T05:06:07Z", Qt::ISODate));
        QVERIFY(asked.first().verified);
    }

    void peerSendsText() {
        Peer peer(peerSends({"--cert", peerCert, "--key", peerKey, "--text", "Hi from a phone"}));
        const auto prepare = peer.await("step", "prepare");
        QVERIFY(prepare);
        // 204 means there is nothing to upload: the text came whole within the prepare request. It
        // goes to the text callback, and the save folder must stay empty.
        QCOMPARE(prepare->value("status").toInt(), 204);
        QCOMPARE(texts, QStringList{"Hi from a phone"});
        QCOMPARE(QDir(saveDir).entryList(QDir::NoDotAndDotDot | QDir::AllEntries | QDir::Hidden),
                 QStringList());
    }

    // The declined row sets no PIN, and the PIN rows all accept, so each status has just one
    // possible cause: 403 comes from the answer and 401 from the PIN.
    void peerMeetsOurAnswers_data() {
        QTest::addColumn<bool>("accepting");
        QTest::addColumn<QString>("pin");       // ours
        QTest::addColumn<QString>("givenPin");  // the peer's
        QTest::addColumn<int>("status");
        QTest::newRow("declined") << false << QString() << QString() << 403;
        QTest::newRow("PIN wanted") << true << "2468" << QString() << 401;
        QTest::newRow("PIN wrong") << true << "2468"
                                   << "1111" << 401;
        QTest::newRow("PIN right") << true << "2468"
                                   << "2468" << 200;
    }
    void peerMeetsOurAnswers() {
        QFETCH(bool, accepting);
        QFETCH(QString, pin);
        QFETCH(QString, givenPin);
        QFETCH(int, status);
        accept = accepting;
        if (!pin.isEmpty()) server->setPin(pin);
        const QString src = env.folder("answers-src");
        writeFile(src + "/a.txt", "a");
        QStringList args =
            peerSends({"--cert", peerCert, "--key", peerKey, "--file", "a.txt=" + src + "/a.txt"});
        if (!givenPin.isEmpty()) args << "--pin" << givenPin;
        Peer peer(args);
        const auto prepare = peer.await("step", "prepare");
        QVERIFY(prepare);
        QCOMPARE(prepare->value("status").toInt(), status);
        QVERIFY(peer.finished());
        // Checked both ways: the file must be there after 200 and must not be there after 401 or
        // 403.
        QCOMPARE(QFileInfo::exists(saveDir + "/a.txt"), status == 200);
    }

    void peerCancels() {
        const QString src = env.folder("cancel-src");
        writeFile(src + "/c.txt", "c");
        Peer peer(peerSends({"--cert", peerCert, "--key", peerKey, "--cancel", "--file",
                             "c.txt=" + src + "/c.txt"}));
        const auto cancel = peer.await("step", "cancel");
        QVERIFY(cancel);
        QCOMPARE(cancel->value("status").toInt(), 200);
        QTRY_COMPARE(done.size(), 1);
        QCOMPARE(codeOf(done.first()), Code::cancelledByPeer);
        // Hidden entries are listed too, so a leftover partial file under a dot name would also
        // fail the test. The retry allows for cleaning up after the error has been reported.
        QTRY_COMPARE(
            QDir(saveDir).entryList(QDir::NoDotAndDotDot | QDir::AllEntries | QDir::Hidden),
            QStringList());
    }

    void hostileRequests_data() {
        QTest::addColumn<QString>("kind");
        QTest::addColumn<int>("status");  // 0: cut off
        QTest::newRow("slow body") << "slowbody" << 0;
        QTest::newRow("huge headers") << "hugeheaders" << 431;
        QTest::newRow("bad JSON") << "badjson" << 400;
    }
    void hostileRequests() {
        QFETCH(QString, kind);
        QFETCH(int, status);
        Peer peer(peerSends({"--hostile", kind}));
        const auto result = peer.await("kind", kind);
        QVERIFY(result);
        // toInt() gives 0 for a missing value as well, so the "slow body" row passes whether the
        // peer reports 0 or no status at all.
        QCOMPARE(result->value("status").toInt(), status);
        // Within the (scaled) body limit, not the peer's own half a minute.
        QVERIFY2(result->value("seconds").toDouble() < 10, qPrintable(kind));
        QVERIFY(asked.isEmpty());
    }

    // ---- we send to the peer ---------------------------------------------------------------

    void weSendFilesAndAFolder() {
        // The folder itself is sent, not its contents, so offered names start with its own name:
        // in/b.txt becomes "Trip/in/b.txt".
        const QString src = env.folder("our-src") + "/Trip";
        writeFile(src + "/a.jpg", QByteArray(5000, 'a'));
        writeFile(src + "/in/b.txt", "bee");
        const QString save = env.folder("peer-save");
        Peer peer({"serve", "--cert", peerCert, "--key", peerKey, "--client-ca", ourCertFile,
                   "--save", save});
        const Target t = peerTarget(peer);
        QCOMPARE(sendTo({src}, t, options()), std::nullopt);
        QCOMPARE(readFile(save + "/Trip/a.jpg"), QByteArray(5000, 'a'));
        QCOMPARE(readFile(save + "/Trip/in/b.txt"), QByteArray("bee"));
        // Reading the optional directly relies on the successful send above, which can't happen
        // without a prepare request.
        const QJsonObject prepare = *peer.await("event", "prepare");
        // The peer saw our certificate, with the fingerprint we claim.
        const QJsonObject info = prepare.value("info").toObject();
        QCOMPARE(prepare.value("peer").toString(), fingerprintOf(ours->certDer()));
        QCOMPARE(info.value("fingerprint").toString(), fingerprintOf(ours->certDer()));
        QCOMPARE(info.value("alias").toString(), QString("Tidewright Test"));
        QCOMPARE(info.value("deviceType").toString(), QString("desktop"));
        QCOMPARE(info.value("deviceModel").toString(), QString("Linux"));
        QCOMPARE(info.value("version").toString(), QString("2.1"));
        QCOMPARE(info.value("protocol").toString(), QString("https"));
        QCOMPARE(info.value("port").toInt(), int(server->port()));
        const QJsonObject files = prepare.value("files").toObject();
        QCOMPARE(files.size(), 2);
        for (const QJsonValue& v : files) {
            const QJsonObject f = v.toObject();
            QVERIFY(f.value("fileName").toString().startsWith("Trip/"));
            QVERIFY(f.value("metadata").toObject().value("modified").toString().endsWith("Z"));
            // A SHA-256 is 32 bytes, so 64 hex digits.
            QCOMPARE(f.value("sha256").toString().size(), 64);
            if (f.value("fileName") == "Trip/a.jpg")
                QCOMPARE(f.value("fileType").toString(), QString("image/jpeg"));
        }
        // Ties each upload to its offer through the file id: the hash the peer reports for the
        // upload must equal the one we announced for that id, which would catch swapped or damaged
        // contents.
        for (const QJsonObject& e : peer.events())
            if (e.value("event") == "upload") {
                const QString want =
                    files.value(e.value("fileId").toString()).toObject().value("sha256").toString();
                QCOMPARE(e.value("sha256").toString(), want);
            }
    }

    void weMeetTheirAnswers_data() {
        QTest::addColumn<QString>("answer");
        QTest::addColumn<QString>("pin");
        QTest::addColumn<std::optional<Code>>("expected");
        QTest::newRow("declined") << "decline" << QString() << std::optional(Code::declined);
        QTest::newRow("another session")
            << "busy" << QString() << std::optional(Code::busyElsewhere);
        QTest::newRow("too many") << "toomany" << QString() << std::optional(Code::busy);
        // The peer wanting none of the files counts as success, so no code is expected.
        QTest::newRow("nothing wanted") << "nothing" << QString() << std::optional<Code>();
        // The peer would accept, but options() carries no PIN, so the send must end with
        // pinWanted.
        QTest::newRow("PIN wanted") << "accept"
                                    << "9999" << std::optional(Code::pinWanted);
    }
    void weMeetTheirAnswers() {
        QFETCH(QString, answer);
        QFETCH(QString, pin);
        QFETCH(std::optional<Code>, expected);
        const QString src = env.folder("answer-src");
        writeFile(src + "/x.txt", "x");
        QStringList args{"serve", "--cert", peerCert, "--key", peerKey, "--answer", answer};
        if (!pin.isEmpty()) args << "--pin" << pin;
        Peer peer(args);
        QCOMPARE(codeOf(sendTo({src + "/x.txt"}, peerTarget(peer), options())), expected);
    }

    void weSendWithTheirPin() {
        const QString src = env.folder("pin-src");
        writeFile(src + "/p.txt", "p");
        const QString save = env.folder("pin-save");
        Peer peer({"serve", "--cert", peerCert, "--key", peerKey, "--pin", "1357", "--save", save});
        const Target t = peerTarget(peer);
        SendOptions o = options();
        // The only difference in our options from the "PIN wanted" row above, where the same kind
        // of send is refused.
        o.pin = QString("1357");
        QCOMPARE(sendTo({src + "/p.txt"}, t, o), std::nullopt);
        QCOMPARE(readFile(save + "/p.txt"), QByteArray("p"));
    }

    void weSendText() {
        Peer peer({"serve", "--cert", peerCert, "--key", peerKey});
        QCOMPARE(sendTo({}, peerTarget(peer), options(), "a note for the phone"), std::nullopt);
        const auto text = peer.await("event", "text");
        QVERIFY(text);
        QCOMPARE(text->value("text").toString(), QString("a note for the phone"));
    }

    void changedCertificateIsRefused() {
        const QString src = env.folder("pinned-src");
        writeFile(src + "/k.txt", "k");
        Peer peer({"serve", "--cert", peerCert, "--key", peerKey});
        // One peer serves both checks, and each has just one thing wrong. First the announced
        // fingerprint is right and the pin is not, which gives identityChanged; then the pin is
        // removed and the announced fingerprint is wrong, which gives badPeerKey.
        Target t = peerTarget(peer);
        // Pinned at an earlier send: another certificate than this one.
        t.pinned = peerFingerprint(otherCert);
        QCOMPARE(codeOf(sendTo({src + "/k.txt"}, t, options())), Code::identityChanged);
        // Announced with another fingerprint than its certificate has.
        t.pinned.reset();
        t.fingerprint = peerFingerprint(otherCert);
        QCOMPARE(codeOf(sendTo({src + "/k.txt"}, t, options())), Code::badPeerKey);
        // Neither send may get as far as the prepare request, so the peer learns no file names.
        // This waits half a second to catch a late one.
        QVERIFY(!peer.await("event", "prepare", 500));
    }

    void theyCancel() {
        const QString src = env.folder("their-cancel-src");
        // 32 MiB, so the upload is still running when the peer cancels; a small file could be
        // through first and the send would end in success.
        writeFile(src + "/big.bin", QByteArray(32 * 1024 * 1024, 'b'));
        Peer peer({"serve", "--cert", peerCert, "--key", peerKey, "--cancel-after", "1000000"});
        const std::optional<TransferError> outcome =
            sendTo({src + "/big.bin"}, peerTarget(peer), options());
        QVERIFY(peer.await("event", "cancelled-sender"));
        QCOMPARE(peer.await("event", "cancelled-sender")->value("status").toInt(), 200);
        QCOMPARE(codeOf(outcome), Code::cancelledByPeer);
    }

    // The same receiver and target are used twice, so allowPlain alone decides between the
    // unencrypted error and a delivered file.
    void plainReceiverOnlyWhenAllowed() {
        const QString src = env.folder("plain-src");
        writeFile(src + "/h.txt", "h");
        const QString save = env.folder("plain-save");
        Peer peer({"serve", "--http", "--save", save});
        const Target t = peerTarget(peer, false);
        QCOMPARE(codeOf(sendTo({src + "/h.txt"}, t, options())), Code::unencrypted);
        SendOptions o = options();
        o.allowPlain = true;
        QCOMPARE(sendTo({src + "/h.txt"}, t, o), std::nullopt);
        QCOMPARE(readFile(save + "/h.txt"), QByteArray("h"));
    }

    // The probes are told only host and port, not which peer uses TLS, and must find that out
    // themselves. Both run at once, and the callbacks write to locals, so the test waits for both
    // results before reading either.
    void probeFindsHttpsAndPlain() {
        Peer secure({"serve", "--cert", peerCert, "--key", peerKey});
        Peer plain({"serve", "--http"});
        const Target s = peerTarget(secure);
        const Target p = peerTarget(plain, false);
        std::optional<ProbeResult> a, b;
        LocalSend::probe({"127.0.0.1"}, s.port, ours, this, [&](const ProbeResult& r) { a = r; });
        LocalSend::probe({"127.0.0.1"}, p.port, ours, this, [&](const ProbeResult& r) { b = r; });
        QTRY_VERIFY(a && b);
        QVERIFY(a->info);
        QVERIFY(a->https);
        // The HTTPS result must carry the fingerprint of the certificate the peer was started
        // with, worked out here from the PEM file.
        QCOMPARE(a->certFingerprint, peerFingerprint(peerCert));
        QCOMPARE(a->info->alias, QString("Python Peer"));
        QVERIFY(b->info);
        QVERIFY(!b->https);
        QCOMPARE(b->info->protocol, QString("http"));
    }
};

// The class with Q_OBJECT is declared in a .cpp file, so its generated moc code has to be included
// below, after the class.
QTEST_MAIN(TestLocalSendPeer)
#include "tst_localsend_peer.moc"

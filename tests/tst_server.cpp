// The receiving side driven over loopback by a raw client: frame and header checks, signatures,
// the question and its answers, planning of names, contents, failures and clean-up.

#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QDirIterator>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QScopeGuard>
#include <QSslSocket>
#include <QTcpSocket>
#include <QtEndian>
#include <QtTest>
#include <memory>

#include "errorcodes.h"
#include "l10n/l10n.h"
#include "protocol/channel.h"
#include "protocol/flusher.h"
#include "protocol/identity.h"
#include "protocol/server.h"
#include "protocol/wire.h"
#include "testenv.h"
#include "util/timing.h"

namespace {

// qWaitFor returns as soon as its condition holds, so a passing test does not spend this time.
// Only a failing one waits the full ten seconds.
constexpr int kWait = 10000;  // generous real-time limit for anything the server must do

// A xorshift generator makes the bytes, so the same size and seed give the same bytes on each run
// and a test can compare a saved file with a fresh or kept copy. Different seeds give unrelated
// streams, which makes bytes that landed in the wrong file show up. The state must not start at
// zero, since xorshift would then stay there; the small seeds used here keep it well away from
// that.
QByteArray content(qint64 size, int seed) {
    QByteArray bytes(size, Qt::Uninitialized);
    quint32 x = 2463534242u + quint32(seed) * 7919u;
    for (qint64 i = 0; i < size; ++i) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        bytes[i] = char(x);
    }
    return bytes;
}

// Builds a frame by hand: four magic bytes, the text length as four big-endian bytes, then the
// text. For "{}" the length bytes are 00 00 00 02. The text is not checked, so tests can wrap
// broken JSON in a frame that is itself correct.
QByteArray frameOf(const QByteArray& text) {
    QByteArray frame("TWXF");
    char length[4];
    qToBigEndian<quint32>(quint32(text.size()), length);
    // The explicit count matters because the length usually contains zero bytes, and an append of
    // a plain C string would stop at the first of them.
    frame.append(length, 4);
    return frame + text;
}

// Used for headers that FileHeader would not write itself, such as one with an extra key or
// without "v".
QByteArray frameOf(const QJsonObject& object) {
    return frameOf(QJsonDocument(object).toJson(QJsonDocument::Compact));
}

QByteArray readAll(const QString& path) {
    QFile f(path);
    // A marker instead of an empty array, so that comparing with QByteArray() tells a missing file
    // from one that exists and is empty.
    if (!f.open(QIODevice::ReadOnly)) return "<missing>";
    return f.readAll();
}

// Every entry below `root` (symbolic links listed, not followed), relative, sorted, once what
// receipts gave the flusher's worker has been done.
QStringList listing(const QString& root) {
    Flusher::drain();
    QStringList out;
    QDirIterator it(root, QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot,
                    QDirIterator::Subdirectories);
    while (it.hasNext()) out << QDir(root).relativeFilePath(it.next());
    out.sort();
    return out;
}

// The figure covers the whole test process, so it includes the client's buffers as well as the
// server's. It gives -1 when the status file cannot be read or has no such line.
qint64 residentKiB() {
    QFile f("/proc/self/status");
    if (!f.open(QIODevice::ReadOnly)) return -1;
    // For a line such as "VmRSS:   20480 kB", mid(6) drops the label, trimmed() the padding, and
    // the first part of the split is 20480.
    for (const QByteArray& line : f.readAll().split('\n'))
        if (line.startsWith("VmRSS:")) return line.mid(6).trimmed().split(' ').first().toLongLong();
    return -1;
}

FileEntry file(const QString& path, qint64 size) {
    return FileEntry{path, size, false};
}
FileEntry folder(const QString& path) {
    return FileEntry{path, 0, true};
}

// A sending device as the test plays it: raw bytes over QTcpSocket or QSslSocket.
class Client {
public:
    // With TLS the client takes whatever certificate the server shows, because a QSslSocket client
    // otherwise ends the handshake when it cannot verify the peer. Here the server is judged by
    // its behaviour, not by its certificate.
    explicit Client(bool tls) : m_tls(tls) {
        if (tls) {
            auto* ssl = new QSslSocket;
            ssl->setPeerVerifyMode(QSslSocket::VerifyNone);
            socket.reset(ssl);
        } else {
            socket.reset(new QTcpSocket);
        }
        // Both handlers capture this, so a Client must stay at one address while its socket lives.
        // That is why transfer() hands it out in a unique_ptr instead of by value.
        QObject::connect(socket.get(), &QIODevice::readyRead,
                         [this] { replies += socket->readAll(); });
        QObject::connect(socket.get(), &QAbstractSocket::disconnected, [this] { closed = true; });
    }

    // Gives false when the connection is not ready within kWait. On TLS being connected is not
    // enough: the wait lasts until the handshake is over, so the first bytes of a test are sent
    // encrypted on a working channel.
    bool open(quint16 port) {
        if (m_tls) {
            auto* ssl = static_cast<QSslSocket*>(socket.get());
            ssl->connectToHostEncrypted("127.0.0.1", port);
            return QTest::qWaitFor([ssl] { return ssl->isEncrypted(); }, kWait);
        }
        socket->connectToHost("127.0.0.1", port);
        return QTest::qWaitFor(
            [this] { return socket->state() == QAbstractSocket::ConnectedState; }, kWait);
    }

    // flush() passes on what the system takes right now. The rest stays in the socket's buffer and
    // goes out while the event loop runs, so large contents need a wait after this call.
    void send(const QByteArray& bytes) {
        socket->write(bytes);
        socket->flush();
    }

    // Writes one byte per event-loop turn, so the other side reads them one by one.
    void trickle(const QByteArray& bytes) {
        for (char c : bytes) {
            socket->write(&c, 1);
            socket->flush();
            QTest::qWait(1);
        }
    }

    // Compares everything received since the connection was made, not just what is new: after
    // waiting for "GO\n", the next wait has to name "GO\nOK\n". Extra bytes already received make
    // it fail, but it does not wait to see whether more will follow. An empty expectation returns
    // at once.
    bool waitReplies(const QByteArray& expected) {
        return QTest::qWaitFor([&] { return replies.size() >= expected.size(); }, kWait) &&
               replies == expected;
    }
    bool waitClosed() {
        return QTest::qWaitFor([this] { return closed; }, kWait);
    }

    // Open to the tests because some of them close the connection early or look at its unsent
    // bytes.
    std::unique_ptr<QTcpSocket> socket;
    QByteArray replies;
    bool closed = false;

private:
    bool m_tls;
};

}  // namespace

class TestServer : public QObject {
    Q_OBJECT

signals:
    void progressed(const QString& id, double fraction);

private:
    enum class Policy { Yes, No, Hold };
    // The answer function is kept with the question so that a test under Policy::Hold can call it
    // later, more than once, or after the connection has ended.
    struct Ask {
        FileHeader header;
        std::optional<QString> key;
        TransferServer::Answer answer;
    };
    // A success carries paths and a failure carries an error; the failure tests check that no
    // paths come with it.
    struct Done {
        QString id;
        std::optional<QStringList> paths;
        std::optional<TransferError> error;
    };

    std::unique_ptr<TestEnv> env;
    QString save;
    std::shared_ptr<Identity> receiver, sender, stranger;
    std::unique_ptr<TransferServer> server;
    Policy policy = Policy::Yes;
    QList<Ask> asks;
    QList<QPair<QString, FileHeader>> starts;
    QList<QPair<QString, double>> progress;
    QList<Done> dones;
    QList<TransferError> refusals;  // refused before anyone was asked
    QStringList order;              // callback names in call order

    quint16 startServer(bool tls, const QString& saveDir = {}) {
        server = std::make_unique<TransferServer>(
            saveDir.isEmpty() ? save : saveDir, tls ? receiver : nullptr,
            [this](const FileHeader& h, const std::optional<QString>& key,
                   TransferServer::Answer answer) {
                order << "ask";
                asks.append({h, key, answer});
                if (policy == Policy::Yes) answer(true);
                if (policy == Policy::No) answer(false);
            },
            [this](const QString& id, const FileHeader& h) {
                order << "start";
                starts.append({id, h});
            },
            [this](const QString& id, double f) {
                if (order.isEmpty() || order.last() != "progress") order << "progress";
                progress.append({id, f});
                emit progressed(id, f);
            },
            [this](const QString& id, const std::optional<QStringList>& paths,
                   const std::optional<TransferError>& error) {
                order << "done";
                dones.append({id, paths, error});
            });
        server->setOnRefused(
            [this](const FileHeader&, const std::optional<QString>&, const TransferError& why) {
                order << "refused";
                refusals.append(why);
            });
        QString error;
        const quint16 port = server->start(&error);
        if (port == 0) qWarning() << "start failed:" << error;
        return port;
    }

    // A header as this system's sender writes it, signed for `forKey` on TLS.
    FileHeader header(qint64 version, const QString& name, qint64 size, bool tls,
                      std::optional<QList<FileEntry>> files = std::nullopt, bool batch = false) {
        // Without files the header describes a single file called name. With files, name is the
        // folder to create, or just a label when batch is set.
        FileHeader h;
        h.version = version;
        h.name = name;
        h.size = size;
        h.from = "Tester";
        h.files = std::move(files);
        h.batch = batch;
        if (tls) sign(h, receiver->fingerprint());
        return h;
    }
    // The signature covers only a message built from the receiver's fingerprint, not the name,
    // sizes or file list. It can therefore be replaced on a finished header, and changing other
    // fields does not make it invalid.
    void sign(FileHeader& h, const QString& forKey) {
        h.cert = QString::fromLatin1(sender->certDer().toBase64());
        h.sig = QString::fromLatin1(sender->sign(Identity::authMessage(forKey)).toBase64());
    }

    // The marker makes a failed transfer show up as a readable mismatch instead of reading an
    // empty optional.
    QStringList pathsOf(int i) const { return dones.at(i).paths.value_or(QStringList{"<none>"}); }

    // Counts all results since init(), not new ones: a test's second transfer has to wait with
    // waitDone(2), because waitDone() would return at once on the first result.
    bool waitDone(int count = 1) {
        return QTest::qWaitFor([&] { return dones.size() >= count; }, kWait);
    }

    // Runs one whole accepted transfer and gives its client.
    std::unique_ptr<Client> transfer(bool tls, const FileHeader& h, const QByteArray& bytes) {
        // Returns once the contents are handed to the socket, not when the transfer is over, so
        // the caller still has to wait for the result. It must also keep the returned client,
        // since destroying it closes the connection and may cut off unsent bytes. If connecting or
        // the GO fails, the client comes back without having sent any contents and the caller's
        // own checks fail.
        auto client = std::make_unique<Client>(tls);
        if (!client->open(server->port())) return client;
        client->send(h.frame());
        // From version 3 on the sender waits for GO before sending contents; versions 1 and 2 send
        // them straight after the header. The policy must be Yes here, or this wait runs out.
        if (h.version > 2 && !client->waitReplies(Wire::kGo)) return client;
        client->send(bytes);
        return client;
    }

private slots:
    // SIGPIPE is ignored because tests close connections while the other side may still write, and
    // the signal's default action would end the whole test process.
    void initTestCase() {
        // Shrinks the program's own time limits so that tests can wait for them to pass: a limit
        // of 60000 ms comes to 3000 ms, well inside kWait.
        Timing::setScale(0.05);
        ::signal(SIGPIPE, SIG_IGN);
        TestEnv ids;  // identities live in memory; their folders may go
        receiver = Identity::init(ids.folder("receiver"));
        sender = Identity::init(ids.folder("sender"));
        stranger = Identity::init(ids.folder("stranger"));
        QVERIFY(receiver && sender && stranger);
    }

    void init() {
        env = std::make_unique<TestEnv>();
        save = env->folder("save");
        policy = Policy::Yes;
        asks.clear();
        starts.clear();
        progress.clear();
        dones.clear();
        refusals.clear();
        order.clear();
    }

    void cleanup() {
        // The check is needed because a test may already have destroyed the server, and because
        // cleanup() can run twice in a row.
        if (server) server->stop();
        server.reset();
        QTest::qWait(30);  // let closing connections end before the folders go
        env.reset();
    }

    // ---- frame and header -------------------------------------------------------------------

    void badFrameFailsWithoutReply_data() {
        QTest::addColumn<QByteArray>("bytes");
        QTest::addColumn<Code>("message");
        const QByteArray ok = FileHeader().toBytes();
        // The byte count is given because the literal contains zero bytes: 4 of magic, 4 of length
        // and 2 of text make 10.
        QTest::newRow("magic") << QByteArray("TWXG\0\0\0\x02{}", 10) << Code::badMagic;
        QTest::newRow("length 0") << QByteArray("TWXF\0\0\0\0", 8) << Code::badHeader;
        // The bytes 00 10 00 01 are 1048577, one more than 1 MiB. No text follows, so the server
        // has to reject the length itself instead of waiting for the rest.
        QTest::newRow("length 1048577") << QByteArray("TWXF\x00\x10\x00\x01", 8) << Code::badHeader;
        // Unsigned this is 4294967295, but read as a signed number it would be -1 and slip under a
        // simple upper limit.
        QTest::newRow("length ffffffff")
            << QByteArray("TWXF\xff\xff\xff\xff", 8) << Code::badHeader;
        // From here on the magic and length are right, so these rows fail in reading the text:
        // wrong top-level type, cut-off JSON, bytes that cannot occur in UTF-8, and fields of the
        // wrong type or missing.
        QTest::newRow("array") << frameOf("[1,2]") << Code::badHeader;
        QTest::newRow("not json") << frameOf("{\"v\":3,") << Code::badHeader;
        QTest::newRow("bad utf-8") << frameOf("{\"name\":\"\xff\xfe\"}") << Code::badHeader;
        QTest::newRow("size as string") << frameOf("{\"v\":3,\"size\":\"12\"}") << Code::badHeader;
        QTest::newRow("entry without p")
            << frameOf("{\"v\":3,\"files\":[{\"s\":1}]}") << Code::badHeader;
    }
    void badFrameFailsWithoutReply() {
        QFETCH(QByteArray, bytes);
        QFETCH(Code, message);
        // Both kinds of connection are run inside one row, each with its own init() and cleanup(),
        // so that the second pass does not see the records or files of the first.
        for (bool tls : {false, true}) {
            init();
            startServer(tls);
            Client client(tls);
            QVERIFY(client.open(server->port()));
            client.send(bytes);
            QVERIFY(waitDone());
            QVERIFY(client.waitClosed());
            QCOMPARE(client.replies, QByteArray());
            // A broken frame is reported through done alone: no question comes before it, and no
            // start.
            QVERIFY(asks.isEmpty() && starts.isEmpty());
            QCOMPARE(dones.size(), 1);
            QVERIFY(!dones[0].paths);
            QCOMPARE(codeOf(dones[0].error), message);
            QCOMPARE(listing(save), QStringList());
            cleanup();
        }
    }

    void shortFrameThenCloseIsClosedEarly_data() {
        QTest::addColumn<QByteArray>("bytes");
        QTest::newRow("nothing") << QByteArray();
        QTest::newRow("seven bytes, right magic") << QByteArray("TWXF\0\0\0", 7);
        QTest::newRow("seven bytes, wrong magic") << QByteArray("ABCDEFG");
        // Eight bytes of magic and length plus the first six of the text, so the announced length
        // is never reached.
        QTest::newRow("half a header") << frameOf(FileHeader().toBytes()).left(14);
    }
    void shortFrameThenCloseIsClosedEarly() {
        QFETCH(QByteArray, bytes);
        startServer(false);
        Client client(false);
        QVERIFY(client.open(server->port()));
        client.send(bytes);
        // Gives the server time to read what was sent, so that the next check shows it is really
        // waiting and has not just been slow.
        QTest::qWait(20);
        QVERIFY(dones.isEmpty());  // seven bytes, even of a wrong magic, are waited on
        // Ending the connection turns the wait into a result: whatever part of the header had
        // arrived, even with a wrong magic, the error is closed and not badMagic.
        client.socket->disconnectFromHost();
        QVERIFY(waitDone());
        QCOMPARE(dones[0].error, TransferError(Code::closed));
        QVERIFY(!dones[0].paths);
        QVERIFY(asks.isEmpty());
        QCOMPARE(listing(save), QStringList());
    }

    void headerInOneBytePieces_data() {
        QTest::addColumn<bool>("tls");
        QTest::newRow("plain") << false;
        QTest::newRow("tls") << true;
    }
    void headerInOneBytePieces() {
        QFETCH(bool, tls);
        startServer(tls);
        const QByteArray data = content(100, 1);
        const FileHeader h = header(tls ? 4 : 3, "piece.bin", data.size(), tls);
        Client client(tls);
        QVERIFY(client.open(server->port()));
        client.trickle(h.frame());
        QVERIFY(client.waitReplies(Wire::kGo));
        QCOMPARE(asks.size(), 1);
        // Compares the whole header, on TLS including certificate and signature, so a byte lost or
        // doubled between reads would show.
        QCOMPARE(asks[0].header, h);
        // Only the first 10 of the 100 bytes go one by one, enough to cover small reads at the
        // start of the contents; the other 90 follow in one write.
        client.trickle(data.left(10));
        client.send(data.mid(10));
        QVERIFY(waitDone());
        QVERIFY(client.waitReplies("GO\nOK\n"));
        QCOMPARE(readAll(save + "/piece.bin"), data);
    }

    void largestHeaderIsAccepted() {
        startServer(false);
        QJsonObject object = header(3, "big.txt", 3, false).toJson();
        // An empty "pad" is measured first, so that base already counts the key, quotes and comma.
        // Each x then adds exactly one byte, and a padding of the limit minus base brings the text
        // to the limit itself. The test also shows that an unknown key is tolerated.
        object["pad"] = QString();
        const qsizetype base = QJsonDocument(object).toJson(QJsonDocument::Compact).size();
        object["pad"] = QString(int(Wire::kMaxHeaderLength - base), QLatin1Char('x'));
        const QByteArray text = QJsonDocument(object).toJson(QJsonDocument::Compact);
        QCOMPARE(text.size(), qsizetype(Wire::kMaxHeaderLength));
        Client client(false);
        QVERIFY(client.open(server->port()));
        client.send(frameOf(text));
        QVERIFY(client.waitReplies(Wire::kGo));
        client.send("abc");
        QVERIFY(waitDone());
        QVERIFY(!dones[0].error);
        QCOMPARE(readAll(save + "/big.txt"), QByteArray("abc"));
    }

    // ---- signatures -------------------------------------------------------------------------

    void badSignatureGetsNo_data() {
        // kind picks the one thing that is spoiled in the switch below; everything else in the
        // header stays valid.
        QTest::addColumn<int>("kind");
        QTest::addColumn<int>("version");
        QTest::newRow("no cert") << 0 << 4;
        QTest::newRow("no sig") << 1 << 4;
        QTest::newRow("sig not base64") << 2 << 4;
        QTest::newRow("cert not base64") << 3 << 4;
        QTest::newRow("sig over another message") << 4 << 4;
        QTest::newRow("sig made for another receiver") << 5 << 4;
        QTest::newRow("cert of another device") << 6 << 4;
        // A bad signature is answered with NO even at version 2, whereas a version 2 sender whose
        // transfer is declined gets no reply at all, as refusal() shows.
        QTest::newRow("version 2, no sig") << 1 << 2;
    }
    void badSignatureGetsNo() {
        QFETCH(int, kind);
        QFETCH(int, version);
        startServer(true);
        FileHeader h = header(version, "x.txt", 3, true);
        switch (kind) {
            case 0:
                h.cert.reset();
                break;
            case 1:
                h.sig.reset();
                break;
            case 2:
                h.sig = "!!not base64!!";
                break;
            case 3:
                h.cert = "@@@";
                break;
            case 4:
                // A genuine signature by the right key, but over different bytes, so checking only
                // its form or its key is not enough.
                h.sig = QString::fromLatin1(sender->sign("hello").toBase64());
                break;
            case 5:
                // The sender's certificate and key are still right, but the signed message names
                // another receiver. Accepting it would let a signature given to one device be used
                // at another.
                sign(h, stranger->fingerprint());
                break;
            case 6:
                // The signature is still the sender's, so it does not match the key in this
                // certificate.
                h.cert = QString::fromLatin1(stranger->certDer().toBase64());
                break;
        }
        Client client(true);
        QVERIFY(client.open(server->port()));
        // Contents are sent along with the header, so the NO has to reach the client although
        // bytes it was not waiting for are still coming in.
        client.send(h.frame() + "abc");
        QVERIFY(client.waitReplies(Wire::kNo));
        QVERIFY(client.waitClosed());
        // A short extra wait, so that a callback arriving late would still be caught. Unlike a
        // broken frame, a bad signature is not even reported as done.
        QTest::qWait(30);
        QVERIFY(asks.isEmpty() && starts.isEmpty() && dones.isEmpty());
        QCOMPARE(listing(save), QStringList());
    }

    void validSignatureNamesTheSender() {
        startServer(true);
        const QByteArray data = content(5000, 2);
        auto client = transfer(true, header(4, "signed.bin", data.size(), true), data);
        QVERIFY(waitDone());
        QVERIFY(client->waitReplies("GO\nOK\n"));
        QCOMPARE(asks.size(), 1);
        // The key handed to the question comes from the checked certificate, so it equals the
        // sender's own fingerprint.
        QCOMPARE(asks[0].key, std::optional<QString>(sender->fingerprint()));
        QCOMPARE(readAll(save + "/signed.bin"), data);
    }

    void plainClientNeverReachesAsk() {
        startServer(true);
        Client plain(false);
        QVERIFY(plain.open(server->port()));
        // The server expects a TLS handshake, so a correct plain frame is only invalid handshake
        // data to it.
        plain.send(header(3, "x.txt", 1, false).frame() + "x");
        QVERIFY(plain.waitClosed());
        Client idle(false);  // connects and says nothing: dropped by the handshake limit
        QVERIFY(idle.open(server->port()));
        QVERIFY(idle.waitClosed());
        // Waits until the server holds no Channel objects, which shows that both failed
        // connections were released and not just closed.
        QVERIFY(QTest::qWaitFor([&] { return server->findChildren<Channel*>().isEmpty(); }, kWait));
        QVERIFY(asks.isEmpty() && dones.isEmpty());
        // The listener still serves a proper client afterwards.
        auto client = transfer(true, header(4, "after.txt", 2, true), "hi");
        QVERIFY(waitDone());
        QCOMPARE(readAll(save + "/after.txt"), QByteArray("hi"));
    }

    // ---- the decision -----------------------------------------------------------------------

    void refusal_data() {
        QTest::addColumn<bool>("tls");
        QTest::addColumn<int>("version");  // 1: no "v" at all
        QTest::addColumn<bool>("timeout");
        QTest::addColumn<QByteArray>("reply");
        // The replies depend on the version: 1 and 2 are closed without a word, 3 and above get
        // NO, and a timeout gives the same reply as a refusal.
        QTest::newRow("v1 no") << false << 1 << false << QByteArray();
        QTest::newRow("v2 no") << false << 2 << false << QByteArray();
        QTest::newRow("v3 no") << false << 3 << false << Wire::kNo;
        QTest::newRow("v4 no") << true << 4 << false << Wire::kNo;
        QTest::newRow("v2 tls no") << true << 2 << false << QByteArray();
        QTest::newRow("v2 timeout") << false << 2 << true << QByteArray();
        QTest::newRow("v3 timeout") << false << 3 << true << Wire::kNo;
        QTest::newRow("v4 timeout") << true << 4 << true << Wire::kNo;
    }
    void refusal() {
        QFETCH(bool, tls);
        QFETCH(int, version);
        QFETCH(bool, timeout);
        QFETCH(QByteArray, reply);
        policy = timeout ? Policy::Hold : Policy::No;
        startServer(tls);
        const FileHeader h = header(version, "x.txt", 3, tls);
        // Goes through JSON because header() sets a version in any case, while the first version's
        // header is recognised by having none.
        QJsonObject object = h.toJson();
        if (version == 1) object.remove("v");
        Client client(tls);
        QVERIFY(client.open(server->port()));
        // Old senders do not wait for an answer, so their three bytes follow at once; newer ones
        // would still be waiting for GO.
        client.send(frameOf(object) + (version <= 2 ? QByteArray("abc") : QByteArray()));
        QVERIFY(client.waitClosed());
        QCOMPARE(client.replies, reply);
        QCOMPARE(asks.size(), 1);
        // A header without "v" has to be read as version 1.
        QCOMPARE(asks[0].header.version, qint64(version));
        if (timeout) asks[0].answer(true);  // too late: ignored
        QTest::qWait(30);
        QVERIFY(starts.isEmpty() && dones.isEmpty());
        QCOMPARE(listing(save), QStringList());
    }

    void answerAfterConnectionIsGone() {
        policy = Policy::Hold;
        startServer(false);
        {
            // The client lives only in this block, so leaving it closes the connection while the
            // question is still open.
            Client client(false);
            QVERIFY(client.open(server->port()));
            client.send(header(3, "x.txt", 3, false).frame());
            QVERIFY(QTest::qWaitFor([&] { return asks.size() == 1; }, kWait));
        }
        QTest::qWait(Timing::ms(60000) + 200);  // the question timed out, the handler is gone
        // The stored function outlives the connection it belonged to, so calling it now, twice and
        // with opposite answers, must do nothing.
        asks[0].answer(true);
        asks[0].answer(false);
        QTest::qWait(20);
        QVERIFY(starts.isEmpty() && dones.isEmpty());
        QCOMPARE(listing(save), QStringList());
    }

    void closeWhileAskPending_data() {
        QTest::addColumn<bool>("accept");
        QTest::newRow("then yes") << true;
        QTest::newRow("then no") << false;
    }
    void closeWhileAskPending() {
        QFETCH(bool, accept);
        policy = Policy::Hold;
        startServer(false);
        Client client(false);
        QVERIFY(client.open(server->port()));
        // Version 2 sends contents without waiting, so these four bytes are already at the server
        // when the question is asked.
        client.send(header(2, "x.txt", 10, false).frame() + "abcd");  // 4 of 10 bytes
        QVERIFY(QTest::qWaitFor([&] { return asks.size() == 1; }, kWait));
        // Bytes already written are still delivered before the close, so the server sees four
        // bytes and then the end.
        client.socket->disconnectFromHost();
        QTest::qWait(30);
        QVERIFY(dones.isEmpty());  // judged only after the answer
        asks[0].answer(accept);
        if (accept) {
            QVERIFY(waitDone());
            QCOMPARE(order, QStringList({"ask", "start", "progress", "done"}));
            QCOMPARE(dones[0].error, TransferError(Code::closed));
            // Four of ten bytes give 0.4. The accepted transfer first handles what was buffered
            // and only then reports the early end.
            QCOMPARE(progress.last().second, 0.4);  // the buffered bytes came first
        } else {
            // After a refusal the early end is of no interest, so neither start nor done is told.
            QTest::qWait(30);
            QVERIFY(starts.isEmpty() && dones.isEmpty());
        }
        QCOMPARE(listing(save), QStringList());
    }

    void headerAndContentInOneWrite_data() {
        QTest::addColumn<bool>("tls");
        QTest::addColumn<int>("version");
        QTest::newRow("v2 plain") << false << 2;
        QTest::newRow("v2 tls") << true << 2;
        QTest::newRow("v3 plain, eager sender") << false << 3;
    }
    void headerAndContentInOneWrite() {
        QFETCH(bool, tls);
        QFETCH(int, version);
        policy = Policy::Hold;  // the content waits for the decision
        startServer(tls);
        const QByteArray data = content(300000, 3);
        Client client(tls);
        QVERIFY(client.open(server->port()));
        // A version 3 sender should wait for GO. The last row sends anyway, and the early bytes
        // must be kept and not lost or taken for an error.
        client.send(header(version, "one.bin", data.size(), tls).frame() + data);
        QVERIFY(QTest::qWaitFor([&] { return asks.size() == 1; }, kWait));
        QTest::qWait(20);
        // No contents may be counted while the question is open, although 300000 bytes have been
        // sent.
        QVERIFY(progress.isEmpty());
        asks[0].answer(true);
        QVERIFY(waitDone());
        QVERIFY(client.waitReplies(version > 2 ? "GO\nOK\n" : "OK\n"));
        QVERIFY(client.waitClosed());
        QCOMPARE(readAll(save + "/one.bin"), data);
        QCOMPARE(pathsOf(0), QStringList({save + "/one.bin"}));
    }

    // ---- planning ---------------------------------------------------------------------------

    void emptySingleFile() {
        startServer(false);
        Client client(false);
        QVERIFY(client.open(server->port()));
        // For a single file only the last part of the name is used and the colon becomes an
        // underscore, which leaves "empty_.txt".
        client.send(header(3, "dir/../empty:.txt", 0, false).frame());
        QVERIFY(client.waitReplies("GO\nOK\n"));
        QVERIFY(waitDone());
        // With no bytes to receive there is no progress call, and the file is still created and
        // reported as done.
        QCOMPARE(order, QStringList({"ask", "start", "done"}));
        const QString path = save + "/empty_.txt";
        QCOMPARE(pathsOf(0), QStringList({path}));
        QVERIFY(QFileInfo(path).isFile());
        QCOMPARE(QFileInfo(path).size(), 0);
        QCOMPARE(starts[0].first, dones[0].id);
    }

    void bytesAfterTheLastFileAreDropped() {
        startServer(true);
        // The 200000 surplus bytes keep arriving after the file is complete. They must not be
        // appended to it, nor stop the OK from reaching the sender.
        auto client = transfer(true, header(4, "three.txt", 3, true), "abc" + content(200000, 23));
        QVERIFY(waitDone());
        QVERIFY(client->waitReplies("GO\nOK\n"));
        QVERIFY(client->waitClosed());
        QCOMPARE(readAll(save + "/three.txt"), QByteArray("abc"));
    }

    void negativeSizesReadAsZero() {
        startServer(false);
        auto single = transfer(false, header(3, "neg.txt", -5, false), QByteArray());
        QVERIFY(waitDone());
        QVERIFY(single->waitReplies("GO\nOK\n"));
        QCOMPARE(readAll(save + "/neg.txt"), QByteArray());
        // If -7 were taken as it is, the offsets of later files would shift. Read as zero, it
        // leaves all three bytes of "abc" to b, whatever the negative total in the header says.
        const QList<FileEntry> files{file("a", -7), file("b", 3)};
        auto many = transfer(false, header(3, "N", -4, false, files), "abc");
        QVERIFY(waitDone(2));
        QVERIFY(!dones[1].error);
        QCOMPARE(readAll(save + "/N/a"), QByteArray());
        QCOMPARE(readAll(save + "/N/b"), QByteArray("abc"));
    }

    void folderLandsBesideExisting() {
        QDir(save).mkpath("Photos");
        startServer(false);
        const QByteArray a = content(1000, 4), b = content(2000, 5);
        // Contents follow the order of the file entries, with nothing for folders: a.jpg gets the
        // first 1000 bytes and sub/b.jpg the next 2000. The empty file comes last, so it has to be
        // created after the last byte has already been used up.
        const QList<FileEntry> files{folder("sub"), file("a.jpg", a.size()), folder("sub/deeper"),
                                     file("sub/b.jpg", b.size()), file("sub/none.txt", 0)};
        auto client =
            transfer(false, header(3, "Photos", a.size() + b.size(), false, files), a + b);
        QVERIFY(waitDone());
        QVERIFY(!dones[0].error);
        // A folder transfer reports just its top folder, not the files inside.
        QCOMPARE(pathsOf(0), QStringList({save + "/Photos 2"}));
        QCOMPARE(listing(save), QStringList({"Photos", "Photos 2", "Photos 2/a.jpg", "Photos 2/sub",
                                             "Photos 2/sub/b.jpg", "Photos 2/sub/deeper",
                                             "Photos 2/sub/none.txt"}));
        QCOMPARE(readAll(save + "/Photos 2/a.jpg"), a);
        QCOMPARE(readAll(save + "/Photos 2/sub/b.jpg"), b);
        QVERIFY(client->waitReplies("GO\nOK\n"));
    }

    void batchItemsLandSideBySide() {
        QFile existing(save + "/a.txt");
        QVERIFY(existing.open(QIODevice::WriteOnly));
        existing.write("old");
        existing.close();
        startServer(false);
        const QByteArray a = content(10, 6), p = content(20, 7);
        const QList<FileEntry> files{file("a.txt", a.size()), folder("pics"),
                                     file("pics/p.png", p.size())};
        auto client = transfer(false, header(3, "2 items", 30, false, files, true), a + p);
        QVERIFY(waitDone());
        // In a batch each top-level item is named and reported by itself: the taken a.txt becomes
        // "a 2.txt", with the number before the ending, while pics is free and keeps its name.
        QCOMPARE(pathsOf(0), QStringList({save + "/a 2.txt", save + "/pics"}));
        QCOMPARE(readAll(save + "/a.txt"), QByteArray("old"));
        QCOMPARE(readAll(save + "/a 2.txt"), a);
        QCOMPARE(readAll(save + "/pics/p.png"), p);
        QVERIFY(!QFileInfo::exists(save + "/2 items"));
    }

    void leftOutEntryKeepsTheRestAligned_data() {
        QTest::addColumn<bool>("batch");
        QTest::newRow("folder") << false;
        QTest::newRow("batch") << true;
    }
    void leftOutEntryKeepsTheRestAligned() {
        QFETCH(bool, batch);
        startServer(false);
        const QByteArray a = content(700, 8), bad = content(500, 9), bad2 = content(3, 10),
                         c = content(900, 11);
        // The bad entry's 500 bytes and the 3 of "../up.bin" are still in the stream and have to
        // be read past. If they were skipped in the plan alone, c.bin would start with 503 bytes
        // that belong to them.
        const QList<FileEntry> files{file("d/a.bin", a.size()), file("d/bad:name", bad.size()),
                                     folder("d/x:y"), file("../up.bin", bad2.size()),
                                     file("d/c.bin", c.size())};
        auto client =
            transfer(false, header(3, "T", 2103, false, files, batch), a + bad + bad2 + c);
        QVERIFY(waitDone());
        QVERIFY(!dones[0].error);
        const QString root = batch ? save + "/d" : save + "/T/d";
        QCOMPARE(readAll(root + "/a.bin"), a);
        QCOMPARE(readAll(root + "/c.bin"), c);
        QCOMPARE(QDir(root).entryList(QDir::AllEntries | QDir::NoDotAndDotDot),
                 QStringList({"a.bin", "c.bin"}));
        // The total is 700 + 500 + 3 + 900 = 2103, so progress reaches one only if the bytes of
        // left-out entries are counted too.
        QCOMPARE(progress.last().second, 1.0);
        QVERIFY(client->waitReplies("GO\nOK\n"));
    }

    // A name planned by one transfer is not planned by another before its file is written.
    void reservedNamesAreNotShared() {
        policy = Policy::Hold;
        startServer(false);
        Client one(false), two(false);
        QVERIFY(one.open(server->port()) && two.open(server->port()));
        one.send(header(3, "2 items", 6, false,
                        QList<FileEntry>{file("x.bin", 3), file("same.txt", 3)}, true)
                     .frame());
        // Waiting for the first question before sending the second header fixes which transfer
        // asks[0] and asks[1] belong to, and which one plans its names first.
        QVERIFY(QTest::qWaitFor([&] { return asks.size() == 1; }, kWait));
        two.send(header(3, "same.txt", 3, false).frame());
        QVERIFY(QTest::qWaitFor([&] { return asks.size() == 2; }, kWait));
        asks[0].answer(true);
        asks[1].answer(true);
        QVERIFY(one.waitReplies(Wire::kGo) && two.waitReplies(Wire::kGo));
        // The second transfer finishes while the first has not yet sent a byte, so no same.txt
        // exists on disk. It still has to become "same 2.txt", because the first had reserved the
        // name.
        two.send("two");
        QVERIFY(waitDone(1));
        // The first three bytes fill x.bin, the last three same.txt.
        one.send("xxxone");
        QVERIFY(waitDone(2));
        QCOMPARE(readAll(save + "/same.txt"), QByteArray("one"));
        QCOMPARE(readAll(save + "/same 2.txt"), QByteArray("two"));
    }

    // ---- receiving and failing --------------------------------------------------------------

    // Progress rises to exactly one, told with the first bytes, at each MiB, every 50 ms at
    // most between, and at the end: not once per block of the tens that each MiB arrives in.
    void progressRunsUpToOne() {
        startServer(true);
        const QByteArray a = content(3 * 1024 * 1024 + 17, 12), b = content(5, 13);
        const QList<FileEntry> files{file("a", a.size()), file("b", b.size())};
        // Started before the connection is made, so the handshake counts too. That only makes the
        // allowed number of updates larger, never too small.
        QElapsedTimer clock;
        clock.start();
        auto client = transfer(true, header(4, "P", a.size() + b.size(), true, files), a + b);
        QVERIFY(waitDone());
        // One for the first bytes, three for the MiB marks, one for the end, and one for each 50
        // ms passed: after 200 ms that is 5 + 4 = 9.
        const qint64 mostTold = 1 + 3 + 1 + clock.elapsed() / 50;
        QVERIFY2(progress.size() <= mostTold,
                 qPrintable(QString("%1 > %2").arg(progress.size()).arg(mostTold)));
        QCOMPARE(order, QStringList({"ask", "start", "progress", "done"}));
        double last = 0;
        for (const auto& p : std::as_const(progress)) {
            QCOMPARE(p.first, dones[0].id);
            // Strictly greater, so the same value may not be told twice, and not when one file
            // ends and the next begins either.
            QVERIFY(p.second > last);
            last = p.second;
        }
        QCOMPARE(last, 1.0);
        QCOMPARE(readAll(save + "/P/a"), a);
        QCOMPARE(readAll(save + "/P/b"), b);
    }

    void manySmallFilesAndABigOne() {
        startServer(true);
        QList<FileEntry> files;
        QByteArray all;
        QList<QByteArray> parts;
        for (int i = 0; i < 2000; ++i) {
            // Sizes run from 0 to 299 and start again, so an empty file turns up at every 300th
            // entry between others that have contents. Each file has its own seed, so a swap or a
            // shift by a few bytes is noticed.
            parts << content(i % 300, 100 + i);
            // The seven folders f0 to f6 are not announced as entries, so they have to be created
            // from the file paths.
            files << file(QString("f%1/n%2.txt").arg(i % 7).arg(i), parts.last().size());
            all += parts.last();
        }
        parts << content(9 * 1024 * 1024 + 3, 99);
        files << file("big.bin", parts.last().size());
        all += parts.last();
        auto client = transfer(true, header(4, "Many", all.size(), true, files), all);
        QVERIFY(waitDone());
        QVERIFY(!dones[0].error);
        for (int i = 0; i < 2000; ++i) QCOMPARE(readAll(save + "/Many/" + files[i].path), parts[i]);
        QCOMPARE(readAll(save + "/Many/big.bin"), parts.last());
        QVERIFY(client->waitReplies("GO\nOK\n"));
    }

    void cutLeavesNothingBehind_data() {
        QTest::addColumn<bool>("tls");
        QTest::addColumn<int>("kind");  // 0 folder, 1 batch
        QTest::newRow("folder plain") << false << 0;
        QTest::newRow("batch plain") << false << 1;
        QTest::newRow("folder tls") << true << 0;
        QTest::newRow("batch tls") << true << 1;
    }
    void cutLeavesNothingBehind() {
        QFETCH(bool, tls);
        QFETCH(int, kind);
        QDir(save).mkpath("kept");
        // Opening creates the empty file and the temporary object closes it at once. Both kept
        // entries were there before the transfer, and the later clean-up must not touch them
        // although the transfer uses the same name.
        QFile(save + "/kept.txt").open(QIODevice::WriteOnly);
        const QStringList before = listing(save);
        startServer(tls);
        const QByteArray a = content(4000, 14), b = content(4000, 15), c = content(4000, 16);
        const QList<FileEntry> files{file("kept/a", a.size()), file("b.txt", b.size()),
                                     file("c", c.size())};
        auto client =
            transfer(tls, header(4, "kept", 12000, tls, files, kind == 1), a + b.left(1500));
        // The client sent 4000 + 1500 = 5500 of 12000 bytes, about 0.458. Above 0.45 the first
        // file is complete and the second is partly received, so the cut has both to clean up.
        QVERIFY(QTest::qWaitFor(
            [&] { return !progress.isEmpty() && progress.last().second > 0.45; }, kWait));
        // Proves that something had been written by now; otherwise the final comparison could pass
        // without any clean-up having happened.
        QVERIFY(listing(save) != before);
        client->socket->disconnectFromHost();
        QVERIFY(waitDone());
        // Over TLS the sender's goodbye in the middle of the contents is a stop on purpose.
        QCOMPARE(dones[0].error, TransferError(tls ? Code::cancelledByPeer : Code::closed));
        QVERIFY(!dones[0].paths);
        QCOMPARE(listing(save), before);
        QCOMPARE(client->replies, Wire::kGo);  // never "OK"
    }

    void stopLetsRunningTransferFinish() {
        startServer(false);
        const QByteArray data = content(10000, 17);
        auto client = transfer(false, header(3, "late.bin", data.size(), false), data.left(4000));
        QVERIFY(QTest::qWaitFor([&] { return !progress.isEmpty(); }, kWait));
        // Taken before stop(), while the server still listens on it.
        const quint16 port = server->port();
        server->stop();
        QVERIFY(!server->isListening());
        QTest::qWait(10);
        QTcpSocket refused;
        // A new connection has to be refused by the system, which shows that the port is really
        // closed while the earlier transfer is still open.
        refused.connectToHost("127.0.0.1", port);
        QVERIFY(QTest::qWaitFor(
            [&] { return refused.state() == QAbstractSocket::UnconnectedState; }, kWait));
        QCOMPARE(refused.error(), QAbstractSocket::ConnectionRefusedError);
        server.reset();  // the connection does not depend on the server object either
        client->send(data.mid(4000));
        QVERIFY(waitDone());
        QVERIFY(!dones[0].error);
        QVERIFY(client->waitReplies("GO\nOK\n"));
        QCOMPARE(readAll(save + "/late.bin"), data);
        // Still the one question of the running transfer: the refused connection raised none.
        QCOMPARE(asks.size(), 1);
    }

    void hostilePathsStayInside_data() {
        QTest::addColumn<int>("kind");  // 0 single, 1 folder, 2 batch
        QTest::addColumn<QString>("path");
        QTest::addColumn<bool>("fails");
        const QString longName = QString(300, QLatin1Char('n'));
        // For these paths the transfer must succeed, whether the name is altered or the entry left
        // out; the test checks only that nothing lands outside.
        for (const QString& p :
             {QString("../x"), QString("/etc/x"), QString("a/../../x"), QString("C:\\x"),
              QString("..\\..\\x"), QString("."), QString("a//x"), QString("\x01x")}) {
            QTest::newRow(qPrintable("single " + p)) << 0 << p << false;
            QTest::newRow(qPrintable("folder " + p)) << 1 << p << false;
            QTest::newRow(qPrintable("batch " + p)) << 2 << p << false;
        }
        // Common Linux file systems take at most 255 bytes in one name, so 300 cannot be created
        // in any of the three kinds.
        QTest::newRow("single 300 bytes") << 0 << longName << true;
        QTest::newRow("folder 300 bytes") << 1 << "a/" + longName << true;
        QTest::newRow("batch 300 bytes") << 2 << longName << true;
    }
    void hostilePathsStayInside() {
        QFETCH(int, kind);
        QFETCH(QString, path);
        QFETCH(bool, fails);
        // Taken before the server starts, so it holds the save folder itself and whatever else the
        // test environment has made.
        const QStringList outside = listing(env->root);
        startServer(false);
        const QByteArray evil = content(50, 18), good = content(60, 19);
        FileHeader h =
            kind == 0
                ? header(3, path, evil.size(), false)
                : header(3, "Box", 110, false,
                         QList<FileEntry>{file(path, evil.size()), file("good.txt", good.size())},
                         kind == 2);
        auto client = transfer(false, h, kind == 0 ? evil : evil + good);
        if (fails) {
            // A name longer than the file system takes is refused before anyone is asked.
            QVERIFY(client->waitClosed());
            QCOMPARE(client->replies, Wire::kNo);
            QVERIFY(asks.isEmpty());
            QVERIFY(dones.isEmpty());
            QCOMPARE(listing(save), QStringList());
        } else {
            QVERIFY(waitDone());
            QVERIFY(!dones[0].error);
        }
        if (!fails && kind != 0) {
            // good.txt comes after the suspicious entry, so its contents are right only if exactly
            // that entry's 50 bytes were taken from the stream first.
            QCOMPARE(readAll(save + (kind == 1 ? "/Box/good.txt" : "/good.txt")), good);
        }
        // Nothing appeared anywhere but in the save folder.
        QStringList now = listing(env->root);
        // Removes what lies inside the save folder. The entry "save" has no slash, stays in the
        // list and matches the one in outside.
        now.removeIf([](const QString& p) { return p.startsWith("save/"); });
        QCOMPARE(now, outside);
        for (const QString& p : listing(save)) QVERIFY(!QFileInfo(save + "/" + p).isSymLink());
    }

    void symbolicLinksAreNotFollowed_data() {
        QTest::addColumn<int>("kind");  // 0 single, 1 folder, 2 batch
        QTest::newRow("single") << 0;
        QTest::newRow("folder") << 1;
        QTest::newRow("batch") << 2;
    }
    void symbolicLinksAreNotFollowed() {
        QFETCH(int, kind);
        const QString outside = env->folder("outside");
        // An existence check that follows links calls this name free, because the target is
        // missing. Writing to it would then create target.txt outside the save folder.
        QVERIFY(QFile::link(outside + "/target.txt", save + "/x.txt"));  // dangling
        // Here the target exists and is a folder, so placing files in "Box" would put them
        // outside.
        QVERIFY(QFile::link(outside, save + "/Box"));
        startServer(false);
        const QByteArray data = content(40, 20);
        const FileHeader h =
            kind == 0
                ? header(3, "x.txt", data.size(), false)
                : header(3, "Box", data.size(), false,
                         QList<FileEntry>{file(kind == 2 ? "Box/x.txt" : "x.txt", 40)}, kind == 2);
        auto client = transfer(false, h, data);
        QVERIFY(waitDone());
        QVERIFY(!dones[0].error);
        QCOMPARE(listing(outside), QStringList());
        // A link counts as a taken name, so the transfer gets a numbered name beside it.
        QCOMPARE(readAll(save + (kind == 0 ? "/x 2.txt" : "/Box 2/x.txt")), data);
        QVERIFY(QFileInfo(save + "/x.txt").isSymLink());
        QVERIFY(QFileInfo(save + "/Box").isSymLink());
    }

    void fileSystemFailureFailsCleanly() {
        startServer(false);
        const QList<FileEntry> files = {file("ok", 10), file("huge", 3 * 1024 * 1024)};
        const qint64 size = 3 * 1024 * 1024 + 10;
        rlimit old{};
        ::getrlimit(RLIMIT_FSIZE, &old);
        ::signal(SIGXFSZ, SIG_IGN);
        rlimit small = old;
        small.rlim_cur = 1024 * 1024;
        ::setrlimit(RLIMIT_FSIZE, &small);
        auto client = transfer(false, header(3, "F", size, false, files), content(size, 21));
        const bool done = waitDone();
        ::setrlimit(RLIMIT_FSIZE, &old);
        QVERIFY(done);
        QVERIFY(dones[0].error);
        QCOMPARE(codeOf(dones[0].error), Code::writeTarget);
        QVERIFY(!dones[0].error->detail().isEmpty());
        QVERIFY(!dones[0].paths);
        QVERIFY(client->waitClosed());
        QVERIFY(!client->replies.contains("OK"));
        QCOMPARE(listing(save), QStringList());
    }

    // What a sender calls itself is cut to what is kept of a name, where it arrives.
    void longSenderNameIsCut() {
        policy = Policy::No;
        startServer(false);
        FileHeader h = header(3, "x.txt", 3, false);
        h.from = QString(300, QLatin1Char('n')) + QString::fromUtf8("😀");
        Client client(false);
        QVERIFY(client.open(server->port()));
        client.send(h.frame());
        QVERIFY(QTest::qWaitFor([&] { return asks.size() == 1; }, kWait));
        QCOMPARE(asks[0].header.from, QString(256, QLatin1Char('n')));
    }

    // The flushes that make a receipt durable take the disk's time beside the event loop: while
    // a receipt's last flush runs (slowed down here), the loop goes on (its timer keeps its
    // beat) and another transfer is asked about, accepted and taken; "OK" comes only once the
    // flush is done.
    void servedWhileAReceiptFlushes() {
        startServer(false);
        constexpr int kSlowMs = 600;  // each flush, the note of the move, the new names
        Flusher::setDelayForTests(kSlowMs);
        auto resetDelay = qScopeGuard([] { Flusher::setDelayForTests(0); });
        qint64 longestGap = 0;
        QElapsedTimer beat;
        beat.start();
        QTimer pulse;
        connect(&pulse, &QTimer::timeout, this,
                [&] { longestGap = std::max(longestGap, beat.restart()); });
        pulse.start(10);

        const QByteArray first = content(200'000, 24);
        const QList<FileEntry> files = {file("a.bin", 100'000), file("b.bin", 100'000)};
        auto slow = transfer(false, header(3, "Set", first.size(), false, files), first);
        QVERIFY(QTest::qWaitFor([&] { return Flusher::pending() > 0; }, kWait));
        QElapsedTimer sinceLastByte;
        sinceLastByte.start();
        beat.restart();
        longestGap = 0;

        const QByteArray second = content(5000, 25);
        auto other = transfer(false, header(3, "other.txt", second.size(), false), second);
        QVERIFY(other->replies.startsWith("GO"));
        QCOMPARE(starts.size(), 2);  // taken while the first waits for its flush
        QVERIFY(!slow->replies.contains("OK"));

        QVERIFY(QTest::qWaitFor([&] { return slow->replies.contains("OK"); }, 10 * kWait));
        QVERIFY2(sinceLastByte.elapsed() >= 3 * kSlowMs - 50,
                 qPrintable(QString::number(sinceLastByte.elapsed())));
        QVERIFY2(longestGap < 250,
                 qPrintable(QString("the loop stood still for %1 ms").arg(longestGap)));
        QVERIFY(QTest::qWaitFor([&] { return other->replies.contains("OK"); }, 10 * kWait));
        QCOMPARE(readAll(save + "/Set/a.bin"), first.left(100'000));
        QCOMPARE(readAll(save + "/other.txt"), second);
    }

    // Names that the file system would take for one (the same name twice, a file and a folder
    // of one name) are numbered apart: every item lands, none over another.
    void clashingNamesLandApart_data() {
        QTest::addColumn<QList<FileEntry>>("files");
        QTest::addColumn<bool>("batch");
        QTest::addColumn<QStringList>("landed");
        QTest::newRow("a file and a folder of its name")
            << QList<FileEntry>{file("a", 3), file("a/b", 3)} << false
            << QStringList{"F", "F/a", "F/a 2", "F/a 2/b"};
        QTest::newRow("a folder and a file of its name")
            << QList<FileEntry>{folder("a"), file("a", 3)} << false
            << QStringList{"F", "F/a", "F/a 2"};
        QTest::newRow("one file twice") << QList<FileEntry>{file("x.txt", 3), file("x.txt", 3)}
                                        << false << QStringList{"F", "F/x 2.txt", "F/x.txt"};
        // Letter case counts here (the save folder is on a file system of Linux's kind).
        QTest::newRow("letter case") << QList<FileEntry>{file("A.txt", 3), file("a.txt", 3)}
                                     << false << QStringList{"F", "F/A.txt", "F/a.txt"};
        QTest::newRow("batch: one file twice")
            << QList<FileEntry>{file("x.txt", 3), file("x.txt", 3)} << true
            << QStringList{"x 2.txt", "x.txt"};
        QTest::newRow("batch: a file and a folder of its name")
            << QList<FileEntry>{file("a", 3), file("a/b", 3)} << true
            << QStringList{"a", "a 2", "a 2/b"};
        // A surrogate without its pair is stored as U+FFFD: these two are one name on disk.
        QTest::newRow("batch: names that differ in a lone surrogate")
            << QList<FileEntry>{file(QString("n") + QChar(0xD800), 3),
                                file(QString("n") + QChar(0xDBFF), 3)}
            << true << QStringList{QString::fromUtf8("n\uFFFD"), QString::fromUtf8("n\uFFFD 2")};
    }
    void clashingNamesLandApart() {
        QFETCH(QList<FileEntry>, files);
        QFETCH(bool, batch);
        QFETCH(QStringList, landed);
        startServer(false);
        qint64 size = 0;
        for (const FileEntry& f : files) size += f.size;
        const QByteArray data = content(size, 22);
        auto client = transfer(false, header(3, "F", size, false, files, batch), data);
        QVERIFY(waitDone());
        QVERIFY2(!dones[0].error, qPrintable(describe(dones[0].error)));
        QCOMPARE(listing(save), landed);
        // Each file holds its own bytes, in the order they came.
        QByteArray found;
        for (const QString& p : landed)
            if (QFileInfo(save + "/" + p).isFile()) found += readAll(save + "/" + p);
        QCOMPARE(found.size(), data.size());
    }

    // Before "OK" every item is checked under its final name: a file that went missing on the
    // way (here: taken from the working folder once it was written) fails the receipt, and
    // nothing of it stays under a final name.
    void missingFileFailsBeforeOk() {
        startServer(false);
        const QList<FileEntry> files = {file("a.txt", 100'000), file("b.bin", 3'000'000)};
        bool taken = false;
        connect(this, &TestServer::progressed, this, [&](const QString& id, double f) {
            if (taken || f < 0.5) return;
            taken = QFile::remove(save + "/.tidewright-partial/" + id + "/F/a.txt");
        });
        FileHeader h = header(3, "F", 3'100'000, false, files);
        h.features = {Ext::kReasons};
        auto client = transfer(false, h, content(3'100'000, 23));
        QVERIFY(waitDone());
        QVERIFY(taken);
        QCOMPARE(codeOf(dones[0].error), Code::incomplete);
        QCOMPARE(dones[0].error->detail().section(u'\n', 2), QString("F/a.txt"));
        QVERIFY(client->waitClosed());
        QVERIFY(!client->replies.contains("OK"));
        const auto why = Ext::parseReason(QString::fromUtf8(client->replies).section(u'\n', 1, 1));
        QVERIFY2(why, client->replies.constData());
        QCOMPARE(why->kind, Ext::Reason::Kind::incomplete);
        QVERIFY(!QFileInfo::exists(save + "/F"));
    }

    // What the save folder cannot be prepared for is said before "GO": nobody is asked, the
    // receiving side hears why (onRefused), a sender that knows the words is told, and nothing
    // is made inside a working folder that is not ours.
    void cannotPrepareIsSaidBeforeGo_data() {
        QTest::addColumn<int>("kind");
        QTest::addColumn<bool>("reasons");
        for (bool reasons : {false, true}) {
            const char* r = reasons ? " (reasons)" : "";
            QTest::newRow(qPrintable(QString("save folder is a file%1").arg(r))) << 0 << reasons;
            QTest::newRow(qPrintable(QString("working folder is a file%1").arg(r))) << 1 << reasons;
            QTest::newRow(qPrintable(QString("working folder is a link%1").arg(r))) << 2 << reasons;
            QTest::newRow(qPrintable(QString("another user's working folder%1").arg(r)))
                << 3 << reasons;
        }
    }
    void cannotPrepareIsSaidBeforeGo() {
        QFETCH(int, kind);
        QFETCH(bool, reasons);
        QString saveDir = save;
        const QString root = save + "/.tidewright-partial";
        const QString elsewhere = env->folder("elsewhere");
        if (kind == 0) {
            saveDir = env->root + "/plainfile";
            QVERIFY(QFile(saveDir).open(QIODevice::WriteOnly));
        }
        if (kind == 1) QVERIFY(QFile(root).open(QIODevice::WriteOnly));
        if (kind == 2) QVERIFY(QFile::link(elsewhere, root));
        if (kind == 3) {
            if (::geteuid() != 0) QSKIP("needs root to make a folder of another user");
            QVERIFY(QDir().mkdir(root));
            QVERIFY(::chmod(QFile::encodeName(root).constData(), 0777) == 0);
            QVERIFY(::chown(QFile::encodeName(root).constData(), 65534, 65534) == 0);
        }
        const QStringList before = listing(save);
        startServer(false, saveDir);
        FileHeader h = header(3, "x.txt", 3, false);
        if (reasons) h.features = {Ext::kReasons};
        Client client(false);
        QVERIFY(client.open(server->port()));
        client.send(h.frame());
        QVERIFY(client.waitClosed());
        QVERIFY(asks.isEmpty());
        QVERIFY(starts.isEmpty() && dones.isEmpty());
        QCOMPARE(refusals.size(), 1);
        QCOMPARE(refusals[0].code(), Code::writeTarget);
        QVERIFY(!refusals[0].detail().isEmpty());
        if (reasons) {
            const std::optional<Ext::Reason> why =
                Ext::parseReason(QString::fromUtf8(client.replies).trimmed());
            QVERIFY2(why, client.replies.constData());
            QCOMPARE(why->kind, Ext::Reason::Kind::cannotSave);
        } else {
            QCOMPARE(client.replies, Wire::kNo);
        }
        QCOMPARE(listing(save), before);
        QCOMPARE(listing(elsewhere), QStringList());
    }

    // Why a transfer is refused (the save folder's free room, its names) is told only to a
    // sender that the receiving rules would let in; any other hears the plain refusal.
    void reasonsOnlyForAdmittedSenders_data() {
        QTest::addColumn<bool>("admitted");
        QTest::newRow("admitted") << true;
        QTest::newRow("a stranger") << false;
    }
    void reasonsOnlyForAdmittedSenders() {
        QFETCH(bool, admitted);
        startServer(true);
        server->setAdmits([admitted](const std::optional<QString>&) { return admitted; });
        FileHeader h = header(4, "huge.bin", qint64(1) << 60, true);
        h.features = {Ext::kReasons};
        Client client(true);
        QVERIFY(client.open(server->port()));
        client.send(h.frame());
        QVERIFY(client.waitClosed());
        QVERIFY(asks.isEmpty());
        if (admitted) {
            QVERIFY2(client.replies.startsWith("NO {"), client.replies.constData());
            QVERIFY(client.replies.contains("\"limit\""));
        } else {
            QCOMPARE(client.replies, Wire::kNo);
        }
    }

    // ---- memory -----------------------------------------------------------------------------

    void pendingQuestionHoldsTheSenderBack_data() {
        QTest::addColumn<bool>("tls");
        QTest::newRow("plain") << false;
        QTest::newRow("tls") << true;
    }
    void pendingQuestionHoldsTheSenderBack() {
        QFETCH(bool, tls);
        policy = Policy::Hold;
        startServer(tls);
        // Far more than the limits checked below, so a server that kept on reading while the
        // question is open would exceed them clearly.
        const qint64 announced = 512LL * 1024 * 1024;
        Client client(tls);
        QVERIFY(client.open(server->port()));
        // Version 2, because such a sender streams its contents without waiting for GO.
        client.send(header(2, "stream.bin", announced, tls).frame());
        QVERIFY(QTest::qWaitFor([&] { return asks.size() == 1; }, kWait));
        // Measured after the connection and the question are set up, so that the growth comes from
        // the streaming alone.
        const qint64 before = residentKiB();

        // Stream in 64 KiB slices as the socket drains, until it stops draining for a while.
        const QByteArray slice = content(64 * 1024, 22);
        qint64 written = 0;
        QElapsedTimer idle;
        idle.start();
        auto* ssl = qobject_cast<QSslSocket*>(client.socket.get());
        auto pending = [&] {
            // On TLS, written bytes move from the plain buffer to an encrypted one before they
            // leave, so both have to be counted to know what is still unsent.
            return client.socket->bytesToWrite() + (ssl ? ssl->encryptedBytesToWrite() : 0);
        };
        // Ends when no new slice could be written for 1.5 seconds, which is taken to mean that the
        // sender is held, or when everything has been written.
        while (written < announced && idle.elapsed() < 1500) {
            // A new slice is added only when less than one is unsent, which keeps the client's own
            // buffer below about two slices, or 128 KiB. The memory growth measured later is
            // therefore not the client's.
            if (pending() < slice.size()) {
                client.socket->write(slice);
                written += slice.size();
                idle.restart();
            }
            QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
            if (pending() >= slice.size()) QTest::qWait(2);
        }
        const qint64 grown = residentKiB() - before;
        qInfo() << "written before the sender was held:" << written / 1024 << "KiB; RSS grew"
                << grown << "KiB";
        // Not zero, because the system's socket buffers on both sides take in data before the
        // stream stalls. The limit leaves ample room for them and is still far below 512 MiB.
        QVERIFY(written < 96LL * 1024 * 1024);
        QVERIFY(grown < 16 * 1024);
        QVERIFY(progress.isEmpty() && starts.isEmpty() && dones.isEmpty());
        // Refusing must also release a connection that is stalled with unread data, and at version
        // 2 it closes without a reply.
        asks[0].answer(false);
        QVERIFY(client.waitClosed());
        QCOMPARE(client.replies, QByteArray());
        QCOMPARE(listing(save), QStringList());
    }
};

// Runs the tests with an event loop but no display. The moc include after it is needed because a
// class with Q_OBJECT is defined in this source file and not in a header.
QTEST_GUILESS_MAIN(TestServer)
#include "tst_server.moc"

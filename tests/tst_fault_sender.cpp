// A receiver that misbehaves at every step: a scripted listener that reads the sender's stream
// and, at a chosen point, closes, answers wrongly or falls silent. The sender always ends with
// the error that belongs to the phase it was in: "declined" while waiting for the go-ahead,
// "closed" (or the network's own error while still writing) once contents flow, "remote" for a
// wrong final reply, "bad peer key" when the handshake fails, "timeout" when nobody listens. A
// receiver that resets the connection while contents flow is the network failing, in the
// system's own words.
#include <QCryptographicHash>
#include <QElapsedTimer>
#include <QSslCertificate>
#include <QSslConfiguration>
#include <QSslKey>
#include <QSslServer>
#include <QSslSocket>
#include <QTcpServer>
#include <QtTest>

#include "core/texts.h"
#include "l10n/l10n.h"
#include "protocol/channel.h"
#include "protocol/sender.h"
#include "testenv.h"
#include "transferkit.h"
#include "util/timing.h"

namespace {

// What the scripted receiver does. Offsets count from the first byte of the magic; -1 is "never".
struct Script {
    qint64 cutAt = -1;           // close (reset) once this many bytes have arrived
    bool fromFrameEnd = false;   // cutAt counts from the end of the header instead
    QByteArray afterHeader;      // written once the header is complete
    QByteArray afterAll;         // written once every content byte has arrived
    bool closeAfterAll = false;  // then close
    bool reset = false;          // the cut is a reset, not an orderly close
    QByteArray beforeCut;        // written just before the cut
    // The protocol names a TLS receiver agrees to (ALPN); none: it ignores the offer.
    QList<QByteArray> protocols;
};

class ScriptedReceiver {
public:
    ScriptedReceiver(const Script& script, std::shared_ptr<Identity> identity, bool plainOnly)
        : m_script(script) {
        if (identity && !plainOnly) {
            auto* ssl = new QSslServer;
            QSslConfiguration config = QSslConfiguration::defaultConfiguration();
            config.setLocalCertificate(QSslCertificate(identity->certPem().toUtf8(), QSsl::Pem));
            config.setPrivateKey(QSslKey(identity->keyPem().toUtf8(), QSsl::Ec, QSsl::Pem));
            config.setPeerVerifyMode(QSslSocket::VerifyNone);
            if (!script.protocols.isEmpty()) config.setAllowedNextProtocols(script.protocols);
            ssl->setSslConfiguration(config);
            m_server.reset(ssl);
        } else {
            m_server = std::make_unique<QTcpServer>();
        }
        QObject::connect(m_server.get(), &QTcpServer::pendingConnectionAvailable, [this] {
            while (QTcpSocket* s = m_server->nextPendingConnection()) take(s);
        });
        if (!m_server->listen(QHostAddress::LocalHost, 0)) qFatal("cannot listen");
    }
    quint16 port() const { return m_server->serverPort(); }
    qint64 received() const { return m_received; }
    // The first MiB or so of what arrived, and where the header's frame ends (-1 until known).
    const QByteArray& firstBytes() const { return m_buffer; }
    qint64 frameEnd() const { return m_frameEnd; }

private:
    void take(QTcpSocket* s) {
        if (m_script.cutAt == 0 && !m_script.fromFrameEnd) {
            s->abort();
            return;
        }
        QObject::connect(s, &QIODevice::readyRead, s, [this, s] { onData(s); });
    }
    void onData(QTcpSocket* s) {
        while (s->bytesAvailable() > 0) {
            qint64 want = s->bytesAvailable();
            // Until the length field is in, a cut counted from the header's end waits.
            const qint64 cutAt = !m_script.fromFrameEnd ? m_script.cutAt
                                 : m_frameEnd >= 0      ? m_frameEnd + m_script.cutAt
                                                        : -1;
            if (m_script.fromFrameEnd && m_frameEnd < 0)
                want = std::min<qint64>(want, 8 - m_received);
            if (cutAt >= 0) want = std::min(want, cutAt - m_received);
            const QByteArray bytes = s->read(want);
            m_received += bytes.size();
            m_buffer += bytes.left(std::max<qsizetype>(0, 8 + 1048576 - m_buffer.size()));
            if (cutAt >= 0 && m_received >= cutAt) {
                if (!m_script.beforeCut.isEmpty()) {
                    s->write(m_script.beforeCut);
                    s->flush();
                }
                if (m_script.reset) kit::resetOnClose(int(s->socketDescriptor()));
                s->abort();
                return;
            }
            if (m_frameEnd < 0 && m_buffer.size() >= 8) {
                m_frameEnd = 8 + qFromBigEndian<quint32>(m_buffer.constData() + 4);
                const auto header = FileHeader::fromBytes(m_buffer.mid(8, m_frameEnd - 8));
                m_total = m_frameEnd + (header ? header->size : 0);
            }
            if (m_frameEnd >= 0 && !m_headerAnswered && m_received >= m_frameEnd) {
                m_headerAnswered = true;
                if (!m_script.afterHeader.isEmpty()) s->write(m_script.afterHeader);
            }
            if (m_frameEnd >= 0 && !m_allAnswered && m_received >= m_total) {
                m_allAnswered = true;
                if (!m_script.afterAll.isEmpty()) s->write(m_script.afterAll);
                if (m_script.closeAfterAll) s->disconnectFromHost();
            }
        }
    }

    Script m_script;
    std::unique_ptr<QTcpServer> m_server;
    QByteArray m_buffer;
    qint64 m_received = 0;
    qint64 m_frameEnd = -1;
    qint64 m_total = -1;
    bool m_headerAnswered = false;
    bool m_allAnswered = false;
};

}  // namespace

class TestFaultSender : public QObject {
    Q_OBJECT

    TestEnv env;
    std::shared_ptr<Identity> receiverId, senderId;
    QStringList sources;
    qint64 contentSize = 0;
    qint64 firstSize = 0;

private slots:
    void initTestCase() {
        // Short limits, but not so short that connecting on a loaded machine outlasts them.
        Timing::setScale(0.03);
        receiverId = kit::makeIdentity(env.folder("id-receiver"));
        senderId = kit::makeIdentity(env.folder("id-sender"));
        // A batch: a large file, an empty one and another large one, so that a receiver that
        // stops reading part-way leaves the sender with unsent bytes.
        const QString src = env.folder("src");
        firstSize = 3 * 1024 * 1024 + 5;
        sources << kit::writeFile(src + "/one.bin", kit::patterned(firstSize, 1))
                << kit::writeFile(src + "/empty.txt", {})
                << kit::writeFile(src + "/two.bin", kit::patterned(2 * 1024 * 1024 + 3, 2));
        contentSize = firstSize + 2 * 1024 * 1024 + 3;
    }

    void phases_data() {
        QTest::addColumn<bool>("tls");
        QTest::addColumn<bool>("waitForGo");
        // Where the receiver cuts: 0 nowhere, 1 at an offset from the start, 2 and 3 at an offset
        // from the header's end (2 for the header itself, 3 for contents).
        QTest::addColumn<int>("cutKind");
        QTest::addColumn<qint64>("cut");
        QTest::addColumn<QByteArray>("afterHeader");
        QTest::addColumn<QByteArray>("afterAll");
        QTest::addColumn<bool>("closeAfterAll");
        QTest::addColumn<QString>(
            "expected");  // "err." and the code's name, "ok", or "write" (see below)

        const QByteArray go = "GO\n";
        for (const bool tls : {true, false}) {
            const char* t = tls ? "tls" : "plain";
            auto row = [&](const char* name) -> QTestData& {
                return QTest::addRow("%s: %s", t, name) << tls;
            };
            // Before the go-ahead.
            row("closed on accept") << true << 1 << qint64(0) << QByteArray() << QByteArray()
                                    << false << "err.declined";
            row("closed inside the magic") << true << 1 << qint64(2) << QByteArray() << QByteArray()
                                           << false << "err.declined";
            row("closed inside the length") << true << 1 << qint64(6) << QByteArray()
                                            << QByteArray() << false << "err.declined";
            row("closed inside the header") << true << 2 << qint64(-20) << QByteArray()
                                            << QByteArray() << false << "err.declined";
            row("closed after the header") << true << 2 << qint64(0) << QByteArray() << QByteArray()
                                           << false << "err.declined";
            row("silent after the header") << true << 0 << qint64(0) << QByteArray() << QByteArray()
                                           << false << "err.declined";
            row("NO") << true << 0 << qint64(0) << QByteArray("NO\n") << QByteArray() << false
                      << "err.declined";
            row("other word") << true << 0 << qint64(0) << QByteArray("OK\n") << QByteArray()
                              << false << "err.declined";
            // While contents flow.
            row("closed in the first byte of content")
                << true << 3 << qint64(1) << go << QByteArray() << false << "write";
            row("closed inside the first file")
                << true << 3 << qint64(1000000) << go << QByteArray() << false << "write";
            row("closed at the file boundary")
                << true << 3 << firstSize << go << QByteArray() << false << "write";
            row("closed before the last byte")
                << true << 3 << contentSize - 1 << go << QByteArray() << false << "write";
            // After the contents.
            row("closed after everything")
                << true << 0 << qint64(0) << go << QByteArray() << true << "err.closed";
            row("silent after everything")
                << true << 0 << qint64(0) << go << QByteArray() << false << "err.closed";
            row("ERR") << true << 0 << qint64(0) << go << QByteArray("ERR\n") << false
                       << "err.remote";
            row("GO again, then closed")
                << true << 0 << qint64(0) << go << QByteArray("GO\n") << true << "err.closed";
            row("GO again, then OK")
                << true << 0 << qint64(0) << go << QByteArray("GO\nOK\n") << false << "ok";
            row("OK without line feed, closed")
                << true << 0 << qint64(0) << go << QByteArray("OK") << true << "ok";
            row("GO and OK with carriage returns") << true << 0 << qint64(0) << QByteArray("GO\r\n")
                                                   << QByteArray("OK\r\n") << false << "ok";
        }
        // An old receiver: contents follow the header at once.
        QTest::addRow("v2: closed after the header")
            << false << false << 2 << qint64(0) << QByteArray() << QByteArray() << false << "write";
        QTest::addRow("v2: closed after everything")
            << false << false << 0 << qint64(0) << QByteArray() << QByteArray() << true
            << "err.closed";
        QTest::addRow("v2: OK") << false << false << 0 << qint64(0) << QByteArray()
                                << QByteArray("OK\n") << false << "ok";
    }

    void phases() {
        QFETCH(bool, tls);
        QFETCH(bool, waitForGo);
        QFETCH(int, cutKind);
        QFETCH(qint64, cut);
        QFETCH(QByteArray, afterHeader);
        QFETCH(QByteArray, afterAll);
        QFETCH(bool, closeAfterAll);
        QFETCH(QString, expected);

        Script script;
        script.afterHeader = afterHeader;
        script.afterAll = afterAll;
        script.closeAfterAll = closeAfterAll;
        if (cutKind != 0) {
            script.cutAt = cut;
            script.fromFrameEnd = cutKind != 1;
        }
        ScriptedReceiver receiver(script, tls ? receiverId : nullptr, false);
        std::optional<std::optional<TransferError>> result;
        int calls = 0;
        FileSender::sendMany(sources, {"127.0.0.1"}, receiver.port(), "Sender", {},
                             tls ? std::optional<QString>(receiverId->fingerprint()) : std::nullopt,
                             waitForGo,
                             [&](const std::optional<TransferError>& e) {
                                 result = e;
                                 ++calls;
                             },
                             {senderId, {}});
        QVERIFY(kit::waitUntil([&] { return result.has_value(); }, 20000));
        QTest::qWait(20);
        QCOMPARE(calls, 1);
        const std::optional<TransferError>& error = *result;

        if (expected == "ok") {
            QVERIFY2(!error, qPrintable(describe(error)));
            return;
        }
        QVERIFY(error.has_value());
        if (expected == "write") {
            // Broken while writing: the network's own error, or, when every byte had already
            // gone into the system's buffers, "closed".
            QVERIFY2(error->code() == Code::network || error->code() == Code::closed,
                     qPrintable(describe(error)));
        } else {
            const QHash<QString, Code> codes{{"err.remote", Code::remote},
                                             {"err.closed", Code::closed},
                                             {"err.declined", Code::declined}};
            // A TLS receiver that says goodbye instead of "OK" stopped on purpose.
            const Code code = tls && closeAfterAll && expected == "err.closed"
                                  ? Code::cancelledByPeer
                                  : codes.value(expected);
            QCOMPARE(error->code(), code);
        }
        if (expected == "err.declined") {
            // Nothing of the contents went out before the go-ahead.
            QVERIFY(receiver.received() < 8 + 1048576);
            // Silence, or a connection that ended, is no answer: told apart from a refusal.
            const QByteArray tag = QTest::currentDataTag();
            const QString detail = tag.endsWith("silent after the header")
                                       ? TransferError::kNoAnswer
                                   : tag.contains(": closed") ? TransferError::kEndedUnanswered
                                                              : QString();
            QCOMPARE(error->detail(), detail);
        }
    }

    void resetWhileSending_data() {
        QTest::addColumn<bool>("tls");
        QTest::newRow("plain") << false;
        QTest::newRow("tls") << true;
    }
    void resetWhileSending() {
        QFETCH(bool, tls);
        Script script;
        script.afterHeader = "GO\n";
        script.cutAt = 1000000;  // inside the first file, with megabytes still to send
        script.fromFrameEnd = true;
        script.reset = true;
        ScriptedReceiver receiver(script, tls ? receiverId : nullptr, false);
        std::optional<std::optional<TransferError>> result;
        FileSender::sendMany(sources, {"127.0.0.1"}, receiver.port(), "Sender", {},
                             tls ? std::optional<QString>(receiverId->fingerprint()) : std::nullopt,
                             true, [&](const std::optional<TransferError>& e) { result = e; },
                             {senderId, {}});
        QVERIFY(kit::waitUntil([&] { return result.has_value(); }, 20000));
        const std::optional<TransferError>& error = *result;
        QCOMPARE(codeOf(error), Code::network);
        const QStringList reset{QString::fromLocal8Bit(strerror(ECONNRESET)),
                                QString::fromLocal8Bit(strerror(EPIPE))};
        QVERIFY2(reset.contains(error->detail()), qPrintable(describe(error)));
    }

    void nobodyListening() {
        quint16 port = 0;
        {
            QTcpServer probe;
            QVERIFY(probe.listen(QHostAddress::LocalHost, 0));
            port = probe.serverPort();
        }
        for (const bool tls : {true, false}) {
            std::optional<std::optional<TransferError>> result;
            FileSender::sendMany(
                sources, {"127.0.0.1"}, port, "Sender", {},
                tls ? std::optional<QString>(receiverId->fingerprint()) : std::nullopt, true,
                [&](const std::optional<TransferError>& e) { result = e; }, {senderId, {}});
            QVERIFY(kit::waitUntil([&] { return result.has_value(); }, 10000));
            QVERIFY(result->has_value());
            QCOMPARE(codeOf(*result), Code::refused);  // at once, not after a wait
        }
    }

    // A receiver that offers many lengths of one file as kept: the sender reads and compares
    // only the first it offers for each file, and continues each file once.
    void offerOfManyLengthsForOneFile() {
        const QByteArray one = kit::patterned(firstSize, 1);
        const QByteArray two = kit::patterned(2 * 1024 * 1024 + 3, 2);
        QList<Ext::Held> held;
        for (int i = 1; i <= 40; ++i)
            held.append({0, i * 1000,
                         QCryptographicHash::hash(one.left(i * 1000), QCryptographicHash::Sha256)});
        held.append({2, 500, QCryptographicHash::hash(two.left(500), QCryptographicHash::Sha256)});
        held.append({2, 700, QCryptographicHash::hash(two.left(700), QCryptographicHash::Sha256)});
        Script script;
        script.afterHeader = Ext::offer(held);
        script.protocols = {Channel::ownProtocol()};
        std::optional<std::optional<TransferError>> result;
        std::optional<QList<QPair<int, qint64>>> plan;
        {
            ScriptedReceiver receiver(script, receiverId, false);
            FileSender::Options options{senderId, {}};
            options.receiverSpeaks = {Ext::kTimes, Ext::kResume};
            FileSender::sendMany(
                sources, {"127.0.0.1"}, receiver.port(), "Sender", {}, receiverId->fingerprint(),
                true, [&](const std::optional<TransferError>& e) { result = e; }, options);
            // The plan follows the header's frame: its magic, its length, its JSON.
            QVERIFY(kit::waitUntil(
                [&] {
                    const qint64 at = receiver.frameEnd();
                    const QByteArray& bytes = receiver.firstBytes();
                    if (at < 0 || bytes.size() < at + 8) return false;
                    if (bytes.mid(at, 4) != QByteArray(Ext::kPlanMagic, 4)) return true;
                    const quint32 length = qFromBigEndian<quint32>(bytes.constData() + at + 4);
                    if (bytes.size() < at + 8 + length) return false;
                    plan = Ext::parsePlan(bytes.mid(at + 8, length));
                    return true;
                },
                10000));
        }
        QVERIFY(kit::waitUntil([&] { return result.has_value(); }, 10000));
        QVERIFY2(plan.has_value(), qPrintable(describe(*result)));
        const QList<QPair<int, qint64>> expected{{0, 1000}, {2, 500}};
        QCOMPARE(*plan, expected);
    }

    // A receiver that falls silent, in each phase of a send that waits on it: every phase has
    // its time limit, and ends with what that phase's silence means. Reading our own files to
    // compare them with what the receiver kept is not its time.
    void silentReceiver_data() {
        QTest::addColumn<QByteArray>("afterHeader");  // then nothing more
        QTest::addColumn<bool>("answersTls");
        QTest::addColumn<int>("limitMs");
        QTest::addColumn<int>("code");
        const QByteArray offer = Ext::offer({{0, 1000, QByteArray(32, 'x')}});
        const qsizetype line = offer.indexOf('\n') + 1;
        QTest::newRow("handshake") << QByteArray() << false << 15000 << int(Code::busy);
        QTest::newRow("waiting for GO") << QByteArray() << true << 90000 << int(Code::declined);
        QTest::newRow("offer line, no offer")
            << offer.left(line) << true << 60000 << int(Code::timeout);
        QTest::newRow("half an offer")
            << offer.left(line + (offer.size() - line) / 2) << true << 60000 << int(Code::timeout);
        QTest::newRow("no confirmation")
            << QByteArray("GO\n") << true << 60000 << int(Code::closed);
    }
    void silentReceiver() {
        QFETCH(QByteArray, afterHeader);
        QFETCH(bool, answersTls);
        QFETCH(int, limitMs);
        QFETCH(int, code);
        Script script;
        script.afterHeader = afterHeader;
        script.protocols = {Channel::ownProtocol()};
        ScriptedReceiver receiver(script, receiverId, !answersTls);
        const QString small = kit::writeFile(env.folder("src-silent") + "/s.txt", "small");
        std::optional<std::optional<TransferError>> result;
        QElapsedTimer clock;
        clock.start();
        FileSender::Options options{senderId, {}};
        options.receiverSpeaks = Ext::all();
        FileSender::sendMany(
            {small}, {"127.0.0.1"}, receiver.port(), "Sender", {}, receiverId->fingerprint(), true,
            [&](const std::optional<TransferError>& e) { result = e; }, options);
        const int limit = Timing::ms(limitMs);
        QVERIFY2(kit::waitUntil([&] { return result.has_value(); }, limit * 3 + 5000),
                 "the sender waits for ever");
        QVERIFY(result->has_value());
        QCOMPARE(int(result->value().code()), code);
        QVERIFY2(clock.elapsed() >= limit * 9 / 10, qPrintable(QString::number(clock.elapsed())));
    }

    // A receiver whose disk fills says so ("ERR" with its reason) and closes; the sender says
    // that, whatever it was doing when the line came: still writing (the end then a reset), or
    // done writing and waiting for the confirmation.
    void receiverSaysItsDiskIsFull_data() {
        QTest::addColumn<qint64>("cutAt");  // from the header's end; -1: after everything
        QTest::addColumn<bool>("reset");
        QTest::addColumn<bool>("closeAfter");
        QTest::newRow("after the last byte") << qint64(-1) << false << false;
        QTest::newRow("after the last byte, then closed") << qint64(-1) << false << true;
        QTest::newRow("while contents flow, then closed") << qint64(1000000) << false << false;
        QTest::newRow("while contents flow, then reset") << qint64(1000000) << true << false;
    }
    void receiverSaysItsDiskIsFull() {
        QFETCH(qint64, cutAt);
        QFETCH(bool, reset);
        QFETCH(bool, closeAfter);
        const QByteArray full = Ext::failureLine({Ext::Reason::Kind::diskFull, {}, 0, 0});
        Script script;
        script.afterHeader = "GO\n";
        script.protocols = {Channel::ownProtocol()};
        if (cutAt < 0) {
            script.afterAll = full;
            script.closeAfterAll = closeAfter;
        } else {
            script.cutAt = cutAt;
            script.fromFrameEnd = true;
            script.beforeCut = full;
            script.reset = reset;
        }
        ScriptedReceiver receiver(script, receiverId, false);
        std::optional<std::optional<TransferError>> result;
        FileSender::Options options{senderId, {}};
        options.receiverSpeaks = Ext::all();
        FileSender::sendMany(
            sources, {"127.0.0.1"}, receiver.port(), "Sender", {}, receiverId->fingerprint(), true,
            [&](const std::optional<TransferError>& e) { result = e; }, options);
        QVERIFY(kit::waitUntil([&] { return result.has_value(); }, 20000));
        QCOMPARE(codeOf(*result), Code::diskFull);
        QCOMPARE(errorText(**result, "Studio"), QString("The disk of Studio is full"));
    }

    // A TLS sender whose receiver closes the connection before the handshake is through: a
    // receiver too busy to answer, not one with another key.
    void handshakeFails() {
        Script closeAtOnce;
        closeAtOnce.cutAt = 0;
        ScriptedReceiver receiver(closeAtOnce, receiverId, true);
        std::optional<std::optional<TransferError>> result;
        FileSender::sendMany(
            sources, {"127.0.0.1"}, receiver.port(), "Sender", {}, receiverId->fingerprint(), true,
            [&](const std::optional<TransferError>& e) { result = e; }, {senderId, {}});
        QVERIFY(kit::waitUntil([&] { return result.has_value(); }, 10000));
        QVERIFY(result->has_value());
        QCOMPARE(codeOf(*result), Code::busy);
        QCOMPARE(receiver.received(), 0);
    }
};

QTEST_GUILESS_MAIN(TestFaultSender)
#include "tst_fault_sender.moc"

// Many connections that never get to an answer. Connections that have not had their "GO" or
// "NO" are counted from acceptance (TLS handshake, frame, open question): at most 8 from one
// address and 64 in all; one more is closed at once, without a reply. Their count goes down on
// every way out, so a normal transfer is taken as soon as a flood ends, and a flood of held
// headers costs the receiver memory for the few it holds, not for every one sent.
#include <linux/sockios.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QtTest>

#include "protocol/channel.h"
#include "protocol/sender.h"
#include "testenv.h"
#include "transferkit.h"
#include "util/timing.h"

namespace {

constexpr int kWait = 20000;
// The sanitizer's allocator keeps freed memory on purpose: resident memory says little there.
const bool kSanitizerRun = qEnvironmentVariableIsSet("TW_SANITIZER_RUN");

qint64 residentKiB() {
    QFile status("/proc/self/status");
    if (!status.open(QIODevice::ReadOnly)) return -1;
    for (const QByteArray& line : status.readAll().split('\n')) {
        if (line.startsWith("VmRSS:"))
            return line.mid(6).trimmed().split(' ').value(0).toLongLong();
    }
    return -1;
}

bool sendAll(int fd, const QByteArray& bytes) {
    return ::send(fd, bytes.constData(), size_t(bytes.size()), MSG_NOSIGNAL) == bytes.size();
}

// What the connection on `fd` shows now: bytes from the peer, its end, or nothing yet.
enum class Seen { Nothing, Bytes, Ended };
Seen look(int fd) {
    char byte;
    const ssize_t n = ::recv(fd, &byte, 1, MSG_DONTWAIT | MSG_PEEK);
    if (n > 0) return Seen::Bytes;
    if (n == 0) return Seen::Ended;
    return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR ? Seen::Nothing : Seen::Ended;
}

// The server ends the connection on `fd` at once and says nothing on it.
bool closedWithoutReply(int fd) {
    Seen seen = Seen::Nothing;
    kit::waitUntil(
        [&] {
            seen = look(fd);
            return seen != Seen::Nothing;
        },
        2000);
    return seen == Seen::Ended;
}

// A transfer server whose answers are held until the test gives them, recording its reports.
struct Receiver {
    enum class Policy { Yes, No, Hold };

    Receiver(const QString& saveDir, std::shared_ptr<Identity> identity) {
        // Connections run on after their server (and this record) are gone; they report to
        // nobody then.
        const std::weak_ptr<bool> alive = m_alive;
        server = std::make_unique<TransferServer>(
            saveDir, std::move(identity),
            [this, alive](const FileHeader&, const std::optional<QString>&,
                          TransferServer::Answer answer) {
                if (alive.expired()) return;
                ++asks;
                if (policy == Policy::Yes) answer(true);
                if (policy == Policy::No) answer(false);
                if (policy == Policy::Hold) held.append(answer);
            },
            [this, alive](const QString&, const FileHeader&) {
                if (!alive.expired()) ++starts;
            },
            TransferServer::ProgressFn(),
            [this, alive](const QString&, const std::optional<QStringList>& paths,
                          const std::optional<TransferError>& error) {
                if (!alive.expired()) dones.append({paths, error});
            });
        port = server->start();
        if (port == 0) qFatal("server did not start");
        QObject::connect(server.get(), &TransferServer::handshakeDone, [this] { ++handshakes; });
    }
    struct Done {
        std::optional<QStringList> paths;
        std::optional<TransferError> error;
    };
    std::unique_ptr<TransferServer> server;
    quint16 port = 0;
    Policy policy = Policy::Hold;
    int asks = 0;
    int starts = 0;
    int handshakes = 0;
    QList<TransferServer::Answer> held;
    QList<Done> dones;

private:
    std::shared_ptr<bool> m_alive = std::make_shared<bool>(true);
};

// One client connection, plain or TLS, driven byte by byte.
class Client {
public:
    Client(quint16 port, bool tls, SSL_CTX* ctx) : m_fd(kit::connectLoopback(port)) {
        if (tls && m_fd >= 0) m_tls = std::make_unique<kit::RawTls>(ctx, m_fd);
    }
    ~Client() {
        if (!m_tls && m_fd >= 0) ::close(m_fd);
    }
    bool connected() const { return m_fd >= 0; }
    bool handshake() { return !m_tls || m_tls->handshake(); }
    bool send(const QByteArray& bytes) {
        return m_tls ? m_tls->write(bytes) : sendAll(m_fd, bytes);
    }
    // Waits for `expected` (plain only reads raw bytes; TLS reads records).
    bool waitReply(const QByteArray& expected) {
        QByteArray got;
        kit::waitUntil(
            [&] {
                char buffer[64];
                if (m_tls) {
                    const int n = SSL_read(tlsHandle(), buffer, sizeof buffer);
                    if (n > 0) got.append(buffer, n);
                    ERR_clear_error();
                } else {
                    const ssize_t n = ::recv(m_fd, buffer, sizeof buffer, MSG_DONTWAIT);
                    if (n > 0) got.append(buffer, n);
                }
                return got.size() >= expected.size();
            },
            kWait);
        return got == expected;
    }
    void reset() {
        kit::resetOnClose(m_fd);
        close();
    }
    void close() {
        if (m_tls)
            m_tls.reset();
        else if (m_fd >= 0)
            ::close(m_fd);
        m_fd = -1;
    }
    int fd() const { return m_fd; }

private:
    SSL* tlsHandle();
    int m_fd;
    std::unique_ptr<kit::RawTls> m_tls;
};

FileHeader headerFor(qint64 version, qint64 size) {
    FileHeader h;
    h.version = version;
    h.name = "flood.bin";
    h.size = size;
    h.from = "Flood";
    return h;
}

}  // namespace

class TestFaultFlood : public QObject {
    Q_OBJECT

    TestEnv env;
    std::shared_ptr<Identity> receiverId, senderId, strangerId;
    std::shared_ptr<TlsContext> clientTls;
    QString source;

    // A header for this test's receiver, signed on TLS (by a stranger for the wrong key when
    // asked).
    QByteArray frameFor(bool tls, qint64 version = 3, qint64 size = 1000,
                        bool badSignature = false) {
        FileHeader h = headerFor(tls ? 4 : version, size);
        if (tls)
            kit::sign(h, *senderId,
                      badSignature ? strangerId->fingerprint() : receiverId->fingerprint());
        return h.frame();
    }

    // A normal transfer to `receiver`, as this system sends one.
    std::optional<TransferError> normalSend(const Receiver& receiver, bool tls) {
        std::optional<std::optional<TransferError>> result;
        const QPointer<OutgoingTransfer> send = FileSender::sendMany(
            {source}, {"127.0.0.1"}, receiver.port, "Normal", {},
            tls ? std::optional<QString>(receiverId->fingerprint()) : std::nullopt, true,
            [&](const std::optional<TransferError>& e) { result = e; }, {senderId, {}});
        if (!kit::waitUntil([&] { return result.has_value(); }, kWait)) {
            send->cancel();
            return TransferError(Code::timeout, "the send did not end");
        }
        return *result;
    }

private slots:
    void initTestCase() {
        receiverId = kit::makeIdentity(env.folder("id-receiver"));
        senderId = kit::makeIdentity(env.folder("id-sender"));
        strangerId = kit::makeIdentity(env.folder("id-stranger"));
        QString error;
        clientTls = TlsContext::client(&error);
        QVERIFY2(clientTls, qPrintable(error));
        source = kit::writeFile(env.folder("src") + "/normal.bin", kit::patterned(5000, 1));
    }

    void init() { Timing::setScale(1.0); }

    // The bound holds whatever stage the connections awaiting their answer are in: the
    // handshake, the frame, the open question. One connection more is not served, read or
    // answered: it waits its turn, and is taken once one of the others ends. Beyond the bounds
    // of waiting connections, a new one is closed at once, before any TLS, and says nothing.
    void pendingConnectionsAreBounded_data() {
        QTest::addColumn<bool>("tls");
        QTest::addColumn<bool>("inAll");  // the bound in all, with a per-address bound above it
        QTest::newRow("plain, from one address") << false << false;
        QTest::newRow("tls, from one address") << true << false;
        QTest::newRow("plain, in all") << false << true;
        QTest::newRow("tls, in all") << true << true;
    }
    void pendingConnectionsAreBounded() {
        QFETCH(bool, tls);
        QFETCH(bool, inAll);
        Receiver receiver(env.folder(QString("save-bound-%1-%2").arg(tls).arg(inAll)),
                          tls ? receiverId : nullptr);
        // Every test client comes from loopback; the bound in all shows with a higher one per
        // address.
        if (inAll) receiver.server->setPendingLimits(1000, TransferServer::kPendingInAll);
        receiver.server->setWaitingLimits(inAll ? 1000 : 2, 1000, inAll ? 2 : 1000);
        const int bound =
            inAll ? TransferServer::kPendingInAll : TransferServer::kPendingPerAddress;
        QCOMPARE(TransferServer::kPendingPerAddress, 8);
        QCOMPARE(TransferServer::kPendingInAll, 64);

        std::vector<std::unique_ptr<Client>> held;
        int asked = 0, shaken = 0;
        for (int i = 0; i < bound; ++i) {
            auto client = std::make_unique<Client>(receiver.port, tls, clientTls->get());
            QVERIFY(client->connected());
            // The server's turn to accept: its listening queue is shorter than the bound.
            QCoreApplication::processEvents();
            const int stage = i % 3;  // 0: only connected, 1: part of a frame, 2: question open
            if (stage > 0) {
                QVERIFY(client->handshake());
                shaken += tls ? 1 : 0;
                QVERIFY(client->send(stage == 1 ? frameFor(tls).left(5) : frameFor(tls)));
                asked += stage == 2 ? 1 : 0;
            }
            held.push_back(std::move(client));
        }
        QVERIFY(kit::waitUntil(
            [&] { return receiver.asks == asked && receiver.handshakes == shaken; }, kWait));

        // Two more wait, unread.
        Client waiting(receiver.port, tls, clientTls->get());
        Client second(receiver.port, tls, clientTls->get());
        QVERIFY(waiting.connected() && second.connected());
        QVERIFY(kit::waitUntil([&] { return receiver.server->waitingCount() == 2; }, kWait));
        // One more than may wait: closed at once, without a word.
        Client extra(receiver.port, tls, clientTls->get());
        QVERIFY(extra.connected());
        QVERIFY(closedWithoutReply(extra.fd()));
        QTest::qWait(100);
        QCOMPARE(look(waiting.fd()), Seen::Nothing);
        for (const auto& client : held) QCOMPARE(look(client->fd()), Seen::Nothing);
        QVERIFY(receiver.dones.isEmpty());
        QCOMPARE(receiver.asks, asked);
        QCOMPARE(receiver.handshakes, shaken);

        // One that was reading its frame goes; its place goes to the first that waits.
        held[1]->close();
        QVERIFY(kit::waitUntil([&] { return receiver.dones.size() == 1; }, kWait));
        QCOMPARE(codeOf(receiver.dones[0].error), Code::closed);
        QVERIFY(kit::waitUntil([&] { return receiver.server->waitingCount() == 1; }, kWait));
        QVERIFY(waiting.handshake());
        QVERIFY(waiting.send(frameFor(tls)));
        QVERIFY(kit::waitUntil([&] { return receiver.asks == asked + 1; }, kWait));
        QCOMPARE(look(held[0]->fd()), Seen::Nothing);
        QCOMPARE(look(second.fd()), Seen::Nothing);
    }

    // A burst of honest senders from one address, more than may be served at once: each waits
    // its turn, and every one is delivered.
    void burstFromOneAddressIsDelivered() {
        Receiver receiver(env.folder("save-burst"), receiverId);
        receiver.policy = Receiver::Policy::Yes;
        const int senders = 3 * TransferServer::kPendingPerAddress;
        QList<std::optional<std::optional<TransferError>>> results(senders);
        for (int i = 0; i < senders; ++i)
            FileSender::sendMany(
                {source}, {"127.0.0.1"}, receiver.port, "Burst", {}, receiverId->fingerprint(),
                true, [&results, i](const std::optional<TransferError>& e) { results[i] = e; },
                {senderId, {}});
        QVERIFY(kit::waitUntil(
            [&] {
                return std::all_of(results.begin(), results.end(),
                                   [](const auto& r) { return r.has_value(); });
            },
            kWait));
        for (int i = 0; i < senders; ++i)
            QVERIFY2(!results[i]->has_value(), qPrintable(describe(*results[i])));
        QCOMPARE(receiver.dones.size(), senders);
    }

    // With room for a single waiting connection, each way out of waiting frees it at once: a
    // normal transfer that follows is taken.
    void countGoesDownOnEveryPath_data() {
        QTest::addColumn<bool>("tls");
        QTest::addColumn<QString>("path");
        QTest::newRow("accepted, still receiving") << false << "go";
        QTest::newRow("accepted without GO (v2), still receiving") << false << "go v2";
        QTest::newRow("tls, accepted, still receiving") << true << "go";
        QTest::newRow("refused") << false << "no";
        QTest::newRow("question unanswered") << false << "unanswered";
        QTest::newRow("tls, bad signature") << true << "bad signature";
        QTest::newRow("bad magic") << false << "bad magic";
        QTest::newRow("closed in the frame") << false << "closed";
        QTest::newRow("tls, closed in the frame") << true << "closed";
        QTest::newRow("reset while asked") << false << "reset";
        QTest::newRow("header deadline") << false << "deadline";
        QTest::newRow("tls, dropped in the handshake") << true << "dropped";
        QTest::newRow("tls, handshake limit") << true << "silent";
    }
    void countGoesDownOnEveryPath() {
        QFETCH(bool, tls);
        QFETCH(QString, path);
        Timing::setScale(0.05);
        Receiver receiver(env.folder("save-path-" + QString(QTest::currentDataTag())),
                          tls ? receiverId : nullptr);
        receiver.server->setPendingLimits(1, TransferServer::kPendingInAll);
        receiver.policy = path.startsWith("go") ? Receiver::Policy::Yes
                          : path == "no"        ? Receiver::Policy::No
                                                : Receiver::Policy::Hold;

        Client first(receiver.port, tls, clientTls->get());
        QVERIFY(first.connected());
        if (path == "dropped") {
            first.close();
            QTest::qWait(100);  // nothing reports it; the server's turn to see the end
        } else if (path == "silent") {
            QVERIFY(closedWithoutReply(first.fd()));
        } else {
            QVERIFY(first.handshake());
            if (path == "go" || path == "go v2") {
                const qint64 version = path == "go" ? 3 : 2;
                QVERIFY(first.send(frameFor(tls, version, 1000) + kit::patterned(400, 2)));
                if (version > 2) QVERIFY(first.waitReply("GO\n"));
                QVERIFY(kit::waitUntil([&] { return receiver.starts == 1; }, kWait));
            } else if (path == "no" || path == "unanswered" || path == "bad signature") {
                QVERIFY(first.send(frameFor(tls, 3, 1000, path == "bad signature")));
                QVERIFY(first.waitReply("NO\n"));
            } else if (path == "bad magic") {
                QVERIFY(first.send(QByteArray("TWXG\0\0\0\x02{}", 10)));
            } else if (path == "closed") {
                QVERIFY(first.send(frameFor(tls).left(5)));
                first.close();
            } else if (path == "reset") {
                QVERIFY(first.send(frameFor(tls)));
                QVERIFY(kit::waitUntil([&] { return receiver.asks == 1; }, kWait));
                first.reset();
            } else if (path == "deadline") {
                QVERIFY(first.send(frameFor(tls).left(5)));
            }
            if (!path.startsWith("go") && path != "no" && path != "unanswered" &&
                path != "bad signature")
                QVERIFY(kit::waitUntil([&] { return receiver.dones.size() == 1; }, kWait));
        }

        receiver.policy = Receiver::Policy::Yes;
        const std::optional<TransferError> error = normalSend(receiver, tls);
        QVERIFY2(!error, qPrintable(describe(error)));
    }

    // The server goes (stopped, then deleted) while connections still wait; they run on to
    // their end, and what they hold of the count is given back without the server.
    void serverGoesWhileConnectionsWait() {
        Timing::setScale(0.2);
        const QString save = env.folder("save-gone");
        auto receiver = std::make_unique<Receiver>(save, receiverId);
        Client handshaking(receiver->port, true, clientTls->get());
        Client reading(receiver->port, true, clientTls->get());
        Client asking(receiver->port, true, clientTls->get());
        QVERIFY(reading.handshake() && asking.handshake());
        QVERIFY(reading.send(frameFor(true).left(5)));
        const QByteArray content = kit::patterned(1000, 3);
        QVERIFY(asking.send(frameFor(true, 4, content.size())));
        QVERIFY(kit::waitUntil([&] { return receiver->held.size() == 1; }, kWait));
        const TransferServer::Answer answer = receiver->held[0];
        receiver->server->stop();
        receiver->server.reset();
        QVERIFY(closedWithoutReply(handshaking.fd()));  // its handshake ended with the listener
        answer(true);
        QVERIFY(asking.waitReply("GO\n"));
        QVERIFY(asking.send(content));
        QVERIFY(asking.waitReply("OK\n"));
        reading.close();
        QVERIFY(kit::waitUntil([&] { return receiver->dones.size() == 2; }, kWait));
        QCOMPARE(codeOf(receiver->dones[0].error), std::nullopt);
        QCOMPARE(codeOf(receiver->dones[1].error), Code::closed);
    }

    // 40 connections from one address, each announcing a 1 MiB header and sending all of it
    // but its last byte: 8 are served, the rest wait unread (what they sent stays with the
    // system), and memory grows by what the 8 hold. When the flood ends, by the senders or by
    // the header deadline, a normal transfer is taken at once.
    void floodOfHeldHeaders_data() {
        QTest::addColumn<bool>("bySenders");
        QTest::newRow("ended by the senders") << true;
        QTest::newRow("ended by the header deadline") << false;
    }
    void floodOfHeldHeaders() {
        QFETCH(bool, bySenders);
        // Long enough to send the flood well within the deadline.
        if (!bySenders) Timing::setScale(0.2);
        Receiver receiver(env.folder(QString("save-flood-%1").arg(bySenders)), nullptr);
        receiver.policy = Receiver::Policy::Yes;
        const int connections = 40;
        const QByteArray frame = QByteArray("TWXF\x00\x10\x00\x00", 8) +
                                 QByteArray(int(Wire::kMaxHeaderLength) - 1, ' ');
        QTest::qWait(50);
        const qint64 before = residentKiB();

        struct Flooder {
            int fd;
            qsizetype sent = 0;
        };
        QList<Flooder> flood;
        for (int i = 0; i < connections; ++i) {
            const int fd = kit::connectLoopback(receiver.port);
            QVERIFY(fd >= 0);
            ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
            flood.append(Flooder{fd});
        }
        // Each writes as its receiver takes; the served ones until all of it is taken.
        auto taken = [](const Flooder& f, qsizetype size) {
            int queued = 0;
            return f.sent == size && ::ioctl(f.fd, SIOCOUTQ, &queued) == 0 && queued == 0;
        };
        bool turnedAway = false;
        QVERIFY(kit::waitUntil(
            [&] {
                int done = 0;
                for (Flooder& f : flood) {
                    turnedAway = turnedAway || look(f.fd) != Seen::Nothing;
                    const ssize_t n = ::send(f.fd, frame.constData() + f.sent,
                                             size_t(frame.size() - f.sent), MSG_NOSIGNAL);
                    if (n > 0) f.sent += n;
                    done += taken(f, frame.size()) ? 1 : 0;
                }
                return turnedAway || done == TransferServer::kPendingPerAddress;
            },
            kWait));
        QVERIFY(!turnedAway);  // nobody is turned away
        QTest::qWait(100);
        const qint64 grown = residentKiB() - before;
        const int servedCount = int(std::count_if(
            flood.begin(), flood.end(), [&](const Flooder& f) { return taken(f, frame.size()); }));
        qInfo("%d of %d served; resident memory grew by %lld KiB", servedCount, connections, grown);
        QCOMPARE(servedCount, TransferServer::kPendingPerAddress);
        QCOMPARE(receiver.server->waitingCount(), connections - servedCount);
        // 8 headers of 1 MiB, and room for the rest of the process; 40 would need twice this.
        if (!kSanitizerRun) QVERIFY2(grown < 20 * 1024, qPrintable(QString::number(grown)));
        QVERIFY(receiver.dones.isEmpty());

        if (bySenders) {
            // The served ones end with the flood; those waiting are taken in turn and end too.
            for (const Flooder& f : flood) ::close(f.fd);
            QVERIFY(kit::waitUntil([&] { return receiver.dones.size() == connections; }, kWait));
            for (const auto& done : receiver.dones) QCOMPARE(codeOf(done.error), Code::closed);
        } else {
            // At the header deadline the served ones fail and those still waiting are closed.
            QVERIFY(kit::waitUntil([&] { return receiver.dones.size() == servedCount; }, kWait));
            for (const auto& done : receiver.dones) QCOMPARE(codeOf(done.error), Code::stalled);
            QVERIFY(kit::waitUntil([&] { return receiver.server->waitingCount() == 0; }, kWait));
            for (const Flooder& f : flood) ::close(f.fd);
        }
        const std::optional<TransferError> error = normalSend(receiver, false);
        QVERIFY2(!error, qPrintable(describe(error)));
        QCOMPARE(receiver.asks, 1);
    }
};

SSL* Client::tlsHandle() {
    return m_tls ? m_tls->handle() : nullptr;
}

QTEST_GUILESS_MAIN(TestFaultFlood)
#include "tst_fault_flood.moc"

// Peers that fall silent. The receiver closes a connection whose header is not complete 30 s
// after it was accepted, and fails a transfer whose sender stops sending contents for 30 s while
// the receiver waits to read; the time the receiver itself takes (a slow disk, a pending
// question) never counts against the sender. The sender fails a transfer whose receiver takes
// no byte for 30 s, except that a send which does not wait for "GO" is held by its receiver
// while its user decides. All limits run scaled down.
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QElapsedTimer>
#include <QtTest>

#include "protocol/channel.h"
#include "protocol/incoming.h"
#include "protocol/sender.h"
#include "testenv.h"
#include "transferkit.h"
#include "util/timing.h"

namespace {

constexpr double kScale = 0.05;
constexpr int kWait = 20000;

int stallLimit() {
    return Timing::ms(30000);
}

// Coarse timers may fire a little early.
bool notBefore(qint64 elapsed, int limit) {
    return elapsed >= limit * 9 / 10;
}

// Waits until the peer has ended the connection on `fd` (an orderly end or a reset).
bool waitEnded(int fd) {
    return kit::waitUntil(
        [fd] {
            char byte;
            const ssize_t n = ::recv(fd, &byte, 1, MSG_DONTWAIT);
            return n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR);
        },
        kWait);
}

bool sendAll(int fd, const QByteArray& bytes) {
    return ::send(fd, bytes.constData(), size_t(bytes.size()), MSG_NOSIGNAL) == bytes.size();
}

// A transfer server whose answer comes after `answerAfterMs` (at once when 0, never when
// negative), recording what it reports.
struct Receiver {
    Receiver(const QString& saveDir, std::shared_ptr<Identity> identity, int answerAfterMs = 0) {
        // Connections run on after their server (and this record) are gone; they report to
        // nobody then.
        const std::weak_ptr<bool> alive = m_alive;
        server = std::make_unique<TransferServer>(
            saveDir, std::move(identity),
            [this, alive, answerAfterMs](const FileHeader&, const std::optional<QString>&,
                                         TransferServer::Answer answer) {
                if (alive.expired()) return;
                ++asks;
                if (answerAfterMs == 0) answer(true);
                if (answerAfterMs > 0)
                    QTimer::singleShot(answerAfterMs, [answer] { answer(true); });
            },
            TransferServer::StartFn(),
            [this, alive](const QString&, double) {
                if (!alive.expired() && onProgress) onProgress();
            },
            [this, alive](const QString&, const std::optional<QStringList>& paths,
                          const std::optional<TransferError>& error) {
                if (!alive.expired()) dones.append({paths, error});
            });
        port = server->start();
        QObject::connect(server.get(), &TransferServer::handshakeDone, [this] { ++handshakes; });
    }
    struct Done {
        std::optional<QStringList> paths;
        std::optional<TransferError> error;
    };
    std::unique_ptr<TransferServer> server;
    quint16 port = 0;
    int asks = 0;
    int handshakes = 0;
    QList<Done> dones;
    std::function<void()> onProgress;

private:
    std::shared_ptr<bool> m_alive = std::make_shared<bool>(true);
};

// A listener that takes connections itself and reads only what a test tells it to.
class RawListener {
public:
    RawListener() {
        m_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        if (::bind(m_fd, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
            ::listen(m_fd, 4) != 0 ||
            ::getsockname(m_fd, reinterpret_cast<sockaddr*>(&address), &length) != 0)
            qFatal("raw listener: %s", strerror(errno));
        port = ntohs(address.sin_port);
    }
    ~RawListener() {
        if (m_peer >= 0) ::close(m_peer);
        ::close(m_fd);
    }
    // Waits for the sender's connection and its whole frame.
    bool takeFrame() {
        return kit::waitUntil(
            [this] {
                if (m_peer < 0) m_peer = ::accept4(m_fd, nullptr, nullptr, SOCK_CLOEXEC);
                if (m_peer < 0) return false;
                char buffer[4096];
                const ssize_t n = ::recv(m_peer, buffer, sizeof buffer, MSG_DONTWAIT);
                if (n > 0) m_frame.append(buffer, n);
                return m_frame.size() >= 8 &&
                       m_frame.size() >= 8 + qFromBigEndian<quint32>(m_frame.constData() + 4);
            },
            kWait);
    }
    bool accepted() {
        return kit::waitUntil(
            [this] {
                if (m_peer < 0) m_peer = ::accept4(m_fd, nullptr, nullptr, SOCK_CLOEXEC);
                return m_peer >= 0;
            },
            kWait);
    }
    int peer() const { return m_peer; }
    quint16 port = 0;

private:
    int m_fd = -1;
    int m_peer = -1;
    QByteArray m_frame;
};

FileHeader headerFor(qint64 version, const QString& name, qint64 size,
                     std::optional<QList<FileEntry>> files = std::nullopt) {
    FileHeader h;
    h.version = version;
    h.name = name;
    h.size = size;
    h.from = "Silent";
    h.files = std::move(files);
    return h;
}

}  // namespace

class TestFaultStall : public QObject {
    Q_OBJECT

    TestEnv env;
    std::shared_ptr<Identity> receiverId, senderId;
    std::shared_ptr<TlsContext> clientTls;

private slots:
    void initTestCase() {
        Timing::setScale(kScale);
        receiverId = kit::makeIdentity(env.folder("id-receiver"));
        senderId = kit::makeIdentity(env.folder("id-sender"));
        QString error;
        clientTls = TlsContext::client(&error);
        QVERIFY2(clientTls, qPrintable(error));
    }

    // The header is due 30 s after the connection was accepted, however its bytes trickle in.
    void headerIsDueAfterAcceptance_data() {
        QTest::addColumn<bool>("tls");
        QTest::addColumn<QByteArray>("first");  // sent at once
        QTest::addColumn<bool>("trickle");      // then one more byte every 20th of the limit
        const QByteArray frame = headerFor(3, "late.txt", 10).frame();
        QTest::newRow("plain, silent") << false << QByteArray() << false;
        QTest::newRow("plain, seven bytes") << false << frame.left(7) << false;
        QTest::newRow("plain, half a header") << false << frame.left(frame.size() / 2) << false;
        QTest::newRow("plain, header trickling in") << false << frame.left(9) << true;
        QTest::newRow("tls, silent after the handshake") << true << QByteArray() << false;
        QTest::newRow("tls, half a header") << true << frame.left(frame.size() / 2) << false;
    }
    void headerIsDueAfterAcceptance() {
        QFETCH(bool, tls);
        QFETCH(QByteArray, first);
        QFETCH(bool, trickle);
        const QString save = env.folder(QString("save-header-%1").arg(QTest::currentDataTag()));
        Receiver receiver(save, tls ? receiverId : nullptr);
        QElapsedTimer clock;
        clock.start();
        const int fd = kit::connectLoopback(receiver.port);
        QVERIFY(fd >= 0);
        std::unique_ptr<kit::RawTls> client;
        if (tls) {
            client = std::make_unique<kit::RawTls>(clientTls->get(), fd);
            QVERIFY(client->handshake());
            QVERIFY(client->write(first));
        } else {
            QVERIFY(sendAll(fd, first));
        }
        if (trickle) {
            const QByteArray rest = headerFor(3, "late.txt", 10).frame().mid(first.size());
            QTimer drip;
            qsizetype at = 0;
            QObject::connect(&drip, &QTimer::timeout, [&] {
                if (at < rest.size() - 1) sendAll(fd, rest.mid(at++, 1));
            });
            drip.start(stallLimit() / 20);
            QVERIFY(kit::waitUntil([&] { return !receiver.dones.isEmpty(); }, kWait));
            QVERIFY(at > 10);  // bytes kept coming until the end
        } else {
            QVERIFY(kit::waitUntil([&] { return !receiver.dones.isEmpty(); }, kWait));
        }
        const qint64 elapsed = clock.elapsed();
        QVERIFY2(notBefore(elapsed, stallLimit()), qPrintable(QString::number(elapsed)));
        QCOMPARE(receiver.dones.size(), 1);
        QVERIFY(!receiver.dones[0].paths);
        QCOMPARE(codeOf(receiver.dones[0].error), Code::stalled);
        QCOMPARE(receiver.asks, 0);
        QVERIFY(waitEnded(fd));
        QVERIFY(kit::snapshot(save).isEmpty());
        if (!client) ::close(fd);
    }

    // A sender that falls silent during the contents fails the transfer once the receiver has
    // waited 30 s for its next byte; what it wrote is removed. The receiver's own time does not
    // count: a write that takes longer than the limit, or contents held while the question is
    // open, end in success.
    void silentSenderMidContents_data() {
        QTest::addColumn<bool>("tls");
        QTest::addColumn<int>("version");
        QTest::addColumn<bool>("folder");      // two files; silent at the boundary
        QTest::addColumn<QString>("control");  // "" (silent), "slow disk", "held while asked"
        QTest::newRow("plain v3, 100 of 1000 bytes") << false << 3 << false << QString();
        QTest::newRow("plain v2, 100 of 1000 bytes") << false << 2 << false << QString();
        QTest::newRow("tls v4, 100 of 1000 bytes") << true << 4 << false << QString();
        QTest::newRow("plain v3, folder, at the file boundary") << false << 3 << true << QString();
        QTest::newRow("control: slow disk") << false << 3 << false << QString("slow disk");
        QTest::newRow("control: v2 held while asked")
            << false << 2 << false << QString("held while asked");
    }
    void silentSenderMidContents() {
        QFETCH(bool, tls);
        QFETCH(int, version);
        QFETCH(bool, folder);
        QFETCH(QString, control);
        const QString save = env.folder(QString("save-silent-%1").arg(QTest::currentDataTag()));
        kit::writeFile(save + "/kept.txt", "was here");
        const auto before = kit::snapshot(save);
        const QByteArray content = kit::patterned(1000, 3);
        FileHeader h =
            folder ? headerFor(version, "Box", 1000,
                               QList<FileEntry>{{"a.bin", 400, false}, {"b.bin", 600, false}})
                   : headerFor(version, "report.bin", 1000);
        if (tls) kit::sign(h, *senderId, receiverId->fingerprint());
        const qsizetype silentAt = folder ? 400 : 100;
        // Held while asked: the answer comes after one and a half stall limits.
        Receiver receiver(save, tls ? receiverId : nullptr,
                          control == "held while asked" ? stallLimit() * 3 / 2 : 0);
        const int fd = kit::connectLoopback(receiver.port);
        QVERIFY(fd >= 0);
        std::unique_ptr<kit::RawTls> client;
        auto send = [&](const QByteArray& bytes) {
            return client ? client->write(bytes) : sendAll(fd, bytes);
        };
        if (tls) {
            client = std::make_unique<kit::RawTls>(clientTls->get(), fd);
            QVERIFY(client->handshake());
        }
        int pieces = 0;
        if (control == "slow disk") {
            // The second piece, in a read of its own, takes one and a half limits to write; the
            // sender then pauses for a little over half a limit of its own before the rest.
            receiver.onProgress = [&] {
                if (++pieces == 1) QVERIFY(send(content.mid(silentAt, 100)));
                if (pieces != 2) return;
                ::usleep(useconds_t(stallLimit()) * 1500);
                QTimer::singleShot(stallLimit() * 6 / 10,
                                   [&] { QVERIFY(send(content.mid(silentAt + 100))); });
            };
        }
        QVERIFY(
            send(h.frame() + (control == "held while asked" ? content : content.left(silentAt))));
        QElapsedTimer clock;
        clock.start();
        QVERIFY(kit::waitUntil([&] { return !receiver.dones.isEmpty(); }, kWait));
        QCOMPARE(receiver.dones.size(), 1);
        const auto& done = receiver.dones[0];
        if (!control.isEmpty()) {
            QVERIFY2(done.paths, qPrintable(describe(done.error)));
            QCOMPARE(kit::readFile(done.paths->first()), content);
        } else {
            QVERIFY2(notBefore(clock.elapsed(), stallLimit()),
                     qPrintable(QString::number(clock.elapsed())));
            QVERIFY(!done.paths);
            QCOMPARE(codeOf(done.error), Code::stalled);
            QVERIFY(waitEnded(fd));
            QCOMPARE(kit::snapshot(save), before);
        }
        if (!client) ::close(fd);
    }

    // A sender that keeps the transfer alive with a byte now and then, never silent for as long
    // as the stall limit, still fails it once a window of 2 minutes brings fewer than 64 KiB;
    // what it wrote is removed. A slow sender that brings 64 KiB per window (or all that is
    // left) is not one.
    void tricklingSender_data() {
        QTest::addColumn<bool>("honest");
        QTest::newRow("a byte now and then") << false;
        QTest::newRow("control: slow but steady") << true;
    }
    void tricklingSender() {
        QFETCH(bool, honest);
        const QString save = env.folder(QString("save-trickle-%1").arg(honest));
        const auto before = kit::snapshot(save);
        const int window = Timing::ms(IncomingTransfer::kTrickleWindowMs);
        const QByteArray content = kit::patterned(100 * 1024, 7);
        const FileHeader h = headerFor(3, "slow.bin", content.size());
        Receiver receiver(save, nullptr);
        const int fd = kit::connectLoopback(receiver.port);
        QVERIFY(fd >= 0);
        // Each time a little more than half a stall limit has passed: honest, 14 KiB (about 90
        // KiB a window); trickling, one byte.
        QVERIFY(sendAll(fd, h.frame() + content.left(100)));
        qsizetype sent = 100;
        QTimer drip;
        QObject::connect(&drip, &QTimer::timeout, [&] {
            if (sent >= content.size() || !receiver.dones.isEmpty()) return;
            const qsizetype n = std::min<qsizetype>(honest ? 14 * 1024 : 1, content.size() - sent);
            if (sendAll(fd, content.mid(sent, n))) sent += n;
        });
        drip.start(stallLimit() * 6 / 10);
        QElapsedTimer clock;
        clock.start();
        QVERIFY(kit::waitUntil([&] { return !receiver.dones.isEmpty(); }, 3 * window + kWait));
        const auto& done = receiver.dones[0];
        if (honest) {
            QVERIFY2(done.paths, qPrintable(describe(done.error)));
            QCOMPARE(kit::readFile(done.paths->first()), content);
        } else {
            QVERIFY(notBefore(clock.elapsed(), window));
            QVERIFY(!done.paths);
            QCOMPARE(done.error, TransferError(Code::stalled, TransferError::kTrickle));
            QVERIFY(waitEnded(fd));
            QCOMPARE(kit::snapshot(save), before);
        }
        ::close(fd);
    }

    // A receiver that takes no byte of the contents for 30 s fails the send as a timeout. A send
    // that does not wait for "GO" allows its receiver the whole time a user may take to decide
    // (the go-ahead's 90 s from the header) before that.
    void receiverTakesNothing_data() {
        QTest::addColumn<bool>("waitForGo");
        QTest::addColumn<QString>("receiver");  // "raw" reads nothing after the frame; "asks"
                                                // is a transfer server that answers late
        QTest::newRow("after GO") << true << "raw";
        QTest::newRow("without GO, never taken") << false << "raw";
        QTest::newRow("control: without GO, held while asked") << false << "asks";
    }
    void receiverTakesNothing() {
        QFETCH(bool, waitForGo);
        QFETCH(QString, receiver);
        // More than the system buffers between the two sides can hold.
        const QString source =
            kit::writeFile(env.folder("src-stall") + "/big.bin", kit::patterned(24 << 20, 4));
        std::unique_ptr<RawListener> raw;
        std::unique_ptr<Receiver> server;
        quint16 port;
        const QString save = env.folder(QString("save-taken-%1").arg(QTest::currentDataTag()));
        if (receiver == "raw") {
            raw = std::make_unique<RawListener>();
            port = raw->port;
        } else {
            server = std::make_unique<Receiver>(save, nullptr, stallLimit() * 3 / 2);
            port = server->port;
        }
        std::optional<std::optional<TransferError>> result;
        QElapsedTimer clock;
        clock.start();
        const QPointer<OutgoingTransfer> send = FileSender::sendMany(
            {source}, {"127.0.0.1"}, port, "Sender", {}, std::nullopt, waitForGo,
            [&](const std::optional<TransferError>& e) { result = e; }, {});
        // A send still running when the row ends (it should not be) must not report into it.
        const auto stop = qScopeGuard([&] {
            if (send) send->cancel();
        });
        if (raw) {
            QVERIFY(raw->takeFrame());
            if (waitForGo) {
                QVERIFY(sendAll(raw->peer(), "GO\n"));
                clock.restart();
            }
        }
        QVERIFY(kit::waitUntil([&] { return result.has_value(); }, 60000));
        const qint64 elapsed = clock.elapsed();
        if (server) {
            QVERIFY2(!result->has_value(), qPrintable(describe(*result)));
            QVERIFY(kit::waitUntil([&] { return !server->dones.isEmpty(); }, kWait));
            QCOMPARE(kit::readFile(server->dones[0].paths.value().first()).size(), 24 << 20);
            return;
        }
        QCOMPARE(codeOf(*result), Code::timeout);
        const int limit = waitForGo ? stallLimit() : Timing::ms(90000);
        QVERIFY2(notBefore(elapsed, limit), qPrintable(QString::number(elapsed)));
    }
};

QTEST_GUILESS_MAIN(TestFaultStall)
#include "tst_fault_stall.moc"

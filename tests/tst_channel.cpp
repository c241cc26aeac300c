// The connection stream on its own: plain and TLS on a loopback TCP pair, bounded reading,
// the end of a connection, the certificate check and the handshake limit.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QPointer>
#include <QTcpServer>
#include <QTcpSocket>
#include <QtTest>
#include <memory>

#include "protocol/channel.h"
#include "protocol/identity.h"
#include "protocol/keyprobe.h"
#include "testenv.h"
#include "transferkit.h"

namespace {

constexpr int kWait = 10000;

// A connected loopback TCP pair: {client, server}.
std::pair<int, int> tcpPair() {
    const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (::bind(listener, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
        ::listen(listener, 1) != 0 ||
        ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length) != 0)
        qFatal("loopback listener: %s", strerror(errno));
    const int client = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (::connect(client, reinterpret_cast<sockaddr*>(&address), length) != 0)
        qFatal("loopback connect: %s", strerror(errno));
    const int server = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    ::close(listener);
    return {client, server};
}

// Records what a channel reports; reads everything as it comes unless told to hold.
struct Watch {
    explicit Watch(Channel* c, bool drain = true) : channel(c) {
        QObject::connect(c, &Channel::encrypted, [this] { ++encrypted; });
        QObject::connect(c, &Channel::readyRead, [this, drain] {
            maxHeld = std::max(maxHeld, channel->bytesAvailable());
            if (drain) received += channel->readAll();
        });
        QObject::connect(c, &Channel::readChannelFinished, [this] { ++ends; });
        QObject::connect(c, &Channel::errorOccurred, [this] { ++errors; });
        QObject::connect(c, &Channel::disconnected, [this] { ++disconnects; });
    }
    Channel* channel;
    QByteArray received;
    qint64 maxHeld = 0;
    int encrypted = 0;
    int ends = 0;  // the peer finished sending
    int errors = 0;
    int disconnects = 0;
};

}  // namespace

class TestChannel : public QObject {
    Q_OBJECT

    std::unique_ptr<TestEnv> m_env;
    std::shared_ptr<Identity> m_identity;
    std::shared_ptr<TlsContext> m_serverTls;
    std::shared_ptr<TlsContext> m_clientTls;
    QString m_key;

    // A connected pair, TLS when asked; the client accepts only this test's server certificate
    // unless `check` says otherwise.
    std::pair<Channel*, Channel*> open(bool tls, QObject* owner, Channel::PeerCheck check = {},
                                       int limitMs = 0) {
        const auto [clientFd, serverFd] = tcpPair();
        if (!tls) return {new Channel(clientFd, owner), new Channel(serverFd, owner)};
        if (!check) {
            const QString key = m_key;
            check = [key](const QByteArray& der) { return Identity::fingerprintOf(der) == key; };
        }
        auto* client = new Channel(clientFd, m_clientTls, false, check, 0, owner);
        auto* server = new Channel(serverFd, m_serverTls, true, {}, limitMs, owner);
        return {client, server};
    }

    static void plainAndTls() {
        QTest::addColumn<bool>("tls");
        QTest::newRow("plain") << false;
        QTest::newRow("tls") << true;
    }

private slots:
    void initTestCase() {
        ::signal(SIGPIPE, SIG_IGN);
        m_env = std::make_unique<TestEnv>();
        QString error;
        m_identity = Identity::init(m_env->folder("identity"), &error);
        QVERIFY2(m_identity, qPrintable(error));
        m_key = Identity::fingerprintOf(m_identity->certDer());
        m_serverTls = TlsContext::server(m_identity->certPem().toUtf8(),
                                         m_identity->keyPem().toUtf8(), &error);
        QVERIFY2(m_serverTls, qPrintable(error));
        m_clientTls = TlsContext::client(&error);
        QVERIFY2(m_clientTls, qPrintable(error));
    }

    void unusableKeyIsRefused() {
        QString error;
        QVERIFY(!TlsContext::server(m_identity->certPem().toUtf8(), "not a key", &error));
        QVERIFY(!error.isEmpty());
    }

    void bytesArriveWithinTheReadLimit_data() {
        QTest::addColumn<bool>("tls");
        QTest::addColumn<qint64>("limit");
        QTest::addColumn<qint64>("size");
        for (bool tls : {false, true}) {
            const char* kind = tls ? "tls" : "plain";
            QTest::addRow("%s one byte", kind) << tls << qint64(0) << qint64(1);
            QTest::addRow("%s record-1 limited", kind) << tls << qint64(1000) << qint64(16383);
            QTest::addRow("%s record+1 limited", kind) << tls << qint64(1000) << qint64(16385);
            QTest::addRow("%s 3 MiB unlimited", kind) << tls << qint64(0) << qint64(3 << 20);
            QTest::addRow("%s 3 MiB at 64 KiB", kind)
                << tls << qint64(65536) << qint64((3 << 20) + 7);
        }
    }
    void bytesArriveWithinTheReadLimit() {
        QFETCH(bool, tls);
        QFETCH(qint64, limit);
        QFETCH(qint64, size);
        QObject owner;
        auto [client, server] = open(tls, &owner);
        server->setReadBufferSize(limit);
        Watch c(client), s(server);
        const QByteArray data = kit::patterned(size, 7);
        // Written in uneven parts, the first before the handshake is through.
        qint64 at = 0;
        for (qint64 part = 1; at < size; part = part * 3 + 1) {
            const qint64 n = std::min(part, size - at);
            QCOMPARE(client->write(data.mid(at, n)), n);
            at += n;
        }
        QVERIFY(QTest::qWaitFor([&] { return s.received.size() >= size; }, kWait));
        QCOMPARE(s.received, data);
        if (limit > 0) QVERIFY2(s.maxHeld <= limit, qPrintable(QString::number(s.maxHeld)));
        QCOMPARE(client->bytesToWrite(), 0);
        // And the other way.
        server->write("OK\n");
        QVERIFY(QTest::qWaitFor([&] { return c.received == "OK\n"; }, kWait));
        QCOMPARE(c.encrypted, tls ? 1 : 0);
        QCOMPARE(s.encrypted, tls ? 1 : 0);
        QCOMPARE(c.errors + s.errors, 0);
        if (tls) QCOMPARE(Identity::fingerprintOf(client->peerCertificate()), m_key);
    }

    // Everything written before the peer closed stays readable after the end is reported, also
    // when it arrives faster than it is read. The end of the stream is no failure.
    void endComesAfterTheLastByte_data() { plainAndTls(); }
    void endComesAfterTheLastByte() {
        QFETCH(bool, tls);
        QObject owner;
        auto [client, server] = open(tls, &owner);
        client->setReadBufferSize(65536);
        Watch c(client), s(server);
        const QByteArray data = kit::patterned(1 << 20, 3);
        server->write(data);
        server->disconnectFromHost();  // waits until the data is written
        QVERIFY(QTest::qWaitFor([&] { return s.disconnects == 1 && c.ends == 1; }, kWait));
        QCOMPARE(s.errors, 0);
        QVERIFY(c.maxHeld <= 65536);
        c.received += client->readAll();
        QCOMPARE(c.received.size(), data.size());
        QCOMPARE(c.received, data);
        QVERIFY(client->atEnd());
        QCOMPARE(c.ends, 1);
        QCOMPARE(c.errors, 0);
        QCOMPARE(c.disconnects, 0);
        QCOMPARE(client->state(), Channel::State::open);  // only its reading side has ended
    }

    // A sender that stops on purpose while the other side reads slowly: OpenSSL holds a record
    // that the system took only part of, and the goodbye must come after it, or the other side
    // sees a connection that was cut instead of one that was ended.
    void goodbyeFollowsAHalfSentRecord() {
        QObject owner;
        auto [client, server] = open(true, &owner);
        server->setReadBufferSize(16384);
        Watch c(client), s(server, false);
        QVERIFY(QTest::qWaitFor([&] { return c.encrypted == 1; }, kWait));
        const QByteArray block = kit::patterned(1 << 20, 5);
        for (int i = 0; i < 64; ++i) client->write(block);
        // Until the system takes no more: the rest waits in the queue.
        QTest::qWait(300);
        QVERIFY(client->bytesToWrite() > 0);
        client->setParent(nullptr);
        client->leave(kWait);
        server->setReadBufferSize(0);
        qint64 taken = 0;
        QVERIFY(QTest::qWaitFor(
            [&taken, reader = server] {
                taken += reader->skip(reader->bytesAvailable());
                return reader->atEnd();
            },
            kWait));
        QVERIFY(taken > 0);
        QVERIFY(taken < 64 << 20);  // what was still queued was dropped
        QVERIFY(server->peerSaidGoodbye());
    }

    // The app's own protocol name, offered in the handshake, is agreed to by a server of this
    // app; nothing else is, and nothing is agreed when nothing was offered.
    void ownProtocolIsAgreed_data() {
        QTest::addColumn<QByteArray>("offer");
        QTest::addColumn<QByteArray>("agreed");
        QTest::newRow("own") << Channel::ownProtocol() << Channel::ownProtocol();
        QTest::newRow("none") << QByteArray() << QByteArray();
        QTest::newRow("another") << QByteArray("http/1.1") << QByteArray();
    }
    void ownProtocolIsAgreed() {
        QFETCH(QByteArray, offer);
        QFETCH(QByteArray, agreed);
        QObject owner;
        auto [client, server] = open(true, &owner);
        if (!offer.isEmpty()) client->offerProtocol(offer);
        Watch c(client), s(server);
        QVERIFY(QTest::qWaitFor([&] { return c.encrypted == 1 && s.encrypted == 1; }, kWait));
        QCOMPARE(client->agreedProtocol(), agreed);
        QCOMPARE(server->agreedProtocol(), agreed);
    }

    // A client offers the name that lists the words it wants, then the first name; a server
    // agrees to the first it speaks every word of, and the client uses the words agreed. So a
    // word added later travels the same way, and a copy that knows only the first name keeps
    // its words.
    void protocolNamesSayWhatIsSpoken_data() {
        QTest::addColumn<QStringList>("serverSpeaks");
        QTest::addColumn<QList<QByteArray>>("offer");
        QTest::addColumn<QByteArray>("agreed");
        QTest::addColumn<QStringList>("words");
        const QStringList firstWords{Ext::kTimes, Ext::kResume, Ext::kReasons};
        const QByteArray own = Channel::ownProtocol();
        const QByteArray all = Channel::protocolFor(Ext::all());
        QTest::newRow("this copy")
            << Ext::all() << Channel::offerFor(Ext::all()) << all << Ext::all();
        QTest::newRow("a copy of the first name")
            << firstWords << Channel::offerFor(Ext::all()) << own << firstWords;
        QTest::newRow("the first words only")
            << Ext::all() << Channel::offerFor(firstWords) << own << firstWords;
        const QByteArray later = Channel::protocolFor(Ext::all() + QStringList{"later"});
        QTest::newRow("a later word, unknown here")
            << Ext::all() << QList<QByteArray>{later, all, own} << all << Ext::all();
        QTest::newRow("a later word, known there")
            << Ext::all() + QStringList{"later"} << QList<QByteArray>{later, all, own} << later
            << Ext::all() + QStringList{"later"};
        QTest::newRow("fewer words")
            << Ext::all() << QList<QByteArray>{Channel::protocolFor({Ext::kText})}
            << Channel::protocolFor({Ext::kText}) << QStringList{Ext::kText};
        QTest::newRow("nothing offered")
            << Ext::all() << QList<QByteArray>() << QByteArray() << QStringList();
        QTest::newRow("another program's")
            << Ext::all() << QList<QByteArray>{"http/1.1"} << QByteArray() << QStringList();
        QTest::newRow("an empty word") << Ext::all() << QList<QByteArray>{own + "+", own + "++text"}
                                       << QByteArray() << QStringList();
    }
    void protocolNamesSayWhatIsSpoken() {
        QFETCH(QStringList, serverSpeaks);
        QFETCH(QList<QByteArray>, offer);
        QFETCH(QByteArray, agreed);
        QFETCH(QStringList, words);
        QString error;
        const auto tls = TlsContext::server(m_identity->certPem().toUtf8(),
                                            m_identity->keyPem().toUtf8(), &error, serverSpeaks);
        QVERIFY2(tls, qPrintable(error));
        QObject owner;
        const auto [clientFd, serverFd] = tcpPair();
        auto* client = new Channel(
            clientFd, m_clientTls, false, [](const QByteArray&) { return true; }, 0, &owner);
        auto* server = new Channel(serverFd, tls, true, {}, 0, &owner);
        client->offerProtocols(offer);
        Watch c(client), s(server);
        QVERIFY(QTest::qWaitFor([&] { return c.encrypted == 1 && s.encrypted == 1; }, kWait));
        QCOMPARE(client->agreedProtocol(), agreed);
        QCOMPARE(server->agreedProtocol(), agreed);
        QCOMPARE(client->agreedWords(offer), words);
        // A name the client did not offer stands for nothing.
        QCOMPARE(client->agreedWords({}), QStringList());
    }

    // The key probe learns what a device speaks from its handshake alone: the words of the
    // name it agrees to, none from a program that agrees to none.
    void probeTellsTheWordsAgreed_data() {
        QTest::addColumn<QStringList>("serverSpeaks");
        QTest::addColumn<QStringList>("words");
        const QStringList firstWords{Ext::kTimes, Ext::kResume, Ext::kReasons};
        QTest::newRow("this copy") << Ext::all() << Ext::all();
        QTest::newRow("a copy of the first name") << firstWords << firstWords;
        QTest::newRow("another program") << QStringList() << QStringList();
    }
    void probeTellsTheWordsAgreed() {
        QFETCH(QStringList, serverSpeaks);
        QFETCH(QStringList, words);
        QString error;
        const auto tls = TlsContext::server(m_identity->certPem().toUtf8(),
                                            m_identity->keyPem().toUtf8(), &error, serverSpeaks);
        QVERIFY2(tls, qPrintable(error));
        QObject owner;
        QTcpServer listener;
        QVERIFY(listener.listen(QHostAddress::LocalHost, 0));
        QObject::connect(&listener, &QTcpServer::newConnection, [&] {
            while (QTcpSocket* socket = listener.nextPendingConnection()) {
                new Channel(::dup(int(socket->socketDescriptor())), tls, true, {}, 0, &owner);
                socket->abort();
                socket->deleteLater();
            }
        });
        std::optional<QString> key;
        QStringList told;
        bool over = false;
        QPointer<KeyProbe> probe;
        probe =
            new KeyProbe("127.0.0.1", listener.serverPort(),
                         [&](const std::optional<QString>& k, const std::optional<TransferError>&) {
                             key = k;
                             if (probe) told = probe->words();
                             over = true;
                         });
        QVERIFY(QTest::qWaitFor([&] { return over; }, kWait));
        QCOMPARE(key, std::optional<QString>(m_key));
        QCOMPARE(told, words);
    }

    // What the peer sent before it reset the connection (its last words: why it stops) is
    // still read when a write is what finds the connection gone.
    void lastWordsBeforeAReset_data() { plainAndTls(); }
    void lastWordsBeforeAReset() {
        QFETCH(bool, tls);
        QObject owner;
        const auto [clientFd, serverFd] = tcpPair();
        // The server's socket resets when it is closed, as one closed with unread bytes does:
        // it does not read what the client writes below.
        const struct linger lin = {1, 0};
        QCOMPARE(::setsockopt(serverFd, SOL_SOCKET, SO_LINGER, &lin, sizeof lin), 0);
        Channel* client;
        Channel* server;
        if (tls) {
            client = new Channel(
                clientFd, m_clientTls, false, [](const QByteArray&) { return true; }, 0, &owner);
            server = new Channel(serverFd, m_serverTls, true, {}, 0, &owner);
        } else {
            client = new Channel(clientFd, &owner);
            server = new Channel(serverFd, &owner);
        }
        Watch c(client, false), s(server);
        if (tls)
            QVERIFY(QTest::qWaitFor([&] { return c.encrypted == 1 && s.encrypted == 1; }, kWait));
        const QByteArray words = "ERR {\"kind\":\"diskFull\"}\n";
        QCOMPARE(server->write(words), words.size());
        server->flush();
        server->abort();
        ::usleep(20000);  // the reset is in before the client next writes
        // The client writes before its event loop has run again, so it has not read yet.
        client->write(QByteArray(4 << 20, 'x'));
        client->flush();
        QVERIFY(QTest::qWaitFor([&] { return c.errors == 1; }, kWait));
        QCOMPARE(client->unread().toByteArray(), words);
    }

    // A peer that finishes sending and goes on reading (a half-close: the socket's write side
    // shut, with or without the TLS goodbye first) still gets what is written to it afterwards.
    void halfClosedPeerStillReads_data() {
        QTest::addColumn<bool>("tls");
        QTest::addColumn<bool>("goodbye");
        QTest::newRow("plain") << false << false;
        QTest::newRow("tls, socket half-closed") << true << false;
        QTest::newRow("tls, goodbye then half-closed") << true << true;
    }
    void halfClosedPeerStillReads() {
        QFETCH(bool, tls);
        QFETCH(bool, goodbye);
        QObject owner;
        const auto [clientFd, serverFd] = tcpPair();
        Channel* server = tls ? new Channel(serverFd, m_serverTls, true, {}, 0, &owner)
                              : new Channel(serverFd, &owner);
        Watch s(server);
        const QByteArray data = kit::patterned(300000, 11);
        std::unique_ptr<kit::RawTls> peer;
        if (tls) {
            peer = std::make_unique<kit::RawTls>(m_clientTls->get(), clientFd);
            QVERIFY(peer->handshake());
            QVERIFY(peer->write(data));
            peer->finishSending(goodbye);
        } else {
            QCOMPARE(::send(clientFd, data.constData(), size_t(data.size()), 0),
                     ssize_t(data.size()));
            ::shutdown(clientFd, SHUT_WR);
        }
        QVERIFY(QTest::qWaitFor([&] { return s.ends == 1; }, kWait));
        QCOMPARE(s.received, data);
        QVERIFY(server->atEnd());
        QCOMPARE(s.errors, 0);
        QCOMPARE(server->state(), Channel::State::open);

        QCOMPARE(server->write("OK\n"), qint64(3));
        server->flush();
        QCOMPARE(server->bytesToWrite(), 0);
        QCOMPARE(s.errors, 0);
        server->disconnectFromHost();
        QCOMPARE(s.disconnects, 1);
        QByteArray reply;
        if (tls) {
            QVERIFY(peer->readToEnd(&reply));  // ended by the server's goodbye
        } else {
            char buffer[16];
            ssize_t n;
            while ((n = ::recv(clientFd, buffer, sizeof buffer, 0)) > 0) reply.append(buffer, n);
            QCOMPARE(n, ssize_t(0));
            ::close(clientFd);
        }
        QCOMPARE(reply, QByteArray("OK\n"));
        QCOMPARE(s.ends, 1);
        QCOMPARE(s.errors, 0);
    }

    // A reset is a failure with the system's own words, not an end of the stream; what came
    // before it stays readable.
    void resetIsAFailure_data() { plainAndTls(); }
    void resetIsAFailure() {
        QFETCH(bool, tls);
        QObject owner;
        const auto [clientFd, serverFd] = tcpPair();
        Channel* client = tls ? new Channel(
                                    clientFd, m_clientTls, false,
                                    [](const QByteArray&) { return true; }, 0, &owner)
                              : new Channel(clientFd, &owner);
        Channel* server = tls ? new Channel(serverFd, m_serverTls, true, {}, 0, &owner)
                              : new Channel(serverFd, &owner);
        Watch c(client), s(server, false);
        if (tls) QVERIFY(QTest::qWaitFor([&] { return s.encrypted == 1; }, kWait));
        client->write("first bytes");
        QVERIFY(QTest::qWaitFor([&] { return server->bytesAvailable() == 11; }, kWait));
        kit::resetOnClose(clientFd);
        client->abort();
        QVERIFY(QTest::qWaitFor([&] { return s.disconnects == 1; }, kWait));
        QCOMPARE(s.errors, 1);
        QCOMPARE(s.ends, 0);
        QCOMPARE(server->errorString(), QString::fromLocal8Bit(strerror(ECONNRESET)));
        QCOMPARE(server->state(), Channel::State::closed);
        QCOMPARE(server->readAll(), QByteArray("first bytes"));
        QVERIFY(server->atEnd());
    }

    // The system probes an idle connection and gives it up within about a minute when the peer
    // has vanished.
    void deadPeerIsNoticedByTheSystem() {
        QObject owner;
        const auto [clientFd, serverFd] = tcpPair();
        new Channel(serverFd, &owner);
        auto option = [fd = serverFd](int level, int name) {
            int value = -1;
            socklen_t length = sizeof value;
            return ::getsockopt(fd, level, name, &value, &length) == 0 ? value : -1;
        };
        QCOMPARE(option(SOL_SOCKET, SO_KEEPALIVE), 1);
        const int idle = option(IPPROTO_TCP, TCP_KEEPIDLE);
        const int interval = option(IPPROTO_TCP, TCP_KEEPINTVL);
        const int probes = option(IPPROTO_TCP, TCP_KEEPCNT);
        QVERIFY(idle > 0 && interval > 0 && probes > 0);
        QVERIFY2(idle + interval * probes <= 90,
                 qPrintable(QString("%1 + %2 x %3 s").arg(idle).arg(interval).arg(probes)));
        ::close(clientFd);
    }

    // Without a limit, reading still comes in rounds: a peer that sends faster than the reader
    // takes cannot make one round hold everything it sent.
    void unlimitedReadingComesInRounds_data() { plainAndTls(); }
    void unlimitedReadingComesInRounds() {
        QFETCH(bool, tls);
        QObject owner;
        auto [client, server] = open(tls, &owner);
        Watch c(client), s(server);
        if (tls) QVERIFY(QTest::qWaitFor([&] { return c.encrypted == 1; }, kWait));
        const QByteArray data = kit::patterned(16 << 20, 4);
        server->write(data);
        server->flush();
        QVERIFY(QTest::qWaitFor([&] { return c.received.size() == data.size(); }, kWait));
        QCOMPARE(c.received, data);
        qInfo() << "most held at once:" << c.maxHeld;
        QVERIFY(c.maxHeld <= 2 << 20);
    }

    // Writing to a peer that has gone ends with an error, not with the process.
    void writingToAGonePeer_data() { plainAndTls(); }
    void writingToAGonePeer() {
        QFETCH(bool, tls);
        QObject owner;
        auto [client, server] = open(tls, &owner);
        Watch c(client), s(server);
        if (tls) QVERIFY(QTest::qWaitFor([&] { return s.encrypted == 1; }, kWait));
        server->abort();
        QCOMPARE(server->state(), Channel::State::closed);
        const QByteArray block = kit::patterned(1 << 20, 5);
        for (int i = 0; i < 64 && c.errors == 0; ++i) {
            client->write(block);
            client->flush();
            QTest::qWait(5);
        }
        QVERIFY(QTest::qWaitFor([&] { return c.disconnects == 1; }, kWait));
        QCOMPARE(c.errors, 1);
        // The system's account of it: a broken pipe or a reset.
        QVERIFY2(client->errorString() == QString::fromLocal8Bit(strerror(EPIPE)) ||
                     client->errorString() == QString::fromLocal8Bit(strerror(ECONNRESET)),
                 qPrintable(client->errorString()));
        QCOMPARE(client->bytesToWrite(), 0);
    }

    // A certificate the check refuses fails the handshake on both sides; what the client had
    // queued is never sent.
    void refusedCertificateFailsTheHandshake() {
        QObject owner;
        auto [client, server] = open(true, &owner, [](const QByteArray&) { return false; });
        Watch c(client), s(server);
        client->write("header bytes");
        QVERIFY(QTest::qWaitFor([&] { return c.disconnects == 1 && s.disconnects == 1; }, kWait));
        QCOMPARE(c.encrypted, 0);
        QCOMPARE(s.encrypted, 0);
        QCOMPARE(c.errors, 1);
        QVERIFY(!client->errorString().isEmpty());
        QVERIFY(s.received.isEmpty());
    }

    // A client that never starts its handshake is dropped once the limit has passed.
    void silentClientHitsTheHandshakeLimit() {
        QObject owner;
        const auto [clientFd, serverFd] = tcpPair();
        auto* server = new Channel(serverFd, m_serverTls, true, {}, 200, &owner);
        Watch s(server);
        QElapsedTimer clock;
        clock.start();
        QVERIFY(QTest::qWaitFor([&] { return s.disconnects == 1; }, kWait));
        QVERIFY(clock.elapsed() >= 150);
        QCOMPARE(s.errors, 1);
        QCOMPARE(server->state(), Channel::State::closed);
        char byte;
        QCOMPARE(::recv(clientFd, &byte, 1, 0), ssize_t(0));  // the server closed its side
        ::close(clientFd);
    }

    // A plain client talking to a TLS server is not a TLS client.
    void plainBytesFailTheHandshake() {
        QObject owner;
        const auto [clientFd, serverFd] = tcpPair();
        auto* server = new Channel(serverFd, m_serverTls, true, {}, 0, &owner);
        Watch s(server);
        const QByteArray junk = kit::patterned(300, 9);
        QCOMPARE(::send(clientFd, junk.constData(), size_t(junk.size()), 0), ssize_t(junk.size()));
        QVERIFY(QTest::qWaitFor([&] { return s.disconnects == 1; }, kWait));
        QCOMPARE(s.encrypted, 0);
        QCOMPARE(s.errors, 1);
        ::close(clientFd);
    }
};

QTEST_MAIN(TestChannel)
#include "tst_channel.moc"

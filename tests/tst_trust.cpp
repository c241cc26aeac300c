// No transfer is ever accepted on the strength of a header the sender could not have made for
// this receiver: the receiver answers "NO", never asks, never reports, writes nothing. And a
// sender whose pin does not match never lets a single header byte out.
#include <openssl/evp.h>

#include <QSslCertificate>
#include <QSslConfiguration>
#include <QSslKey>
#include <QSslServer>
#include <QSslSocket>
#include <QtTest>

#include "l10n/l10n.h"
#include "protocol/sender.h"
#include "testenv.h"
#include "transferkit.h"
#include "util/timing.h"

namespace {

// The uncompressed public point of a certificate's key.
QByteArray publicPoint(const QByteArray& certDer) {
    PKey key = Identity::publicKeyFromCert(certDer);
    if (!key) return {};
    unsigned char* buffer = nullptr;
    const size_t n = EVP_PKEY_get1_encoded_public_key(key.get(), &buffer);
    QByteArray out(reinterpret_cast<const char*>(buffer), qsizetype(n));
    OPENSSL_free(buffer);
    return out;
}

// Swaps r and s of a DER signature SEQUENCE { INTEGER r, INTEGER s }.
QByteArray swapped(const QByteArray& sig) {
    const int rLen = quint8(sig[3]);
    const QByteArray r = sig.mid(2, 2 + rLen);
    const QByteArray s = sig.mid(4 + rLen);
    return sig.left(2) + s + r;
}

// A TLS listener with a given identity that keeps every byte it receives and answers nothing.
struct Sink {
    explicit Sink(const Identity& identity) {
        QSslConfiguration config = QSslConfiguration::defaultConfiguration();
        config.setLocalCertificate(QSslCertificate(identity.certPem().toUtf8(), QSsl::Pem));
        config.setPrivateKey(QSslKey(identity.keyPem().toUtf8(), QSsl::Ec, QSsl::Pem));
        config.setPeerVerifyMode(QSslSocket::VerifyNone);
        server.setSslConfiguration(config);
        QObject::connect(&server, &QSslServer::startedEncryptionHandshake,
                         [this](QSslSocket*) { ++handshakes; });
        QObject::connect(&server, &QTcpServer::pendingConnectionAvailable, [this] {
            while (QTcpSocket* s = server.nextPendingConnection()) {
                ++connections;
                QObject::connect(s, &QIODevice::readyRead, [this, s] { bytes += s->readAll(); });
            }
        });
        if (!server.listen(QHostAddress::LocalHost, 0)) qFatal("sink cannot listen");
    }
    QSslServer server;
    QByteArray bytes;
    int handshakes = 0;
    int connections = 0;
};

}  // namespace

class TestTrust : public QObject {
    Q_OBJECT

    TestEnv env;
    std::shared_ptr<Identity> receiverId, otherReceiverId, senderId, strangerId;
    QString sourceFile;

    // Sends `frame` followed by some content to a fresh receiver over TLS and checks that it is
    // refused without a trace.
    void expectRefused(const QByteArray& frame, const QString& what) {
        const QString save = env.folder("save-" + QString::number(++m_saves));
        kit::Receiver receiver(save, receiverId);
        kit::RawClient client(receiver.port, true);
        QVERIFY2(client.ready(), qPrintable(what));
        client.write(frame + QByteArray(64, 'x'));
        QVERIFY2(client.waitReply("NO\n"), qPrintable(what + ": " + client.replies()));
        QVERIFY2(client.waitClosed(), qPrintable(what));
        QTest::qWait(30);
        QCOMPARE(client.replies(), QByteArray("NO\n"));
        QVERIFY2(receiver.asks.isEmpty(), qPrintable(what));
        QVERIFY2(receiver.starts.isEmpty(), qPrintable(what));
        QVERIFY2(receiver.dones.isEmpty(), qPrintable(what));
        QVERIFY2(kit::snapshot(save).isEmpty(), qPrintable(what));
    }

    int m_saves = 0;

    FileHeader plainHeader(qint64 version = 4) const {
        FileHeader h;
        h.version = version;
        h.name = "secret.txt";
        h.size = 64;
        h.from = "Mallory";
        return h;
    }

private slots:
    void initTestCase() {
        // Short limits, but not so short that a TLS handshake on a loaded machine outlasts the
        // server's handshake limit.
        Timing::setScale(0.1);
        receiverId = kit::makeIdentity(env.folder("id-receiver"));
        otherReceiverId = kit::makeIdentity(env.folder("id-receiver-2"));
        senderId = kit::makeIdentity(env.folder("id-sender"));
        strangerId = kit::makeIdentity(env.folder("id-stranger"));
        sourceFile = kit::writeFile(env.folder("src") + "/note.txt", "hello there");
    }

    void forgedHeaders_data() {
        QTest::addColumn<QByteArray>("frame");
        const QString me = receiverId->fingerprint();
        const QByteArray auth = Identity::authMessage(me);
        const QByteArray cert = senderId->certDer();
        const QByteArray sig = senderId->sign(auth);
        auto frame = [this](qint64 version, const std::optional<QByteArray>& c,
                            const std::optional<QByteArray>& s) {
            FileHeader h = plainHeader(version);
            if (c) h.cert = QString::fromLatin1(c->toBase64());
            if (s) h.sig = QString::fromLatin1(s->toBase64());
            return h.frame();
        };
        QTest::newRow("no certificate, no signature") << frame(4, std::nullopt, std::nullopt);
        QTest::newRow("no signature") << frame(4, cert, std::nullopt);
        QTest::newRow("no certificate") << frame(4, std::nullopt, sig);
        QTest::newRow("certificate of another key") << frame(4, strangerId->certDer(), sig);
        QTest::newRow("signature for another receiver") << frame(
            4, cert, senderId->sign(Identity::authMessage(otherReceiverId->fingerprint())));
        QTest::newRow("signature over another prefix")
            << frame(4, cert, senderId->sign("tidewright-v3:" + me.toUtf8()));
        QTest::newRow("signature for the key in capitals")
            << frame(4, cert, senderId->sign(Identity::authMessage(me.toUpper())));
        QTest::newRow("r and s swapped") << frame(4, cert, swapped(sig));
        QTest::newRow("signature cut short") << frame(4, cert, sig.left(sig.size() - 1));
        QTest::newRow("empty certificate and signature") << frame(4, QByteArray(), QByteArray());
        QTest::newRow("signature as certificate") << frame(4, sig, sig);
        QTest::newRow("certificate as signature") << frame(4, cert, cert);
        QTest::newRow("the receiver's own certificate") << frame(4, receiverId->certDer(), sig);
        {
            // The signer's own certificate, its self-signature intact, but carrying another key.
            QByteArray doctored = cert;
            const QByteArray mine = publicPoint(cert);
            const QByteArray theirs = publicPoint(strangerId->certDer());
            QVERIFY(mine.size() == 65 && theirs.size() == 65 && doctored.count(mine) == 1);
            doctored.replace(mine, theirs);
            QVERIFY(Identity::publicKeyFromCert(doctored));
            QTest::newRow("signer's certificate carrying another key") << frame(4, doctored, sig);
        }
        {
            FileHeader h = plainHeader(4);
            h.cert = QString::fromLatin1(cert.toBase64());
            h.sig = "not base64 at all!";
            QTest::newRow("signature not Base64") << h.frame();
        }
        // The check belongs to the connection, not to the version the header claims.
        QTest::newRow("old version, stranger's certificate")
            << frame(2, strangerId->certDer(), sig);
        QTest::newRow("no version, no signature") << [&] {
            FileHeader h = plainHeader(1);
            return h.frame();
        }();
    }

    void forgedHeaders() {
        QFETCH(QByteArray, frame);
        expectRefused(frame, QTest::currentDataTag());
    }

    // The control for the table above: the genuine header goes through.
    void genuineHeaderIsAccepted() {
        const QString save = env.folder("save-genuine");
        kit::Receiver receiver(save, receiverId);
        FileHeader h = plainHeader(4);
        kit::sign(h, *senderId, receiverId->fingerprint());
        kit::RawClient client(receiver.port, true);
        QVERIFY(client.ready());
        client.write(h.frame() + QByteArray(64, 'x'));
        QVERIFY(client.waitReply("GO\nOK\n"));
        QCOMPARE(receiver.asks.size(), 1);
        QCOMPARE(receiver.askKeys.value(0), std::optional<QString>(senderId->fingerprint()));
        QCOMPARE(kit::readFile(save + "/secret.txt"), QByteArray(64, 'x'));
    }

    // A header captured at one receiver, replayed byte for byte to another.
    void replayedHeaderIsRefused() {
        Sink capture(*otherReceiverId);
        std::optional<std::optional<TransferError>> result;
        FileSender::sendMany({sourceFile}, {"127.0.0.1"}, capture.server.serverPort(), "Alice", {},
                             otherReceiverId->fingerprint(), true,
                             [&](const std::optional<TransferError>& e) { result = e; },
                             {senderId, {}});
        QVERIFY(kit::waitUntil(
            [&] {
                if (capture.bytes.size() < 8) return false;
                const quint32 n = qFromBigEndian<quint32>(capture.bytes.constData() + 4);
                return capture.bytes.size() >= qsizetype(8 + n);
            },
            10000));
        const quint32 n = qFromBigEndian<quint32>(capture.bytes.constData() + 4);
        const QByteArray captured = capture.bytes.left(8 + n);
        // The listener hangs up instead of answering: the sender gives up at once.
        for (QSslSocket* s : capture.server.findChildren<QSslSocket*>()) s->abort();
        QVERIFY(kit::waitUntil([&] { return result.has_value(); }, 10000));
        // It was a genuine header for the receiver it went to...
        const std::optional<FileHeader> h = FileHeader::fromBytes(captured.mid(8));
        QVERIFY(h && h->cert && h->sig);
        QVERIFY(Identity::verify(QByteArray::fromBase64(h->cert->toLatin1()),
                                 Identity::authMessage(otherReceiverId->fingerprint()),
                                 QByteArray::fromBase64(h->sig->toLatin1())));
        // ...and is worth nothing at another.
        expectRefused(captured, "replayed");
    }

    // A pin that does not match the receiver's certificate: the send fails before any header
    // byte leaves, and the receiver neither asks nor reports.
    void wrongPinSendsNothing() {
        const QString save = env.folder("save-pin");
        kit::Receiver receiver(save, receiverId);
        std::optional<std::optional<TransferError>> result;
        FileSender::sendMany(
            {sourceFile}, {"127.0.0.1"}, receiver.port, "Alice", {}, strangerId->fingerprint(),
            true, [&](const std::optional<TransferError>& e) { result = e; }, {senderId, {}});
        QVERIFY(kit::waitUntil([&] { return result.has_value(); }, 10000));
        QVERIFY(result->has_value());
        QCOMPARE(codeOf(*result), Code::badPeerKey);
        QTest::qWait(50);
        QVERIFY(receiver.asks.isEmpty());
        QVERIFY(receiver.dones.isEmpty());
        QVERIFY(kit::snapshot(save).isEmpty());

        // The same against a listener that counts bytes: not one arrives.
        Sink sink(*receiverId);
        result.reset();
        FileSender::sendMany({sourceFile}, {"127.0.0.1"}, sink.server.serverPort(), "Alice", {},
                             strangerId->fingerprint(), true,
                             [&](const std::optional<TransferError>& e) { result = e; },
                             {senderId, {}});
        QVERIFY(kit::waitUntil([&] { return result.has_value(); }, 10000));
        QVERIFY(result->has_value());
        QCOMPARE(codeOf(*result), Code::badPeerKey);
        QTest::qWait(50);
        QCOMPARE(sink.bytes.size(), 0);
    }

    // Plain TCP on the TLS listener never reaches the transfer logic.
    void plainClientOnTlsListener() {
        const QString save = env.folder("save-plain-on-tls");
        kit::Receiver receiver(save, receiverId);
        FileHeader h = plainHeader(3);
        kit::RawClient client(receiver.port, false);
        QVERIFY(client.ready());
        client.write(h.frame() + QByteArray(64, 'x'));
        QTest::qWait(100);
        client.close(false);
        QTest::qWait(50);
        QVERIFY(!client.replies().contains("GO"));
        QVERIFY(receiver.asks.isEmpty());
        QVERIFY(receiver.dones.isEmpty());
        QVERIFY(kit::snapshot(save).isEmpty());
    }
};

QTEST_GUILESS_MAIN(TestTrust)
#include "tst_trust.moc"

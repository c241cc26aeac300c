// A sender that vanishes part-way: a raw client writes a genuine frame and contents for a single
// file, a folder and a batch, and ends the connection (orderly or by reset) at many offsets:
// inside the magic, the length and the header text, right after the header, at, just before
// and just after every file boundary, and before the last byte. Whatever the offset, the
// receiver reports one failure and leaves the save folder exactly as it was. The whole stream
// is the control: it must arrive. A sender that ends its side of the stream after its last byte
// still gets "OK"; a reset is the network failing, whenever it comes before "OK" is out.
#include <QRandomGenerator>
#include <QtTest>

#include "l10n/l10n.h"
#include "protocol/channel.h"
#include "testenv.h"
#include "transferkit.h"
#include "util/timing.h"

namespace {

struct Item {
    QString path;  // entry path; for a single file, the header name
    QByteArray content;
    bool isDir = false;
};

struct Shape {
    QString name;
    bool batch = false;
    bool single = false;
    QList<Item> items;
};

QByteArray randomBytes(int n, quint32 seed) {
    QRandomGenerator gen(seed);
    QByteArray out(n, '\0');
    for (char& c : out) c = char(gen.bounded(256));
    return out;
}

Shape shapeNamed(const QString& which) {
    Shape s;
    if (which == "single") {
        s.single = true;
        s.name = "report.bin";
        s.items = {{"report.bin", randomBytes(3000, 1)}};
    } else if (which == "folder") {
        s.name = "Photos";
        s.items = {{"a", {}, true},   {"a/one.bin", randomBytes(1000, 2)},
                   {"empty.txt", {}}, {"two.bin", randomBytes(1500, 3)},
                   {"b/c", {}, true}, {"b/c/three.bin", randomBytes(700, 4)}};
    } else {
        s.batch = true;
        s.name = "3 items";
        s.items = {{"x.txt", randomBytes(900, 5)},
                   {"Photos", {}, true},
                   {"Photos/p.bin", randomBytes(800, 6)},
                   {"Photos/nothing.txt", {}},
                   {"report.bin", randomBytes(600, 7)}};
    }
    return s;
}

FileHeader headerOf(const Shape& s, qint64 version) {
    FileHeader h;
    h.version = version;
    h.name = s.name;
    h.from = "Cutter";
    h.batch = s.batch;
    qint64 total = 0;
    if (!s.single) {
        QList<FileEntry> files;
        for (const Item& i : s.items) files.append({i.path, qint64(i.content.size()), i.isDir});
        h.files = files;
    }
    for (const Item& i : s.items) total += i.content.size();
    h.size = total;
    return h;
}

}  // namespace

class TestFaultReceiver : public QObject {
    Q_OBJECT

    TestEnv env;
    std::shared_ptr<Identity> receiverId, senderId;
    std::shared_ptr<TlsContext> clientTls;

    // The bytes of a whole transfer of `shape`, as this system's sender writes them.
    QByteArray streamOf(const Shape& s, bool tls) {
        FileHeader header = headerOf(s, tls ? 4 : 3);
        if (tls) kit::sign(header, *senderId, receiverId->fingerprint());
        QByteArray stream = header.frame();
        for (const Item& i : s.items) stream += i.content;
        return stream;
    }

    // Every file of `s` is in `save` with its content.
    static bool arrived(const Shape& s, const QString& save) {
        const auto now = kit::snapshot(save);
        for (const Item& i : s.items) {
            if (i.isDir) continue;
            bool found = false;
            for (auto it = now.begin(); it != now.end(); ++it)
                found = found || (it.key().endsWith(i.path.section('/', -1)) && *it == i.content);
            if (!found) return false;
        }
        return true;
    }

private slots:
    void initTestCase() {
        // Short limits, but not so short that a TLS handshake on a loaded machine outlasts the
        // server's handshake limit.
        Timing::setScale(0.1);
        receiverId = kit::makeIdentity(env.folder("id-receiver"));
        senderId = kit::makeIdentity(env.folder("id-sender"));
        QString error;
        clientTls = TlsContext::client(&error);
        QVERIFY2(clientTls, qPrintable(error));
    }

    // A sender that writes everything and then ends its side of the stream (a half-close, with
    // or without the TLS goodbye first) reads "OK" before the receiver closes, and the receiver
    // reports success: both sides agree.
    void halfCloseAfterTheLastByteGetsOk_data() {
        QTest::addColumn<bool>("tls");
        QTest::addColumn<bool>("goodbye");
        QTest::newRow("plain") << false << false;
        QTest::newRow("tls, socket half-closed") << true << false;
        QTest::newRow("tls, goodbye then half-closed") << true << true;
    }
    void halfCloseAfterTheLastByteGetsOk() {
        QFETCH(bool, tls);
        QFETCH(bool, goodbye);
        const Shape s = shapeNamed("folder");
        const QByteArray stream = streamOf(s, tls);
        const QString save = env.folder(QString("save-half-%1-%2").arg(tls).arg(goodbye));
        kit::Receiver receiver(save, tls ? receiverId : nullptr);
        const int fd = kit::connectLoopback(receiver.port);
        QVERIFY(fd >= 0);
        QByteArray replies;
        bool ended;
        if (tls) {
            kit::RawTls client(clientTls->get(), fd);
            QVERIFY(client.handshake());
            QVERIFY(client.write(stream));
            client.finishSending(goodbye);
            ended = client.readToEnd(&replies);
        } else {
            QCOMPARE(::send(fd, stream.constData(), size_t(stream.size()), 0),
                     ssize_t(stream.size()));
            ::shutdown(fd, SHUT_WR);
            ended = kit::readToEnd(fd, &replies);
            ::close(fd);
        }
        QVERIFY(ended);
        QCOMPARE(replies, QByteArray("GO\nOK\n"));
        QVERIFY(kit::waitUntil([&] { return !receiver.dones.isEmpty(); }, 10000));
        QCOMPARE(receiver.dones.size(), 1);
        QVERIFY2(receiver.dones[0].paths, qPrintable(describe(receiver.dones[0].error)));
        QVERIFY(arrived(s, save));
    }

    // A reset is the network failing: mid-contents, and also after the last byte, when "OK"
    // can no longer reach the sender. Either way the receipt fails and leaves nothing.
    void resetIsANetworkFailure_data() {
        QTest::addColumn<bool>("tls");
        QTest::addColumn<bool>("whole");  // every byte was sent before the reset
        for (bool tls : {false, true}) {
            const char* kind = tls ? "tls" : "plain";
            QTest::addRow("%s, mid-contents", kind) << tls << false;
            QTest::addRow("%s, after the last byte", kind) << tls << true;
        }
    }
    void resetIsANetworkFailure() {
        QFETCH(bool, tls);
        QFETCH(bool, whole);
        const Shape s = shapeNamed("batch");
        const QByteArray stream = streamOf(s, tls);
        const QByteArray sent = whole ? stream : stream.left(stream.size() - 1000);
        const QString save = env.folder(QString("save-reset-%1-%2").arg(tls).arg(whole));
        kit::writeFile(save + "/x.txt", "older x");
        const auto before = kit::snapshot(save);
        kit::Receiver receiver(save, tls ? receiverId : nullptr);
        const int fd = kit::connectLoopback(receiver.port);
        QVERIFY(fd >= 0);
        std::unique_ptr<kit::RawTls> client;
        if (tls) {
            client = std::make_unique<kit::RawTls>(clientTls->get(), fd);
            QVERIFY(client->handshake());
            QVERIFY(kit::waitUntil([&] { return receiver.tlsHandshakes == 1; }, 10000));
            QVERIFY(client->write(sent));
        } else {
            QCOMPARE(::send(fd, sent.constData(), size_t(sent.size()), 0), ssize_t(sent.size()));
        }
        if (!whole) {
            // The receiver has taken the bytes and written part of the batch.
            QVERIFY(kit::waitUntil([&] { return kit::snapshot(save) != before; }, 10000));
        }
        kit::resetOnClose(fd);
        if (client)
            client.reset();
        else
            ::close(fd);
        QVERIFY(kit::waitUntil([&] { return !receiver.dones.isEmpty(); }, 10000));
        QCOMPARE(receiver.dones.size(), 1);
        const auto& done = receiver.dones[0];
        QVERIFY(!done.paths);
        QCOMPARE(codeOf(done.error), Code::network);
        QCOMPARE(done.error->detail(), QString::fromLocal8Bit(strerror(ECONNRESET)));
        QCOMPARE(kit::snapshot(save), before);
    }

    void cutAnywhere_data() {
        QTest::addColumn<QString>("transport");
        QTest::addColumn<QString>("shape");
        QTest::addColumn<bool>("reset");
        QTest::addColumn<bool>("hurry");  // reset at once, racing the server for the bytes
        for (const char* transport : {"tls", "plain", "plain-v2"}) {
            for (const char* shape : {"single", "folder", "batch"}) {
                QTest::addRow("%s-%s-close", transport, shape)
                    << QString(transport) << QString(shape) << false << false;
                QTest::addRow("%s-%s-reset", transport, shape)
                    << QString(transport) << QString(shape) << true << false;
                QTest::addRow("%s-%s-reset-at-once", transport, shape)
                    << QString(transport) << QString(shape) << true << true;
            }
        }
    }

    void cutAnywhere() {
        QFETCH(QString, transport);
        QFETCH(QString, shape);
        QFETCH(bool, reset);
        QFETCH(bool, hurry);
        const bool tls = transport == "tls";
        const Shape s = shapeNamed(shape);
        FileHeader header = headerOf(s, tls ? 4 : transport == "plain" ? 3 : 2);
        if (tls) kit::sign(header, *senderId, receiverId->fingerprint());
        const QByteArray frame = header.frame();
        QByteArray content;
        QList<qsizetype> boundaries;  // where each file with content ends, in the stream
        for (const Item& i : s.items) {
            content += i.content;
            if (!i.content.isEmpty()) boundaries << frame.size() + content.size();
        }
        const QByteArray stream = frame + content;
        const qsizetype h = frame.size();

        QList<qsizetype> offsets = {0, 1, 3, 4, 6, 7, 8, 9, h / 2, h - 1, h, h + 1};
        for (const qsizetype b : boundaries) offsets << b - 1 << b << b + 1;
        offsets << stream.size() - 1;
        std::sort(offsets.begin(), offsets.end());
        offsets.erase(std::unique(offsets.begin(), offsets.end()), offsets.end());

        // The save folder already holds names the transfer will want.
        const QString save =
            env.folder(QString("save-%1-%2-%3%4").arg(transport, shape).arg(reset).arg(hurry));
        kit::writeFile(save + "/report.bin", "older report");
        kit::writeFile(save + "/x.txt", "older x");
        kit::writeFile(save + "/Photos/old.jpg", "older photo");
        const auto before = kit::snapshot(save);

        kit::Receiver receiver(save, tls ? receiverId : nullptr);
        for (const qsizetype offset : offsets) {
            if (offset < 0 || offset >= stream.size()) continue;
            const qsizetype donesBefore = receiver.dones.size();
            const int handshakes = receiver.tlsHandshakes;
            kit::RawClient client(receiver.port, tls);
            QVERIFY2(client.ready(), qPrintable(QString("offset %1").arg(offset)));
            if (tls)
                QVERIFY(kit::waitUntil([&] { return receiver.tlsHandshakes > handshakes; }, 10000));
            // Give the server its turn after the bytes, so that a reset cannot overtake them
            // in the kernel (a reset drops what the peer has not read yet).
            client.write(stream.left(offset));
            if (reset && !hurry) QTest::qWait(20);
            client.close(reset);
            QVERIFY2(kit::waitUntil([&] { return receiver.dones.size() > donesBefore; }, 10000),
                     qPrintable(QString("no report at offset %1").arg(offset)));
            const kit::Receiver::Done& done = receiver.dones.last();
            QVERIFY2(!done.paths && done.error,
                     qPrintable(QString("offset %1 reported success").arg(offset)));
            // An orderly close is "closed before the end" (a stop on purpose where TLS said
            // goodbye in the middle of the contents); a reset may surface as the network's own
            // error instead.
            const bool expected =
                done.error->code() == Code::closed ||
                (tls && !reset && done.error->code() == Code::cancelledByPeer && offset >= h) ||
                (reset && done.error->code() == Code::network);
            QVERIFY2(expected,
                     qPrintable(QString("offset %1: %2").arg(offset).arg(describe(done.error))));
            const auto now = kit::snapshot(save);
            if (now != before) {
                QStringList extra;
                for (auto it = now.begin(); it != now.end(); ++it)
                    if (!before.contains(it.key())) extra << it.key();
                QFAIL(qPrintable(QString("offset %1 of %2 (header ends at %3) left: %4")
                                     .arg(offset)
                                     .arg(stream.size())
                                     .arg(h)
                                     .arg(extra.join(", "))));
            }
        }
        QTest::qWait(50);
        QVERIFY(!receiver.badProgress);
        QVERIFY2(receiver.orderly(), qPrintable(receiver.events.join(", ")));

        // Control: the whole stream arrives, next to what was there.
        kit::RawClient client(receiver.port, tls);
        QVERIFY(client.ready());
        const qsizetype donesBefore = receiver.dones.size();
        client.write(stream);
        QVERIFY(kit::waitUntil([&] { return receiver.dones.size() > donesBefore; }, 10000));
        const kit::Receiver::Done done = receiver.dones.last();
        QVERIFY(done.paths);
        QVERIFY(!done.error);
        QVERIFY(client.waitReply(header.version > 2 ? "GO\nOK\n" : "OK\n"));
        const auto after = kit::snapshot(save);
        for (auto it = before.begin(); it != before.end(); ++it)
            QCOMPARE(after.value(it.key()), *it);
        for (const Item& i : s.items) {
            if (i.isDir) continue;  // may be renamed; the files inside show it arrived
            bool found = false;
            for (auto it = after.begin(); it != after.end(); ++it) {
                if (before.contains(it.key())) continue;
                if (i.content.isEmpty())
                    found = found || (*it == "" && it.key().endsWith(i.path.section('/', -1)));
                else
                    found = found || *it == i.content;
            }
            QVERIFY2(found, qPrintable(i.path));
        }
        // Every connection of this row was reported exactly once, and none went through.
        QCOMPARE(
            receiver.dones.size(),
            qsizetype(offsets.size()) -
                qsizetype(std::count_if(offsets.begin(), offsets.end(),
                                        [&](qsizetype o) { return o < 0 || o >= stream.size(); })) +
                1);
    }
};

QTEST_GUILESS_MAIN(TestFaultReceiver)
#include "tst_fault_receiver.moc"

// Texts and links sent between devices: in the header to a copy of this app that takes texts,
// as an ordinary one-file transfer to any other device; never longer than 64 KiB either way, and
// asked about like any transfer.
#include <QDirIterator>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>
#include <QSignalSpy>
#include <QtEndian>
#include <QtTest>

#include "core/texts.h"
#include "l10n/l10n.h"
#include "modelfixture.h"
#include "protocol/channel.h"
#include "protocol/flusher.h"
#include "protocol/names.h"
#include "protocol/sender.h"
#include "senderfixture.h"
#include "testenv.h"
#include "util/timing.h"

namespace {

// A frame around `json` exactly as given.
QByteArray frameOf(const QByteArray& json) {
    QByteArray out(Wire::kMagic, 4);
    char length[4];
    qToBigEndian<quint32>(quint32(json.size()), length);
    return out + QByteArray(length, 4) + json;
}

QByteArray textHeaderJson(const QByteArray& textJson, const QByteArray& more = {}) {
    return R"({"v":3,"name":"Text 2026-12-17 10.24.05.txt","size":0,"from":"Mallory")" + more +
           R"(,"x":["text"],"t":)" + textJson + "}";
}

// Files below `dir`, by path relative to it.
QStringList filesBelow(const QString& dir) {
    Flusher::drain();
    QStringList found;
    QDirIterator it(dir, QDir::Files | QDir::Hidden, QDirIterator::Subdirectories);
    while (it.hasNext()) found.append(it.next().mid(dir.size() + 1));
    return found;
}

struct TextOutcome {
    int doneCalls = 0;
    std::optional<TransferError> error;
};

// A text sent to 127.0.0.1:`port`, over TLS when the receiver's `key` is given.
TextOutcome runTextSend(const QString& text, quint16 port, const QStringList& receiverSpeaks,
                        bool waitForGo, const std::optional<QString>& key = std::nullopt,
                        std::shared_ptr<Identity> identity = nullptr) {
    auto outcome = std::make_shared<TextOutcome>();
    FileSender::Options options;
    options.identity = std::move(identity);
    options.receiverSpeaks = receiverSpeaks;
    FileSender::sendText(
        text, {QStringLiteral("127.0.0.1")}, port, QStringLiteral("Alpha"), [](double) {}, key,
        waitForGo,
        [outcome](const std::optional<TransferError>& error) {
            ++outcome->doneCalls;
            outcome->error = error;
        },
        options);
    kit::waitUntil([outcome] { return outcome->doneCalls > 0; }, 20000);
    QTest::qWait(20);
    return *outcome;
}

}  // namespace

class TestText : public QObject {
    Q_OBJECT

    using Device = ModelDevice;

    std::unique_ptr<TestEnv> env;
    std::shared_ptr<Identity> ownIdentity, peerIdentity;
    int counter = 0;
    std::unique_ptr<DnsSd::FakeNetwork> network;
    std::unique_ptr<Device> alpha, beta;

    void makeDevices(const QString& alphaMode, const QString& betaMode) {
        network = std::make_unique<DnsSd::FakeNetwork>();
        ++counter;
        alpha = std::make_unique<Device>(env->folder(QString("alpha%1").arg(counter)), "Alpha",
                                         network.get());
        beta = std::make_unique<Device>(env->folder(QString("beta%1").arg(counter)), "Beta",
                                        network.get());
        alpha->seed("receiveMode", alphaMode);
        beta->seed("receiveMode", betaMode);
    }

    static Peer waitForPeer(const AppModel& model, const QString& name) {
        std::optional<Peer> found;
        kit::waitUntil(
            [&] {
                for (const Peer& p : model.peers())
                    if (p.name == name) found = p;
                return found.has_value();
            },
            5000);
        if (!found) qFatal("peer %s never found", qPrintable(name));
        return *found;
    }

private slots:
    void initTestCase() {
        env = std::make_unique<TestEnv>();
        // The folder a text waits in on its way to a device without texts, watched below.
        qputenv("TMPDIR", env->folder("tmp").toUtf8());
        ownIdentity = kit::makeIdentity(env->folder("own-id"));
        peerIdentity = kit::makeIdentity(env->folder("peer-id"));
    }

    void init() {
        L::lang = "en";
        Timing::setScale(0.05);
    }

    void cleanup() {
        alpha.reset();
        beta.reset();
        network.reset();
    }

    // What a header may carry as its text; anything else makes it a bad header.
    void headerText_data() {
        QTest::addColumn<QByteArray>("json");
        QTest::addColumn<bool>("good");
        const QByteArray limit(Ext::kMaxTextBytes, 'a');
        QTest::newRow("short") << textHeaderJson(R"("hello\nworld")") << true;
        QTest::newRow("64 KiB") << textHeaderJson('"' + limit + '"') << true;
        QTest::newRow("64 KiB and a byte") << textHeaderJson('"' + limit + "a\"") << false;
        // 21846 three-byte characters: fewer characters than the limit, more bytes.
        QTest::newRow("64 KiB of UTF-8 exceeded")
            << textHeaderJson('"' + QString(21846, QChar(0x20AC)).toUtf8() + '"') << false;
        QTest::newRow("empty") << textHeaderJson(R"("")") << false;
        QTest::newRow("number") << textHeaderJson("42") << false;
        QTest::newRow("lone surrogate") << textHeaderJson(R"("a\ud800b")") << false;
        QTest::newRow("with contents")
            << QByteArray(R"({"v":3,"name":"n","size":5,"from":"M","t":"hi"})") << false;
        QTest::newRow("with files")
            << QByteArray(R"({"v":3,"name":"n","size":0,"from":"M","files":[],"t":"hi"})") << false;
        QTest::newRow("null reads as none") << textHeaderJson("null") << true;
    }
    void headerText() {
        QFETCH(QByteArray, json);
        QFETCH(bool, good);
        const std::optional<FileHeader> header = FileHeader::fromBytes(json);
        QCOMPARE(header.has_value(), good);
        if (!header || !header->text) return;
        // Written back, it reads the same.
        QCOMPARE(FileHeader::fromBytes(header->toBytes()), header);
    }

    void fileNameHasNoColon() {
        const QDateTime at(QDate(2026, 12, 17), QTime(10, 24, 5));
        QCOMPARE(FileSender::textFileName(at), QString("Text 2026-12-17 10.24.05.txt"));
    }

    // To a copy that takes texts, the text travels in the header: no contents, nothing
    // written, and the receiver's model holds it as a text, both ways.
    void textBothWaysBetweenCopies() {
        makeDevices("everyone", "everyone");
        AppModel& a = alpha->start();
        AppModel& b = beta->start();
        const QString note = QString::fromUtf8("Grüße 🌊\nsecond line\t\x1b[31mred");
        const QString link = QStringLiteral("https://example.org/a?b=c");
        const struct {
            AppModel& from;
            AppModel& to;
            QString fromName;
            QString text;
            QString saveDir;
        } runs[] = {{a, b, "Alpha", note, beta->platform->saveDir()},
                    {b, a, "Beta", link, alpha->platform->saveDir()}};
        for (const auto& run : runs) {
            const Peer peer = waitForPeer(run.from, run.fromName == "Alpha" ? "Beta" : "Alpha");
            QVERIFY(peer.features.contains(Ext::kText));
            QSignalSpy received(&run.to, &AppModel::textReceived);
            const QString id = run.from.sendText(run.text, peer);
            QVERIFY(!id.isEmpty());
            QVERIFY(run.from.jobs().last().text);
            QTRY_COMPARE(run.to.requests().size(), 1);
            const RequestPtr request = run.to.requests().first();
            QCOMPARE(request->text, run.text);
            QCOMPARE(requestTitle(*request), run.fromName + " wants to send you a text");
            QVERIFY(requestBody(*request).startsWith(textPreview(run.text)));
            run.to.respond(request, true, false);
            QTRY_COMPARE(received.size(), 1);
            QCOMPARE(run.to.receivedTexts().size(), 1);
            const ReceivedText& got = run.to.receivedTexts().first();
            QCOMPARE(got.text, run.text);
            QCOMPARE(got.from, run.fromName);
            QTRY_COMPARE(run.from.jobs().value(0).state, JobState::done);
            // Nothing in the save folder, nothing in the inbox.
            QCOMPARE(filesBelow(run.saveDir), QStringList());
            QVERIFY(run.to.inbox().isEmpty());
            QTRY_VERIFY(run.from.jobs().isEmpty());
            QTRY_VERIFY(run.to.jobs().isEmpty());
        }
        // Kept until dismissed.
        QCOMPARE(b.receivedTexts().size(), 1);
        b.dismissText(b.receivedTexts().first().id);
        QVERIFY(b.receivedTexts().isEmpty());
    }

    // Received texts stay in sight over a restart until dismissed, in a file of the owner's
    // alone; a damaged file gives none.
    void textsOutliveRestart() {
        makeDevices("off", "everyone");
        AppModel& a = alpha->start();
        beta->seed("trusted", QStringList{*a.deviceKey()});
        beta->start();
        const Peer peer = waitForPeer(a, "Beta");
        a.sendText(QStringLiteral("first"), peer);
        QTRY_COMPARE(beta->model->receivedTexts().size(), 1);
        a.sendText(QStringLiteral("second"), peer);
        QTRY_COMPARE(beta->model->receivedTexts().size(), 2);
        const QList<ReceivedText> before = beta->model->receivedTexts();
        const QString file = beta->model->textsFile();
        QCOMPARE(QFile::permissions(file) & (QFile::ReadGroup | QFile::ReadOther),
                 QFile::Permissions());

        beta->model.reset();
        AppModel& again = beta->start();
        QCOMPARE(again.receivedTexts(), before);
        QCOMPARE(again.receivedTexts().first().text, QString("second"));
        again.dismissText(before.first().id);
        beta->model.reset();
        QCOMPARE(beta->start().receivedTexts(), QList<ReceivedText>{before.last()});

        beta->model.reset();
        kit::writeFile(file, "[{\"id\":\"1\",\"from\":\"x\",\"text\":\"\"}, 7, \"junk\"]");
        QVERIFY(beta->start().receivedTexts().isEmpty());
    }

    // A device may call itself by a very long name: its name is cut where it is set (and a
    // receiver cuts what arrives), and a text kept under a longer name by an earlier version
    // stays in the list when the next text comes.
    void textFromALongNamedDeviceStays() {
        makeDevices("off", "everyone");
        const QString longName = QString(300, QLatin1Char('L'));
        alpha->seed("deviceName", longName);
        AppModel& a = alpha->start();
        QCOMPARE(a.deviceName(), QString(Names::kMaxDeviceName, QLatin1Char('L')));
        beta->seed("trusted", QStringList{*a.deviceKey()});
        kit::writeFile(
            beta->platform->appSupportFolder() + "/texts.json",
            QJsonDocument(
                QJsonArray{QJsonObject{
                    {"id", "7"}, {"from", longName}, {"text", "shown before"}, {"at", 1.0}}})
                .toJson());
        AppModel& b = beta->start();
        QCOMPARE(b.receivedTexts().size(), 1);
        const Peer peer = waitForPeer(a, "Beta");
        a.sendText(QStringLiteral("next"), peer);
        QTRY_COMPARE(b.receivedTexts().size(), 2);
        QCOMPARE(b.receivedTexts().last().text, QString("shown before"));
        QCOMPARE(b.receivedTexts().first().from, a.deviceName());
        beta->model.reset();
        QCOMPARE(beta->start().receivedTexts().size(), 2);
    }

    // The file is shared with the command line's receive (the background service), which keeps
    // its own list in memory and writes the file as it changes: a text the other one received is
    // not dropped by this one's dismissal, and one the other dismissed does not come back with
    // this one's next receipt.
    void textsSharedWithAnotherReceiver() {
        makeDevices("off", "everyone");
        AppModel& a = alpha->start();
        beta->seed("trusted", QStringList{*a.deviceKey()});
        AppModel& here = beta->start();
        const Peer peer = waitForPeer(a, "Beta");
        a.sendText(QStringLiteral("old"), peer);
        QTRY_COMPARE(here.receivedTexts().size(), 1);
        const QString oldId = here.receivedTexts().first().id;

        // The other receiver got one more and wrote both.
        QFile file(here.textsFile());
        QVERIFY(file.open(QIODevice::ReadOnly));
        QJsonArray rows = QJsonDocument::fromJson(file.readAll()).array();
        file.close();
        rows.prepend(QJsonObject{{"id", "9"}, {"from", "Carol"}, {"text", "theirs"}, {"at", 1.0}});
        kit::writeFile(here.textsFile(), QJsonDocument(rows).toJson());
        here.dismissText(oldId);
        QCOMPARE(here.receivedTexts().size(), 1);
        QCOMPARE(here.receivedTexts().first().text, QString("theirs"));

        // The other receiver dismissed it; this one's next receipt does not bring it back.
        kit::writeFile(here.textsFile(), "[]");
        a.sendText(QStringLiteral("new"), peer);
        QTRY_VERIFY(!here.receivedTexts().isEmpty() &&
                    here.receivedTexts().first().text == QString("new"));
        QCOMPARE(here.receivedTexts().size(), 1);
        beta->model.reset();
        QCOMPARE(beta->start().receivedTexts().size(), 1);
    }

    // The receiving mode and the trust list apply as to files.
    void modeAndTrustApply_data() {
        QTest::addColumn<QString>("mode");
        QTest::addColumn<bool>("trusted");
        QTest::addColumn<bool>("asked");
        QTest::addColumn<bool>("arrives");
        QTest::newRow("known only, stranger") << "known" << false << false << false;
        QTest::newRow("known only, trusted") << "known" << true << false << true;
        QTest::newRow("ask me, stranger") << "everyone" << false << true << true;
        QTest::newRow("ask me, trusted") << "everyone" << true << false << true;
    }
    void modeAndTrustApply() {
        QFETCH(QString, mode);
        QFETCH(bool, trusted);
        QFETCH(bool, asked);
        QFETCH(bool, arrives);
        makeDevices("off", mode);
        AppModel& a = alpha->start();
        if (trusted) beta->seed("trusted", QStringList{*a.deviceKey()});
        AppModel& b = beta->start();
        const Peer peer = waitForPeer(a, "Beta");
        a.sendText(QStringLiteral("hello"), peer);
        if (asked) {
            QTRY_COMPARE(b.requests().size(), 1);
            b.respond(b.requests().first(), true, false);
        }
        QTRY_VERIFY(a.jobs().value(0).state != JobState::running);
        QCOMPARE(a.jobs().value(0).state, arrives ? JobState::done : JobState::failed);
        if (!arrives) QCOMPARE(codeOf(a.jobs().value(0).error), TransferError::Code::declined);
        QCOMPARE(b.receivedTexts().size(), arrives ? 1 : 0);
        QVERIFY(b.requests().isEmpty());
    }

    // To a device that does not take texts (one that speaks only the base protocol, or an older
    // copy of this app), the text is an ordinary one-file transfer "Text <date> <time>.txt".
    // What a device advertises proves nothing (anyone can advertise the same name, key and
    // address): only a TLS handshake under its key that agrees to texts makes a text go in the
    // header, and without one the header is the base protocol's, byte for byte.
    void fileToDeviceWithoutTexts_data() {
        QTest::addColumn<QStringList>("speaks");  // advertised
        QTest::addColumn<bool>("waitForGo");
        QTest::addColumn<bool>("tls");
        QTest::addColumn<QList<QByteArray>>("agrees");  // in the TLS handshake
        QTest::addColumn<QStringList>("words");         // the header's "x"
        const QStringList none;
        const QStringList firstWords{Ext::kTimes, Ext::kResume, Ext::kReasons};
        QTest::newRow("base protocol, version 2")
            << none << false << false << QList<QByteArray>() << none;
        QTest::newRow("base protocol, version 3")
            << none << true << false << QList<QByteArray>() << none;
        QTest::newRow("older copy without TLS") << QStringList{Ext::kTimes, Ext::kReasons} << true
                                                << false << QList<QByteArray>() << none;
        QTest::newRow("advertises texts without TLS")
            << Ext::all() << true << false << QList<QByteArray>() << none;
        QTest::newRow("advertises texts, agrees to nothing")
            << Ext::all() << true << true << QList<QByteArray>() << none;
        QTest::newRow("older copy") << Ext::all() << true << true
                                    << QList<QByteArray>{Channel::ownProtocol()} << firstWords;
    }
    void fileToDeviceWithoutTexts() {
        QFETCH(QStringList, speaks);
        QFETCH(bool, waitForGo);
        QFETCH(bool, tls);
        QFETCH(QList<QByteArray>, agrees);
        QFETCH(QStringList, words);
        FakeReceiver receiver(tls ? peerIdentity : nullptr);
        receiver.protocols = agrees;
        if (waitForGo) receiver.onHeader = {FakeReceiver::Action::Reply, "GO\n"};
        receiver.onContents = {FakeReceiver::Action::Reply, "OK\n"};
        const QString text = QString::fromUtf8("Grüße\nhttps://example.org\n");
        const QByteArray utf8 = text.toUtf8();
        const TextOutcome outcome = runTextSend(
            text, quint16(receiver.serverPort()), speaks, waitForGo,
            tls ? std::optional(peerIdentity->fingerprint()) : std::nullopt, ownIdentity);
        QVERIFY2(outcome.doneCalls == 1 && !outcome.error, qPrintable(describe(outcome.error)));
        QVERIFY(receiver.header);
        const FileHeader& header = *receiver.header;
        static const QRegularExpression pattern(R"(^Text \d{4}-\d\d-\d\d \d\d\.\d\d\.\d\d\.txt$)");
        QVERIFY2(pattern.match(header.name).hasMatch(), qPrintable(header.name));
        QCOMPARE(receiver.content(), utf8);
        // Byte for byte the header of an ordinary one-file send.
        FileHeader plain;
        plain.version = tls ? 4 : waitForGo ? 3 : 2;
        plain.name = header.name;
        plain.size = utf8.size();
        plain.from = QStringLiteral("Alpha");
        plain.cert = header.cert;
        plain.sig = header.sig;
        plain.features = words;
        if (words.contains(Ext::kTimes)) {
            QVERIFY(header.mtime);
            plain.mtime = header.mtime;
        }
        QCOMPARE(receiver.headerBytes(), plain.toBytes());
        QVERIFY(!receiver.received.contains("\"t\":"));
        if (words.isEmpty()) QVERIFY(!receiver.headerBytes().contains("\"x\":"));
        // The file it was sent from is gone with the send.
        QTRY_COMPARE(filesBelow(env->folder("tmp")), QStringList());
    }

    // A copy that agrees to texts in its handshake gets the text in the header, with no
    // contents.
    void textToDeviceThatAgrees() {
        FakeReceiver receiver(peerIdentity);
        receiver.protocols = {Channel::protocolFor(Ext::all())};
        receiver.onHeader = {FakeReceiver::Action::Reply, "GO\nOK\n"};
        const QString text = QStringLiteral("https://example.org/a?b=c");
        const TextOutcome outcome = runTextSend(text, quint16(receiver.serverPort()), Ext::all(),
                                                true, peerIdentity->fingerprint(), ownIdentity);
        QVERIFY2(outcome.doneCalls == 1 && !outcome.error, qPrintable(describe(outcome.error)));
        QVERIFY(receiver.header);
        QCOMPARE(receiver.header->text, std::optional<QString>(text));
        QCOMPARE(receiver.header->features, Ext::all());
        QCOMPARE(receiver.header->size, 0);
        QVERIFY(!receiver.header->mtime);
        QCOMPARE(receiver.content(), QByteArray());
    }

    // The sender refuses a text over 64 KiB of UTF-8 before connecting.
    void senderRefusesLongText_data() {
        QTest::addColumn<QString>("text");
        QTest::addColumn<bool>("sent");
        QTest::newRow("64 KiB") << QString(Ext::kMaxTextBytes, 'a') << true;
        QTest::newRow("a byte more") << QString(Ext::kMaxTextBytes + 1, 'a') << false;
        QTest::newRow("short in characters, long in bytes")
            << QString(21846, QChar(0x20AC)) << false;
    }
    void senderRefusesLongText() {
        QFETCH(QString, text);
        QFETCH(bool, sent);
        for (const QStringList& speaks : {QStringList{Ext::kText}, QStringList()}) {
            FakeReceiver receiver(peerIdentity);
            receiver.protocols = Channel::offerFor(speaks);
            receiver.onHeader = {FakeReceiver::Action::Reply, "GO\n"};
            receiver.onContents = {FakeReceiver::Action::Reply, "OK\n"};
            const TextOutcome outcome = runTextSend(text, quint16(receiver.serverPort()), speaks,
                                                    true, peerIdentity->fingerprint(), ownIdentity);
            QCOMPARE(outcome.doneCalls, 1);
            if (sent) {
                QVERIFY2(!outcome.error, qPrintable(describe(outcome.error)));
                QCOMPARE(receiver.header->text.has_value(), speaks.contains(Ext::kText));
            } else {
                QCOMPARE(codeOf(outcome.error), TransferError::Code::textTooLong);
                QCOMPARE(outcome.error->detail(), QString::number(text.toUtf8().size()));
                QCOMPARE(receiver.connections, 0);
            }
        }
    }

    // A header whose text is too long is refused without a question and without a reply; one
    // at the limit is asked about, answered "GO" and "OK", and writes nothing.
    void receiverRefusesLongText_data() {
        QTest::addColumn<qsizetype>("bytes");
        QTest::addColumn<bool>("taken");
        QTest::newRow("at the limit") << Ext::kMaxTextBytes << true;
        QTest::newRow("over the limit") << Ext::kMaxTextBytes + 1 << false;
    }
    void receiverRefusesLongText() {
        QFETCH(qsizetype, bytes);
        QFETCH(bool, taken);
        const QString saveDir = env->folder(QString("save%1").arg(++counter));
        kit::Receiver receiver(saveDir, nullptr);
        kit::RawClient client(receiver.port, false);
        QVERIFY(client.ready());
        client.write(frameOf(textHeaderJson('"' + QByteArray(bytes, 'z') + '"')));
        if (taken) {
            QVERIFY(client.waitReply("GO\nOK\n"));
            QCOMPARE(receiver.asks.size(), 1);
            QCOMPARE(receiver.asks.first().text->size(), bytes);
            QTRY_COMPARE(receiver.dones.size(), 1);
            QCOMPARE(receiver.dones.first().paths, QStringList());
        } else {
            QVERIFY(client.waitClosed());
            QCOMPARE(client.replies(), QByteArray());
            QVERIFY(receiver.asks.isEmpty());
        }
        QCOMPARE(filesBelow(saveDir), QStringList());
    }

    // Only a text that is one http(s) link and nothing else is offered to be opened.
    void singleLink_data() {
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("link");
        QTest::newRow("https") << "https://example.org/a?b=c#d"
                               << "https://example.org/a?b=c#d";
        QTest::newRow("http, blanks around") << "  http://10.0.0.2:8080/\n"
                                             << "http://10.0.0.2:8080/";
        QTest::newRow("upper-case scheme") << "HTTPS://example.org"
                                           << "https://example.org";
        QTest::newRow("two links") << "https://a.org https://b.org"
                                   << "";
        QTest::newRow("words and a link") << "see https://a.org"
                                          << "";
        QTest::newRow("file") << "file:///etc/passwd"
                              << "";
        QTest::newRow("javascript") << "javascript:alert(1)"
                                    << "";
        QTest::newRow("no host") << "https://"
                                 << "";
        QTest::newRow("control character") << "https://a.org/\x1b[0m"
                                           << "";
        QTest::newRow("no scheme") << "example.org"
                                   << "";
    }
    void singleLink() {
        QFETCH(QString, text);
        QFETCH(QString, link);
        const std::optional<QUrl> url = ::singleLink(text);
        QCOMPARE(url ? url->toString() : QString(), link);
    }

    void previewIsOneLine() {
        QCOMPARE(textPreview("a\n\nb\tc\x1b"), QString("a b c\uFFFD"));
        const QString preview = textPreview(QString(500, 'x'));
        QCOMPARE(preview.size(), 201);
        QVERIFY(preview.endsWith(QChar(0x2026)));
    }
};

QTEST_GUILESS_MAIN(TestText)
#include "tst_text.moc"

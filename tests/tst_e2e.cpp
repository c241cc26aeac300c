// A real FileSender against a real TransferServer on 127.0.0.1: what arrives in the save folder
// must hash the same as what was chosen.

#include <QCryptographicHash>
#include <QDirIterator>
#include <QElapsedTimer>
#include <QRandomGenerator>
#include <QtTest>

#include "l10n/l10n.h"
#include "protocol/identity.h"
#include "protocol/sender.h"
#include "protocol/server.h"
#include "senderfixture.h"
#include "testenv.h"
#include "util/timing.h"

namespace {

using kit::sha256Of;
// The progress arithmetic in the tests below counts in pieces of this size.
constexpr qint64 MiB = 1048576;

// Relative path -> "dir" or the file's SHA-256, for everything below `root` that a transfer
// carries: no symbolic links and no ".DS_Store".
QMap<QString, QByteArray> treeOf(const QString& root) {
    // Sorted by path, so two trees compare equal whatever order the file system listed them in.
    QMap<QString, QByteArray> tree;
    QDirIterator it(root, QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot,
                    QDirIterator::Subdirectories);
    // The iterator is not told to follow links, so a link to a parent folder cannot make this loop
    // endless.
    while (it.hasNext()) {
        it.next();
        const QFileInfo info = it.fileInfo();
        // The link test must come before isDir(), which looks through a link at its target.
        if (info.isSymLink() || info.fileName() == ".DS_Store") continue;
        // Cuts off the root and one slash, so `root` must not end in a slash: with "/x/Album" (8
        // characters), "/x/Album/a/zero" becomes "a/zero".
        const QString rel = info.filePath().mid(root.size() + 1);
        tree.insert(rel, info.isDir() ? QByteArray("dir") : sha256Of(info.filePath()));
    }
    return tree;
}

// What the receiving side reported.
struct Receipt {
    int asks = 0;
    std::optional<QString> senderKey;
    std::optional<FileHeader> header;
    int doneCalls = 0;
    std::optional<QStringList> paths;
    std::optional<TransferError> error;
};
}  // namespace

// Each test builds its sources below `env`, calls transfer(), which runs sender and receiver to
// their end in this process, and then compares the sender's outcome, the receiver's receipt and
// the files on disk. The environment and both identities are made once and shared by all tests,
// while each transfer gets its own server and save folder.
class TestEndToEnd : public QObject {
    Q_OBJECT
private:
    std::unique_ptr<TestEnv> env;
    std::shared_ptr<Identity> ownIdentity;
    std::shared_ptr<Identity> peerIdentity;
    // Numbers the save folders (save1, save2, ...), so that a test can expect an empty folder or
    // an unchanged file name without leftovers from an earlier run.
    int runs = 0;

    // Starts a receiver (TLS when `tls`), runs one transfer of `paths` at protocol `version`
    // and waits for both ends. `accept` is the receiver's answer.
    struct Run {
        SendOutcome sent;
        Receipt received;
        QString saveDir;
    };
    // The version selects two switches: 2 means no key and `false` for runSend's flag, 3 means no
    // key and `true`, 4 means TLS with a key and `true`.
    Run transfer(const QStringList& paths, int version, bool accept = true) {
        Run run;
        run.saveDir = env->folder(QStringLiteral("save%1").arg(++runs));
        const bool tls = version >= 4;
        // Shared with the callbacks, because a connection can outlive the server and report after
        // this function has returned.
        auto receipt = std::make_shared<Receipt>();
        TransferServer server(
            run.saveDir, tls ? peerIdentity : nullptr,
            [receipt, accept](const FileHeader& header, const std::optional<QString>& key,
                              TransferServer::Answer answer) {
                ++receipt->asks;
                receipt->header = header;
                receipt->senderKey = key;
                answer(accept);
            },
            [](const QString&, const FileHeader&) {}, [](const QString&, double) {},
            [receipt](const QString&, const std::optional<QStringList>& paths,
                      const std::optional<TransferError>& error) {
                ++receipt->doneCalls;
                receipt->paths = paths;
                receipt->error = error;
            });
        QString error;
        const quint16 port = server.start(&error);
        // QVERIFY cannot be used here, since it returns without a value and this function returns
        // a Run.
        if (port == 0) qFatal("server: %s", qPrintable(error));
        // The fingerprint of the same identity the server was given, so the sender expects exactly
        // this receiver.
        const std::optional<QString> key =
            tls ? std::optional(peerIdentity->fingerprint()) : std::nullopt;
        run.sent = runSend(paths, port, key, version >= 3, ownIdentity, {}, {}, 120000);
        // The sender can finish before the receiver has reported, so this keeps the event loop
        // running for up to 10 seconds. A refused run does not wait for a report.
        if (accept && !QTest::qWaitFor([&] { return receipt->doneCalls > 0; }, 10000))
            qWarning("the receiver did not report");
        // Lets a late or repeated callback arrive before the counts are copied; the checks for
        // exactly one question depend on that.
        QTest::qWait(50);
        run.received = *receipt;
        return run;
    }

private slots:
    void initTestCase() {
        // Has to come first: both identities are stored in folders of this environment.
        env = std::make_unique<TestEnv>();
        ownIdentity = Identity::init(env->folder("own"));
        peerIdentity = Identity::init(env->folder("peer"));
        QVERIFY(ownIdentity && peerIdentity);
    }

    // Runs after each data row too, so a changed time scale cannot reach the next one.
    void cleanup() { Timing::setScale(1.0); }

    void singleFile_data() {
        QTest::addColumn<int>("version");
        // The values streamed into a row must have exactly the column's type, hence the qint64
        // casts on plain numbers.
        QTest::addColumn<qint64>("size");
        for (int version : {2, 3, 4}) {
            const QByteArray v = "v" + QByteArray::number(version);
            QTest::newRow(v + " small") << version << qint64(11);
            QTest::newRow(v + " empty") << version << qint64(0);
            QTest::newRow(v + " 2.5 MiB") << version << qint64(5 * MiB / 2);
        }
        // Sizes either side of a TLS record (16 KiB), of the receiver's file block (32 KiB) and
        // of a piece.
        for (int version : {2, 4}) {
            const QByteArray v = "v" + QByteArray::number(version);
            for (qint64 size :
                 {qint64(1), qint64(16383), qint64(16384), qint64(16385), qint64(32767),
                  qint64(32769), MiB - 1, MiB, MiB + 1, 2 * MiB + 16384})
                QTest::newRow(v + " " + QByteArray::number(size) + " bytes") << version << size;
        }
    }
    void singleFile() {
        QFETCH(int, version);
        QFETCH(qint64, size);
        const QString file = env->folder("single") + QStringLiteral("/photo %1.bin").arg(size);
        writeFile(file, patterned(size, quint32(size)));
        const Run run = transfer({file}, version);
        // Checked first, so that a failed send shows its own message before the receipt's optional
        // values are read.
        QVERIFY2(run.sent.ok(), qPrintable(run.sent.message()));
        QCOMPARE(run.received.header->version, version);
        QCOMPARE(run.received.senderKey.has_value(), version >= 4);
        if (version >= 4) QCOMPARE(*run.received.senderKey, ownIdentity->fingerprint());
        QVERIFY(!run.received.error);
        QCOMPARE(run.received.paths->size(), 1);
        const QString target = run.received.paths->first();
        QCOMPARE(QFileInfo(target).fileName(), QFileInfo(file).fileName());
        QCOMPARE(sha256Of(target), sha256Of(file));
        // One report per started piece, rounded up: 0 bytes give 0, 1 byte gives 1, MiB gives 1,
        // MiB + 1 gives 2 and 2.5 MiB gives 3.
        QCOMPARE(run.sent.progress.size(), int((size + MiB - 1) / MiB));
        // An empty file has no reports, and last() must not be called on an empty list.
        if (size > 0) QCOMPARE(run.sent.progress.last(), 1.0);
    }

    void folder_data() {
        QTest::addColumn<int>("version");
        QTest::newRow("v2") << 2;
        QTest::newRow("v3") << 3;
        QTest::newRow("v4") << 4;
    }
    void folder() {
        QFETCH(int, version);
        const QString root = env->folder(QStringLiteral("tree%1").arg(version));
        const QString album = root + "/Album";
        QDir(album).mkpath("a/b/c");
        // No file lies below these folders, so they arrive only if folders are carried in their
        // own right.
        QDir(album).mkpath("empty/inner-empty");
        writeFile(album + "/.DS_Store", "junk");
        writeFile(album + "/a/.DS_Store", "junk");
        writeFile(album + "/.hidden", "secret-ish");
        writeFile(album + "/top.txt", "top");
        writeFile(album + "/a/b/c/deep.bin", patterned(MiB + 17, 7));
        writeFile(album + "/a/zero", "");
        writeFile(root + "/elsewhere.txt", "not part of the album");
        QVERIFY(QFile::link(root + "/elsewhere.txt", album + "/link.txt"));
        // Points back at the folder that holds the album: a sender that followed it would meet the
        // album again inside itself.
        QVERIFY(QFile::link(root, album + "/a/uplink"));

        const Run run = transfer({album}, version);
        QVERIFY2(run.sent.ok(), qPrintable(run.sent.message()));
        QCOMPARE(run.received.paths->size(), 1);
        const QString target = run.received.paths->first();
        QCOMPARE(QFileInfo(target).fileName(), QString("Album"));
        const auto sent = treeOf(album);
        // Without this, the comparison below would also pass if both trees lacked these entries.
        QVERIFY(sent.contains("empty/inner-empty") && sent.contains(".hidden"));
        QCOMPARE(treeOf(target), sent);
        // treeOf() skips such entries on both sides, so their absence at the target needs checks
        // of its own.
        QVERIFY(!QFileInfo::exists(target + "/.DS_Store"));
        QVERIFY(!QFileInfo::exists(target + "/link.txt"));
        QVERIFY(!QFileInfo::exists(target + "/a/uplink"));
    }

    void batchWithRepeatedNames() {
        const QString root = env->folder("batch");
        QDir(root).mkpath("one");
        QDir(root).mkpath("two");
        QDir(root).mkpath("Docs/sub");
        writeFile(root + "/one/notes.txt", "first notes");
        writeFile(root + "/two/notes.txt", "second notes");
        writeFile(root + "/Docs/sub/in.txt", "inside");
        const Run run = transfer({root + "/one/notes.txt", root + "/missing.txt",
                                  root + "/two/notes.txt", root + "/Docs"},
                                 4);
        QVERIFY2(run.sent.ok(), qPrintable(run.sent.message()));
        // The name counts the four paths asked for, although the missing one is left out and only
        // three arrive.
        QCOMPARE(run.received.header->name, QString("4 items"));
        QCOMPARE(run.received.paths->size(), 3);
        const QString save = run.saveDir;
        QCOMPARE(readFile(save + "/notes.txt"), QByteArray("first notes"));
        // The second file of the same name gets a number, in the order the paths were given.
        QCOMPARE(readFile(save + "/notes 2.txt"), QByteArray("second notes"));
        QCOMPARE(treeOf(save + "/Docs"), treeOf(root + "/Docs"));
    }

    void refusal_data() {
        QTest::addColumn<int>("version");
        QTest::newRow("v3") << 3;
        QTest::newRow("v4") << 4;
    }
    void refusal() {
        QFETCH(int, version);
        const QString file = env->folder("refused") + "/r.txt";
        writeFile(file, "unwanted");
        const Run run = transfer({file}, version, false);
        QCOMPARE(run.sent.doneCalls, 1);
        QCOMPARE(run.sent.code(), Code::declined);
        QCOMPARE(run.received.asks, 1);
        // From version 3 on the content waits for the answer, so a refusal comes before any piece
        // is sent.
        QVERIFY(run.sent.progress.isEmpty());
        QCOMPARE(QDir(run.saveDir).entryList(QDir::NoDotAndDotDot | QDir::AllEntries).size(), 0);
    }

    void refusalByOldReceiver() {
        // A version-2 refusal just closes the connection: the send fails, nothing stays behind.
        const QString file = env->folder("refused2") + "/r.bin";
        // A small file could fit whole into the socket buffers before the close is noticed; 4 MiB
        // makes that unlikely.
        writeFile(file, patterned(4 * MiB, 3));
        const Run run = transfer({file}, 2, false);
        QCOMPARE(run.sent.doneCalls, 1);
        // Only some error is expected, since a bare close gives the sender no reason.
        QVERIFY(run.sent.error);
        QCOMPARE(QDir(run.saveDir).entryList(QDir::NoDotAndDotDot | QDir::AllEntries).size(), 0);
    }

    void largeFile() {
        // 256 MiB, each MiB a random block stamped with its number.
        const QString file = env->folder("large") + "/large.bin";
        {
            // The inner scope closes the file, which flushes it before the transfer reads it.
            QFile out(file);
            QVERIFY(out.open(QIODevice::WriteOnly));
            QByteArray block(MiB, Qt::Uninitialized);
            QRandomGenerator::global()->fillRange(reinterpret_cast<quint32*>(block.data()),
                                                  block.size() / 4);
            for (quint64 i = 0; i < 256; ++i) {
                // Overwrites the first 8 bytes, so no two blocks are alike and a lost, repeated or
                // swapped block changes the hash.
                memcpy(block.data(), &i, sizeof i);
                QCOMPARE(out.write(block), block.size());
            }
        }
        QElapsedTimer timer;
        timer.start();
        const Run run = transfer({file}, 4);
        // Includes starting the server and the fixed 50 ms wait, but not the hashing below.
        const double seconds = timer.elapsed() / 1000.0;
        QVERIFY2(run.sent.ok(), qPrintable(run.sent.message()));
        QCOMPARE(run.sent.progress.size(), 256);
        QCOMPARE(sha256Of(run.received.paths->first()), sha256Of(file));
        // 256 MiB are about 268.4 million bytes, so 2 seconds would print 134 MB/s.
        qInfo("256 MiB over TLS in %.2f s (%.0f MB/s)", seconds, 256 * 1.048576 / seconds);
        QFile::remove(run.received.paths->first());
        QFile::remove(file);
    }
};

QTEST_GUILESS_MAIN(TestEndToEnd)
#include "tst_e2e.moc"

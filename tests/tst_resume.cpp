// A transfer that the network cuts off costs only the bytes still to send: the receiver keeps
// what arrived out of sight, the same sender sending the same items again sends only the rest,
// and what arrives in the end is byte for byte what was sent. File times travel with the files.
// A real FileSender against a real TransferServer, through a relay that can cut the connection
// after a given number of bytes.

#include <sys/stat.h>
#include <utime.h>

#include <QCryptographicHash>
#include <QDirIterator>
#include <QRandomGenerator>
#include <QTcpServer>
#include <QTcpSocket>
#include <QtTest>

#include "protocol/flusher.h"
#include "protocol/identity.h"
#include "protocol/kept.h"
#include "protocol/sender.h"
#include "protocol/server.h"
#include "senderfixture.h"
#include "testenv.h"
#include "util/timing.h"

namespace {

using kit::sha256Of;

constexpr qint64 KiB = 1024;
constexpr qint64 MiB = 1024 * KiB;

using kit::Relay;

QByteArray randomBytes(qint64 size, quint32 seed) {
    QByteArray data(size, Qt::Uninitialized);
    QRandomGenerator gen(seed);
    gen.fillRange(reinterpret_cast<quint32*>(data.data()), size / 4);
    return data;
}

void setTime(const QString& path, qint64 secondsSinceEpoch) {
    struct timespec times[2] = {{secondsSinceEpoch, 250000000}, {secondsSinceEpoch, 250000000}};
    if (::utimensat(AT_FDCWD, QFile::encodeName(path).constData(), times, 0) != 0)
        qFatal("cannot set the time of %s", qPrintable(path));
}

qint64 timeOfMs(const QString& path) {
    struct stat st;
    if (::stat(QFile::encodeName(path).constData(), &st) != 0) return -1;
    return qint64(st.st_mtim.tv_sec) * 1000 + st.st_mtim.tv_nsec / 1000000;
}

struct Attempt {
    std::optional<TransferError> sent;  // what the sender was told
    int doneCalls = 0;
    std::optional<TransferServer::Answer::Resume> resume;  // what the question said was here
    qint64 carried = 0;                                    // bytes through the relay
    std::optional<TransferError> received;                 // what the receiver reported
    std::optional<qint64> held;  // what the sender said the receiver holds, once it knew
};

}  // namespace

class TestResume : public QObject {
    Q_OBJECT
    std::unique_ptr<TestEnv> env;
    std::shared_ptr<Identity> senderIdentity;
    std::shared_ptr<Identity> otherIdentity;
    std::shared_ptr<Identity> receiverIdentity;
    int counter = 0;

    // One receiver for the whole of a test: it accepts everything and records what it said.
    struct Receiver {
        std::unique_ptr<TransferServer> server;
        quint16 port = 0;
        QString saveDir;
        std::optional<TransferServer::Answer::Resume> lastResume;
        std::optional<FileHeader> lastHeader;
        bool accept = true;
        bool byRule = false;                 // a refusal by the receiving rules
        std::function<void()> beforeAnswer;  // runs while the question is open
        int asks = 0;
        int dones = 0;
        int refusals = 0;  // refused before anyone was asked
        std::optional<TransferError> lastError;
    };
    std::unique_ptr<Receiver> receiver(const QString& saveDir) {
        auto r = std::make_unique<Receiver>();
        Receiver* raw = r.get();
        r->saveDir = saveDir;
        r->server = std::make_unique<TransferServer>(
            saveDir, receiverIdentity,
            [raw](const FileHeader& header, const std::optional<QString>&,
                  TransferServer::Answer answer) {
                ++raw->asks;
                raw->lastHeader = header;
                raw->lastResume = answer.resume();
                if (raw->beforeAnswer) raw->beforeAnswer();
                if (!raw->accept && raw->byRule)
                    answer.refuseByRule();
                else
                    answer(raw->accept);
            },
            [](const QString&, const FileHeader&) {}, [](const QString&, double) {},
            [raw](const QString&, const std::optional<QStringList>&,
                  const std::optional<TransferError>& error) {
                ++raw->dones;
                raw->lastError = error;
            });
        r->server->setOnRefused(
            [raw](const FileHeader&, const std::optional<QString>&, const TransferError& why) {
                ++raw->refusals;
                raw->lastError = why;
            });
        QString error;
        r->port = r->server->start(&error);
        if (!r->port) qFatal("server: %s", qPrintable(error));
        return r;
    }

    // One send of `paths` through a relay that cuts after `cutAfter` bytes (-1: never), from
    // `identity`, to a receiver that advertised `speaks`.
    Attempt send(Receiver& r, const QStringList& paths, qint64 cutAfter,
                 std::shared_ptr<Identity> identity = nullptr, QStringList speaks = Ext::all()) {
        if (!identity) identity = senderIdentity;
        Relay relay(r.port);
        relay.cutAfter = cutAfter;
        const int donesBefore = r.dones;
        const int refusalsBefore = r.refusals;
        r.lastResume.reset();
        Attempt attempt;
        bool finished = false;
        FileSender::Options options{identity, QStringLiteral("%1 items").arg(paths.size())};
        options.receiverSpeaks = speaks;
        OutgoingTransfer* out = FileSender::sendMany(
            paths, {QStringLiteral("127.0.0.1")}, relay.serverPort(), QStringLiteral("Tester"),
            [](double) {}, receiverIdentity->fingerprint(), true,
            [&](const std::optional<TransferError>& error) {
                ++attempt.doneCalls;
                attempt.sent = error;
                finished = true;
            },
            options);
        QObject::connect(out, &OutgoingTransfer::held, [&](qint64 bytes) {
            QVERIFY(!attempt.held);  // said once
            attempt.held = bytes;
        });
        // A declined request never starts on the receiving side: only the sender reports.
        if (!QTest::qWaitFor(
                [&] {
                    return finished &&
                           (r.dones > donesBefore || r.refusals > refusalsBefore || !r.accept);
                },
                60000))
            qWarning("the transfer did not end on both sides");
        QTest::qWait(20);
        attempt.carried = relay.carried;
        attempt.resume = r.lastResume;
        attempt.received = r.lastError;
        return attempt;
    }

    // What is visible in the save folder: everything but the hidden working folder.
    static QStringList visible(const QString& saveDir) {
        Flusher::drain();
        return QDir(saveDir).entryList(QDir::AllEntries | QDir::NoDotAndDotDot);
    }
    static QStringList everything(const QString& saveDir) {
        Flusher::drain();
        return QDir(saveDir).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot);
    }

private slots:
    void initTestCase() {
        // Kept data stays however full the disk of this machine is (the bound on it is tested
        // with a room of its own below).
        KeptStore::setRoomForTests([] { return true; });
        env = std::make_unique<TestEnv>();
        senderIdentity = Identity::init(env->folder("sender"));
        otherIdentity = Identity::init(env->folder("other"));
        receiverIdentity = Identity::init(env->folder("receiver"));
        QVERIFY(senderIdentity && otherIdentity && receiverIdentity);
    }

    // Cut at several points of a single file, a folder and a batch: nothing shows under a final
    // name, and the second attempt carries only what was missing and ends byte for byte right.
    void cutThenResume_data() {
        QTest::addColumn<QString>("shape");
        QTest::addColumn<double>("cutAt");  // share of the contents that got through
        for (const char* shape : {"file", "folder", "batch"})
            for (double at : {0.1, 0.5, 0.93})
                QTest::addRow("%s at %d%%", shape, int(at * 100)) << QString(shape) << at;
    }
    void cutThenResume() {
        QFETCH(QString, shape);
        QFETCH(double, cutAt);
        const QString source = env->folder(QString("source%1").arg(++counter));
        QStringList paths;
        qint64 total = 0;
        if (shape == "file") {
            paths << writeFile(source + "/movie.bin", randomBytes(24 * MiB, 1));
            total = 24 * MiB;
        } else if (shape == "folder") {
            writeFile(source + "/Photos/a.jpg", randomBytes(6 * MiB, 2));
            writeFile(source + "/Photos/trip/b.jpg", randomBytes(9 * MiB, 3));
            writeFile(source + "/Photos/trip/empty.txt", {});
            writeFile(source + "/Photos/c.raw", randomBytes(9 * MiB + 17, 4));
            paths << source + "/Photos";
            total = 24 * MiB + 17;
        } else {
            paths << writeFile(source + "/one.bin", randomBytes(8 * MiB, 5));
            writeFile(source + "/two/x.bin", randomBytes(8 * MiB, 6));
            paths << source + "/two";
            paths << writeFile(source + "/three.bin", randomBytes(8 * MiB + 5, 7));
            total = 24 * MiB + 5;
        }
        auto r = receiver(env->folder(QString("save%1").arg(counter)));

        const Attempt first = send(*r, paths, qint64(cutAt * double(total)));
        QVERIFY(first.sent);
        QVERIFY(first.received);
        QCOMPARE(first.held, std::optional<qint64>(0));  // nothing there yet
        // Nothing under a final name: what arrived is kept out of sight.
        QCOMPARE(visible(r->saveDir), QStringList());
        QVERIFY(QFileInfo::exists(r->saveDir + "/.tidewright-partial"));

        const Attempt second = send(*r, paths, -1);
        QVERIFY2(!second.sent, qPrintable(describe(second.sent)));
        QVERIFY(!second.received);
        QVERIFY(second.resume);
        QCOMPARE(second.resume->total, total);
        // What was here is at most what got through: what was still in the receiver's buffers
        // when the link went is lost with it.
        if (cutAt >= 0.5) QVERIFY(second.resume->bytesHere > 0);
        QVERIFY(second.resume->bytesHere <= qint64(cutAt * double(total)));
        // What the sender says is there is what the receiver holds, not what went out before.
        QCOMPARE(second.held, std::optional<qint64>(second.resume->bytesHere));
        // The second attempt carried the rest and little more (the header, the framing).
        QVERIFY2(second.carried <= total - second.resume->bytesHere + 256 * KiB,
                 qPrintable(QString("%1 carried, %2 here of %3")
                                .arg(second.carried)
                                .arg(second.resume->bytesHere)
                                .arg(total)));
        QMap<QString, QByteArray> expected;
        for (const QString& p : paths) {
            const QFileInfo info(p);
            if (info.isDir()) {
                expected.insert(info.fileName(), "<dir>");
                for (const auto& [rel, content] : kit::snapshot(p).asKeyValueRange())
                    expected.insert(info.fileName() + "/" + rel, content);
            } else {
                expected.insert(info.fileName(), kit::readFile(p));
            }
        }
        QVERIFY(kit::snapshot(r->saveDir) == expected);  // the working folder is gone too
    }

    // A file cut twice continues from where the second attempt stopped.
    void cutTwice() {
        const QString source = env->folder("twice");
        const QString path = writeFile(source + "/big.bin", randomBytes(24 * MiB, 8));
        auto r = receiver(env->folder("saveTwice"));
        QVERIFY(send(*r, {path}, 6 * MiB).sent);
        const Attempt second = send(*r, {path}, 6 * MiB);
        QVERIFY(second.sent);
        QVERIFY(second.resume);
        const Attempt third = send(*r, {path}, -1);
        QVERIFY(!third.sent);
        QVERIFY(third.resume && third.resume->bytesHere > second.resume->bytesHere);
        QCOMPARE(sha256Of(r->saveDir + "/big.bin"), sha256Of(path));
    }

    // The link died without a word: the receiver still waits on the first attempt when the
    // sender comes back with the same items. The first gives way, keeping what it has, and the
    // second continues from there.
    void comingBackWhileTheFirstLooksAlive() {
        const QString path =
            writeFile(env->folder("alive") + "/long.bin", randomBytes(24 * MiB, 15));
        auto r = receiver(env->folder("saveAlive"));
        Relay dead(r->port);
        dead.cutAfter = 12 * MiB;
        dead.silent = true;
        FileSender::Options options{senderIdentity, QString()};
        options.receiverSpeaks = Ext::all();
        OutgoingTransfer* first = FileSender::sendMany(
            {path}, {QStringLiteral("127.0.0.1")}, dead.serverPort(), QStringLiteral("Tester"),
            [](double) {}, receiverIdentity->fingerprint(), true,
            [&](const std::optional<TransferError>&) { first = nullptr; }, options);
        QTRY_VERIFY_WITH_TIMEOUT(dead.cut, 20000);
        QTest::qWait(300);
        QCOMPARE(r->dones, 0);  // as far as the receiver knows, it is still coming

        const Attempt second = send(*r, {path}, -1);
        QVERIFY2(!second.sent, qPrintable(describe(second.sent)));
        QVERIFY(second.resume);
        QVERIFY(second.resume->bytesHere > 0);
        QTRY_COMPARE(r->dones, 2);
        QCOMPARE(sha256Of(r->saveDir + "/long.bin"), sha256Of(path));
        QCOMPARE(visible(r->saveDir), QStringList{"long.bin"});
        if (first) first->cancel();
        QTRY_VERIFY(!first);
    }

    // The source changed in its first bytes, with its size and time as they were: the prefix
    // kept does not match, and the file is sent whole.
    void changedPrefixIsSentWhole() {
        const QString source = env->folder("changed");
        const QString path = writeFile(source + "/doc.bin", randomBytes(16 * MiB, 9));
        setTime(path, 1700000000);
        auto r = receiver(env->folder("saveChanged"));
        QVERIFY(send(*r, {path}, 10 * MiB).sent);

        QByteArray changed = randomBytes(16 * MiB, 9);
        changed[100] = char(changed[100] ^ 0x5a);
        writeFile(path, changed);
        setTime(path, 1700000000);
        const Attempt second = send(*r, {path}, -1);
        QVERIFY(!second.sent);
        QVERIFY(second.carried >= 16 * MiB);
        QCOMPARE(sha256Of(r->saveDir + "/doc.bin"), sha256Of(path));
        QCOMPARE(visible(r->saveDir), QStringList{"doc.bin"});
    }

    // What is kept is offered only to the sender it came from, for the same items: another
    // key, or the same name with another size or time, starts from nothing.
    void keptIsOnlyForTheSameSenderAndItems_data() {
        QTest::addColumn<QString>("change");
        QTest::newRow("another sender") << "key";
        QTest::newRow("another time") << "time";
        QTest::newRow("another size") << "size";
    }
    void keptIsOnlyForTheSameSenderAndItems() {
        QFETCH(QString, change);
        const QString source = env->folder(QString("only%1").arg(++counter));
        const QString path = writeFile(source + "/data.bin", randomBytes(12 * MiB, 10));
        setTime(path, 1600000000);
        auto r = receiver(env->folder(QString("saveOnly%1").arg(counter)));
        QVERIFY(send(*r, {path}, 6 * MiB).sent);

        std::shared_ptr<Identity> identity = senderIdentity;
        if (change == "key") identity = otherIdentity;
        if (change == "time") setTime(path, 1600000100);
        if (change == "size") {
            writeFile(path, randomBytes(12 * MiB + 1, 10));
            setTime(path, 1600000000);
        }
        const Attempt second = send(*r, {path}, -1, identity);
        QVERIFY(!second.sent);
        QVERIFY(!second.resume);
        QVERIFY(second.carried > 12 * MiB);
        QCOMPARE(sha256Of(r->saveDir + "/data.bin"), sha256Of(path));
    }

    // A deliberate cancel by the sender, and a refusal, leave nothing behind.
    void cancelKeepsNothing() {
        const QString source = env->folder("cancel");
        const QString path = writeFile(source + "/c.bin", randomBytes(64 * MiB, 11));
        auto r = receiver(env->folder("saveCancel"));
        bool finished = false;
        FileSender::Options options{senderIdentity, QString()};
        options.receiverSpeaks = Ext::all();
        OutgoingTransfer* send = nullptr;
        send = FileSender::sendMany(
            {path}, {QStringLiteral("127.0.0.1")}, r->port, QStringLiteral("Tester"),
            [&](double fraction) {
                if (fraction > 0.2 && send) std::exchange(send, nullptr)->cancel();
            },
            receiverIdentity->fingerprint(), true,
            [&](const std::optional<TransferError>&) { finished = true; }, options);
        QTRY_VERIFY_WITH_TIMEOUT(finished && r->dones == 1, 20000);
        QVERIFY(r->lastError);
        QTRY_COMPARE(everything(r->saveDir), QStringList());
    }

    // A sender that does not speak the extensions (or sends to a receiver that did not
    // advertise them) sends the header it always sent, and a cut leaves nothing behind.
    void plainSenderGetsTheOldBehaviour() {
        const QString source = env->folder("plain");
        const QString path = writeFile(source + "/p.bin", randomBytes(16 * MiB, 12));
        auto plain = receiver(env->folder("savePlain"));
        const Attempt first = send(*plain, {path}, 8 * MiB, nullptr, {});
        QVERIFY(first.sent);
        QTRY_COMPARE(everything(plain->saveDir), QStringList());
        // The header carried neither the words nor the times.
        QVERIFY(plain->lastHeader);
        QVERIFY2(plain->lastHeader->features.isEmpty(),
                 qPrintable(plain->lastHeader->features.join(",")));
        QVERIFY(!plain->lastHeader->mtime);
        const Attempt second = send(*plain, {path}, -1, nullptr, {});
        QVERIFY(!second.sent);
        QVERIFY(!second.resume);
        QVERIFY(!second.held);  // a send that cannot continue knows nothing of what is there
        QVERIFY(second.carried > 16 * MiB);
        QCOMPARE(sha256Of(plain->saveDir + "/p.bin"), sha256Of(path));
    }

    // Times travel: each file gets its own, each folder its own after its contents landed.
    // From a plain sender, files get the time they arrived.
    void timesTravel() {
        const QString source = env->folder("times");
        writeFile(source + "/Album/one.txt", "one");
        writeFile(source + "/Album/sub/two.txt", "two");
        setTime(source + "/Album/one.txt", 1500000000);
        setTime(source + "/Album/sub/two.txt", 1500000100);
        setTime(source + "/Album/sub", 1500000200);
        setTime(source + "/Album", 1500000300);
        const QString single = writeFile(source + "/single.txt", "s");
        setTime(single, 1400000000);
        auto r = receiver(env->folder("saveTimes"));
        QVERIFY(!send(*r, {source + "/Album"}, -1).sent);
        QVERIFY(!send(*r, {single}, -1).sent);
        const QString album = r->saveDir + "/Album";
        QCOMPARE(timeOfMs(album + "/one.txt"), 1500000000250LL);
        QCOMPARE(timeOfMs(album + "/sub/two.txt"), 1500000100250LL);
        QCOMPARE(timeOfMs(album + "/sub"), 1500000200250LL);
        QCOMPARE(timeOfMs(album), 1500000300250LL);
        QCOMPARE(timeOfMs(r->saveDir + "/single.txt"), 1400000000250LL);

        auto plain = receiver(env->folder("saveTimesPlain"));
        QVERIFY(!send(*plain, {single}, -1, nullptr, {}).sent);
        QVERIFY(qAbs(timeOfMs(plain->saveDir + "/single.txt") -
                     QDateTime::currentMSecsSinceEpoch()) < 60000);
    }

    // A continuation declined by the user takes what was kept with it; one refused by the
    // receiving rules (the mode, too many open questions) leaves it for a later attempt.
    void declineDropsWhatWasKept_data() {
        QTest::addColumn<bool>("byRule");
        QTest::newRow("by the user") << false;
        QTest::newRow("by the rules") << true;
    }
    void declineDropsWhatWasKept() {
        QFETCH(bool, byRule);
        const QString path =
            writeFile(env->folder("declined") + "/d.bin", randomBytes(12 * MiB, 16));
        auto r = receiver(env->folder(QString("saveDeclined%1").arg(++counter)));
        QVERIFY(send(*r, {path}, 6 * MiB).sent);
        KeptStore store(r->saveDir);
        QTRY_COMPARE(store.all().size(), 1);
        r->accept = false;
        r->byRule = byRule;
        const Attempt declined = send(*r, {path}, -1);
        QVERIFY(declined.sent);
        QVERIFY(declined.resume);
        if (byRule) {
            QTest::qWait(100);
            QCOMPARE(store.all().size(), 1);
        } else {
            QTRY_COMPARE(everything(r->saveDir), QStringList());
        }
    }

    // What was kept went away while the question was open (the user removed it, or it was
    // pruned): the receipt fails; it is never made up with zeros where the kept bytes were.
    void keptPartGoneWhileAsking() {
        const QString path = writeFile(env->folder("gone") + "/g.bin", randomBytes(12 * MiB, 17));
        auto r = receiver(env->folder("saveGone"));
        QVERIFY(send(*r, {path}, 8 * MiB).sent);
        KeptStore store(r->saveDir);
        QTRY_COMPARE(store.all().size(), 1);
        const QString part = store.folderOf(store.all().first().id) + "/g.bin";
        QVERIFY(QFile::exists(part));
        r->beforeAnswer = [part] { QFile(part).resize(0); };
        const Attempt second = send(*r, {path}, -1);
        QVERIFY(second.resume);
        QVERIFY(second.sent);
        QVERIFY(!QFileInfo::exists(r->saveDir + "/g.bin"));
        r->beforeAnswer = nullptr;
        const Attempt third = send(*r, {path}, -1);
        QVERIFY2(!third.sent, qPrintable(describe(third.sent)));
        QCOMPARE(sha256Of(r->saveDir + "/g.bin"), sha256Of(path));
    }

    // A hidden working folder that is a link (someone else planted it): nothing is written,
    // kept or removed through it, and the receipt fails instead.
    void plantedLinkIsNotFollowed() {
        const QString path = writeFile(env->folder("planted") + "/p.bin", randomBytes(MiB, 18));
        const QString victim = env->folder("victim");
        writeFile(victim + "/old/precious.txt", "keep me");
        setTime(victim + "/old", QDateTime::currentSecsSinceEpoch() - 3 * 86400);
        const QMap<QString, QByteArray> before = kit::snapshot(victim);
        auto r = receiver(env->folder("savePlanted"));
        QVERIFY(QFile::link(victim, r->saveDir + "/.tidewright-partial"));
        const Attempt attempt = send(*r, {path}, -1);
        QVERIFY(attempt.sent);
        KeptStore(r->saveDir).prune(QDateTime::currentDateTime().addDays(3));
        QVERIFY(kit::snapshot(victim) == before);
        QCOMPARE(visible(r->saveDir), QStringList());
    }

    // Kept bytes that changed after their digest was noted (the same length, even the same
    // time) are read again before they are offered: never a splice of bytes nobody checked.
    void staleDigestIsReadAgain() {
        const QByteArray bytes = randomBytes(12 * MiB, 21);
        const QString path = writeFile(env->folder("stale") + "/s.bin", bytes);
        auto r = receiver(env->folder("saveStale"));
        QVERIFY(send(*r, {path}, 8 * MiB).sent);
        KeptStore store(r->saveDir);
        QTRY_VERIFY(store.all().size() == 1 && !store.all().first().digests.value(0).isEmpty());
        const KeptTransfer kept = store.all().first();
        const QString part = store.folderOf(kept.id) + "/s.bin";
        struct stat before;
        QVERIFY(::stat(QFile::encodeName(part).constData(), &before) == 0);
        // Other bytes in place, and the old time put back.
        QFile file(part);
        QVERIFY(file.open(QIODevice::ReadWrite));
        file.write(QByteArray(file.size(), 'z'));
        file.close();
        const struct timespec times[2] = {before.st_atim, before.st_mtim};
        QVERIFY(::utimensat(AT_FDCWD, QFile::encodeName(part).constData(), times, 0) == 0);

        const Attempt again = send(*r, {path}, -1);
        QVERIFY2(!again.sent, qPrintable(describe(again.sent)));
        QCOMPARE(sha256Of(r->saveDir + "/s.bin"), sha256Of(path));
    }

    // A receipt that ended between its items' move and "OK" (the program was killed there):
    // the same sender sending the same items again ends as delivered, without second copies.
    void movedBeforeTheEndIsDelivered() {
        const QString source = env->folder("movedSource");
        const QString file = writeFile(source + "/extra.bin", randomBytes(3 * MiB, 22));
        writeFile(source + "/set/a.txt", "alpha");
        writeFile(source + "/set/sub/b.txt", "bravo");
        auto r = receiver(env->folder("saveMoved"));
        // An attempt cut at the very end keeps everything; then what the killed receiver left:
        // the items under their final names, the note saying so.
        QVERIFY(send(*r, {file, source + "/set"}, 3 * MiB + 9).sent);
        KeptStore store(r->saveDir);
        QTRY_COMPARE(store.all().size(), 1);
        KeptTransfer kept = store.all().first();
        QVERIFY(QFile::rename(store.folderOf(kept.id) + "/extra.bin", r->saveDir + "/extra.bin"));
        writeFile(store.folderOf(kept.id) + "/set/a.txt", "alpha");
        writeFile(store.folderOf(kept.id) + "/set/sub/b.txt", "bravo");
        QVERIFY(QFile::rename(store.folderOf(kept.id) + "/set", r->saveDir + "/set"));
        QFile(r->saveDir + "/extra.bin").resize(3 * MiB);
        {
            // The file's last bytes, as the lost attempt had them.
            QFile out(r->saveDir + "/extra.bin");
            QVERIFY(out.open(QIODevice::ReadWrite));
            out.write(kit::readFile(file));
        }
        kept.moved = {r->saveDir + "/extra.bin", r->saveDir + "/set"};
        kept.keptAt.reset();
        kept.digests.clear();
        kept.digestedBytes.clear();
        kept.stamps.clear();
        QVERIFY(store.write(kept));

        const Attempt again = send(*r, {file, source + "/set"}, -1);
        QVERIFY2(!again.sent, qPrintable(describe(again.sent)));
        QCOMPARE(visible(r->saveDir), QStringList({"extra.bin", "set"}));
        QCOMPARE(sha256Of(r->saveDir + "/extra.bin"), sha256Of(file));
        QCOMPARE(kit::readFile(r->saveDir + "/set/sub/b.txt"), QByteArray("bravo"));
        QVERIFY(again.carried < 64 * KiB);  // nothing was sent again
        QCOMPARE(everything(r->saveDir), QStringList({"extra.bin", "set"}));
    }

    // Notes that cannot be read, that are empty or that date themselves in the future: what
    // they keep goes after a day all the same (a time in the future is no "within a day");
    // and what a user put in a folder of that name is never touched.
    void notesThatLieOrBreak_data() {
        QTest::addColumn<QByteArray>("note");  // empty: the note as written, dated in the future
        QTest::newRow("broken") << QByteArray("{\"key\": ");
        QTest::newRow("empty") << QByteArray("");
        QTest::newRow("dated in the future") << QByteArray("future");
    }
    void notesThatLieOrBreak() {
        QFETCH(QByteArray, note);
        const QString path = writeFile(env->folder("lie") + "/l.bin", randomBytes(8 * MiB, 23));
        auto r = receiver(env->folder(QString("saveLie%1").arg(++counter)));
        QVERIFY(send(*r, {path}, 4 * MiB).sent);
        KeptStore store(r->saveDir);
        QTRY_COMPARE(store.all().size(), 1);
        KeptTransfer kept = store.all().first();
        QTest::qWait(300);  // the digest's note is written by now
        if (note == "future") {
            kept.keptAt = QDateTime::currentDateTime().addDays(3);
            kept.acceptedAt = *kept.keptAt;
            QVERIFY(store.write(kept));
        } else {
            QFile file(store.noteOf(kept.id));
            QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
            file.write(note);
        }
        // What a user keeps in a folder of that name, days old.
        writeFile(store.root() + "/mine/photo.jpg", "mine");
        writeFile(store.root() + "/12345.json", "{\"my\": \"notes\"}");
        QDir().mkpath(store.root() + "/777");
        const QStringList users = {"12345.json", "777", "mine"};

        store.prune(QDateTime::currentDateTime().addSecs(60));
        if (note == "future") {
            QVERIFY(!QFileInfo::exists(store.folderOf(kept.id)));
        } else {
            QVERIFY(QFileInfo::exists(store.folderOf(kept.id)));
            store.prune(QDateTime::currentDateTime().addSecs(25 * 3600));
            QVERIFY(!QFileInfo::exists(store.folderOf(kept.id)));
        }
        QVERIFY(!QFileInfo::exists(store.noteOf(kept.id)));
        QCOMPARE(everything(store.root()), users);
        QCOMPARE(kit::readFile(store.root() + "/mine/photo.jpg"), QByteArray("mine"));
    }

    // A receiver that runs for days drops what it kept after a day, without a restart.
    void keptDataGoesWhileRunning() {
        const QString path = writeFile(env->folder("running") + "/r.bin", randomBytes(8 * MiB, 24));
        const QString saveDir = env->folder("saveRunning");
        {
            auto first = receiver(saveDir);
            QVERIFY(send(*first, {path}, 4 * MiB).sent);
        }
        KeptStore store(saveDir);
        QTRY_COMPARE(store.all().size(), 1);
        QTest::qWait(300);
        KeptTransfer kept = store.all().first();
        // A day old in a moment: still there when the receiver starts.
        constexpr int kMarginMs = 1500;
        kept.keptAt = QDateTime::currentDateTime().addMSecs(-KeptStore::kKeepForMs + kMarginMs);
        QVERIFY(store.write(kept));
        QElapsedTimer starting;
        starting.start();
        Timing::setScale(0.0001);  // the receiver looks every 60 ms
        auto r = receiver(saveDir);
        Timing::setScale(1.0);
        // (A machine too busy to start a receiver within the margin has nothing to show here.)
        if (starting.elapsed() < kMarginMs - 300)
            QVERIFY(QFileInfo::exists(store.folderOf(kept.id)));
        QTRY_VERIFY_WITH_TIMEOUT(!QFileInfo::exists(store.folderOf(kept.id)), 30000);
        QVERIFY(!QFileInfo::exists(store.root()));
    }

    // Kept data goes after a day, and the oldest goes first while the disk is short of room.
    void keptDataIsBounded() {
        const QString source = env->folder("bounded");
        const QString a = writeFile(source + "/a.bin", randomBytes(8 * MiB, 13));
        const QString b = writeFile(source + "/b.bin", randomBytes(8 * MiB, 14));
        auto r = receiver(env->folder("saveBounded"));
        QVERIFY(send(*r, {a}, 4 * MiB).sent);
        QTest::qWait(20);
        QVERIFY(send(*r, {b}, 4 * MiB).sent);
        KeptStore store(r->saveDir);
        QTRY_COMPARE(store.all().size(), 2);
        const QString older = store.all().first().shape.name;
        QCOMPARE(older, QString("a.bin"));

        // Short of room: what was cut just now stays (a full disk does not drop at once what
        // it cut); later, until one is gone, the older goes.
        int asked = 0;
        store.prune(QDateTime::currentDateTime(), {}, [&] { return false; });
        QCOMPARE(store.all().size(), 2);
        store.prune(QDateTime::currentDateTime().addMSecs(KeptStore::kSpareMs + 60000), {},
                    [&] { return ++asked > 1; });
        QCOMPARE(store.all().size(), 1);
        QCOMPARE(store.all().first().shape.name, QString("b.bin"));

        // A day later nothing is left, folder nor note.
        store.prune(QDateTime::currentDateTime().addSecs(24 * 3600 + 60));
        QCOMPARE(store.all().size(), 0);
        QCOMPARE(everything(store.root()), QStringList());
        // And the next send of b starts from nothing.
        const Attempt again = send(*r, {b}, -1);
        QVERIFY(!again.sent);
        QVERIFY(!again.resume);
    }
};

QTEST_GUILESS_MAIN(TestResume)
#include "tst_resume.moc"

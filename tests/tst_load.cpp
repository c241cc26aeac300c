// Many senders at once into one receiver, and many transfers in a row: every file arrives
// intact under a name of its own, and nothing (descriptors, memory) is left behind.
#include <QCryptographicHash>
#include <QDirIterator>
#include <QElapsedTimer>
#include <QSet>
#include <QtTest>

#include "protocol/sender.h"
#include "testenv.h"
#include "transferkit.h"
#include "util/timing.h"

namespace {

int openDescriptors() {
    return int(QDir("/proc/self/fd").entryList(QDir::AllEntries | QDir::NoDotAndDotDot).size());
}

qint64 residentKiB() {
    QFile status("/proc/self/status");
    if (!status.open(QIODevice::ReadOnly)) return -1;
    for (const QByteArray& line : status.readAll().split('\n')) {
        if (line.startsWith("VmRSS:"))
            return line.mid(6).trimmed().split(' ').value(0).toLongLong();
    }
    return -1;
}

QString textOf(const std::optional<TransferError>& e) {
    return describe(e);
}

const bool kSanitizerRun = qEnvironmentVariableIsSet("TW_SANITIZER_RUN");

}  // namespace

class TestLoad : public QObject {
    Q_OBJECT

    TestEnv env;
    std::shared_ptr<Identity> receiverId, senderId;

private slots:
    void initTestCase() {
        // The real time limits: under full load a scaled-down limit could fire for no fault.
        Timing::setScale(1.0);
        receiverId = kit::makeIdentity(env.folder("id-receiver"));
        senderId = kit::makeIdentity(env.folder("id-sender"));
    }

    // 16 senders at once, each a batch of 50 small files whose names clash within the batch,
    // across the batches and with what the save folder already holds.
    void concurrentBatches() {
        const int senders = 16;
        const int perBatch = 50;
        const QString save = env.folder("save-concurrent");
        kit::writeFile(save + "/notes.txt", "already here");
        kit::writeFile(save + "/photo 2.jpg", "already here too");
        kit::Receiver receiver(save, receiverId);
        // All senders share the loopback address, and all of them wait for their answer at once;
        // the limit per address is about one host flooding a receiver, which this test is not.
        receiver.server->setPendingLimits(senders, TransferServer::kPendingInAll);

        QMultiMap<QByteArray, QString> expected;  // content digest -> source
        QList<QStringList> batches;
        for (int s = 0; s < senders; ++s) {
            QStringList paths;
            for (int i = 0; i < perBatch; ++i) {
                // Ten folders, each holding the same five names.
                static const char* kNames[] = {"notes.txt", "photo.jpg", "README", ".env",
                                               "archive.tar.gz"};
                const QString path =
                    env.root + QString("/src-%1/d%2/%3").arg(s).arg(i / 5).arg(kNames[i % 5]);
                QByteArray content = QString("sender %1 item %2\n").arg(s).arg(i).toUtf8();
                content += QByteArray((s * 131 + i * 17) % 3000, char('a' + i % 26));
                kit::writeFile(path, content);
                expected.insert(QCryptographicHash::hash(content, QCryptographicHash::Sha256),
                                path);
                paths << path;
            }
            batches << paths;
        }

        QElapsedTimer timer;
        timer.start();
        QList<std::optional<std::optional<TransferError>>> results(senders);
        for (int s = 0; s < senders; ++s) {
            FileSender::sendMany(
                batches[s], {"127.0.0.1"}, receiver.port, QString("Sender %1").arg(s), {},
                receiverId->fingerprint(), true,
                [&results, s](const std::optional<TransferError>& e) { results[s] = e; },
                {senderId, {}});
        }
        QVERIFY(kit::waitUntil(
            [&] {
                return std::all_of(results.begin(), results.end(),
                                   [](const auto& r) { return r.has_value(); });
            },
            120000));
        const qint64 elapsed = timer.elapsed();
        for (int s = 0; s < senders; ++s)
            QVERIFY2(!results[s]->has_value(), qPrintable(textOf(*results[s])));
        QVERIFY(kit::waitUntil([&] { return receiver.dones.size() == senders; }, 10000));

        // Every reported top-level path is reported once only.
        QSet<QString> reported;
        for (const kit::Receiver::Done& d : receiver.dones) {
            QVERIFY(d.paths && !d.error);
            QCOMPARE(d.paths->size(), perBatch);
            for (const QString& p : *d.paths) {
                QVERIFY2(!reported.contains(p), qPrintable(p));
                reported.insert(p);
            }
        }
        // Every file arrived intact, once; what was there before is untouched.
        QMultiMap<QByteArray, QString> arrived;
        QDirIterator it(save, QDir::Files | QDir::Hidden);
        while (it.hasNext()) {
            const QString path = it.next();
            arrived.insert(
                QCryptographicHash::hash(kit::readFile(path), QCryptographicHash::Sha256), path);
        }
        QCOMPARE(kit::readFile(save + "/notes.txt"), QByteArray("already here"));
        QCOMPARE(kit::readFile(save + "/photo 2.jpg"), QByteArray("already here too"));
        QCOMPARE(arrived.size(), senders * perBatch + 2);
        for (auto key : expected.uniqueKeys()) QCOMPARE(arrived.count(key), expected.count(key));
        qInfo("16 x 50 files in %lld ms", elapsed);
    }

    // One thousand transfers in a row (fewer in the sanitizer run, whose allocator keeps freed
    // memory on purpose): descriptors and memory come back to where they were after warm-up.
    void thousandInARow() {
        const int total = kSanitizerRun ? 200 : 1000;
        const int warmUp = 50;
        const QString save = env.folder("save-row");
        kit::Receiver receiver(save, receiverId);
        const QString source =
            kit::writeFile(env.folder("src-row") + "/note.txt", QByteArray(2000, 'n'));
        int fdsAfterWarmUp = 0;
        qint64 rssAfterWarmUp = 0;
        QElapsedTimer timer;
        for (int n = 0; n < total; ++n) {
            if (n == warmUp) {
                QTest::qWait(50);  // let the last connections close
                fdsAfterWarmUp = openDescriptors();
                rssAfterWarmUp = residentKiB();
                timer.start();
            }
            std::optional<std::optional<TransferError>> result;
            FileSender::sendMany(
                {source}, {"127.0.0.1"}, receiver.port, "Row", {}, receiverId->fingerprint(), true,
                [&](const std::optional<TransferError>& e) { result = e; }, {senderId, {}});
            QVERIFY2(kit::waitUntil([&] { return result.has_value(); }, 30000),
                     qPrintable(QString::number(n)));
            QVERIFY2(!result->has_value(), qPrintable(textOf(*result)));
            QVERIFY(kit::waitUntil([&] { return receiver.dones.size() == n + 1; }, 10000));
            const auto& done = receiver.dones.last();
            QVERIFY(done.paths && done.paths->size() == 1);
            QVERIFY(QFile::remove(done.paths->first()));
        }
        const qint64 elapsed = timer.elapsed();
        // The receiver closes each connection shortly after "OK".
        QVERIFY(kit::waitUntil([&] { return openDescriptors() <= fdsAfterWarmUp; }, 5000));
        QCOMPARE(openDescriptors(), fdsAfterWarmUp);
        const qint64 rss = residentKiB();
        qInfo("%d transfers after warm-up in %lld ms (%.1f ms each); RSS %lld KiB -> %lld KiB",
              total - warmUp, elapsed, double(elapsed) / (total - warmUp), rssAfterWarmUp, rss);
        if (!kSanitizerRun) QVERIFY2(rss - rssAfterWarmUp < 8 * 1024, "memory grows per transfer");
        QVERIFY(kit::snapshot(save).isEmpty());
    }
};

QTEST_GUILESS_MAIN(TestLoad)
#include "tst_load.moc"

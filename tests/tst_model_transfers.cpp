// Two application models in one process: discovery through the in-memory DNS-SD network, real
// transfer servers and senders on loopback.
#include <QCryptographicHash>
#include <QDir>
#include <QSignalSpy>
#include <QTcpServer>
#include <QtTest>

#include "core/texts.h"
#include "l10n/l10n.h"
#include "modelfixture.h"
#include "protocol/channel.h"
#include "protocol/identity.h"
#include "protocol/kept.h"
#include "protocol/server.h"
#include "senderfixture.h"
#include "testenv.h"
#include "transferkit.h"
#include "util/timing.h"

class TestModelTransfers : public QObject {
    Q_OBJECT

    using Device = ModelDevice;

    TestEnv env;
    // One test object serves all functions and data rows, and env lives as long as it does. The
    // growing number gives each pair of devices fresh folders (alice1, bob1, then alice2, bob2),
    // so no settings or received files leak from one test into the next.
    int counter = 0;
    // Both devices are given a raw pointer to this network, so it has to outlive them. Members are
    // destroyed in reverse order of declaration, which is why it stands before alice and bob.
    std::unique_ptr<DnsSd::FakeNetwork> network;
    std::unique_ptr<Device> alice, bob;

    // Alice sends; Bob receives.
    void makeDevices(const QString& bobMode = "everyone") {
        network = std::make_unique<DnsSd::FakeNetwork>();
        ++counter;
        alice = std::make_unique<Device>(env.folder(QString("alice%1").arg(counter)), "Alice",
                                         network.get());
        bob = std::make_unique<Device>(env.folder(QString("bob%1").arg(counter)), "Bob",
                                       network.get());
        // Alice has receiving off, so Bob is the one who can be sent to. The settings are seeded
        // before either start(), and a test that needs further settings, such as
        // pinnedNameWithoutKeyFailsAtOnce, adds them in that same gap.
        alice->seed("receiveMode", "off");
        bob->seed("receiveMode", bobMode);
    }

    // Gives a copy of the first peer with this name, or nullopt while there is none, so the result
    // stays usable after the model's peer list changes.
    static std::optional<Peer> findPeer(const AppModel& model, const QString& name) {
        for (const Peer& p : model.peers())
            if (p.name == name) return p;
        return std::nullopt;
    }

    // Looks every 10 ms for up to 5 s; qWait runs the event loop meanwhile, so discovery can go
    // on. Failure ends the whole test program through qFatal, because the QtTest check macros
    // leave with a plain return and cannot be used in a function that returns a value.
    Peer bobAsSeenByAlice() {
        QElapsedTimer timer;
        timer.start();
        std::optional<Peer> peer;
        while (!(peer = findPeer(*alice->model, "Bob")) && timer.elapsed() < 5000) QTest::qWait(10);
        if (!peer) qFatal("Alice never found Bob");
        return *peer;
    }

    // Alice and Bob started, Bob accepting whatever he is asked, and a relay in front of Bob
    // that carries the first MiB of a connection and then cuts it.
    struct BehindRelay {
        AppModel& sender;
        AppModel& receiver;
        std::unique_ptr<kit::Relay> relay;
    };
    BehindRelay startBehindRelay() {
        makeDevices();
        AppModel& receiver = bob->start();
        AppModel& sender = alice->start();
        connect(&receiver, &AppModel::requestAdded, &receiver,
                [&receiver](const RequestPtr& r) { receiver.respond(r, true, false); });
        auto relay = std::make_unique<kit::Relay>(receiver.port());
        relay->cutAfter = 1024 * 1024;
        return {sender, receiver, std::move(relay)};
    }
    // Bob as Alice finds him, reached through `relay`.
    Peer throughRelay(const kit::Relay& relay) {
        Peer peer = bobAsSeenByAlice();
        peer.host = "127.0.0.1";
        peer.addresses = {};
        peer.port = relay.serverPort();
        return peer;
    }
    QString fourMiB(const QString& name) {
        return writeFile(alice->platform->root + "/out/" + name, QByteArray(4 * 1024 * 1024, 'x'));
    }

    const TransferJob* lastJob(const AppModel& model) {
        return model.jobs().isEmpty() ? nullptr : &model.jobs().last();
    }

private slots:
    // QtTest calls this before each test function and again before each data row. The language is
    // fixed because several tests compare English text, such as "2 items" or "Cancelled by Alice".
    void init() {
        L::lang = "en";
        Timing::setScale(0.05);  // 60 s -> 3 s, 8 s -> 0.4 s
    }

    // Runs after each test function or row, also when a check has failed and left the test early.
    // The devices go before the network because they were given a pointer to it.
    void cleanup() {
        alice.reset();
        bob.reset();
        network.reset();
    }

    // Follows one file through the whole exchange: discovery, the job on Alice's side, the
    // question on Bob's, the answer, the saved file, the pinned key, and finally both job lists
    // emptying by themselves.
    void oneTransferFromSendToInbox() {
        makeDevices();
        AppModel& a = alice->start();
        AppModel& b = bob->start();
        const Peer peer = bobAsSeenByAlice();
        QCOMPARE(peer.version, 4);
        QCOMPARE(peer.key, b.deviceKey());
        QCOMPARE(peer.host, QString("127.0.0.1"));

        // 300,003 bytes in all. The different ending makes a file that was cut short or joined
        // wrongly fail the content comparison further down.
        const QByteArray content = QByteArray(300000, 'x') + "end";
        const QString path = writeFile(alice->platform->root + "/out/report.pdf", content);
        a.sendPaths({path}, peer);
        // Checked without waiting: the job, with its title and peer name, must be in the list as
        // soon as sendPaths() returns, before Bob has been reached.
        QCOMPARE(a.jobs().size(), 1);
        QCOMPARE(a.jobs()[0].title, QString("report.pdf"));
        QCOMPARE(a.jobs()[0].peerName, QString("Bob"));
        QVERIFY(a.jobs()[0].outgoing);

        // Bob is asked; the request carries Alice's verified key.
        QTRY_COMPARE(b.requests().size(), 1);
        const RequestPtr request = b.requests()[0];
        QCOMPARE(request->from, QString("Alice"));
        QCOMPARE(request->senderKey, a.deviceKey());
        QCOMPARE(request->name, QString("report.pdf"));
        QCOMPARE(request->fileCount, 1);
        QCOMPARE(request->size, qint64(content.size()));
        QCOMPARE(bob->platform->heavyPulses, 1);
        // The first flag accepts the transfer, the second would also trust the sender for later
        // ones. With false there, trusted() has to stay empty below; alwaysTrustsTheSender covers
        // the other case. The question must be gone from requests() once respond() returns.
        b.respond(request, true, false);
        QVERIFY(b.requests().isEmpty());

        // value(0) gives a default job when the list is empty, where [0] would be out of range.
        // That matters in a condition that is evaluated again and again while the list can change.
        QTRY_COMPARE(a.jobs().value(0).state, JobState::done);
        QCOMPARE(a.jobs()[0].progress, 1.0);
        QTRY_VERIFY(!b.inbox().isEmpty());
        const InboxItem& item = b.inbox().first();
        QCOMPARE(item.path, b.saveDir() + "/report.pdf");
        QCOMPARE(item.from, QString("Alice"));
        QCOMPARE(item.size, qint64(content.size()));
        QCOMPARE(readFile(item.path), content);
        QCOMPARE(bob->platform->mediumPulses, 1);
        QVERIFY(b.trusted().isEmpty());  // accepting once trusts nothing

        // The receiver's key is pinned under its name, and stored.
        QCOMPARE(a.knownKeys().value("Bob"), b.deviceKey());
        // The pins are stored as one JSON object that maps a peer's name to its key, in compact
        // form without spaces, since the whole string is compared.
        QCOMPARE(alice->settings().value("knownKeys").toString(),
                 QString("{\"Bob\":\"%1\"}").arg(*b.deviceKey()));

        // The receipt's job is done on Bob's side too; both leave their lists after 3 s (scaled).
        QTRY_VERIFY(b.jobs().isEmpty());
        QTRY_VERIFY(a.jobs().isEmpty());
        // Once the jobs have left, Bob must hold no leftover record of a sender that is still
        // delivering.
        QVERIFY(b.incomingSenders().isEmpty());
    }

    // The rest of a transfer is taken without asking only when the user accepted it by an
    // answer, a little while ago (not in the future), and has not withdrawn trust since;
    // accepted by trust that is gone, it is asked about again.
    void continuationFollowsTheTrustOfNow_data() {
        QTest::addColumn<bool>("byAnswer");
        QTest::addColumn<int>("acceptedMinutesAgo");
        QTest::addColumn<bool>("withdrawnSince");
        QTest::addColumn<bool>("asked");
        QTest::newRow("answered an hour ago") << true << 60 << false << false;
        QTest::newRow("answered, trust withdrawn since") << true << 60 << true << true;
        QTest::newRow("accepted by trust that is gone") << false << 60 << false << true;
        QTest::newRow("answered a day and more ago") << true << 25 * 60 << false << true;
        QTest::newRow("dated in the future") << true << -24 * 60 << false << true;
    }
    void continuationFollowsTheTrustOfNow() {
        QFETCH(bool, byAnswer);
        QFETCH(int, acceptedMinutesAgo);
        QFETCH(bool, withdrawnSince);
        QFETCH(bool, asked);
        makeDevices();
        AppModel& a = alice->start();
        AppModel& b = bob->start();
        const Peer peer = bobAsSeenByAlice();
        const QByteArray content = QByteArray(2'000'000, 'k');
        const QString path = writeFile(alice->platform->root + "/out/film.bin", content);
        // What an earlier attempt of Alice's left: half of the file.
        KeptStore store(b.saveDir());
        KeptTransfer kept;
        kept.id = "1700000000000042";
        kept.senderKey = a.deviceKey().value_or(QString());
        kept.from = "Alice";
        kept.shape.name = "film.bin";
        kept.shape.size = content.size();
        kept.shape.mtime = QFileInfo(path).lastModified().toMSecsSinceEpoch();
        kept.acceptedAt = QDateTime::currentDateTime().addSecs(-60 * acceptedMinutesAgo);
        kept.keptAt = QDateTime::currentDateTime().addSecs(-30);
        kept.byAnswer = byAnswer;
        QCOMPARE(store.makeFolder(kept.id), 0);
        writeFile(store.folderOf(kept.id) + "/film.bin", content.left(content.size() / 2));
        QVERIFY(store.write(kept));
        if (withdrawnSince) b.clearTrusted();  // after that acceptance

        a.sendPaths({path}, peer);
        if (asked) {
            QTRY_COMPARE(b.requests().size(), 1);
            QVERIFY(b.requests()[0]->alreadyHere > 0.4);
            b.respond(b.requests()[0], true, false);
        } else {
            QTest::qWait(50);
            QVERIFY(b.requests().isEmpty());
        }
        QTRY_COMPARE(a.jobs().value(0).state, JobState::done);
        QTRY_COMPARE(readFile(b.saveDir() + "/film.bin"), content);
    }

    // A send that the network cut off offers to be continued only where the other device
    // agreed to keep what arrived, in the handshake under its key: what it advertises on the
    // network is no proof.
    void resumableOnlyWhereAgreed_data() {
        QTest::addColumn<QList<QByteArray>>("agrees");
        QTest::addColumn<bool>("resumable");
        QTest::newRow("agreed") << QList<QByteArray>{Channel::ownProtocol()} << true;
        QTest::newRow("only advertised") << QList<QByteArray>{} << false;
    }
    void resumableOnlyWhereAgreed() {
        QFETCH(QList<QByteArray>, agrees);
        QFETCH(bool, resumable);
        makeDevices();
        AppModel& a = alice->start();
        const auto identity = Identity::init(env.folder(QString("cutter%1").arg(counter)));
        FakeReceiver receiver(identity);
        receiver.protocols = agrees;
        receiver.onHeader = {FakeReceiver::Action::Reply, "GO\n"};
        receiver.onContents = {FakeReceiver::Action::Reset, {}};
        network->publishExternal("Cutter", "127.0.0.1", receiver.serverPort(),
                                 {{"v", "4"},
                                  {"n", "Cutter"},
                                  {"k", identity->fingerprint()},
                                  {"x", Ext::all().join(',')}});
        QTRY_VERIFY(findPeer(a, "Cutter"));
        const QString path = writeFile(alice->platform->root + "/out/cut.bin", "0123456789");
        a.sendPaths({path}, *findPeer(a, "Cutter"));
        QTRY_COMPARE(a.jobs().value(0).state, JobState::failed);
        QCOMPARE(codeOf(a.jobs()[0].error), Code::closed);
        QCOMPARE(a.jobs()[0].resumable, resumable);
    }

    // Nothing moving for a few seconds is said on the row, and unsaid as soon as bytes move; a
    // send that waits for the other user's answer is not silent, and an ended job never is.
    void quietTransferWaitsForTheNetwork() {
        Transfers transfers;
        TransferJob job;
        job.id = "moving";
        job.peerName = "Bob";
        job.outgoing = true;
        job.totalBytes = 1000;
        transfers.add(job);
        TransferJob asked = job;
        asked.id = "asked";
        asked.waiting = true;
        transfers.add(asked);
        const QString waiting = L::t("job.waitingNetwork");
        QTRY_VERIFY(transfers.job("moving")->quiet);
        QCOMPARE(jobLine(*transfers.job("moving")), waiting);
        QVERIFY(!transfers.job("asked")->quiet);
        transfers.setProgress("moving", 0.5);
        QVERIFY(!transfers.job("moving")->quiet);
        QVERIFY(jobLine(*transfers.job("moving")) != waiting);
        QTRY_VERIFY(transfers.job("moving")->quiet);
        QVERIFY(!transfers.job("asked")->quiet);
        transfers.finish("moving", JobState::failed, TransferError(Code::timeout));
        QVERIFY(!transfers.job("moving")->quiet);
    }

    // A link that goes dead in the middle of a transfer: both sides say that they wait for the
    // network, long before the transfer gives up.
    void deadLinkIsShownOnBothSides() {
        const auto [sender, receiver, relay] = startBehindRelay();
        relay->silent = true;
        sender.sendPaths({fourMiB("big.bin")}, throughRelay(*relay));
        QTRY_VERIFY(!receiver.jobs().isEmpty() && receiver.jobs().first().progress > 0);
        QTRY_VERIFY(receiver.jobs().first().quiet && sender.jobs().first().quiet);
        QCOMPARE(receiver.jobs().first().state, JobState::running);
        QCOMPARE(sender.jobs().first().state, JobState::running);
        QCOMPARE(jobLine(receiver.jobs().first()), L::t("job.waitingNetwork"));
    }

    // A receipt cut off and then continued to its end: on the receiving side its failed row
    // goes, and what stays is that it arrived.
    void completedResumeReplacesTheFailedReceipt() {
        const auto [sender, receiver, relay] = startBehindRelay();
        const QString id = sender.sendPaths({fourMiB("cut.bin")}, throughRelay(*relay));
        QTRY_COMPARE(sender.jobs().value(0).state, JobState::failed);
        QVERIFY(sender.jobs().first().resumable);
        QTRY_COMPARE(receiver.jobs().value(0).state, JobState::failed);

        QSignalSpy received(&receiver, &AppModel::itemsReceived);
        QVERIFY(!sender.resumeJob(id).isEmpty());
        QVERIFY(received.wait(10000));
        for (const TransferJob& job : receiver.jobs())
            QVERIFY2(job.state != JobState::failed, qPrintable(jobTitle(job)));
        QCOMPARE(kit::readFile(receiver.saveDir() + "/cut.bin").size(), 4 * 1024 * 1024);
    }

    // In "known" mode a sender that Bob does not trust is turned away without a question: no
    // request appears and no pulse is counted. Alice reads the same code, declined, as when a
    // person says no.
    void knownModeRefusesStrangers() {
        makeDevices("known");
        AppModel& a = alice->start();
        AppModel& b = bob->start();
        const Peer peer = bobAsSeenByAlice();
        a.sendPaths({writeFile(alice->platform->root + "/x.txt", "x")}, peer);
        QTRY_COMPARE(a.jobs().value(0).state, JobState::failed);
        QCOMPARE(codeOf(a.jobs()[0].error), Code::declined);
        QVERIFY(b.requests().isEmpty());
        QCOMPARE(bob->platform->heavyPulses, 0);
        QVERIFY(a.knownKeys().isEmpty());  // nothing pinned on failure
        // A failed job stays in sight until it is dismissed.
        QTest::qWait(Timing::ms(10000));
        // The wait above is 10 s scaled by 0.05, so 500 ms, well beyond the 3 s (150 ms scaled)
        // after which a finished job leaves the list. The failed job must still be there.
        QCOMPARE(a.jobs().size(), 1);
        a.dismissJob(a.jobs()[0].id);
        QVERIFY(a.jobs().isEmpty());
    }

    // Three questions from one sender may wait at a time. The fourth transfer is refused without
    // being shown, so both the request count and the pulse count stay at 3.
    void threePendingThenRefused() {
        makeDevices();
        AppModel& a = alice->start();
        AppModel& b = bob->start();
        const Peer peer = bobAsSeenByAlice();
        const QString file = writeFile(alice->platform->root + "/x.txt", "x");
        // Sending the same file again is not merged with the earlier send; each call makes a job
        // and a question of its own.
        for (int i = 0; i < 3; ++i) a.sendPaths({file}, peer);
        QTRY_COMPARE(b.requests().size(), 3);
        QSignalSpy spy(&b, &AppModel::changed);
        a.sendPaths({file}, peer);
        // Jobs are appended in the order they were sent, so index 3 is the fourth send. The first
        // three are still waiting for an answer at this point.
        QTRY_COMPARE(a.jobs().value(3).state, JobState::failed);
        QCOMPARE(codeOf(a.jobs()[3].error), Code::declined);
        QCOMPARE(b.requests().size(), 3);
        QCOMPARE(bob->platform->heavyPulses, 3);
        // Answering one makes room for the next sender.
        b.respond(b.requests()[0], false, false);
        // Bob's refusal reaches Alice as a failure of her first job. With that question gone two
        // are left, so the next send brings the count back to 3 instead of being refused.
        QTRY_COMPARE(a.jobs().value(0).state, JobState::failed);
        a.sendPaths({file}, peer);
        QTRY_COMPARE(b.requests().size(), 3);
        // respond() takes the request out of b.requests(), so the loop runs over a copy of the
        // list. Iterating the model's own list would change it underfoot.
        for (const RequestPtr& r : QList<RequestPtr>(b.requests())) b.respond(r, false, false);
    }

    // Accepting with the second flag set stores the sender's key in "trusted" and its name, under
    // that key, in "trustedNames". Trust goes by key; the name is there for display.
    void alwaysTrustsTheSender() {
        makeDevices();
        AppModel& a = alice->start();
        AppModel& b = bob->start();
        const Peer peer = bobAsSeenByAlice();
        const QString file = writeFile(alice->platform->root + "/x.txt", "x");
        a.sendPaths({file}, peer);
        QTRY_COMPARE(b.requests().size(), 1);
        b.respond(b.requests()[0], true, true);
        QCOMPARE(b.trusted(), QStringList{*a.deviceKey()});
        QCOMPARE(b.trustedNames().value(*a.deviceKey()), QString("Alice"));
        QCOMPARE(bob->settings().value("trusted").toStringList(), QStringList{*a.deviceKey()});
        QCOMPARE(bob->settings().value("trustedNames").toString(),
                 QString("{\"%1\":\"Alice\"}").arg(*a.deviceKey()));
        QCOMPARE(b.trustedDisplay(), QString("Alice"));
        QTRY_COMPARE(a.jobs().value(0).state, JobState::done);

        // The next transfer is accepted without a request, also in "known" mode.
        b.setReceiveMode(ReceiveMode::known);
        // The same file is sent a second time. Without the trust stored above, "known" mode would
        // refuse it, as knownModeRefusesStrangers shows.
        a.sendPaths({file}, peer);
        // last() is used because the first job may still be in the list for its scaled 150 ms, and
        // index 0 would then be that older, finished job.
        QTRY_COMPARE(a.jobs().last().state, JobState::done);
        // Still the single pulse of the first question, so Bob was not asked again. The first
        // x.txt is still in the save folder, hence the numbered name of the second.
        QCOMPARE(bob->platform->heavyPulses, 1);
        QVERIFY(QFile::exists(b.saveDir() + "/x 2.txt"));
    }

    // The question expires after the scaled 3 s. The wait for it is given 10 s, since the 5 s a
    // QTRY macro allows by default would leave little room on a slow machine.
    void unansweredRequestTimesOut() {
        makeDevices();
        AppModel& a = alice->start();
        AppModel& b = bob->start();
        const Peer peer = bobAsSeenByAlice();
        a.sendPaths({writeFile(alice->platform->root + "/x.txt", "x")}, peer);
        QTRY_COMPARE(b.requests().size(), 1);
        // This pointer keeps the request at hand after the model has dropped it from requests(),
        // so that the late answer near the end can still be tried.
        const RequestPtr request = b.requests()[0];
        // 60 s scaled to 3 s.
        QTRY_VERIFY_WITH_TIMEOUT(b.requests().isEmpty(), 10000);
        QTRY_COMPARE(a.jobs().value(0).state, JobState::failed);
        // The sender is told the same as for a refusal; it cannot tell from the code that nobody
        // answered.
        QCOMPARE(codeOf(a.jobs()[0].error), Code::declined);
        // It stays in sight as missed, until dismissed.
        QCOMPARE(b.missedRequests().size(), 1);
        QCOMPARE(b.missedRequests()[0].id, request->id);
        QCOMPARE(b.missedRequests()[0].from, QString("Alice"));
        QCOMPARE(b.missedRequests()[0].name, QString("x.txt"));
        // False because Bob let the time run out. The flag is true when the sender stops waiting,
        // which the first row of cancel checks.
        QVERIFY(!b.missedRequests()[0].withdrawn);
        b.dismissMissed(request->id);
        QVERIFY(b.missedRequests().isEmpty());
        // A late answer changes nothing.
        b.respond(request, true, false);
        // Gives the event loop time in which a wrongly accepted transfer would show up as a job or
        // an inbox item. Checking straight after respond() could pass too early.
        QTest::qWait(100);
        QVERIFY(b.inbox().isEmpty());
        QVERIFY(b.jobs().isEmpty());
    }

    // Turning receiving off stops new connections but not one that is already open. The pending
    // question can still be accepted, and its file arrives in full.
    void receivingOffLetsAPendingTransferFinish() {
        makeDevices();
        AppModel& a = alice->start();
        AppModel& b = bob->start();
        const Peer peer = bobAsSeenByAlice();
        const QByteArray content(200000, 'p');
        a.sendPaths({writeFile(alice->platform->root + "/pending.bin", content)}, peer);
        QTRY_COMPARE(b.requests().size(), 1);
        // server() must be null as soon as this call returns, while the question it brought in
        // remains. The short wait after that lets deferred deletion run, so the answer is given
        // with the old server really gone.
        b.setReceiveMode(ReceiveMode::off);
        QCOMPARE(b.server(), nullptr);
        QCOMPARE(b.requests().size(), 1);  // the question stays
        QTest::qWait(20);                  // the stopped server object is gone by now
        b.respond(b.requests()[0], true, false);
        QTRY_COMPARE(a.jobs().value(0).state, JobState::done);
        QTRY_COMPARE(b.inbox().size(), 1);
        QCOMPARE(readFile(b.saveDir() + "/pending.bin"), content);
    }

    // A receiving model torn down while a sender still talks to it: the connection runs on
    // without reaching the model (an accepted transfer is still saved).
    void modelGoneWhileReceiving_data() {
        QTest::addColumn<bool>("accepted");
        QTest::newRow("question open") << false;
        QTest::newRow("accepted") << true;
    }

    // In both rows the model goes away while Alice's connection is open. An open question then
    // ends as declined for her, while an accepted transfer runs to its end and the file is
    // complete on disk.
    void modelGoneWhileReceiving() {
        QFETCH(bool, accepted);
        makeDevices();
        AppModel& a = alice->start();
        AppModel& b = bob->start();
        const Peer peer = bobAsSeenByAlice();
        const QByteArray content(4 << 20, 'g');
        a.sendPaths({writeFile(alice->platform->root + "/gone.bin", content)}, peer);
        QTRY_COMPARE(b.requests().size(), 1);
        // Copied now because b refers to the model that is destroyed two statements further on.
        // From there on, only this copy and Alice's side may be used.
        const QString saveDir = b.saveDir();
        if (accepted) b.respond(b.requests()[0], true, false);
        bob->model.reset();
        // Waits for any end, good or bad, and leaves the outcome to the branches below. A missing
        // job would satisfy the condition too, but a failed one stays in the list, and a done one
        // stays for its scaled 150 ms.
        QTRY_VERIFY_WITH_TIMEOUT(a.jobs().value(0).state != JobState::running, 10000);
        if (accepted) {
            QCOMPARE(a.jobs()[0].state, JobState::done);
            QCOMPARE(readFile(saveDir + "/gone.bin"), content);
        } else {
            QCOMPARE(a.jobs()[0].state, JobState::failed);
            QCOMPARE(codeOf(a.jobs()[0].error), Code::declined);
        }
        QTest::qWait(50);  // what the connection does after the end reaches no model
    }

    void pinnedNameWithoutKeyFailsAtOnce() {
        makeDevices();
        // Pins a key of 64 times "a" under Bob's name before Alice starts. It differs from the key
        // Bob really announces, so Alice sees a known name with a foreign key.
        alice->seed("knownKeys", QString("{\"Bob\":\"%1\"}").arg(QString(64, 'a')));
        AppModel& a = alice->start();
        bob->start();
        Peer peer = bobAsSeenByAlice();

        // A different key under the pinned name.
        a.sendPaths({writeFile(alice->platform->root + "/x.txt", "x")}, peer);
        // No waiting here: the mismatch between the pinned and the announced key is found inside
        // sendPaths(), so the job has already failed when the call returns.
        QCOMPARE(a.jobs().last().state, JobState::failed);
        QCOMPARE(codeOf(a.jobs().last().error), Code::identityChanged);

        // Version 3 (no key) under the pinned name.
        peer.version = 3;
        peer.key.reset();
        // The file from the first attempt is sent again. A peer without a key must not get round
        // the pin, or claiming the older version would be enough to pass as Bob.
        a.sendPaths({alice->platform->root + "/x.txt"}, peer);
        QCOMPARE(a.jobs().last().state, JobState::failed);
        QCOMPARE(codeOf(a.jobs().last().error), Code::identityChanged);
        QTest::qWait(100);
        QVERIFY(bob->model->requests().isEmpty());  // no connection was made
    }

    // Several items are titled by their number instead of a file name, and the received items
    // stand in the inbox in the order in which they were chosen.
    void batchTitleAndReceiptOrder() {
        makeDevices();
        AppModel& a = alice->start();
        AppModel& b = bob->start();
        const Peer peer = bobAsSeenByAlice();
        const QString one = writeFile(alice->platform->root + "/b1/one.txt", "1");
        const QString two = writeFile(alice->platform->root + "/b2/two.txt", "22");
        a.sendPaths({one, two}, peer);
        QCOMPARE(a.jobs().last().title, QString("2 items"));
        QTRY_COMPARE(b.requests().size(), 1);
        QCOMPARE(b.requests()[0]->fileCount, 2);
        b.respond(b.requests()[0], true, false);
        QTRY_COMPARE(a.jobs().last().state, JobState::done);
        QTRY_COMPARE(b.inbox().size(), 2);
        QCOMPARE(b.inbox()[0].path, b.saveDir() + "/one.txt");
        QCOMPARE(b.inbox()[1].path, b.saveDir() + "/two.txt");
        QCOMPARE(b.inbox()[1].from, QString("Alice"));
    }

    // The inbox lists at most 40 items. Bob starts with exactly 40 old files, receives three more,
    // and the list must stay at 40 with the new ones in front.
    void receiptIntoAFullInbox() {
        makeDevices();
        const QString save = bob->platform->saveDir();
        QDir().mkpath(save);
        // The number is padded to two digits, giving old00 to old39. Each file is one second older
        // than the one before it, so old00 is the newest and old39 the oldest.
        for (int i = 0; i < 40; ++i) {
            writeFile(save + QString("/old%1").arg(i, 2, 10, QChar('0')), "o");
            QFile f(save + QString("/old%1").arg(i, 2, 10, QChar('0')));
            // setFileTime() works on an open file, so the file is opened once more after it was
            // written.
            QVERIFY(f.open(QIODevice::ReadWrite));
            f.setFileTime(QDateTime::currentDateTime().addSecs(-1000 - i),
                          QFileDevice::FileModificationTime);
        }
        AppModel& a = alice->start();
        AppModel& b = bob->start();
        QCOMPARE(b.inbox().size(), 40);
        const Peer peer = bobAsSeenByAlice();
        QStringList paths;
        for (const char* name : {"n1", "n2", "n3"})
            paths << writeFile(alice->platform->root + "/new/" + name, name);
        a.sendPaths(paths, peer);
        QTRY_COMPARE(b.requests().size(), 1);
        b.respond(b.requests()[0], true, false);
        // The wait is for the first new item alone, and the lines below check the rest at once.
        // The three items of one transfer must therefore enter the list together, in the order
        // sent.
        QTRY_COMPARE(b.inbox().first().path, save + "/n1");
        QCOMPARE(b.inbox().size(), 40);
        QCOMPARE(b.inbox()[1].path, save + "/n2");
        QCOMPARE(b.inbox()[2].path, save + "/n3");
        // Three new items push out the three oldest: 40 + 3 - 40 = 3, so old37, old38 and old39
        // leave the list and old36 is now the last.
        QCOMPARE(b.inbox().last().path, save + "/old36");
        QVERIFY(QFile::exists(save + "/old39"));  // dropped from the list, never from disk
    }

    // Stopping a transfer on either side: before the answer, in the middle of a file, between
    // two files of a batch. The side that stopped reads "cancelled", the other "cancelled by"
    // the one that stopped, and nothing of the transfer stays in the receiver's save folder. A
    // question whose sender stops waiting is missed, as withdrawn.
    void cancel_data() {
        QTest::addColumn<bool>("bySender");
        QTest::addColumn<double>("at");  // fraction at which to stop; 0: before any content
        QTest::newRow("sender, before the answer") << true << 0.0;
        QTest::newRow("sender, mid-file") << true << 0.5;
        QTest::newRow("sender, between files") << true << 0.2;
        QTest::newRow("receiver, before any content") << false << 0.0;
        QTest::newRow("receiver, mid-file") << false << 0.5;
        QTest::newRow("receiver, between files") << false << 0.2;
    }
    // The stop is driven by signals, not by a timer: maybeStop runs at each change of the
    // cancelling model and stops the job once its progress reaches the wanted fraction. After that
    // the test compares how the two sides describe the same end.
    void cancel() {
        QFETCH(bool, bySender);
        QFETCH(double, at);
        makeDevices();
        AppModel& a = alice->start();
        AppModel& b = bob->start();
        const Peer peer = bobAsSeenByAlice();
        // A batch of 1 MiB then 4 MiB: 0.2 is the boundary between the two.
        const QString first =
            writeFile(alice->platform->root + "/out/first.bin", QByteArray(1 << 20, 'a'));
        const QString second =
            writeFile(alice->platform->root + "/out/second.bin", QByteArray(4 << 20, 'b'));
        // For 0.5 the 4 MiB file is sent alone, so the stop falls about 2 MiB into it. With the
        // batch, 1 MiB of 5 MiB is done at 0.2, which is where the first file ends.
        const QStringList paths = at == 0.2 ? QStringList{first, second} : QStringList{second};
        AppModel& canceller = bySender ? a : b;
        AppModel& other = bySender ? b : a;
        // Holds the id of the cancelled job and also serves as the flag that the stop has
        // happened, so that later signals do nothing.
        QString stopped;
        // The pointer leads into the model's own job list and holds only until that list changes,
        // so it is fetched anew on each call. The return type is written out because the two
        // return statements have different types.
        auto runningJob = [](AppModel& m) -> const TransferJob* {
            for (const TransferJob& j : m.jobs())
                if (j.state == JobState::running) return &j;
            return nullptr;
        };
        // Created before anything is sent, so that no end of a question can slip by uncounted.
        QSignalSpy ended(&b, &AppModel::requestEnded);
        // Does nothing after the stop, without a running job, or before the fraction is reached.
        // For a fraction above 0 it also leaves a job at progress 1 alone, since a stop at that
        // point would no longer fall within the content.
        auto maybeStop = [&] {
            const TransferJob* job = runningJob(canceller);
            if (!stopped.isEmpty() || !job || job->progress < at || (at > 0 && job->progress >= 1))
                return;
            if (at == 0 && bySender && b.requests().isEmpty()) return;  // wait for the question
            // Set before cancelJob(), so a change signalled during that call finds the flag up and
            // returns instead of cancelling a second time.
            stopped = job->id;
            QVERIFY(canceller.cancelJob(job->id));
        };
        QObject listening;  // the connections end with this test
        // Using listening as context ties both connections to it. It is declared after the locals
        // the lambda captures, so it is destroyed first and no signal can reach them once they are
        // gone.
        connect(&canceller, &AppModel::changed, &listening, maybeStop);
        // Needed for the row in which the sender stops before the answer: the question appearing
        // on Bob's side is the event to act on, and Alice's own model need not change at that
        // moment.
        connect(&b, &AppModel::requestAdded, &listening, maybeStop);
        a.sendPaths(paths, peer);
        // When the sender stops before the answer, Bob must not respond. In the other rows he
        // accepts, and the job that this starts on his side is what maybeStop finds when he is the
        // one to stop.
        if (!(bySender && at == 0)) {
            QTRY_COMPARE(b.requests().size(), 1);
            b.respond(b.requests().first(), true, false);
        }
        QTRY_VERIFY(!stopped.isEmpty());
        const TransferJob* mine = nullptr;
        for (const TransferJob& j : canceller.jobs())
            if (j.id == stopped) mine = &j;
        QVERIFY(mine);
        // Cancelling is no state of its own: the job counts as failed, and the error code tells a
        // stop from other failures. These checks need no wait, since the side that stopped knows
        // at once.
        QCOMPARE(mine->state, JobState::failed);
        QCOMPARE(codeOf(mine->error), Code::cancelled);
        if (bySender && at == 0) {
            // The question goes with the sender, and nothing was started on that side.
            QTRY_COMPARE(ended.count(), 1);
            QVERIFY(b.requests().isEmpty());
            QVERIFY(b.jobs().isEmpty());
            QCOMPARE(b.missedRequests().size(), 1);
            QVERIFY(b.missedRequests()[0].withdrawn);
        } else {
            QTRY_VERIFY(!other.jobs().isEmpty() && other.jobs().last().state == JobState::failed);
            QCOMPARE(codeOf(other.jobs().last().error), Code::cancelledByPeer);
            QCOMPARE(errorText(*other.jobs().last().error, other.jobs().last().peerName),
                     QString("Cancelled by %1").arg(bySender ? "Alice" : "Bob"));
            QVERIFY(b.missedRequests().isEmpty());
        }
        // Hidden entries are included so that a partly received file under a dot name would be
        // noticed as well. The check is retried because the receiver may clear up a little after
        // its job has failed.
        QTRY_COMPARE(QDir(bob->platform->saveDir())
                         .entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden),
                     QStringList());
        QVERIFY(b.inbox().isEmpty());
    }

    // "from Alice" of received items outlives a restart: the senders are kept beside the app's
    // other data, never in the save folder, and an item that went takes its entry with it.
    void sendersOutliveARestart() {
        makeDevices();
        AppModel& a = alice->start();
        AppModel& b = bob->start();
        const Peer peer = bobAsSeenByAlice();
        const QString one = writeFile(alice->platform->root + "/s1/one.txt", "1");
        const QString two = writeFile(alice->platform->root + "/s2/two.txt", "22");
        a.sendPaths({one, two}, peer);
        QTRY_COMPARE(b.requests().size(), 1);
        b.respond(b.requests()[0], true, false);
        QTRY_COMPARE(b.inbox().size(), 2);
        const QString save = bob->platform->saveDir();
        // Exactly the two received files, so no bookkeeping file is visible among them.
        // entryList() sorts by name, which fixes the expected order.
        QCOMPARE(QDir(save).entryList(QDir::AllEntries | QDir::NoDotAndDotDot),
                 QStringList({"one.txt", "two.txt"}));
        const QString senders = b.sendersFile();
        QVERIFY(QFileInfo(senders).isFile());
        QVERIFY(senders.startsWith(bob->platform->appSupportFolder() + "/"));
        // Masking with the group and other read bits must leave nothing: who sent what is for the
        // owner of the account alone.
        QCOMPARE(QFile(senders).permissions() & (QFileDevice::ReadGroup | QFileDevice::ReadOther),
                 QFileDevice::Permissions());

        // A second model over the same home: its list says who sent what.
        bob->model.reset();
        // b refers to the destroyed model from here on, so the new one gets its own reference. The
        // device and its folders stay the same, which makes this a restart.
        AppModel& again = bob->start();
        QCOMPARE(again.inbox().size(), 2);
        for (const InboxItem& item : again.inbox()) QCOMPARE(item.from, QString("Alice"));

        // one.txt goes; a file of that name made here later is nobody's receipt.
        QVERIFY(QFile::remove(save + "/one.txt"));
        // This restart happens while one.txt is missing, and that is when its entry is dropped. If
        // the new file were written before it, the old entry would still match the name.
        bob->model.reset();
        bob->start();
        QVERIFY(readFile(senders).contains("two.txt"));
        QVERIFY(!readFile(senders).contains("one.txt"));
        writeFile(save + "/one.txt", "mine");
        bob->model.reset();
        // Both names are in the folder again, but only two.txt still has an entry. The new one.txt
        // is listed with an empty sender.
        AppModel& third = bob->start();
        QCOMPARE(third.inbox().size(), 2);
        for (const InboxItem& item : third.inbox())
            QCOMPARE(item.from, item.path.endsWith("two.txt") ? QString("Alice") : QString());
    }

    // An item that arrives where its name is taken is saved under a numbered name, and the
    // finished row says so.
    void savedUnderAnotherName() {
        makeDevices();
        // Placed before Bob starts, so the name is taken by the time the transfer arrives. The
        // file must keep its place, and the new one becomes "note 2.txt".
        writeFile(bob->platform->saveDir() + "/note.txt", "already here");
        AppModel& a = alice->start();
        AppModel& b = bob->start();
        const Peer peer = bobAsSeenByAlice();
        const QString note = writeFile(alice->platform->root + "/n/note.txt", "new");
        QStringList items, saved;
        QString text;
        QObject listening;
        // The values are copied while the signal is handled, because a finished job leaves the
        // list after the scaled 150 ms and could be gone by the time the test looks.
        connect(&b, &AppModel::jobFinished, &listening, [&](const QString& id) {
            for (const TransferJob& job : b.jobs()) {
                if (job.id != id) continue;
                items = job.items;
                saved = job.savedAs;
                text = savedAsText(job);
            }
        });
        a.sendPaths({note}, peer);
        QTRY_COMPARE(b.requests().size(), 1);
        // The question shows the name as sent. The number is chosen on saving, so items keeps
        // "note.txt" while savedAs holds the name on disk.
        QCOMPARE(b.requests()[0]->items, QStringList{"note.txt"});
        b.respond(b.requests()[0], true, false);
        QTRY_COMPARE(saved, QStringList{"note 2.txt"});
        QCOMPARE(items, QStringList{"note.txt"});
        QCOMPARE(text, QString::fromUtf16(u"Saved as \u201cnote 2.txt\u201d"));
        QCOMPARE(readFile(bob->platform->saveDir() + "/note 2.txt"), QByteArray("new"));
        QCOMPARE(b.inbox().first().path, bob->platform->saveDir() + "/note 2.txt");
    }

    // Too many items for one header: the send fails at once, before any connection, and says
    // how many items were chosen.
    void tooManyItemsFailsBeforeConnecting() {
        Device sender(env.folder("huge-sender"), "Alice", nullptr);
        DnsSd::FakeNetwork net;
        sender.platform->network = &net;
        AppModel& model = sender.start();
        const int entries = makeHugeListing(env.folder("huge"));
        QVERIFY(entries > 0);
        // A bare TCP listener stands in for the receiver. It speaks no protocol, since a
        // connection attempt is all it has to reveal; port 0 lets the system pick a free port.
        QTcpServer listener;
        QVERIFY(listener.listen(QHostAddress::LocalHost, 0));
        const Peer peer{"Desk", "127.0.0.1", listener.serverPort(), 3, std::nullopt};
        QSignalSpy finished(&model, &AppModel::jobFinished);
        const QString id = model.sendPaths({env.folder("huge")}, peer);
        QVERIFY(!id.isEmpty());
        // Unlike the key mismatch, this failure is awaited through the signal, which must come
        // exactly once and carry the id that sendPaths() returned.
        QTRY_COMPARE(finished.count(), 1);
        QCOMPARE(finished.first().at(0).toString(), id);
        const auto error = finished.first().at(1).value<std::optional<TransferError>>();
        QCOMPARE(codeOf(error), Code::tooManyItems);
        // The detail carries the number of entries as plain digits, and it must match what was
        // really created in the folder.
        QCOMPARE(error->detail(), QString::number(entries));
        QCOMPARE(model.jobs().first().state, JobState::failed);
        // hasPendingConnections() turns true when the event loop has handled the incoming
        // connection. Without this pause a connection could go unnoticed.
        QTest::qWait(50);
        QVERIFY(!listener.hasPendingConnections());
        QVERIFY(L::f("err.tooManyItems", {error->detail()}).contains("314"));
    }
};

QTEST_GUILESS_MAIN(TestModelTransfers)
#include "tst_model_transfers.moc"

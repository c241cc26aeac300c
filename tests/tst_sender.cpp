// FileSender against a scripted receiver: sources, pinning, replies, progress and clean-up.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QtTest>

#include "core/texts.h"
#include "l10n/l10n.h"
#include "protocol/channel.h"
#include "protocol/identity.h"
#include "protocol/sender.h"
#include "senderfixture.h"
#include "testenv.h"
#include "util/timing.h"

using Action = FakeReceiver::Action;
using Step = FakeReceiver::Step;

// Registers the type with Qt's meta-type system, so that a Step can be a column of a test table:
// QTest keeps each cell by type and QFETCH takes it out again as a Step.
Q_DECLARE_METATYPE(FakeReceiver::Step)

namespace {
const Step kGo{Action::Reply, "GO\n"};
const Step kOk{Action::Reply, "OK\n"};
// A default Step sends no reply and does not close, so a sender facing it has to run into its own
// time limit. Tests that use it to make a send fail shorten that limit with Timing::setScale.
const Step kSilence{};
const Step kClose{Action::Close, {}};
constexpr qint64 MiB = 1048576;

// Turns the file list into a set, with "/" after folders so that a file and a folder of the same
// path stay different. A header without a list gives an empty set. The order is lost here, so a
// test that cares about it has to walk the list itself.
QSet<QString> entryPaths(const FileHeader& header) {
    QSet<QString> paths;
    for (const FileEntry& entry : header.files.value_or(QList<FileEntry>()))
        paths.insert(entry.path + (entry.isDir ? "/" : ""));
    return paths;
}
}  // namespace

// Nearly all the tests take the same path: write sources into a folder of env, script a
// FakeReceiver with the step to take at each stage, let runSend carry out one transfer, then
// compare its outcome with what the receiver got. A slot whose name ends in _data fills the table
// for the slot of the same name, which then runs once for each row. The identities and the
// temporary environment are shared by all tests, so each test works in a folder name of its own.
class TestSender : public QObject {
    Q_OBJECT
private:
    std::unique_ptr<TestEnv> env;
    std::shared_ptr<Identity> ownIdentity;   // signs our headers
    std::shared_ptr<Identity> peerIdentity;  // the TLS receiver's

private slots:
    // Runs once before the other slots; if a check in it fails, Qt Test runs none of them. The two
    // fingerprints must differ because the "other key" row of pinning passes our own fingerprint
    // as the wrong key, and with equal ones it would match.
    void initTestCase() {
        env = std::make_unique<TestEnv>();
        ownIdentity = Identity::init(env->folder("own"));
        peerIdentity = Identity::init(env->folder("peer"));
        QVERIFY(ownIdentity && peerIdentity);
        QVERIFY(ownIdentity->fingerprint() != peerIdentity->fingerprint());
    }

    // Qt Test calls this after each test and each table row, even a failed one. The time scale is
    // global, so without the reset the short limits of one test would carry over into the next.
    void cleanup() { Timing::setScale(1.0); }

    // Runs once for the whole table, not once per row. That matters for the pipe: mkfifo fails
    // when the path already exists.
    void unusableSourceFailsWithoutConnecting_data() {
        QTest::addColumn<QStringList>("paths");
        const QString dir = env->folder("unusable");
        const QString fifo = dir + "/pipe";
        QCOMPARE(::mkfifo(QFile::encodeName(fifo).constData(), 0600), 0);
        QTest::newRow("no paths") << QStringList();
        QTest::newRow("missing path") << QStringList{dir + "/nothing.txt"};
        QTest::newRow("pipe") << QStringList{fifo};
    }
    // The receiver listens and would accept, so zero connections shows that the sources are
    // examined before the network is touched. One call of the callback shows that an early failure
    // is still reported, and not twice.
    void unusableSourceFailsWithoutConnecting() {
        QFETCH(QStringList, paths);
        FakeReceiver fake;
        const SendOutcome out = runSend(paths, fake.serverPort(), std::nullopt, true);
        QCOMPARE(out.doneCalls, 1);
        QCOMPARE(out.code(), Code::readSource);
        QCOMPARE(fake.connections, 0);
    }

    // With a pinned key the sender must sign its header, and here the last argument gives it no
    // identity to sign with. The file and the receiver are both fine, so the missing identity is
    // the only thing that can stop the send.
    void missingIdentityFailsWithoutConnecting() {
        const QString file = env->folder("noid") + "/a.txt";
        writeFile(file, "abc");
        FakeReceiver fake(peerIdentity);
        const SendOutcome out =
            runSend({file}, fake.serverPort(), peerIdentity->fingerprint(), true, nullptr);
        QCOMPARE(out.doneCalls, 1);
        QCOMPARE(out.code(), Code::noIdentity);
        QCOMPARE(fake.connections, 0);
    }

    // Three paths go in and one does not exist. The name counts what was chosen, 3, while the list
    // and the size cover what can be sent: two entries and 3 + 5 = 8 bytes. One missing path among
    // usable ones is therefore no failure, unlike a missing path on its own.
    void batchLeavesOutMissingPathButCountsIt() {
        const QString dir = env->folder("batch");
        writeFile(dir + "/a.txt", "abc");
        writeFile(dir + "/b.txt", "hello");
        FakeReceiver fake;
        fake.onHeader = kGo;
        fake.onContents = kOk;
        const SendOutcome out = runSend({dir + "/a.txt", dir + "/gone.txt", dir + "/b.txt"},
                                        fake.serverPort(), std::nullopt, true);
        QVERIFY2(out.ok(), qPrintable(out.message()));
        QVERIFY(fake.header);
        QCOMPARE(fake.header->version, 3);
        // The first check ties the name to the text table, the second to the wording itself, so a
        // changed or missing text is noticed even though both sides of the first check would
        // change together.
        QCOMPARE(fake.header->name, L::f("batch.name", {"3"}));
        QCOMPARE(fake.header->name, QString("3 items"));
        QVERIFY(fake.header->batch);
        QCOMPARE(fake.header->size, 8);
        QCOMPARE(fake.header->from, QString("Tester"));
        const QList<FileEntry> expected{{"a.txt", 3, false}, {"b.txt", 5, false}};
        QCOMPARE(*fake.header->files, expected);
        QCOMPARE(fake.content(), QByteArray("abchello"));
        // The receiver sees the connection end only when the event loop runs again, which may be
        // after the sender has reported its result. The check therefore has to retry instead of
        // looking once.
        QTRY_VERIFY(fake.peerClosed);
    }

    // Paths from different folders land side by side at the top of the batch, so equal last names
    // would collide. A repeated name gets the next number before its extension: notes.txt, notes
    // 2.txt, notes 3.txt. Files and folders share the same names, so the file Docs becomes "Docs
    // 2" after the folder Docs.
    void batchNumbersRepeatedNames() {
        const QString root = env->folder("names");
        for (const char* sub : {"x", "y", "z"}) QDir(root).mkpath(sub);
        // File number n holds the digit n, n times. Both the sizes and the joined contents then
        // show which file went where: 1, 22, 333, 4444 and 55555 arrive as one run in the order of
        // the list.
        writeFile(root + "/x/notes.txt", "1");
        writeFile(root + "/y/notes.txt", "22");
        writeFile(root + "/z/notes.txt", "333");
        QDir(root).mkpath("x/Docs");
        writeFile(root + "/x/Docs/in.txt", "4444");
        writeFile(root + "/y/Docs", "55555");
        FakeReceiver fake;
        fake.onHeader = kGo;
        fake.onContents = kOk;
        const SendOutcome out = runSend({root + "/x/notes.txt", root + "/y/notes.txt",
                                         root + "/z/notes.txt", root + "/x/Docs", root + "/y/Docs"},
                                        fake.serverPort(), std::nullopt, true);
        QVERIFY2(out.ok(), qPrintable(out.message()));
        const QList<FileEntry> expected{{"notes.txt", 1, false},   {"notes 2.txt", 2, false},
                                        {"notes 3.txt", 3, false}, {"Docs", 0, true},
                                        {"Docs/in.txt", 4, false}, {"Docs 2", 5, false}};
        QCOMPARE(*fake.header->files, expected);
        QCOMPARE(fake.content(), QByteArray("122333444455555"));
    }

    // Only the .DS_Store files, the links and the pipe may be left out. Other hidden files such as
    // .gitignore stay, and so do empty folders and empty files, since the receiver could not
    // recreate them otherwise.
    void folderSkipsDsStoreAndLinks() {
        const QString root = env->folder("walk");
        const QString album = root + "/Album";
        QDir(album).mkpath("empty");
        QDir(album).mkpath("sub/deeper");
        writeFile(album + "/.DS_Store", "junk");
        writeFile(album + "/.gitignore", "*.o\n");
        writeFile(album + "/sub/deep.txt", "deep");
        writeFile(album + "/sub/.DS_Store", "junk");
        writeFile(album + "/sub/deeper/zero.bin", "");
        writeFile(root + "/outside.txt", "outside");
        QVERIFY(QFile::link(album + "/.gitignore", album + "/link.txt"));
        // This link points to the folder that holds Album, so a walk that followed it would come
        // back to Album and never finish by itself. The other two links cover a target that is a
        // file and one that does not exist.
        QVERIFY(QFile::link(root, album + "/dirlink"));
        QVERIFY(QFile::link(root + "/missing", album + "/dangling"));
        // Inside a folder a pipe is passed over and the send succeeds; the same kind of path
        // chosen directly is an unusable source.
        QCOMPARE(::mkfifo(QFile::encodeName(album + "/pipe").constData(), 0600), 0);

        FakeReceiver fake;
        fake.onHeader = kGo;
        fake.onContents = kOk;
        const SendOutcome out = runSend({album}, fake.serverPort(), std::nullopt, true);
        QVERIFY2(out.ok(), qPrintable(out.message()));
        QCOMPARE(fake.header->name, QString("Album"));
        QVERIFY(!fake.header->batch);
        // Compared as a set because the order in which a folder lists its entries is not fixed.
        // The loop below checks the part of the order that matters.
        QCOMPARE(entryPaths(*fake.header),
                 (QSet<QString>{".gitignore", "empty/", "sub/", "sub/deep.txt", "sub/deeper/",
                                "sub/deeper/zero.bin"}));
        // Contents follow the file entries in order; every folder comes before what it holds.
        QByteArray expected;
        QSet<QString> seenDirs;
        for (const FileEntry& entry : *fake.header->files) {
            // Drops the last part of the path: "sub/deep.txt" gives "sub", and a top-level entry
            // such as "empty" gives an empty string, which needs no folder before it.
            const QString parent = entry.path.section('/', 0, -2);
            QVERIFY2(parent.isEmpty() || seenDirs.contains(parent), qPrintable(entry.path));
            if (entry.isDir) {
                seenDirs.insert(entry.path);
                QCOMPARE(entry.size, 0);
            } else {
                // The expected stream is built from the received list, so it follows whatever
                // order the sender chose. Here it comes to 4 bytes of .gitignore, 4 of deep.txt
                // and none of zero.bin, so the header must announce 8.
                expected += readFile(album + "/" + entry.path);
                QCOMPARE(entry.size, QFileInfo(album + "/" + entry.path).size());
            }
        }
        QCOMPARE(fake.header->size, expected.size());
        QCOMPARE(fake.content(), expected);
    }

    // Calls the walk directly to pin down its contract: it appends to both lists and keeps what
    // they already hold, puts the prefix before each path it adds, and adds no entry for the
    // prefix itself. Contents get a row for files only, with the real path on disk instead of the
    // prefixed one.
    void walkAppendsWithPrefix() {
        const QString dir = env->folder("prefixed");
        QDir(dir).mkpath("inner");
        writeFile(dir + "/inner/x.txt", "xx");
        QList<FileEntry> files{{"earlier", 0, true}};
        QList<FileSender::ContentRow> contents;
        QString error;
        QVERIFY(FileSender::_walk(dir, "Top", files, contents, &error));
        const QList<FileEntry> expected{
            {"earlier", 0, true}, {"Top/inner", 0, true}, {"Top/inner/x.txt", 2, false}};
        QCOMPARE(files, expected);
        QCOMPARE(contents.size(), 1);
        QCOMPARE(contents[0].path, dir + "/inner/x.txt");
        QCOMPARE(contents[0].size, 2);

        // A folder that is not there makes the walk return false and name the path in the error,
        // so the caller can tell it from an empty folder.
        QVERIFY(!FileSender::_walk(dir + "/absent", "", files, contents, &error));
        QVERIFY(error.contains("absent"));
    }

    void folderThatCannotBeListedFailsWithoutConnecting() {
        // Folders nested deeper than the longest path the system accepts: listing stops with an
        // error (even for root), and the send fails with it before connecting.
        const QString top = env->folder("deep");
        // Each level adds 200 characters and a slash, so 25 levels make 5025 bytes, beyond the
        // 4096 that Linux takes for a path. A single name of 200 still fits the usual limit of
        // 255.
        const QByteArray level(200, 'd');
        // The tree has to be built relative to an open descriptor. Each mkdirat and openat call
        // then sees one short name, whereas the full path would be refused here just as it is in
        // the walk under test.
        int fd = ::open(QFile::encodeName(top).constData(), O_RDONLY | O_DIRECTORY);
        QVERIFY(fd >= 0);
        for (int i = 0; i < 25; ++i) {
            QCOMPARE(::mkdirat(fd, level.constData(), 0700), 0);
            // The child is opened through its parent, so the parent's descriptor may be closed
            // only after this call.
            const int next = ::openat(fd, level.constData(), O_RDONLY | O_DIRECTORY);
            ::close(fd);
            fd = next;
            QVERIFY(fd >= 0);
        }
        ::close(fd);
        QList<FileEntry> files;
        QList<FileSender::ContentRow> contents;
        QString error;
        QVERIFY(!FileSender::_walk(top, "", files, contents, &error));
        QVERIFY(!error.isEmpty());

        FakeReceiver fake;
        const SendOutcome out = runSend({top}, fake.serverPort(), std::nullopt, true);
        QCOMPARE(out.doneCalls, 1);
        QCOMPARE(out.code(), Code::readSource);
        // The reason from the walk has to reach the caller as the detail of the error; the code
        // alone would not say which folder failed.
        QVERIFY(!out.error->detail().isEmpty());
        QCOMPARE(fake.connections, 0);
        QProcess::execute("rm", {"-rf", top});  // too deep for QDir::removeRecursively
    }

    void pinning_data() {
        QTest::addColumn<bool>("tlsReceiver");
        QTest::addColumn<bool>("rightKey");
        QTest::addColumn<Step>("onConnect");
        QTest::addColumn<std::optional<Code>>("expected");  // none for success
        QTest::newRow("pinned key") << true << true << kSilence << std::optional<Code>();
        QTest::newRow("other key")
            << true << false << kSilence << std::optional<Code>(Code::badPeerKey);
        // Only another key is a failure of identity: something that is not TLS is a network
        // error, and a receiver that never answers the handshake is busy.
        QTest::newRow("handshake refused")
            << false << true << Step{Action::ReplyAndClose, "not tls\n"}
            << std::optional<Code>(Code::network);
        QTest::newRow("handshake never answered")
            << false << true << kSilence << std::optional<Code>(Code::busy);
    }
    // A receiver built without an identity speaks plain TCP, so its onConnect step decides how it
    // meets the sender's TLS handshake. For a TLS receiver the rows differ only in the key the
    // sender expects. In all rows one connection is made, so the failures come from the handshake
    // and not from connecting.
    void pinning() {
        QFETCH(bool, tlsReceiver);
        QFETCH(bool, rightKey);
        QFETCH(Step, onConnect);
        QFETCH(std::optional<Code>, expected);
        Timing::setScale(0.05);  // handshake limit 15 s -> 0.75 s
        const QString file = env->folder("pin") + "/p.txt";
        writeFile(file, "pinned");
        FakeReceiver fake(tlsReceiver ? peerIdentity : nullptr);
        fake.onConnect = onConnect;
        fake.onHeader = kGo;
        fake.onContents = kOk;
        // The wrong key is a real fingerprint, that of our own identity, so this row fails because
        // the keys differ and not because the text is malformed.
        const QString key = rightKey ? peerIdentity->fingerprint() : ownIdentity->fingerprint();
        const SendOutcome out = runSend({file}, fake.serverPort(), key, true, ownIdentity);
        QCOMPARE(out.doneCalls, 1);
        QCOMPARE(fake.connections, 1);
        if (!expected) {
            QVERIFY2(out.ok(), qPrintable(out.message()));
            QCOMPARE(fake.header->version, 4);
            QCOMPARE(fake.header->cert, QString(ownIdentity->certDer().toBase64()));
            // The signature covers a message made from the receiver's fingerprint, which ties the
            // header to this one receiver. It is checked with the certificate's bytes that the
            // header was just shown to carry. A header without a signature reaches verify as empty
            // bytes.
            const QByteArray sig = QByteArray::fromBase64(fake.header->sig.value_or("").toLatin1());
            QVERIFY(Identity::verify(ownIdentity->certDer(),
                                     Identity::authMessage(peerIdentity->fingerprint()), sig));
            QCOMPARE(fake.content(), QByteArray("pinned"));
            return;
        }
        QCOMPARE(out.code(), expected);
        // A failed handshake must leave the header unsent too, since it carries names, sizes and
        // our certificate.
        QVERIFY(!fake.header);
        if (tlsReceiver) QCOMPARE(fake.received.size(), 0);  // not one byte past the handshake
    }

    // What a receiver advertises is no proof (anyone can advertise its name, key and address):
    // an extension goes into the header only when the receiver agreed to it in the handshake
    // under its key, and a receiver that agreed to nothing sees the base protocol's header.
    void extensionsOnlyWhenAgreed_data() {
        QTest::addColumn<bool>("tls");
        QTest::addColumn<QStringList>("advertised");
        QTest::addColumn<QList<QByteArray>>("agrees");
        QTest::addColumn<QStringList>("words");  // the header's "x", and times with mtime
        const QStringList none;
        // The order counts as well as the words, because the test compares the header byte for
        // byte. Both rows with an agreement expect these same three, whichever of the two protocol
        // names was agreed.
        const QStringList firstWords{Ext::kTimes, Ext::kResume, Ext::kReasons};
        QTest::newRow("advertised, not agreed")
            << true << Ext::all() << QList<QByteArray>() << none;
        QTest::newRow("advertised, no TLS") << false << Ext::all() << QList<QByteArray>() << none;
        QTest::newRow("agreed, not advertised")
            << true << none << QList<QByteArray>{Channel::ownProtocol()} << none;
        QTest::newRow("older copy")
            << true << Ext::all() << QList<QByteArray>{Channel::ownProtocol()} << firstWords;
        QTest::newRow("this copy")
            << true << Ext::all() << QList<QByteArray>{Channel::protocolFor(Ext::all())}
            << firstWords;
    }
    // Builds the header that should have been sent and compares its bytes with those received, so
    // an extra field shows up even if the parser would ignore it. Version 4 goes with TLS and 3
    // without, as in the tests for a single file.
    void extensionsOnlyWhenAgreed() {
        QFETCH(bool, tls);
        QFETCH(QStringList, advertised);
        QFETCH(QList<QByteArray>, agrees);
        QFETCH(QStringList, words);
        const QString dir = env->folder("agreed");
        QDir(dir).mkpath("Album/sub");
        writeFile(dir + "/Album/a.txt", "abc");
        writeFile(dir + "/Album/sub/b.txt", "de");
        FakeReceiver fake(tls ? peerIdentity : nullptr);
        fake.protocols = agrees;
        fake.onHeader = kGo;
        fake.onContents = kOk;
        const SendOutcome out =
            runSend({dir + "/Album"}, fake.serverPort(),
                    tls ? std::optional(peerIdentity->fingerprint()) : std::nullopt, true,
                    ownIdentity, {}, {}, 60000, advertised);
        QVERIFY2(out.ok(), qPrintable(out.message()));
        QVERIFY(fake.header);
        const FileHeader& got = *fake.header;
        FileHeader expected;
        expected.version = tls ? 4 : 3;
        expected.name = "Album";
        expected.size = 5;
        expected.from = "Tester";
        // The list, certificate and signature are taken over from the received header, so the
        // comparison of bytes says nothing about their values. The times in the list get their own
        // check in the loop below.
        expected.files = got.files;
        expected.cert = got.cert;
        expected.sig = got.sig;
        expected.features = words;
        // Times appear only together with their word in the header: either the top folder and all
        // entries carry one, or none does.
        const bool times = words.contains(Ext::kTimes);
        if (times) expected.mtime = QFileInfo(dir + "/Album").lastModified().toMSecsSinceEpoch();
        for (FileEntry& entry : *expected.files) {
            QCOMPARE(entry.mtime.has_value(), times);
            if (times)
                QCOMPARE(
                    *entry.mtime,
                    QFileInfo(dir + "/Album/" + entry.path).lastModified().toMSecsSinceEpoch());
            else
                entry.mtime.reset();
        }
        QCOMPARE(fake.headerBytes(), expected.toBytes());
        QCOMPARE(fake.content().size(), 5);
    }

    // A copy of the first protocol name still continues what it kept and says why it refuses.
    void olderCopyKeepsItsWords_data() {
        QTest::addColumn<QList<QByteArray>>("agrees");
        QTest::addColumn<bool>("understood");
        QTest::newRow("agrees to the first name")
            << QList<QByteArray>{Channel::ownProtocol()} << true;
        QTest::newRow("agrees to nothing") << QList<QByteArray>() << false;
    }
    // Two receivers in turn, one that offers to continue and one that refuses with a reason. Each
    // sends a line that only a sender with the agreed extensions may act on, and the same line
    // without the agreement must have no special effect.
    void olderCopyKeepsItsWords() {
        QFETCH(QList<QByteArray>, agrees);
        QFETCH(bool, understood);
        Timing::setScale(0.02);
        const QString file = env->folder("older") + "/o.bin";
        const QByteArray data = patterned(5000);
        writeFile(file, data);
        const std::optional<QString> key = peerIdentity->fingerprint();

        // It offers to continue after the first 1000 bytes it kept.
        FakeReceiver keeps(peerIdentity);
        keeps.protocols = agrees;
        // The offer names entry 0, the 1000 bytes kept and their SHA-256. The hash lets the sender
        // see that those bytes match the start of its own file before it skips them.
        keeps.onHeader = {
            Action::Reply,
            Ext::offer({{0, 1000,
                         QCryptographicHash::hash(data.left(1000), QCryptographicHash::Sha256)}})};
        // The outcome is not looked at: this receiver never confirms the contents, so only the
        // bytes it got are of interest. The small time scale keeps the wait for that confirmation
        // short.
        runSend({file}, keeps.serverPort(), key, true, ownIdentity, {}, {}, 60000, Ext::all());
        const QByteArray after = keeps.content();
        if (understood) {
            // An accepted offer is answered with a plan frame that repeats entry and offset,
            // followed by the rest of the file: bytes 1000 to 4999, so 4000 of the 5000.
            const QByteArray plan = Ext::planFrame({{0, 1000}});
            QVERIFY2(after.startsWith(plan), after.left(40).constData());
            QCOMPARE(after.mid(plan.size()), data.mid(1000));
        } else {
            QVERIFY(!after.startsWith(QByteArray(Ext::kPlanMagic, 4)));
        }

        // It refuses for want of space and says so.
        FakeReceiver full(peerIdentity);
        full.protocols = agrees;
        full.onHeader = {Action::Reply,
                         Ext::refusalLine({Ext::Reason::Kind::noSpace, "o.bin", 5000, 10})};
        const SendOutcome out =
            runSend({file}, full.serverPort(), key, true, ownIdentity, {}, {}, 60000, Ext::all());
        // Without the agreement the refusal is just a line other than GO, so the sender reports a
        // plain refusal and the reason is lost.
        QCOMPARE(out.code(), understood ? Code::noSpace : Code::declined);
    }

    // Only a GO line lets the contents go out, with or without a carriage return. All else,
    // including silence and a closed connection, counts as declined.
    void goAhead_data() {
        QTest::addColumn<Step>("onHeader");
        QTest::addColumn<bool>("succeeds");
        QTest::newRow("GO") << kGo << true;
        QTest::newRow("GO with CR") << Step{Action::Reply, "GO\r\n"} << true;
        QTest::newRow("NO") << Step{Action::Reply, "NO\n"} << false;
        QTest::newRow("NO and close") << Step{Action::ReplyAndClose, "NO\n"} << false;
        QTest::newRow("silence") << kSilence << false;
        QTest::newRow("closed") << kClose << false;
        QTest::newRow("empty line") << Step{Action::Reply, "\n"} << false;
    }
    // In the failing rows the receiver would answer OK to contents, so a sender that went on
    // without GO would be seen both by its bytes and by its success. Progress stays empty because
    // it is reported for contents only, not for the header.
    void goAhead() {
        QFETCH(Step, onHeader);
        QFETCH(bool, succeeds);
        Timing::setScale(0.02);  // 90 s -> 1.8 s
        const QString file = env->folder("go") + "/g.bin";
        writeFile(file, patterned(3000));
        FakeReceiver fake;
        fake.onHeader = onHeader;
        fake.onContents = kOk;
        const SendOutcome out = runSend({file}, fake.serverPort(), std::nullopt, true);
        QCOMPARE(out.doneCalls, 1);
        if (succeeds) {
            QVERIFY2(out.ok(), qPrintable(out.message()));
            QCOMPARE(fake.content(), patterned(3000));
        } else {
            QCOMPARE(out.code(), Code::declined);
            QCOMPARE(fake.content().size(), 0);
            QVERIFY(out.progress.isEmpty());
        }
        QTRY_VERIFY(fake.peerClosed);
    }

    // The header has already been answered with GO here, so a GO in these rows is an additional
    // one. One is skipped before the final answer; a second counts as a wrong answer. A line that
    // is neither makes the result remote, while no answer, or an empty line, makes it closed.
    void confirmation_data() {
        QTest::addColumn<Step>("onContents");
        QTest::addColumn<std::optional<Code>>("expected");  // none for success
        using C = std::optional<Code>;
        QTest::newRow("OK") << kOk << C();
        QTest::newRow("GO then OK") << Step{Action::Reply, "GO\nOK\n"} << C();
        // The end of the connection completes a line that has no line feed, so a receiver that
        // writes "OK" and hangs up at once has still confirmed.
        QTest::newRow("OK without line feed, then close")
            << Step{Action::ReplyAndClose, "OK"} << C();
        QTest::newRow("ERR") << Step{Action::Reply, "ERR\n"} << C(Code::remote);
        QTest::newRow("GO then ERR") << Step{Action::Reply, "GO\nERR\n"} << C(Code::remote);
        QTest::newRow("two GO") << Step{Action::Reply, "GO\nGO\n"} << C(Code::remote);
        QTest::newRow("closed") << kClose << C(Code::closed);
        QTest::newRow("silence") << kSilence << C(Code::closed);
        QTest::newRow("GO then silence") << Step{Action::Reply, "GO\n"} << C(Code::closed);
        QTest::newRow("empty line") << Step{Action::Reply, "\n"} << C(Code::closed);
    }
    void confirmation() {
        QFETCH(Step, onContents);
        QFETCH(std::optional<Code>, expected);
        Timing::setScale(0.02);  // 60 s -> 1.2 s
        const QString file = env->folder("confirm") + "/c.bin";
        writeFile(file, patterned(5000));
        FakeReceiver fake;
        fake.onHeader = kGo;
        fake.onContents = onContents;
        const SendOutcome out = runSend({file}, fake.serverPort(), std::nullopt, true);
        QCOMPARE(out.doneCalls, 1);
        QCOMPARE(out.code(), expected);
        QCOMPARE(fake.content(), patterned(5000));
        // Progress counts bytes sent and says nothing about success: the 5000 bytes fit into one
        // piece, so a single 1.0 is reported even in the rows that end in an error.
        QCOMPARE(out.progress, QList<double>{1.0});
        QTRY_VERIFY(fake.peerClosed);
    }

    void versionWithoutKey_data() {
        QTest::addColumn<bool>("waitForGo");
        QTest::newRow("v2: contents right after the header") << false;
        QTest::newRow("v3: contents after GO") << true;
    }
    // Without waiting for GO the header says version 2, and the receiver stays silent after it: a
    // sender that waited anyway would never get to the contents. A single file needs no list in
    // either version, and without a key there is no certificate or signature.
    void versionWithoutKey() {
        QFETCH(bool, waitForGo);
        const QString file = env->folder("versions") + "/v.bin";
        writeFile(file, patterned(200000));
        FakeReceiver fake;
        fake.onHeader = waitForGo ? kGo : kSilence;
        fake.onContents = kOk;
        const SendOutcome out = runSend({file}, fake.serverPort(), std::nullopt, waitForGo);
        QVERIFY2(out.ok(), qPrintable(out.message()));
        QCOMPARE(fake.header->version, waitForGo ? 3 : 2);
        QVERIFY(!fake.header->cert && !fake.header->sig && !fake.header->files);
        QCOMPARE(fake.header->name, QString("v.bin"));
        QCOMPARE(fake.content(), patterned(200000));
    }

    void version2ReceiverThatCloses() {
        // An old receiver refuses by closing: the sender sees the connection end, whether it is
        // still writing (a network error) or already waiting for the reply.
        const QString file = env->folder("v2close") + "/big.bin";
        // Large enough that the sender can still be writing when the close reaches it. Which of
        // the two ends it notices depends on timing, so both codes are accepted below.
        writeFile(file, patterned(8 * MiB));
        FakeReceiver fake;
        fake.onHeader = kClose;
        const SendOutcome out = runSend({file}, fake.serverPort(), std::nullopt, false);
        QCOMPARE(out.doneCalls, 1);
        QVERIFY2(out.code() == Code::network || out.code() == Code::closed,
                 qPrintable(out.message()));
    }

    // Cancelled once the last byte is out: the receiver's confirmation is still waited for a
    // moment. When it comes, the transfer was delivered; when it does not, the user is told that
    // the other side may have everything.
    void cancelAfterTheLastByte_data() {
        QTest::addColumn<bool>("confirms");
        QTest::newRow("confirmed in time") << true;
        QTest::newRow("no confirmation") << false;
    }
    // Calls sendMany directly instead of runSend because the test has to step in while the
    // transfer is still running.
    void cancelAfterTheLastByte() {
        QFETCH(bool, confirms);
        Timing::setScale(0.05);  // the moment: 2 s -> 100 ms
        const QString file = env->folder("late") + "/l.txt";
        writeFile(file, "all of it");
        FakeReceiver fake(peerIdentity);
        fake.onHeader = kGo;
        fake.onContents = kSilence;
        // The outer optional tells whether the callback has come, the inner one what it said. A
        // single optional could not tell "not finished yet" from "finished without an error".
        std::optional<std::optional<TransferError>> result;
        QPointer<OutgoingTransfer> send = FileSender::sendMany(
            {file}, {"127.0.0.1"}, fake.serverPort(), "Tester", {}, peerIdentity->fingerprint(),
            true, [&](const std::optional<TransferError>& e) { result = e; }, {ownIdentity, {}});
        // Cancelling is safe to test only once the receiver holds all the bytes; any earlier and
        // it would be an ordinary cancel in the middle of the contents.
        QTRY_COMPARE(fake.content(), QByteArray("all of it"));
        send->cancel();
        // 20 ms is well inside the scaled limit of 100 ms, so a result that is already there would
        // mean that cancel did not wait for the confirmation.
        QTest::qWait(20);
        QVERIFY(!result);  // waiting for the confirmation
        // The receiver's script is silent after the contents, so the confirmation is written by
        // hand to decide that it arrives after the cancel.
        if (confirms) fake.last->write("OK\n");
        QTRY_VERIFY(result);
        if (confirms) {
            QCOMPARE(*result, std::nullopt);
        } else {
            QCOMPARE(*result, TransferError(Code::cancelled, TransferError::kAfterLastByte));
            QCOMPARE(errorText(**result),
                     QString("Cancelled \u2014 the other device may already have everything"));
        }
    }

    // Port 0 lets the system choose a free port, and leaving the block closes the listener again.
    // What remains is a port number that was just valid and now has nobody behind it, so the
    // connection is refused.
    void nothingListening() {
        quint16 port;
        {
            QTcpServer probe;
            QVERIFY(probe.listen(QHostAddress::LocalHost, 0));
            port = probe.serverPort();
        }
        const QString file = env->folder("nolisten") + "/n.txt";
        writeFile(file, "n");
        // Once without and once with a pinned key: the refusal must be reported the same way when
        // a TLS handshake would have followed.
        for (const auto& key :
             {std::optional<QString>(), std::optional(peerIdentity->fingerprint())}) {
            const SendOutcome out = runSend({file}, port, key, true, ownIdentity);
            QCOMPARE(out.doneCalls, 1);
            QCOMPARE(out.code(), Code::refused);
        }
    }

    void emptyFilesSendHeaderOnly() {
        Timing::setScale(0.02);
        const QString dir = env->folder("empties");
        writeFile(dir + "/e1", "");
        writeFile(dir + "/e2", "");
        for (bool confirm : {true, false}) {
            FakeReceiver fake;
            fake.onHeader = kGo;
            fake.onContents = confirm ? kOk : kSilence;
            const SendOutcome out =
                runSend({dir + "/e1", dir + "/e2"}, fake.serverPort(), std::nullopt, true);
            QCOMPARE(out.doneCalls, 1);
            // Without "OK" the transfer is not done, even with nothing to send.
            QCOMPARE(out.code(), confirm ? std::nullopt : std::optional(Code::closed));
            // With a total of 0 bytes there is no share to report, so progress is never called,
            // not even with 1.0.
            QVERIFY(out.progress.isEmpty());
            QCOMPARE(fake.header->size, 0);
            // The receiver got the header's frame and not one byte after it.
            QCOMPARE(fake.received.size(), fake.frameLength);
        }
    }

    void progressOncePerPiece() {
        const QString file = env->folder("pieces") + "/big.bin";
        // Two and a half MiB make three pieces of at most 1 MiB: after the first, 1 / 2.5 = 0.4 is
        // out, after the second 0.8, and the last half piece completes 1.0. A change of the piece
        // size changes these numbers.
        const QByteArray data = patterned(5 * MiB / 2);
        writeFile(file, data);
        for (const auto& key :
             {std::optional<QString>(), std::optional(peerIdentity->fingerprint())}) {
            FakeReceiver fake(key ? peerIdentity : nullptr);
            fake.onHeader = kGo;
            fake.onContents = kOk;
            const SendOutcome out = runSend({file}, fake.serverPort(), key, true, ownIdentity);
            QVERIFY2(out.ok(), qPrintable(out.message()));
            QCOMPARE(out.progress.size(), 3);
            QCOMPARE(out.progress[0], 0.4);
            QCOMPARE(out.progress[1], 0.8);
            QCOMPARE(out.progress[2], 1.0);
            QCOMPARE(fake.content(), data);
        }
    }

    // A file that changed between listing and sending stops the transfer with what it is, after
    // the files before it (small enough to share its piece) have been sent.
    void fileChangedBeforeSending_data() {
        // The negative values are markers for the change function, not sizes; 0 is a real size and
        // empties the file.
        QTest::addColumn<qint64>("newSize");  // -1: removed, -2: replaced by a pipe
        QTest::addColumn<int>("code");
        QTest::newRow("grown") << qint64(3000 + 10) << int(Code::fileChanged);
        QTest::newRow("shrunk") << qint64(2000) << int(Code::fileChanged);
        QTest::newRow("emptied") << qint64(0) << int(Code::fileChanged);
        QTest::newRow("removed") << qint64(-1) << int(Code::readSource);
        QTest::newRow("pipe") << qint64(-2) << int(Code::fileChanged);
    }
    void fileChangedBeforeSending() {
        QFETCH(qint64, newSize);
        QFETCH(int, code);
        const QString dir = env->folder("changed");
        const QString first = dir + "/first.bin", file = dir + "/f.bin";
        writeFile(first, "first");
        writeFile(file, patterned(3000));
        FakeReceiver fake;
        fake.onHeader = kGo;
        fake.onContents = kOk;
        // runSend calls this between listing and sending. The header therefore still announces the
        // old sizes, 5 + 3000 = 3005, while the file on disk is already different.
        const auto change = [&] {  // listed already, not yet sent
            if (newSize >= 0) {
                writeFile(file, patterned(newSize));
                return;
            }
            QFile::remove(file);
            // The pipe takes the path of the removed file. Opening a pipe for reading can block
            // until someone writes to it, so the sender must notice the change of kind without
            // getting stuck.
            if (newSize == -2) QCOMPARE(::mkfifo(QFile::encodeName(file).constData(), 0600), 0);
        };
        const SendOutcome out =
            runSend({first, file}, fake.serverPort(), std::nullopt, true, nullptr, {}, change);
        QCOMPARE(out.doneCalls, 1);
        QCOMPARE(out.code(), Code(code));
        QVERIFY2(out.error->detail().startsWith(file), qPrintable(out.error->detail()));
        QCOMPARE(fake.header->size, 3005);
        // Only the file before the changed one arrives. Nothing of the changed file may follow,
        // not even the part that still matches.
        QCOMPARE(fake.content(), QByteArray("first"));
        QTRY_VERIFY(fake.peerClosed);
    }

    void fileChangedWhileSending_data() {
        QTest::addColumn<qint64>("newSize");
        QTest::addColumn<qint64>("sentBytes");  // what may arrive before the change is seen
        // After the first MiB the file grows by one byte. The second piece still reads as a full
        // MiB; the extra byte is noticed at the last piece, which is held back, so 2 MiB arrive.
        QTest::newRow("grown") << qint64(3 * MiB + 1) << qint64(2 * MiB);
        // After the first MiB the file is cut to 1.5 MiB. The second piece can no longer be filled
        // and is not sent in part, so 1 MiB arrives.
        QTest::newRow("shrunk") << qint64(3 * MiB / 2) << qint64(MiB);
    }
    // The first progress report is the signal that one piece is out and the file is in use; the
    // change is made from inside that callback, before the next piece.
    void fileChangedWhileSending() {
        QFETCH(qint64, newSize);
        QFETCH(qint64, sentBytes);
        const QString file = env->folder("changing") + "/c.bin";
        writeFile(file, patterned(3 * MiB));
        FakeReceiver fake;
        fake.onHeader = kGo;
        fake.onContents = kOk;
        bool changed = false;
        const SendOutcome out =
            runSend({file}, fake.serverPort(), std::nullopt, true, nullptr, [&](double) {
                // Later reports must not resize again: the change has to happen exactly once, at a
                // known point of the transfer.
                if (changed) return;
                changed = true;
                QVERIFY(QFile::resize(file, newSize));
            });
        QCOMPARE(out.doneCalls, 1);
        QCOMPARE(out.code(), Code::fileChanged);
        QCOMPARE(out.error->detail(), file);
        QTRY_VERIFY(fake.peerClosed);
        QCOMPARE(fake.content().size(), sentBytes);
        // Resizing keeps the bytes below the new size, so what did arrive must be the unbroken
        // start of the original file.
        QCOMPARE(fake.content(), patterned(3 * MiB).left(sentBytes));
    }
};

// Runs the slots under a QCoreApplication: the sockets and timers need an event loop but no
// display. The moc output is included below because the class with Q_OBJECT is defined in a source
// file, not in a header.
QTEST_GUILESS_MAIN(TestSender)
#include "tst_sender.moc"

// The model's received-files list, device lists and trust collections.
#include <sys/time.h>

#include <QSignalSpy>
#include <QtTest>

#include "l10n/l10n.h"
#include "modelfixture.h"
#include "testenv.h"
#include "util/timing.h"

namespace {

// Writes a file with a chosen modification time, replacing what was there, since WriteOnly
// truncates. The folder must exist already. A QVERIFY that fails in here records the failure but
// returns only from this helper, so the calling test goes on.
void touch(const QString& path, const QByteArray& content, const QDateTime& modified) {
    QFile file(path);
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.write(content);
    file.close();
    // The time is set on a second opening, after close has flushed the content: data written out
    // later would move the modification time to now again. ReadWrite keeps the content, where
    // WriteOnly would empty the file.
    QVERIFY(file.open(QIODevice::ReadWrite));
    QVERIFY(file.setFileTime(modified, QFileDevice::FileModificationTime));
}

// The marker text tells a file that cannot be opened from one that is empty, so a comparison with
// expected content fails visibly.
QByteArray readAll(const QString& path) {
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("<missing>");
}

}  // namespace

// Each test lays out files or settings first and starts an AppModel afterwards, because much of
// what is checked is read at start. The tests share one data folder but take a numbered subfolder
// each from the counter, so one test's files and settings do not reach another's.
class TestModelLists : public QObject {
    Q_OBJECT

    TestEnv env;
    // Raised before use, so the first folder is rig1. Every data row needs a number of its own
    // too, as rows of one test would otherwise find the files of the row before.
    int counter = 0;
    // Shared by the platforms newPlatform makes. Services published here by a test are not
    // withdrawn at its end, so a test that counts peers exactly over several rows needs a network
    // of its own, as peerForName has.
    DnsSd::FakeNetwork network;

    std::shared_ptr<TestPlatform> newPlatform() {
        return std::make_shared<TestPlatform>(env.folder(QString("rig%1").arg(++counter)),
                                              &network);
    }

private slots:
    // QtTest runs this before every test function and every data row, so language and time scale
    // are the same whatever ran before.
    void init() {
        L::lang = "en";
        Timing::setScale(0.01);
    }

    void formatBytes_data() {
        QTest::addColumn<qint64>("bytes");
        QTest::addColumn<QString>("text");
        QTest::newRow("0") << qint64(0) << "0 B";
        QTest::newRow("999") << qint64(999) << "999 B";
        QTest::newRow("1000") << qint64(1000) << "1.0 KB";
        // 1.25 is exact in binary, a true tie: rounding half to even would give 1.2, so this row
        // pins rounding half up.
        QTest::newRow("1250 tie goes up") << qint64(1250) << "1.3 KB";
        QTest::newRow("1536") << qint64(1536) << "1.5 KB";
        // The number of decimals is chosen before rounding: 9.999 is below 10, gets one decimal
        // and becomes 10.0, while 10000 bytes already count as 10 and get none.
        QTest::newRow("9999") << qint64(9999) << "10.0 KB";
        QTest::newRow("10000") << qint64(10000) << "10 KB";
        QTest::newRow("12500") << qint64(12500) << "13 KB";
        // The unit is chosen before rounding as well: 999999 bytes are below a million, stay in
        // KB, and 999.999 rounds to 1000 KB rather than 1.0 MB.
        QTest::newRow("999999") << qint64(999999) << "1000 KB";
        QTest::newRow("1000000") << qint64(1000000) << "1.0 MB";
        QTest::newRow("999999999") << qint64(999999999) << "1000 MB";
        QTest::newRow("2.5 GB") << qint64(2500000000LL) << "2.5 GB";
        // TB is the largest unit, so the number grows instead: 5e18 / 1e12 = 5000000.
        QTest::newRow("5000 TB") << qint64(5000000000000000000LL) << "5000000 TB";
        QTest::newRow("5e15") << qint64(5000000000000000LL) << "5000 TB";
        // Below zero no unit is chosen by size; even -123456 in the next row stays in plain bytes.
        QTest::newRow("negative") << qint64(-5) << "-5 B";
        QTest::newRow("large negative") << qint64(-123456) << "-123456 B";
    }
    void formatBytes() {
        QFETCH(qint64, bytes);
        // The leading :: is needed, as this slot has the same name as the free function and would
        // hide it.
        QTEST(::formatBytes(bytes), "text");
    }

    void orderedMapJson_data() {
        QTest::addColumn<QString>("text");
        QTest::addColumn<bool>("valid");
        QTest::addColumn<QString>("compact");
        QTest::newRow("empty") << "{}" << true << "{}";
        // The keys come back as b, a, the order they were written in; a QJsonObject would sort
        // them.
        QTest::newRow("spaces and order")
            << " { \"b\" : \"1\" , \"a\":\"2\" } " << true << "{\"b\":\"1\",\"a\":\"2\"}";
        QTest::newRow("escapes") << "{\"q\\\"x\":\"\\u00e9\\n\"}" << true
                                 << "{\"q\\\"x\":\"é\\n\"}";
        QTest::newRow("array") << "[\"a\"]" << false << "";
        // Values have to be strings. One value of another type refuses the whole text rather than
        // dropping that entry.
        QTest::newRow("number value") << "{\"a\":1}" << false << "";
        QTest::newRow("null value") << "{\"a\":null}" << false << "";
        QTest::newRow("not json") << "{a:b}" << false << "";
        QTest::newRow("empty text") << "" << false << "";
    }
    void orderedMapJson() {
        QFETCH(QString, text);
        QFETCH(bool, valid);
        const auto map = OrderedMap::fromJson(text);
        QCOMPARE(map.has_value(), valid);
        // Checked only for valid rows: a refused text gives no map to dereference, and the empty
        // third column of those rows is a filler.
        if (valid) QTEST(map->toJson(), "compact");
    }

    void inboxScan() {
        auto platform = newPlatform();
        const QString save = platform->saveDir();
        QDir().mkpath(save);
        const QDateTime now = QDateTime::currentDateTime();
        touch(save + "/older.txt", "12345", now.addSecs(-3600));
        // The hidden file gets the newest time, so it would come first in the list if the scan did
        // not leave it out.
        touch(save + "/.hidden", "x", now);
        QDir().mkpath(save + "/newer");
        // QFile does not open folders, so touch cannot date one; utimes does, taking the access
        // time first and the modification time second. At 60 seconds old the folder sorts before
        // older.txt, which is 3600 seconds old.
        const struct timeval times[2] = {{now.toSecsSinceEpoch() - 60, 0},
                                         {now.toSecsSinceEpoch() - 60, 0}};
        QCOMPARE(::utimes(QFile::encodeName(save + "/newer").constData(), times), 0);
        AppModel model(platform);
        QVERIFY(model.start());
        QCOMPARE(model.inbox().size(), 2);
        QCOMPARE(model.inbox()[0].path, save + "/newer");
        QVERIFY(model.inbox()[0].isDir);
        // A folder is listed with size 0, and without a stored sender the name stays empty.
        QCOMPARE(model.inbox()[0].size, 0);
        QCOMPARE(model.inbox()[0].from, QString());
        QCOMPARE(model.inbox()[1].path, save + "/older.txt");
        QCOMPARE(model.inbox()[1].size, 5);
        QVERIFY(!model.inbox()[1].isDir);
    }

    // The file of senders may be damaged or written by someone else: what does not look right in
    // it is left out, the rest is used, and it is written again without what was left out.
    void sendersFileReadWithSuspicion_data() {
        QTest::addColumn<QByteArray>("content");
        QTest::addColumn<QString>("fromA");
        QTest::addColumn<QString>("fromB");
        // A sender name of 300 characters, more than the reader accepts. The same letters are
        // looked for later in the rewritten file.
        const QByteArray tooLong(300, 'x');
        QTest::newRow("good") << QByteArray(R"({"v":1,"items":[{"name":"a.txt","from":"Alpha"},)"
                                            R"({"name":"b.txt","from":"Beta"}]})")
                              << "Alpha"
                              << "Beta";
        QTest::newRow("not JSON") << QByteArray("{\"v\":1,\"items\":[{\"name\":\"a.t") << ""
                                  << "";
        QTest::newRow("a list") << QByteArray(R"([{"name":"a.txt","from":"Alpha"}])") << ""
                                << "";
        QTest::newRow("another version")
            << QByteArray(R"({"v":2,"items":[{"name":"a.txt","from":"Alpha"}]})") << ""
            << "";
        QTest::newRow("items not a list")
            << QByteArray(R"({"v":1,"items":{"name":"a.txt","from":"Alpha"}})") << ""
            << "";
        // Only a.txt from Alpha survives: the earlier a.txt entry with a number as sender is
        // skipped without spoiling the good one. Both b.txt entries fall out, one for an empty
        // sender and one for the long one, and gone.txt because the save folder holds no such
        // file.
        QTest::newRow("bad entries among good")
            << QByteArray(R"({"v":1,"items":[5,"a.txt",null,{"name":"../a.txt","from":"X"},)"
                          R"({"name":"a.txt","from":7},{"name":"a.txt","from":"Alpha"},)"
                          R"({"name":".hidden","from":"X"},{"name":"x/b.txt","from":"X"},)"
                          R"({"name":"b.txt","from":""},{"name":"b.txt","from":")" +
                          tooLong + R"("},{"name":"gone.txt","from":"X"}]})")
            << "Alpha"
            << "";
        QTest::newRow("the last entry of a name counts")
            << QByteArray(R"({"v":1,"items":[{"name":"a.txt","from":"Old"},)"
                          R"({"name":"a.txt","from":"Alpha"}]})")
            << "Alpha"
            << "";
        // The spaces after the closing brace are still valid JSON, so this row fails for its size
        // alone: 2 << 20 adds 2097152 bytes to an entry that would otherwise give Alpha.
        QTest::newRow("too large")
            << (QByteArray(R"({"v":1,"items":[{"name":"a.txt","from":"Alpha"}]})") +
                QByteArray(2 << 20, ' '))
            << ""
            << "";
    }
    void sendersFileReadWithSuspicion() {
        QFETCH(QByteArray, content);
        QFETCH(QString, fromA);
        QFETCH(QString, fromB);
        auto platform = newPlatform();
        const QString save = platform->saveDir();
        QDir().mkpath(save);
        const QDateTime now = QDateTime::currentDateTime();
        // Ten against twenty seconds of age puts a.txt at index 0 and b.txt at index 1, which the
        // checks on the list rely on.
        touch(save + "/a.txt", "a", now.addSecs(-10));
        touch(save + "/b.txt", "b", now.addSecs(-20));
        QDir().mkpath(platform->appSupportFolder());
        const QString file = platform->appSupportFolder() + "/senders.json";
        touch(file, content, now);
        {
            AppModel model(platform);
            QVERIFY(model.start(false));
            QCOMPARE(model.sendersFile(), file);
            QCOMPARE(model.inbox().size(), 2);
            QCOMPARE(model.inbox()[0].from, fromA);
            QCOMPARE(model.inbox()[1].from, fromB);
        }
        const QByteArray kept = readAll(file);
        // In the too large row the file began with over two million bytes, so a small size shows
        // that it was replaced and not just ignored.
        QVERIFY(kept.size() < 1000);
        for (const char* bad : {"gone.txt", "..", "hidden", "Old", "xxxx"})
            QVERIFY2(!kept.contains(bad), bad);
        // What was kept reads the same again.
        AppModel again(platform);
        QVERIFY(again.start(false));
        QCOMPARE(again.inbox()[0].from, fromA);
        QCOMPARE(again.inbox()[1].from, fromB);
    }

    void inboxKeepsTheNewest40() {
        auto platform = newPlatform();
        const QString save = platform->saveDir();
        QDir().mkpath(save);
        const QDateTime now = QDateTime::currentDateTime();
        // f00 is the newest and f44, 4400 seconds old, the oldest. With room for 40 the list ends
        // at f39 and f40 to f44 are left out. The two-digit padding makes the names match the
        // order.
        for (int i = 0; i < 45; ++i)
            touch(save + QString("/f%1").arg(i, 2, 10, QChar('0')), "x", now.addSecs(-100 * i));
        AppModel model(platform);
        QVERIFY(model.start());
        QCOMPARE(model.inbox().size(), 40);
        QCOMPARE(model.inbox().first().path, save + "/f00");
        QCOMPARE(model.inbox().last().path, save + "/f39");
    }

    void deleteRemovesFromDiskAndList() {
        auto platform = newPlatform();
        const QString save = platform->saveDir();
        QDir().mkpath(save + "/album/inner");
        touch(save + "/album/inner/a.jpg", "jpg", QDateTime::currentDateTime());
        touch(save + "/note.txt", "n", QDateTime::currentDateTime().addSecs(-10));
        AppModel model(platform);
        QVERIFY(model.start());
        QCOMPARE(model.inbox().size(), 2);
        // Created after start, so the counts below are those of the deletions alone: one signal
        // for each.
        QSignalSpy spy(&model, &AppModel::changed);

        // A copy, because deleteItem changes the list the item comes from.
        const InboxItem folder = model.inbox()[0];
        QVERIFY(folder.isDir);
        model.deleteItem(folder);
        QVERIFY(!QFileInfo::exists(save + "/album"));
        QCOMPARE(model.inbox().size(), 1);
        QCOMPARE(spy.count(), 1);

        // Already gone from disk: the entry still leaves the list.
        const InboxItem note = model.inbox()[0];
        QVERIFY(QFile::remove(note.path));
        model.deleteItem(note);
        QCOMPARE(model.inbox().size(), 0);
        QCOMPARE(spy.count(), 2);
    }

    // Items that another program deletes or moves out of the save folder leave the list while
    // the app runs; what stays is untouched.
    void removedElsewhereLeavesTheList() {
        auto platform = newPlatform();
        const QString save = platform->saveDir();
        QDir().mkpath(save);
        const QDateTime now = QDateTime::currentDateTime();
        touch(save + "/kept.txt", "k", now.addSecs(-30));
        touch(save + "/deleted.txt", "d", now.addSecs(-20));
        touch(save + "/moved.txt", "m", now.addSecs(-10));
        AppModel model(platform);
        QVERIFY(model.start());
        QCOMPARE(model.inbox().size(), 3);
        QSignalSpy spy(&model, &AppModel::changed);
        QVERIFY(QFile::remove(save + "/deleted.txt"));
        QVERIFY(QFile::rename(save + "/moved.txt", platform->root + "/moved.txt"));
        // The model learns of the removals through the event loop, some time after they happen, so
        // the test has to wait instead of comparing at once.
        QTRY_COMPARE(model.inbox().size(), 1);
        QCOMPARE(model.inbox().first().path, save + "/kept.txt");
        // Two removals may be noticed together or one by one, so the number of signals is not
        // fixed.
        QVERIFY(spy.count() >= 1);
    }

    // Deleting from the window moves the item to the desktop's trash, from which undo brings it
    // back to its place and to the list; a place taken since is never overwritten.
    void trashAndUndo() {
        auto platform = newPlatform();
        const QString save = platform->saveDir();
        QDir().mkpath(save + "/album");
        touch(save + "/album/a.jpg", "jpg", QDateTime::currentDateTime());
        touch(save + "/note.txt", "n", QDateTime::currentDateTime().addSecs(-10));
        AppModel model(platform);
        QVERIFY(model.start());
        QCOMPARE(model.inbox().size(), 2);

        const InboxItem folder = model.inbox()[0];
        const std::optional<QString> inTrash = model.trashItem(folder);
        QVERIFY(inTrash && !inTrash->isEmpty());
        QVERIFY(!QFileInfo::exists(save + "/album"));
        QVERIFY(QFileInfo::exists(*inTrash + "/a.jpg"));
        QVERIFY(inTrash->startsWith(env.root));  // this test's own trash, in its data folder
        QCOMPARE(model.inbox().size(), 1);

        QVERIFY(model.restoreItem(folder, *inTrash));
        QVERIFY(QFileInfo::exists(save + "/album/a.jpg"));
        QVERIFY(!QFileInfo::exists(*inTrash));
        QCOMPARE(model.inbox().size(), 2);
        QCOMPARE(model.inbox()[0].path, folder.path);
        // The desktop's trash keeps an item under files and a record of its origin under info
        // beside it. Restoring must take the record away too, or the trash would list an item that
        // is gone.
        QVERIFY(QDir(QFileInfo(*inTrash).absolutePath() + "/../info").isEmpty());

        // Its place taken meanwhile: it stays in the trash.
        const InboxItem note = model.inbox()[1];
        const std::optional<QString> noteInTrash = model.trashItem(note);
        QVERIFY(noteInTrash && !noteInTrash->isEmpty());
        // Puts another file at the old place before the undo. Restoring must then fail and leave
        // both: the new content where it is, the old one still in the trash.
        touch(save + "/note.txt", "newer", QDateTime::currentDateTime());
        QVERIFY(!model.restoreItem(note, *noteInTrash));
        QCOMPARE(readAll(save + "/note.txt"), QByteArray("newer"));
        QVERIFY(QFileInfo::exists(*noteInTrash));
    }

    // A received folder that is a symbolic link: deleting it removes the link, never what it
    // points to; links inside a deleted folder are removed, not followed. Nothing outside the
    // save folder is ever deleted, not even through an item that names a path outside it.
    void deleteNeverReachesOutsideTheSaveFolder() {
        auto platform = newPlatform();
        const QString save = platform->saveDir();
        const QString outside = platform->root + "/precious";
        QDir().mkpath(outside + "/sub");
        touch(outside + "/keep.txt", "keep", QDateTime::currentDateTime());
        touch(outside + "/sub/also.txt", "also", QDateTime::currentDateTime());
        QDir().mkpath(save + "/real");
        QVERIFY(QFile::link(outside, save + "/linked"));
        QVERIFY(QFile::link(outside, save + "/real/inner-link"));
        AppModel model(platform);
        QVERIFY(model.start());
        QCOMPARE(model.inbox().size(), 2);
        // Looks an item up by path, as the order of the two folders is not fixed by their times. A
        // name not listed gives an empty item, whose isDir would fail the check on the link.
        const auto find = [&](const QString& name) {
            for (const InboxItem& item : model.inbox())
                if (item.path == save + "/" + name) return item;
            return InboxItem{};
        };

        const InboxItem link = find("linked");
        QVERIFY(link.isDir);  // listed as what it points to
        model.deleteItem(link);
        // isSymLink looks at the link itself, where exists would follow it and report on the
        // folder it points to.
        QVERIFY(!QFileInfo(save + "/linked").isSymLink());
        model.deleteItem(find("real"));
        QVERIFY(!QFileInfo::exists(save + "/real"));
        model.deleteItem(InboxItem{outside + "/keep.txt", "", {}, 4, false});
        // As text this path begins with the save folder, yet it climbs out of it, so comparing the
        // beginning of the raw path would not be enough to refuse it.
        model.deleteItem(InboxItem{save + "/../../precious", "", {}, 0, true});
        QCOMPARE(model.inbox().size(), 0);
        QCOMPARE(readAll(outside + "/keep.txt"), QByteArray("keep"));
        QCOMPARE(readAll(outside + "/sub/also.txt"), QByteArray("also"));
        QVERIFY(QFileInfo::exists(save));
    }

    void nearbyPeersAndDevices() {
        auto platform = newPlatform();
        {
            // The block ends the QSettings object, which writes its values to the file, before the
            // model reads them.
            QSettings s(platform->settingsPath(), QSettings::IniFormat);
            s.setValue("myDevices", QStringList{"B", "D"});
            s.setValue("receiveMode", "off");
        }
        AppModel model(platform);
        QVERIFY(model.start());
        QCOMPARE(model.myDevices(), (QStringList{"B", "D"}));
        network.publishExternal("A", "127.0.0.1", 1000, {{"v", "4"}, {"n", "A"}});
        network.publishExternal("B1", "127.0.0.1", 1001, {{"v", "4"}, {"n", "B"}});
        network.publishExternal("B2", "127.0.0.1", 1002, {{"v", "4"}, {"n", "B"}});
        network.publishExternal("C", "127.0.0.1", 1003, {{"v", "4"}, {"n", "C"}});
        QTRY_COMPARE(model.peers().size(), 4);
        QStringList nearby;
        for (const Peer& p : model.nearbyPeers()) nearby << p.name;
        // The row "B" stands for one device of that name; the other B is another device and
        // stays in sight.
        QCOMPARE(nearby, (QStringList{"A", "B", "C"}));
        // The ports tell the two devices named B apart: the row took the one on 1001, so the one
        // on 1002 is left. D has no peer on the network and changes nothing here.
        QCOMPARE(model.nearbyPeers().at(1).port, 1002);

        QSignalSpy spy(&model, &AppModel::changed);
        model.addDevice("B");  // already there
        QCOMPARE(spy.count(), 0);
        model.addDevice("A");
        QCOMPARE(spy.count(), 1);
        QCOMPARE(model.myDevices(), (QStringList{"B", "D", "A"}));
        model.removeDevice("nobody");  // rewrites unchanged and notifies
        QCOMPARE(spy.count(), 2);
        model.removeDevice("B");
        QCOMPARE(model.myDevices(), (QStringList{"D", "A"}));
        QSettings s(platform->settingsPath(), QSettings::IniFormat);
        QCOMPARE(s.value("myDevices").toStringList(), (QStringList{"D", "A"}));
        nearby.clear();
        for (const Peer& p : model.nearbyPeers()) nearby << p.name;
        // With A now in the list and B out of it, A is hidden and both devices named B are in
        // sight again.
        QCOMPARE(nearby, (QStringList{"B", "B", "C"}));
    }

    // Which device a name stands for when several show it: the pinned key decides; without a
    // pin a single device does; otherwise it is ambiguous (and nobody, where the pinned device
    // is not among them).
    void peerForName_data() {
        QTest::addColumn<QStringList>("keys");  // of the devices named "ubuntu", "-" for none
        QTest::addColumn<QString>("pinned");
        QTest::addColumn<int>("chosen");  // index into keys, -1 for none
        QTest::addColumn<bool>("ambiguous");
        const QString a(64, 'a'), b(64, 'b'), c(64, 'c');
        QTest::newRow("none") << QStringList{} << "" << -1 << false;
        QTest::newRow("one, no pin") << QStringList{a} << "" << 0 << false;
        QTest::newRow("one, pinned") << QStringList{a} << a << 0 << false;
        // The only device of that name is still chosen although its key differs from the pin; the
        // match reports neither a miss nor ambiguity.
        QTest::newRow("one, key changed") << QStringList{b} << a << 0 << false;
        QTest::newRow("two, one pinned") << QStringList{b, a} << a << 1 << false;
        // Ambiguous does not mean empty: the first device is still given, together with the flag.
        // Only when the pinned device is away, as in the last row, does the match hold no peer.
        QTest::newRow("two, no pin") << QStringList{a, b} << "" << 0 << true;
        QTest::newRow("two, without keys") << QStringList{"-", "-"} << "" << 0 << true;
        QTest::newRow("two, pinned one away") << QStringList{b, c} << a << -1 << true;
    }
    void peerForName() {
        QFETCH(QStringList, keys);
        QFETCH(QString, pinned);
        QFETCH(int, chosen);
        QFETCH(bool, ambiguous);
        // A network for this row alone, since the rows publish the same service names and the
        // number of peers is compared exactly.
        DnsSd::FakeNetwork lan;
        auto platform =
            std::make_shared<TestPlatform>(env.folder(QString("rig%1").arg(++counter)), &lan);
        {
            QSettings s(platform->settingsPath(), QSettings::IniFormat);
            s.setValue("receiveMode", "off");
            if (!pinned.isEmpty())
                s.setValue("knownKeys", QString("{\"ubuntu\":\"%1\"}").arg(pinned));
        }
        AppModel model(platform);
        model.start();
        for (int i = 0; i < keys.size(); ++i) {
            DnsSd::TxtRecord txt{{"v", "4"}, {"n", "ubuntu"}};
            if (keys[i] != "-") txt.append({"k", keys[i]});
            // The port carries the index into keys, 2000 for the first, so that the chosen peer
            // can be turned back into an index below.
            lan.publishExternal(QString("ubuntu #%1").arg(i + 1), "127.0.0.1", quint16(2000 + i),
                                txt);
        }
        lan.publishExternal("other", "127.0.0.1", 3000, {{"v", "4"}, {"n", "other"}});
        QTRY_COMPARE(model.peers().size(), keys.size() + 1);
        const AppModel::NameMatch match = model.peerForName("ubuntu");
        QCOMPARE(match.ambiguous, ambiguous);
        QCOMPARE(match.peer ? match.peer->port - 2000 : -1, chosen);
        // In "My devices", the name's row stands for that device; every other is nearby.
        model.addDevice("ubuntu");
        // The extra one is the device named other. With two devices and no pin, 2 + 1 - 1 = 2 stay
        // nearby; with the pinned one away nothing is taken out and all 3 do.
        QCOMPARE(model.nearbyPeers().size(), keys.size() + 1 - (chosen >= 0 ? 1 : 0));
    }
    // A device's former name is shown for two weeks after its rename and then no more; an entry
    // of the stored names that does not look right is left out.
    void formerNamesFade_data() {
        QTest::addColumn<QString>("stored");
        QTest::addColumn<QString>("shown");
        const qint64 now = QDateTime::currentMSecsSinceEpoch();
        const qint64 day = 24LL * 3600 * 1000;
        QTest::newRow("yesterday")
            << QString("{\"k1\":{\"name\":\"Bob\",\"at\":%1}}").arg(now - day) << "Bob";
        QTest::newRow("fifteen days ago")
            << QString("{\"k1\":{\"name\":\"Bob\",\"at\":%1}}").arg(now - 15 * day) << "";
        QTest::newRow("no time") << "{\"k1\":{\"name\":\"Bob\"}}"
                                 << "";
        QTest::newRow("not an object") << "{\"k1\":\"Bob\"}"
                                       << "";
        QTest::newRow("not JSON") << "{k1"
                                  << "";
    }
    void formerNamesFade() {
        QFETCH(QString, stored);
        QFETCH(QString, shown);
        auto platform = newPlatform();
        // The temporary object is destroyed at the end of the statement, which writes the value
        // before the store opens the same file.
        QSettings(platform->settingsPath(), QSettings::IniFormat).setValue("formerNames", stored);
        SettingsStore store([platform] { return platform->openSettings(); });
        QVERIFY(store.open());
        TrustStore trust;
        trust.load(store);
        // No name and an empty name compare alike here, so the rows can use an empty string for a
        // name that has faded or was refused.
        QCOMPARE(trust.formerName("k1", QDateTime::currentDateTime()).value_or(QString()), shown);
    }

    void trustedDisplay() {
        auto platform = newPlatform();
        const QString k1 = QString(64, 'a');
        // This key has no stored name, so its first eight characters, 01234567, stand for it. The
        // key "short" has fewer than eight and is shown whole.
        const QString k2 = "0123456789" + QString(54, 'b');
        {
            QSettings s(platform->settingsPath(), QSettings::IniFormat);
            s.setValue("trusted", QStringList{k1, k2, "short"});
            s.setValue("trustedNames", QString("{\"%1\":\"Office\"}").arg(k1));
            s.setValue("receiveMode", "off");
        }
        AppModel model(platform);
        QVERIFY(model.start());
        QCOMPARE(model.trustedDisplay(), QString("Office, 01234567, short"));
    }

    void clearTrustedSurvivesRestart() {
        auto platform = newPlatform();
        {
            QSettings s(platform->settingsPath(), QSettings::IniFormat);
            s.setValue("trusted", QStringList{"k"});
            s.setValue("trustedNames", "{\"k\":\"Office\"}");
            s.setValue("knownKeys", "{\"Desk\":\"k2\"}");
            s.setValue("receiveMode", "off");
        }
        {
            AppModel model(platform);
            QVERIFY(model.start());
            // No myDevices value was stored, so the list is filled from the names in knownKeys.
            QCOMPARE(model.myDevices(), QStringList{"Desk"});
            QSignalSpy spy(&model, &AppModel::changed);
            model.clearTrusted();
            QCOMPARE(spy.count(), 1);
            QVERIFY(model.trusted().isEmpty());
            QVERIFY(model.myDevices().isEmpty());
            QCOMPARE(model.trustedDisplay(), QString());
        }
        QSettings s(platform->settingsPath(), QSettings::IniFormat);
        // The emptied list has to be stored as a value of its own: where it is absent, the list is
        // filled from knownKeys, as the first start above showed.
        QVERIFY(s.contains("myDevices"));
        QCOMPARE(s.value("trustedNames").toString(), QString("{}"));
        QCOMPARE(s.value("knownKeys").toString(), QString("{}"));
        AppModel again(platform);
        QVERIFY(again.start());
        QVERIFY(again.myDevices().isEmpty());
        QVERIFY(again.knownKeys().isEmpty());
        QVERIFY(again.trusted().isEmpty());
    }
};

// Runs with a QCoreApplication only, so these tests need no display.
QTEST_GUILESS_MAIN(TestModelLists)
#include "tst_model_lists.moc"

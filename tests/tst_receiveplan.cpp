// Where a receipt's items go, decided from the header alone (no socket, no file system), and
// whether the save folder has room for them.
#include <QJsonDocument>
#include <QTemporaryDir>
#include <QtTest>

#include "protocol/destination.h"
#include "protocol/receiveplan.h"

namespace {

// "name:f" for a file top, "name:d" for a folder; "top/path" for folders; "top/path=size" for
// files, with top -1 for a left-out entry and an empty path for a single file.
QStringList describe(const ReceivePlan& plan) {
    // The output order is fixed: tops, then folders, then files, then the total. An expected list
    // therefore names folders before files even where the header mixes them. The number before the
    // slash is an index into plan.tops.
    QStringList out;
    for (const ReceivePlan::Top& top : plan.tops) out << top.name + (top.folder ? ":d" : ":f");
    for (const ReceivePlan::Folder& folder : plan.folders)
        out << QString("%1/%2").arg(folder.top).arg(folder.path);
    for (const ReceivePlan::File& file : plan.files)
        out << QString("%1/%2=%3").arg(file.top).arg(file.path).arg(file.size);
    out << QString("total %1").arg(plan.total);
    return out;
}

}  // namespace

// Most cases push a JSON header through FileHeader::fromBytes and ReceivePlan::make, then compare
// the whole plan as text, so an extra or reordered entry fails as surely as a wrong one. The later
// cases add fit() for the drive's names and Destination::check for name length and room.
class TestReceivePlan : public QObject {
    Q_OBJECT

private slots:
    // Qt Test runs this before plan() and then calls plan() once for each row. The column names
    // and types have to match the QFETCH lines there.
    void plan_data() {
        QTest::addColumn<QByteArray>("header");
        QTest::addColumn<QStringList>("expected");
        QTest::newRow("single file")
            << QByteArray(R"({"v":3,"name":"report.pdf","size":120,"from":"A"})")
            << QStringList{"report.pdf:f", "0/=120", "total 120"};
        // The path before the last component is dropped and the leading dot gets a prefix:
        // "../../etc/.env" becomes "file_.env", with nothing left that leads out of the save
        // folder.
        QTest::newRow("single file, name cleaned")
            << QByteArray(R"({"v":3,"name":"../../etc/.env","size":5,"from":"A"})")
            << QStringList{"file_.env:f", "0/=5", "total 5"};
        // The file's own size stays 0 while the plan's total is 1, so the total is not simply the
        // sum of the sizes here.
        QTest::newRow("empty single file")
            << QByteArray(R"({"v":3,"name":"e","size":0,"from":"A"})")
            << QStringList{"e:f", "0/=0", "total 1"};
        // A size of -9 is taken as 0, and from there the result is the same as for an empty file,
        // total 1.
        QTest::newRow("negative size") << QByteArray(R"({"v":3,"name":"n","size":-9,"from":"A"})")
                                       << QStringList{"n:f", "0/=0", "total 1"};
        // The folder entries "2024" and "empty" are listed apart from the files, which is how an
        // empty folder survives. The total is 3 + 4 = 7.
        QTest::newRow("folder") << QByteArray(
                                       R"({"v":3,"name":"Photos","size":7,"from":"A","files":[)"
                                       R"({"p":"2024","s":0,"d":true},{"p":"2024/a.jpg","s":3},)"
                                       R"({"p":"b.jpg","s":4},{"p":"empty","s":0,"d":true}]})")
                                << QStringList{"Photos:d",       "0/2024",    "0/empty",
                                               "0/2024/a.jpg=3", "0/b.jpg=4", "total 7"};
        // A refused file stays in the list with top -1 and its size, so the entries after it still
        // line up with their bytes. A refused folder, "sub/..", has no bytes and leaves no entry.
        // Only ok.txt counts towards the total: 2, not the header's 9.
        QTest::newRow("folder with unsafe entries left out, bytes kept in line")
            << QByteArray(R"({"v":3,"name":"Box","size":9,"from":"A","files":[)"
                          R"({"p":"../evil","s":4},{"p":"ok.txt","s":2},{"p":"a:b","s":3},)"
                          R"({"p":"sub/..","s":0,"d":true}]})")
            << QStringList{"Box:d", "-1/=4", "0/ok.txt=2", "-1/=3", "total 2"};
        // Each distinct first path component becomes a top, numbered in order of appearance: a.txt
        // is 0, pics is 1, "notes 2.txt" is 2. That component is cut from the path, so
        // "pics/x.png" becomes "1/x.png". The header's "3 items" names nothing on disk.
        QTest::newRow("batch side by side")
            << QByteArray(R"({"v":4,"name":"3 items","size":6,"from":"A","batch":true,"files":[)"
                          R"({"p":"a.txt","s":1},{"p":"pics","s":0,"d":true},)"
                          R"({"p":"pics/x.png","s":2},{"p":"notes 2.txt","s":3}]})")
            << QStringList{"a.txt:f",   "pics:d", "notes 2.txt:f", "0/=1",
                           "1/x.png=2", "2/=3",   "total 6"};
        QTest::newRow("batch: top names are cleaned as a single item's")
            << QByteArray(R"({"v":3,"name":"2 items","size":3,"from":"A","batch":true,"files":[)"
                          R"({"p":".env","s":1},{"p":".config/x","s":2}]})")
            << QStringList{"file_.env:f", "file_.config:d", "0/=1", "1/x=2", "total 3"};
        // The later explicit "docs" entry adds neither a second top nor a folder entry, since the
        // top already stands for it. The parent "in" is not listed as a folder either: it shows
        // only in the path of its file.
        QTest::newRow("batch: a parent seen first through its child is a folder")
            << QByteArray(R"({"v":3,"name":"2 items","size":1,"from":"A","batch":true,"files":[)"
                          R"({"p":"docs/in/a","s":1},{"p":"docs","s":0,"d":true}]})")
            << QStringList{"docs:d", "0/in/a=1", "total 1"};
        QTest::newRow("files without batch is one folder named by the header")
            << QByteArray(R"({"v":3,"name":"2 items","size":2,"from":"A","files":[)"
                          R"({"p":"a","s":1},{"p":"b","s":1}]})")
            << QStringList{"2 items:d", "0/a=1", "0/b=1", "total 2"};
        QTest::newRow("batch without files is a single file")
            << QByteArray(R"({"v":3,"name":"x","size":2,"from":"A","batch":true})")
            << QStringList{"x:f", "0/=2", "total 2"};
        // The sum stops at the largest qint64 instead of wrapping to a negative number, while each
        // file keeps its own exact size.
        QTest::newRow("sizes that overflow saturate")
            << QByteArray(R"({"v":3,"name":"big","size":0,"from":"A","files":[)"
                          R"({"p":"a","s":9223372036854775807},{"p":"b","s":5}]})")
            << QStringList{"big:d", "0/a=9223372036854775807", "0/b=5",
                           "total 9223372036854775807"};
    }
    void plan() {
        QFETCH(QByteArray, header);
        QFETCH(QStringList, expected);
        const auto h = FileHeader::fromBytes(header);
        // QVERIFY returns from the test when the header does not parse, so the dereference below
        // is reached only with a value.
        QVERIFY(h);
        QCOMPARE(describe(ReceivePlan::make(*h)), expected);
    }

    // Names fitted to the save folder's drive: what it refuses mapped, what it takes for one
    // name numbered apart within the folder (the first keeps its name), a folder's new name
    // followed by everything below it.
    void fit_data() {
        QTest::addColumn<QByteArray>("header");
        QTest::addColumn<bool>("windows");
        QTest::addColumn<bool>("foldsCase");
        QTest::addColumn<QStringList>("expected");
        QTest::addColumn<int>("renamedInside");
        const QByteArray caseFolder = R"({"v":3,"name":"Set","size":2,"from":"A","files":[)"
                                      R"({"p":"a.txt","s":1},{"p":"A.txt","s":1}]})";
        // The number goes before the extension, "A 2.txt", so the file keeps its type. The later
        // entry is the one that changes.
        QTest::newRow("case, folding")
            << caseFolder << false << true
            << QStringList{"Set:d", "0/a.txt=1", "0/A 2.txt=1", "total 2"} << 1;
        QTest::newRow("case, not folding")
            << caseFolder << false << false
            << QStringList{"Set:d", "0/a.txt=1", "0/A.txt=1", "total 2"} << 0;
        // Tops are numbered apart just as names inside a folder are, but renamedInside stays 0
        // because it does not count a renamed top.
        QTest::newRow("batch tops, folding")
            << QByteArray(R"({"v":3,"name":"2 items","size":2,"from":"A","batch":true,"files":[)"
                          R"({"p":"a.txt","s":1},{"p":"A.TXT","s":1}]})")
            << false << true << QStringList{"a.txt:f", "A 2.TXT:f", "0/=1", "1/=1", "total 2"} << 0;
        // Both names read "café": one has a single code point for the last letter, the other an
        // "e" and a combining accent. Their bytes sit in an ordinary string literal because a raw
        // one would not interpret the \x escapes.
        QTest::newRow("composed and decomposed, folding")
            << QByteArray(R"({"v":3,"name":"C","size":2,"from":"A","files":[)"
                          "{\"p\":\"caf\xc3\xa9\",\"s\":1},{\"p\":\"cafe\xcc\x81\",\"s\":1}]}")
            << false << true
            << QStringList{"C:d", QString::fromUtf8("0/caf\xc3\xa9=1"),
                           QString::fromUtf8("0/cafe\xcc\x81 2=1"), "total 2"}
            << 1;
        // Mapping comes before the check for clashes: "why_" is allowed as it stands, but "why?"
        // has already become "why_", so it turns into "why_ 2". The five renames are why?,
        // CON.txt, star*, dots... and why_; the top "Odd?" is not among them.
        QTest::newRow("refused names, windows")
            << QByteArray(R"({"v":3,"name":"Odd?","size":4,"from":"A","files":[)"
                          R"({"p":"why?","s":0,"d":true},{"p":"why?/CON.txt","s":1},)"
                          R"({"p":"star*","s":1},{"p":"dots...","s":1},{"p":"why_","s":1}]})")
            << true << true
            << QStringList{"Odd_:d",     "0/why_", "0/why_/CON_.txt=1", "0/star_=1", "0/dots..._=1",
                           "0/why_ 2=1", "total 4"}
            << 5;
        // The clash is between a file "x" and a folder "X" known only from its child's path. The
        // folder counts as one rename, and y, whose own name is unchanged, adds none.
        QTest::newRow("a folder renamed by case carries its files")
            << QByteArray(R"({"v":3,"name":"D","size":2,"from":"A","files":[)"
                          R"({"p":"x","s":1},{"p":"X/y","s":1}]})")
            << false << true << QStringList{"D:d", "0/x=1", "0/X 2/y=1", "total 2"} << 1;
        // Identical names clash even on a drive that tells case apart, so the second file does not
        // land on the first.
        QTest::newRow("the same file twice")
            << QByteArray(R"({"v":3,"name":"T","size":2,"from":"A","files":[)"
                          R"({"p":"n.txt","s":1},{"p":"n.txt","s":1}]})")
            << false << false << QStringList{"T:d", "0/n.txt=1", "0/n 2.txt=1", "total 2"} << 1;
        // Repeated folders are merged rather than numbered, unlike repeated files. Both entries
        // stay in the plan with the same path, and no rename is counted.
        QTest::newRow("a folder named twice is one folder")
            << QByteArray(R"({"v":3,"name":"F","size":1,"from":"A","files":[)"
                          R"({"p":"d","s":0,"d":true},{"p":"d","s":0,"d":true},)"
                          R"({"p":"d/f","s":1}]})")
            << false << true << QStringList{"F:d", "0/d", "0/d", "0/d/f=1", "total 1"} << 0;
        // Two names that differ only in a surrogate without its pair are one name on disk.
        QTest::newRow("lone surrogates are one name")
            << QByteArray(R"({"v":3,"name":"\ud800","size":2,"from":"A","batch":true,"files":[)"
                          R"({"p":"a\ud800","s":1},{"p":"a\udbff","s":0,"d":true},)"
                          R"({"p":"a\udbff/b\udc00","s":1}]})")
            << false << false
            << QStringList{QString::fromUtf8("a\uFFFD:f"), QString::fromUtf8("a\uFFFD 2:d"), "0/=1",
                           QString::fromUtf8("1/b\uFFFD=1"), "total 2"}
            << 0;
        // The only name here is a top, so its mapping leaves renamedInside at 0.
        QTest::newRow("single file, windows")
            << QByteArray(R"({"v":3,"name":"report?.pdf","size":1,"from":"A"})") << true << true
            << QStringList{"report_.pdf:f", "0/=1", "total 1"} << 0;
    }
    void fit() {
        QFETCH(QByteArray, header);
        QFETCH(bool, windows);
        QFETCH(bool, foldsCase);
        QFETCH(QStringList, expected);
        QFETCH(int, renamedInside);
        const auto h = FileHeader::fromBytes(header);
        QVERIFY(h);
        Names::NameRules rules;
        rules.windows = windows;
        rules.foldsCase = foldsCase;
        ReceivePlan plan = ReceivePlan::make(*h);
        // fit() rewrites the plan in place, so the comparison below sees the fitted names.
        plan.fit(rules);
        QCOMPARE(describe(plan), expected);
        QCOMPARE(plan.renamedInside, renamedInside);
        // The same header gives the same names every time (a resumed receipt finds its files).
        ReceivePlan again = ReceivePlan::make(*h);
        // Fitting starts from a fresh plan, not from the one already fitted, as a later attempt
        // with the same header would.
        again.fit(rules);
        QCOMPARE(describe(again), expected);
    }

    // A name's length is counted as the drive counts it: 200 accented letters are 400 bytes,
    // too long for a drive that counts bytes (ext4: 255), not for one that counts characters.
    void nameLengthAsTheDriveCounts() {
        const QString name = QString(200, QChar(0xe9)) + ".txt";
        FileHeader h;
        h.version = 3;
        h.name = name;
        h.size = 1;
        QTemporaryDir dir;
        Names::NameRules bytes, characters;
        characters.characters = true;
        const std::optional<Ext::Reason> byBytes =
            Destination::check(dir.path(), ReceivePlan::make(h), 0, bytes);
        QVERIFY(byBytes);
        QCOMPARE(byBytes->kind, Ext::Reason::Kind::nameTooLong);
        // Each é takes two bytes in UTF-8, so 200 of them and the four of ".txt" make 404.
        QCOMPARE(byBytes->needed, 404);
        QVERIFY(!byBytes->characters);
        QVERIFY(!Destination::check(dir.path(), ReceivePlan::make(h), 0, characters));
        // 300 letters are too many even when counted as characters, and needed is then 300, not
        // the 600 bytes. The characters flag says which unit needed is in.
        h.name = QString(300, QChar(0xe9));
        const std::optional<Ext::Reason> tooMany =
            Destination::check(dir.path(), ReceivePlan::make(h), 0, characters);
        QVERIFY(tooMany);
        QCOMPARE(tooMany->needed, 300);
        QVERIFY(tooMany->characters);
    }

    // Sizes that add up past 64 bits ask for more room than any disk has, however much of it
    // is already here.
    void roomForSizesPastWhatCounts_data() {
        QTest::addColumn<QByteArray>("files");
        QTest::addColumn<qint64>("held");
        QTest::addColumn<bool>("refused");
        // 15 bytes must be accepted, which shows that the refusals below come from the sizes and
        // not from the folder.
        QTest::newRow("small") << QByteArray(R"([{"p":"a","s":10},{"p":"b","s":5}])") << qint64(0)
                               << false;
        // Each half is 2^62, so the sum is 2^63, one more than a qint64 can hold. Wrapped, it
        // would be negative and seem to fit anywhere.
        QTest::newRow("two halves past the top")
            << QByteArray(
                   R"([{"p":"a","s":4611686018427387904},{"p":"b","s":4611686018427387904}])")
            << qint64(0) << true;
        // The 1 MiB already held must not bring a total past the limit back within reach.
        QTest::newRow("the largest and a little, some held")
            << QByteArray(R"([{"p":"a","s":9223372036854775807},{"p":"b","s":5}])")
            << qint64(1 << 20) << true;
        // Three times 9e18 wraps past 64 bits to about 8.55e18, a positive number, so the sign of
        // the final sum alone would not reveal the overflow.
        QTest::newRow("many large ones")
            << QByteArray(R"([{"p":"a","s":9000000000000000000},{"p":"b","s":9000000000000000000},)"
                          R"({"p":"c","s":9000000000000000000}])")
            << qint64(0) << true;
    }
    void roomForSizesPastWhatCounts() {
        QFETCH(QByteArray, files);
        QFETCH(qint64, held);
        QFETCH(bool, refused);
        const auto h = FileHeader::fromBytes(R"({"v":3,"name":"big","size":0,"from":"A","files":)" +
                                             files + "}");
        QVERIFY(h);
        QTemporaryDir dir;
        const std::optional<Ext::Reason> why =
            Destination::check(dir.path(), ReceivePlan::make(*h), held);
        // This comparison ends the test on a mismatch, so why holds a value wherever it is
        // dereferenced below.
        QCOMPARE(why.has_value(), refused);
        if (refused) {
            QCOMPARE(why->kind, Ext::Reason::Kind::noSpace);
            // A needed amount that had wrapped to a negative number would fail here even if the
            // kind were right.
            QVERIFY(why->needed > why->limit);
        }
    }
};

// The guiless main sets up a QCoreApplication, so the test runs without a display.
QTEST_GUILESS_MAIN(TestReceivePlan)
#include "tst_receiveplan.moc"

/*
 * Checks the wire protocol in both directions: JSON header text is read into FileHeader and
 * written back byte for byte, frames of magic, big-endian length and header text are fed to
 * FrameReader in pieces, and a receiver's answers pass through ReplyLineReader and
 * Ext::parseReason. Table-driven tests get their input and expected result from the _data method
 * of the same name, and roundTrip borrows the table of writesKeysInOrder. The frameOf helpers
 * build frames without FileHeader, so that wrong lengths and texts can be made too. Readers are
 * local to a test, so no parsing state passes between tests.
 */
#include <QtEndian>
#include <QtTest>

#include "protocol/wire.h"

namespace {

// Takes the length apart from the text so that a frame can announce something else than it
// carries: frameOf({}, 1048577) is 8 bytes long. The 4 in QByteArray(be, 4) is needed because
// small lengths begin with zero bytes, at which a plain C string would end.
QByteArray frameOf(const QByteArray& text, quint32 length) {
    char be[4];
    qToBigEndian<quint32>(length, be);
    return QByteArray("TWXF") + QByteArray(be, 4) + text;
}
// The matching case: frameOf("{}") announces 2 and is 10 bytes long.
QByteArray frameOf(const QByteArray& text) {
    return frameOf(text, quint32(text.size()));
}

const qint64 kMax = std::numeric_limits<qint64>::max();
const qint64 kMin = std::numeric_limits<qint64>::min();

}  // namespace

// Lets a FileHeader be a column of a test table. The macro has to stand at global scope, outside
// the unnamed namespace.
Q_DECLARE_METATYPE(FileHeader)

class TestWire : public QObject {
    Q_OBJECT
private slots:
    // Qt Test runs the slot with the _data suffix first and then calls the test once per row. The
    // pairing is by name alone, so both must be renamed together.
    void readingRules_data();
    void readingRules();
    void entries();
    void deepNesting();
    void certAndSig_data();
    void certAndSig();
    void fileCount_data();
    void fileCount();
    void writesKeysInOrder_data();
    void writesKeysInOrder();
    void roundTrip_data();
    void roundTrip();
    void toJsonMatchesBytes();
    void frameLayout();
    void frameReader_data();
    void frameReader();
    void frameReaderByteByByte();
    void frameReaderLargestHeader();
    void frameReaderAfterEnd();
    void frameReaderHoldsWhatArrived_data();
    void frameReaderHoldsWhatArrived();
    void replyLines_data();
    void replyLines();
    void replyLinesBounded();
    void reasonNumbers_data();
    void reasonNumbers();
};

// One header text and what it reads as, or that it is a bad header.
void TestWire::readingRules_data() {
    // The two lambdas below stream their values in exactly this column order.
    QTest::addColumn<QByteArray>("text");
    QTest::addColumn<bool>("valid");
    QTest::addColumn<qint64>("version");
    QTest::addColumn<QString>("name");
    QTest::addColumn<qint64>("size");
    QTest::addColumn<QString>("from");
    QTest::addColumn<bool>("batch");

    // The typed parameters turn a literal such as 1 into qint64, since a streamed value must have
    // the very type of its column.
    auto ok = [](const char* tag, const QByteArray& text, qint64 v, const QString& name,
                 qint64 size, const QString& from, bool batch = false) {
        QTest::newRow(tag) << text << true << v << name << size << from << batch;
    };
    // A row has to fill all columns, so a bad header gets fillers, which readingRules doesn't look
    // at.
    auto bad = [](const char* tag, const QByteArray& text) {
        QTest::newRow(tag) << text << false << qint64(0) << QString() << qint64(0) << QString()
                           << false;
    };

    ok("empty object: defaults", "{}", 1, "file", 0, "?");
    // A key that is null reads like a key that is missing.
    ok("all null: defaults",
       R"({"v":null,"name":null,"size":null,"from":null,"files":null,"batch":null,)"
       R"("cert":null,"sig":null})",
       1, "file", 0, "?");
    ok("typical", R"({"v":4,"name":"a.txt","size":3,"from":"Ann"})", 4, "a.txt", 3, "Ann");
    ok("key order free", R"({"from":"Ann","size":3,"name":"a.txt","v":2})", 2, "a.txt", 3, "Ann");
    ok("unknown keys ignored", R"({"zz":[1,{"x":null}],"v":3,"extra":"s"})", 3, "file", 0, "?");
    ok("whitespace around tokens", " \t\r\n{ \"v\" : 3 , \"size\" :\n7 }\n ", 3, "file", 7, "?");
    // The literal is split before the "e" because that letter is a hex digit and would otherwise
    // be taken into the escape \x9F.
    ok("non-ASCII kept",
       "{\"name\":\"F\xC3\xBC\xC3\x9F"
       "e\",\"from\":\"\xF0\x9F\x98\x80\"}",
       1, QString::fromUtf8("Füße"), 0, QString::fromUtf8("\xF0\x9F\x98\x80"));
    ok("escaped text", R"({"name":"a\"b\\c\/d\u00e9\n"})", 1, QString::fromUtf8("a\"b\\c/dé\n"), 0,
       "?");

    // Numbers: integer part, toward zero; exact beyond 2^53; saturated beyond 64 bits.
    ok("size 12.9 is 12", R"({"size":12.9})", 1, "file", 12, "?");
    ok("size -12.9 is -12", R"({"size":-12.9})", 1, "file", -12, "?");
    ok("v 4.7 is 4", R"({"v":4.7})", 4, "file", 0, "?");
    ok("exponent", R"({"size":1.5E3})", 1, "file", 1500, "?");
    ok("negative size kept", R"({"size":-5})", 1, "file", -5, "?");
    // 9007199254740993 has no exact double; a detour through one would give 9007199254740992.
    // Integers therefore have to be read as integers.
    ok("2^53+1 exact", R"({"size":9007199254740993})", 1, "file", 9007199254740993LL, "?");
    ok("int64 max exact", R"({"size":9223372036854775807})", 1, "file", kMax, "?");
    ok("int64 min exact", R"({"size":-9223372036854775808})", 1, "file", kMin, "?");
    // One more than the largest qint64. The result stays at the maximum instead of wrapping round
    // to a negative size.
    ok("beyond int64 saturates", R"({"size":9223372036854775808})", 1, "file", kMax, "?");
    ok("1e300 saturates", R"({"size":1e300})", 1, "file", kMax, "?");
    ok("-1e300 saturates", R"({"size":-1e300})", 1, "file", kMin, "?");
    // A value of the wrong type spoils the whole header. It is neither converted nor replaced by
    // the default.
    bad("size as string of digits", R"({"size":"12"})");
    bad("v as string", R"({"v":"4"})");
    bad("size true", R"({"size":true})");
    bad("size array", R"({"size":[1]})");
    bad("size object", R"({"size":{}})");

    // Strings.
    bad("name number", R"({"name":5})");
    bad("from object", R"({"from":{}})");
    bad("name false", R"({"name":false})");

    // Flags: only the literal true.
    ok("batch true", R"({"batch":true})", 1, "file", 0, "?", true);
    // Flags differ from numbers and strings here: a wrong type means false and the header stays
    // valid.
    ok("batch \"true\" is false", R"({"batch":"true"})", 1, "file", 0, "?", false);
    ok("batch 1 is false", R"({"batch":1})", 1, "file", 0, "?", false);
    ok("batch false", R"({"batch":false})", 1, "file", 0, "?", false);

    // "files".
    bad("files object", R"({"files":{}})");
    bad("files string", R"({"files":"a"})");
    bad("files element not object", R"({"files":[1]})");
    bad("files element null", R"({"files":[null]})");
    // "p" is required in an entry, unlike "s" and "d", which have defaults.
    bad("entry without p", R"({"files":[{"s":1}]})");
    bad("entry p null", R"({"files":[{"p":null,"s":1}]})");
    bad("entry p number", R"({"files":[{"p":5}]})");
    bad("entry s string", R"({"files":[{"p":"a","s":"1"}]})");
    bad("entry s bool", R"({"files":[{"p":"a","s":false}]})");
    // The good entry does not save the header: the list is taken whole or not at all.
    bad("one bad entry among good", R"({"files":[{"p":"a"},{"p":"b","s":"2"}]})");

    // Not an object, not JSON.
    bad("top-level array", R"([{"v":1}])");
    bad("top-level string", R"("x")");
    bad("top-level number", "4");
    bad("top-level null", "null");
    bad("truncated", R"({"v":1)");
    // After the object nothing but white space may follow, so a valid beginning is not enough.
    bad("trailing garbage", R"({"v":1} x)");
    bad("two objects", R"({}{})");
    bad("trailing comma", R"({"v":1,})");
    bad("single quotes", "{'v':1}");
    bad("bare key", "{v:1}");
    bad("raw control character in string",
        "{\"name\":\"a\x01"
        "b\"}");
    bad("raw tab in string", "{\"name\":\"a\tb\"}");
    // The explicit 14 keeps the NUL and what follows it. Without it the array would end after the
    // "a" and the row would test a cut-off text instead.
    bad("raw NUL in string", QByteArray("{\"name\":\"a\0b\"}", 14));
    bad("unknown escape", R"({"name":"\x41"})");
    bad("short unicode escape", R"({"name":"\u12"})");
    bad("fraction without integer", R"({"size":.5})");
    bad("integer with bare dot", R"({"size":1.})");
    bad("leading zero", R"({"size":01})");
    bad("plus sign", R"({"size":+1})");
    bad("NaN", R"({"size":NaN})");
    // The mark is not JSON white space, so the text doesn't start with an object.
    bad("byte order mark", "\xEF\xBB\xBF{}");
    bad("NUL after object", QByteArray("{}\0", 3));
    bad("empty text", "");
    bad("only spaces", "   ");

    // Strict UTF-8.
    bad("encoded surrogate ED A0 80", "{\"name\":\"\xED\xA0\x80\"}");
    bad("invalid byte FF", "{\"name\":\"a\xFF\"}");
    // C0 AF and the E0 80 AF below are longer spellings of 2F, the slash. Strict UTF-8 allows the
    // shortest form alone.
    bad("overlong slash C0 AF", "{\"name\":\"\xC0\xAF\"}");
    bad("overlong E0 80 AF", "{\"name\":\"\xE0\x80\xAF\"}");
    // These four bytes would decode to U+110000, the first value past the end of Unicode.
    bad("beyond U+10FFFF", "{\"name\":\"\xF4\x90\x80\x80\"}");
    bad("truncated sequence", "{\"name\":\"\xC3\"}");
    bad("lone continuation byte", "{\"name\":\"\x80\"}");
    // The key would be ignored, but its bytes still have to be valid: the encoding rule covers the
    // whole text, not just the values used.
    bad("invalid byte in unknown key", "{\"\xFF\":1}");

    // A lone surrogate written as an escape is JSON; it reads as that code unit.
    ok("escaped lone surrogate", R"({"name":"\ud800"})", 1, QString(QChar(0xD800)), 0, "?");
}

// Whether the text was accepted is compared first. Rows of bad headers end there, because there is
// no FileHeader to look into and their other columns are fillers.
void TestWire::readingRules() {
    QFETCH(QByteArray, text);
    QFETCH(bool, valid);
    const std::optional<FileHeader> h = FileHeader::fromBytes(text);
    QCOMPARE(h.has_value(), valid);
    if (!valid) return;
    QFETCH(qint64, version);
    QFETCH(QString, name);
    QFETCH(qint64, size);
    QFETCH(QString, from);
    QFETCH(bool, batch);
    QCOMPARE(h->version, version);
    QCOMPARE(h->name, name);
    QCOMPARE(h->size, size);
    QCOMPARE(h->from, from);
    QCOMPARE(h->batch, batch);
}

void TestWire::entries() {
    const auto h = FileHeader::fromBytes(
        R"({"v":3,"files":[{"p":"a/b.txt","s":3},{"p":"a","d":true},)"
        R"({"p":"a/c","s":2.9,"d":"true"},{"p":"big","s":9007199254740993,"d":1,"x":0},)"
        R"({"p":"n","s":null,"d":null}]})");
    QVERIFY(h);
    QVERIFY(h->files);
    // The entries follow the rules of the header: 2.9 is cut to 2, a missing or null "s" is 0, "d"
    // counts only as the literal true, so "true" and 1 are false, and the unknown "x" is ignored.
    // Order is kept.
    const QList<FileEntry> expected = {{"a/b.txt", 3, false},
                                       {"a", 0, true},
                                       {"a/c", 2, false},
                                       {"big", 9007199254740993LL, false},
                                       {"n", 0, false}};
    QCOMPARE(*h->files, expected);
    // Five entries, of which "a" is a folder, leave four files.
    QCOMPARE(h->fileCount(), 4);

    // An entry on its own.
    QVERIFY(!FileEntry::fromJson(QJsonValue(1)));
    QVERIFY(!FileEntry::fromJson(QJsonValue(QJsonArray())));
    // The same rules hold for an entry made from a QJsonObject, where 7.5 becomes 7.
    const auto e = FileEntry::fromJson(QJsonObject{{"p", "x"}, {"s", 7.5}, {"d", true}});
    QVERIFY(e);
    // The parentheses around the FileEntry are needed: the preprocessor would take the commas
    // inside the braces as separators of macro arguments.
    QCOMPARE(*e, (FileEntry{"x", 7, true}));
}

void TestWire::deepNesting() {
    // Nesting beyond what the JSON reader takes is refused without exhausting the stack.
    const int depth = 300000;
    // A reader that calls itself for each bracket would need 300000 stack frames here. The
    // brackets are balanced, so depth is the one thing wrong with this text.
    const QByteArray deep = "{\"x\":" + QByteArray(depth, '[') + QByteArray(depth, ']') + "}";
    QVERIFY(!FileHeader::fromBytes(deep));
    // Without the closing brackets the text is broken as well, but the reader meets the same depth
    // before it can notice that.
    QVERIFY(!FileHeader::fromBytes("{\"x\":" + QByteArray(depth, '[') + "}"));
    // The counterpart: a hundred levels under an ignored key must still be accepted, so the depth
    // limit can't be set too low.
    const QByteArray modest = "{\"x\":" + QByteArray(100, '[') + QByteArray(100, ']') + "}";
    QVERIFY(FileHeader::fromBytes(modest));
}

void TestWire::certAndSig_data() {
    QTest::addColumn<QByteArray>("text");
    QTest::addColumn<bool>("valid");
    // Optional columns tell a key that is absent or null from one that is there with a value.
    QTest::addColumn<std::optional<QString>>("cert");
    QTest::addColumn<std::optional<QString>>("sig");
    const std::optional<QString> none;
    QTest::newRow("absent") << QByteArray("{}") << true << none << none;
    QTest::newRow("null") << QByteArray(R"({"cert":null,"sig":null})") << true << none << none;
    QTest::newRow("present") << QByteArray(R"({"cert":"Q0E=","sig":""})") << true
                             << std::optional<QString>("Q0E=") << std::optional<QString>("");
    // A wrong type in either key refuses the header, even though both keys may be left out.
    QTest::newRow("cert number") << QByteArray(R"({"cert":1})") << false << none << none;
    QTest::newRow("sig array") << QByteArray(R"({"sig":[]})") << false << none << none;
}

void TestWire::certAndSig() {
    QFETCH(QByteArray, text);
    QFETCH(bool, valid);
    const auto h = FileHeader::fromBytes(text);
    QCOMPARE(h.has_value(), valid);
    if (!valid) return;
    QFETCH(std::optional<QString>, cert);
    QFETCH(std::optional<QString>, sig);
    QCOMPARE(h->cert, cert);
    QCOMPARE(h->sig, sig);
}

// The count depends on whether there is a list. Without one the header stands for a single file;
// with one, the entries that are not folders are counted.
void TestWire::fileCount_data() {
    QTest::addColumn<QByteArray>("text");
    QTest::addColumn<int>("count");
    QTest::newRow("no files") << QByteArray("{}") << 1;
    QTest::newRow("files null") << QByteArray(R"({"files":null})") << 1;
    // An empty list is not the same as no list: it counts 0, not 1.
    QTest::newRow("empty files") << QByteArray(R"({"files":[]})") << 0;
    // Three entries minus the folder "d" make 2. The missing size of "d/a" plays no part in the
    // count.
    QTest::newRow("two files one folder")
        << QByteArray(R"({"files":[{"p":"d","d":true},{"p":"d/a"},{"p":"d/b","s":1}]})") << 2;
    QTest::newRow("only folders") << QByteArray(R"({"files":[{"p":"d","d":true}]})") << 0;
}

void TestWire::fileCount() {
    QFETCH(QByteArray, text);
    QFETCH(int, count);
    const auto h = FileHeader::fromBytes(text);
    QVERIFY(h);
    QCOMPARE(h->fileCount(), count);
}

void TestWire::writesKeysInOrder_data() {
    QTest::addColumn<FileHeader>("header");
    QTest::addColumn<QByteArray>("bytes");

    // These four keys are written even when they hold their defaults. The others appear only when
    // set.
    QTest::newRow("defaults") << FileHeader{}
                              << QByteArray(R"({"v":1,"name":"file","size":0,"from":"?"})");

    // Fills all the fields to fix the order of the keys. The largest size must come out as plain
    // digits, a negative size is written as it is, and "d" appears only for the folder.
    FileHeader full;
    full.version = 4;
    full.name = QString::fromUtf8("Füße.txt");
    full.size = 9223372036854775807LL;
    full.from = "Ann's Mac";
    full.files = QList<FileEntry>{{"a/b", 3, false}, {"a", 0, true}, {"c", -2, false}};
    full.batch = true;
    full.cert = "Q0VSVA==";
    full.sig = "U0lH";
    QTest::newRow("every key")
        << full
        << QByteArray(
               "{\"v\":4,\"name\":\"F\xC3\xBC\xC3\x9F"
               "e.txt\",\"size\":9223372036854775807,"
               "\"from\":\"Ann's Mac\",\"files\":[{\"p\":\"a/b\",\"s\":3},"
               "{\"p\":\"a\",\"s\":0,\"d\":true},{\"p\":\"c\",\"s\":-2}],\"batch\":true,"
               "\"cert\":\"Q0VSVA==\",\"sig\":\"U0lH\"}");

    FileHeader folder;
    folder.version = 3;
    folder.name = "Photos";
    folder.size = 5;
    folder.from = "x";
    // A list that is set but empty is written as "files":[], which keeps it apart from a header
    // without a list. The false batch flag leaves no key.
    folder.files = QList<FileEntry>{};
    QTest::newRow("files without batch, no cert")
        << folder << QByteArray(R"({"v":3,"name":"Photos","size":5,"from":"x","files":[]})");

    FileHeader escapes;
    escapes.name = QString::fromUtf8("q\"b\\s/\b\f\n\r\t\x01\x1f\x7f\xe2\x80\xa8\xf0\x9f\x98\x80");
    escapes.from = QString(QChar(0xD800)) + "x" + QChar(0xDC00);
    QTest::newRow("escapes")
        << escapes
        << QByteArray(
               "{\"v\":1,\"name\":\"q\\\"b\\\\s/\\b\\f\\n\\r\\t\\u0001\\u001f\x7f"
               "\xe2\x80\xa8\xf0\x9f\x98\x80\",\"size\":0,\"from\":\"\\ud800x\\udc00\"}");
}

void TestWire::writesKeysInOrder() {
    QFETCH(FileHeader, header);
    QFETCH(QByteArray, bytes);
    // Compares bytes rather than parsed JSON, so key order, spacing and the choice of escapes are
    // all fixed.
    QCOMPARE(header.toBytes(), bytes);
}

void TestWire::roundTrip_data() {
    // A row added to that table is therefore also tested for reading back without loss.
    writesKeysInOrder_data();
}

void TestWire::roundTrip() {
    QFETCH(FileHeader, header);
    const QByteArray text = header.toBytes();
    const auto back = FileHeader::fromBytes(text);
    QVERIFY(back);
    QCOMPARE(*back, header);
    // Writing the header read back must give the same bytes again, so the written form is stable.
    QCOMPARE(back->toBytes(), text);
    // The frame carries the same header.
    FrameReader reader;
    QCOMPARE(reader.feed(header.frame()), FrameReader::Status::done);
    QCOMPARE(reader.header(), header);
}

void TestWire::toJsonMatchesBytes() {
    FileHeader h;
    h.version = 4;
    h.name = "n";
    h.size = 9007199254740993LL;
    h.files = QList<FileEntry>{{"a", 9007199254740993LL, false}, {"d", 0, true}};
    h.batch = true;
    h.sig = "s";
    const QJsonObject o = h.toJson();
    // QJsonObject sorts its keys, so the order here differs from the one toBytes writes. "cert" is
    // missing because it was never set.
    QCOMPARE(o.keys(), (QStringList{"batch", "files", "from", "name", "sig", "size", "v"}));
    QCOMPARE(o.value("size").toInteger(), 9007199254740993LL);
    QCOMPARE(o.value("files").toArray().at(1).toObject().value("d"), QJsonValue(true));
    // Folders alone carry "d"; for a file the key is left out rather than written as false.
    QVERIFY(!o.value("files").toArray().at(0).toObject().contains("d"));
    QCOMPARE(FileHeader::fromJson(o), std::optional<FileHeader>(h));
    // Runs the output of toBytes through Qt's own parser, which shows that it is ordinary JSON and
    // not merely something fromBytes accepts.
    QCOMPARE(FileHeader::fromJson(QJsonDocument::fromJson(h.toBytes()).object()),
             std::optional<FileHeader>(h));
    // The defaults leave every optional key out.
    QCOMPARE(FileHeader{}.toJson().keys(), (QStringList{"from", "name", "size", "v"}));
}

void TestWire::frameLayout() {
    FileHeader h;
    // The letter takes two bytes in UTF-8, so a length counted in characters would be one too
    // small.
    h.name = QString::fromUtf8("é");
    const QByteArray text = h.toBytes();
    const QByteArray frame = h.frame();
    // The four bytes are TWXF in ASCII, spelled out as numbers so that the test doesn't depend on
    // the helper above.
    QCOMPARE(frame.left(4), QByteArray("\x54\x57\x58\x46"));
    QCOMPARE(qFromBigEndian<quint32>(frame.constData() + 4), quint32(text.size()));
    QCOMPARE(frame.mid(8), text);
    // Big-endian, most significant byte first.
    h.name = QString(0x010203 - 37, 'x');  // 37 bytes of keys and defaults around the name
    // 0x010203 is 66051, so the name has 66014 letters and the other 37 bytes are the rest of the
    // JSON. The length was picked for its four different bytes: a swapped order can't pass
    // unnoticed.
    QCOMPARE(h.toBytes().size(), 0x010203);
    // The explicit 4 is needed because the expected bytes start with a zero.
    QCOMPARE(h.frame().mid(4, 4), QByteArray("\x00\x01\x02\x03", 4));
}

// Input given at once; status and the content bytes handed on.
void TestWire::frameReader_data() {
    QTest::addColumn<QByteArray>("input");
    // The status travels as an int, which needs no registration as a metatype. The test casts its
    // side in the same way.
    QTest::addColumn<int>("status");
    QTest::addColumn<QByteArray>("rest");
    using S = FrameReader::Status;
    const QByteArray header = R"({"v":2,"size":3})";

    QTest::newRow("nothing") << QByteArray() << int(S::needMore) << QByteArray();
    // Already the first byte is wrong, but nothing is judged before magic and length are complete
    // at 8 bytes.
    QTest::newRow("7 bytes, wrong magic")
        << QByteArray("XXXX\0\0\0", 7) << int(S::needMore) << QByteArray();
    QTest::newRow("8 bytes, wrong magic")
        << frameOf({}, 2).replace(0, 4, "TWXG") << int(S::badMagic) << QByteArray();
    QTest::newRow("lower-case magic")
        << frameOf(header).replace(0, 4, "twxf") << int(S::badMagic) << QByteArray();
    QTest::newRow("length 0") << frameOf({}, 0) << int(S::badHeader) << QByteArray();
    // Refused with only the 8 bytes given: one over the largest length, so waiting for the text
    // would be pointless.
    QTest::newRow("length 1048577, no text yet")
        << frameOf({}, 1048577) << int(S::badHeader) << QByteArray();
    // Read as a signed 32-bit number this would be -1, and the next row would be the most negative
    // one. Both would slip under an upper limit, so the length has to be treated as unsigned.
    QTest::newRow("length 0xFFFFFFFF")
        << frameOf({}, 0xFFFFFFFFu) << int(S::badHeader) << QByteArray();
    QTest::newRow("length 0x80000000")
        << frameOf({}, 0x80000000u) << int(S::badHeader) << QByteArray();
    // Exactly the largest length is still allowed, so the reader waits for the text.
    QTest::newRow("length 1048576, text pending")
        << frameOf({}, 1048576) << int(S::needMore) << QByteArray();
    QTest::newRow("header incomplete")
        << frameOf(header).chopped(1) << int(S::needMore) << QByteArray();
    QTest::newRow("header alone") << frameOf(header) << int(S::done) << QByteArray();
    QTest::newRow("header and content in one chunk")
        << frameOf(header) + "abc" << int(S::done) << QByteArray("abc");
    // After the first header everything is content. A second magic in it has no meaning and is
    // handed on untouched.
    QTest::newRow("content that looks like a frame")
        << frameOf(header) + frameOf(header) << int(S::done) << frameOf(header);
    // The length alone decides where the header ends: 2 bytes of it, and "abc" is content.
    QTest::newRow("length shorter than the object")
        << frameOf("{}") + "abc" << int(S::done) << QByteArray("abc");
    // Here the length is 5, so "abc" belongs to the header text and makes it invalid JSON. The
    // reader does not stop at the closing brace.
    QTest::newRow("length longer than the object")
        << frameOf(R"({}abc)") << int(S::badHeader) << QByteArray();
    QTest::newRow("array") << frameOf("[]") << int(S::badHeader) << QByteArray();
    QTest::newRow("not JSON") << frameOf("hello") << int(S::badHeader) << QByteArray();
    // Content that came with a refused header is not handed on: the rest stays empty although
    // "abc" arrived.
    QTest::newRow("number as string")
        << frameOf(R"({"size":"3"})") + "abc" << int(S::badHeader) << QByteArray();
    QTest::newRow("invalid UTF-8")
        << frameOf("{\"name\":\"\xFF\"}") << int(S::badHeader) << QByteArray();
    QTest::newRow("encoded surrogate")
        << frameOf("{\"name\":\"\xED\xA0\x80\"}") << int(S::badHeader) << QByteArray();
    QTest::newRow("escaped lone surrogate")
        << frameOf(R"({"name":"\ud800"})") << int(S::done) << QByteArray();
    // The reader judges form, not meaning. Status done says nothing about whether a name is fit to
    // be used as a path.
    QTest::newRow("hostile names are only text")
        << frameOf(R"({"name":"../../etc/passwd","files":[{"p":"/abs"},{"p":"a\\..\\b:c"}]})")
        << int(S::done) << QByteArray();
}

void TestWire::frameReader() {
    QFETCH(QByteArray, input);
    QFETCH(int, status);
    QFETCH(QByteArray, rest);
    FrameReader reader;
    QCOMPARE(int(reader.feed(input)), status);
    QCOMPARE(int(reader.status()), status);
    // While waiting, the reader counts all it was given, including the 8 bytes of magic and
    // length.
    if (status == int(FrameReader::Status::needMore)) QCOMPARE(reader.buffered(), input.size());
    QCOMPARE(reader.takeRest(), rest);
    // Taking the rest empties it, so the same content can't be delivered twice.
    QCOMPARE(reader.takeRest(), QByteArray());
}

void TestWire::frameReaderByteByByte() {
    FileHeader h;
    h.version = 4;
    h.name = QString::fromUtf8("naïve €.txt");  // multi-byte characters split between reads
    h.size = 2;
    h.from = "B";
    h.cert = "Q0VSVA==";
    h.sig = "U0lH";
    const QByteArray frame = h.frame();
    FrameReader reader;
    // Feeds all bytes but the last, and none of them may complete the header or be taken for an
    // error.
    for (qsizetype i = 0; i + 1 < frame.size(); ++i) {
        QCOMPARE(reader.feed(frame.mid(i, 1)), FrameReader::Status::needMore);
    }
    QCOMPARE(reader.feed(frame.right(1)), FrameReader::Status::done);
    QCOMPARE(reader.header(), h);
    QCOMPARE(reader.takeRest(), QByteArray());

    // A wrong magic given a byte at a time is judged at the eighth byte.
    FrameReader bad;
    // Four letters, a length of 2 and "{}" make 10 bytes. The size is given because of the zeros
    // in the length.
    const QByteArray wrong("ABCD\0\0\0\x02{}", 10);
    for (int i = 0; i < 7; ++i) QCOMPARE(bad.feed(wrong.mid(i, 1)), FrameReader::Status::needMore);
    QCOMPARE(bad.feed(wrong.mid(7, 1)), FrameReader::Status::badMagic);
    // A length out of range is judged as soon as it is complete.
    FrameReader big;
    const QByteArray length = frameOf({}, 1048577);
    for (int i = 0; i < 7; ++i) QCOMPARE(big.feed(length.mid(i, 1)), FrameReader::Status::needMore);
    QCOMPARE(big.feed(length.mid(7, 1)), FrameReader::Status::badHeader);
}

void TestWire::frameReaderLargestHeader() {
    // A real header padded with JSON white space to exactly the largest length.
    QByteArray text = R"({"v":3,"name":"big","size":1})";
    // The object has 29 bytes, so 1048547 blanks are added. White space after the object is valid
    // JSON and leaves the header as it was.
    text += QByteArray(int(Wire::kMaxHeaderLength) - text.size(), ' ');
    // Pins the constant to its number, since changing it alters what both ends accept.
    QCOMPARE(text.size(), qsizetype(1048576));
    FrameReader reader;
    const QByteArray frame = frameOf(text);
    QCOMPARE(reader.feed(frame.left(600000)), FrameReader::Status::needMore);
    // The frame is 8 bytes longer than the text, so 448584 bytes complete it in the second piece.
    // The "Z" in the same piece must come out as content.
    QCOMPARE(reader.feed(frame.mid(600000) + "Z"), FrameReader::Status::done);
    QCOMPARE(reader.header().name, QString("big"));
    QCOMPARE(reader.takeRest(), QByteArray("Z"));

    // One byte more is refused from the length field alone.
    text += ' ';
    FrameReader tooBig;
    // The text with one more blank would still parse; its length is the sole reason for the
    // refusal.
    QCOMPARE(tooBig.feed(frameOf(text)), FrameReader::Status::badHeader);
}

void TestWire::frameReaderAfterEnd() {
    FrameReader reader;
    QCOMPARE(reader.feed(frameOf("{}") + "ab"), FrameReader::Status::done);
    // Once the header is done, further input is content. It is added to what has not been taken
    // yet, so "ab" and "cd" come out together.
    QCOMPARE(reader.feed("cd"), FrameReader::Status::done);
    QCOMPARE(reader.takeRest(), QByteArray("abcd"));
    QCOMPARE(reader.feed("e"), FrameReader::Status::done);
    QCOMPARE(reader.takeRest(), QByteArray("e"));

    // A refused frame stays refused and holds nothing.
    FrameReader bad;
    QCOMPARE(bad.feed("XXXXXXXX"), FrameReader::Status::badMagic);
    // A valid frame after the wrong one can't revive the reader. A new connection needs a new
    // FrameReader.
    QCOMPARE(bad.feed(frameOf("{}")), FrameReader::Status::badMagic);
    QCOMPARE(bad.buffered(), 0);
    QCOMPARE(bad.takeRest(), QByteArray());
}

// A header's memory follows its bytes: a length field alone costs nothing, a header never
// holds much more than what has arrived nor more than its own size, and nothing of it is kept
// once it is read. Pieces as the receiver reads them: the first 8 bytes, then what comes.
void TestWire::frameReaderHoldsWhatArrived_data() {
    QTest::addColumn<qsizetype>("piece");
    QTest::newRow("64 KiB reads") << qsizetype(65536);
    QTest::newRow("16 KiB records") << qsizetype(16384);
    // A size that fits no power of two, so that the pieces don't line up with the steps in which a
    // buffer grows.
    QTest::newRow("odd reads") << qsizetype(100003);
}
void TestWire::frameReaderHoldsWhatArrived() {
    QFETCH(qsizetype, piece);
    QByteArray text = R"({"v":3,"name":"big","size":1})";
    text += QByteArray(int(Wire::kMaxHeaderLength) - text.size(), ' ');
    const QByteArray frame = frameOf(text);
    FrameReader reader;
    QCOMPARE(reader.feed(frame.left(8)), FrameReader::Status::needMore);
    // The 8 bytes announce 1 MiB. A reader that reserved room for the announced length would fail
    // here.
    QVERIFY2(reader.heldCapacity() < 4096, qPrintable(QString::number(reader.heldCapacity())));
    qsizetype at = 8;
    // Stops one byte before the end, so that the header can't be completed inside the loop.
    while (at < frame.size() - 1) {
        const qsizetype n = std::min(piece, frame.size() - 1 - at);
        QCOMPARE(reader.feed(frame.mid(at, n)), FrameReader::Status::needMore);
        at += n;
        // Twice the bytes received leaves room for a buffer that grows by doubling, and 4096
        // covers the small start.
        QVERIFY2(reader.heldCapacity() <= std::max<qsizetype>(2 * at, 4096),
                 qPrintable(QString("%1 held for %2").arg(reader.heldCapacity()).arg(at)));
        // This is the tighter bound in the second half: with 600000 bytes in, doubling would allow
        // 1200000, but the frame has only 1048584.
        QVERIFY2(
            reader.heldCapacity() <= frame.size(),
            qPrintable(
                QString("%1 held for a frame of %2").arg(reader.heldCapacity()).arg(frame.size())));
    }
    QCOMPARE(reader.buffered(), frame.size() - 1);
    QCOMPARE(reader.feed(frame.right(1)), FrameReader::Status::done);
    // With the header read, its text is released, not just marked as empty.
    QCOMPARE(reader.heldCapacity(), 0);
    QCOMPARE(reader.header().name, QString("big"));
}

// Reply bytes in reads, whether the stream then ends, and the lines that come out.
void TestWire::replyLines_data() {
    QTest::addColumn<QByteArrayList>("reads");
    QTest::addColumn<bool>("end");
    QTest::addColumn<QStringList>("lines");
    // U+FFFD, the replacement character that stands for bytes which are not valid UTF-8.
    const QString bad(QChar(0xFFFD));

    QTest::newRow("GO CR LF") << QByteArrayList{"GO\r\n"} << false << QStringList{"GO"};
    QTest::newRow("OK without LF, then end") << QByteArrayList{"OK"} << true << QStringList{"OK"};
    // Without a line feed the reader can't know that the line is complete. Only the end of the
    // stream, as in the row before, releases it.
    QTest::newRow("OK without LF, still open") << QByteArrayList{"OK"} << false << QStringList{};
    QTest::newRow("two lines in one read")
        << QByteArrayList{"GO\nOK\n"} << false << QStringList{"GO", "OK"};
    QTest::newRow("line split over reads")
        << QByteArrayList{"G", "O\r", "\n", "O", "K\n"} << false << QStringList{"GO", "OK"};
    QTest::newRow("white space trimmed")
        << QByteArrayList{" \t NO  \r\n"} << false << QStringList{"NO"};
    // A blank line is a line of its own. Callers must therefore ask hasLine and not take an empty
    // result as the end.
    QTest::newRow("empty line") << QByteArrayList{"\n", "\r\n"} << false << QStringList{"", ""};
    // Unlike a blank line with its line feed, left-over white space at the end of the stream makes
    // no line.
    QTest::newRow("only white space at end")
        << QByteArrayList{"GO\n", " \r"} << true << QStringList{"GO"};
    QTest::newRow("nothing at all") << QByteArrayList{} << true << QStringList{};
    // The three bytes of the euro sign arrive one by one. Decoding each read by itself would give
    // three replacement characters.
    QTest::newRow("character split across reads")
        << QByteArrayList{"\xE2", "\x82", "\xAC ok\n"} << false
        << QStringList{QString::fromUtf8("€ ok")};
    QTest::newRow("four-byte character split")
        << QByteArrayList{"\xF0\x9F", "\x98\x80", "\n"} << false
        << QStringList{QString::fromUtf8("\xF0\x9F\x98\x80")};
    // FF and FE can't begin a character, so each is replaced on its own, and the readable "GO"
    // behind them survives.
    QTest::newRow("invalid bytes replaced")
        << QByteArrayList{"\xFF\xFEGO\n"} << false << QStringList{bad + bad + "GO"};
    // E2 promises two more bytes, but the line feed is not one of them. It must still end the
    // line, or "GO" would be joined to it.
    QTest::newRow("cut sequence before LF keeps the LF")
        << QByteArrayList{"\xE2", "\nGO\n"} << false << QStringList{bad, "GO"};
    // The unfinished character is replaced when the stream ends and counts as text, so it gives a
    // last line.
    QTest::newRow("cut sequence at end")
        << QByteArrayList{"OK\n", "\xE2"} << true << QStringList{"OK", bad};
    QTest::newRow("reads after end ignored") << QByteArrayList{"GO"} << true << QStringList{"GO"};
}

void TestWire::replyLines() {
    QFETCH(QByteArrayList, reads);
    QFETCH(bool, end);
    QFETCH(QStringList, lines);
    ReplyLineReader reader;
    for (const QByteArray& r : reads) reader.feed(r);
    if (end) {
        reader.finish();
        QVERIFY(reader.finished());
        // Input after finish is dropped, and a second finish must not produce the last line again.
        // The comparison below would show either as an extra line.
        reader.feed("late\n");
        reader.finish();
    }
    QStringList got;
    while (reader.hasLine()) got << reader.takeLine();
    QCOMPARE(got, lines);
    // Taking from an empty reader gives QString() and does not fail.
    QCOMPARE(reader.takeLine(), QString());
}

// A receiver streaming without end holds the sender to bounded memory: an endless line keeps its
// start, and only the first lines wait to be taken.
void TestWire::replyLinesBounded() {
    ReplyLineReader reader;
    const QByteArray chunk(1024 * 1024, 'x');
    // The answer comes before the endless part, so it must be in the start that is kept.
    reader.feed("OK");
    for (int i = 0; i < 64; ++i) {  // 64 MiB without a line feed
        reader.feed(chunk);
        // Checked after each MiB, not just at the end, so that memory can't swell in between
        // either.
        QVERIFY(reader.heldBytes() <= ReplyLineReader::kMaxLineBytes);
    }
    // The line feed closes the long line. "tail" lies beyond the kept start and is lost, while
    // "GO" after it is read as a normal line.
    reader.feed("tail\nGO\n");
    QVERIFY(reader.hasLine());
    const QString first = reader.takeLine();
    // The text is ASCII, so characters and bytes agree and the line is exactly as long as the
    // limit.
    QCOMPARE(first.size(), ReplyLineReader::kMaxLineBytes);
    // The kept line is "OK" followed by many "x", so isOk has to accept more text behind the word.
    QVERIFY(ReplyLineReader::isOk(first));
    QCOMPARE(reader.takeLine(), QStringLiteral("GO"));

    ReplyLineReader many;
    QByteArray lines;
    for (int i = 0; i < 100000; ++i) lines += "GO " + QByteArray::number(i) + "\n";
    many.feed(lines);
    // When the queue is full, later lines are dropped and the earliest ones stay.
    QCOMPARE(many.heldLines(), ReplyLineReader::kMaxLines);
    QCOMPARE(many.takeLine(), QStringLiteral("GO 0"));
    QCOMPARE(many.takeLine(), QStringLiteral("GO 1"));
    // Two lines were taken, so "OK" finds a place behind those still waiting.
    many.feed("OK\n");  // room again, in order
    many.finish();
    QStringList rest;
    while (many.hasLine()) rest << many.takeLine();
    // The limit is 64: two taken leave 62, and "OK" makes 63.
    QCOMPARE(rest.size(), ReplyLineReader::kMaxLines - 1);  // 62 left of the first lines, and OK
    QCOMPARE(rest.last(), QStringLiteral("OK"));
    QCOMPARE(rest.first(), QStringLiteral("GO 2"));
}

// The numbers of a receiver's reason are whole numbers a disk can hold, or the reason is not
// taken at all: never a conversion past what 64 bits hold ("-9223372036854775808 B free").
void TestWire::reasonNumbers_data() {
    QTest::addColumn<QString>("line");
    QTest::addColumn<bool>("taken");
    QTest::addColumn<qint64>("limit");
    QTest::newRow("plain") << R"(NO {"why":"space","item":"a","needed":5,"limit":3})" << true
                           << qint64(3);
    QTest::newRow("no numbers") << R"(ERR {"why":"diskFull"})" << true << qint64(0);
    // 2^53 is where doubles stop holding all whole numbers, and it must still come through
    // exactly.
    QTest::newRow("2^53") << R"(NO {"why":"space","item":"a","needed":1,"limit":9007199254740992})"
                          << true << qint64(9007199254740992);
    QTest::newRow("past 2^63") << R"(NO {"why":"space","item":"a","needed":1,"limit":1e300})"
                               << false << qint64(0);
    // This is 2^63, one more than qint64 can hold. A header size of this value is held at the
    // maximum, but here the whole reason is refused.
    QTest::newRow("just past 2^63")
        << R"(NO {"why":"space","item":"a","needed":1,"limit":9223372036854775808})" << false
        << qint64(0);
    // The limit of 3 would be usable, but one bad number is enough to refuse the reason.
    QTest::newRow("negative") << R"(NO {"why":"space","item":"a","needed":-1,"limit":3})" << false
                              << qint64(0);
    // Not cut to 1 as a size in a header would be: a fraction is refused.
    QTest::newRow("a fraction") << R"(NO {"why":"space","item":"a","needed":1.5,"limit":3})"
                                << false << qint64(0);
    QTest::newRow("a string") << R"(NO {"why":"space","item":"a","needed":"5","limit":3})" << false
                              << qint64(0);
}

void TestWire::reasonNumbers() {
    QFETCH(QString, line);
    QFETCH(bool, taken);
    QFETCH(qint64, limit);
    const std::optional<Ext::Reason> reason = Ext::parseReason(line);
    QCOMPARE(reason.has_value(), taken);
    // The limit is read only from a reason that was taken; dereferencing an empty optional would
    // be undefined behaviour.
    if (taken) QCOMPARE(reason->limit, limit);
}

// Nothing here needs a window, so the test runs with a core application and without a display.
QTEST_GUILESS_MAIN(TestWire)
#include "tst_wire.moc"

/*
 * Checks the file and device name functions of Names with Qt Test, comparing their results with
 * tables of inputs and expected outputs. A slot ending in _data fills the table, and Qt Test then
 * runs the slot of the same name once per row, which fetches its values by column name. Most tests
 * only work on strings; the two for unique paths build files, folders and links in a new temporary
 * folder for each row. Rows share no state, so one can be added, moved or run alone.
 */
#include <unistd.h>

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QtTest>

#include "protocol/names.h"

using namespace Names;

// Qt Test pairs a test with its table purely by name, so renaming a slot means renaming its _data
// partner too. A column name is likewise repeated as a variable name in QFETCH, with the same
// type. Helpers that are not tests must stay out of the private slots section, because its slots
// are run as tests.
class TestNames : public QObject {
    Q_OBJECT
private slots:
    void safeComponent_data();
    void safeComponent();
    void cleanHeaderName_data();
    void cleanHeaderName();
    void uniquePath_data();
    void uniquePath();
    void uniquePathFailure_data();
    void uniquePathFailure();
    void numberedName_data();
    void numberedName();
    void batchNames_data();
    void batchNames();
    void asciiName_data();
    void asciiName();
    void fitName_data();
    void fitName();
    void comparable_data();
    void comparable();
    void lengthOf();
    void limitName();
};

// Refused are the empty string, the two folder steps, both slashes, the colon, the characters
// below 0x20 and 0x7F. The later rows mark the other side of each limit: three dots, a leading
// dot, outer spaces, 0x80 and even half a surrogate pair are accepted.
void TestNames::safeComponent_data() {
    QTest::addColumn<QString>("component");
    QTest::addColumn<bool>("safe");
    QTest::newRow("empty") << QString() << false;
    QTest::newRow(".") << "." << false;
    QTest::newRow("..") << ".." << false;
    QTest::newRow("slash") << "a/b" << false;
    QTest::newRow("leading slash") << "/etc" << false;
    QTest::newRow("backslash") << "a\\b" << false;
    QTest::newRow("colon") << "a:b" << false;
    QTest::newRow("drive") << "C:" << false;
    QTest::newRow("tab") << "a\tb" << false;
    // Built from a QChar because a NUL inside a plain literal would end the string there and leave
    // it empty, which would only repeat the first row.
    QTest::newRow("NUL") << QString(QChar(0)) + "x" << false;
    QTest::newRow("0x1F") << "x\x1f" << false;
    QTest::newRow("DEL") << "a\x7f" << false;
    QTest::newRow("...") << "..." << true;
    QTest::newRow(".hidden") << ".hidden" << true;
    QTest::newRow("..x") << "..x" << true;
    QTest::newRow("spaces") << " a b " << true;
    QTest::newRow("non-ASCII") << QString::fromUtf8("Füße") << true;
    QTest::newRow("0x80") << QString(QChar(0x80)) << true;
    QTest::newRow("lone surrogate") << QString(QChar(0xD800)) << true;
    QTest::newRow("full-width solidus") << QString(QChar(0xFF0F)) << true;
}

void TestNames::safeComponent() {
    QFETCH(QString, component);
    QFETCH(bool, safe);
    const std::optional<QString> got = _safeComponent(component);
    QCOMPARE(got.has_value(), safe);
    // An accepted name must come back unaltered, since this function judges and never repairs. The
    // comparison above leaves the function on failure, so the optional is known to hold a value
    // here.
    if (safe) QCOMPARE(*got, component);
}

// The rows fix an order of steps: keep what follows the last slash of either kind, turn colons and
// control characters into underscores, trim, use "file" if nothing is left, and put "file_" before
// a leading dot. So "a/.." shrinks to ".." and ends as "file_..", while "C:\dir\x.txt" loses its
// drive with the folders and "C:" alone becomes "C_".
void TestNames::cleanHeaderName_data() {
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("cleaned");
    QTest::newRow("plain") << "report.pdf"
                           << "report.pdf";
    QTest::newRow("folders") << "dir/sub/report.pdf"
                             << "report.pdf";
    QTest::newRow("backslashes") << "a\\b\\c.txt"
                                 << "c.txt";
    QTest::newRow("parent steps") << "../../x"
                                  << "x";
    QTest::newRow("windows path") << "C:\\dir\\x.txt"
                                  << "x.txt";
    QTest::newRow("absolute") << "/etc/passwd"
                              << "passwd";
    QTest::newRow("mixed separators") << "a/b\\..\\c/d\\e"
                                      << "e";
    QTest::newRow("trailing slash") << "dir/"
                                    << "file";
    QTest::newRow("trailing backslash") << "dir\\"
                                        << "file";
    QTest::newRow("colon") << "a:b"
                           << "a_b";
    QTest::newRow("drive letter only") << "C:"
                                       << "C_";
    QTest::newRow("only spaces") << "   "
                                 << "file";
    QTest::newRow("empty") << QString() << "file";
    QTest::newRow(".") << "."
                       << "file_.";
    QTest::newRow("..") << ".."
                        << "file_..";
    QTest::newRow("...") << "..."
                         << "file_...";
    QTest::newRow("a/..") << "a/.."
                          << "file_..";
    QTest::newRow(".env") << ".env"
                          << "file_.env";
    QTest::newRow("control between") << "x\x01y"
                                     << "x_y";
    QTest::newRow("newline") << "x\ny"
                             << "x_y";
    QTest::newRow("DEL") << "x\x7fy"
                         << "x_y";
    QTest::newRow("NUL") << QString("x") + QChar(0) + "y"
                         << "x_y";
    // Tab, carriage return and line feed would count as white space if trimming came first, and
    // the result would be "name". Replacing first makes them underscores, which trimming leaves in
    // place.
    QTest::newRow("control is replaced before trimming") << "\tname\r\n"
                                                         << "_name__";
    QTest::newRow("spaces around") << "  a b.txt  "
                                   << "a b.txt";
    // U+0085 is a control character too, but above 0x7F, so it is trimmed as white space and not
    // replaced by an underscore.
    QTest::newRow("Unicode white space")
        << QString::fromUtf8("\u00a0\u3000x\u2028\u0085\u205f") << "x";
    // Unicode does not class U+FEFF as white space, so QString::trimmed() alone would leave it at
    // both ends. The next two rows hold the opposite limit: U+200B and U+180E look blank but stay.
    QTest::newRow("U+FEFF trimmed") << QString::fromUtf8("\ufeffx\ufeff") << "x";
    QTest::newRow("U+200B kept") << QString::fromUtf8("\u200bx") << QString::fromUtf8("\u200bx");
    QTest::newRow("U+180E kept") << QString::fromUtf8("\u180ex") << QString::fromUtf8("\u180ex");
    // Trimming can bring a dot to the front, so the check for a leading dot has to follow it. The
    // next row shows the same for the check for an empty name.
    QTest::newRow("dot after trimming") << QString::fromUtf8("\u2003.env") << "file_.env";
    QTest::newRow("only U+FEFF") << QString::fromUtf8("\ufeff\ufeff") << "file";
    QTest::newRow("non-ASCII") << QString::fromUtf8("Füße.txt") << QString::fromUtf8("Füße.txt");
    // What the file system stores (and lists) for a surrogate without its other half.
    QTest::newRow("lone high surrogate")
        << QString("a") + QChar(0xD800) + ".txt" << QString::fromUtf8("a\uFFFD.txt");
    QTest::newRow("lone low surrogate last")
        << QString("a") + QChar(0xDC00) << QString::fromUtf8("a\uFFFD");
    QTest::newRow("pair kept") << QString::fromUtf8("\U0001F600.png")
                               << QString::fromUtf8("\U0001F600.png");
}

void TestNames::cleanHeaderName() {
    QFETCH(QString, name);
    QFETCH(QString, cleaned);
    // The qualifier is required: inside the class the bare name means this test slot, which hides
    // the function of the same name in the namespace. The same holds for the other qualified calls
    // below.
    const QString got = Names::cleanHeaderName(name);
    QCOMPARE(got, cleaned);
    // These two rules hold for whatever goes in, so new rows are checked against them as well: the
    // result is a valid single path component and never begins with a dot.
    QVERIFY(_safeComponent(got));
    QVERIFY(!got.startsWith('.'));
}

// What is on disk ("f:name" file, "d:name" folder, "l:name" dangling symbolic link), the path
// asked for and the path expected, both relative to a temporary folder.
void TestNames::uniquePath_data() {
    // Numbers start at 2 and go before the last dot of the final component, unless that dot is its
    // first character. With "photo.jpg" and "photo 2.jpg" present, the candidates are tried in
    // turn and "photo 3.jpg" is the first free one.
    QTest::addColumn<QStringList>("present");
    QTest::addColumn<QString>("path");
    QTest::addColumn<QString>("expected");
    QTest::newRow("free") << QStringList{} << "a/x.txt"
                          << "a/x.txt";
    QTest::newRow("free beside others") << QStringList{"f:a/y.txt"} << "a/x.txt"
                                        << "a/x.txt";
    QTest::newRow("file") << QStringList{"f:a/photo.jpg"} << "a/photo.jpg"
                          << "a/photo 2.jpg";
    QTest::newRow("file and 2") << QStringList{"f:a/photo.jpg", "f:a/photo 2.jpg"} << "a/photo.jpg"
                                << "a/photo 3.jpg";
    QTest::newRow("b and b 2") << QStringList{"f:a/b.txt", "f:a/b 2.txt"} << "a/b.txt"
                               << "a/b 3.txt";
    // The lowest free number wins, not the highest one plus one: 2 is free, so the existing 3 is
    // never reached.
    QTest::newRow("gap is used") << QStringList{"f:a/b.txt", "f:a/b 3.txt"} << "a/b.txt"
                                 << "a/b 2.txt";
    QTest::newRow("folder") << QStringList{"d:a/Photos"} << "a/Photos"
                            << "a/Photos 2";
    // Folders follow the same rule as files, so the part after the last dot is treated as an
    // extension here too.
    QTest::newRow("folder with dot") << QStringList{"d:a/Album.old"} << "a/Album.old"
                                     << "a/Album 2.old";
    QTest::newRow("folder then file") << QStringList{"d:a/n.txt", "f:a/n 2.txt"} << "a/n.txt"
                                      << "a/n 3.txt";
    QTest::newRow("double extension") << QStringList{"f:a/archive.tar.gz"} << "a/archive.tar.gz"
                                      << "a/archive.tar 2.gz";
    QTest::newRow("no extension") << QStringList{"f:a/README"} << "a/README"
                                  << "a/README 2";
    QTest::newRow("dot file") << QStringList{"f:a/.bashrc"} << "a/.bashrc"
                              << "a/.bashrc 2";
    QTest::newRow("trailing dot") << QStringList{"f:a/x."} << "a/x."
                                  << "a/x 2.";
    // The dot belongs to the folder. A search through the whole path would split it there and give
    // "a 2.b/c", a name in another folder.
    QTest::newRow("dot in folder name only") << QStringList{"d:a.b", "f:a.b/c"} << "a.b/c"
                                             << "a.b/c 2";
    // QFile::exists() follows links and reports false for a dangling one. The name is taken all
    // the same, so the link itself has to be looked at, not its target.
    QTest::newRow("dangling symbolic link") << QStringList{"l:a/link"} << "a/link"
                                            << "a/link 2";
    QTest::newRow("dangling link as number 2")
        << QStringList{"f:a/k.txt", "l:a/k 2.txt"} << "a/k.txt"
        << "a/k 3.txt";
    // Nothing can exist below a regular file, so the path counts as free and comes back unchanged
    // without an error. The missing parent in the next row is treated alike; creating folders is
    // not part of this function.
    QTest::newRow("below a regular file") << QStringList{"f:a/plain"} << "a/plain/x"
                                          << "a/plain/x";
    QTest::newRow("missing parent") << QStringList{} << "nowhere/deeper/x"
                                    << "nowhere/deeper/x";
}

void TestNames::uniquePath() {
    QFETCH(QStringList, present);
    QFETCH(QString, path);
    QFETCH(QString, expected);
    QTemporaryDir tmp;
    QVERIFY(tmp.isValid());
    const QString root = tmp.path() + "/";
    // The folder is there even for rows with nothing present, so "a/x.txt" is free because the
    // file is missing and not because its parent is.
    QDir(root).mkpath("a");
    for (const QString& item : present) {
        const QString p = root + item.mid(2);
        // Neither opening a file nor making a link creates missing folders, so the parent of each
        // item comes first. Items are made in list order.
        QDir().mkpath(QFileInfo(p).path());
        if (item.startsWith("d:")) {
            QVERIFY(QDir().mkpath(p));
        } else if (item.startsWith("l:")) {
            // The target is never created, which is what leaves the link dangling.
            QVERIFY(QFile::link(root + "missing-target", p));
        } else {
            QFile f(p);
            QVERIFY(f.open(QIODevice::WriteOnly));
        }
    }
    // This text shows up in the failure message if the function returns nothing and writes no
    // reason.
    QString error = "untouched";
    const std::optional<QString> got = _uniquePath(root + path, &error);
    QVERIFY2(got, qPrintable(error));
    QCOMPARE(*got, root + expected);
}

// The file system cannot say whether a candidate exists: the error names that candidate.
void TestNames::uniquePathFailure_data() {
    QTest::addColumn<QString>("setup");
    QTest::addColumn<QString>("path");
    QTest::addColumn<QString>("failing");
    // Common Linux file systems allow 255 bytes in a name. The 254 letters fit, but a space and a
    // digit make 256.
    const QString long254(254, 'n');
    QTest::newRow("name too long") << QString() << QString(300, 'x') << QString(300, 'x');
    // The name itself fits; its numbered form is one byte too long.
    QTest::newRow("numbered name too long") << long254 << long254 << long254 + " 2";
    // The link points to itself, so resolving the path below it never ends in a folder. Unlike a
    // missing parent, this says nothing about whether the name is free, so it must be an error.
    QTest::newRow("symbolic link loop on the way") << "loop"
                                                   << "loop/x"
                                                   << "loop/x";
    QTest::newRow("unreadable folder") << "locked"
                                       << "locked/x"
                                       << "locked/x";
}

void TestNames::uniquePathFailure() {
    QFETCH(QString, setup);
    QFETCH(QString, path);
    QFETCH(QString, failing);
    QTemporaryDir tmp;
    const QString root = tmp.path() + "/";
    // Two values of setup are keywords for a special folder or link. Any other text is the name of
    // an empty file to create, and an empty value creates nothing.
    if (setup == "locked") {
        if (::geteuid() == 0) QSKIP("root passes every permission check");
        QVERIFY(QDir(root).mkdir("locked"));
        // Without search permission on the folder, looking up a name inside it fails with a
        // permission error and not with "no such file".
        QVERIFY(QFile::setPermissions(root + "locked", QFileDevice::Permissions()));
    } else if (setup == "loop") {
        QVERIFY(QFile::link(root + "loop", root + "loop"));
    } else if (!setup.isEmpty()) {
        QFile f(root + setup);
        QVERIFY(f.open(QIODevice::WriteOnly));
    }
    QString error;
    const std::optional<QString> got = _uniquePath(root + path, &error);
    if (setup == "locked")
        QFile::setPermissions(root + "locked", QFileDevice::ReadOwner | QFileDevice::WriteOwner |
                                                   QFileDevice::ExeOwner);
    QVERIFY(!got);
    // Only the start of the message is fixed, up to the full path of the candidate that failed.
    // For the 254 letters that is the numbered name, which proves that the first candidate was
    // found taken and the second one tried.
    QVERIFY2(error.startsWith("Exists failed, path = '" + root + failing + "'"), qPrintable(error));
    QVERIFY(!_uniquePath(root + path));  // the error text is optional
}

// Only the last dot counts, and only if something stands before it: ".bashrc" has no extension,
// while ".config.json" splits into ".config" and ".json".
void TestNames::numberedName_data() {
    QTest::addColumn<QString>("name");
    QTest::addColumn<int>("n");
    QTest::addColumn<QString>("numbered");
    QTest::newRow("extension") << "notes.txt" << 2 << "notes 2.txt";
    QTest::newRow("two dots") << "archive.tar.gz" << 3 << "archive.tar 3.gz";
    QTest::newRow("none") << "Docs" << 2 << "Docs 2";
    QTest::newRow("leading dot") << ".bashrc" << 2 << ".bashrc 2";
    QTest::newRow("leading dot and extension") << ".config.json" << 10 << ".config 10.json";
    // The last dot is the second character, so the stem is "." and the extension is "." as well;
    // the number goes between them.
    QTest::newRow("only dots") << ".." << 2 << ". 2.";
}

void TestNames::numberedName() {
    QFETCH(QString, name);
    QFETCH(int, n);
    QFETCH(QString, numbered);
    QCOMPARE(Names::numberedName(name, n), numbered);
}

// The item names of one batch in order, and the names they are sent under.
void TestNames::batchNames_data() {
    QTest::addColumn<QStringList>("names");
    QTest::addColumn<QStringList>("sent");
    QTest::newRow("three notes") << QStringList{"notes.txt", "notes.txt", "notes.txt"}
                                 << QStringList{"notes.txt", "notes 2.txt", "notes 3.txt"};
    // Only names are compared, so a folder and a file in one batch cannot share one.
    QTest::newRow("folder and file")
        << QStringList{"Docs", "Docs"} << QStringList{"Docs", "Docs 2"};
    QTest::newRow("different names") << QStringList{"a", "b", "a"} << QStringList{"a", "b", "a 2"};
    // The first "a.txt" is free and stays. For the second, 2 is already in the set, so the count
    // moves on to 3.
    QTest::newRow("numbered name already chosen")
        << QStringList{"a 2.txt", "a.txt", "a.txt"} << QStringList{"a 2.txt", "a.txt", "a 3.txt"};
    // The second "x" has taken "x 2", so the third item, really called that, must change. Its
    // whole name is the stem, which gives "x 2 2" and not "x 3".
    QTest::newRow("counted from the unnumbered name")
        << QStringList{"x", "x", "x 2"} << QStringList{"x", "x 2", "x 2 2"};
}

void TestNames::batchNames() {
    QFETCH(QStringList, names);
    QFETCH(QStringList, sent);
    QSet<QString> used;
    QStringList got;
    for (const QString& name : names) {
        const QString chosen = batchItemName(name, used);
        // The next call has to see this name as taken, so the chosen name goes into the set and
        // not the one asked for. Otherwise a numbered name could be given out twice.
        used.insert(chosen);
        got << chosen;
    }
    QCOMPARE(got, sent);
}

// A run of spaces, control characters and characters beyond ASCII becomes one space, the ends are
// trimmed, the rest is cut to 60 characters, and "Device" stands in for an empty result. In "Café
// Mac" the accented letter and the space form one run, hence "Caf Mac".
void TestNames::asciiName_data() {
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("ascii");
    const QString letters70 = QString("abcdefghij").repeated(7);
    QTest::newRow("accent") << QString::fromUtf8("Café Mac") << "Caf Mac";
    QTest::newRow("only non-ASCII") << QString::fromUtf8("日本語") << "Device";
    QTest::newRow("empty") << QString() << "Device";
    QTest::newRow("only spaces") << "   "
                                 << "Device";
    QTest::newRow("tab") << "a\tb"
                         << "a b";
    QTest::newRow("two spaces") << "a  b"
                                << "a b";
    QTest::newRow("run of mixed") << QString::fromUtf8("a \t é  b") << "a b";
    QTest::newRow("spaces around") << "  x  "
                                   << "x";
    // The literal is in two parts because "b" is also a hexadecimal digit and would otherwise be
    // read as part of the escape before it.
    QTest::newRow("DEL") << "a\x7f"
                            "b"
                         << "a b";
    QTest::newRow("printable edges") << "!~"
                                     << "!~";
    QTest::newRow("70 letters") << letters70 << letters70.left(60);
    QTest::newRow("60 letters") << letters70.left(60) << letters70.left(60);
    // The 59 letters, one space and "xyz" make 63 characters, and the cut at 60 falls right after
    // the space. Trimming happens before the cut, so that space stays at the end.
    QTest::newRow("cut exposes a space")
        << letters70.left(59) + QString::fromUtf8("é") + "xyz" << letters70.left(59) + " ";
    QTest::newRow("emoji is one code point") << QString::fromUtf8(
                                                    "a\xF0\x9F\x98\x80"
                                                    "b")
                                             << "a b";
    QTest::newRow("lone surrogate") << QString("a") + QChar(0xDC00) + "b"
                                    << "a b";
    QTest::newRow("leading non-ASCII") << QString::fromUtf8("ééabc") << "abc";
}

void TestNames::asciiName() {
    QFETCH(QString, name);
    QFETCH(QString, ascii);
    QCOMPARE(Names::asciiName(name), ascii);
}

// A name that a drive of Windows' kind (FAT, exFAT, NTFS) refuses becomes one it takes; any other
// name, and every name on a drive of Linux's kind, stays as it is.
void TestNames::fitName_data() {
    // Refused characters and trailing spaces are replaced one for one, but a trailing dot or a
    // device name gains an underscore, so the result can be longer than the name. A device name is
    // recognised by what precedes the first dot, unlike numbering, which uses the last:
    // "LPT9.tar.gz" becomes "LPT9_.tar.gz".
    QTest::addColumn<QString>("name");
    QTest::addColumn<bool>("windows");
    QTest::addColumn<QString>("fitted");
    const struct {
        const char* row;
        QString name, fitted;
    } rows[] = {
        {"plain", "report.pdf", "report.pdf"},
        {"each refused character", "a?b*c\"d<e>f|g.txt", "a_b_c_d_e_f_g.txt"},
        {"trailing dot", "notes.", "notes._"},
        {"trailing dots", "wait...", "wait..._"},
        {"trailing spaces", "name  ", "name__"},
        {"dot and space", "a. ", "a._"},
        {"device name", "CON", "CON_"},
        {"device name, other case", "nul", "nul_"},
        {"device name with an extension", "com1.txt", "com1_.txt"},
        {"device name with two extensions", "LPT9.tar.gz", "LPT9_.tar.gz"},
        {"not a device name", "CONSOLE.txt", "CONSOLE.txt"},
        {"COM0 is no device", "COM0", "COM0"},
        {"leading dot and space stay", " .x", " .x"},
        {"beyond ASCII stays", "Füße 日本.txt", "Füße 日本.txt"},
    };
    // Each entry gives two rows, and the second expects the name itself. A new entry therefore
    // also checks that the rules for Windows stay off elsewhere.
    for (const auto& r : rows) {
        QTest::newRow(qPrintable(QString("windows: ") + r.row)) << r.name << true << r.fitted;
        QTest::newRow(qPrintable(QString("linux: ") + r.row)) << r.name << false << r.name;
    }
}

void TestNames::fitName() {
    QFETCH(QString, name);
    QFETCH(bool, windows);
    QFETCH(QString, fitted);
    NameRules rules;
    rules.windows = windows;
    QCOMPARE(Names::fitName(name, rules), fitted);
    // What comes out is taken as it is: fitting again changes nothing.
    QCOMPARE(Names::fitName(fitted, rules), fitted);
}

// Folding covers more than case: it also makes a composed accented letter equal to a plain letter
// followed by a combining accent. Without folding, both differences keep names apart.
void TestNames::comparable_data() {
    QTest::addColumn<QString>("a");
    QTest::addColumn<QString>("b");
    QTest::addColumn<bool>("foldsCase");
    QTest::addColumn<bool>("same");
    QTest::newRow("case, folding") << "A.txt"
                                   << "a.txt" << true << true;
    QTest::newRow("case, not folding") << "A.txt"
                                       << "a.txt" << false << false;
    QTest::newRow("accented case") << "CAFÉ"
                                   << "café" << true << true;
    QTest::newRow("composed and decomposed") << "caf\u00e9"
                                             << "cafe\u0301" << true << true;
    QTest::newRow("composed and decomposed, not folding") << "caf\u00e9"
                                                          << "cafe\u0301" << false << false;
    QTest::newRow("different names") << "a.txt"
                                     << "b.txt" << true << false;
}

void TestNames::comparable() {
    QFETCH(QString, a);
    QFETCH(QString, b);
    QFETCH(bool, foldsCase);
    QFETCH(bool, same);
    // Only equality of the two results is checked, so the form that a comparable name takes is
    // free to change.
    QCOMPARE(Names::comparable(a, foldsCase) == Names::comparable(b, foldsCase), same);
}

// A name's length as the drive counts it: characters on FAT and exFAT, bytes elsewhere.
void TestNames::lengthOf() {
    // The first set of rules keeps its defaults, so this also fixes bytes as the default way of
    // counting.
    NameRules bytes, characters;
    characters.characters = true;
    // U+00E9 is one UTF-16 unit but two bytes in UTF-8, so 200 of them count as 200 characters or
    // 400 bytes.
    const QString accents(200, QChar(0xe9));
    QCOMPARE(Names::lengthOf(accents, bytes), 400);
    QCOMPARE(Names::lengthOf(accents, characters), 200);
    QCOMPARE(Names::lengthOf(QString::fromUtf8("😀"), characters), 2);  // two UTF-16 units
}

void TestNames::limitName() {
    QCOMPARE(Names::limitName("Alpha"), QString("Alpha"));
    QCOMPARE(Names::limitName(QString(300, 'n')).size(), Names::kMaxDeviceName);
    // Never half a character.
    const QString emoji = QString(255, 'x') + QString::fromUtf8("😀😀");
    // An emoji takes two UTF-16 units, and after 255 letters a whole one no longer fits. The cut
    // drops it entirely, so a result may be shorter than the limit but never ends in half a pair.
    QCOMPARE(Names::limitName(emoji), QString(255, 'x'));
}

// The guiless variant creates a QCoreApplication, so the tests run without a display. The moc
// output is included below because the class with Q_OBJECT is defined in a source file and not in
// a header.
QTEST_GUILESS_MAIN(TestNames)
#include "tst_names.moc"

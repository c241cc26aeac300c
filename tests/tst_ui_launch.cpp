// What the app takes from its command line: the files to send (after --send every argument is a
// path, wherever it starts; without it, what exists, as the desktop entry passes it), what was
// asked for but is not there, and its options.
#include <QtTest>

#include "testenv.h"
#include "ui/launch.h"

class TestUiLaunch : public QObject {
    Q_OBJECT

    TestEnv env;
    QString root;

private slots:
    void initTestCase() {
        root = env.folder("launch");
        for (const QString name : {"a b.txt", "Ünï/ç.pdf", "-dash", "--hidden", "x"}) {
            QVERIFY(QDir().mkpath(QFileInfo(root + "/" + name).absolutePath()));
            QFile file(root + "/" + name);
            QVERIFY(file.open(QIODevice::WriteOnly));
        }
    }

    void parse_data() {
        QTest::addColumn<QStringList>("args");
        QTest::addColumn<QStringList>("files");  // relative to the root
        QTest::addColumn<QStringList>("missing");
        QTest::addColumn<bool>("hidden");
        QTest::addColumn<QString>("unknown");

        QTest::newRow("nothing") << QStringList{} << QStringList{} << QStringList{} << false
                                 << QString();
        QTest::newRow("hidden") << QStringList{"--hidden"} << QStringList{} << QStringList{} << true
                                << QString();
        QTest::newRow("desktop entry paths, relative")
            << QStringList{"a b.txt", "Ünï/ç.pdf", "gone.txt"}
            << QStringList{"a b.txt", "Ünï/ç.pdf"} << QStringList{} << false << QString();
        QTest::newRow("file urls")
            << QStringList{"file://" + QString("%1/a%20b.txt"), "file:///nowhere/at/all"}
            << QStringList{"a b.txt"} << QStringList{} << false << QString();
        QTest::newRow("send: dashes are paths")
            << QStringList{"--send", "-dash", "--hidden", "a b.txt"}
            << QStringList{"-dash", "--hidden", "a b.txt"} << QStringList{} << false << QString();
        QTest::newRow("send: what is not there is said")
            << QStringList{"--send", "gone.txt", "x", "Ünï"} << QStringList{"x", "Ünï"}
            << QStringList{"gone.txt"} << false << QString();
        QTest::newRow("send: each once, clean")
            << QStringList{"--send", "x", "./x", "Ünï/../x"} << QStringList{"x"} << QStringList{}
            << false << QString();
        QTest::newRow("options before send")
            << QStringList{"--hidden", "--send", "--", "x"} << QStringList{"x"} << QStringList{}
            << true << QString();
        QTest::newRow("after --") << QStringList{"--", "-dash", "gone"} << QStringList{"-dash"}
                                  << QStringList{"gone"} << false << QString();
        QTest::newRow("unknown option") << QStringList{"--frobnicate", "x"} << QStringList{"x"}
                                        << QStringList{} << false << QString("--frobnicate");
        // The toolkit's own options (-platform xcb) are not the app's to refuse.
        QTest::newRow("toolkit option") << QStringList{"-platform", "xcb"} << QStringList{}
                                        << QStringList{} << false << QString();
        // Nor are their values files to send, even where a file of that name exists.
        QTest::newRow("toolkit options, value named like a file")
            << QStringList{"--style", "x", "--platform=xcb", "-reverse", "a b.txt"}
            << QStringList{"a b.txt"} << QStringList{} << false << QString();
    }
    void parse() {
        QFETCH(QStringList, args);
        QFETCH(QStringList, files);
        QFETCH(QStringList, missing);
        QFETCH(bool, hidden);
        QFETCH(QString, unknown);
        for (QString& arg : args) arg.replace("%1", root);
        const panel::Launch launch = panel::parseLaunch(args, root);
        QStringList want;
        for (const QString& file : files) want << root + "/" + file;
        QCOMPARE(launch.files, want);
        QCOMPARE(launch.missing, missing);
        QCOMPARE(launch.hidden, hidden);
        QCOMPARE(launch.unknown, unknown);
        QVERIFY(!launch.help);
    }

    void helpAndVersion() {
        QVERIFY(panel::parseLaunch({"--help"}, root).help);
        QVERIFY(panel::parseLaunch({"-h"}, root).help);
        QVERIFY(panel::parseLaunch({"--version"}, root).version);
        // A file called --help is sent, not read as the option.
        const panel::Launch sent = panel::parseLaunch({"--send", "--help"}, root);
        QVERIFY(!sent.help);
        QCOMPARE(sent.missing, QStringList{"--help"});
        QVERIFY(panel::launchUsage().contains("--send PATH..."));
    }
};

QTEST_GUILESS_MAIN(TestUiLaunch)
#include "tst_ui_launch.moc"

// The command-line front end's pieces without a network: arguments, texts, input lines, signals.
#include <unistd.h>

#include <QSignalSpy>
#include <QtTest>
#include <csignal>

#include "cli/cli.h"
#include "l10n/l10n.h"
#include "testenv.h"

using namespace Cli;

// The "mode" column of parseValid_data() stores this type in Qt's test table, which finds values
// by meta type, so the type has to be known to the meta type system ahead of its first use.
Q_DECLARE_METATYPE(std::optional<ReceiveMode>)

class TestCli : public QObject {
    Q_OBJECT

private slots:
    // Qt Test calls init() ahead of each test function and each data row. The language is a global
    // that requestTextFollowsLanguage() leaves at "de", so without this reset the tests after it
    // would compare English texts with German ones.
    void init() { L::lang = "en"; }

    // Each row gives the words after the program's name and the complete options expected from
    // them, defaults included. A row must stream its values in the order and with the exact types
    // of the columns.
    void parseValid_data() {
        QTest::addColumn<QStringList>("args");
        QTest::addColumn<int>("command");
        QTest::addColumn<bool>("help");
        QTest::addColumn<int>("wait");
        QTest::addColumn<QStringList>("to");
        QTest::addColumn<QStringList>("paths");
        QTest::addColumn<std::optional<ReceiveMode>>("mode");
        // A row's value must have the column's exact type. A bare std::nullopt has a type of its
        // own, so the absent mode is spelled out as an empty optional.
        const std::optional<ReceiveMode> none;
        const int dev = int(Command::devices), snd = int(Command::send),
                  rcv = int(Command::receive);
        // Without --wait the seconds depend on the command: 3 for devices, 10 for send. Receive
        // also carries 3, although it refuses the option itself (see "wait on receive" in
        // parseInvalid_data()).
        QTest::newRow("devices default wait") << QStringList{"devices"} << dev << false << 3
                                              << QStringList{} << QStringList{} << none;
        QTest::newRow("devices --wait 7") << QStringList{"devices", "--wait", "7"} << dev << false
                                          << 7 << QStringList{} << QStringList{} << none;
        // Zero is the smallest wait accepted; -1 is refused in parseInvalid_data().
        QTest::newRow("devices --wait=0") << QStringList{"devices", "--wait=0"} << dev << false << 0
                                          << QStringList{} << QStringList{} << none;
        QTest::newRow("send default wait")
            << QStringList{"send", "--to", "Kitchen PC", "a.txt", "dir"} << snd << false << 10
            << QStringList{"Kitchen PC"} << QStringList{"a.txt", "dir"} << none;
        // Options and paths may be mixed. "2" belongs to --wait, so just "a.txt" and "b" are left
        // as paths, in the order given.
        QTest::newRow("send options after paths")
            << QStringList{"send", "a.txt", "--to=Bob", "--wait", "2", "b"} << snd << false << 2
            << QStringList{"Bob"} << QStringList{"a.txt", "b"} << none;
        // Everything after "--" is a path, so this --help must not set the help flag.
        QTest::newRow("send -- keeps dashes")
            << QStringList{"send", "--to", "Bob", "--", "--help", "-x"} << snd << false << 10
            << QStringList{"Bob"} << QStringList{"--help", "-x"} << none;
        // As a path "-" is an ordinary word; it stands for standard input only as the value of
        // --text.
        QTest::newRow("send lone dash is a path")
            << QStringList{"send", "--to", "Bob", "-"} << snd << false << 10 << QStringList{"Bob"}
            << QStringList{"-"} << none;
        QTest::newRow("send to several, each once")
            << QStringList{"send", "--to", "Bob",  "a",       "--to=Ann",
                           "--to", "Bob",  "--to", "10.0.0.2"}
            << snd << false << 10 << QStringList{"Bob", "Ann", "10.0.0.2"} << QStringList{"a"}
            << none;
        // Asking for help lifts the demand for --to and a path, whose absence is otherwise an
        // error.
        QTest::newRow("send --help without the rest")
            << QStringList{"send", "--help"} << snd << true << 10 << QStringList{} << QStringList{}
            << none;
        // An absent --mode stays empty instead of turning into a default, so the caller can tell
        // "not given" from a chosen mode.
        QTest::newRow("receive stored mode") << QStringList{"receive"} << rcv << false << 3
                                             << QStringList{} << QStringList{} << none;
        // The word "ask" maps to ReceiveMode::everyone: the two names differ, so a change to
        // either side has to keep this pairing.
        QTest::newRow("receive ask")
            << QStringList{"receive", "--mode", "ask"} << rcv << false << 3 << QStringList{}
            << QStringList{} << std::optional<ReceiveMode>(ReceiveMode::everyone);
        QTest::newRow("receive known")
            << QStringList{"receive", "--mode=known"} << rcv << false << 3 << QStringList{}
            << QStringList{} << std::optional<ReceiveMode>(ReceiveMode::known);
        QTest::newRow("receive -h") << QStringList{"receive", "-h"} << rcv << true << 3
                                    << QStringList{} << QStringList{} << none;
    }
    void parseValid() {
        QFETCH(QStringList, args);
        const Parsed parsed = parseArguments(args);
        // The error is checked first so that a failing row prints the parser's own message. The
        // check of options after it guards the dereferences below.
        QVERIFY2(parsed.error.isEmpty(), qPrintable(parsed.error));
        QVERIFY(parsed.options);
        QTEST(int(parsed.options->command), "command");
        QTEST(parsed.options->help, "help");
        QTEST(parsed.options->waitSeconds, "wait");
        QTEST(parsed.options->to, "to");
        QTEST(parsed.options->paths, "paths");
        QTEST(parsed.options->mode, "mode");
    }

    // Each row holds a fragment of the expected message, so the wording around it can change
    // without breaking the test.
    void parseInvalid_data() {
        QTest::addColumn<QStringList>("args");
        QTest::addColumn<QString>("errorPart");
        // No words at all is an error and not a request for the general help, which parseInvalid()
        // checks through generalHelp.
        QTest::newRow("nothing") << QStringList{} << "No command";
        QTest::newRow("unknown command") << QStringList{"sync"} << "Unknown command";
        QTest::newRow("send without --to") << QStringList{"send", "a"} << "--to";
        QTest::newRow("send without paths") << QStringList{"send", "--to", "Bob"} << "file";
        QTest::newRow("--to without value") << QStringList{"send", "a", "--to"} << "needs a value";
        QTest::newRow("negative wait") << QStringList{"devices", "--wait", "-1"} << "seconds";
        // The whole value has to be a number; the leading 3 of "3s" is not enough.
        QTest::newRow("wait not a number") << QStringList{"devices", "--wait", "3s"} << "seconds";
        QTest::newRow("mode off") << QStringList{"receive", "--mode", "off"} << "ask or known";
        // Options are checked per command: --mode ask is fine for receive but unknown to devices.
        QTest::newRow("mode on devices")
            << QStringList{"devices", "--mode", "ask"} << "Unknown option";
        QTest::newRow("wait on receive")
            << QStringList{"receive", "--wait", "3"} << "Unknown option";
        QTest::newRow("path on devices") << QStringList{"devices", "x"} << "Unexpected";
        QTest::newRow("text and paths")
            << QStringList{"send", "--to", "Bob", "--text", "hi", "a.txt"} << "not both";
        QTest::newRow("--text without value")
            << QStringList{"send", "--to", "Bob", "--text"} << "needs a value";
        QTest::newRow("text on receive")
            << QStringList{"receive", "--text", "hi"} << "Unknown option";
    }
    void parseInvalid() {
        QFETCH(QStringList, args);
        QFETCH(QString, errorPart);
        const Parsed parsed = parseArguments(args);
        // A refused command line leaves no partly filled options behind, so a caller may rely on
        // options being set only when the parse succeeded.
        QVERIFY(!parsed.options);
        QVERIFY(!parsed.generalHelp);
        QVERIFY2(parsed.error.contains(errorPart), qPrintable(parsed.error));
    }

    void parseText_data() {
        QTest::addColumn<QStringList>("args");
        QTest::addColumn<QString>("text");
        QTest::newRow("value") << QStringList{"send", "--to", "Bob", "--text", "hello there"}
                               << "hello there";
        // Only the first "=" separates name and value, so the text keeps its own: "a=b".
        QTest::newRow("equals") << QStringList{"send", "--text=a=b", "--to", "Bob"} << "a=b";
        // The parser passes "-" on unchanged. Reading standard input in its place is left to
        // readText().
        QTest::newRow("standard input") << QStringList{"send", "--to", "Bob", "--text", "-"} << "-";
        // The word after --text is its value whatever it looks like. parseText() also checks that
        // help stays false here.
        QTest::newRow("looks like an option")
            << QStringList{"send", "--to", "Bob", "--text", "--help"} << "--help";
    }
    void parseText() {
        QFETCH(QStringList, args);
        const Parsed parsed = parseArguments(args);
        QVERIFY2(parsed.options, qPrintable(parsed.error));
        QTEST(parsed.options->text.value_or("(none)"), "text");
        // A text takes the place of the files: send is valid without paths here, while
        // parseInvalid_data() shows it refused when both are missing or both are given.
        QVERIFY(parsed.options->paths.isEmpty());
        QVERIFY(!parsed.options->help);
    }

    // --text VALUE or standard input: checked before anything is connected to.
    void readTextChecks_data() {
        // "value" is what --text was given and "input" is what can be read from the descriptor. An
        // empty "errorPart" marks a row that must succeed.
        QTest::addColumn<QString>("value");
        QTest::addColumn<QByteArray>("input");
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("errorPart");
        // The limit is inclusive: 65536 bytes pass and 65537 do not.
        const QByteArray limit(65536, 'a');
        QTest::newRow("given") << "h\u00e9" << QByteArray() << "h\u00e9"
                               << "";
        QTest::newRow("input kept exactly")
            << "-" << QByteArray("line\n\tnext\n") << "line\n\tnext\n"
            << "";
        QTest::newRow("input at the limit") << "-" << limit << QString(limit) << "";
        QTest::newRow("input a byte over") << "-" << limit + "a"
                                           << ""
                                           << "65537 bytes";
        // The message tells the full size, so reading has to go on well past the limit to count
        // it. Input that never ends gets another message, checked in endlessInputIsTooLong().
        QTest::newRow("input far over") << "-" << QByteArray(300000, 'b') << ""
                                        << "300000 bytes";
        // The limit counts UTF-8 bytes and not characters: 21846 euro signs of 3 bytes each make
        // 65538 bytes, 2 too many, though the string has far fewer than 65536 characters.
        QTest::newRow("given over in bytes") << QString(21846, QChar(0x20AC)) << QByteArray() << ""
                                             << "65538 bytes";
        QTest::newRow("empty input") << "-" << QByteArray() << ""
                                     << "empty";
        // The bytes FF and FE never occur in UTF-8. Such input is refused rather than sent with
        // replacement characters.
        QTest::newRow("not UTF-8") << "-" << QByteArray("\xff\xfe") << ""
                                   << "UTF-8";
    }
    // Input without an end (a pipe from `yes`) is refused as too long instead of read forever.
    void endlessInputIsTooLong() {
        // Reading /dev/zero never reports an end, so readText() has to stop by itself or this test
        // would hang. With no total to tell, the message names the limit.
        QFile zero("/dev/zero");
        QVERIFY(zero.open(QIODevice::ReadOnly));
        QString error;
        QVERIFY(!readText("-", zero.handle(), &error));
        QVERIFY2(error.contains("at most 65536 bytes"), qPrintable(error));
    }
    void readTextChecks() {
        QFETCH(QString, value);
        QFETCH(QByteArray, input);
        QFETCH(QString, text);
        QFETCH(QString, errorPart);
        TestEnv env;
        const QString path = env.root + "/input";
        QFile file(path);
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write(input);
        // Closing flushes QFile's buffer and reopening starts at offset 0. readText() gets the
        // bare descriptor, so without both steps it could miss the bytes just written.
        file.close();
        QVERIFY(file.open(QIODevice::ReadOnly));
        QString error;
        const std::optional<QString> got = readText(value, file.handle(), &error);
        if (errorPart.isEmpty()) {
            QVERIFY2(got, qPrintable(error));
            QCOMPARE(*got, text);
        } else {
            QVERIFY(!got);
            QVERIFY2(error.contains(errorPart), qPrintable(error));
        }
    }

    // Replacement is one for one: each disarmed character becomes U+FFFD and the printable rest of
    // its sequence stays visible, so ESC followed by "]0;x" shows as U+FFFD and "]0;x".
    void terminalSafeKeepsLinesAndTabs() {
        QCOMPARE(terminalSafe("a\tb\nc"), QString("a\tb\nc"));
        // Escape sequences, a carriage return, a bell and a C1 control (CSI) are disarmed.
        QCOMPARE(terminalSafe("\x1b]0;x\x07\rz\u009b2J"),
                 QString("\uFFFD]0;x\uFFFD\uFFFDz\uFFFD2J"));
        // The emoji is a surrogate pair in a QString. A filter that judged each half alone and
        // replaced it would break the character.
        QCOMPARE(terminalSafe("Grüße 🌊"), QString("Grüße 🌊"));
        // Marks that reorder what follows are disarmed too.
        QCOMPARE(terminalSafe(u"pay \u202Eevil\u2066x\u2069"_qs),
                 QString(u"pay \uFFFDevil\uFFFDx\uFFFD"_qs));
        QCOMPARE(terminalSafe(u"\u200Eleft\u200Fright\u061Cmark"_qs),
                 QString(u"\uFFFDleft\uFFFDright\uFFFDmark"_qs));
    }

    // Help without a command is reported in generalHelp. After a command it sets that command's
    // options->help instead, as parseValid_data() shows.
    void generalHelp() {
        QVERIFY(parseArguments({"--help"}).generalHelp);
        QVERIFY(parseArguments({"-h"}).generalHelp);
        QVERIFY(usage().contains("receive"));
        // The receive help tells that --mode is saved like the settings page does.
        QVERIFY(commandHelp(Command::receive).contains("saved"));
    }

    void requestTextWithKey() {
        // The key is 64 characters long with its first eight overwritten, so the test shows that
        // only those eight are printed.
        IncomingRequest request("1", "Alice", QString(64, 'a').replace(0, 8, "0123abcd"), "Holiday",
                                3, 1536);
        QCOMPARE(
            requestText(request),
            QString("Alice wants to send you\nHoliday\n3 files \u00b7 1.5 KB\nKey 0123abcd\n"));
    }

    void requestTextWithoutKey() {
        // Covers the singular "1 file", a size below the first unit step printed in plain bytes,
        // and the blank line with the unencrypted note that takes the place of the key.
        IncomingRequest request("1", "Old Mac", std::nullopt, "notes.txt", 1, 999);
        QCOMPARE(requestText(request),
                 "Old Mac wants to send you\nnotes.txt\n1 file \u00b7 999 B\n\n" +
                     L::t("req.unencrypted") + "\n");
    }

    // The fingerprint an unverified LocalSend device claims is its own choice, printed as such.
    void requestTextOfAnUnverifiedLocalSendDevice() {
        IncomingRequest request("1", "Pixel", std::nullopt, "a.jpg", 1, 10);
        // The literal is split because a hex escape takes every hex digit that follows: written in
        // one piece, "abcdef" would become part of \x07.
        request.localSendFingerprint = QString(
            "\x1b[2J\x07"
            "abcdef");
        const QString text = requestText(request);
        QVERIFY(!text.contains(QChar(0x1b)) && !text.contains(QChar(7)));
        // The claimed key is cut to eight characters, lower-cased and disarmed. ESC, "[2J", BEL
        // and "abc" are exactly eight, so "def" is gone and J has become j.
        QVERIFY2(
            text.endsWith("Unverified: it claims the key \uFFFD[2j\uFFFDabc but could not prove "
                          "it. It may be any device on this network and cannot be trusted.\n"),
            qPrintable(text));
    }

    void requestTextFollowsLanguage() {
        IncomingRequest request("1", "Alice", std::nullopt, "x", 1, 1);
        const QString english = requestText(request);
        // The same request is used for both texts, so the language must be looked up on each call
        // of requestText() and not stored when the request is built.
        L::lang = "de";
        const QString german = requestText(request);
        QVERIFY(german != english);
        QVERIFY(german.startsWith(L::f("req.title", {"Alice"}) + "\n"));
        QVERIFY(german.endsWith(L::t("req.unencrypted") + "\n"));
        QVERIFY(answerChoices().contains(L::t("req.always")));
        // The letter to type stays "l" in German too; only the label beside it is translated.
        QVERIFY(answerChoices().contains("[l]"));
    }

    void answers_data() {
        QTest::addColumn<QString>("line");
        QTest::addColumn<bool>("trustable");
        QTest::addColumn<int>("answer");  // -1: not an answer
        QTest::newRow("a") << "a" << true << int(Answer::accept);
        // Surrounding blanks, a carriage return and upper case are ignored.
        QTest::newRow("Accept with blanks") << "  Accept \r" << true << int(Answer::accept);
        QTest::newRow("l") << "l" << true << int(Answer::always);
        QTest::newRow("always") << "ALWAYS" << true << int(Answer::always);
        QTest::newRow("d") << "d" << true << int(Answer::decline);
        QTest::newRow("no") << "no" << true << int(Answer::decline);
        // An empty line is no answer, so pressing Enter alone neither accepts nor declines.
        QTest::newRow("empty") << "" << true << -1;
        QTest::newRow("yes is not accept") << "yes" << true << -1;
        QTest::newRow("two letters") << "al" << true << -1;
        // For a sender that is not trustable "always" gives no answer at all; it must not fall
        // back to a plain accept.
        QTest::newRow("l, unverified") << "l" << false << -1;
        QTest::newRow("always, unverified") << "always" << false << -1;
        QTest::newRow("a, unverified") << "a" << false << int(Answer::accept);
    }
    void answers() {
        QFETCH(QString, line);
        QFETCH(bool, trustable);
        QFETCH(int, answer);
        const auto parsed = parseAnswer(line, trustable);
        QCOMPARE(parsed ? int(*parsed) : -1, answer);
    }

    // A LocalSend device that could not prove the key it claims is not offered "always".
    void unverifiedIsNotOfferedAlways() {
        // A missing key alone does not rule out "always". What does is a claimed LocalSend
        // fingerprint without a senderKey, and setting senderKey on the same request below makes
        // it trustable again.
        IncomingRequest ours("1", "Alice", std::nullopt, "x", 1, 1);
        QVERIFY(trustable(ours));
        IncomingRequest unverified("2", "Phone", std::nullopt, "x", 1, 1);
        unverified.localSendFingerprint = QString(64, u'A');
        QVERIFY(!trustable(unverified));
        QVERIFY(!answerChoices(false).contains("[l]"));
        QVERIFY(!answerChoices(false).contains(L::t("req.always")));
        IncomingRequest verified = unverified;
        verified.senderKey = QString(64, u'a');
        QVERIFY(trustable(verified));
    }

    void progress_data() {
        QTest::addColumn<bool>("waiting");
        QTest::addColumn<double>("progress");
        QTest::addColumn<double>("rate");  // bytes per second; negative: not known yet
        QTest::addColumn<QString>("line");
        QTest::newRow("waiting") << true << 0.0 << -1.0 << "Waiting for Anna to accept…";
        // Without a measured rate both the speed and the time left are omitted.
        QTest::newRow("speed not known yet") << false << 0.1 << -1.0 << "10%";
        // 1 GB in all, half of it done, at 25 MB/s: 20 s left.
        QTest::newRow("half") << false << 0.5 << 25e6 << "50% · 25.0 MB/s · 20 s left";
        // The percentage is cut, not rounded, so 100% does not appear while bytes are missing:
        // 0.999 gives 99%. The 1,000,000 bytes left at 1 MB/s take 1 s.
        QTest::newRow("rounds down") << false << 0.999 << 1e6 << "99% · 1.0 MB/s · 1 s left";
        // A progress above 1 is capped at 100%, and with nothing left to send the time is dropped.
        QTest::newRow("out of range") << false << 1.7 << 1e6 << "100% · 1.0 MB/s";
    }
    void progress() {
        QFETCH(bool, waiting);
        QFETCH(double, progress);
        QFETCH(double, rate);
        QFETCH(QString, line);
        TransferJob job;
        job.peerName = "Anna";
        job.totalBytes = 1'000'000'000;
        job.progress = progress;
        job.waiting = waiting;
        // Zero bytes at 0 ms and `rate` bytes at 1000 ms make the meter report `rate` bytes per
        // second. A negative rate adds no samples, which is the "not known yet" case.
        if (rate >= 0) {  // two samples a second apart at that pace
            job.meter.add(0, 0);
            job.meter.add(1000, qint64(rate));
        }
        QCOMPARE(progressLine(job), line);
    }

    void deviceLines() {
        // The fields are separated by tabs. The 64-character key is shortened to its first eight,
        // and a device without one gets "-" so that the number of fields stays the same.
        Peer withKey{"Kitchen PC", "10.0.0.7", 40123, 4, QString("0123abcd") + QString(56, 'f')};
        QCOMPARE(deviceLine(withKey), QString("Kitchen PC\t10.0.0.7:40123\t4\t0123abcd"));
        Peer old{"Old", "10.0.0.8", 5000, 3, std::nullopt};
        QCOMPARE(deviceLine(old), QString("Old\t10.0.0.8:5000\t3\t-"));
    }

    // A LocalSend device: its protocol's version, and its fingerprint's first 8 hex digits in
    // lower case, or "-" without encryption; what it announced is disarmed.
    void localSendDeviceLines_data() {
        QTest::addColumn<QString>("version");
        QTest::addColumn<bool>("https");
        QTest::addColumn<QString>("line");
        QTest::newRow("https") << "2.1" << true
                               << "Pixel 8\t192.168.1.20:53317\tlocalsend-2.1\tab12cdef";
        QTest::newRow("http") << "2.0" << false << "Pixel 8\t192.168.1.20:53317\tlocalsend-2.0\t-";
        QTest::newRow("a version that steers the terminal")
            << "2.1\x1b[2J" << true
            << "Pixel 8\t192.168.1.20:53317\tlocalsend-2.1\uFFFD[2J\tab12cdef";
    }
    void localSendDeviceLines() {
        QFETCH(QString, version);
        QFETCH(bool, https);
        QFETCH(QString, line);
        Peer peer;
        peer.name = "Pixel 8";
        peer.host = "192.168.1.20";
        peer.port = 53317;
        peer.protocol = PeerProtocol::localSend;
        peer.localSendVersion = version;
        // Without https the fingerprint is no key: "random" must not show up in the line, and
        // peer.key stays unset.
        peer.fingerprint = https ? "AB12CDEF" + QString(56, 'F') : "random";
        peer.https = https;
        if (https) peer.key = peer.fingerprint.toLower();
        QCOMPARE(deviceLine(peer), line);
    }

    void sendChoices_data() {
        QTest::addColumn<QStringList>("args");
        QTest::addColumn<QString>("pin");
        QTest::addColumn<bool>("unencrypted");
        QTest::newRow("neither") << QStringList{"send", "--to", "P", "a"} << QString() << false;
        QTest::newRow("--pin") << QStringList{"send", "--to", "P", "--pin", "123456", "a"}
                               << "123456" << false;
        // The PIN is kept as text, since a number would lose the leading zeros of "0042".
        QTest::newRow("--pin=") << QStringList{"send", "--to", "P", "--pin=0042", "a"} << "0042"
                                << false;
        QTest::newRow("--unencrypted")
            << QStringList{"send", "--unencrypted", "--to", "P", "a"} << QString() << true;
    }
    void sendChoices() {
        QFETCH(QStringList, args);
        QFETCH(QString, pin);
        QFETCH(bool, unencrypted);
        const Parsed parsed = parseArguments(args);
        QVERIFY2(parsed.options, qPrintable(parsed.error));
        QCOMPARE(parsed.options->pin.value_or(QString()), pin);
        QCOMPARE(parsed.options->unencrypted, unencrypted);
        // Proves that the PIN was consumed as the option's value and that --unencrypted takes
        // none; otherwise "123456" would be among the paths or "a" missing from them.
        QCOMPARE(parsed.options->paths, QStringList{"a"});
        // Only send takes them.
        QVERIFY(!parseArguments({"receive", "--unencrypted"}).error.isEmpty());
        QVERIFY(!parseArguments({"devices", "--pin", "1"}).error.isEmpty());
    }

    void sizes() {
        TestEnv env;
        const QString root = env.folder("tree");
        QDir().mkpath(root + "/a/b");
        auto write = [](const QString& path, int n) {
            QFile f(path);
            QVERIFY(f.open(QIODevice::WriteOnly));
            f.write(QByteArray(n, 'x'));
        };
        write(root + "/top.bin", 100);
        // Hidden files count like others.
        write(root + "/a/.hidden", 20);
        write(root + "/a/b/deep", 3);
        QVERIFY(
            QFile::link(root + "/top.bin", root + "/a/link"));  // links inside folders are not sent
        write(env.folder("single") + "/one", 7);
        QCOMPARE(totalSize({root + "/a", env.root + "/single/one"}), qint64(20 + 3 + 7));
        // The link inside the folder points to top.bin. Following it would count those 100 bytes
        // twice and give 223 instead of 123.
        QCOMPARE(totalSize({root}), qint64(100 + 20 + 3));
        QCOMPARE(totalSize({root + "/a/link"}), qint64(100));  // a chosen link is followed
    }

    void lineReader() {
        // fds[0] is the end the reader watches and fds[1] the end the test writes to. The test
        // closes both itself.
        int fds[2];
        QVERIFY(::pipe(fds) == 0);
        LineReader reader(fds[0]);
        QSignalSpy lines(&reader, &LineReader::lineRead);
        QSignalSpy closed(&reader, &LineReader::closed);
        const QByteArray euro = "\xe2\x82\xac";
        auto put = [&](const QByteArray& bytes) {
            QCOMPARE(::write(fds[1], bytes.constData(), bytes.size()), ssize_t(bytes.size()));
        };
        // The chunk ends after the first of the euro sign's three bytes. Waiting for two lines
        // makes sure it was read before the rest is written, so the reader has to keep the
        // incomplete character until its line is whole.
        put("a\nl\r\n" + euro.left(1));
        QTRY_COMPARE(lines.size(), 2);
        // This completes "€x" and an empty line, four in all. "last" has no newline yet and must
        // be held back.
        put(euro.mid(1) + "x\n\nlast");
        QTRY_COMPARE(lines.size(), 4);
        ::close(fds[1]);
        // Closing the write end makes the reader see the end of input. By the time closed()
        // arrives, the unfinished "last" must have been delivered as the fifth line.
        QTRY_COMPARE(closed.size(), 1);
        QStringList got;
        for (const auto& args : lines) got.append(args.at(0).toString());
        QCOMPARE(got, (QStringList{"a", "l", QString::fromUtf8(euro) + "x", "", "last"}));
        ::close(fds[0]);
    }

    void signalsBecomeEvents() {
        // The pipe has to exist before the signals are raised, as the default action of SIGUSR1
        // and SIGUSR2 ends the process.
        SignalPipe pipe({SIGUSR1, SIGUSR2});
        QSignalSpy caught(&pipe, &SignalPipe::caught);
        ::raise(SIGUSR2);
        ::raise(SIGUSR1);
        // The signals come out through the event loop, which QTRY_COMPARE keeps running. SIGUSR2
        // is raised first, so the checks below show that the order of arrival is kept.
        QTRY_COMPARE(caught.size(), 2);
        QCOMPARE(caught.at(0).at(0).toInt(), SIGUSR2);
        QCOMPARE(caught.at(1).at(0).toInt(), SIGUSR1);
    }
};

// Runs the tests with a QCoreApplication: there is an event loop for the notifiers and timers, but
// no display is needed.
QTEST_GUILESS_MAIN(TestCli)
#include "tst_cli.moc"

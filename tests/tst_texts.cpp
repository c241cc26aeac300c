// The words for what the protocol and the model report, and the speed of a transfer.
#include <QtTest>

#include "core/texts.h"
#include "core/transfers.h"
#include "errorcodes.h"
#include "l10n/l10n.h"

// Compares the sentences shown to the user for errors, transfers, requests and batches of items
// with texts written out in full, so that a change of wording, rounding or plural form shows up,
// and checks the speed average behind a running transfer's line. Most tests come in pairs: a slot
// ending in _data fills a table, and the slot it is named after runs once for each row. The text
// functions take their language from the global L::lang, which init() sets to English before each
// run, so a test may switch it freely. Values are built by hand; no connection is opened. The
// metatype declaration lets a TransferError be a table column.
Q_DECLARE_METATYPE(TransferError)

class TestTexts : public QObject {
    Q_OBJECT

private slots:
    // QtTest calls this before each test function and again before each data row. A failed
    // QCOMPARE returns from its test at once, so a language switched there can be left behind;
    // resetting it here keeps that from reaching the next test.
    void init() { L::lang = "en"; }

    // Units are decimal (1 KB is 1000 bytes). The time left is remaining divided by rate:
    // 2,526,000,000 bytes at 42,100,000 per second are 60 s, shown as "1 min left". With nothing
    // remaining the time is left out and only the speed stands.
    void transferDetail_data() {
        QTest::addColumn<double>("rate");  // bytes per second; negative: not known yet
        QTest::addColumn<qint64>("remaining");
        QTest::addColumn<QString>("expected");
        QTest::newRow("speed not known yet") << -1.0 << qint64(5'000'000) << "";
        QTest::newRow("three figures")
            << 42'100'000.0 << qint64(2'526'000'000) << "42.1 MB/s · 1 min left";
        QTest::newRow("below ten") << 4'200'000.0 << qint64(21'000'000) << "4.2 MB/s · 5 s left";
        QTest::newRow("hundreds") << 421'000'000.0 << qint64(0) << "421 MB/s";
        QTest::newRow("bytes") << 950.0 << qint64(0) << "950 B/s";
        // The unit has to be chosen after rounding: 999.6 rounds to 1000, which would otherwise
        // read "1000 B/s".
        QTest::newRow("rounds up to the next unit") << 999.6 << qint64(0) << "1.0 KB/s";
        // 99.96 KB with one decimal would round to "100.0"; from a hundred up the decimal is
        // dropped, and that too is decided on the rounded value.
        QTest::newRow("rounds up to three figures") << 99'960.0 << qint64(0) << "100 KB/s";
        // A known rate of zero is not an unknown one: the speed is shown, but no time, since the
        // division by the rate has no result.
        QTest::newRow("standing still") << 0.0 << qint64(1000) << "0 B/s";
        // 200,000 bytes at 1,000,000 per second take 0.2 s; the time shown does not fall below one
        // second while bytes remain.
        QTest::newRow("under a second") << 1'000'000.0 << qint64(200'000) << "1.0 MB/s · 1 s left";
        // Seconds give way to minutes before 90 s, and minutes are rounded to the nearest: 89 s is
        // 1.48 minutes and reads 1, while 90 s in the next row is 1.5 and reads 2.
        QTest::newRow("89 s is a minute") << 1000.0 << qint64(89'000) << "1.0 KB/s · 1 min left";
        QTest::newRow("90 s are two") << 1000.0 << qint64(90'000) << "1.0 KB/s · 2 min left";
        // 3,900 s are 65 minutes, split into 1 h 5 min.
        QTest::newRow("hours") << 1'000'000.0 << qint64(3'900'000'000)
                               << "1.0 MB/s · 1 h 5 min left";
        // Hours are the largest unit, so long times are not split into days. 1,000,000,000 s round
        // to 16,666,667 minutes, which are 277,777 hours and 47 minutes; cutting off instead of
        // rounding would give 46.
        QTest::newRow("days") << 1000.0 << qint64(1'000'000'000'000)
                              << "1.0 KB/s · 277777 h 47 min left";
    }
    void transferDetail() {
        QFETCH(double, rate);
        QFETCH(qint64, remaining);
        QFETCH(QString, expected);
        // The column is a plain double, so a negative number stands for "not known" and becomes an
        // empty optional here.
        const std::optional<double> known = rate < 0 ? std::nullopt : std::optional(rate);
        // The leading :: is needed because this slot has the same name as the function under test
        // and would hide it.
        QCOMPARE(::transferDetail(known, remaining), expected);
    }

    // What the user reads says what happened, naming the other device where it matters.
    void failureWords_data() {
        // One code can have several sentences: the detail picks among them, as kAfterLastByte does
        // for a cancelled transfer and kTrickle for a stalled one. The rows with and without such
        // a detail keep the two apart.
        QTest::addColumn<TransferError>("error");
        QTest::addColumn<QString>("expected");
        QTest::newRow("refused") << TransferError(Code::refused)
                                 << "Studio refused the connection \u2014 is receiving on?";
        QTest::newRow("busy") << TransferError(Code::busy)
                              << "Studio is busy \u2014 try again in a moment";
        QTest::newRow("cancelled there")
            << TransferError(Code::cancelledByPeer) << "Cancelled by Studio";
        QTest::newRow("cancelled here") << TransferError(Code::cancelled) << "Cancelled";
        QTest::newRow("cancelled after the last byte")
            << TransferError(Code::cancelled, TransferError::kAfterLastByte)
            << "Cancelled \u2014 the other device may already have everything";
        // Here the detail is the name that was looked up, and the sentence shows it in place of
        // the device name "Studio" that the test passes.
        QTest::newRow("unknown host") << TransferError(Code::hostNotFound, "studio.lan")
                                      << "No device or host named \u201cstudio.lan\u201d was found";
        QTest::newRow("trickle") << TransferError(Code::stalled, TransferError::kTrickle)
                                 << "The other device sent almost nothing for 2 minutes";
        QTest::newRow("silent") << TransferError(Code::stalled)
                                << "The other device stopped sending (no data for 30 seconds)";
    }
    void failureWords() {
        QFETCH(TransferError, error);
        QFETCH(QString, expected);
        QCOMPARE(errorText(error, "Studio"), expected);
    }

    // Why the save folder cannot take a request, on the receiving side and on the sending
    // side, from the reason that travels between the two.
    void destinationWords_data() {
        // Each kind but the last two rows' diskFull shows values from the one reason built in
        // destinationWords(). Sizes are rounded more coarsely than speeds: 12,400,000,000 bytes
        // read "12 GB", while 3,100,000,000 keep a decimal as "3.1 GB".
        QTest::addColumn<int>("kind");
        QTest::addColumn<bool>("receiving");
        QTest::addColumn<QString>("expected");
        using Kind = Ext::Reason::Kind;
        QTest::newRow("space here")
            << int(Kind::noSpace) << true
            << "Not enough space for \u201cPhotos\u201d from Studio: it needs 12 GB, 3.1 GB free";
        QTest::newRow("space there")
            << int(Kind::noSpace) << false
            << "Not enough space for \u201cPhotos\u201d on Studio: it needs 12 GB, 3.1 GB free";
        QTest::newRow("FAT here") << int(Kind::fileTooLarge) << true
                                  << "\u201cPhotos\u201d from Studio is too large for this drive "
                                     "(12 GB; it takes at most 3.1 GB per file)";
        QTest::newRow("FAT there") << int(Kind::fileTooLarge) << false
                                   << "\u201cPhotos\u201d is too large for the drive of Studio "
                                      "(12 GB; it takes at most 3.1 GB per file)";
        // For a name the second number is a limit in bytes and is written out without a unit
        // prefix; the first number does not appear. The figure is this large only because the rows
        // share one reason.
        QTest::newRow("name here")
            << int(Kind::nameTooLong) << true
            << "The name \u201cPhotos\u201d from Studio is too long for this drive (at most "
               "3100000000 bytes)";
        QTest::newRow("name there")
            << int(Kind::nameTooLong) << false
            << "The name \u201cPhotos\u201d is too long for the drive of Studio (at most "
               "3100000000 bytes)";
        // A full disk needs neither the item's name nor a number, though the reason carries them.
        QTest::newRow("full here") << int(Kind::diskFull) << true << "The disk is full";
        // A sender is told whose disk it is, not left to think of its own.
        QTest::newRow("full there") << int(Kind::diskFull) << false << "The disk of Studio is full";
    }
    void destinationWords() {
        QFETCH(int, kind);
        QFETCH(bool, receiving);
        QFETCH(QString, expected);
        // In order: the kind, the item's name, the bytes needed and the bytes free or allowed. The
        // kind travels through the table as an int and is cast back here.
        const Ext::Reason reason{Ext::Reason::Kind(kind), "Photos", 12'400'000'000LL,
                                 3'100'000'000LL};
        // As it travels: the receiver's refusal line, read back by the sender.
        const std::optional<Ext::Reason> read =
            Ext::parseReason(QString::fromUtf8(Ext::refusalLine(reason)).trimmed());
        // Has to come before the dereference below: a line that could not be read back gives an
        // empty optional.
        QVERIFY(read);
        // The last argument says on which side the text is shown: true words it for the receiver
        // ("from Studio"), false for the sender ("on Studio").
        QCOMPARE(errorText(Ext::errorOf(*read), "Studio", receiving), expected);
    }

    // The DNS-SD daemon away is said in the user's words and language, not the daemon's.
    void dnsSdDaemonMissing() {
        // The kind is the general one for advertising; it is the detail kServiceMissing that has
        // to lead to the special sentence.
        const Problem missing{Problem::Kind::advertising, DnsSd::kServiceMissing};
        QCOMPARE(problemText(missing),
                 QString("The system\u2019s DNS-SD service (avahi-daemon) is not running \u2014 "
                         "start it to see and be seen"));
        L::lang = "de";
        // Compared with the table's own entry, so the German wording can change without touching
        // this test.
        QCOMPARE(problemText(missing), L::t("problem.noDnsSd"));
        // The general advertising message with the daemon's English words filled in is what the
        // user would read if the special case were not recognised.
        QVERIFY(problemText(missing) != L::f("problem.advertising", {"Daemon not running"}));
    }

    // A transfer that continues says how much was there until its speed is known: a receipt
    // what it found here, a send what the receiver showed it holds.
    void continuingJobLine_data() {
        // The percent sign is set off by a no-break space, so a line break cannot part it from the
        // number. A share of 0 gives an empty line and not "0 %".
        QTest::addColumn<bool>("outgoing");
        QTest::addColumn<double>("alreadyHere");
        QTest::addColumn<QString>("expected");
        QTest::newRow("receipt") << false << 0.52 << "Resuming \u2014 52\u00a0% already here";
        QTest::newRow("send") << true << 0.52 << "Resuming \u2014 52\u00a0% already there";
        QTest::newRow("send, nothing shown yet") << true << 0.0 << "";
    }
    void continuingJobLine() {
        QFETCH(bool, outgoing);
        QFETCH(double, alreadyHere);
        QFETCH(QString, expected);
        // The job is given no speed, which is the state in which this line is shown.
        TransferJob job;
        job.outgoing = outgoing;
        job.totalBytes = 1000;
        // Progress equals the share already there: nothing has moved yet in this run.
        job.progress = alreadyHere;
        job.alreadyHere = alreadyHere;
        QCOMPARE(jobLine(job), expected);
    }

    void timeLeftFollowsTheLanguage() {
        L::lang = "de";
        QCOMPARE(timeLeftText(180), L::f("job.minutesLeft", {"3"}));
        // The comparison above would also pass if the German entry were a copy of the English one;
        // this makes sure that it is not.
        QVERIFY(timeLeftText(180) != QString("3 min left"));
    }

    // The speed is an average over the last seconds: unknown for the first second, then it
    // follows a change within the window instead of averaging over the whole transfer.
    void rateMeter() {
        // add() takes the time in milliseconds and the total bytes so far, not the bytes since the
        // last call.
        RateMeter meter;
        meter.add(0, 0);
        meter.add(500, 500'000);
        // Two samples exist, but they span only 500 ms, so there is no rate yet. At 1000 ms there
        // is one: 1,000,000 bytes in 1 s.
        QCOMPARE(meter.rate(), std::nullopt);
        meter.add(1000, 1'000'000);
        QCOMPARE(meter.rate(), std::optional(1'000'000.0));
        meter.add(5000, 5'000'000);
        QCOMPARE(meter.rate(), std::optional(1'000'000.0));
        // Ten times faster from here: after a window the old pace no longer counts.
        for (qint64 t = 5500; t <= 9000; t += 500) meter.add(t, 5'000'000 + (t - 5000) * 10'000);
        // The last sample is 45,000,000 bytes at 9000 ms. Measured from 5000 ms that is 40,000,000
        // bytes in 4 s, the expected rate; over the whole transfer it would be 5,000,000 per
        // second. The numbers divide evenly because optionals are compared exactly, without the
        // tolerance QCOMPARE has for plain doubles.
        QCOMPARE(meter.rate(), std::optional(10'000'000.0));
    }

    // Groups are cut from the left, four characters each, with a space only between them: 64
    // characters make 16 groups and 15 spaces, and a short rest stands last. An empty key stays
    // empty.
    void groupedKey() {
        QCOMPARE(::groupedKey("3fa9c21b07de"), QString("3fa9 c21b 07de"));
        QCOMPARE(::groupedKey(QString(64, 'a')).count(' '), 15);
        QCOMPARE(::groupedKey("abcde"), QString("abcd e"));
        QCOMPARE(::groupedKey(""), QString());
    }

    // What the detail means depends on the code: a path for fileChanged, a number of items for
    // tooManyItems, a port for unanswered. Codes are int columns and are cast back in the test.
    void errorTexts_data() {
        QTest::addColumn<int>("code");
        QTest::addColumn<QString>("detail");
        QTest::addColumn<QString>("expected");
        QTest::newRow("declined") << int(Code::declined) << ""
                                  << "Declined by Studio";
        // Same code as the row above: kNoAnswer tells a request that ran out of time from one
        // somebody turned down.
        QTest::newRow("not answered")
            << int(Code::declined) << TransferError::kNoAnswer << "No answer from Studio in time";
        // Without a detail from the other side the sentence falls back to "Write failed" instead
        // of ending after the colon.
        QTest::newRow("remote") << int(Code::remote) << ""
                                << "Destination refused: Write failed";
        QTest::newRow("file changed") << int(Code::fileChanged) << "/home/a/x.txt"
                                      << "“/home/a/x.txt” changed while it was being sent";
        // With no path to quote, the sentence speaks of "the source file" and shows no empty
        // quotation marks.
        QTest::newRow("read source without detail") << int(Code::readSource) << ""
                                                    << "Cannot read the source file";
        QTest::newRow("too many") << int(Code::tooManyItems) << "20412"
                                  << "Too many items for one transfer (20412 chosen) — send them "
                                     "in smaller groups or as an archive";
        QTest::newRow("cancelled") << int(Code::cancelled) << ""
                                   << "Cancelled";
        QTest::newRow("unanswered") << int(Code::unanswered) << "45827"
                                    << "Studio did not answer on port 45827 — its firewall may "
                                       "block that port";
        // What a LocalSend receiver answers: 401, 409 and plain HTTP not allowed.
        QTest::newRow("PIN wanted") << int(Code::pinWanted) << ""
                                    << "Studio asks for a PIN";
        QTest::newRow("PIN wrong") << int(Code::pinWrong) << ""
                                   << "Studio did not accept the PIN";
        QTest::newRow("busy elsewhere")
            << int(Code::busyElsewhere) << ""
            << "Studio is busy with another transfer — try again when it is done";
        QTest::newRow("unencrypted") << int(Code::unencrypted) << ""
                                     << "Not sent: Studio has encryption switched off, so anyone "
                                        "on the network could read it";
    }
    void errorTexts() {
        QFETCH(int, code);
        QFETCH(QString, detail);
        QFETCH(QString, expected);
        QCOMPARE(errorText(TransferError(Code(code), detail), "Studio"), expected);
    }

    // An ended job says what happened in the user's words: a connection that broke or a
    // destination that stopped taking bytes once the transfer had begun names the device; before
    // any byte moved the failure keeps its own words.
    void jobErrorTexts_data() {
        // The wording depends on direction and progress as well as on the code. A timeout at 0.54
        // of a send is a stall, while the same code at 0.0 means the device was never reached. A
        // receipt counts as begun even at 0.0. The system's own "Connection reset by peer" is not
        // shown in either direction.
        QTest::addColumn<bool>("outgoing");
        QTest::addColumn<double>("progress");
        QTest::addColumn<int>("code");
        QTest::addColumn<QString>("detail");
        QTest::addColumn<QString>("expected");
        QTest::newRow("reset mid-send")
            << true << 0.5 << int(Code::network) << "Connection reset by peer"
            << "The connection with Studio broke off before the end: the app there may have "
               "stopped, or the network failed";
        QTest::newRow("reset mid-receipt")
            << false << 0.0 << int(Code::network) << "Connection reset by peer"
            << "The connection with Studio broke off before the "
               "end: the app there may have stopped, or the "
               "network failed";
        QTest::newRow("stall mid-send")
            << true << 0.54 << int(Code::timeout) << ""
            << "Nothing reached Studio for 30 seconds: the network or the other device stopped";
        QTest::newRow("unreachable") << true << 0.0 << int(Code::timeout) << ""
                                     << "Could not reach the destination (timed out)";
        // A code that does not concern the connection keeps the sentence errorText() gives it.
        QTest::newRow("declined") << true << 0.0 << int(Code::declined) << ""
                                  << "Declined by Studio";
    }
    void jobErrorTexts() {
        QFETCH(bool, outgoing);
        QFETCH(double, progress);
        QFETCH(int, code);
        QFETCH(QString, detail);
        TransferJob job;
        job.peerName = "Studio";
        job.outgoing = outgoing;
        job.progress = progress;
        job.state = JobState::failed;
        job.error = TransferError(Code(code), detail);
        // QTEST compares with the named column directly, so that column needs no QFETCH.
        QTEST(jobErrorText(job), "expected");
    }

    // Too long a text is said in characters, in the count's own form, never in bytes.
    void textTooLong_data() {
        // The limit is 65,536 bytes of UTF-8, but the excess is told as characters to remove.
        // 21,850 characters of three bytes are 65,550 bytes, 14 too many; removing 4 would free
        // only 12, so the answer is 5. A text exactly at the limit gives an empty string.
        QTest::addColumn<QString>("lang");
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("expected");
        QTest::newRow("fits") << "en" << QString(65536, 'a') << "";
        QTest::newRow("one over")
            << "en" << QString(65537, 'a')
            << "The text is 1 character too long to send: shorten it, or save it in a file and "
               "send that";
        // Three bytes each: 21845 fit in 65536 bytes.
        QTest::newRow("wide characters")
            << "en" << QString(21850, QChar(0x4E2D))
            << "The text is 5 characters too long to send: shorten it, or save it in a file and "
               "send that";
        // Three bytes over with one-byte characters are 3 characters, which takes the Russian form
        // for few ("символа").
        QTest::newRow("russian few") << "ru" << QString(65539, 'a')
                                     << "Текст длиннее допустимого на 3 символа: сократите его или "
                                        "сохраните в файл и отправьте файл";
    }
    void textTooLong() {
        QFETCH(QString, lang);
        QFETCH(QString, text);
        L::lang = lang;
        QTEST(textTooLongText(text), "expected");
        L::lang = "en";
    }

    // A batch names its first items: one by its name, two side by side, more as the first two
    // and how many others, in the count's own form.
    void itemsNamed_data() {
        // The column counts all the items, while the sentence counts those beyond the first two,
        // and the plural form has to follow that smaller number: 25 items leave 23, which in
        // Russian takes the same form as 3, not the one for 5.
        QTest::addColumn<QString>("code");
        QTest::addColumn<int>("count");
        QTest::addColumn<QString>("expected");
        QTest::newRow("en none") << "en" << 0 << "";
        QTest::newRow("en 1") << "en" << 1 << "report.pdf";
        QTest::newRow("en 2") << "en" << 2 << "report.pdf and photo.jpg";
        QTest::newRow("en 3") << "en" << 3 << "report.pdf, photo.jpg and 1 more";
        QTest::newRow("en 5") << "en" << 5 << "report.pdf, photo.jpg and 3 more";
        QTest::newRow("de 3") << "de" << 3 << "report.pdf, photo.jpg und 1 weiteres";
        QTest::newRow("de 5") << "de" << 5 << "report.pdf, photo.jpg und 3 weitere";
        QTest::newRow("fr 2") << "fr" << 2 << "report.pdf et photo.jpg";
        QTest::newRow("fr 3") << "fr" << 3 << "report.pdf, photo.jpg et 1 autre";
        QTest::newRow("fr 5") << "fr" << 5 << "report.pdf, photo.jpg et 3 autres";
        QTest::newRow("ru 3") << "ru" << 3 << "report.pdf, photo.jpg и ещё 1 объект";
        QTest::newRow("ru 5") << "ru" << 5 << "report.pdf, photo.jpg и ещё 3 объекта";
        QTest::newRow("ru 7") << "ru" << 7 << "report.pdf, photo.jpg и ещё 5 объектов";
        QTest::newRow("ru 25") << "ru" << 25 << "report.pdf, photo.jpg и ещё 23 объекта";
        QTest::newRow("ja 5") << "ja" << 5 << "report.pdf、photo.jpg ほか 3 件";
    }
    void itemsNamed() {
        QFETCH(QString, code);
        QFETCH(int, count);
        QFETCH(QString, expected);
        QStringList names{"report.pdf", "photo.jpg"};
        // Starts at 3 because two names are already in the list; for counts of 0 and 1 the mid()
        // below cuts the list down instead.
        for (int i = 3; i <= count; ++i) names << QString("item%1.txt").arg(i);
        L::lang = code;
        QCOMPARE(itemsText(names.mid(0, count)), expected);
    }

    // Names come from the other device: one holding "%@" is shown as it is.
    void itemsNamedLiterally() {
        // "%@" is also the placeholder in the translated sentences. If values were filled in one
        // after another by searching for the next "%@", a name holding it would swallow the value
        // that follows, so inserted text must not be searched again.
        QCOMPARE(itemsText({"%@.txt", "b"}), QString("%@.txt and b"));
        QCOMPARE(itemsText({"%@", "%@", "c"}), QString("%@, %@ and 1 more"));
    }

    // The request's body names the items and counts its files in the language's forms.
    void requestBodyNamesItems() {
        // Five items but six files: the two are counted separately, so neither number may be
        // derived from the other. The title "5 items" must not show up once the items are known.
        IncomingRequest batch("1", "Anna", QString(64, 'a'), "5 items", 6, 1536);
        batch.items = {"report.pdf", "photo.jpg", "c.txt", "d.txt", "e"};
        // Of the 64-character key only the first eight characters are shown.
        QCOMPARE(requestBody(batch),
                 QString("report.pdf, photo.jpg and 3 more\n6 files \u00b7 1.5 KB\nKey aaaaaaaa"));
        L::lang = "ru";
        // section() keeps the first two lines and so leaves out the key. Each count takes its own
        // Russian form: 3 objects and 6 files end differently.
        QCOMPARE(requestBody(batch).section('\n', 0, 1),
                 QString("report.pdf, photo.jpg и ещё 3 объекта\n6 файлов \u00b7 1.5 KB"));
        L::lang = "en";
        // No items are set here, so the body falls back to the title; with the single item set
        // below it must read the same.
        IncomingRequest one("2", "Anna", QString(64, 'a'), "notes.txt", 1, 12);
        QCOMPARE(requestBody(one).section('\n', 0, 1), QString("notes.txt\n1 file \u00b7 12 B"));
        one.items = {"notes.txt"};
        QCOMPARE(requestBody(one).section('\n', 0, 1), QString("notes.txt\n1 file \u00b7 12 B"));
    }

    // A LocalSend device's request says so, with its key; one that could not prove the key it
    // claims is unverified, and says that it may be anyone.
    void localSendRequestBody_data() {
        // The tail is what follows the line with the file count and size; the blank line before it
        // is part of what is checked.
        QTest::addColumn<bool>("verified");
        QTest::addColumn<QString>("tail");
        QTest::newRow("verified") << true << "\n\nA LocalSend device\nKey ab12cccc";
        QTest::newRow("unverified")
            << false
            << "\n\nA LocalSend device\nUnverified: it claims the key ab12cccc but could not "
               "prove it. It may be any device on this network and cannot be trusted.";
    }
    void localSendRequestBody() {
        QFETCH(bool, verified);
        QFETCH(QString, tail);
        // 64 characters in upper case. The body shows the first eight in lower case, "ab12cccc",
        // whichever case the device used.
        const QString claimed = "AB12" + QString(60, 'C');
        IncomingRequest request("1", "Pixel 8",
                                verified ? std::optional<QString>(claimed.toLower()) : std::nullopt,
                                "photo.jpg", 1, 12);
        // Set in both rows. What separates them is the key passed to the constructor above:
        // present when proven, empty when only claimed.
        request.localSendFingerprint = claimed;
        QCOMPARE(requestBody(request), "photo.jpg\n1 file \u00b7 12 B" + tail);
        // The unverified request has no key, yet it must not also get the general words for an
        // unencrypted one.
        QVERIFY(!requestBody(request).contains(L::t("req.unencrypted")));
    }

    void localSendCodesHaveTheirTexts() {
        // Runs over the languages in the table itself, so a newly added one is covered without a
        // change here.
        for (const auto& [lang, table] : L::texts()) {
            L::lang = lang;
            for (Code c :
                 {Code::pinWanted, Code::pinWrong, Code::busyElsewhere, Code::unencrypted}) {
                const QString text = errorText(TransferError(c), "Pixel");
                // A translation that leaves out the device's name fails the first condition, one
                // with a placeholder that gets no value fails the second. The message names the
                // language and the code, since the test stops at the first failure.
                QVERIFY2(text.contains("Pixel") && !text.contains("%@"),
                         qPrintable(lang + ": " + TransferError::codeName(c)));
            }
        }
    }

    // A row's title is made from the job's items in the language of the moment.
    void jobTitleFollowsTheLanguage() {
        // The title is fixed English text from when the job was made. With several items
        // jobTitle() ignores it and counts the items, which is why the title can stay "3 items"
        // below while five items give "5 объектов".
        TransferJob batch;
        batch.title = "3 items";
        batch.items = {"a.txt", "b.txt", "c.txt"};
        QCOMPARE(jobTitle(batch), QString("3 items"));
        L::lang = "de";
        QCOMPARE(jobTitle(batch), QString("3 Objekte"));
        L::lang = "ru";
        QCOMPARE(jobTitle(batch), QString("3 объекта"));
        batch.items = {"a.txt", "b.txt", "c.txt", "d.txt", "e.txt"};
        QCOMPARE(jobTitle(batch), QString("5 объектов"));
        TransferJob one;
        one.title = "x";
        // A single item is shown by its name, and that wins over the title too.
        one.items = {"report.pdf"};
        QCOMPARE(jobTitle(one), QString("report.pdf"));
        one.items.clear();
        QCOMPARE(jobTitle(one), QString("x"));  // nothing known but the title it was made with
    }

    // A finished receipt tells the names its items took where they differ from those sent.
    void savedAs_data() {
        // Names are compared by position: the second of "a.txt, b.txt, c.txt" against the second
        // of "a.txt, b 2.txt, c.txt". Only those that differ are told, and several are shortened
        // as a batch's items are, to two names and a count.
        QTest::addColumn<QStringList>("items");
        QTest::addColumn<QStringList>("saved");
        QTest::addColumn<int>("state");
        QTest::addColumn<bool>("outgoing");
        QTest::addColumn<QString>("expected");
        // The state goes through the table as an int and is cast back in the test.
        const int done = int(JobState::done);
        QTest::newRow("same name")
            << QStringList{"note.txt"} << QStringList{"note.txt"} << done << false << "";
        QTest::newRow("numbered") << QStringList{"note.txt"} << QStringList{"note 3.txt"} << done
                                  << false << "Saved as \u201cnote 3.txt\u201d";
        QTest::newRow("one of a batch")
            << QStringList{"a.txt", "b.txt", "c.txt"} << QStringList{"a.txt", "b 2.txt", "c.txt"}
            << done << false << "Saved as \u201cb 2.txt\u201d";
        QTest::newRow("several of a batch")
            << QStringList{"a.txt", "b.txt", "c.txt"}
            << QStringList{"a 2.txt", "b 2.txt", "c 2.txt"} << done << false
            << "Saved under other names: a 2.txt, b 2.txt and 1 more";
        // Only a receipt that is done tells its names; the rows for a running, a failed and an
        // outgoing job expect nothing, the latter two although the names differ.
        QTest::newRow("not yet done")
            << QStringList{"note.txt"} << QStringList{} << int(JobState::running) << false << "";
        QTest::newRow("failed") << QStringList{"note.txt"} << QStringList{"note 2.txt"}
                                << int(JobState::failed) << false << "";
        QTest::newRow("a send") << QStringList{"note.txt"} << QStringList{"note 2.txt"} << done
                                << true << "";
        // Two items but one saved name: there is no telling which item it belongs to, so nothing
        // is said rather than something wrong.
        QTest::newRow("names that do not pair up")
            << QStringList{"a.txt", "b.txt"} << QStringList{"a 2.txt"} << done << false << "";
    }
    void savedAs() {
        QFETCH(QStringList, items);
        QFETCH(QStringList, saved);
        QFETCH(int, state);
        QFETCH(bool, outgoing);
        QFETCH(QString, expected);
        TransferJob job;
        job.items = items;
        job.savedAs = saved;
        job.state = JobState(state);
        job.outgoing = outgoing;
        QCOMPARE(savedAsText(job), expected);
    }

    void savedAsFollowsTheLanguage() {
        TransferJob job;
        job.items = {"note.txt"};
        job.savedAs = {"note 3.txt"};
        job.state = JobState::done;
        L::lang = "de";
        // German quotation marks open low and close high, so they have to come from the
        // translation and not from the code around it.
        QCOMPARE(savedAsText(job), QString("Gespeichert als \u201enote 3.txt\u201c"));
        job.items = {"%@"};  // a name is never read as a placeholder
        job.savedAs = {"%@ 2"};
        QCOMPARE(savedAsText(job), QString("Gespeichert als \u201e%@ 2\u201c"));
    }

    // Every code has words of its own in every language.
    void everyCodeHasItsText() {
        for (const auto& [lang, table] : L::texts()) {
            L::lang = lang;
            // Counts through the numeric values from 0 to unanswered. A code placed after
            // unanswered is not reached until this bound is moved.
            for (int c = 0; c <= int(Code::unanswered); ++c) {
                // "D" is the detail, not a device name; none is passed, so each sentence must also
                // come out complete without one.
                const QString text = errorText(TransferError(Code(c), "D"));
                // A text that begins with "err." is a key of the table and not a sentence.
                QVERIFY2(!text.isEmpty() && !text.contains("%@") && !text.startsWith("err."),
                         qPrintable(lang + ": " + TransferError::codeName(Code(c))));
            }
        }
    }
};

// Runs with a QCoreApplication, so the tests need no display.
QTEST_GUILESS_MAIN(TestTexts)
#include "tst_texts.moc"

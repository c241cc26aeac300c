// The words for what the protocol and the model report, and the speed of a transfer.
#include <QtTest>

#include "core/texts.h"
#include "core/transfers.h"
#include "errorcodes.h"
#include "l10n/l10n.h"

Q_DECLARE_METATYPE(TransferError)

class TestTexts : public QObject {
    Q_OBJECT

private slots:
    void init() { L::lang = "en"; }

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
        QTest::newRow("rounds up to the next unit") << 999.6 << qint64(0) << "1.0 KB/s";
        QTest::newRow("rounds up to three figures") << 99'960.0 << qint64(0) << "100 KB/s";
        QTest::newRow("standing still") << 0.0 << qint64(1000) << "0 B/s";
        QTest::newRow("under a second") << 1'000'000.0 << qint64(200'000) << "1.0 MB/s · 1 s left";
        QTest::newRow("89 s is a minute") << 1000.0 << qint64(89'000) << "1.0 KB/s · 1 min left";
        QTest::newRow("90 s are two") << 1000.0 << qint64(90'000) << "1.0 KB/s · 2 min left";
        QTest::newRow("hours") << 1'000'000.0 << qint64(3'900'000'000)
                               << "1.0 MB/s · 1 h 5 min left";
        QTest::newRow("days") << 1000.0 << qint64(1'000'000'000'000)
                              << "1.0 KB/s · 277777 h 47 min left";
    }
    void transferDetail() {
        QFETCH(double, rate);
        QFETCH(qint64, remaining);
        QFETCH(QString, expected);
        const std::optional<double> known = rate < 0 ? std::nullopt : std::optional(rate);
        QCOMPARE(::transferDetail(known, remaining), expected);
    }

    // What the user reads says what happened, naming the other device where it matters.
    void failureWords_data() {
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
        QTest::newRow("name here")
            << int(Kind::nameTooLong) << true
            << "The name \u201cPhotos\u201d from Studio is too long for this drive (at most "
               "3100000000 bytes)";
        QTest::newRow("name there")
            << int(Kind::nameTooLong) << false
            << "The name \u201cPhotos\u201d is too long for the drive of Studio (at most "
               "3100000000 bytes)";
        QTest::newRow("full") << int(Kind::diskFull) << false << "The disk is full";
    }
    void destinationWords() {
        QFETCH(int, kind);
        QFETCH(bool, receiving);
        QFETCH(QString, expected);
        const Ext::Reason reason{Ext::Reason::Kind(kind), "Photos", 12'400'000'000LL,
                                 3'100'000'000LL};
        // As it travels: the receiver's refusal line, read back by the sender.
        const std::optional<Ext::Reason> read =
            Ext::parseReason(QString::fromUtf8(Ext::refusalLine(reason)).trimmed());
        QVERIFY(read);
        QCOMPARE(errorText(Ext::errorOf(*read), "Studio", receiving), expected);
    }

    // The DNS-SD daemon away is said in the user's words and language, not the daemon's.
    void dnsSdDaemonMissing() {
        const Problem missing{Problem::Kind::advertising, DnsSd::kServiceMissing};
        QCOMPARE(problemText(missing),
                 QString("The system\u2019s DNS-SD service (avahi-daemon) is not running \u2014 "
                         "start it to see and be seen"));
        L::lang = "de";
        QCOMPARE(problemText(missing), L::t("problem.noDnsSd"));
        QVERIFY(problemText(missing) != L::f("problem.advertising", {"Daemon not running"}));
    }

    void timeLeftFollowsTheLanguage() {
        L::lang = "de";
        QCOMPARE(timeLeftText(180), L::f("job.minutesLeft", {"3"}));
        QVERIFY(timeLeftText(180) != QString("3 min left"));
    }

    // The speed is an average over the last seconds: unknown for the first second, then it
    // follows a change within the window instead of averaging over the whole transfer.
    void rateMeter() {
        RateMeter meter;
        meter.add(0, 0);
        meter.add(500, 500'000);
        QCOMPARE(meter.rate(), std::nullopt);
        meter.add(1000, 1'000'000);
        QCOMPARE(meter.rate(), std::optional(1'000'000.0));
        meter.add(5000, 5'000'000);
        QCOMPARE(meter.rate(), std::optional(1'000'000.0));
        // Ten times faster from here: after a window the old pace no longer counts.
        for (qint64 t = 5500; t <= 9000; t += 500) meter.add(t, 5'000'000 + (t - 5000) * 10'000);
        QCOMPARE(meter.rate(), std::optional(10'000'000.0));
    }

    void groupedKey() {
        QCOMPARE(::groupedKey("3fa9c21b07de"), QString("3fa9 c21b 07de"));
        QCOMPARE(::groupedKey(QString(64, 'a')).count(' '), 15);
        QCOMPARE(::groupedKey("abcde"), QString("abcd e"));
        QCOMPARE(::groupedKey(""), QString());
    }

    void errorTexts_data() {
        QTest::addColumn<int>("code");
        QTest::addColumn<QString>("detail");
        QTest::addColumn<QString>("expected");
        QTest::newRow("declined") << int(Code::declined) << "" << L::t("err.declined");
        QTest::newRow("remote") << int(Code::remote) << ""
                                << "Destination refused: Write failed";
        QTest::newRow("file changed") << int(Code::fileChanged) << "/home/a/x.txt"
                                      << "“/home/a/x.txt” changed while it was being sent";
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
    }
    void errorTexts() {
        QFETCH(int, code);
        QFETCH(QString, detail);
        QFETCH(QString, expected);
        QCOMPARE(errorText(TransferError(Code(code), detail), "Studio"), expected);
    }

    // Every code has words of its own in every language.
    void everyCodeHasItsText() {
        for (const auto& [lang, table] : L::texts()) {
            L::lang = lang;
            for (int c = 0; c <= int(Code::unanswered); ++c) {
                const QString text = errorText(TransferError(Code(c), "D"));
                QVERIFY2(!text.isEmpty() && !text.contains("%@") && !text.startsWith("err."),
                         qPrintable(lang + ": " + TransferError::codeName(Code(c))));
            }
        }
    }
};

QTEST_GUILESS_MAIN(TestTexts)
#include "tst_texts.moc"

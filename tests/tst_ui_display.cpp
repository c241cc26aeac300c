// Display helpers of the window, the list model's minimal updates and the refresh pacing.
#include <QSignalSpy>
#include <QtTest>

#include "l10n/l10n.h"
#include "modelfixture.h"
#include "testenv.h"
#include "ui/bridge.h"
#include "ui/desktop.h"
#include "ui/display.h"
#include "ui/icons.h"
#include "ui/rowmodel.h"
#include "ui/scheme.h"
#include "util/timing.h"

using namespace panel;

// Checks the text, colour and icon functions behind the window against fixed results, then the row
// model, and last the bridge between an AppModel and the window. Most text checks come as a pair:
// a slot ending in _data fills a table and the slot of the same name runs once for each row of it.
// The bridge tests build real models over a fake network and a temporary folder, so they need the
// event loop to turn before a device, a request or a refresh shows up. The current language is
// global state shared by the text functions and the models, and some tests leave it changed.
class TestUiDisplay : public QObject {
    Q_OBJECT

    const QString key64 =
        QStringLiteral("0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef");

private slots:
    // Qt Test calls this before each test and each data row. It undoes the language left behind by
    // inboxSubtitle ("de") and textsFollowTheLanguage ("ru"); without it the English texts
    // expected elsewhere would depend on the order of the tests.
    void init() { L::lang = "en"; }

    // Eight characters is the limit: a longer key is cut to its first eight, while a shorter or
    // empty one comes back whole, with no padding.
    void shortKey_data() {
        QTest::addColumn<QString>("key");
        QTest::addColumn<QString>("expected");
        QTest::newRow("7 characters") << "abcdef0"
                                      << "abcdef0";
        QTest::newRow("8 characters") << "abcdef01"
                                      << "abcdef01";
        QTest::newRow("64 characters") << key64 << "01234567";
        QTest::newRow("empty") << ""
                               << "";
    }
    void shortKey() {
        QFETCH(QString, key);
        QFETCH(QString, expected);
        // The leading :: is needed because the slot of the same name hides the function inside
        // this class. The panel:: prefix on inboxHint, deviceLine, peerHint, middleElided and
        // portHint is there for the same reason.
        QCOMPARE(::shortKey(key), expected);
    }

    void wideRule_data() {
        QTest::addColumn<double>("width");
        QTest::addColumn<double>("height");
        QTest::addColumn<bool>("wide");
        // Both sides have to reach 600, and 600 itself counts. 599 x 900 fails on the width alone
        // and 1200 x 599 on the height alone, so a rule that looked at one side only would break
        // one of these rows.
        QTest::newRow("600 x 900") << 600.0 << 900.0 << true;
        QTest::newRow("599 x 900") << 599.0 << 900.0 << false;
        QTest::newRow("1200 x 599") << 1200.0 << 599.0 << false;
        QTest::newRow("1024 x 768") << 1024.0 << 768.0 << true;
    }
    void wideRule() {
        QFETCH(double, width);
        QFETCH(double, height);
        QFETCH(bool, wide);
        QCOMPARE(isWideWindow(width, height), wide);
    }

    // Where the received files are, with the home folder written as "~".
    void inboxHint_data() {
        QTest::addColumn<int>("count");
        QTest::addColumn<QString>(
            "folder");  // below the home folder, or absolute when it starts with "/"
        QTest::addColumn<QString>("expected");
        QTest::newRow("below home") << 39 << "Downloads/Tidewright"
                                    << "Saved in ~/Downloads/Tidewright";
        QTest::newRow("elsewhere") << 0 << "/srv/in/Tidewright"
                                   << "Saved in /srv/in/Tidewright";
        // With a home such as /x/home this becomes /x/homer/Tidewright, which begins with the same
        // text as the home but lies outside it. A bare prefix test would shorten it to
        // "~r/Tidewright"; the path has to stay in full.
        QTest::newRow("home's sibling") << 0 << "../homer/Tidewright"
                                        << "Saved in %1";
        // The extra first line appears once the count reaches 40; the row with 39 above shows that
        // one item fewer still gives the folder line alone.
        QTest::newRow("full") << 40 << "Downloads/Tidewright"
                              << "Showing the latest 40 · click “Open folder” for everything\n"
                                 "Saved in ~/Downloads/Tidewright";
    }
    void inboxHint() {
        QFETCH(int, count);
        QFETCH(QString, folder);
        QFETCH(QString, expected);
        const QString home = QDir::homePath();
        const QString path = folder.startsWith('/') ? folder : QDir::cleanPath(home + '/' + folder);
        // The sibling's absolute path depends on the home folder of whoever runs the test, so its
        // row holds "%1" and the path is filled in here.
        QCOMPARE(panel::inboxHint(count, path),
                 expected.contains("%1") ? expected.arg(path) : expected);
    }

    void deviceLine() {
        QCOMPARE(panel::deviceLine("Desk", ""), QString("Starting…"));
        // A non-empty second argument only tells that the device was announced: the name shown is
        // still the first one, not "Desk #2".
        QCOMPARE(panel::deviceLine("Desk", "Desk #2"), QString("This device: Desk"));
        // Start-up is over but the device was never announced: the problem says why.
        QCOMPARE(panel::deviceLine("Desk", "", true), QString("This device: Desk"));
    }

    void peerHint() {
        Peer plain{"Desk", "127.0.0.1", 1, 3, std::nullopt};
        QCOMPARE(panel::peerHint(plain),
                 QString("Click or press Enter to send files, a folder or a text"));
        // Without a key nothing is said about encryption: both the subtitle and the tip of the
        // lock are empty strings rather than a warning.
        QCOMPARE(nearbySubtitle(plain), QString());
        QCOMPARE(lockTip(plain), QString());
        Peer keyed{"Desk", "127.0.0.1", 1, 4, key64};
        QCOMPARE(panel::peerHint(keyed),
                 QString("Click or press Enter to send files, a folder or a text · Encrypted · key "
                         "01234567"));
        QCOMPARE(nearbySubtitle(keyed), QString("Encrypted · key 01234567"));
        QVERIFY(lockTip(keyed).startsWith("Encrypted: only the device with the key 01234567 "));
        // A key shorter than the usual eight characters must be shown as it is, not read past its
        // end.
        Peer shortKeyed{"Desk", "127.0.0.1", 1, 4, QString("abc")};
        QCOMPARE(nearbySubtitle(shortKeyed), QString("Encrypted · key abc"));
    }

    // A long name loses its middle: its start and its extension stay.
    void middleElided_data() {
        QTest::addColumn<QString>("name");
        QTest::addColumn<int>("max");
        QTest::addColumn<QString>("shown");
        QTest::newRow("fits") << "report.pdf" << 20 << "report.pdf";
        // The limit counts the ellipsis too: 16 characters of the start, the ellipsis and the 7 of
        // "all.pdf" make exactly 24. In the next row 6 + 1 + 3 make 10.
        QTest::newRow("extension kept") << "a_very_long_file_name_without_spaces_at_all.pdf" << 24
                                        << "a_very_long_file…all.pdf";
        QTest::newRow("no extension") << "abcdefghijklmnopqrstuvwxyz" << 10 << "abcdef…xyz";
        // What follows the dot is too long to be kept as an extension, so the name is cut like one
        // without: 8 characters, the ellipsis and the last 3 make 12.
        QTest::newRow("long extension kept short")
            << "archive.backup-of-last-year" << 12 << "archive.…ear";
        // QString counts UTF-16 units and each emoji takes two. The start is "ab" and two emoji, 6
        // units; a seventh would be the first half of the third emoji, so the result stops at 11
        // units although 12 are allowed.
        QTest::newRow("not inside a surrogate pair")
            << QString("ab\U0001F600\U0001F600\U0001F600defghijklmnop.txt") << 12
            << QString("ab\U0001F600\U0001F600….txt");
    }
    void middleElided() {
        QFETCH(QString, name);
        QFETCH(int, max);
        const QString shown = panel::middleElided(name, max);
        // QTEST compares with the column "shown" of the current row itself, which is why that
        // column has no QFETCH; one would clash with the local variable of that name.
        QTEST(shown, "shown");
        QVERIFY(shown.size() <= std::max<qsizetype>(max, name.size() <= max ? name.size() : max));
    }

    void jobStatus_data() {
        QTest::addColumn<int>("state");
        QTest::addColumn<bool>("outgoing");
        // A QVariant lets a row say "no error at all": an invalid one leaves job.error unset in
        // the test below, which a plain int could not express without a reserved value.
        QTest::addColumn<QVariant>("error");
        QTest::addColumn<QString>("expected");
        // A failed job without an error must still give a line: the prefix with nothing after it.
        QTest::newRow("failed without error")
            << int(JobState::failed) << true << QVariant() << "Failed: ";
        QTest::newRow("failed with error")
            << int(JobState::failed) << false << QVariant(int(TransferError::Code::remote))
            << "Failed: Destination refused: Write failed";
        QTest::newRow("failed with a path")
            << int(JobState::failed) << true << QVariant(int(TransferError::Code::fileChanged))
            << "Failed: “/tmp/a.txt” changed while it was being sent";
        QTest::newRow("received") << int(JobState::done) << false << QVariant()
                                  << "Received ← Anna";
        QTest::newRow("sent") << int(JobState::done) << true << QVariant() << "Sent → Anna";
    }
    void jobStatus() {
        QFETCH(int, state);
        QFETCH(bool, outgoing);
        QFETCH(QVariant, error);
        QFETCH(QString, expected);
        TransferJob job;
        job.id = "1";
        job.title = "a.txt";
        job.peerName = "Anna";
        job.outgoing = outgoing;
        job.progress = 0.5;
        job.state = JobState(state);
        // Each error is given the same path, but only the text for fileChanged is expected to name
        // it; the one for remote leaves it out.
        if (error.isValid())
            job.error = TransferError(TransferError::Code(error.toInt()), "/tmp/a.txt");
        QCOMPARE(_jobStatus(job), expected);
    }

    // Running and done have fixed colours, whatever the scheme; only failed takes the error colour
    // handed in by the caller.
    void jobColor() {
        const QColor error("#BA1A1A");
        QCOMPARE(_jobColor(JobState::running, error), QColor(0xFF2F6FED));
        QCOMPARE(_jobColor(JobState::done, error), QColor(0xFF2E9E4F));
        QCOMPARE(_jobColor(JobState::failed, error), error);
    }

    void percent_data() {
        QTest::addColumn<double>("progress");
        QTest::addColumn<QString>("expected");
        // Halves round up: 0.125 is 12.5 percent and becomes 13, and 0.005 is 0.5 percent and
        // becomes 1. Cutting off the fraction would give 12 and 0.
        QTest::newRow("0.125 rounds up") << 0.125 << "13%";
        QTest::newRow("0.124 rounds down") << 0.124 << "12%";
        QTest::newRow("0") << 0.0 << "0%";
        QTest::newRow("1") << 1.0 << "100%";
        QTest::newRow("0.005 half") << 0.005 << "1%";
        QTest::newRow("0.42") << 0.42 << "42%";
    }
    void percent() {
        QFETCH(double, progress);
        QFETCH(QString, expected);
        QCOMPARE(percentText(progress), expected);
    }

    void materialIcon_data() {
        QTest::addColumn<QString>("name");
        QTest::addColumn<QString>("icon");
        QTest::newRow("Photo.JPG") << "Photo.JPG"
                                   << "image";
        QTest::newRow("clip.MOV") << "clip.MOV"
                                  << "videocam";
        // Only the part after the last dot decides, so this is looked up as "gz", not "tar.gz",
        // and gets the plain file icon, unlike backup.zip. Upper case makes no difference, as the
        // two rows above show.
        QTest::newRow("archive.tar.gz") << "archive.tar.gz"
                                        << "file";
        QTest::newRow("README") << "README"
                                << "file";
        QTest::newRow("report.pdf") << "report.pdf"
                                    << "pdf";
        QTest::newRow("backup.zip") << "backup.zip"
                                    << "archive";
        QTest::newRow("shot.heic") << "shot.heic"
                                   << "image";
        QTest::newRow("trailing dot") << "notes."
                                      << "file";
    }
    void materialIcon() {
        QFETCH(QString, name);
        QFETCH(QString, icon);
        QCOMPARE(_materialIcon(name), icon);
        // The name found must also be one that can be drawn: a name unknown to the icon table
        // would leave a gap in the list.
        QVERIFY(!iconParts(icon).isEmpty());
    }

    void age_data() {
        QTest::addColumn<qint64>("secondsAgo");
        QTest::addColumn<QString>("expected");
        QTest::newRow("59 s") << qint64(59) << "just now";
        QTest::newRow("60 s") << qint64(60) << "1 min ago";
        // Units are cut down, never rounded: 3599 seconds is 59 minutes and not yet an hour, and
        // 23 h 59 min is still 23 hours.
        QTest::newRow("59 min 59 s") << qint64(59 * 60 + 59) << "59 min ago";
        QTest::newRow("60 min") << qint64(3600) << "1 h ago";
        QTest::newRow("23 h 59 min") << qint64(23 * 3600 + 59 * 60) << "23 h ago";
        QTest::newRow("24 h") << qint64(24 * 3600) << "1 d ago";
        // A time ahead of now, as from a clock that runs differently, must not give a negative
        // age.
        QTest::newRow("future") << qint64(-3600) << "just now";
        // The column holds whole seconds, so -1 is a marker here and not a time: the test turns it
        // into 59,900 milliseconds ago. Rounding that to 60 seconds would wrongly show "1 min
        // ago". A row meant as one second in the future therefore cannot use -1.
        QTest::newRow("59.9 s") << qint64(-1) << "just now";
    }
    void age() {
        QFETCH(qint64, secondsAgo);
        QFETCH(QString, expected);
        const QDateTime now = QDateTime::fromMSecsSinceEpoch(1'800'000'000'000);
        const QDateTime modified =
            secondsAgo == -1 ? now.addMSecs(-59'900) : now.addSecs(-secondsAgo);
        QCOMPARE(ageText(modified, now), expected);
    }

    void inboxSubtitle() {
        const QDateTime now = QDateTime::currentDateTime();
        // The size is in units of 1024: 1536 bytes read as 1.5 KB. With no sender the "from" part
        // goes together with its separator, instead of leaving an empty one.
        InboxItem file{"/x/Tidewright/a.txt", "", now.addSecs(-120), 1536, false};
        QCOMPARE(_inboxSubtitle(file, now), QString("1.5 KB · 2 min ago"));
        file.from = "Anna";
        QCOMPARE(_inboxSubtitle(file, now), QString("1.5 KB · from Anna · 2 min ago"));
        // For a folder the word "Folder" takes the place of the size, so the 4096 given here must
        // not show.
        InboxItem folder{"/x/Tidewright/Pics", "Anna", now, 4096, true};
        QCOMPARE(_inboxSubtitle(folder, now), QString("Folder · from Anna · just now"));
        QCOMPARE(itemName(folder.path), QString("Pics"));
        L::lang = "de";
        QVERIFY(_inboxSubtitle(folder, now).startsWith(L::t("inbox.folder")));
        QVERIFY(_inboxSubtitle(file, now).endsWith("vor 2 Min."));
    }

    void requestTexts() {
        IncomingRequest keyed("1", "Anna", key64, "Pics", 3, 1536);
        QCOMPARE(requestTitle(keyed), QString("Anna wants to send you"));
        QCOMPARE(requestBody(keyed), QString("Pics\n3 files · 1.5 KB\nKey 01234567"));
        // Without a key the key line is replaced by the warning, set off by a blank line. A count
        // of 1 also takes the singular, "1 file".
        IncomingRequest plain("2", "Old", std::nullopt, "a.txt", 1, 12);
        QCOMPARE(requestBody(plain),
                 QString("a.txt\n1 file · 12 B\n\nUnencrypted — the other device runs an older "
                         "version"));
    }

    void settingsTexts() {
        QCOMPARE(settingsFooter(0),
                 QString("Port 0 · DNS-SD _tidewright._tcp · Direct over your network, never "
                         "via the internet"));
        QCOMPARE(languageName("de"), QString("Deutsch"));
        // A code without a known name is shown as it is, so the list never has an empty entry.
        QCOMPARE(languageName("xx"), QString("xx"));
    }

    // The firewall commands are those of the port in use: the usual port's service, or the port
    // itself once another one was chosen.
    void portHint() {
        QCOMPARE(panel::portHint(kDefaultPort), L::t("settings.portHint"));
        const QString other = panel::portHint(50123);
        // The port must be put in at all three places of the text. The checks below make sure that
        // neither the usual port nor the service name is left in a command, since such a command
        // would open the wrong port.
        QCOMPARE(other.count("50123"), 3);
        QVERIFY(other.contains("“sudo ufw allow 50123/tcp”"));
        QVERIFY(other.contains("--add-port=50123/tcp"));
        QVERIFY(!other.contains(QString::number(kDefaultPort)) &&
                !other.contains("allow tidewright"));
    }

    // The list model changes rows in place and resets only when the order of the rows changed.
    void rowModelMinimalChanges() {
        RowModel model({"title", "progress"});
        QSignalSpy reset(&model, &QAbstractItemModel::modelReset);
        QSignalSpy inserted(&model, &QAbstractItemModel::rowsInserted);
        QSignalSpy removed(&model, &QAbstractItemModel::rowsRemoved);
        QSignalSpy changed(&model, &QAbstractItemModel::dataChanged);
        using Row = RowModel::Row;
        model.update({Row{"a", {"A", 0.0}}, Row{"b", {"B", 0.0}}});
        // The spy counts signals, not rows: 2 means that the rows were inserted one at a time.
        QCOMPARE(inserted.count(), 2);
        model.update({Row{"a", {"A", 0.5}}, Row{"b", {"B", 0.0}}});
        QCOMPARE(changed.count(), 1);
        QCOMPARE(changed.last().at(0).toModelIndex().row(), 0);
        // The third argument of dataChanged lists the changed roles. Roles are numbered from
        // Qt::UserRole in the order of the names given to the constructor, so "progress", the
        // second, is UserRole + 1; the unchanged title must not be reported.
        QCOMPARE(changed.last().at(2).value<QList<int>>(), QList<int>{Qt::UserRole + 1});
        // Prepend one, drop one: no reset.
        model.update({Row{"c", {"C", 0.0}}, Row{"a", {"A", 0.5}}});
        // Going from a, b to c, a removes b and inserts c, which brings the insertions to 2 + 1 =
        // 3. Row a keeps its identity through its key and only moves down.
        QCOMPARE(removed.count(), 1);
        QCOMPARE(inserted.count(), 3);
        QCOMPARE(reset.count(), 0);
        QCOMPARE(model.get(0).value("title").toString(), QString("C"));
        QCOMPARE(model.get(1).value("progress").toDouble(), 0.5);
        // Same rows again: nothing at all.
        const int signalsBefore = changed.count() + inserted.count() + removed.count();
        model.update({Row{"c", {"C", 0.0}}, Row{"a", {"A", 0.5}}});
        QCOMPARE(changed.count() + inserted.count() + removed.count(), signalsBefore);
        // A new order resets.
        model.update({Row{"a", {"A", 0.5}}, Row{"c", {"C", 0.0}}});
        // The rows c, a become a, c with the same keys and values, so only their order differs,
        // and that alone is what calls for the reset.
        QCOMPARE(reset.count(), 1);
        QCOMPARE(model.get(0).value("title").toString(), QString("A"));
    }

    void svgPaths() {
        const QPainterPath square = parseSvgPath("M2 2h10v10H2z");
        QCOMPARE(square.boundingRect(), QRectF(2, 2, 10, 10));
        // A full circle of radius 5 from two arcs, flags written without separators.
        const QPainterPath circle = parseSvgPath("M7 12a5 5 0 1010 0a5 5 0 10-10 0z");
        // In "1010" the two arc flags are single digits, so it reads as 1, 0 and 10: the first arc
        // goes from (7,12) to (17,12) and the second one back. A parser that took 1010 as one
        // number would fail here. The width has a tolerance because curves only approximate a
        // circle.
        QVERIFY(qAbs(circle.boundingRect().width() - 10) < 0.05);
        QVERIFY(circle.contains(QPointF(12, 12)));
        for (const QString& name : iconNames()) {
            for (const IconPart& part : iconParts(name)) {
                const QRectF box = part.path.boundingRect();
                // Icons are drawn on a 24 x 24 grid; a part that reaches outside it would be cut
                // off or overlap its neighbours.
                QVERIFY2(!part.path.isEmpty() && QRectF(0, 0, 24, 24).contains(box),
                         qPrintable(name));
            }
        }
    }

    void schemesFromSeed() {
        const QVariantMap light = colorScheme(kSeed, false);
        const QVariantMap dark = colorScheme(kSeed, true);
        double seedHue = 0, chroma = 0, hue = 0;
        hueChroma(kSeed, &seedHue, &chroma);
        for (const char* role : {"primary", "primaryContainer"}) {
            // The chroma is written again on each call but not compared: a role may be paler or
            // stronger than the seed, as long as its hue stays within 3 of it.
            hueChroma(light.value(role).value<QColor>(), &hue, &chroma);
            QVERIFY2(qAbs(hue - seedHue) < 3, role);
        }
        // Light text on dark surfaces and the other way round.
        auto lum = [](const QVariantMap& s, const char* role) {
            return s.value(role).value<QColor>().lightnessF();
        };
        QVERIFY(lum(light, "surface") > 0.9 && lum(light, "onSurface") < 0.2);
        QVERIFY(lum(dark, "surface") < 0.1 && lum(dark, "onSurface") > 0.8);
        QVERIFY(lum(dark, "primary") > lum(light, "primary"));
    }

    // A burst of model notifications is drawn once; the next frame draws the next change.
    void refreshOncePerFrame() {
        TestEnv env;
        DnsSd::FakeNetwork network;
        auto platform = std::make_shared<TestPlatform>(env.folder("rig"), &network);
        AppModel model(platform);
        // The bridge holds a pointer to the model, so it is declared after it and destroyed before
        // it. Keep this order in the tests below as well.
        UiBridge bridge(&model);
        const int before = bridge.refreshCount();
        for (int i = 0; i < 500; ++i) emit model.changed();
        // The loop emits without returning to the event loop, so the count must not have moved
        // yet: a change only schedules a refresh, which refreshPending reports.
        QCOMPARE(bridge.refreshCount(), before);
        QVERIFY(bridge.refreshPending());
        QTRY_COMPARE(bridge.refreshCount(), before + 1);
        // QTRY_COMPARE stops as soon as the count is right, so this wait is what would catch a
        // second refresh for the same burst.
        QTest::qWait(40);
        QCOMPARE(bridge.refreshCount(), before + 1);
        emit model.changed();
        QTRY_COMPARE(bridge.refreshCount(), before + 2);
    }

    // A steady stream of changes (the progress of a transfer) is drawn a few times a second;
    // a change after a quiet spell still shows on the next frame.
    void steadyChangesAreThinned() {
        TestEnv env;
        DnsSd::FakeNetwork network;
        auto platform = std::make_shared<TestPlatform>(env.folder("rig"), &network);
        AppModel model(platform);
        UiBridge bridge(&model);
        // Lets any refresh caused by building the bridge pass, so that it is not counted as part
        // of the stream.
        QTest::qWait(150);
        const int before = bridge.refreshCount();
        QElapsedTimer clock;
        clock.start();
        while (clock.elapsed() < 1000) {
            emit model.changed();
            QTest::qWait(5);
        }
        const int steady = bridge.refreshCount() - before;
        // With a change about every 5 ms, up to some 200 arrive in the second, yet only 5 to 12
        // may be drawn, one per 83 to 200 ms. The lower bound matters too: a delay restarted by
        // every change would never draw during the stream.
        QVERIFY2(steady >= 5 && steady <= 12, qPrintable(QString::number(steady)));

        QTest::qWait(150);
        // Made only after the quiet spell, so a last refresh left over from the stream cannot pass
        // for the answer to the next change.
        QSignalSpy refreshed(&bridge, &UiBridge::refreshed);
        clock.restart();
        emit model.changed();
        QVERIFY(refreshed.wait(1000));
        // The wait of 1000 ms above is only a limit for giving up. This is the real check: 70 ms
        // is less than the spacing of the steady stream, so a refresh held back by that pacing
        // would fail.
        QVERIFY2(clock.elapsed() < 70, qPrintable(QString::number(clock.elapsed())));
    }

    void softwareRenderers_data() {
        QTest::addColumn<QByteArray>("renderer");
        QTest::addColumn<bool>("software");
        QTest::newRow("llvmpipe") << QByteArray("llvmpipe (LLVM 15.0.6, 256 bits)") << true;
        QTest::newRow("softpipe") << QByteArray("softpipe") << true;
        QTest::newRow("swrast") << QByteArray("Mesa X11 swrast") << true;
        QTest::newRow("swiftshader")
            << QByteArray("Google SwiftShader (Subzero) (0x0000C0DE)") << true;
        QTest::newRow("windows") << QByteArray("Microsoft Basic Render Driver") << true;
        QTest::newRow("intel") << QByteArray("Mesa Intel(R) UHD Graphics 620 (KBL GT2)") << false;
        // A hardware driver may name LLVM as its compiler, so "LLVM" alone must not count as
        // software; "llvmpipe" does.
        QTest::newRow("amd") << QByteArray("AMD Radeon RX 6600 (radeonsi, navi23, LLVM 15.0.6)")
                             << false;
        QTest::newRow("virgl") << QByteArray("virgl (Intel(R) Xe Graphics)") << false;
        QTest::newRow("empty") << QByteArray() << false;
    }
    void softwareRenderers() {
        QFETCH(QByteArray, renderer);
        QFETCH(bool, software);
        QCOMPARE(UiBridge::isSoftwareRenderer(renderer), software);
    }

    // The bridge answers a request only while the model still holds it, and sends local files
    // only, to a device online under the name given.
    void respondById() {
        TestEnv env;
        DnsSd::FakeNetwork network;
        auto platform = std::make_shared<TestPlatform>(env.folder("rig"), &network);
        AppModel model(platform);
        UiBridge bridge(&model);
        QVERIFY(!bridge.respond("123", qmlenum::Answer::Accept));
        QVERIFY(!bridge.sendUrls({QString("https://example.invalid/x")}, QString()));
        const QString file = env.folder("files") + "/a.txt";
        QVERIFY(QFile(file).open(QIODevice::WriteOnly));
        // The file exists and is local, so only the missing device can be the reason for the
        // refusal: the model was not started and knows no "Desk".
        QVERIFY(!bridge.sendUrls({QUrl::fromLocalFile(file)}, "Desk"));
        QVERIFY(model.jobs().isEmpty());
    }

    // After a change of language the pending request reads in the new language (its dialog
    // asks again when the texts change), and so do the titles of the transfer rows. A request
    // no longer pending has no texts.
    void textsFollowTheLanguage() {
        TestEnv env;
        DnsSd::FakeNetwork network;
        auto alphaPlatform = std::make_shared<TestPlatform>(env.folder("alpha"), &network);
        alphaPlatform->host = "Alpha";
        // The temporary QSettings writes its file when it is destroyed at the end of this
        // statement, so the mode is on disk before the AppModel alpha is made from the same
        // platform.
        QSettings(alphaPlatform->settingsPath(), QSettings::IniFormat)
            .setValue("receiveMode", "off");
        auto platform = std::make_shared<TestPlatform>(env.folder("rig"), &network);
        AppModel alpha(alphaPlatform);
        AppModel model(platform);
        QVERIFY(alpha.start());
        QVERIFY(model.start());
        UiBridge alphaBridge(&alpha);
        UiBridge bridge(&model);
        // Devices find each other through the event loop, so the peer is not there right after
        // start. The sendPaths call below dereferences it and relies on this check.
        QTRY_VERIFY(alpha.peerForName("my laptop").peer);
        const QString dir = env.folder("files");
        QStringList paths;
        for (const char* name : {"a.txt", "b.txt", "c.txt"}) {
            QFile file(dir + "/" + name);
            QVERIFY(file.open(QIODevice::WriteOnly));
            file.write("x");
            paths << file.fileName();
        }
        alpha.sendPaths(paths, *alpha.peerForName("my laptop").peer);
        QTRY_COMPARE(model.requests().size(), 1);
        const QString id = model.requests()[0]->id;
        QVariantMap texts = bridge.requestTexts(id).toMap();
        QCOMPARE(texts.value("title").toString(), QString("Alpha wants to send you"));
        QVERIFY2(texts.value("body").toString().startsWith("a.txt, b.txt and 1 more\n3 files · "),
                 qPrintable(texts.value("body").toString()));
        // Brings the rows up to date at once, without waiting for the paced refresh. The three
        // files form one job, hence one row.
        alphaBridge.refreshNow();
        QCOMPARE(alphaBridge.jobs()->count(), 1);
        QCOMPARE(alphaBridge.jobs()->get(0).value("title").toString(), QString("3 items"));

        QSignalSpy textsChanged(&bridge, &UiBridge::textsChanged);
        model.setLang("de");
        bridge.refreshNow();
        QCOMPARE(textsChanged.count(), 1);
        texts = bridge.requestTexts(id).toMap();
        QCOMPARE(texts.value("title").toString(), QString("Alpha möchte dir etwas senden"));
        QVERIFY2(
            texts.value("body").toString().startsWith("a.txt, b.txt und 1 weiteres\n3 Dateien · "),
            qPrintable(texts.value("body").toString()));
        // Only the other model was told to change its language, but the language is global, so
        // alpha's rows follow as soon as they are refreshed.
        alphaBridge.refreshNow();
        QCOMPARE(alphaBridge.jobs()->get(0).value("title").toString(), QString("3 Objekte"));
        // Russian has its own plural form for 2 to 4, so 3 tells whether the plural rule is
        // applied, which German or English could not show.
        L::lang = "ru";
        alphaBridge.refreshNow();
        QCOMPARE(alphaBridge.jobs()->get(0).value("title").toString(), QString("3 объекта"));

        // From here the request is no longer pending; the id kept from before must then give an
        // empty map, just like an id that never existed.
        model.respond(model.requests()[0], false, false);
        QVERIFY(bridge.requestTexts(id).toMap().isEmpty());
        QVERIFY(bridge.requestTexts("no such request").toMap().isEmpty());
    }

    void shareFolderFiles() {
        TestEnv env;
        const QString root = env.folder("share");
        QDir().mkpath(root + "/empty/inner");
        // A folder that holds only other empty folders has nothing to share: folders themselves
        // are not listed.
        QVERIFY(shareList(root + "/empty", true).isEmpty());
        QDir().mkpath(root + "/full/sub");
        QFile(root + "/full/a.txt").open(QIODevice::WriteOnly);
        QFile(root + "/full/sub/b.txt").open(QIODevice::WriteOnly);
        // The link leads from inside the folder back to it, so a walk that followed links without
        // a check would go round in circles.
        QFile::link(root + "/full", root + "/full/sub/loop");
        QStringList files = shareList(root + "/full", true);
        QVERIFY(files.contains(root + "/full/a.txt"));
        QVERIFY(files.contains(root + "/full/sub/b.txt"));
        QCOMPARE(shareList(root + "/full/a.txt", false), QStringList{root + "/full/a.txt"});
    }
};

// The class with Q_OBJECT is defined in a .cpp file, so the moc output has to be included after it
// for its meta-object to be built.
QTEST_MAIN(TestUiDisplay)
#include "tst_ui_display.moc"

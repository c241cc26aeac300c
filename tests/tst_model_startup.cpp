// Start-up, settings and the model's setters.
#include <QSignalSpy>
#include <QTcpServer>
#include <QTcpSocket>
#include <QtTest>

#include "core/texts.h"
#include "l10n/l10n.h"
#include "modelfixture.h"
#include "protocol/identity.h"
#include "protocol/server.h"
#include "testenv.h"
#include "util/timing.h"

// Checks what AppModel makes of a settings file at start-up and how its setters store, signal and
// apply a change. A test builds a Rig on a new folder, prepares settings or platform fields, and
// only then calls start(), because those values are read there. Results are compared from three
// sides: the model's getters, a separate QSettings on the same file, and the registrations on a
// fake DNS-SD network. Advertising and browsing settle through the event loop, so tests poll for
// them with the QTRY macros. The language, the locale and the time scale belong to the process,
// which is why init() sets them again before each test.
class TestModelStartup : public QObject {
    Q_OBJECT

    struct Rig {
        // Only the platform is made here. The model waits for the first model() call, so a test
        // can still change the settings or the platform.
        explicit Rig(const QString& root)
            : platform(std::make_shared<TestPlatform>(root, &network)) {}
        // Builds the model on the first call and returns the same one afterwards. After m.reset()
        // the next call would build a new one.
        AppModel& model() {
            if (!m) m = std::make_unique<AppModel>(platform);
            return *m;
        }
        // Each call opens its own QSettings on the model's file. Its destructor writes pending
        // changes, so a one-line settings().setValue(...) is on disk when the statement ends.
        QSettings settings() const {
            return QSettings(platform->settingsPath(), QSettings::IniFormat);
        }
        // Declared before platform, which holds its address, and before m. Members are destroyed
        // in reverse order, so the model goes first and the network last.
        DnsSd::FakeNetwork network;
        std::shared_ptr<TestPlatform> platform;
        std::unique_ptr<AppModel> m;
    };

    TestEnv env;
    int counter = 0;
    // Qt Test runs all tests on one object, so the counter keeps rising: rig1, rig2 and so on. No
    // test finds settings left by an earlier one.
    QString freshRoot() { return env.folder(QString("rig%1").arg(++counter)); }

private slots:
    // Qt Test calls this before each test function, and again for each data row.
    void init() {
        // Differs from the locale set below, so a test that finds "de" after start() knows the
        // model set it.
        L::lang = "en";
        // LC_ALL overrides LANG and the other LC_ variables, so the language of the machine
        // running the tests has no influence.
        qputenv("LC_ALL", "de_DE.UTF-8");
        Timing::setScale(0.01);
    }

    void firstRunUsesDefaultsAndWritesNothing() {
        Rig rig(freshRoot());
        AppModel& model = rig.model();
        // Attached before start(), since the signals emitted during start-up are the ones counted
        // here.
        QSignalSpy spy(&model, &AppModel::changed);
        QVERIFY(model.start());
        // No language is stored, so it comes from the locale: de_DE.UTF-8 gives "de".
        QCOMPARE(L::lang, QString("de"));
        QCOMPARE(model.deviceName(), QString("my laptop"));
        QCOMPARE(model.receiveMode(), ReceiveMode::everyone);
        QVERIFY(model.trusted().isEmpty());
        QVERIFY(model.trustedNames().isEmpty());
        QVERIFY(model.knownKeys().isEmpty());
        QVERIFY(model.myDevices().isEmpty());
        QCOMPARE(model.saveDir(), rig.platform->saveDir());
        QVERIFY(QFileInfo(model.saveDir()).isDir());
        QVERIFY(model.identity());
        QVERIFY(model.port() != 0);
        QVERIFY(spy.count() >= 1);
        QVERIFY(rig.settings().allKeys().isEmpty());
        // The settings() call above does not spoil this check: a QSettings that is only read
        // creates no file.
        QVERIFY(!QFile::exists(rig.platform->settingsPath()));
    }

    void noDownloadsFolderUsesDocuments() {
        Rig rig(freshRoot());
        // Has to be set before start(), which picks the save folder and creates it.
        rig.platform->hasDownloads = false;
        QVERIFY(rig.model().start());
        QCOMPARE(rig.model().saveDir(), rig.platform->root + "/Documents/Tidewright");
        QVERIFY(QFileInfo(rig.model().saveDir()).isDir());
    }

    // The two maps are expected as JSON text rather than as parsed values, so a changed order of
    // keys fails the row too.
    void storedSettings_data() {
        QTest::addColumn<QVariantMap>("stored");
        QTest::addColumn<QString>("mode");
        QTest::addColumn<QString>("trustedNames");
        QTest::addColumn<QString>("knownKeys");
        QTest::addColumn<QStringList>("myDevices");

        QTest::newRow("exact mode") << QVariantMap{{"receiveMode", "known"}} << "known"
                                    << "{}"
                                    << "{}" << QStringList{};
        QTest::newRow("off") << QVariantMap{{"receiveMode", "off"}} << "off"
                             << "{}"
                             << "{}" << QStringList{};
        // Mode names are matched exactly: "Known" is not "known" and falls back to everyone, just
        // like an unknown word.
        QTest::newRow("mode in other case") << QVariantMap{{"receiveMode", "Known"}} << "everyone"
                                            << "{}"
                                            << "{}" << QStringList{};
        QTest::newRow("mode unknown word") << QVariantMap{{"receiveMode", "friends"}} << "everyone"
                                           << "{}"
                                           << "{}" << QStringList{};
        // An array where an object is expected empties trustedNames, and knownKeys is dropped with
        // it although its own text is valid. With no known keys, myDevices has nothing to be
        // derived from either.
        QTest::newRow("trustedNames array")
            << QVariantMap{{"trustedNames", "[\"a\"]"}, {"knownKeys", "{\"Desk\":\"k1\"}"}}
            << "everyone"
            << "{}"
            << "{}" << QStringList{};
        // One value that is not a string discards the whole of knownKeys, including the good entry
        // for Desk. Unlike in the row above, the other map survives: trustedNames keeps Office.
        QTest::newRow("knownKeys number value")
            << QVariantMap{{"trustedNames", "{\"f1\":\"Office\"}"},
                           {"knownKeys", "{\"Desk\":\"k1\",\"Pad\":3}"}}
            << "everyone"
            << "{\"f1\":\"Office\"}"
            << "{}" << QStringList{};
        // Keys stay in stored order, z before a, and only the spacing is normalised.
        QTest::newRow("maps keep their order")
            << QVariantMap{{"trustedNames", "{ \"z\" : \"Z\", \"a\":\"A\" }"}} << "everyone"
            << "{\"z\":\"Z\",\"a\":\"A\"}"
            << "{}" << QStringList{};
        // With no stored list, myDevices is made from the names in knownKeys, sorted by character
        // code: A (65), a (97), b (98). The map itself keeps its order b, A, a.
        QTest::newRow("myDevices from knownKeys, sorted by code")
            << QVariantMap{{"knownKeys", "{\"b\":\"k1\",\"A\":\"k2\",\"a\":\"k3\"}"}} << "everyone"
            << "{}"
            << "{\"b\":\"k1\",\"A\":\"k2\",\"a\":\"k3\"}" << QStringList{"A", "a", "b"};
        // The names in knownKeys serve only when no list is stored: b is not added to x and y.
        QTest::newRow("myDevices stored wins")
            << QVariantMap{{"knownKeys", "{\"b\":\"k1\"}"}, {"myDevices", QStringList{"x", "y"}}}
            << "everyone"
            << "{}"
            << "{\"b\":\"k1\"}" << QStringList{"x", "y"};
    }

    void storedSettings() {
        QFETCH(QVariantMap, stored);
        Rig rig(freshRoot());
        {
            // The inner block ends the life of this QSettings, which writes the file before the
            // model is built and started.
            QSettings s = rig.settings();
            for (auto it = stored.begin(); it != stored.end(); ++it)
                s.setValue(it.key(), it.value());
        }
        AppModel& model = rig.model();
        QVERIFY(model.start());
        // QTEST compares with the named column of the current row, so the expected values need no
        // QFETCH.
        QTEST(receiveModeName(model.receiveMode()), "mode");
        QTEST(model.trustedNames().toJson(), "trustedNames");
        QTEST(model.knownKeys().toJson(), "knownKeys");
        QTEST(model.myDevices(), "myDevices");
        // A server exists exactly when the mode is not off, so the "off" row expects none and the
        // other rows expect one.
        QCOMPARE(model.server() != nullptr, model.receiveMode() != ReceiveMode::off);
    }

    void storedLanguageAndName() {
        Rig rig(freshRoot());
        {
            QSettings s = rig.settings();
            s.setValue("lang", "xx");
            s.setValue("deviceName", "Studio");
            s.setValue("trusted", QStringList{"f1", "f2"});
        }
        QVERIFY(rig.model().start());
        QCOMPARE(L::lang, QString("xx"));  // kept even though the catalogue lacks it
        // A language without a catalogue gets the English text.
        QCOMPARE(L::t("peer.add"), QString("Add"));
        QCOMPARE(rig.model().deviceName(), QString("Studio"));
        QCOMPARE(rig.model().trusted(), (QStringList{"f1", "f2"}));
    }

    // In the rows that do not notify, an empty "stored" means that the key is missing: reading an
    // absent key as a string gives an empty one.
    void setDeviceName_data() {
        QTest::addColumn<QString>("input");
        QTest::addColumn<bool>("notifies");
        QTest::addColumn<QString>("stored");
        QTest::newRow("trimmed") << "  Desk  " << true << "Desk";
        QTest::newRow("blanks only") << "   " << false << "";
        QTest::newRow("empty") << "" << false << "";
        // The name already in use counts as no change, so the default name is not written to the
        // settings.
        QTest::newRow("same name") << "my laptop" << false << "";
    }

    void setDeviceName() {
        QFETCH(QString, input);
        QFETCH(bool, notifies);
        QFETCH(QString, stored);
        Rig rig(freshRoot());
        AppModel& model = rig.model();
        QVERIFY(model.start());
        // Attached after start(), so that only signals caused by the setter are counted.
        QSignalSpy spy(&model, &AppModel::changed);
        model.setDeviceName(input);
        QCOMPARE(spy.count(), notifies ? 1 : 0);
        QCOMPARE(rig.settings().value("deviceName").toString(), stored);
        if (notifies) {
            QCOMPARE(model.deviceName(), stored);
            // The advertisement follows the new name.
            QTRY_COMPARE(model.serviceName(), stored);
        }
    }

    void setLangStoresAndNotifies() {
        Rig rig(freshRoot());
        AppModel& model = rig.model();
        QVERIFY(model.start());
        QSignalSpy spy(&model, &AppModel::changed);
        model.setLang("ja");
        QCOMPARE(spy.count(), 1);
        QCOMPARE(L::lang, QString("ja"));
        QCOMPARE(rig.settings().value("lang").toString(), QString("ja"));
    }

    void receiveModeOffAndBack() {
        Rig rig(freshRoot());
        AppModel& model = rig.model();
        QVERIFY(model.start());
        // Waits for the first advertisement, so that switching off has something to withdraw.
        QTRY_VERIFY(!model.serviceName().isEmpty());
        const quint16 firstPort = model.port();
        QVERIFY(firstPort != 0);

        QSignalSpy spy(&model, &AppModel::changed);
        model.setReceiveMode(ReceiveMode::off);
        QCOMPARE(spy.count(), 1);
        // Off takes effect within the call: server, port and advertised name are gone without
        // waiting.
        QCOMPARE(model.server(), nullptr);
        QCOMPARE(model.port(), quint16(0));
        QCOMPARE(model.serviceName(), QString());
        QCOMPARE(rig.settings().value("receiveMode").toString(), QString("off"));

        model.setReceiveMode(ReceiveMode::known);
        QVERIFY(model.server());
        QVERIFY(model.port() != 0);
        // The server is there as soon as the setter returns, but the advertised name arrives later
        // and has to be polled for.
        QTRY_VERIFY(!model.serviceName().isEmpty());
        TransferServer* server = model.server();
        const quint16 port = model.port();

        // Switching between the two receiving modes starts nothing new.
        model.setReceiveMode(ReceiveMode::everyone);
        // The same object on the same port shows that the server was kept and not restarted.
        QCOMPARE(model.server(), server);
        QCOMPARE(model.port(), port);
        QCOMPARE(rig.settings().value("receiveMode").toString(), QString("everyone"));
    }

    // A port that nothing listens on right now.
    static quint16 freePort() {
        // Listening on port 0 lets the system choose a number. The probe is destroyed on return,
        // which closes the port so that the caller can use it.
        QTcpServer probe;
        if (!probe.listen(QHostAddress::Any, 0)) return 0;
        return probe.serverPort();
    }
    // Gives 0 while nothing is registered. No listening server has that port, so a QTRY_COMPARE on
    // it keeps polling until the advertisement appears.
    static quint16 advertisedPort(const DnsSd::FakeNetwork& network) {
        const auto all = network.registrations();
        return all.isEmpty() ? 0 : all.last().port;
    }

    // Where the device listens at start-up, and what is remembered for the next start.
    void portAtStartup_data() {
        QTest::addColumn<bool>("remembered");  // a port from an earlier start is in the settings
        QTest::addColumn<bool>("taken");       // something else listens on the port to try
        QTest::addColumn<bool>("rememberedAfter");
        QTest::newRow("usual port free: used, nothing written") << false << false << false;
        QTest::newRow("usual port taken: the system's pick is remembered") << false << true << true;
        QTest::newRow("remembered port free: used again") << true << false << true;
        // The substitute port is not stored here, unlike in the "usual port taken" row. The old
        // number stays and is tried again at the next start.
        QTest::newRow("remembered port taken: kept for next time") << true << true << true;
    }
    void portAtStartup() {
        QFETCH(bool, remembered);
        QFETCH(bool, taken);
        QFETCH(bool, rememberedAfter);
        Rig rig(freshRoot());
        const quint16 port = freePort();
        QVERIFY(port != 0);
        // The port to try comes from one of two places: the settings when one is remembered,
        // otherwise platform->first.
        if (remembered)
            rig.settings().setValue("port", port);
        else
            rig.platform->first = port;
        QTcpServer holder;
        // The holder has to listen before start(), so that the model finds the port occupied.
        if (taken) QVERIFY(holder.listen(QHostAddress::Any, port));

        QVERIFY(rig.model().start());
        QVERIFY(rig.model().port() != 0);
        QCOMPARE(rig.model().port() == port, !taken);
        // A kept port that another program holds is said, with the port used instead.
        const Problem moved{Problem::Kind::portMoved,
                            QString("%1 %2").arg(port).arg(rig.model().port())};
        // The move is reported only for a remembered port. When the usual port is taken, the model
        // goes to another one without a problem entry.
        QCOMPARE(rig.model().problems().contains(moved), remembered && taken);
        if (remembered && taken)
            QCOMPARE(problemText(moved),
                     L::f("problem.portMoved",
                          {QString::number(port), QString::number(rig.model().port())}));
        QTRY_COMPARE(advertisedPort(rig.network), rig.model().port());
        const QVariant stored = rig.settings().value("port");
        QCOMPARE(stored.isValid(), rememberedAfter);
        // A remembered port stays as it was, even if taken. Otherwise the stored number is the one
        // the system picked.
        if (rememberedAfter) QCOMPARE(stored.toInt(), remembered ? port : rig.model().port());

        // The next start listens where this one said it would.
        const quint16 expected = rememberedAfter ? quint16(stored.toInt()) : port;
        // Both the first model and the holder must let go of their ports before the second start,
        // or the expected port would still be occupied.
        rig.m.reset();
        holder.close();
        // The same root means the same settings file, which is how the second model learns what
        // the first one stored.
        Rig again(rig.platform->root);
        // The new rig has its own platform object, so the usual port has to be carried over by
        // hand.
        again.platform->first = rig.platform->first;
        QVERIFY(again.model().start());
        QCOMPARE(again.model().port(), expected);
    }

    void setPort_data() {
        QTest::addColumn<int>("port");   // -1: one that nothing listens on
        QTest::addColumn<bool>("held");  // something else listens on it
        QTest::addColumn<bool>("receiving");
        QTest::addColumn<AppModel::PortChange>("result");
        QTest::newRow("free") << -1 << false << true << AppModel::PortChange::done;
        QTest::newRow("taken") << -1 << true << true << AppModel::PortChange::taken;
        QTest::newRow("below 1024") << 80 << false << true << AppModel::PortChange::invalid;
        QTest::newRow("zero") << 0 << false << true << AppModel::PortChange::invalid;
        // The column is an int because 65536 does not fit in 16 bits: narrowed to quint16 it would
        // turn into 0.
        QTest::newRow("above 65535") << 65536 << false << true << AppModel::PortChange::invalid;
        QTest::newRow("free, not receiving") << -1 << false << false << AppModel::PortChange::done;
        // With receiving off nothing is bound, so the occupied port goes unnoticed and the number
        // is accepted for later.
        QTest::newRow("taken, not receiving: used once it is free")
            << -1 << true << false << AppModel::PortChange::done;
    }
    void setPort() {
        QFETCH(int, port);
        QFETCH(bool, held);
        QFETCH(bool, receiving);
        QFETCH(AppModel::PortChange, result);
        Rig rig(freshRoot());
        if (!receiving) rig.settings().setValue("receiveMode", "off");
        AppModel& model = rig.model();
        QVERIFY(model.start());
        // This is 0 when not receiving. The loop below replaces -1 and draws again if it hits the
        // current port, so that a change can be told from no change.
        const quint16 before = model.port();
        TransferServer* const server = model.server();
        while (port < 0 || port == before) port = freePort();
        QTcpServer holder;
        if (held) QVERIFY(holder.listen(QHostAddress::Any, quint16(port)));

        QCOMPARE(model.setPort(port), result);
        const bool changed = result == AppModel::PortChange::done;
        // Only an accepted port reaches the settings; a refused one leaves the key absent.
        QCOMPARE(rig.settings().value("port").isValid(), changed);
        if (!receiving) {
            QCOMPARE(model.port(), quint16(0));
            // The choice is remembered as the preferred port while port() still reports 0.
            QCOMPARE(model.preferredPort(), std::optional<quint16>(quint16(port)));
            // The holder closes first, so that switching receiving on can bind the chosen port.
            holder.close();
            model.setReceiveMode(ReceiveMode::everyone);
            QCOMPARE(model.port(), quint16(port));
        } else if (changed) {
            QCOMPARE(model.port(), quint16(port));
            // An accepted change puts a new server object in place. A refused one, checked in the
            // last branch, leaves the old object, its port and its advertisement alone.
            QVERIFY(model.server() != server);
            QCOMPARE(model.server()->port(), quint16(port));
            QTRY_COMPARE(advertisedPort(rig.network), quint16(port));
        } else {
            QCOMPARE(model.port(), before);
            QCOMPARE(model.server(), server);
            QCOMPARE(model.server()->port(), before);
            QTRY_COMPARE(advertisedPort(rig.network), before);
        }
        QTcpSocket probe;
        // A real connection shows that the reported port accepts clients. This holds for each row,
        // since those that began with receiving off were switched on above.
        probe.connectToHost(QHostAddress::LocalHost, model.port());
        QVERIFY(probe.waitForConnected(2000));
    }

    // While the command line receives as this device, the app neither listens nor announces
    // itself (whatever its mode, which stays as it is), says why, and takes over once that ends;
    // a change of mode meanwhile does not start it either.
    void receivingElsewhere() {
        Rig rig(freshRoot());
        AppModel& model = rig.model();
        bool cliReceives = true;
        // Set before start(), which asks it whether another receiver is running.
        model.otherReceiver = [&cliReceives] { return cliReceives; };
        QSignalSpy changes(&model, &AppModel::receivingElsewhereChanged);
        QVERIFY(model.start());
        QCOMPARE(changes.count(), 1);
        QVERIFY(model.receivingElsewhere());
        QVERIFY(!model.server());
        QCOMPARE(model.port(), quint16(0));
        QCOMPARE(rig.network.registrations().size(), 0);
        QCOMPARE(model.problems(), (QList<Problem>{{Problem::Kind::elsewhere, QString()}}));
        QVERIFY(problemText(model.problems().first()).contains("systemctl --user stop"));
        // The mode is accepted and kept although nothing starts; it is the one in force once the
        // other receiver ends.
        model.setReceiveMode(ReceiveMode::known);
        QVERIFY(!model.server());
        QCOMPARE(rig.network.registrations().size(), 0);

        // The callback's answer and the state given to the model change together, so the two do
        // not contradict each other.
        cliReceives = false;
        model.setReceivingElsewhere(false);
        QVERIFY(model.problems().isEmpty());
        QVERIFY(model.server() && model.server()->isListening());
        QTRY_COMPARE(advertisedPort(rig.network), model.port());
        QCOMPARE(model.receiveMode(), ReceiveMode::known);

        // Back again: it stops receiving at once.
        model.setReceivingElsewhere(true);
        QVERIFY(!model.server());
        QTRY_COMPARE(rig.network.registrations().size(), 0);
        // Stopping for the other receiver does not write "off": the user's mode stays stored.
        QCOMPARE(rig.settings().value("receiveMode").toString(), QString("known"));
    }

    // Started with receiving off, it does not look; once it is switched on while the command
    // line receives, it does not receive either, and says so.
    void receivingSwitchedOnWhileElsewhere() {
        Rig rig(freshRoot());
        rig.settings().setValue("receiveMode", "off");
        AppModel& model = rig.model();
        int asked = 0;
        model.otherReceiver = [&asked] {
            ++asked;
            return true;
        };
        QVERIFY(model.start());
        QCOMPARE(asked, 0);
        QVERIFY(!model.receivingElsewhere());
        model.setReceiveMode(ReceiveMode::everyone);
        // Asked once, at the moment receiving is switched on, and the answer keeps the server from
        // starting.
        QCOMPARE(asked, 1);
        QVERIFY(model.receivingElsewhere());
        QVERIFY(!model.server());
        QCOMPARE(rig.network.registrations().size(), 0);
        QCOMPARE(model.problems(), (QList<Problem>{{Problem::Kind::elsewhere, QString()}}));
    }

    void offAtStartupStillBrowses() {
        // Declared before both rigs, so it outlives the two models that use it.
        DnsSd::FakeNetwork network;
        Rig a(freshRoot());
        Rig b(freshRoot());
        b.platform->network = a.platform->network = &network;
        // The device name defaults to the host name, so this is the name under which the first
        // model sees its peer.
        b.platform->host = "other";
        a.settings().setValue("receiveMode", "off");
        QVERIFY(a.model().start());
        QVERIFY(b.model().start());
        QCOMPARE(a.model().server(), nullptr);
        QCOMPARE(a.model().port(), quint16(0));
        QTRY_COMPARE(a.model().peers().size(), 1);
        QCOMPARE(a.model().peers().first().name, QString("other"));
        // An absence cannot be polled for, because it is true from the beginning. The fixed wait
        // gives an unwanted advertisement time to show up.
        QTest::qWait(50);
        QCOMPARE(b.model().peers().size(), 0);  // a advertises nothing
    }

    void identityUnavailableRunsPlain() {
        Rig rig(freshRoot());
        // A folder below a regular file can never be made, not even by root.
        QFile blocker(rig.platform->root + "/blocker");
        QVERIFY(blocker.open(QIODevice::WriteOnly));
        blocker.close();
        rig.platform->appSupport = rig.platform->root + "/blocker/support";
        AppModel& model = rig.model();
        // A missing identity does not make start() return false, unlike the failures in
        // failedStepsAreRecorded.
        QVERIFY(model.start());
        QCOMPARE(rig.platform->debugLines.size(), 1);
        // Only the beginning is compared, as the reason follows it.
        QVERIFY(rig.platform->debugLines.first().startsWith(
            QString::fromUtf8("[tidewright] identity unavailable — legacy plaintext receiver: ")));
        QVERIFY(!model.identity());
        QVERIFY(!model.deviceKey());
        QVERIFY(model.server());
        QVERIFY(model.port() != 0);
    }

    // A settings write that fails leaves no mark on the writes after it: once the store can be
    // written again, choosing Off withdraws the advertisement and stops the server.
    void failedWriteDoesNotStickToLaterWrites() {
        Rig rig(freshRoot());
        AppModel& model = rig.model();
        QVERIFY(model.start());
        QTRY_VERIFY(!model.serviceName().isEmpty());
        // A folder where the settings file should be: nothing can be written there.
        QVERIFY(QDir().mkpath(rig.platform->settingsPath()));
        model.setDeviceName("Desk");
        QCOMPARE(model.problems().size(), 1);
        QCOMPARE(model.problems().first().kind, Problem::Kind::settings);

        QVERIFY(QDir(rig.platform->settingsPath()).removeRecursively());
        model.setReceiveMode(ReceiveMode::off);
        QCOMPARE(model.server(), nullptr);
        QCOMPARE(model.port(), quint16(0));
        QCOMPARE(rig.network.registrations().size(), 0);
        QCOMPARE(rig.settings().value("receiveMode").toString(), QString("off"));
        // The successful write of the mode also cleared the problem left by the failed rename.
        QVERIFY(model.problems().isEmpty());
        // And a rename is written and advertised again.
        model.setReceiveMode(ReceiveMode::everyone);
        model.setDeviceName("Studio");
        QCOMPARE(rig.settings().value("deviceName").toString(), QString("Studio"));
        QTRY_COMPARE(model.serviceName(), QString("Studio"));
    }

    // A step of start-up that fails is recorded, and start-up goes on with what does not
    // depend on it.
    void failedStepsAreRecorded_data() {
        QTest::addColumn<QString>("blocked");  // what is made a regular file before start-up
        QTest::addColumn<int>("kind");
        QTest::addColumn<bool>("listening");
        // Without a usable save folder the model does not listen, whereas a failing settings store
        // does not prevent it.
        QTest::newRow("save folder") << "Downloads" << int(Problem::Kind::saveFolder) << false;
        QTest::newRow("settings store") << "settings.conf/" << int(Problem::Kind::settings) << true;
    }
    void failedStepsAreRecorded() {
        QFETCH(QString, blocked);
        QFETCH(int, kind);
        QFETCH(bool, listening);
        DnsSd::FakeNetwork network;
        Rig rig(freshRoot());
        rig.platform->network = &network;
        // A trailing slash asks for a folder instead of a file: "settings.conf/" puts a folder
        // where the settings file belongs.
        if (blocked.endsWith('/')) {
            QVERIFY(QDir().mkpath(rig.platform->root + "/" + blocked));  // unreadable as a file
        } else {
            QFile file(rig.platform->root + "/" + blocked);
            QVERIFY(file.open(QIODevice::WriteOnly));
        }
        // Published before start-up, so that finding this peer proves that browsing was started in
        // spite of the failed step.
        network.publishExternal("Desk", "127.0.0.1", 9, {{"v", "3"}});
        AppModel& model = rig.model();
        // The two results differ on purpose: start() is false because a step failed, while
        // started() is true because start-up ran to its end.
        QVERIFY(!model.start());
        QVERIFY(model.started());
        QCOMPARE(model.problems().size(), 1);
        QCOMPARE(int(model.problems().first().kind), kind);
        QCOMPARE(model.server() != nullptr, listening);
        QTRY_COMPARE(model.peers().size(), 1);  // browsing runs all the same
    }

    // Advertising that the DNS-SD service refuses is a problem until the service is back.
    void failedAdvertisementIsAProblemUntilItWorks() {
        DnsSd::FakeNetwork network;
        network.setRegistrationFailure("Daemon not running");
        Rig rig(freshRoot());
        rig.platform->network = &network;
        AppModel& model = rig.model();
        QSignalSpy problems(&model, &AppModel::problemsChanged);
        // Still true: the refused advertisement shows up afterwards as a problem, and the server
        // keeps listening meanwhile.
        QVERIFY(model.start());
        QTRY_COMPARE(model.problems().size(), 1);
        QCOMPARE(model.problems().first(),
                 (Problem{Problem::Kind::advertising, "Daemon not running"}));
        QVERIFY(model.server());
        // From here on nothing calls the model: it gets its advertisement registered by itself and
        // drops the problem.
        network.setRegistrationFailure(QString());
        QTRY_VERIFY(model.problems().isEmpty());
        QCOMPARE(model.serviceName(), QString("my laptop"));
        // One signal when the problem appears and one when it goes. Failed attempts in between
        // must not signal again.
        QCOMPARE(problems.count(), 2);
    }
};

// Runs with a QCoreApplication, so no display is needed, yet there is an event loop for sockets
// and polling. The moc file is included below because the Q_OBJECT class is defined in this source
// file.
QTEST_GUILESS_MAIN(TestModelStartup)
#include "tst_model_startup.moc"

// "Start at login": the autostart entry written and removed in the user's config folder.
#include <QLibraryInfo>
#include <QLocale>
#include <QtTest>

#include "l10n/l10n.h"
#include "testenv.h"
#include "ui/autostart.h"
#include "ui/language.h"

class TestUiAutostart : public QObject {
    Q_OBJECT
    TestEnv env;

private slots:
    void writtenAndRemoved() {
        const QString path = env.root + "/config/autostart/tidewright.desktop";
        QCOMPARE(panel::autostartPath(), path);
        QVERIFY(!panel::startsAtLogin());
        QVERIFY(panel::setStartAtLogin(true));
        QVERIFY(panel::startsAtLogin());
        QFile file(path);
        QVERIFY(file.open(QIODevice::ReadOnly));
        const QByteArray text = file.readAll();
        QVERIFY(text.startsWith("[Desktop Entry]\n"));
        QVERIFY(text.contains("\nExec=tidewright --hidden\n"));  // starts without its window
        file.close();
        QVERIFY(panel::setStartAtLogin(true));  // again: still one entry
        QVERIFY(panel::setStartAtLogin(false));
        QVERIFY(!QFile::exists(path));
        QVERIFY(!panel::startsAtLogin());
        QVERIFY(panel::setStartAtLogin(false));  // nothing to remove is no failure
    }

    // An entry the desktop's own settings switched off counts as off.
    void switchedOffByTheDesktop() {
        QVERIFY(panel::setStartAtLogin(true));
        QFile file(panel::autostartPath());
        QVERIFY(file.open(QIODevice::Append));
        file.write("Hidden=true\n");
        file.close();
        QVERIFY(!panel::startsAtLogin());
        QVERIFY(panel::setStartAtLogin(false));
    }

    // The entry describes itself in every language of the catalogue, as the desktop's settings
    // list it: the English text plain, the others under the locale names desktop entries use.
    void commentInEveryLanguage() {
        QVERIFY(panel::setStartAtLogin(true));
        QFile file(panel::autostartPath());
        QVERIFY(file.open(QIODevice::ReadOnly));
        const QString text = QString::fromUtf8(file.readAll());
        const QString key = "autostart.comment";
        const auto textIn = [&](const QString& code) {
            for (const auto& [c, table] : L::texts())
                if (c == code)
                    for (const auto& [k, v] : table)
                        if (k == key) return v;
            return QString();
        };
        QVERIFY(text.contains("\nComment=" + textIn("en") + "\n"));
        int localized = 0;
        for (const auto& [code, name] : L::languages()) {
            if (code == "en") continue;
            const QString line =
                QString("\nComment[%1]=%2\n").arg(panel::localeNameOf(code), textIn(code));
            QVERIFY2(text.contains(line), qPrintable(code));
            ++localized;
        }
        QCOMPARE(localized, 12);
        QVERIFY(text.contains("\nComment[de]=Dateien von deinen anderen Geräten"));
        QVERIFY(text.contains("\nComment[zh_TW]="));
        QVERIFY(text.contains("\nComment[pt_BR]="));
        QVERIFY(panel::setStartAtLogin(false));
    }

    // The toolkit speaks the app's language: its dates, and its own texts where the system has
    // Qt's translations.
    void toolkitLanguage() {
        const QDate date(2026, 3, 14);
        panel::useToolkitLanguage("de");
        QCOMPARE(QLocale().language(), QLocale::German);
        QCOMPARE(QLocale().toString(date, QLocale::ShortFormat), QString("14.03.26"));
        panel::useToolkitLanguage("ja");
        QCOMPARE(QLocale().language(), QLocale::Japanese);
        panel::useToolkitLanguage("zh-Hant");
        QCOMPARE(QLocale().script(), QLocale::TraditionalChineseScript);
        panel::useToolkitLanguage("pt-BR");
        QCOMPARE(QLocale().territory(), QLocale::Brazil);
        const QString translations = QLibraryInfo::path(QLibraryInfo::TranslationsPath);
        panel::useToolkitLanguage("de");
        if (QFile::exists(translations + "/qt_de.qm"))
            QCOMPARE(QCoreApplication::translate("QPlatformTheme", "Cancel"), QString("Abbrechen"));
        panel::useToolkitLanguage("en");
        QCOMPARE(QLocale().language(), QLocale::English);
        QCOMPARE(QCoreApplication::translate("QPlatformTheme", "Cancel"), QString("Cancel"));
    }

    void unwritableFolderIsAFailure() {
        QVERIFY(QDir(env.root + "/config/autostart").removeRecursively());
        QFile blocker(env.root + "/config/autostart");
        QVERIFY(blocker.open(QIODevice::WriteOnly));
        blocker.close();
        QString error;
        QVERIFY(!panel::setStartAtLogin(true, &error));
        QVERIFY(!error.isEmpty());
        QVERIFY(QFile::remove(env.root + "/config/autostart"));
    }
};

QTEST_GUILESS_MAIN(TestUiAutostart)
#include "tst_ui_autostart.moc"

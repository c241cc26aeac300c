/*
 * Checks the translation catalogue behind namespace L: which languages and keys it holds, how
 * texts are looked up and filled in, how plural forms are chosen, and how a locale name or the
 * environment leads to a language code. Most checks are data-driven: a slot ending in _data adds
 * the rows, and Qt Test runs the slot of the same name once for each row. The current language,
 * L::lang, is state shared by the whole process, so tests that assign it hold a LangGuard, and the
 * environment test holds EnvGuards in the same way. Table checks read L::texts() directly through
 * tableOf(), which bypasses the fallbacks that L::t() applies. The plural rules are checked twice,
 * against hand-written rows and against the generated-style table in pluralforms.inc.
 */
#include <QtTest>

#include "l10n/l10n.h"

namespace {

// Restores the current language after each test that changes it.
struct LangGuard {
    // Copied when the guard is constructed, so the guard has to be declared before the test
    // assigns L::lang. A failing QCOMPARE returns from the test early, and the destructor still
    // puts the language back.
    QString saved = L::lang;
    ~LangGuard() { L::lang = saved; }
};

// Sets or clears an environment variable for one test and puts the old value back afterwards.
struct EnvGuard {
    // Records whether the variable existed at all, because an unset variable and one set to an
    // empty value must be restored differently.
    explicit EnvGuard(const char* name) : name(name), had(qEnvironmentVariableIsSet(name)) {
        if (had) old = qgetenv(name);
    }
    ~EnvGuard() {
        if (had)
            qputenv(name, old);
        else
            qunsetenv(name);
    }
    // A null QByteArray unsets the variable, while QByteArray("") is empty but not null and sets
    // it to an empty value. The precedence rows rely on that difference.
    void set(const QByteArray& value) {
        if (value.isNull())
            qunsetenv(name);
        else
            qputenv(name, value);
    }
    // Only the pointer is kept, so the name must outlive the guard; the tests pass string
    // literals.
    const char* name;
    bool had;
    QByteArray old;
};

// A language's Plural-Forms from its po file: the form (msgstr index) it gives each count from 0
// to 200, and the form that holds the text of each category, in the order of L::Plural.
struct PluralFormsRule {
    // Language code as UTF-16. These codes must list the same languages as L::languages(), in the
    // same order.
    const char16_t* code;
    // The formula as text. The tests never evaluate it; it only makes a failure message readable.
    const char16_t* pluralForms;
    int count;
    // Indexed by int(L::Plural), so reordering that enum means reordering these four entries too.
    // Categories that share one text can hold the same form index.
    int formOf[4];
    // Indexed by the count itself: forms[21] is the form for 21 items. The range 0 to 200 takes in
    // the exceptions after 100, such as 111 to 114, as well as those below it.
    unsigned char forms[201];
};

#include "l10n/pluralforms.inc"

// Finds a language's table by exact code, or returns null. There is no fallback to English here,
// so a missing language shows up as a failure instead of passing on English texts. The pointer
// refers into the container that L::texts() gives, so nothing may change that container while the
// pointer is in use.
const L::Table* tableOf(const QString& code) {
    for (const auto& [c, table] : L::texts())
        if (c == code) return &table;
    return nullptr;
}

}  // namespace

// Qt Test calls the private slots in the order they are declared, all in one process, so a
// language left behind by one test would be seen by the next.
class TestL10n : public QObject {
    Q_OBJECT
private slots:
    // The order is part of the contract, not just the set of codes: the language list and the text
    // tables must agree with each other entry by entry. A code with no native name comes back
    // unchanged, as "xx" shows.
    void languageOrder() {
        const QStringList expected{"en", "th", "ja",    "ko", "zh-Hans", "zh-Hant", "es",
                                   "de", "fr", "pt-BR", "id", "vi",      "ru"};
        QStringList codes, textCodes;
        for (const auto& entry : L::languages()) codes << entry.first;
        for (const auto& entry : L::texts()) textCodes << entry.first;
        QCOMPARE(codes, expected);
        QCOMPARE(textCodes, expected);
        QCOMPARE(L::nativeName("zh-Hant"), QString("繁體中文"));
        QCOMPARE(L::nativeName("pt-BR"), QString("Português (Brasil)"));
        QCOMPARE(L::nativeName("xx"), QString("xx"));
    }

    // Pins the start of the English table. Adding a key is fine after this list, but inserting,
    // moving or renaming one inside it fails the test.
    void englishKeyOrder() {
        const QStringList expected{"header.starting",
                                   "header.thisDevice",
                                   "peers.hint",
                                   "peers.searching",
                                   "peer.offline",
                                   "peers.mine",
                                   "peers.nearby",
                                   "peers.empty",
                                   "peer.add",
                                   "peer.remove",
                                   "peer.hint",
                                   "pick.files",
                                   "pick.media",
                                   "jobs.title",
                                   "job.sent",
                                   "job.received",
                                   "job.failed",
                                   "inbox.title",
                                   "inbox.empty",
                                   "inbox.from",
                                   "inbox.folder",
                                   "inbox.justNow",
                                   "time.min",
                                   "time.h",
                                   "time.d",
                                   "inbox.share",
                                   "inbox.delete",
                                   "inbox.filesApp",
                                   "settings.title",
                                   "settings.name",
                                   "settings.apply",
                                   "settings.language",
                                   "settings.footer",
                                   "batch.name",
                                   "inbox.more",
                                   "req.title",
                                   "req.summary",
                                   "req.accept",
                                   "req.always",
                                   "req.decline",
                                   "settings.receive",
                                   "receive.everyone",
                                   "receive.known",
                                   "receive.off",
                                   "settings.receiveHint",
                                   "settings.trusted",
                                   "settings.trustedClear",
                                   "err.declined",
                                   "err.closed",
                                   "err.timeout",
                                   "err.remote",
                                   "err.readSource",
                                   "err.writeFail",
                                   "inbox.filesIpad",
                                   "req.unencrypted",
                                   "err.identityChanged",
                                   "err.badPeerKey",
                                   "req.key"};
        const L::Table* en = tableOf("en");
        QVERIFY(en);
        QStringList keys;
        for (const auto& entry : *en) keys << entry.first;
        // The first keys in this order; the app's later keys follow them, none twice.
        QCOMPARE(keys.mid(0, expected.size()), expected);
        // A set drops repeats, so its size equals the list's size only when no key occurs twice.
        QCOMPARE(QSet<QString>(keys.begin(), keys.end()).size(), keys.size());
    }

    // One row for each language, named by its code. Other tests call this slot to get the same
    // rows.
    void everyLanguageMatchesEnglish_data() {
        QTest::addColumn<QString>("code");
        for (const auto& entry : L::languages())
            QTest::newRow(entry.first.toUtf8().constData()) << entry.first;
    }
    // Compares a language with English position by position, so each table must hold the same keys
    // in the same order, not merely the same keys.
    void everyLanguageMatchesEnglish() {
        QFETCH(QString, code);
        const L::Table* en = tableOf("en");
        const L::Table* table = tableOf(code);
        QVERIFY(en);
        QVERIFY(table);
        // Must come before the loop: with equal sizes, table->at(i) stays in range for each index
        // of the English table.
        QCOMPARE(table->size(), en->size());
        for (qsizetype i = 0; i < en->size(); ++i) {
            const auto& [key, text] = table->at(i);
            const QString& enText = en->at(i).second;
            QCOMPARE(key, en->at(i).first);
            QVERIFY2(!text.trimmed().isEmpty(), qPrintable(key));
            // Space at either end is rejected, since it would show up in the interface or in text
            // joined to it.
            QVERIFY2(text == text.trimmed(), qPrintable(key));
            // Translations may move a placeholder but not drop or add one. A missing one would
            // lose an argument, and an extra one would stay visible as "%@".
            QVERIFY2(text.count("%@") == enText.count("%@"), qPrintable(key));
            // Only whole placeholders: a lone "%" would be a typo such as "% @".
            QVERIFY2(text.count('%') == text.count("%@"), qPrintable(key));
            QVERIFY2(!text.contains("Wi-Fi"), qPrintable(key));  // the non-breaking hyphen only
            // Two placeholders side by side would run their values together: "3" and "1.2 MB"
            // would read "31.2 MB".
            QVERIFY2(!text.contains("%@%@"), qPrintable(key));
            // Proper names that appear in the English text must stay untranslated in every other
            // language.
            if (enText.contains("Tidewright"))
                QVERIFY2(text.contains("Tidewright"), qPrintable(key));
            if (enText.contains("Bonjour")) QVERIFY2(text.contains("Bonjour"), qPrintable(key));
        }
    }

    // Exact wording for two keys in each language. One has a placeholder, whose position differs
    // between languages: first in English, in the middle in German.
    void fixedTexts_data() {
        QTest::addColumn<QString>("code");
        QTest::addColumn<QString>("timeMin");
        QTest::addColumn<QString>("reqAlways");
        QTest::newRow("en") << "en"
                            << "%@ min ago"
                            << "Always accept from this device";
        QTest::newRow("th") << "th"
                            << "%@ นาทีที่แล้ว"
                            << "รับจากเครื่องนี้เสมอ";
        QTest::newRow("ja") << "ja"
                            << "%@ 分前"
                            << "このデバイスからは常に受け入れる";
        QTest::newRow("ko") << "ko"
                            << "%@분 전"
                            << "이 기기는 항상 수락";
        QTest::newRow("zh-Hans") << "zh-Hans"
                                 << "%@ 分钟前"
                                 << "始终接受此设备";
        QTest::newRow("zh-Hant") << "zh-Hant"
                                 << "%@ 分鐘前"
                                 << "永遠接受此裝置";
        QTest::newRow("es") << "es"
                            << "hace %@ min"
                            << "Aceptar siempre de este dispositivo";
        QTest::newRow("de") << "de"
                            << "vor %@ Min."
                            << "Von diesem Gerät immer annehmen";
        QTest::newRow("fr") << "fr"
                            << "il y a %@ min"
                            << "Toujours accepter de cet appareil";
        QTest::newRow("pt-BR") << "pt-BR"
                               << "há %@ min"
                               << "Sempre aceitar deste dispositivo";
        QTest::newRow("id") << "id"
                            << "%@ mnt lalu"
                            << "Selalu terima dari perangkat ini";
        QTest::newRow("vi") << "vi"
                            << "%@ phút trước"
                            << "Luôn chấp nhận từ thiết bị này";
        QTest::newRow("ru") << "ru"
                            << "%@ мин назад"
                            << "Всегда принимать с этого устройства";
    }
    // Reads through L::t() with L::lang set, so it also proves that the current language selects
    // the table, which the direct table checks don't show.
    void fixedTexts() {
        QFETCH(QString, code);
        QFETCH(QString, timeMin);
        QFETCH(QString, reqAlways);
        LangGuard guard;
        L::lang = code;
        QCOMPARE(L::t("time.min"), timeMin);
        QCOMPARE(L::t("req.always"), reqAlways);
    }

    void englishTypography() {
        LangGuard guard;
        L::lang = "en";
        QCOMPARE(L::t("header.starting"), QString::fromUtf16(u"Starting\u2026"));
        QCOMPARE(L::t("peers.searching"),
                 QString::fromUtf16(
                     u"Looking for other devices on your network\u2026\nOpen Tidewright on the "
                     u"other Mac / iPhone, on the same Wi\u2011Fi."));
        QVERIFY(L::t("inbox.empty").contains(u"long\u2011press"));
        QVERIFY(L::t("settings.footer").contains(u"Wi\u2011Fi"));
        QCOMPARE(L::t("settings.receiveHint"),
                 QString::fromUtf16(
                     u"Ask me: every new sender needs your OK \u00b7 Known only: devices you "
                     u"accepted with \u201cAlways\u201d \u00b7 Off: invisible on the network "
                     u"(you can still send)"));
        QCOMPARE(L::t("job.sent"), QString::fromUtf16(u"Sent \u2192 %@"));
        QCOMPARE(L::t("job.received"), QString::fromUtf16(u"Received \u2190 %@"));
        QCOMPARE(L::t("inbox.filesApp"),
                 QString::fromUtf16(u"Also in Files \u203a On My iPhone \u203a Tidewright"));
        QCOMPARE(L::t("peers.empty"),
                 QString::fromUtf16(u"No devices yet \u2014 add one from the nearby list below."));
    }

    // Walks the lookup fallbacks: an unknown key returns the key itself, and an unknown or empty
    // language code reads the English texts.
    void lookupFallbacks() {
        LangGuard guard;
        // Holds only while the tests that run before this one restore L::lang. A new test that
        // assigns it without a LangGuard would break this line.
        QCOMPARE(L::lang, QString("en"));  // nothing has set it yet
        QCOMPARE(L::t("no.such"), QString("no.such"));
        // German has its own text for a known key, while an unknown key still returns itself and
        // not something from English.
        L::lang = "de";
        QCOMPARE(L::t("peer.add"), QString("Hinzufügen"));
        QCOMPARE(L::t("no.such"), QString("no.such"));
        L::lang = "xx";  // a stored code the catalogue lacks stays current and reads English
        QCOMPARE(L::t("peer.add"), QString("Add"));
        QCOMPARE(L::nativeName(L::lang), QString("xx"));
        L::lang = "";
        QCOMPARE(L::t("inbox.folder"), QString("Folder"));
    }

    // The English template for req.summary is "%@ file(s) · %@", so these rows cover fewer, as
    // many and more arguments than its two placeholders.
    void format_data() {
        QTest::addColumn<QString>("key");
        QTest::addColumn<QStringList>("args");
        QTest::addColumn<QString>("expected");
        QTest::newRow("both") << "req.summary" << QStringList{"3", "1.2 MB"}
                              << QString::fromUtf16(u"3 file(s) \u00b7 1.2 MB");
        // Placeholders with no argument left stay in the text as "%@"; they are not blanked.
        QTest::newRow("too few") << "req.summary" << QStringList{"3"}
                                 << QString::fromUtf16(u"3 file(s) \u00b7 %@");
        QTest::newRow("none") << "req.summary" << QStringList{}
                              << QString::fromUtf16(u"%@ file(s) \u00b7 %@");
        // Arguments beyond the last placeholder are ignored, not appended.
        QTest::newRow("too many") << "req.summary" << QStringList{"3", "1.2 MB", "extra"}
                                  << QString::fromUtf16(u"3 file(s) \u00b7 1.2 MB");
        // Each argument replaces the first "%@" still in the text. The first argument puts "%@"
        // back in the first place, so "x" lands there too and the second placeholder stays: "x
        // file(s) · %@".
        QTest::newRow("self-referencing") << "req.summary" << QStringList{"%@", "x"}
                                          << QString::fromUtf16(u"x file(s) \u00b7 %@");
        QTest::newRow("no placeholder") << "peer.add" << QStringList{"x"} << "Add";
        // An empty argument still uses up its placeholder, so the template's trailing space is all
        // that follows the colon.
        QTest::newRow("empty arg") << "job.failed" << QStringList{""} << "Failed: ";
        // An unknown key returns itself and then serves as the template, so its own "%@" is filled
        // in and "no.%@" becomes "no.x".
        QTest::newRow("unknown key") << "no.%@" << QStringList{"x"} << "no.x";
    }
    void format() {
        QFETCH(QString, key);
        QFETCH(QStringList, args);
        QFETCH(QString, expected);
        LangGuard guard;
        L::lang = "en";
        QCOMPARE(L::f(key, args), expected);
    }

    // German puts text before the placeholder, "vor %@ Min.", so the replacement must keep what
    // stands on both sides of it.
    void formatPlaceholderNotFirst() {
        LangGuard guard;
        L::lang = "de";
        QCOMPARE(L::f("time.min", {"5"}), QString("vor 5 Min."));
    }

    // Arguments that carry a "%@" of their own (a name another device chose) stay as they are.
    void formatLiteral() {
        LangGuard guard;
        L::lang = "en";
        // The template is "%@ and %@". The first argument fills the first place and is not
        // searched again, so "b" goes to the second. With f() below, "b" replaces the inserted
        // "%@" instead, which gives "b and %@".
        QCOMPARE(L::fLiteral("items.two", {"%@", "b"}), QString("%@ and b"));
        // Missing arguments are treated as in f(): the open placeholder stays.
        QCOMPARE(L::fLiteral("items.two", {"a"}), QString("a and %@"));
        QCOMPARE(L::fLiteral("peer.add", {"x"}), QString("Add"));
        QCOMPARE(L::f("items.two", {"%@", "b"}), QString("b and %@"));  // f() fills in again
    }

    // The cardinal rule of each language for whole numbers: one, few, many or other.
    void pluralCategories_data() {
        QTest::addColumn<QString>("code");
        // The words pair up by position with the counts list in pluralCategories(), so a change to
        // one needs the same change in the other.
        QTest::addColumn<QString>("expected");  // for 0 1 2 3 5 11 21 22 25 101, in turn
        QTest::newRow("en") << "en"
                            << "other one other other other other other other other other";
        QTest::newRow("de") << "de"
                            << "other one other other other other other other other other";
        QTest::newRow("es") << "es"
                            << "other one other other other other other other other other";
        // French and Brazilian Portuguese count 0 as "one", unlike English, German and Spanish,
        // where 0 is "other".
        QTest::newRow("fr") << "fr"
                            << "one one other other other other other other other other";
        QTest::newRow("pt-BR") << "pt-BR"
                               << "one one other other other other other other other other";
        // Russian goes by the last digits: 21 and 101 end in 1 and take "one", 22 takes "few", but
        // 11 takes "many" although it ends in 1. No whole number here gives "other".
        QTest::newRow("ru") << "ru"
                            << "many one few few many many one few many one";
        QTest::newRow("ja") << "ja"
                            << "other other other other other other other other other other";
        QTest::newRow("th") << "th"
                            << "other other other other other other other other other other";
        QTest::newRow("zh-Hant") << "zh-Hant"
                                 << "other other other other other other other other other other";
        QTest::newRow("vi") << "vi"
                            << "other other other other other other other other other other";
        QTest::newRow("unknown code reads English")
            << "xx"
            << "other one other other other other other other other other";
    }
    void pluralCategories() {
        QFETCH(QString, code);
        QFETCH(QString, expected);
        const QList<qint64> counts{0, 1, 2, 3, 5, 11, 21, 22, 25, 101};
        // Indexed by the enum's integer value, so the names must stand in the order of L::Plural.
        // The joined string then shows the whole row at once when a comparison fails.
        const QStringList names{"one", "few", "many", "other"};
        QStringList got;
        for (qint64 n : counts) got << names.at(int(L::pluralOf(code, n)));
        QCOMPARE(got.join(' '), expected);
    }

    // The rule a language's translators wrote in its Plural-Forms picks, for every count, the
    // form that holds the text of the category the program's own rule picks.
    void pluralFormsFollowTheRules_data() {
        // The row carries an index into kPluralFormsRules, which spares the struct from being
        // passed through Qt's test data.
        QTest::addColumn<int>("rule");
        QStringList codes;
        for (int i = 0; i < int(std::size(kPluralFormsRules)); ++i) {
            codes << QString::fromUtf16(kPluralFormsRules[i].code);
            QTest::newRow(codes.last().toUtf8().constData()) << i;
        }
        // A language added to the program without a rule in the table, or the other way round, or
        // in another place, fails here.
        QStringList expected;
        for (const auto& entry : L::languages()) expected << entry.first;
        QCOMPARE(codes, expected);
    }
    // The two sides number things differently: the po rule gives a form index, the program gives a
    // category. formOf translates the category to a form index, so the two can be compared even
    // for languages where several categories share one form.
    void pluralFormsFollowTheRules() {
        QFETCH(int, rule);
        const PluralFormsRule& r = kPluralFormsRules[rule];
        const QString code = QString::fromUtf16(r.code);
        for (qint64 n = 0; n < qint64(std::size(r.forms)); ++n) {
            const int category = int(L::pluralOf(code, n));
            // A formula may itself contain "%10" or "%100", which QString::arg() reads as marker
            // 10. It survives because each arg() call fills the lowest-numbered marker left, and
            // 2, 3 and 4 come before 10.
            QVERIFY2(
                r.forms[n] == r.formOf[category],
                qPrintable(QStringLiteral("%1: n=%2 takes form %3, the category's text is form %4")
                               .arg(QString::fromUtf16(r.pluralForms))
                               .arg(n)
                               .arg(r.forms[n])
                               .arg(r.formOf[category])));
        }
    }

    // Russian by its last two digits, beyond the usual table.
    void russianTeens_data() {
        QTest::addColumn<qint64>("n");
        QTest::addColumn<int>("expected");
        // 12 ends in 2 and 14 ends in 4, which alone would give "few"; the teens are the exception
        // and take "many".
        QTest::newRow("12") << qint64(12) << int(L::Plural::many);
        QTest::newRow("14") << qint64(14) << int(L::Plural::many);
        // The exception repeats in each hundred: 111 and 112 leave 11 and 12 after division by
        // 100, so they are "many" as well.
        QTest::newRow("111") << qint64(111) << int(L::Plural::many);
        QTest::newRow("112") << qint64(112) << int(L::Plural::many);
        // 104 leaves 4, which is outside the teens, so it is "few". 1001 leaves 1 and is "one".
        QTest::newRow("104") << qint64(104) << int(L::Plural::few);
        QTest::newRow("1001") << qint64(1001) << int(L::Plural::one);
        // A negative count takes the category of its absolute value. In C++ -1 % 10 is -1, so a
        // rule that works on the signed remainder would miss this case.
        QTest::newRow("-1") << qint64(-1) << int(L::Plural::one);
    }
    void russianTeens() {
        QFETCH(qint64, n);
        QFETCH(int, expected);
        QCOMPARE(int(L::pluralOf("ru", n)), expected);
    }

    // The complete text for a stem and a count: the category, the key built from it and the number
    // filled in must all be right for a row to pass.
    void countTexts_data() {
        QTest::addColumn<QString>("code");
        QTest::addColumn<QString>("stem");
        QTest::addColumn<qint64>("n");
        QTest::addColumn<QString>("expected");
        QTest::newRow("en 0") << "en"
                              << "count.files" << qint64(0) << "0 files";
        QTest::newRow("en 1") << "en"
                              << "count.files" << qint64(1) << "1 file";
        QTest::newRow("en 21") << "en"
                               << "count.files" << qint64(21) << "21 files";
        QTest::newRow("de 1") << "de"
                              << "count.items" << qint64(1) << "1 Objekt";
        QTest::newRow("de 2") << "de"
                              << "count.items" << qint64(2) << "2 Objekte";
        // French takes the singular noun for 0, where English has "0 files".
        QTest::newRow("fr 0") << "fr"
                              << "count.files" << qint64(0) << "0 fichier";
        QTest::newRow("fr 2") << "fr"
                              << "count.files" << qint64(2) << "2 fichiers";
        QTest::newRow("ru 1") << "ru"
                              << "count.files" << qint64(1) << "1 файл";
        QTest::newRow("ru 3") << "ru"
                              << "count.files" << qint64(3) << "3 файла";
        QTest::newRow("ru 5") << "ru"
                              << "count.files" << qint64(5) << "5 файлов";
        // 11 and 21 both end in 1 but need different nouns: 11 takes the "many" form and 21 the
        // "one" form.
        QTest::newRow("ru 11") << "ru"
                               << "count.files" << qint64(11) << "11 файлов";
        QTest::newRow("ru 21") << "ru"
                               << "count.items" << qint64(21) << "21 объект";
        QTest::newRow("ru 22") << "ru"
                               << "count.items" << qint64(22) << "22 объекта";
        QTest::newRow("ru 25") << "ru"
                               << "count.items" << qint64(25) << "25 объектов";
        // Japanese has the same wording for 1 and 5; only the number changes.
        QTest::newRow("ja 1") << "ja"
                              << "count.files" << qint64(1) << "1 個のファイル";
        QTest::newRow("ja 5") << "ja"
                              << "count.files" << qint64(5) << "5 個のファイル";
        // With an unknown code both the plural rule and the text come from English, so they still
        // match each other.
        QTest::newRow("unknown code") << "xx"
                                      << "count.files" << qint64(1) << "1 file";
    }
    void countTexts() {
        QFETCH(QString, code);
        QFETCH(QString, stem);
        QFETCH(qint64, n);
        QFETCH(QString, expected);
        LangGuard guard;
        L::lang = code;
        QCOMPARE(L::count(stem, n), expected);
    }

    // Every language has all four forms of every counted text, each with the count, and no
    // counted key is left out of the stems. Where a language tells forms apart, the forms of a
    // noun differ.
    void everyLanguageHasEveryPluralForm_data() { everyLanguageMatchesEnglish_data(); }
    void everyLanguageHasEveryPluralForm() {
        QFETCH(QString, code);
        const L::Table* table = tableOf(code);
        QVERIFY(table);
        // Plural keys are looked up by name here, not by position, so the table is first copied
        // into a hash.
        QHash<QString, QString> texts;
        for (const auto& [key, text] : *table) texts.insert(key, text);
        const QList<L::Plural> all{L::Plural::one, L::Plural::few, L::Plural::many,
                                   L::Plural::other};
        // The known stems are checked first, so the loops below can't pass merely because the list
        // of stems is empty.
        QVERIFY(L::pluralStems().contains("count.files"));
        QVERIFY(L::pluralStems().contains("count.items"));
        QVERIFY(L::pluralStems().contains("items.more"));
        for (const QString& stem : L::pluralStems()) {
            for (L::Plural form : all) {
                const QString key = L::pluralKey(stem, form);
                // Presence is checked before the text is read, because QHash::value() returns an
                // empty string for a missing key and the message would then point to the wrong
                // problem.
                QVERIFY2(texts.contains(key), qPrintable(key));
                QVERIFY2(texts.value(key).contains("%@"), qPrintable(key));
            }
            // The remaining check concerns nouns that stand beside a number; other stems, such as
            // items.more, need only have their four forms and placeholders.
            if (!stem.startsWith("count.")) continue;
            // The forms this language's rule picks for 1, 2 and 5 differ when the rule does.
            QSet<L::Plural> used;
            QSet<QString> words;
            for (qint64 n : {1, 2, 5}) {
                used.insert(L::pluralOf(code, n));
                words.insert(texts.value(L::pluralKey(stem, L::pluralOf(code, n))));
            }
            // There must be as many different texts as categories. Russian gives one, few and many
            // for 1, 2 and 5, so it needs three; English gives one, other and other, so it needs
            // two; Japanese gives only "other", so one is enough.
            QVERIFY2(words.size() == used.size(), qPrintable(stem));
        }
        // The reverse check, from keys back to stems. A key ending in "One", "Few" or "Many" is
        // cut back to its stem, and if the table also has that stem with "Other", the stem must be
        // listed. A key that merely happens to end in such a word, with no "Other" beside it,
        // passes.
        for (const auto& [key, text] : *table) {
            for (const char* suffix : {"One", "Few", "Many"}) {
                if (!key.endsWith(suffix)) continue;
                const QString stem = key.chopped(qsizetype(strlen(suffix)));
                QVERIFY2(!texts.contains(stem + "Other") || L::pluralStems().contains(stem),
                         qPrintable(key));
            }
        }
        // No "(s)"-style stand-ins for plural forms.
        for (const QString& stem : L::pluralStems())
            for (L::Plural form : all)
                QVERIFY2(!texts.value(L::pluralKey(stem, form)).contains("(s)"), qPrintable(stem));
    }

    // The window's footer names the protocol, never a vendor's name for it; the description's
    // key stays as it was.
    void desktopFooter_data() { everyLanguageMatchesEnglish_data(); }
    // Covers two separate keys: the desktop text must name DNS-SD and hold two placeholders in
    // every language, while settings.footer keeps its own wording.
    void desktopFooter() {
        QFETCH(QString, code);
        LangGuard guard;
        L::lang = code;
        QVERIFY(L::t("settings.footerDesktop").contains("DNS-SD"));
        QVERIFY(!L::t("settings.footerDesktop").contains("Bonjour"));
        QVERIFY(L::t("settings.footer").contains("Bonjour"));
        QCOMPARE(L::t("settings.footerDesktop").count("%@"), 2);
    }

    // Rows go from a locale name to a catalogue code. Underscore and hyphen forms, a script, a
    // region and an encoding suffix such as ".UTF-8" all occur in the input.
    void defaultFor_data() {
        QTest::addColumn<QString>("locale");
        QTest::addColumn<QString>("expected");
        QTest::newRow("en_US") << "en_US"
                               << "en";
        QTest::newRow("de_DE.UTF-8") << "de_DE.UTF-8"
                                     << "de";
        // For Chinese the region decides when no script is given: TW and HK lead to Traditional.
        // With no region at all, or with CN, the result is Simplified.
        QTest::newRow("zh_TW") << "zh_TW"
                               << "zh-Hant";
        QTest::newRow("zh_Hant_HK") << "zh_Hant_HK"
                                    << "zh-Hant";
        QTest::newRow("zh_Hant_TW") << "zh_Hant_TW"
                                    << "zh-Hant";
        QTest::newRow("zh_HK") << "zh_HK"
                               << "zh-Hant";
        QTest::newRow("zh") << "zh"
                            << "zh-Hans";
        QTest::newRow("zh_CN") << "zh_CN"
                               << "zh-Hans";
        QTest::newRow("zh_Hans_SG") << "zh_Hans_SG"
                                    << "zh-Hans";
        QTest::newRow("zh-Hant exact") << "zh-Hant"
                                       << "zh-Hant";
        // The catalogue has one Portuguese, so every Portuguese locale here gets pt-BR, whatever
        // its region.
        QTest::newRow("pt_PT") << "pt_PT"
                               << "pt-BR";
        QTest::newRow("pt") << "pt"
                            << "pt-BR";
        QTest::newRow("pt_BR.UTF-8") << "pt_BR.UTF-8"
                                     << "pt-BR";
        QTest::newRow("id_ID") << "id_ID"
                               << "id";
        // A language the catalogue lacks falls back to English, not to a related language.
        QTest::newRow("nb_NO") << "nb_NO"
                               << "en";
        QTest::newRow("th") << "th"
                            << "th";
        QTest::newRow("fr_CA") << "fr_CA"
                               << "fr";
        QTest::newRow("ru_RU.UTF-8") << "ru_RU.UTF-8"
                                     << "ru";
        // The language part must match as a whole. "deu" starts with "de" but has no separator
        // after it, so it is not taken for German.
        QTest::newRow("de without separator") << "deu"
                                              << "en";
        QTest::newRow("C") << "C"
                           << "en";
        QTest::newRow("C.UTF-8") << "C.UTF-8"
                                 << "en";
        QTest::newRow("POSIX") << "POSIX"
                               << "en";
        QTest::newRow("empty") << ""
                               << "en";
    }
    void defaultFor() {
        QFETCH(QString, locale);
        QFETCH(QString, expected);
        QCOMPARE(L::defaultFor(locale), expected);
    }

    // The order tested is LC_ALL, then LC_MESSAGES, then LANG. Lower variables hold other
    // languages in the first rows, so reading them in the wrong order gives a visibly different
    // result.
    void systemDefaultPrecedence_data() {
        QTest::addColumn<QByteArray>("lcAll");
        QTest::addColumn<QByteArray>("lcMessages");
        QTest::addColumn<QByteArray>("lang");
        QTest::addColumn<QString>("expected");
        QTest::newRow("LC_ALL wins")
            << QByteArray("ja_JP.UTF-8") << QByteArray("de_DE") << QByteArray("fr_FR") << "ja";
        QTest::newRow("LC_MESSAGES next")
            << QByteArray() << QByteArray("de_DE") << QByteArray("fr_FR") << "de";
        // A variable that is set but empty counts as not set, and the search goes on to the next
        // one.
        QTest::newRow("empty LC_ALL skipped")
            << QByteArray("") << QByteArray("ko_KR") << QByteArray("fr_FR") << "ko";
        QTest::newRow("LANG last")
            << QByteArray() << QByteArray() << QByteArray("zh_TW.UTF-8") << "zh-Hant";
        QTest::newRow("C locale") << QByteArray() << QByteArray() << QByteArray("C") << "en";
        QTest::newRow("nothing set") << QByteArray() << QByteArray() << QByteArray() << "en";
    }
    void systemDefaultPrecedence() {
        QFETCH(QByteArray, lcAll);
        QFETCH(QByteArray, lcMessages);
        QFETCH(QByteArray, lang);
        QFETCH(QString, expected);
        // All three variables are saved and then given a value or cleared on each row, so the
        // locale of the machine running the tests can't affect the result.
        EnvGuard all("LC_ALL"), messages("LC_MESSAGES"), langVar("LANG");
        all.set(lcAll);
        messages.set(lcMessages);
        langVar.set(lang);
        QCOMPARE(L::systemDefault(), expected);
    }
};

// Runs the tests with a QCoreApplication, so no display is needed. The .moc include after it
// supplies the meta-object code for the Q_OBJECT class, which is declared in a .cpp file and not
// in a header.
QTEST_GUILESS_MAIN(TestL10n)
#include "tst_l10n.moc"

#pragma once

#include <QList>
#include <QPair>
#include <QString>
#include <QStringList>

// The text catalogue: every user-visible text, in thirteen languages, looked up by a dotted key.
class L {
public:
    using Table = QList<QPair<QString, QString>>;  // ordered key (or code) -> text

    // Language code -> the language's own name, in the fixed order of the language page.
    static const Table& languages();
    // Language code -> (key -> text), codes in the order of languages(), keys in catalogue order.
    static const QList<QPair<QString, Table>>& texts();

    // The current language code; "en" until start-up sets it. Never checked against languages().
    static QString lang;

    // The text of `key` in the current language, else in English, else the key itself.
    static QString t(const QString& key);
    // t(key) with each "%@" filled in turn from `args` (always searching from the start).
    static QString f(const QString& key, const QStringList& args);
    // t(key) with the placeholders it holds filled in turn from `args`, each argument taken as
    // it is: a "%@" inside one (a name another device chose) stays there.
    static QString fLiteral(const QString& key, const QStringList& args);
    // The language code that best matches the platform's locale name (LC_ALL, then LC_MESSAGES,
    // then LANG). Always one of the thirteen codes.
    static QString systemDefault();
    // The same rule for a given locale name, e.g. "de_DE.UTF-8" -> "de".
    static QString defaultFor(const QString& localeName);
    // The native name of a language code, or the code itself when the catalogue lacks it.
    static QString nativeName(const QString& code);

    // Counted texts. A text that holds a count has one key per plural category, named by a stem
    // and the category: "count.filesOne", "count.filesFew", "count.filesMany",
    // "count.filesOther". Every language lists all four; a language uses those its rule picks.
    enum class Plural { one, few, many, other };
    // The category of the whole number `n` in the language `code`, by the language's cardinal
    // rule: English, German, Spanish: one for 1; French and Brazilian Portuguese: one for 0 and
    // 1; Russian: one, few, many by the last digits; Thai, Japanese, Korean, Chinese,
    // Indonesian, Vietnamese: always other. Codes without a rule take English's.
    static Plural pluralOf(const QString& code, qint64 n);
    // The key of `stem` for `category`: the stem and "One", "Few", "Many" or "Other".
    static QString pluralKey(const QString& stem, Plural category);
    // The stems the catalogue holds counted texts for.
    static const QStringList& pluralStems();
    // fLiteral() of the form of `stem` that `count` takes in the current language (the "Other"
    // form where the language lacks the picked one).
    static QString plural(const QString& stem, qint64 count, const QStringList& args);
    // plural() with the count itself as the only filling: "1 file", "3 files".
    static QString count(const QString& stem, qint64 count);
};

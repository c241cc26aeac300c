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
    // The language code that best matches the platform's locale name (LC_ALL, then LC_MESSAGES,
    // then LANG). Always one of the thirteen codes.
    static QString systemDefault();
    // The same rule for a given locale name, e.g. "de_DE.UTF-8" -> "de".
    static QString defaultFor(const QString& localeName);
    // The native name of a language code, or the code itself when the catalogue lacks it.
    static QString nativeName(const QString& code);
};

/*
 * Finds the text for a key in the current language and fills in arguments and plural forms.
 * texts() turns the constant tables into Qt lists, index() builds hashes from those, and t()
 * searches the hashes. f() and fLiteral() put arguments into what t() returns; plural() first
 * picks a key by the count, then fills it through fLiteral(). L::lang is read at each lookup, so a
 * change shows in the next text fetched. defaultFor() and systemDefault() only work out a code and
 * leave L::lang alone.
 */
#include "l10n/l10n.h"

#include <QHash>
#include <QtGlobal>
#include <cstddef>

// The catalogue is constant UTF-16 data; the Qt containers handed out by L are built from it once,
// on first use. Every language lists the same keys in the same order as English.

namespace {

// Has to stand before the include below, whose tables are arrays of it.
struct Entry {
    const char16_t* key;
    const char16_t* text;
};

// The tables, one array of Entry per language (kEn, kTh, ...) and kPluralStems, are made at
// build time from the translators' files in po/ by scripts/l10n-tables.
#include "l10n/catalogue.inc"

// Points at a table without copying it; the count travels along because the array's length is lost
// in the pointer.
struct Language {
    const char16_t* code;
    const char16_t* name;
    const Entry* entries;
    std::size_t count;
};

// The length is deduced from the array itself, so the count cannot disagree with the table when
// entries are added or removed.
template <std::size_t N>
constexpr Language language(const char16_t* code, const char16_t* name, const Entry (&entries)[N]) {
    return {code, name, entries, N};
}

// The order of the language page; the default language is also chosen in this order.
const Language kLanguages[] = {
    language(u"en", u"English", kEn),
    language(u"th", u"ไทย", kTh),
    language(u"ja", u"日本語", kJa),
    language(u"ko", u"한국어", kKo),
    language(u"zh-Hans", u"简体中文", kZhHans),
    language(u"zh-Hant", u"繁體中文", kZhHant),
    language(u"es", u"Español", kEs),
    language(u"de", u"Deutsch", kDe),
    language(u"fr", u"Français", kFr),
    language(u"pt-BR", u"Português (Brasil)", kPtBr),
    language(u"id", u"Bahasa Indonesia", kId),
    language(u"vi", u"Tiếng Việt", kVi),
    language(u"ru", u"Русский", kRu),
};

QString str(const char16_t* s) {
    return QString::fromUtf16(s);
}

// Language code -> (key -> text), for lookups.
using Index = QHash<QString, QHash<QString, QString>>;

// As a local static it is built at the first lookup, and its call to L::texts() makes sure that
// the lists exist by then.
const Index& index() {
    static const Index idx = [] {
        Index out;
        for (const auto& [code, table] : L::texts()) {
            QHash<QString, QString>& map = out[code];
            map.reserve(table.size());
            for (const auto& [key, text] : table) map.insert(key, text);
        }
        return out;
    }();
    return idx;
}

}  // namespace

// A code outside the catalogue is no error: t() then goes straight on to English.
QString L::lang = QStringLiteral("en");

const L::Table& L::languages() {
    static const Table table = [] {
        Table out;
        for (const Language& l : kLanguages) out.append({str(l.code), str(l.name)});
        return out;
    }();
    return table;
}

const QList<QPair<QString, L::Table>>& L::texts() {
    static const QList<QPair<QString, Table>> all = [] {
        QList<QPair<QString, Table>> out;
        for (const Language& l : kLanguages) {
            Table table;
            table.reserve(qsizetype(l.count));
            for (std::size_t i = 0; i < l.count; ++i)
                table.append({str(l.entries[i].key), str(l.entries[i].text)});
            out.append({str(l.code), table});
        }
        return out;
    }();
    return all;
}

QString L::t(const QString& key) {
    const Index& idx = index();
    const auto current = idx.constFind(lang);
    if (current != idx.constEnd()) {
        const auto it = current->constFind(key);
        if (it != current->constEnd()) return *it;
    }
    const auto english = idx.constFind(QStringLiteral("en"));
    if (english != idx.constEnd()) {
        const auto it = english->constFind(key);
        if (it != english->constEnd()) return *it;
    }
    return key;
}

QString L::f(const QString& key, const QStringList& args) {
    static const QString placeholder = QStringLiteral("%@");
    QString text = t(key);
    // With "%@ to %@" and the arguments "a%@" and "b", the text becomes "a%@ to %@" and then "ab
    // to %@". Surplus arguments are dropped, and placeholders without one stay.
    for (const QString& arg : args) {
        // Always the first placeholder of the text as it now stands, so a "%@" inside an
        // argument takes the next argument.
        const qsizetype at = text.indexOf(placeholder);
        if (at < 0) break;
        text.replace(at, placeholder.size(), arg);
    }
    return text;
}

// Splits before filling, so a "%@" inside an argument stays as it is: "%@ to %@" with "a%@" and
// "b" gives "a%@ to b". A text without placeholders is a single piece and comes back unchanged.
QString L::fLiteral(const QString& key, const QStringList& args) {
    const QStringList pieces = t(key).split(QStringLiteral("%@"));
    QString text = pieces.first();
    for (qsizetype i = 1; i < pieces.size(); ++i) {
        // Piece i follows placeholder i - 1. A placeholder that has no argument is put back, and
        // extra arguments are ignored.
        text += i - 1 < args.size() ? args[i - 1] : QStringLiteral("%@");
        text += pieces[i];
    }
    return text;
}

QString L::defaultFor(const QString& localeName) {
    const QString loc = localeName.toLower().replace(QLatin1Char('_'), QLatin1Char('-'));
    const Table& langs = languages();
    for (const auto& entry : langs)
        if (entry.first.toLower() == loc) return entry.first;
    // Chinese needs its own rule, as the catalogue's codes name the script while locales often
    // name a region: "zh_TW.UTF-8" has "tw" and gives zh-Hant, "zh_CN.UTF-8" gives zh-Hans.
    if (loc.startsWith(QLatin1String("zh"))) {
        if (loc.contains(QLatin1String("hant")) || loc.contains(QLatin1String("tw")) ||
            loc.contains(QLatin1String("hk")))
            return QStringLiteral("zh-Hant");
        return QStringLiteral("zh-Hans");
    }
    if (loc.startsWith(QLatin1String("pt"))) return QStringLiteral("pt-BR");
    for (const auto& entry : langs) {
        const QString code = entry.first.toLower();
        // The hyphen keeps longer codes apart: "de-at" gives "de", but "kok-in" is not taken for
        // "ko".
        if (loc == code || loc.startsWith(code + QLatin1Char('-'))) return entry.first;
    }
    return QStringLiteral("en");
}

QString L::systemDefault() {
    // The first variable that is not empty decides, even if its language is not in the catalogue:
    // LC_ALL=C gives English although LANG may be de_DE.
    for (const char* var : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
        const QString value = qEnvironmentVariable(var);
        if (!value.isEmpty()) return defaultFor(value);
    }
    return defaultFor(QString());
}

QString L::nativeName(const QString& code) {
    for (const auto& entry : languages())
        if (entry.first == code) return entry.second;
    return code;
}

L::Plural L::pluralOf(const QString& code, qint64 n) {
    // The size of n without its sign. Subtracting as unsigned also works for the lowest qint64,
    // whose negation would overflow.
    const quint64 i = n < 0 ? quint64(0) - quint64(n) : quint64(n);
    // 1, 21 and 101 are `one`; 2 to 4 and 22 are `few`; 5, 11, 12 and 111 are `many`, since the
    // last two digits 11 to 14 override the last one.
    if (code == u"ru") {
        const quint64 last = i % 10, lastTwo = i % 100;
        if (last == 1 && lastTwo != 11) return Plural::one;
        if (last >= 2 && last <= 4 && (lastTwo < 12 || lastTwo > 14)) return Plural::few;
        return Plural::many;
    }
    if (code == u"fr" || code == u"pt-BR") return i <= 1 ? Plural::one : Plural::other;
    // These languages use one form for each count, 1 included. A code not named in this function
    // gets the rule below.
    for (const char16_t* none : {u"th", u"ja", u"ko", u"zh-Hans", u"zh-Hant", u"id", u"vi"})
        if (code == QStringView(none)) return Plural::other;
    return i == 1 ? Plural::one : Plural::other;
}

// The catalogue's keys must be spelled this way: the stem "items" with `few` is looked up as
// "itemsFew".
QString L::pluralKey(const QString& stem, Plural category) {
    switch (category) {
        case Plural::one:
            return stem + QStringLiteral("One");
        case Plural::few:
            return stem + QStringLiteral("Few");
        case Plural::many:
            return stem + QStringLiteral("Many");
        case Plural::other:
            break;
    }
    return stem + QStringLiteral("Other");
}

const QStringList& L::pluralStems() {
    static const QStringList stems = [] {
        QStringList out;
        for (const char16_t* stem : kPluralStems) out.append(str(stem));
        return out;
    }();
    return stems;
}

QString L::plural(const QString& stem, qint64 count, const QStringList& args) {
    const QString key = pluralKey(stem, pluralOf(lang, count));
    const Index& idx = index();
    const auto current = idx.constFind(lang);
    // Without this, t() would answer a form missing from the current language in English; its own
    // `other` form is preferred. A language not in the catalogue passes by and gets English from
    // t().
    if (current != idx.constEnd() && !current->contains(key))
        return fLiteral(pluralKey(stem, Plural::other), args);
    return fLiteral(key, args);
}

QString L::count(const QString& stem, qint64 count) {
    // The number both picks the form and fills the first placeholder, in plain digits without
    // grouping.
    return plural(stem, count, {QString::number(count)});
}

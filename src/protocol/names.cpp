/*
 * Works on names as plain strings, and only the search for a free path asks the file system
 * anything. A received name is first made valid UTF-16, cut to its last path component, then
 * cleaned and checked; the receive plan later runs it through the fitting functions, which adapt
 * it to the target file system and give the form in which clashes are looked for. Numbering splits
 * off the extension so that the number lands before it. Apart from the listed rules passed in, no
 * state is kept between calls.
 */
#include "protocol/names.h"

#include <sys/stat.h>

#include <QFile>
#include <algorithm>
#include <cerrno>
#include <cstring>

#include "util/errnotext.h"

namespace {

// Covers the ASCII controls and DEL only; U+0085, for one, passes here and is handled as white
// space when it stands at either end of a name.
bool isControl(char16_t u) {
    return u < 0x20 || u == 0x7F;
}

// Characters with the Unicode White_Space property, and the zero-width no-break space.
bool isTrimmedSpace(char16_t u) {
    return (u >= 0x09 && u <= 0x0D) || u == 0x20 || u == 0x85 || u == 0xA0 || u == 0x1680 ||
           (u >= 0x2000 && u <= 0x200A) || u == 0x2028 || u == 0x2029 || u == 0x202F ||
           u == 0x205F || u == 0x3000 || u == 0xFEFF;
}

QString trimSpaces(const QString& s) {
    qsizetype begin = 0;
    qsizetype end = s.size();
    while (begin < end && isTrimmedSpace(s.at(begin).unicode())) ++begin;
    while (end > begin && isTrimmedSpace(s.at(end - 1).unicode())) --end;
    // A string of nothing but spaces leaves begin equal to end, so the result is empty.
    return s.mid(begin, end - begin);
}

// Splits a name at its last dot when that dot is not the first character: "a.tar.gz" gives
// "a.tar" and ".gz"; "README" and ".bashrc" keep everything in the stem.
void splitName(const QString& name, QString* stem, QString* extension) {
    const qsizetype dot = name.lastIndexOf(QLatin1Char('.'));
    if (dot >= 1) {
        *stem = name.left(dot);
        *extension = name.mid(dot);
    } else {
        *stem = name;
        extension->clear();
    }
}

enum class Taken { no, yes, unknown };

// Anything at `path` counts, a symbolic link too (dangling or not), so lstat rather than stat.
// A missing entry or a missing folder on the way is free; any other answer is not knowable.
Taken taken(const QString& path, int* err) {
    struct stat st;
    if (::lstat(QFile::encodeName(path).constData(), &st) == 0) return Taken::yes;
    *err = errno;
    // Anything else, EACCES for example, ends the search in _uniquePath, since more numbers would
    // not settle it.
    if (*err == ENOENT || *err == ENOTDIR) return Taken::no;
    return Taken::unknown;
}

}  // namespace

namespace Names {

std::optional<QString> _safeComponent(const QString& component) {
    if (component.isEmpty() || component == QLatin1String(".") || component == QLatin1String(".."))
        return std::nullopt;
    for (const QChar c : component) {
        const char16_t u = c.unicode();
        // Both kinds of slash are refused, so an accepted component cannot lead into another
        // folder on either convention.
        if (u == '/' || u == '\\' || u == ':' || isControl(u)) return std::nullopt;
    }
    return component;
}

QString wellFormed(const QString& text) {
    QString out = text;
    const qsizetype n = out.size();
    for (qsizetype i = 0; i < n; ++i) {
        const QChar c = out.at(i);
        if (c.isHighSurrogate() && i + 1 < n && out.at(i + 1).isLowSurrogate()) {
            // Steps over the low half of a valid pair, which the next turn would otherwise take
            // for a lone surrogate and replace.
            ++i;
        } else if (c.isSurrogate()) {
            out[i] = QChar(QChar::ReplacementCharacter);
        }
    }
    return out;
}

QString cleanHeaderName(const QString& raw) {
    const QString name = wellFormed(raw);
    // Without a slash lastIndexOf gives -1, so mid(0) keeps the whole name. With the backslash cut
    // after it, "a/b\c:d" becomes "c:d" and then "c_d".
    QString s = name.mid(name.lastIndexOf(QLatin1Char('/')) + 1);
    s = s.mid(s.lastIndexOf(QLatin1Char('\\')) + 1);
    for (QChar& c : s) {
        if (c == QLatin1Char(':') || isControl(c.unicode())) c = QLatin1Char('_');
    }
    // Runs after the replacement above, so a leading tab has already become "_" and stays, while a
    // leading blank goes.
    s = trimSpaces(s);
    if (s.isEmpty() || s.startsWith(QLatin1Char('.')) || !_safeComponent(s)) {
        // The prefix keeps the received name recognisable and takes away its leading dot:
        // ".bashrc" becomes "file_.bashrc", and ".." becomes "file_..".
        s = s.isEmpty() ? QStringLiteral("file") : QStringLiteral("file_") + s;
    }
    if (!_safeComponent(s)) return QStringLiteral("file");
    return s;
}

std::optional<QString> _uniquePath(const QString& path, QString* error) {
    const qsizetype slash = path.lastIndexOf(QLatin1Char('/'));
    const QString parent = slash >= 0 ? path.left(slash + 1) : QString();
    QString stem;
    QString extension;
    // Only the last component is split, so a dot in a folder's name is never taken for an
    // extension: "/a.b/README" goes on to "/a.b/README 2".
    splitName(path.mid(slash + 1), &stem, &extension);

    QString candidate = path;
    for (qint64 n = 2;; ++n) {
        int err = 0;
        switch (taken(candidate, &err)) {
            case Taken::no:
                return candidate;
            case Taken::yes:
                // Leaves the switch, not the loop, to try the next number.
                break;
            case Taken::unknown:
                if (error) {
                    *error = QStringLiteral("Exists failed, path = '%1' (%2)")
                                 .arg(candidate, errnoText(err));
                }
                return std::nullopt;
        }
        // Built from the original stem each time, giving "a 2.txt" then "a 3.txt", not "a 2
        // 3.txt".
        candidate = parent + stem + QLatin1Char(' ') + QString::number(n) + extension;
    }
}

QString numberedName(const QString& name, int n) {
    QString stem;
    QString extension;
    splitName(name, &stem, &extension);
    return stem + QLatin1Char(' ') + QString::number(n) + extension;
}

// The comparison is exact, letter case included, and `used` is not changed: the caller has to add
// the returned name before asking for the next.
QString batchItemName(const QString& name, const QSet<QString>& used) {
    if (!used.contains(name)) return name;
    for (int n = 2;; ++n) {
        QString candidate = numberedName(name, n);
        if (!used.contains(candidate)) return candidate;
    }
}

QString limitName(const QString& name) {
    if (name.size() <= kMaxDeviceName) return name;
    qsizetype cut = kMaxDeviceName;
    // When unit 255 is the first half of a pair, the cut moves to 255 units and drops the
    // character whole.
    if (name.at(cut - 1).isHighSurrogate()) --cut;
    return name.left(cut);
}

QString asciiName(const QString& name) {
    QString out;
    bool space = false;  // the last thing written was a space
    // By code points: a surrogate pair counts once, a lone surrogate as one unprintable point.
    const QList<uint> points = name.toUcs4();
    for (const uint cp : points) {
        // Runs of blanks and unprintable characters collapse into one space: "Zoë  Mac" becomes
        // "Zo Mac".
        if (cp < 32 || cp > 126) {
            if (!space) out += QLatin1Char(' ');
            space = true;
        } else if (cp == 32) {
            if (!space) out += QLatin1Char(' ');
            space = true;
        } else {
            out += QChar(static_cast<char16_t>(cp));
            space = false;
        }
    }
    qsizetype begin = 0;
    qsizetype end = out.size();
    while (begin < end && out.at(begin) == QLatin1Char(' ')) ++begin;
    while (end > begin && out.at(end - 1) == QLatin1Char(' ')) --end;
    out = out.mid(begin, std::min<qsizetype>(end - begin, 60));
    if (out.isEmpty()) return QStringLiteral("Device");
    return out;
}

namespace {

bool refusedOnWindows(char32_t cp) {
    return cp < 0x20 || cp == '"' || cp == '*' || cp == ':' || cp == '<' || cp == '>' ||
           cp == '?' || cp == '\\' || cp == '|';
}

}  // namespace

bool isDeviceName(const QString& name) {
    // The part before the first dot, without the blanks Windows drops before it.
    QString stem = name.section(u'.', 0, 0);
    while (stem.endsWith(u' ')) stem.chop(1);
    stem = stem.toUpper();
    if (stem == u"CON" || stem == u"PRN" || stem == u"AUX" || stem == u"NUL") return true;
    // Exactly four characters with a digit from 1 to 9, so "COM0" and "COM10" are ordinary names.
    return stem.size() == 4 && (stem.startsWith(u"COM") || stem.startsWith(u"LPT")) &&
           stem.at(3) >= u'1' && stem.at(3) <= u'9';
}

// Different names can come out alike ("a:b" and "a*b" both give "a_b"), so clashes have to be
// resolved after fitting, as ReceivePlan::fit does.
QString fitName(const QString& name, const NameRules& rules) {
    QString out;
    out.reserve(name.size());
    const QList<uint> points = name.toUcs4();
    for (const uint cp : points) {
        if ((rules.windows && refusedOnWindows(cp)) || rules.refused.contains(cp))
            out += u'_';
        else
            out += QString::fromUcs4(reinterpret_cast<const char32_t*>(&cp), 1);
    }
    if (!rules.windows) return out;
    // Replaces the whole run of trailing spaces, one "_" for each, so the length stays the same.
    for (qsizetype i = out.size() - 1; i >= 0 && out.at(i) == u' '; --i) out[i] = u'_';
    if (out.endsWith(u'.')) out += u'_';
    if (isDeviceName(out)) {
        const qsizetype dot = out.indexOf(u'.');
        // The mark goes before the first dot because that part alone decides whether it is a
        // device name; at the end, "CON.txt_" would still be one.
        out.insert(dot < 0 ? out.size() : dot, u'_');
    }
    return out;
}

QString comparable(const QString& name, bool foldsCase) {
    if (!foldsCase) return name;
    // A key for comparing, not a name to write. Normalizing makes a precomposed "é" and "e" with a
    // combining accent equal, which case folding alone would not.
    return name.normalized(QString::NormalizationForm_C).toCaseFolded();
}

qint64 lengthOf(const QString& name, const NameRules& rules) {
    return rules.characters ? name.size() : QFile::encodeName(name).size();
}

}  // namespace Names

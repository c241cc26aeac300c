// The name rules on arbitrary text, given as UTF-8 (lenient) or as raw UTF-16 code units (lone
// surrogates included):
// - _safeComponent accepts exactly the names without "/", "\", ":", control characters, and
//   other than "", "." and "..", and returns them unchanged;
// - a cleaned header name is never empty, never starts with ".", always passes _safeComponent,
//   and cleaning it again changes nothing;
// - asciiName gives 1 to 60 printable ASCII characters, never starting with a space;
// - batchItemName never returns a name already used, and a free name comes back unchanged;
// - _uniquePath gives a free path beside the one asked for.

#include <sys/stat.h>

#include <QDir>
#include <QFile>
#include <QSet>
#include <QTemporaryDir>

#include "fuzzutil.h"
#include "protocol/names.h"

namespace {

bool unsafeUnit(char16_t u) {
    return u == '/' || u == '\\' || u == ':' || u < 0x20 || u == 0x7F;
}

void checkSafeComponent(const QString& s) {
    bool expectSafe = !s.isEmpty() && s != QLatin1String(".") && s != QLatin1String("..");
    for (const QChar c : s) expectSafe = expectSafe && !unsafeUnit(c.unicode());
    const std::optional<QString> got = Names::_safeComponent(s);
    FUZZ_CHECK(got.has_value() == expectSafe);
    if (got) FUZZ_CHECK(*got == s);
}

void checkClean(const QString& s) {
    const QString clean = Names::cleanHeaderName(s);
    FUZZ_CHECK(!clean.isEmpty());
    FUZZ_CHECK(!clean.startsWith(QLatin1Char('.')));
    FUZZ_CHECK(Names::_safeComponent(clean).has_value());
    FUZZ_CHECK(Names::cleanHeaderName(clean) == clean);
}

void checkAscii(const QString& s) {
    const QString a = Names::asciiName(s);
    FUZZ_CHECK(a.size() >= 1 && a.size() <= 60);
    FUZZ_CHECK(a.at(0) != QLatin1Char(' '));
    for (const QChar c : a) FUZZ_CHECK(c.unicode() >= 32 && c.unicode() <= 126);
    FUZZ_CHECK(!a.contains(QLatin1String("  ")));
}

void checkBatch(const QList<QString>& names) {
    QSet<QString> used;
    for (const QString& n : names) {
        const QString item = Names::batchItemName(n, used);
        FUZZ_CHECK(!used.contains(item));
        if (!used.contains(n)) FUZZ_CHECK(item == n);
        used.insert(item);
    }
}

// A private folder for the _uniquePath checks, made once per process.
const QString& folder() {
    static QTemporaryDir dir;
    static const QString path = dir.path();
    return path;
}

void checkUnique(const QList<QString>& names) {
    // Occupy the cleaned names (alternately as file and folder), then ask for the first one.
    const QString base = folder();
    QStringList made;
    for (qsizetype i = 0; i < names.size() && i < 4; ++i) {
        const QString path = base + QLatin1Char('/') + Names::cleanHeaderName(names[i]);
        if (i % 2 == 0) {
            QFile f(path);
            if (f.open(QIODevice::WriteOnly)) made << path;
        } else if (QDir().mkdir(path)) {
            made << path;
        }
    }
    if (!names.isEmpty()) {
        const QString wanted = base + QLatin1Char('/') + Names::cleanHeaderName(names[0]);
        QString error;
        const std::optional<QString> got = Names::_uniquePath(wanted, &error);
        if (!got) {
            // Only a name the file system cannot hold (longer than 255 bytes) may fail, and
            // then with its reason.
            FUZZ_CHECK(QFile::encodeName(Names::cleanHeaderName(names[0])).size() > 250);
            FUZZ_CHECK(error.startsWith(QLatin1String("Exists failed")));
            for (const QString& p : made) {
                if (!QFile::remove(p)) QDir().rmdir(p);
            }
            return;
        }
        FUZZ_CHECK(got->startsWith(base + QLatin1Char('/')));
        FUZZ_CHECK(!got->mid(base.size() + 1).contains(QLatin1Char('/')));
        struct stat st;
        FUZZ_CHECK(::lstat(QFile::encodeName(*got).constData(), &st) != 0);
        if (!made.contains(wanted)) FUZZ_CHECK(*got == wanted);
    }
    for (const QString& p : made) {
        if (!QFile::remove(p)) QDir().rmdir(p);
    }
    FUZZ_CHECK(
        QDir(base).isEmpty(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    FuzzInput in(data, size);
    const uint8_t mode = in.byte();
    const QByteArray bytes = in.rest();
    QString text;
    if (mode & 1) {
        // Raw UTF-16 code units, lone surrogates and all.
        text = QString(reinterpret_cast<const QChar*>(bytes.constData()), bytes.size() / 2);
    } else {
        text = QString::fromUtf8(bytes);
    }
    checkSafeComponent(text);
    checkClean(text);
    checkAscii(text);

    // The same text as several names, split at line feeds.
    const QList<QString> names = text.split(QLatin1Char('\n'));
    checkBatch(names);
    for (const QString& n : names) checkSafeComponent(n);
    if (mode & 2) checkUnique(names);
    return 0;
}

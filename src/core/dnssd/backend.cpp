/*
 * Looks up TXT values by key and converts TXT records to and from the byte strings used on the
 * wire. A record that goes through encodeTxt and then decodeTxtEntry shows what a receiver would
 * read, with keys filtered and long values shortened.
 */
#include "core/dnssd/backend.h"

namespace DnsSd {

namespace {
constexpr int kMaxEntryBytes = 255;  // one DNS character-string
}

std::optional<QString> txtValue(const TxtRecord& txt, const QString& key) {
    for (const auto& [k, v] : txt)
        if (k == key) return v;
    return std::nullopt;
}

QList<QByteArray> encodeTxt(const TxtRecord& txt) {
    QList<QByteArray> out;
    for (const auto& [key, value] : txt) {
        QByteArray k;
        for (QChar c : key)
            if (c.unicode() >= 0x21 && c.unicode() <= 0x7E && c != u'=')
                k.append(char(c.unicode()));
        if (k.isEmpty()) continue;
        QByteArray entry = k + '=';
        // For the key "n" the entry starts as "n=", 2 bytes, which leaves 253 for the value.
        const int room = kMaxEntryBytes - int(entry.size());
        if (room < 0) continue;  // a key of 255 printable characters leaves no room for "="
        QString v = value;
        QByteArray bytes = v.toUtf8();
        while (bytes.size() > room) {
            // Drop one whole character (a surrogate pair counts as one).
            int cut = 1;
            if (v.size() >= 2 && v.at(v.size() - 1).isLowSurrogate() &&
                v.at(v.size() - 2).isHighSurrogate())
                cut = 2;
            v.chop(cut);
            bytes = v.toUtf8();
        }
        out.append(entry + bytes);
    }
    return out;
}

std::pair<QString, QString> decodeTxtEntry(const QByteArray& entry) {
    // Only the first "=" splits, so "k=a=b" gives the key "k" and the value "a=b".
    const qsizetype eq = entry.indexOf('=');
    if (eq < 0) return {QString::fromUtf8(entry), QString()};
    return {QString::fromUtf8(entry.left(eq)), QString::fromUtf8(entry.mid(eq + 1))};
}

}  // namespace DnsSd
